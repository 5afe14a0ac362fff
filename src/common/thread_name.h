#ifndef ROBOT_SYNC_COMMON_THREAD_NAME_H_
#define ROBOT_SYNC_COMMON_THREAD_NAME_H_

#include <pthread.h>

namespace robotsync {

// Names the calling thread (at most 15 characters), as top, perf and
// /proc/PID/task/*/comm show it: "rs-" and its job, so that the service's
// own threads stand apart from the libraries'.
inline void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_THREAD_NAME_H_
