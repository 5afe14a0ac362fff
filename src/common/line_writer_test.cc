#include "common/line_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace robotsync {
namespace {

using std::chrono::milliseconds;

// Everything readable now on "fd", without waiting.
std::string Drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

struct Channel {
  int read_fd;
  int write_fd;
};

Channel MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {fds[0], fds[1]};
}

Channel MakeSocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

// A reader that stops reading costs lines, never a writer that waits for
// good: the first line that finds no room waits at most the bound, the
// lines after it none, and once the reader reads again the next line is
// written whole, after a newline that ends the one cut.
TEST(LineWriterTest, AReaderThatStopsCostsLinesNeverAHang) {
  struct Case {
    const char* name;
    Channel (*make)();
  };
  const Case cases[] = {{"a pipe", MakePipe}, {"a stream socket", MakeSocketPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Channel ch = c.make();
    LineWriter writer(ch.write_fd, milliseconds(50));
    const std::string line(1000, 'a');
    std::promise<int> done;
    std::future<int> filled = done.get_future();
    std::thread filler([&] {
      int written = 0;
      // Far more than any pipe or socket buffer holds.
      for (int i = 0; i < 20000; ++i) {
        if (writer.Write(line + "\n").ok()) ++written;
      }
      done.set_value(written);
    });
    if (filled.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Blocked for good: the thread cannot be joined.
      std::fprintf(stderr, "FAILED: a writer blocked on a reader that stopped (%s)\n", c.name);
      std::_Exit(1);
    }
    filler.join();
    const int written = filled.get();
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 20000);
    EXPECT_EQ(writer.dropped(), 20000 - written);

    const std::string before = Drain(ch.read_fd);
    ASSERT_TRUE(writer.Write("whole again\n").ok());
    const std::string after = Drain(ch.read_fd);
    const std::string all = before + after;
    // Every line is whole, or ended by the newline after a cut.
    EXPECT_EQ(all.substr(all.size() - std::string("whole again\n").size()), "whole again\n");
    EXPECT_EQ(all[all.size() - std::string("whole again\n").size() - 1], '\n');
    EXPECT_EQ(writer.dropped(), 20000 - written) << "a line written whole is not dropped";
    ::close(ch.read_fd);
    ::close(ch.write_fd);
  }
}

// The descriptor is followed when something else is put behind it, as a
// test's capture of standard error does.
TEST(LineWriterTest, ARedirectedDescriptorIsFollowed) {
  const Channel first = MakePipe();
  const Channel second = MakePipe();
  const int fd = ::dup(first.write_fd);
  LineWriter writer(fd, milliseconds(50));
  ASSERT_TRUE(writer.Write("one\n").ok());
  ASSERT_EQ(::dup2(second.write_fd, fd), fd);
  ASSERT_TRUE(writer.Write("two\n").ok());
  EXPECT_EQ(Drain(first.read_fd), "one\n");
  EXPECT_EQ(Drain(second.read_fd), "two\n");
  for (int f : {fd, first.read_fd, first.write_fd, second.read_fd, second.write_fd}) ::close(f);
}

// A regular file is the disk's to bound: every line is written.
TEST(LineWriterTest, AFileGetsEveryLine) {
  char path[] = "/tmp/line-writer.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    LineWriter writer(fd, milliseconds(50));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.Write(std::string(999, 'b') + "\n").ok());
    EXPECT_EQ(writer.dropped(), 0);
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1000 * 1000);
  ::close(fd);
}

}  // namespace
}  // namespace robotsync
