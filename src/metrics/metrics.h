#ifndef ROBOT_SYNC_METRICS_METRICS_H_
#define ROBOT_SYNC_METRICS_METRICS_H_

// The service's metrics, for Prometheus through node_exporter's textfile
// collector: counters and gauges that the parts set from any thread, and
// the writer that puts them in a file.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/stream_end.h"

namespace robotsync::metrics {

enum class RecordType { kCronTask, kWorkMap };
enum class ImageResult { kDownloaded, kUnchanged, kFailed, kNoSpace, kDeferred };
// What the scrub found of an image: as written, damaged (fetched again),
// or nothing to check it by.
enum class ScrubResult { kOk, kDamaged, kUnchecked };
// Why a listed record was skipped without a write: its payload does not
// decode into the record, or it is larger than a record may be.
enum class SkipReason { kUndecodable, kTooLarge };

// Every family is fixed, and so is every label value: no UUID, key or
// message ever becomes a label. Thread-safe; setting a value never blocks.
class Metrics {
 public:
  // "version" and "commit" are the build's, shown by robot_syncd_build_info.
  explicit Metrics(std::string version, std::string commit = "unknown");
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A watch stream opened; each one after the first is a reconnect.
  void WatchOpened();
  void WatchEnded();
  // A stream ended, on the watch channel or (a listing before it
  // completed) the API's, and why, as the robot saw it.
  enum class Channel { kWatch, kApi };
  void StreamEnded(Channel channel, StreamEnd why);
  void EventHanded(bool full_update);
  // "unix_now" is the wall time, shown when the sync succeeded; "took" is
  // how long it ran, on the monotonic clock.
  void FullSyncDone(bool ok, int64_t unix_now, Duration took = Duration::zero());
  // A pull or a global sync failed for a peer that could not be reached:
  // the cloud API (kUnknown), the database or object storage.
  void ConnectionFailed(Peer peer);
  // Whether the service runs with a verified identity, and when it started
  // (Unix seconds).
  void IdentityPresent(bool present);
  void Started(int64_t unix_now);
  void PullDone(RecordType type, bool ok);
  void RecordsWritten(RecordType type, int64_t n);
  void RecordsRefused(RecordType type, int64_t n);
  void RecordsSkipped(RecordType type, SkipReason reason);
  void ImageDone(ImageResult result, int64_t body_bytes);
  // A busy server (the cloud API, or object storage) asked to slow down.
  void ServerPushback(bool from_object_storage);
  // An image was read by the scrub: as written, damaged, or not checked.
  void ImageScrubbed(ScrubResult result);
  // The directory of a deleted map was removed.
  void MapDirPruned();
  // The link turned metered or unmetered.
  void LinkMetered(bool metered);
  // Any failure an operator would look for in the log: a pull, a global
  // sync, a watch stream that ended with an error.
  void ErrorAt(int64_t unix_now);
  // Where robot_syncd_pull_queue_length is read.
  void ShowQueue(std::function<size_t()> length) EXCLUDES(sources_mu_);
  // The resync interval (zero: none), and where the age of the last
  // successful global sync is read (nothing before the first).
  void ShowResync(Duration interval, std::function<std::optional<Duration>()> age)
      EXCLUDES(sources_mu_);
  // Where robot_syncd_rows_written_total is read (the rows the database
  // wrote, by type).
  void ShowRowsWritten(std::function<int64_t(RecordType)> rows) EXCLUDES(sources_mu_);

  // The text exposition format, without timestamps.
  std::string Render() const EXCLUDES(sources_mu_);

 private:
  friend class TextfileWriter;
  using Counter = std::atomic<int64_t>;
  // Tells the writer, if any, that a value changed.
  void Changed() const;

