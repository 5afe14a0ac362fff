#ifndef ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
#define ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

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
  bool Put(T item, std::stop_token stop = {}) EXCLUDES(mu_) {
    const std::stop_callback<WakeOnStop> waker(stop, WakeOnStop{this});
    MutexLock lock(mu_);
    changed_.Wait(lock, [&] {
      mu_.AssertHeld();
      return !slot_.has_value() || stop.stop_requested();
    });
    if (slot_.has_value()) return false;
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    // Signalled with the lock released, so that the woken taker does not
    // at once wait for it.
    lock.unlock();
    changed_.NotifyAll();
    lock.lock();
    changed_.Wait(lock, [&] {
      mu_.AssertHeld();
      return taken_ >= ticket || stop.stop_requested();
    });
    if (taken_ >= ticket) return true;
    // Withdrawn: nobody took it, and no other item was offered while it sat
    // in the slot, so its ticket is the last one and is given back.
    slot_.reset();
    --offered_;
    lock.unlock();
    changed_.NotifyAll();
    return false;
  }

  // Empty when "stop" is requested before an item is offered.
  std::optional<T> Take(std::stop_token stop = {}) EXCLUDES(mu_) {
    const std::stop_callback<WakeOnStop> waker(stop, WakeOnStop{this});
    MutexLock lock(mu_);
    ++takers_;
    changed_.Wait(lock, [&] {
      mu_.AssertHeld();
      return slot_.has_value() || stop.stop_requested();
    });
    --takers_;
    if (!slot_.has_value()) return std::nullopt;
    T item = std::move(*slot_);
    slot_.reset();
    ++taken_;
    lock.unlock();
    changed_.NotifyAll();
    return item;
  }

  // Whether an item waits for a taker. It may change as soon as it is read.
  bool Offered() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return slot_.has_value();
  }

  // The number of takes waiting for an item. It may change as soon as it
  // is read.
  size_t Takers() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return takers_;
  }

 private:
  // Wakes a waiting Put or Take when its "stop" is requested. A plain
  // condition variable (CondVar), rather than one that takes the stop
  // token, costs one lock fewer on every wait and every signal, and the hand-over
  // signals twice for each item. The lock is passed through before the
  // signal, so a waiter that has just seen no stop is already waiting. Made
  // before the lock is taken and ended after it is released, since it may
  // run at once or be running on another thread.
  struct WakeOnStop {
    HandoverQueue* q;
    void operator()() const {
      { MutexLock lock(q->mu_); }
      q->changed_.NotifyAll();
    }
  };

  mutable Mutex mu_;
  CondVar changed_;  // signalled on every change below
  std::optional<T> slot_ GUARDED_BY(mu_);
  uint64_t offered_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  size_t takers_ GUARDED_BY(mu_) = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_HANDOVER_QUEUE_H_
