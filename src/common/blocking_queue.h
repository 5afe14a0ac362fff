#ifndef ROBOT_SYNC_COMMON_BLOCKING_QUEUE_H_
#define ROBOT_SYNC_COMMON_BLOCKING_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

namespace robotsync {

// A first-in-first-out queue of bounded capacity. Put waits while the queue
// is full, Take waits while it is empty. Thread-safe.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Returns false, without putting, when "stop" is requested first.
  bool Put(T item, std::stop_token stop = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] {
          mu_.AssertHeld();
          return items_.size() < capacity_;
        })) {
      return false;
    }
    items_.push_back(std::move(item));
    // Signalled with the lock released, so that the woken taker does not
    // at once wait for it.
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Puts without waiting; false when the queue is full.
  bool TryPut(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Empty when "stop" is requested before an item arrives.
  std::optional<T> Take(std::stop_token stop = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++takers_;
    const bool arrived = not_empty_.wait(lock, stop, [&] {
      mu_.AssertHeld();
      return !items_.empty();
    });
    --takers_;
    if (!arrived) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // The number of items waiting. It may change as soon as it is read.
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

  // The number of takes waiting for an item. It may change as soon as it
  // is read.
  size_t Takers() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return takers_;
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_full_;   // signalled when an item is taken
  std::condition_variable_any not_empty_;  // signalled when an item is put
  std::deque<T> items_ GUARDED_BY(mu_);
  size_t takers_ GUARDED_BY(mu_) = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_BLOCKING_QUEUE_H_
