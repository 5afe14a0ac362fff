#ifndef ROBOT_SYNC_CLOUDSIM_WATCH_SERVICE_H_
#define ROBOT_SYNC_CLOUDSIM_WATCH_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brimcoil-canal.grpc.pb.h"

namespace robotsync::cloudsim {

using robot_api_server::WatchACK;
using robot_api_server::WatchEvent;

struct AckRecord {
  int stream = 0;  // 1 for the first stream opened
  WatchACK ack;
};

class WatchReactor;

// A scriptable watch server. Events are sent on every open stream (one per
// robot), or, while none is open, on the next one to open; every
// acknowledgement received is recorded in order. Thread-safe.
class WatchService final : public robot_api_server::BrimcoilCanalServer::CallbackService {
 public:
  grpc::ServerBidiReactor<WatchACK, WatchEvent>* StartWatchEvent(
      grpc::CallbackServerContext* context) override;

  void Send(const WatchEvent& event);
  // Ends every open stream normally once what was sent before is written.
  void EndStream();

  std::vector<AckRecord> Acks();
  size_t AckCount();
  int StreamsOpened();
  // When each stream opened, in order.
  std::vector<std::chrono::steady_clock::time_point> StreamTimes();
  // Waits until "n" acknowledgements are recorded; false on time-out.
  bool WaitForAcks(size_t n, std::chrono::milliseconds timeout);
  bool WaitForStreams(int n, std::chrono::milliseconds timeout);

 private:
  friend class WatchReactor;
  void Detach(WatchReactor* r);
  void RecordAck(int stream, const WatchACK& ack);

  std::recursive_mutex mu_;
  std::condition_variable_any cv_;      // signalled on every change below
  std::set<WatchReactor*> open_;     // the open streams
  std::deque<WatchEvent> pending_;   // waiting for a stream to open
  std::vector<AckRecord> acks_;
  int streams_ = 0;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_WATCH_SERVICE_H_
