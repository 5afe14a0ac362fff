#ifndef ROBOT_SYNC_COMMON_MUTEX_H_
#define ROBOT_SYNC_COMMON_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace robotsync {

// A std::mutex that Clang's thread-safety analysis knows as a lock, so that
// GUARDED_BY and REQUIRES can name it. Waits on it use
// std::condition_variable_any with a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the mutex, where it
  // cannot see it: in the predicate of a condition variable's wait, which
  // the wait calls with the lock held.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from its construction to its end. It may be released and
// taken again (to notify without the lock, or by a condition variable's
// wait, which it is the lock of).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A plain std::condition_variable waited on with a held MutexLock: one
// lock fewer for each wait and signal than std::condition_variable_any,
// which a wait that must also end on a stop_token needs instead.
class CondVar {
 public:
  // Waits until "done" holds. "lock" must hold its mutex; it is released
  // only while the wait sleeps, and "done" is called with it held (say
  // so inside it with the mutex's AssertHeld).
  template <typename Done>
  void Wait(MutexLock& lock, Done done) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native, done);
    native.release();  // the MutexLock holds it still
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_MUTEX_H_
