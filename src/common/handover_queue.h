#ifndef ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
#define ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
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

  // Returns true once a taker holds the item. Returns false when "stop" is
  // requested first; the item is then withdrawn, unless it was taken.
  bool Put(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return !slot_.has_value(); })) return false;
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    // Signalled with the lock released, so that the woken taker does not
    // at once wait for it.
    lock.unlock();
    changed_.notify_all();
    lock.lock();
    if (changed_.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    // Withdrawn: nobody took it, and no other item was offered while it sat
    // in the slot, so its ticket is the last one and is given back.
    slot_.reset();
    --offered_;
    changed_.notify_all();
    return false;
  }

  // Empty when "stop" is requested before an item is offered.
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
    T item = std::move(*slot_);
    slot_.reset();
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return item;
  }

  // Whether an item waits for a taker. It may change as soon as it is read.
  bool Offered() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // signalled on every change below
  std::optional<T> slot_;            // guarded by mu_
  uint64_t offered_ = 0;             // guarded by mu_
  uint64_t taken_ = 0;               // guarded by mu_
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
