#include "images/scrub.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "test_certs.h"
#include "s3/etag.h"
#include "test_files.h"

namespace robotsync {
namespace {

namespace fs = std::filesystem;
using testing::Md5Hex;

const UUID kMap = UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value;

std::string ImageBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

class ScrubTest : public ::testing::Test {
 protected:
  ScrubTest() : root_(testing::MakeTempDir("scrub")), dir_(root_, kMap) {}
  ~ScrubTest() override { fs::remove_all(root_); }

  // Puts "object" in place as the pull does, with the state of an ETag
  // "etag" (empty: its plain MD5).
  void PutImage(const MapImage& image, const std::string& object, std::string etag = "") {
    PutImageIn(dir_, image, object, std::move(etag));
  }
  static void PutImageIn(const MapDir& dir, const MapImage& image, const std::string& object,
                         std::string etag = "") {
    ASSERT_TRUE(dir.Make().ok());
    if (etag.empty()) etag = "\"" + Md5Hex(object) + "\"";
    s3::BodyHead head;
    head.object_size = static_cast<int64_t>(object.size());
    head.etag = etag;
    if (s3::IsPlainMd5(etag)) head.md5 = Md5Hex(object);
    ImageFile file = dir.File(image, "k/" + std::string(image.names.final), nullptr);
    ASSERT_TRUE(file.Begin(head).ok());
    ASSERT_TRUE(file.Write(object).ok());
    ASSERT_TRUE(file.Complete().ok());
    ASSERT_TRUE(file.PutInPlace().ok());
  }

  // One pass, the clock moved on while the scrub waits; the clock time the
  // pass took is in "took".
  bool PassMovingTheClock(Scrubber& scrubber, Duration* took = nullptr) {
    std::atomic<bool> done{false};
    bool result = false;
    const SteadyTime start = clock_.Steady();
    std::thread pass([&] {
      result = scrubber.Pass({});
      done = true;
    });
    while (!done) {
      if (clock_.WaitForSleepers(1, std::chrono::milliseconds(5))) clock_.Advance(Duration(1));
    }
    pass.join();
    if (took != nullptr) *took = std::chrono::duration_cast<Duration>(clock_.Steady() - start);
    return result;
  }

  Scrubber MakeScrubber(int64_t rate = int64_t{64} << 20) {
    Scrubber::Hooks hooks;
    hooks.repair = [this](const UUID& map) { repaired_.push_back(map.String()); };
    hooks.counted = [this](ScrubResult r) { results_.push_back(r); };
    return Scrubber(clock_, root_, std::chrono::hours(24 * 7), rate, std::move(hooks));
  }

