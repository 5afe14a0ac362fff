/*
 * Runs a callback as a root process would without its power to bypass file permissions, so that
 * permission errors show.
 */
#include "file_access.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace robotsync::testing {

void RunWithoutFileOverride(const std::function<void()>& f) {
  // Linux keeps capabilities per thread, so the caller's stay untouched; the join keeps f alive
  // while it is used.
  std::thread([&f] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      std::perror("capget");
      std::abort();
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
      std::perror("capset");
      std::abort();
    }
    f();
  }).join();
}

}  // namespace robotsync::testing
