// A slow disk for a benchmark's database server, loaded with LD_PRELOAD:
// every fsync and fdatasync first sleeps SLOW_FSYNC_US microseconds
// (default 2000), as a flush to slow flash would take.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

useconds_t Delay() {
  static const useconds_t delay = [] {
    const char* text = std::getenv("SLOW_FSYNC_US");
    return static_cast<useconds_t>(text != nullptr ? std::atol(text) : 2000);
  }();
  return delay;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  ::usleep(Delay());
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  ::usleep(Delay());
  return real(fd);
}