  const std::string version_;
  const std::string commit_;
  // The writer of these metrics, told of each change; null without one.
  mutable std::atomic<class TextfileWriter*> writer_{nullptr};
  Counter watch_connected_{0};
  Counter watch_opened_{0};
  std::array<Counter, 2> events_{};                 // full, incremental
  std::array<Counter, 2> full_syncs_{};             // success, failure
  Counter last_full_sync_success_{0};               // Unix seconds; 0: never
  Counter full_sync_failures_in_row_{0};
  std::array<std::array<Counter, 2>, 2> pulls_{};   // [type][success, failure]
  std::array<Counter, 2> records_written_{};        // by type
  std::array<Counter, 2> records_refused_{};        // by type
  std::array<std::array<Counter, 2>, 2> records_skipped_{};  // [type][SkipReason]
  std::array<Counter, 5> images_{};                 // by ImageResult
  Counter image_bytes_{0};
  Counter map_dirs_pruned_{0};
  Counter link_metered_{0};
  std::array<Counter, 2> pushbacks_{};              // api, s3
  std::array<Counter, 3> scrubbed_{};               // by ScrubResult
  std::array<std::array<Counter, kStreamEndCount>, 2> stream_ends_{};  // [Channel][StreamEnd]
  Counter last_error_{0};                           // Unix seconds; 0: none yet
  std::array<Counter, 3> connection_failures_{};   // by Peer
  Counter identity_present_{0};
  Counter start_time_{0};                           // Unix seconds
  // Global syncs by duration: how many took at most each of
  // kFullSyncBuckets (the last, any longer), and their sum in milliseconds.
  static constexpr std::array<int64_t, 7> kFullSyncBuckets = {1, 5, 15, 60, 300, 900, 3600};
  std::array<Counter, kFullSyncBuckets.size() + 1> full_sync_durations_{};
  Counter full_sync_milliseconds_{0};
  // Where the values read from other parts come from: set while the start
  // sequence runs, which may be after the writer's first Render.
  struct Sources {
    std::function<size_t()> queue_length;
    std::function<int64_t(RecordType)> rows_written;
    Duration resync_interval{0};
    std::function<std::optional<Duration>()> full_sync_age;
  };
  mutable Mutex sources_mu_;
  Sources sources_ GUARDED_BY(sources_mu_);
};

// Writes the metrics to one file every kWritePeriod, within
// kChangedWritePeriod of the last write once a value changed, and at once
// when poked: into a temporary file beside it whose name does not end in
// ".prom", renamed over it, so that a scrape never reads half a file. A
// file that cannot be written is logged once at error level and tried
// again at the next write; it never stops the service. An idle robot's
// writer wakes once a minute.
class TextfileWriter {
 public:
  static constexpr std::chrono::seconds kWritePeriod{60};
  static constexpr std::chrono::seconds kChangedWritePeriod{15};

  // "clock" and "metrics" must outlive the writer; a Metrics has one
  // writer at a time.
  TextfileWriter(Clock& clock, const Metrics& metrics, std::string path);
  ~TextfileWriter();
  TextfileWriter(const TextfileWriter&) = delete;
  TextfileWriter& operator=(const TextfileWriter&) = delete;

  // A value changed: the next write comes within kChangedWritePeriod of
  // the last. Cheap, and never blocks on the write; any thread.
  void Soon() EXCLUDES(mu_);

  // Asks for a write now (a global sync ended, the watch stream connected
  // or dropped). Never blocks on the write.
  void Poke() EXCLUDES(mu_);
  // Writes until "stop".
  void Run(std::stop_token stop) EXCLUDES(mu_);
  // One write; an error names the path and the system's reason.
  Error WriteOnce();

 private:
  Clock& clock_;
  const Metrics& metrics_;
  const std::string path_;
  const std::string tmp_path_;
  bool failing_ = false;  // the writer thread's own
  std::atomic<bool> changed_{false};  // since the last write

  Mutex mu_;
  bool poked_ GUARDED_BY(mu_) = false;
  std::stop_source* nap_ GUARDED_BY(mu_) = nullptr;  // the writer's current sleep
};

}  // namespace robotsync::metrics

#endif  // ROBOT_SYNC_METRICS_METRICS_H_