  const std::string root_;
  const MapDir dir_;
  ManualClock clock_;
  std::vector<std::string> repaired_;
  std::vector<ScrubResult> results_;
};

// Each image is read and checked by the MD5 its recorded ETag promises: a
// damaged one (a byte changed with its times kept, or a file changed since
// it was written) loses its state, so that the next download asks for the
// object whole, and its map is fetched again; one that cannot be checked
// this way is left alone.
TEST_F(ScrubTest, EachImageIsCheckedAgainstWhatWasWritten) {
  struct Case {
    const char* name;
    std::string etag;                               // empty: the plain MD5
    std::function<void(const std::string&)> break_it;  // of the final file
    ScrubResult want;
  };
  auto flip_a_byte_keep_times = [](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "!", 1, 100), 1);
    ::close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"intact", "", nullptr, ScrubResult::kOk},
      {"a byte changed, its times kept", "", flip_a_byte_keep_times, ScrubResult::kDamaged},
      {"grown since it was written", "",
       [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       ScrubResult::kDamaged},
      {"a multipart ETag, no MD5 to check by", "\"0123456789abcdef0123456789abcdef-2\"", nullptr,
       ScrubResult::kUnchecked},
      {"no recorded state", "",
       [](const std::string& p) { ASSERT_EQ(::removexattr(p.c_str(), kImageStateAttribute), 0); },
       ScrubResult::kUnchecked},
  };
  const MapImage& image = kMapImages[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    repaired_.clear();
    results_.clear();
    PutImage(image, ImageBytes(300000), c.etag);
    const std::string path = dir_.FinalPath(image);
    if (c.break_it) c.break_it(path);
    const std::optional<ImageState> before = ReadImageState(path);
    Scrubber scrubber = MakeScrubber();
    ASSERT_TRUE(PassMovingTheClock(scrubber));
    EXPECT_EQ(results_, std::vector<ScrubResult>{c.want});
    EXPECT_EQ(repaired_.size(), c.want == ScrubResult::kDamaged ? 1u : 0u);
    if (c.want == ScrubResult::kDamaged) {
      EXPECT_EQ(repaired_[0], kMap.String());
      EXPECT_FALSE(ReadImageState(path)) << "the state of a damaged image stays";
      EXPECT_EQ(dir_.File(image, "k/map.pgm", nullptr).HeldEtag(), "")
          << "the next download would still only ask whether it changed";
    } else {
      EXPECT_EQ(ReadImageState(path), before) << "the scrub changed what it did not repair";
    }
  }
}

// Nothing below the map root is followed or waited for: a map directory or
// an image that is a link, and an image that is a FIFO, are left alone
// (never read, their state never removed), and the pass ends. A damaged
// image outside the root, reached by a link, would otherwise lose its state.
TEST_F(ScrubTest, WhatIsNoRegularFileUnderTheRootIsLeftAlone) {
  const std::string outside_root = testing::MakeTempDir("scrub-outside");
  const MapDir outside(outside_root, kMap);
  PutImageIn(outside, kMapImages[0], ImageBytes(3000));
  const std::string outside_file = outside.FinalPath(kMapImages[0]);
  {
    const int fd = ::open(outside_file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "!", 1, 10), 1);  // damaged, as the scrub would see it
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the map directory a link to a place outside",
       [&] { fs::create_directory_symlink(outside.path(), dir_.path()); }},
      {"an image a link to a file outside",
       [&] {
         ASSERT_TRUE(dir_.Make().ok());
         fs::create_symlink(outside_file, dir_.FinalPath(kMapImages[0]));
       }},
      {"an image a FIFO with no writer",
       [&] {
         ASSERT_TRUE(dir_.Make().ok());
         ASSERT_EQ(::mkfifo(dir_.FinalPath(kMapImages[0]).c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    results_.clear();
    repaired_.clear();
    c.plant();
    Scrubber scrubber = MakeScrubber();
    std::promise<bool> done;
    std::future<bool> passed = done.get_future();
    std::thread pass([&] { done.set_value(PassMovingTheClock(scrubber)); });
    if (passed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: the scrub's pass never ended (%s)\n", c.name);
      std::_Exit(1);
    }
    pass.join();
    EXPECT_TRUE(passed.get());
    EXPECT_TRUE(results_.empty());
    EXPECT_TRUE(repaired_.empty());
    EXPECT_TRUE(ReadImageState(outside_file)) << "the state of a file outside the root went";
  }
  fs::remove_all(outside_root);
}

// A file that something else keeps writing to is read up to the size it
// had when it was opened: the pass ends, and what was written is checked.
TEST_F(ScrubTest, AGrowingFileIsReadToItsSizeAtTheStart) {
  const std::string object = ImageBytes(300000);
  PutImage(kMapImages[0], object);
  const std::string path = dir_.FinalPath(kMapImages[0]);
  Scrubber scrubber = MakeScrubber(int64_t{1} << 20);
  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_TRUE(scrubber.Pass({}));
    done = true;
  });
  // Each time the scrub waits between reads, the file grows by more than
  // it reads, for 16 MiB in all.
  int64_t appended = 0;
  while (!done) {
    if (!clock_.WaitForSleepers(1, std::chrono::milliseconds(5))) continue;
    if (appended < (int64_t{16} << 20)) {
      std::ofstream(path, std::ios::app | std::ios::binary) << std::string(128 << 10, 'g');
      appended += 128 << 10;
    }
    clock_.Advance(std::chrono::milliseconds(100));
  }
  pass.join();
  EXPECT_EQ(results_, std::vector<ScrubResult>{ScrubResult::kOk})
      << "the bytes written after it was opened were read as well";
}

