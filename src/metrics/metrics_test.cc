/*
 * Checks the metrics in two halves: the text that Metrics renders, and the file that
 * TextfileWriter makes of it. The first half calls setters on a fresh Metrics and looks for whole
 * sample lines in Render's result, then compares the declared families with the sampled ones. The
 * second half runs a real writer thread against a ManualClock, so its periods pass only when a
 * test advances the clock. Those tests share a fixture with a directory, a clock, a Metrics and a
 * captured log. Before moving the clock they wait for the writer to sleep, and they poll the file,
 * since the write happens on the other thread.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "log/test_log_support.h"

namespace robotsync::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each step, then a sample line it must leave in the text.
TEST(MetricsTest, SamplesFollowWhatHappened) {
  // One row: "step" runs on a Metrics of its own, so rows don't add up and their order doesn't
  // matter. Each string in "want" is a complete sample line, labels and value included.
  struct Case {
    const char* name;
    std::function<void(Metrics&)> step;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing yet", [](Metrics&) {},
       {"robot_syncd_build_info{version=\"1.2.3\",commit=\"0123456789ab\"} 1", "robot_syncd_watch_connected 0",
        "robot_syncd_watch_reconnects_total 0",
        "robot_syncd_last_full_sync_success_timestamp_seconds 0",
        "robot_syncd_image_downloads_total{result=\"unchanged\"} 0",
        "robot_syncd_pull_queue_length 0"}},
      {"the first stream is no reconnect", [](Metrics& m) { m.WatchOpened(); },
       {"robot_syncd_watch_connected 1", "robot_syncd_watch_reconnects_total 0"}},
      {"a stream that ended, then the next",
       [](Metrics& m) {
         m.WatchOpened();
         m.WatchEnded();
         // The second opening is the only reconnect: two streams opened, less the first, gives 1.
         m.WatchOpened();
         m.WatchEnded();
       },
       {"robot_syncd_watch_connected 0", "robot_syncd_watch_reconnects_total 1"}},
      {"events by type",
       [](Metrics& m) {
         m.EventHanded(true);
         m.EventHanded(false);
         m.EventHanded(false);
       },
       {"robot_syncd_events_total{type=\"full\"} 1",
        "robot_syncd_events_total{type=\"incremental\"} 2"}},
      {"two failed syncs, then one that succeeded",
       [](Metrics& m) {
         // The two failures raise the run of failures to 2 and the success sets it back to 0,
         // while the failure total keeps its 2. The times 100 and 200 must not show as a last
         // success.
         m.FullSyncDone(false, 100);
         m.FullSyncDone(false, 200);
         m.FullSyncDone(true, 1797422400);
       },
       {"robot_syncd_full_syncs_total{result=\"success\"} 1",
        "robot_syncd_full_syncs_total{result=\"failure\"} 2",
        "robot_syncd_last_full_sync_success_timestamp_seconds 1797422400",
        "robot_syncd_full_sync_consecutive_failures 0"}},
      {"global syncs by duration",
       [](Metrics& m) {
         // Buckets are cumulative and their upper edge is inclusive. 0.4 s counts from le="1" on,
         // 5 s from le="5", 61 s misses le="60" and counts from le="300", and 2 h is past 3600, so
         // only +Inf has it. The sum is 0.4 + 5 + 61 + 7200 = 7266.4 s, printed with three
         // decimals; the failed sync counts in it too.
         m.FullSyncDone(true, 50, std::chrono::milliseconds(400));
         m.FullSyncDone(false, 60, std::chrono::seconds(5));
         m.FullSyncDone(true, 70, std::chrono::seconds(61));
         m.FullSyncDone(true, 80, std::chrono::hours(2));
       },
       {"robot_syncd_full_sync_duration_seconds_bucket{le=\"1\"} 1",
        "robot_syncd_full_sync_duration_seconds_bucket{le=\"5\"} 2",
        "robot_syncd_full_sync_duration_seconds_bucket{le=\"60\"} 2",
        "robot_syncd_full_sync_duration_seconds_bucket{le=\"300\"} 3",
        "robot_syncd_full_sync_duration_seconds_bucket{le=\"3600\"} 3",
        "robot_syncd_full_sync_duration_seconds_bucket{le=\"+Inf\"} 4",
        "robot_syncd_full_sync_duration_seconds_sum 7266.400",
        "robot_syncd_full_sync_duration_seconds_count 4"}},
      {"connection failures by peer",
       [](Metrics& m) {
         m.ConnectionFailed(Peer::kDatabase);
         m.ConnectionFailed(Peer::kDatabase);
         // A peer that is not known is shown as "api", so it needs no label value of its own.
         m.ConnectionFailed(Peer::kUnknown);
       },
       {"robot_syncd_connection_failures_total{peer=\"api\"} 1",
        "robot_syncd_connection_failures_total{peer=\"database\"} 2",
        "robot_syncd_connection_failures_total{peer=\"object_storage\"} 0"}},
      {"identity and start time",
       [](Metrics& m) {
         m.IdentityPresent(true);
         m.Started(1797422400);
       },
       {"robot_syncd_identity_present 1", "robot_syncd_start_time_seconds 1797422400"}},
      {"failures since the last success",
       [](Metrics& m) {
         // Here the failures come last: the success time stays at 50 and the run of failures
         // stands at 2.
         m.FullSyncDone(true, 50);
         m.FullSyncDone(false, 100);
         m.FullSyncDone(false, 200);
         m.ErrorAt(200);
       },
       {"robot_syncd_last_full_sync_success_timestamp_seconds 50",
        "robot_syncd_full_sync_consecutive_failures 2",
        "robot_syncd_last_error_timestamp_seconds 200"}},
      {"pulls by type and result",
       [](Metrics& m) {
         m.PullDone(RecordType::kWorkMap, false);
         m.PullDone(RecordType::kCronTask, true);
       },
       {"robot_syncd_pulls_total{type=\"work_map\",result=\"failure\"} 1",
        "robot_syncd_pulls_total{type=\"work_map\",result=\"success\"} 0",
        "robot_syncd_pulls_total{type=\"cron_task\",result=\"success\"} 1"}},
      {"records by type",
       [](Metrics& m) {
         // The count is added, not set: 50 + 2 = 52.
         m.RecordsWritten(RecordType::kCronTask, 50);
         m.RecordsWritten(RecordType::kCronTask, 2);
         m.RecordsRefused(RecordType::kWorkMap, 1);
       },
       {"robot_syncd_records_written_total{type=\"cron_task\"} 52",
        "robot_syncd_records_refused_total{type=\"work_map\"} 1",
        "robot_syncd_records_refused_total{type=\"cron_task\"} 0"}},
      {"images and their bytes",
       [](Metrics& m) {
         m.ImageDone(ImageResult::kDownloaded, 1000);
         m.ImageDone(ImageResult::kUnchanged, 0);
         // The bytes of a failed download count as well: 1000 + 24 = 1024.
         m.ImageDone(ImageResult::kFailed, 24);
         m.ImageDone(ImageResult::kNoSpace, 0);
         m.ImageDone(ImageResult::kDeferred, 0);
       },
       {"robot_syncd_image_downloads_total{result=\"downloaded\"} 1",
        "robot_syncd_image_downloads_total{result=\"unchanged\"} 1",
        "robot_syncd_image_downloads_total{result=\"failed\"} 1",
        "robot_syncd_image_downloads_total{result=\"no_space\"} 1",
        "robot_syncd_image_downloads_total{result=\"deferred\"} 1", "robot_syncd_image_bytes_total 1024"}},
      {"a metered link", [](Metrics& m) { m.LinkMetered(true); }, {"robot_syncd_link_metered 1"}},
      {"an unmetered link", [](Metrics& m) { m.LinkMetered(true); m.LinkMetered(false); },
       {"robot_syncd_link_metered 0"}},
      {"deleted maps' directories removed", [](Metrics& m) { m.MapDirPruned(); },
       {"robot_syncd_map_dirs_pruned_total 1"}},
      {"the queue as it is now", [](Metrics& m) { m.ShowQueue([] { return size_t{7}; }); },
       {"robot_syncd_pull_queue_length 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m("1.2.3", "0123456789ab");
    c.step(m);
    const std::string text = m.Render();
    // The newlines on both sides demand a whole line. Without the last one, a wanted value of 1
    // would also match 10; without the first, text inside a HELP line could match.
    for (const std::string& line : c.want) EXPECT_THAT(text, HasSubstr("\n" + line + "\n"));
  }
}

TEST(MetricsTest, EveryFamilyHasItsHelpAndType) {
  std::istringstream lines(Metrics("1").Render());
  std::set<std::string> typed, sampled, histograms;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so the name starts at 7. The second argument of substr is
      // a length, hence the space's position less 7.
      const std::string family = line.substr(7, line.find(' ', 7) - 7);
      typed.insert(family);
      // Sample names are folded by this set further down, so a histogram's TYPE line has to come
      // before its samples.
      if (line.ends_with(" histogram")) histograms.insert(family);
    }
    if (line[0] == '#') continue;
    // The name ends at its labels or, without labels, at the space before the value.
    std::string name = line.substr(0, line.find_first_of("{ "));
    // A histogram's samples are its buckets, their sum and their count.
    for (const char* part : {"_bucket", "_sum", "_count"}) {
      // For a name shorter than the suffix the unsigned difference wraps to a huge length, and
      // substr then returns the whole name; ends_with is false in that case.
      const std::string stem = name.substr(0, name.size() - std::strlen(part));
      // Only a declared histogram loses its suffix, so a plain counter whose name ends in "_count"
      // would keep its full name.
      if (name.ends_with(part) && histograms.count(stem)) name = stem;
    }
    sampled.insert(name);
  }
  // Equality works both ways: a family declared without a sample fails, and so does a sample
  // without a declaration.
  EXPECT_EQ(typed, sampled);
  // A family dropped from both sets would pass the comparison above, so these are also asked for
  // by name.
  for (const char* family :
       {"robot_syncd_build_info", "robot_syncd_watch_connected", "robot_syncd_watch_reconnects_total",
        "robot_syncd_events_total", "robot_syncd_full_syncs_total",
        "robot_syncd_last_full_sync_success_timestamp_seconds", "robot_syncd_pulls_total",
        "robot_syncd_records_written_total", "robot_syncd_records_refused_total",
        "robot_syncd_image_downloads_total", "robot_syncd_image_bytes_total",
        "robot_syncd_map_dirs_pruned_total", "robot_syncd_pull_queue_length"}) {
    EXPECT_EQ(typed.count(family), 1u) << family;
  }
}

// The clock and the metrics are members, while each test's writer is a local, so both outlive it
// as the writer requires.
class TextfileWriterTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  TextfileWriterTest() : dir_(fs::temp_directory_path() / ("metrics-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    log::L().SetOutput(capture_);
  }
  // Runs after the test's locals are gone, so the writer thread has been joined before the
  // directory is removed.
  ~TextfileWriterTest() override {
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
    fs::remove_all(dir_);
  }
  // A file that does not exist reads as an empty string, so polling may begin before the first
  // write.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Waits, bounded, until "p" holds "text" as a whole line (a sample's
  // name also stands in its HELP line).
  static bool EventuallyHolds(const fs::path& p, const std::string& text) {
    return testing::Eventually([&] { return Read(p).find("\n" + text + "\n") != std::string::npos; });
  }

  fs::path dir_;
  ManualClock clock_{WallTime(std::chrono::seconds(1797422400))};
  Metrics metrics_{"1"};
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
};

// Within 15 s of a change, once a minute without one (an idle robot's
// writer wakes once a minute), and at once when poked; never a file the
// collector would read half-written, and readable by the collector's user
// whatever the umask.
TEST_F(TextfileWriterTest, WritesOnItsPeriodAndWhenPoked) {
  const fs::path file = dir_ / "robot-syncd.prom";
  // Declared before the thread, and so destroyed after it has been joined: the writer reads it at
  // each write.
  std::atomic<size_t> queued{0};  // read at each write; its change is told to no one
  metrics_.ShowQueue([&queued] { return queued.load(); });
  TextfileWriter writer(clock_, metrics_, file);
  // Under 027 a file created with 0666 would come out as 0640, unreadable to others; the 0644
  // expected below must hold in spite of it. The mask belongs to the whole process, so it is set
  // before the thread starts and put back after the first write.
  const mode_t mask = ::umask(027);
  // Its destructor asks for a stop and joins. Declared after the writer, it ends before the writer
  // does.
  std::jthread run([&](std::stop_token stop) { writer.Run(stop); });
  ASSERT_TRUE(EventuallyHolds(file, "robot_syncd_watch_connected 0"));
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));

  metrics_.WatchOpened();
  // Time may move only once the writer sleeps; a sleep begun after the advance would count from
  // the later time.
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  clock_.Advance(std::chrono::seconds(14));
  // A pause in real time, which gives a write that came too early the chance to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(Read(file), HasSubstr("\nrobot_syncd_watch_connected 0\n")) << "written before its time";
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(EventuallyHolds(file, "robot_syncd_watch_connected 1"));

  metrics_.WatchEnded();
  writer.Poke();  // no time passes
  ASSERT_TRUE(EventuallyHolds(file, "robot_syncd_watch_connected 0"));

  // Only the minute's period can bring this value out. It runs from the poked write, at 15 s on
  // the clock, so nothing is due at 74 s and the write comes at 75 s.
  queued = 5;
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  clock_.Advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(Read(file), HasSubstr("\nrobot_syncd_pull_queue_length 0\n"))
      << "written before a minute without a change";
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(EventuallyHolds(file, "robot_syncd_pull_queue_length 5"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != file) {
      EXPECT_NE(e.path().extension(), ".prom") << e.path();
    }
  }
}

// A file that cannot be written costs one error line, and the writer goes
// on: once the directory is back, so is the file.
TEST_F(TextfileWriterTest, AnUnwritablePathIsLoggedOnceAndTriedAgain) {
  // Not created yet, so opening the temporary file in it fails.
  const fs::path gone = dir_ / "gone";
  const fs::path file = gone / "robot-syncd.prom";
  TextfileWriter writer(clock_, metrics_, file);
  std::jthread run([&](std::stop_token stop) { writer.Run(stop); });
  // The try at the start and one after each of three periods all fail, which gives a repeated
  // error line the chance to appear.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
    clock_.Advance(TextfileWriter::kWritePeriod);
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[ERROR] cannot write the metrics file, trying again at each write: open " +
                             (gone / "robot-syncd.prom.tmp").string() + ": No such file or directory"));
  // The first and the last match are at the same place, so there is just one; the check above has
  // shown that there is one at all.
  EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]")) << "logged once: " << log;

  fs::create_directories(gone);
  clock_.Advance(TextfileWriter::kWritePeriod);
  ASSERT_TRUE(EventuallyHolds(file, "robot_syncd_build_info{version=\"1\",commit=\"unknown\"} 1"));
  // Polled separately, since the file can be seen before the line about it is logged.
  EXPECT_TRUE(testing::Eventually([&] {
    return capture_->text().find("the metrics file " + file.string() + " is written again") !=
           std::string::npos;
  }));
}

TEST_F(TextfileWriterTest, WriteOnceNamesThePathAndTheReason) {
  // The temporary file can be written, but a rename cannot put a regular file over a directory, so
  // it is the last step that fails.
  fs::create_directories(dir_ / "robot-syncd.prom");  // a directory in its place
  TextfileWriter writer(clock_, metrics_, (dir_ / "robot-syncd.prom").string());
  Error err = writer.WriteOnce();
  EXPECT_EQ(err.kind(), ErrorKind::kLocalIo);
  EXPECT_THAT(err.text(), HasSubstr("rename " + (dir_ / "robot-syncd.prom.tmp").string()));
  EXPECT_FALSE(fs::exists(dir_ / "robot-syncd.prom.tmp")) << "no temporary file stays";
}

}  // namespace
}  // namespace robotsync::metrics
