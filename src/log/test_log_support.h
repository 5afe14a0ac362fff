#ifndef ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_
#define ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_

// Test only: capturing the process-wide log, and holding a thread at a
// chosen log line.

#include <chrono>
#include <condition_variable>
#include <string>

#include "common/mutex.h"
#include "log/log.h"

namespace robotsync::log {

// Collects the process-wide log and lets a test wait for a line.
class LogCapture : public Output {
 public:
  robotsync::Error Write(std::string_view line) override {
    robotsync::MutexLock lock(mu_);
    text_.append(line);
    cv_.notify_all();
    return robotsync::Error::Ok();
  }
  std::string text() {
    robotsync::MutexLock lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle) {
    robotsync::MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] {
                          mu_.AssertHeld();
                          return text_.find(needle) != std::string::npos;
                        });
  }

 private:
  robotsync::Mutex mu_;
  std::condition_variable_any cv_;
  std::string text_ GUARDED_BY(mu_);
};

// Blocks the thread that logs a matching entry until released.
class GateHook : public Hook {
 public:
  explicit GateHook(std::string needle) : needle_(std::move(needle)) {}
  std::vector<Level> Levels() const override { return {Level::kInfo}; }
  robotsync::Error Fire(const Entry& e) override {
    if (e.message.find(needle_) == std::string::npos) return robotsync::Error::Ok();
    robotsync::MutexLock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Bounded, so that a failed test cannot hang its process.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      mu_.AssertHeld();
      return released_;
    });
    return robotsync::Error::Ok();
  }
  // False when no thread got there within ten seconds.
  [[nodiscard]] bool WaitEntered() {
    robotsync::MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      mu_.AssertHeld();
      return entered_;
    });
  }
  void Release() {
    robotsync::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string needle_;
  robotsync::Mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_