// The scrub reads at its rate, so that the robot does not notice it: a
// pass over 2 MiB at 512 KiB a second takes 4 s of the clock.
TEST_F(ScrubTest, APassReadsAtItsRate) {
  for (const MapImage& image : kMapImages) PutImage(image, ImageBytes(699051));
  Scrubber scrubber = MakeScrubber(512 << 10);
  Duration took{};
  ASSERT_TRUE(PassMovingTheClock(scrubber, &took));
  EXPECT_EQ(results_.size(), 3u);
  const double bytes = 3.0 * 699051;
  const double want_ms = bytes * 1000 / (512 << 10);
  EXPECT_GE(took.count(), want_ms * 0.98);
  EXPECT_LE(took.count(), want_ms * 1.02);
}

// Only the end of a whole pass is recorded, as wall-clock time on the map
// root: a restarted service waits out the rest of the interval, a pass cut
// short starts again, and a wall clock that went back means a pass is due.
TEST_F(ScrubTest, ThePassesFollowTheIntervalAcrossRestarts) {
  PutImage(kMapImages[0], ImageBytes(1000));
  auto record = [&](int64_t unix_seconds) {
    const std::string text = std::to_string(unix_seconds);
    ASSERT_EQ(::setxattr(root_.c_str(), Scrubber::kDoneAttribute, text.data(), text.size(), 0), 0);
  };
  auto recorded = [&] {
    char text[32] = {};
    return ::getxattr(root_.c_str(), Scrubber::kDoneAttribute, text, sizeof(text) - 1) > 0
               ? std::atoll(text)
               : -1;
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    Duration want_wait;  // of the first pass, on the clock
  };
  const Case cases[] = {
      {"never scrubbed", [&] { ::removexattr(root_.c_str(), Scrubber::kDoneAttribute); },
       Duration::zero()},
      {"a day ago", [&] { record(clock_.NowUnix() - 86400); }, std::chrono::hours(6 * 24)},
      {"longer ago than the interval", [&] { record(clock_.NowUnix() - 8 * 86400); },
       Duration::zero()},
      {"in the future: the clock went back", [&] { record(clock_.NowUnix() + 86400); },
       Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::atomic<int> checked{0};
    Scrubber scrubber(clock_, root_, std::chrono::hours(24 * 7), int64_t{64} << 20,
                      {nullptr, [&](ScrubResult) { ++checked; }});
    std::stop_source stop;
    const SteadyTime start = clock_.Steady();
    std::thread run([&] { scrubber.Run(stop.get_token()); });
    // Half an hour at a time, as long as it waits, until its first pass.
    while (checked == 0) {
      // A sleeper seen before the pass counted is the wait before it.
      if (clock_.WaitForSleepers(1, std::chrono::milliseconds(5)) && checked == 0) {
        clock_.Advance(std::chrono::minutes(30));
      }
    }
    const Duration waited = std::chrono::duration_cast<Duration>(clock_.Steady() - start);
    stop.request_stop();
    run.join();
    EXPECT_GE(waited, c.want_wait);
    EXPECT_LE(waited, c.want_wait + std::chrono::minutes(30));
    EXPECT_EQ(recorded(), clock_.NowUnix()) << "the pass's end is not recorded";
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1)
        << "something beside the maps in the map root";
  }
}

}  // namespace
}  // namespace robotsync
