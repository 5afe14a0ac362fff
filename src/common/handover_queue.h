#ifndef ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
#define ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace robotsync {

// A queue of capacity 0: Put returns only once a taker holds the item, so the
// giver knows its item has been handed over. Thread-safe; any number of
// givers and takers.
template <typename T>
class HandoverQueue {
 public:
  HandoverQueue() = default;
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  void Put(T item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket; });
  }

  T Take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return slot_.has_value(); });
    T item = std::move(*slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;  // signalled on every change below
  std::optional<T> slot_;            // guarded by mu_
  uint64_t offered_ = 0;             // guarded by mu_
  uint64_t taken_ = 0;               // guarded by mu_
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
