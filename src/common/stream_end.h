#ifndef ROBOT_SYNC_COMMON_STREAM_END_H_
#define ROBOT_SYNC_COMMON_STREAM_END_H_

// Why a stream to the cloud ended (the watch stream, or a listing before it
// completed), as the robot saw it.

namespace robotsync {

enum class StreamEnd {
  kServer,      // the server ended it, with a status it sent
  kKeepalive,   // its connection's keepalive ping went unanswered
  kSilence,     // the robot cancelled it: nothing came for longer than its bound
  kLinkChange,  // the robot cancelled it: the link changed under it
  kError,       // the transport broke, or the stream could not open
};
inline constexpr int kStreamEndCount = 5;

// "server", "keepalive", "silence", "link_change", "error": the metrics'
// label values.
inline const char* StreamEndName(StreamEnd end) {
  switch (end) {
    case StreamEnd::kServer: return "server";
    case StreamEnd::kKeepalive: return "keepalive";
    case StreamEnd::kSilence: return "silence";
    case StreamEnd::kLinkChange: return "link_change";
    case StreamEnd::kError: return "error";
  }
  return "error";
}

// Whether the robot itself found the stream dead, so that what the server
// sent meanwhile may have been lost on the way.
inline bool EndedUnheard(StreamEnd end) {
  return end == StreamEnd::kKeepalive || end == StreamEnd::kSilence ||
         end == StreamEnd::kLinkChange;
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_STREAM_END_H_
