#ifndef ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_
#define ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_

// Test only: capturing the process-wide log, and holding a thread at a
// chosen log line.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "log/log.h"

namespace robotsync::log {

// Collects the process-wide log and lets a test wait for a line.
class LogCapture : public Output {
 public:
  robotsync::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    cv_.notify_all();
    return robotsync::Error::Ok();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Blocks the thread that logs a matching entry until released.
class GateHook : public Hook {
 public:
  explicit GateHook(std::string needle) : needle_(std::move(needle)) {}
  std::vector<Level> Levels() const override { return {Level::kInfo}; }
  robotsync::Error Fire(const Entry& e) override {
    if (e.message.find(needle_) == std::string::npos) return robotsync::Error::Ok();
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Bounded, so that a failed test cannot hang its process.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    return robotsync::Error::Ok();
  }
  // False when no thread got there within ten seconds.
  [[nodiscard]] bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string needle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_TEST_LOG_SUPPORT_H_
