/*
 * Sends watch events to clients through gRPC's callback API and records what they acknowledge. The
 * service holds the set of open reactors and pushes events to them; each reactor writes from its
 * own queue, reports acknowledgements through RecordAck and leaves the set in OnDone. Locks are
 * taken in one order, the service's and then the reactor's, so a reactor calls the service only
 * with its own lock free. The mutexes are recursive, so a callback that runs on the calling thread
 * can enter again.
 */
#include "cloudsim/watch_service.h"

namespace robotsync::cloudsim {

// One watch stream. Writes go out one at a time from its queue. Lives until
// gRPC calls OnDone.
class WatchReactor final : public grpc::ServerBidiReactor<WatchACK, WatchEvent> {
 public:
  // The backlog holds events sent while no stream was open. gRPC holds back operations started
  // here until StartWatchEvent has returned the reactor.
  WatchReactor(WatchService* service, int id, std::deque<WatchEvent> backlog)
      : service_(service), id_(id), queue_(std::move(backlog)) {
    StartRead(&ack_);
    std::lock_guard lock(mu_);
    MaybeWriteLocked();
  }

  void Push(const WatchEvent& event) {
    std::lock_guard lock(mu_);
    queue_.push_back(event);
    MaybeWriteLocked();
  }

  void End() {
    std::lock_guard lock(mu_);
    end_requested_ = true;
    MaybeWriteLocked();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the client closed its side or the call ended
    // The acknowledgement is recorded before the next StartRead, which reuses ack_.
    service_->RecordAck(id_, ack_);
    StartRead(&ack_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      // From here on MaybeWriteLocked does nothing, which leaves the call to be finished by
      // OnCancel.
      broken_ = true;
      return;
    }
    MaybeWriteLocked();
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    // A call may be finished only once, so finished_ lets just the first of a normal end and a
    // cancellation call Finish.
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Detach needs the service's lock, which Send holds over its whole loop, so a reactor that
    // ends on another thread is not deleted while Send is using it.
    service_->Detach(this);
    delete this;
  }

 private:
  // The caller holds mu_. gRPC allows one write in flight per stream, so writing_ stays set from
  // StartWrite until OnWriteDone, which calls this again for the next event.
  void MaybeWriteLocked() {
    if (writing_ || finished_ || broken_) return;
    if (end_requested_) {
      finished_ = true;
      Finish(grpc::Status::OK);
      return;
    }
    if (queue_.empty()) return;
    // The message must stay in place until OnWriteDone, hence a member and not a local.
    out_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    StartWrite(&out_);
  }

  WatchService* const service_;
  const int id_;
  WatchACK ack_;

  std::recursive_mutex mu_;
  std::deque<WatchEvent> queue_;  // guarded by mu_
  WatchEvent out_;                // guarded by mu_; being written
  bool writing_ = false;
  bool end_requested_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

grpc::ServerBidiReactor<WatchACK, WatchEvent>* WatchService::StartWatchEvent(
    grpc::CallbackServerContext*) {
  std::lock_guard lock(mu_);
  auto* r = new WatchReactor(this, ++streams_, std::move(pending_));
  // A moved-from deque has no specified content, so it is cleared to keep the next stream from
  // getting old events.
  pending_.clear();
  open_.insert(r);
  opened_at_.push_back(std::chrono::steady_clock::now());
  cv_.notify_all();
  return r;
}

void WatchService::Detach(WatchReactor* r) {
  std::lock_guard lock(mu_);
  open_.erase(r);
  cv_.notify_all();
}

void WatchService::RecordAck(int stream, const WatchACK& ack) {
  std::lock_guard lock(mu_);
  acks_.push_back({stream, ack});
  cv_.notify_all();
}

void WatchService::Send(const WatchEvent& event) {
  std::lock_guard lock(mu_);
  if (open_.empty()) pending_.push_back(event);
  // A copy: a stream that ends at once leaves the set (Detach) meanwhile.
  const std::set<WatchReactor*> open = open_;
  for (WatchReactor* r : open) r->Push(event);
}

void WatchService::EndStream() {
  std::lock_guard lock(mu_);
  const std::set<WatchReactor*> open = open_;
  for (WatchReactor* r : open) r->End();
}

std::vector<AckRecord> WatchService::Acks() {
  std::lock_guard lock(mu_);
  return acks_;
}

size_t WatchService::AckCount() {
  std::lock_guard lock(mu_);
  return acks_.size();
}

int WatchService::StreamsOpened() {
  std::lock_guard lock(mu_);
  return streams_;
}

std::vector<std::chrono::steady_clock::time_point> WatchService::StreamTimes() {
  std::lock_guard lock(mu_);
  return opened_at_;
}

// The count is a running total that never goes down: with 2 acknowledgements already recorded, n =
// 2 returns at once and n = 3 waits for one more.
bool WatchService::WaitForAcks(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return acks_.size() >= n; });
}

bool WatchService::WaitForStreams(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streams_ >= n; });
}

}  // namespace robotsync::cloudsim
