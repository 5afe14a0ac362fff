/*
 * Keeps the service's counters and gauges, renders them in the Prometheus text format and keeps a
 * file on disk up to date with the result. Methods called on events adjust the numbers and call
 * Changed, which reaches the TextfileWriter through an atomic pointer that is null while there is
 * no writer. Values owned by other parts come from callbacks set with the Show methods and called
 * during Render. The writer's Run loop renders and writes, then sleeps until the next write is
 * due. Soon brings that time forward after a change, and Poke makes it immediate.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace robotsync::metrics {
namespace {

// The order must match Index(): slot 0 is cron_task, slot 1 is work_map. Render uses the same
// position for the label and for the counter.
constexpr const char* kTypes[] = {"cron_task", "work_map"};
// Position 0 is success and 1 is failure, matching the "ok ? 0 : 1" with which the counters are
// raised.
constexpr const char* kResults[] = {"success", "failure"};
// Looked up by the numeric value of ImageResult, so a change in the order of that enum has to be
// made here too.
constexpr const char* kImageResults[] = {"downloaded", "unchanged", "failed", "no_space",
                                         "deferred"};

size_t Index(RecordType type) { return type == RecordType::kWorkMap ? 1 : 0; }

// Appends one family's HELP and TYPE lines.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  // The help text goes in as it is, so it must not hold a line break or a backslash. A family has
  // to be announced once, ahead of its samples.
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Appends one sample; "labels" is empty or `{a="b",...}`.
void Sample(std::string& out, const char* name, const std::string& labels, int64_t value) {
  // The labels are pasted in unchecked. Text that is not a constant has to pass through LabelValue
  // before it gets here.
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// A label value, escaped as the text format wants.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    // Puts a backslash in front of a quote or a backslash and then falls through to add the
    // character itself: a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    // A raw line break would end the sample in the middle of its label, so it is replaced by the
    // two characters \n and the original is skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Builds a set with a single label. Samples with two labels assemble their braces by hand, as a
// second call would open a second pair.
std::string Label(const char* name, const std::string& value) {
  return std::string("{") + name + "=\"" + LabelValue(value) + "\"}";
}

}  // namespace

Metrics::Metrics(std::string version, std::string commit)
    : version_(std::move(version)), commit_(std::move(commit)) {}

// The acquire load pairs with the release store in the TextfileWriter constructor, so a thread
// that sees the pointer also sees the members set up before it. Without a writer the numbers are
// still kept and wait for a Render.
void Metrics::Changed() const {
  if (TextfileWriter* writer = writer_.load(std::memory_order_acquire)) writer->Soon();
}

// Counts every opening, the first included. Render takes one off to get the reconnects, so three
// openings show as two.
void Metrics::WatchOpened() {
  watch_connected_ = 1;
  ++watch_opened_;
  Changed();
}

void Metrics::WatchEnded() {
  watch_connected_ = 0;
  Changed();
}

// Slot 0 holds full updates and slot 1 incremental ones, the order in which Render labels them.
void Metrics::EventHanded(bool full_update) {
  ++events_[full_update ? 0 : 1];
  Changed();
}

void Metrics::FullSyncDone(bool ok, int64_t unix_now, Duration took) {
  Changed();
  ++full_syncs_[ok ? 0 : 1];
  // Whole milliseconds, with a negative duration taken as 0 so that the sum cannot go down.
  const int64_t ms = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 0);
  // Finds the first bound that is not below the duration. Bounds are in seconds and include their
  // own value, as "le" demands: with a bound of 10, 10000 ms falls into that bucket and 10001 ms
  // moves on. A sync longer than every bound ends at index kFullSyncBuckets.size(), so the array
  // needs one slot more than there are bounds.
  size_t bucket = 0;
  while (bucket < kFullSyncBuckets.size() && ms > kFullSyncBuckets[bucket] * 1000) ++bucket;
  // Raises one bucket and no other; Render does the adding up that the format asks for.
  ++full_sync_durations_[bucket];
  full_sync_milliseconds_ += ms;
  // A success ends the run of failures. A failure leaves the time of the last success as it was,
  // so the age of the data stays visible.
  if (ok) {
    last_full_sync_success_ = unix_now;
    full_sync_failures_in_row_ = 0;
  } else {
    ++full_sync_failures_in_row_;
  }
}

void Metrics::PullDone(RecordType type, bool ok) {
  ++pulls_[Index(type)][ok ? 0 : 1];
  Changed();
}

void Metrics::RecordsWritten(RecordType type, int64_t n) {
  records_written_[Index(type)] += n;
  Changed();
}

void Metrics::RecordsRefused(RecordType type, int64_t n) {
  records_refused_[Index(type)] += n;
  Changed();
}

// The reason's numeric value is the second index, and kSkipReasons in Render must list its labels
// in the same order.
void Metrics::RecordsSkipped(RecordType type, SkipReason reason) {
  ++records_skipped_[Index(type)][static_cast<size_t>(reason)];
  Changed();
}

// The bytes are added whatever the result was, so a download that failed halfway can still count
// for what it received.
void Metrics::ImageDone(ImageResult result, int64_t body_bytes) {
  ++images_[static_cast<size_t>(result)];
  image_bytes_ += body_bytes;
  Changed();
}

void Metrics::MapDirPruned() {
  ++map_dirs_pruned_;
  Changed();
}

void Metrics::StreamEnded(Channel channel, StreamEnd why) {
  ++stream_ends_[static_cast<size_t>(channel)][static_cast<size_t>(why)];
  Changed();
}

void Metrics::ImageScrubbed(ScrubResult result) {
  ++scrubbed_[static_cast<size_t>(result)];
  Changed();
}

// Slot 1 is object storage, shown as "s3"; slot 0 is the cloud API, shown as "api".
void Metrics::ServerPushback(bool from_object_storage) {
  ++pushbacks_[from_object_storage ? 1 : 0];
  Changed();
}

void Metrics::ConnectionFailed(Peer peer) {
  ++connection_failures_[static_cast<size_t>(peer)];
  Changed();
}

void Metrics::IdentityPresent(bool present) {
  identity_present_ = present ? 1 : 0;
  Changed();
}

void Metrics::Started(int64_t unix_now) {
  start_time_ = unix_now;
  Changed();
}

void Metrics::ErrorAt(int64_t unix_now) {
  last_error_ = unix_now;
  Changed();
}

void Metrics::LinkMetered(bool metered) {
  link_metered_ = metered ? 1 : 0;
  Changed();
}

// The function is called later, by whichever thread renders, so whatever it refers to must outlive
// those calls. A Render already under way may still call the previous function after this returns,
// since it works on a copy.
void Metrics::ShowQueue(std::function<size_t()> length) {
  MutexLock lock(sources_mu_);
  sources_.queue_length = std::move(length);
}

// Interval and age are stored under one lock, so a render cannot pair a new interval with an old
// age function.
void Metrics::ShowResync(Duration interval, std::function<std::optional<Duration>()> age) {
  MutexLock lock(sources_mu_);
  sources_.resync_interval = interval;
  sources_.full_sync_age = std::move(age);
}

void Metrics::ShowRowsWritten(std::function<int64_t(RecordType)> rows) {
  MutexLock lock(sources_mu_);
  sources_.rows_written = std::move(rows);
}

std::string Metrics::Render() const {
  // Copied, and called without the lock: a source may take locks of its own.
  Sources sources;
  {
    MutexLock lock(sources_mu_);
    sources = sources_;
  }
  // The numbers below are read one after another without a common lock. An event that arrives
  // during a render may therefore show in one family and not yet in another.
  std::string out;
  Family(out, "robot_syncd_build_info", "gauge", "The running build of robot-syncd.");
  Sample(out, "robot_syncd_build_info",
         "{version=\"" + LabelValue(version_) + "\",commit=\"" + LabelValue(commit_) + "\"}", 1);
  Family(out, "robot_syncd_watch_connected", "gauge", "1 while the watch stream is open.");
  Sample(out, "robot_syncd_watch_connected", "", watch_connected_);
  Family(out, "robot_syncd_watch_reconnects_total", "counter",
         "Watch streams opened after the first.");
  // Before the first opening the difference would be -1, so it is held at 0.
  Sample(out, "robot_syncd_watch_reconnects_total", "", std::max<int64_t>(watch_opened_ - 1, 0));
  Family(out, "robot_syncd_events_total", "counter", "Change events handed to the pull engine.");
  Sample(out, "robot_syncd_events_total", Label("type", "full"), events_[0]);
  Sample(out, "robot_syncd_events_total", Label("type", "incremental"), events_[1]);
  Family(out, "robot_syncd_full_syncs_total", "counter", "Global syncs, by result.");
  for (size_t r = 0; r < 2; ++r) {
    Sample(out, "robot_syncd_full_syncs_total", Label("result", kResults[r]), full_syncs_[r]);
  }
  Family(out, "robot_syncd_last_full_sync_success_timestamp_seconds", "gauge",
         "When the last global sync succeeded, in Unix seconds; 0 before the first.");
  Sample(out, "robot_syncd_last_full_sync_success_timestamp_seconds", "", last_full_sync_success_);
  Family(out, "robot_syncd_resync_interval_seconds", "gauge",
         "How long after the last successful global sync another one runs; 0: never.");
  Sample(out, "robot_syncd_resync_interval_seconds", "",
         std::chrono::duration_cast<std::chrono::seconds>(sources.resync_interval).count());
  // Without a source, or while the source has no age to give, the whole family is left out. A 0
  // here would read as a sync that has just ended.
  if (const std::optional<Duration> age =
          sources.full_sync_age ? sources.full_sync_age() : std::nullopt) {
    Family(out, "robot_syncd_last_full_sync_age_seconds", "gauge",
           "How long ago the last successful global sync ended, on the robot's monotonic clock.");
    Sample(out, "robot_syncd_last_full_sync_age_seconds", "",
           std::chrono::duration_cast<std::chrono::seconds>(*age).count());
  }
  Family(out, "robot_syncd_full_sync_consecutive_failures", "gauge",
         "Global syncs failed since the last success; each one waits longer.");
  Sample(out, "robot_syncd_full_sync_consecutive_failures", "", full_sync_failures_in_row_);
  Family(out, "robot_syncd_pulls_total", "counter", "Single-command pulls, by type and result.");
  for (size_t t = 0; t < 2; ++t) {
    for (size_t r = 0; r < 2; ++r) {
      Sample(out, "robot_syncd_pulls_total",
             std::string("{type=\"") + kTypes[t] + "\",result=\"" + kResults[r] + "\"}",
             pulls_[t][r]);
    }
  }
  Family(out, "robot_syncd_records_written_total", "counter", "Records upserted, by type.");
  for (size_t t = 0; t < 2; ++t) {
    Sample(out, "robot_syncd_records_written_total", Label("type", kTypes[t]), records_written_[t]);
  }
  Family(out, "robot_syncd_rows_written_total", "counter",
         "Rows the database wrote, by type: inserted, or changed by an update (a record whose "
         "values the row already holds writes none).");
  for (size_t t = 0; t < 2; ++t) {
    // The reverse of Index(), needed because the callback takes the type and not its position.
    const RecordType type = t == 0 ? RecordType::kCronTask : RecordType::kWorkMap;
    Sample(out, "robot_syncd_rows_written_total", Label("type", kTypes[t]),
           sources.rows_written ? sources.rows_written(type) : 0);
  }
  Family(out, "robot_syncd_records_refused_total", "counter",
         "Records the database refused for their own values and that were skipped, by type.");
  for (size_t t = 0; t < 2; ++t) {
    Sample(out, "robot_syncd_records_refused_total", Label("type", kTypes[t]), records_refused_[t]);
  }
  Family(out, "robot_syncd_records_skipped_total", "counter",
         "Listed records skipped without a write, by type and reason: undecodable, a payload "
         "that does not decode into its record; too_large, a record larger than the service "
         "takes.");
  // Indexed by SkipReason. The loop takes its length from this list, so a reason without an entry
  // here would be counted but not shown.
  constexpr const char* kSkipReasons[] = {"undecodable", "too_large"};
  for (size_t t = 0; t < 2; ++t) {
    for (size_t r = 0; r < std::size(kSkipReasons); ++r) {
      Sample(out, "robot_syncd_records_skipped_total",
             std::string("{type=\"") + kTypes[t] + "\",reason=\"" + kSkipReasons[r] + "\"}",
             records_skipped_[t][r]);
    }
  }
  Family(out, "robot_syncd_image_downloads_total", "counter",
         "Map image downloads, by result; unchanged: the store answered 304; no_space: the "
         "map directory's free-space reserve refused it; deferred: it waits for an unmetered "
         "link (OnMetered wait).");
  for (size_t r = 0; r < std::size(kImageResults); ++r) {
    Sample(out, "robot_syncd_image_downloads_total", Label("result", kImageResults[r]), images_[r]);
  }
  Family(out, "robot_syncd_image_bytes_total", "counter", "Map image body bytes received.");
  Sample(out, "robot_syncd_image_bytes_total", "", image_bytes_);
  Family(out, "robot_syncd_link_metered", "gauge",
         "1 while NetworkManager says the link is metered (or guesses so), else 0.");
  Sample(out, "robot_syncd_link_metered", "", link_metered_);
  Family(out, "robot_syncd_images_scrubbed_total", "counter",
         "Map images read by the scrub, by result: ok (as written), damaged (fetched again), "
         "unchecked (no MD5 to check by).");
  constexpr const char* kScrubResults[] = {"ok", "damaged", "unchecked"};
  for (size_t r = 0; r < std::size(kScrubResults); ++r) {
    Sample(out, "robot_syncd_images_scrubbed_total", Label("result", kScrubResults[r]), scrubbed_[r]);
  }
  Family(out, "robot_syncd_map_dirs_pruned_total", "counter",
         "Directories of deleted maps removed ([map_path] PruneDeleted).");
  Sample(out, "robot_syncd_map_dirs_pruned_total", "", map_dirs_pruned_);
  Family(out, "robot_syncd_server_pushback_total", "counter",
         "Requests that a busy server refused with a request to slow down, by source: api (the "
         "cloud API's RESOURCE_EXHAUSTED, or a pushback), s3 (503 SlowDown, 429).");
  Sample(out, "robot_syncd_server_pushback_total", Label("source", "api"), pushbacks_[0]);
  Sample(out, "robot_syncd_server_pushback_total", Label("source", "s3"), pushbacks_[1]);
  Family(out, "robot_syncd_pull_queue_length", "gauge", "Commands waiting in the pull queue.");
  Sample(out, "robot_syncd_pull_queue_length", "",
         sources.queue_length ? static_cast<int64_t>(sources.queue_length()) : 0);
  Family(out, "robot_syncd_stream_ends_total", "counter",
         "Streams to the cloud that ended, by channel (watch; api: a listing before it "
         "completed) and reason: server (it ended the stream with its status), keepalive (a "
         "ping went unanswered), silence (nothing came for longer than the bound), link_change "
         "(the link changed under it), error (the transport broke, or it did not open).");
  constexpr const char* kChannels[] = {"watch", "api"};
  for (size_t c = 0; c < std::size(kChannels); ++c) {
    // Unlike the other label lists, the reason texts come from StreamEndName, with kStreamEndCount
    // as the bound. stream_ends_ must have a slot for each reason below that count.
    for (int r = 0; r < kStreamEndCount; ++r) {
      Sample(out, "robot_syncd_stream_ends_total",
             std::string("{channel=\"") + kChannels[c] + "\",reason=\"" +
                 StreamEndName(static_cast<StreamEnd>(r)) + "\"}",
             stream_ends_[c][static_cast<size_t>(r)]);
    }
  }
  Family(out, "robot_syncd_log_entries_dropped_total", "counter",
         "Log entries a sink did not take, by sink: journal (its socket was full: journald busy "
         "or stuck), console (its reader did not keep up).");
  // The log keeps these counts itself. They are fetched at each render rather than copied into a
  // member.
  Sample(out, "robot_syncd_log_entries_dropped_total", Label("sink", "journal"),
         log::DroppedEntries(log::Sink::kJournal));
  Sample(out, "robot_syncd_log_entries_dropped_total", Label("sink", "console"),
         log::DroppedEntries(log::Sink::kConsole));
  Family(out, "robot_syncd_last_error_timestamp_seconds", "gauge",
         "When a pull, a global sync or the watch stream last failed, in Unix seconds; 0: never.");
  Sample(out, "robot_syncd_last_error_timestamp_seconds", "", last_error_);
  Family(out, "robot_syncd_connection_failures_total", "counter",
         "Pulls and global syncs that failed because a peer could not be reached, by peer.");
  // Must follow the numeric order of Peer, by which ConnectionFailed picks its counter.
  constexpr const char* kPeers[] = {"api", "database", "object_storage"};
  for (size_t p = 0; p < std::size(kPeers); ++p) {
    Sample(out, "robot_syncd_connection_failures_total", Label("peer", kPeers[p]),
           connection_failures_[p]);
  }
  Family(out, "robot_syncd_identity_present", "gauge",
         "1 while the service runs with a verified robot identity; 0: it keeps only the records "
         "with an empty robot ID.");
  Sample(out, "robot_syncd_identity_present", "", identity_present_);
  Family(out, "robot_syncd_start_time_seconds", "gauge",
         "When the service started, in Unix seconds.");
  Sample(out, "robot_syncd_start_time_seconds", "", start_time_);
  Family(out, "robot_syncd_full_sync_duration_seconds", "histogram",
         "How long global syncs took, whatever their result.");
  // Each bucket of a Prometheus histogram includes all smaller ones. Stored counts of 2, 1, 0 and
  // 1 come out as 2, 3, 3 and 4.
  int64_t cumulative = 0;
  // Runs one past the last bound on purpose: that slot holds the syncs longer than every bound and
  // is labelled +Inf.
  for (size_t b = 0; b <= kFullSyncBuckets.size(); ++b) {
    cumulative += full_sync_durations_[b];
    Sample(out, "robot_syncd_full_sync_duration_seconds_bucket",
           Label("le", b < kFullSyncBuckets.size() ? std::to_string(kFullSyncBuckets[b]) : "+Inf"),
           cumulative);
  }
  // Written directly because Sample takes whole numbers only. 1500 ms comes out as 1.500.
  out += fmt::format("robot_syncd_full_sync_duration_seconds_sum {:.3f}\n",
                     static_cast<double>(full_sync_milliseconds_.load()) / 1000);
  // Uses the running total instead of reading the buckets again, so the count equals the +Inf
  // bucket even when a sync ends during the render.
  Sample(out, "robot_syncd_full_sync_duration_seconds_count", "", cumulative);
  return out;
}

// The temporary name is built from the member path_, as the parameter has been moved from by then;
// path_ must stay declared before tmp_path_. Both names share a directory, which keeps the later
// rename within one file system.
TextfileWriter::TextfileWriter(Clock& clock, const Metrics& metrics, std::string path)
    : clock_(clock), metrics_(metrics), path_(std::move(path)), tmp_path_(path_ + ".tmp") {
  // Comes last, when the members are ready, because other threads may call Soon from this point
  // on. There is one pointer, so a second writer on the same Metrics would take the place of the
  // first.
  metrics_.writer_.store(this, std::memory_order_release);
}

// Uses metrics_, so the Metrics object has to outlive its writer.
TextfileWriter::~TextfileWriter() { metrics_.writer_.store(nullptr, std::memory_order_release); }

// Marks that something changed. The first change since the last write goes on to wake the loop;
// later ones return after a single atomic exchange, which keeps frequent events off the mutex.
void TextfileWriter::Soon() {
  if (changed_.exchange(true)) return;  // noted since the last write
  MutexLock lock(mu_);
  // Ends the current sleep but does not cause a write by itself: Run wakes, works out the earlier
  // due time and sleeps again until then.
  if (nap_ != nullptr) nap_->request_stop();
}

// The flag stays set until Run picks it up, so a poke that comes during a write, with no sleep to
// interrupt, still leads to another write.
void TextfileWriter::Poke() {
  MutexLock lock(mu_);
  poked_ = true;
  if (nap_ != nullptr) nap_->request_stop();
}

// Writes the whole text to a temporary file and renames it over the real one, so a reader finds
// either the old contents or the new, not a part. On an error the temporary file is removed and
// the previous file stays in place.
Error TextfileWriter::WriteOnce() {
  const std::string text = metrics_.Render();
  auto fail = [this](const char* what, const std::string& path) {
    // Saved first, since the unlink may overwrite errno before the message is made.
    const int saved = errno;
    ::unlink(tmp_path_.c_str());
    return Error(ErrorKind::kLocalIo, log::Sprintf("%s %s: %s", what, path, std::strerror(saved)));
  };
  // A stale temporary file or a planted link is replaced, never followed.
  if (::unlink(tmp_path_.c_str()) != 0 && errno != ENOENT) return fail("remove", tmp_path_);
  // O_EXCL makes the open fail if something has taken the name again since the unlink, instead of
  // writing into it.
  const int fd = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", tmp_path_);
  // The collector runs as another user: readable by all, whatever the umask.
  bool ok = ::fchmod(fd, 0644) == 0;
  // A write may take just a part of the text: if 4096 of 10000 bytes go out, the next round starts
  // at 4096 with 5904 left. An interrupted call is repeated, and any other failure ends the loop
  // through ok.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close may change errno, so the value left by a failed fchmod or write is put back for the
  // message.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) return fail("write", tmp_path_);
  if (std::rename(tmp_path_.c_str(), path_.c_str()) != 0) return fail("rename", tmp_path_);
  return Error::Ok();
}

// Writes once right away and then again whenever a write falls due, until a stop is requested. A
// stop during a sleep ends the loop without a last write.
void TextfileWriter::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A change from here on is written by the next write.
    changed_ = false;
    // failing_ remembers the last outcome, so a row of failures is logged once and the recovery
    // once, rather than a line at each attempt.
    if (Error err = WriteOnce(); err && !failing_) {
      failing_ = true;
      log::Errorf("cannot write the metrics file, trying again at each write: %v", err);
    } else if (!err && failing_) {
      failing_ = false;
      log::Infof("the metrics file %s is written again", path_);
    }
    // Taken after the write, so the periods count from its end and a slow write does not eat into
    // the pause that follows.
    const SteadyTime written = clock_.Steady();
    // Until the next write is due: a period after this one, or sooner once
    // something changed; at once when poked.
    while (!stop.stop_requested()) {
      // A new source for each pass, because a stop request cannot be taken back and a used one
      // would end the next sleep at once.
      std::stop_source nap;
      {
        MutexLock lock(mu_);
        // The flag is checked and nap_ is set under the same lock. A poke therefore either is seen
        // here or finds the sleep it has to end; it cannot fall between the two.
        if (poked_) {
          poked_ = false;
          break;
        }
        nap_ = &nap;
      }
      // changed_ is read again on each pass. After Soon has cut a sleep short, this gives the
      // shorter period, still counted from the last write, so a burst of changes does not lead to
      // a burst of writes.
      const SteadyTime due = written + (changed_ ? kChangedWritePeriod : kWritePeriod);
      const SteadyTime now = clock_.Steady();
      if (now < due) {
        // Passes a stop of the service on to this sleep, which listens to the nap's token alone.
        // If the stop has already been requested, the callback runs as it is constructed and the
        // sleep ends at once.
        std::stop_callback outer(stop, [&nap] { nap.request_stop(); });
        // Rounded up, as rounding down could wake the loop just short of the due time and leave it
        // spinning on sleeps of zero length.
        clock_.SleepFor(std::chrono::ceil<Duration>(due - now), nap.get_token());
      }
      {
        MutexLock lock(mu_);
        // Cleared under the lock before nap goes out of scope. Otherwise Soon or Poke could call
        // into a stop source that no longer exists.
        nap_ = nullptr;
      }
      // Looks at the clock again, because the sleep may have ended early. If the write is not due
      // yet, the next pass handles a poke or sleeps for what remains.
      if (clock_.Steady() >= written + (changed_ ? kChangedWritePeriod : kWritePeriod)) break;
    }
  }
}

}  // namespace robotsync::metrics
