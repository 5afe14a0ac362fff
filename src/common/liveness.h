#ifndef ROBOT_SYNC_COMMON_LIVENESS_H_
#define ROBOT_SYNC_COMMON_LIVENESS_H_

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace robotsync {

// Signs of life of one long-lived thread, read by the service watchdog. The
// thread passes checkpoints as it makes progress, and marks the waits that
// are part of its normal work and have bounds of their own (a tick, a
// back-off, the next message of a stream, a download that is moving);
// during those it counts as alive without passing any. A thread that is
// stuck anywhere else stops counting as alive once the interval passes.
// Thread-safe: one thread reports, any thread reads.
class Liveness {
 public:
  // "clock" must outlive this object.
  explicit Liveness(Clock& clock);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  void Checkpoint();

  // Marks a normal wait for as long as it lives.
  class [[nodiscard]] Wait {
   public:
    explicit Wait(Liveness* l) : l_(l) {
      if (l_ != nullptr) l_->waits_.fetch_add(1);
    }
    ~Wait() {
      if (l_ != nullptr) {
        l_->Checkpoint();
        l_->waits_.fetch_sub(1);
      }
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    Liveness* const l_;
  };

  // In a normal wait, or a checkpoint passed within "interval".
  bool AliveWithin(Duration interval) const;

  // The liveness that code running on the current thread reports to (the
  // pulls run on the engine thread and report its progress); null when the
  // thread has none.
  static Liveness* Current();
  static void SetCurrent(Liveness* l);

 private:
  Clock& clock_;
  std::atomic<int64_t> last_ms_;  // of the last checkpoint, on clock_'s monotonic reading
  std::atomic<int> waits_{0};
};

// Checkpoint and wait on the current thread's liveness, if it has one.
inline void CheckpointHere() {
  if (Liveness* l = Liveness::Current()) l->Checkpoint();
}
inline Liveness::Wait NormalWaitHere() { return Liveness::Wait(Liveness::Current()); }

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_LIVENESS_H_
