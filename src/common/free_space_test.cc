/*
 * Checks the reading of KeepFree settings and its verdict on a real file system. The first test
 * runs a table of texts through Parse; the second measures the free space behind a temporary file,
 * builds reserves from that figure and passes the same descriptor to Check.
 */
#include "common/free_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace robotsync {
namespace {

TEST(KeepFreeTest, ParsesSizesAndPercentages) {
  struct Case {
    const char* text;
    bool ok;
    bool off;
  };
  // The last G case has only digits and a known suffix, but 99999999999 * 2^30 is about 1.07e20,
  // past the int64_t maximum of about 9.2e18.
  const Case cases[] = {
      {"0", true, true},       {"0%", true, true},     {"5%", true, false},
      {"2.5%", true, false},   {"512", true, false},   {"64K", true, false},
      {"64M", true, false},    {"1g", true, false},    {"0M", true, true},
      {"", false, false},      {"%", false, false},    {"M", false, false},
      {"100%", false, false},  {"-1", false, false},   {"5 %", false, false},
      {"1T", false, false},    {"1.5G", false, false}, {"99999999999G", false, false},
      {"five", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<KeepFree> k = KeepFree::Parse(c.text);
    EXPECT_EQ(k.ok(), c.ok) << k.error.text();
    if (c.ok) {
      EXPECT_EQ(k.value.off(), c.off);
    } else {
      EXPECT_NE(k.error.text().find("is not 0, a size"), std::string::npos);
    }
  }
  EXPECT_EQ(KeepFree().text(), "5%") << "the default";
}

// Free space is what root may use; the check is made against the file
// system of the file itself.
TEST(KeepFreeTest, ChecksTheFileSystemOfTheFile) {
  char path[] = "/tmp/keep-free-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct statvfs st;
  ASSERT_EQ(::fstatvfs(fd, &st), 0);
  // f_bfree counts blocks of f_frsize bytes. Other processes may change the figure before Check
  // runs, so the cases below stay far from the boundary.
  const int64_t free = static_cast<int64_t>(st.f_bfree) * static_cast<int64_t>(st.f_frsize);
  struct Case {
    std::string reserve;
    int64_t more;
    bool fits;
  };
  // With half the free space reserved, a further quarter makes three quarters and fits, while the
  // whole makes one and a half and does not.
  const Case cases[] = {
      {"0", free * 2, true},  // off: nothing is refused
      {std::to_string(free / 2 >> 10) + "K", free / 4, true},
      {std::to_string(free / 2 >> 10) + "K", free, false},
      {std::to_string((free >> 10) + (1 << 20)) + "K", 0, false},  // 1 GiB past the free space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserve + " with " + std::to_string(c.more) + " more");
    const Result<KeepFree> k = KeepFree::Parse(c.reserve);
    ASSERT_TRUE(k.ok());
    const Error err = k.value.Check(fd, "/maps/x", c.more);
    EXPECT_EQ(err.ok(), c.fits) << err.text();
    if (!c.fits) {
      EXPECT_TRUE(err.Is(ErrorKind::kNoSpace));
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace robotsync
