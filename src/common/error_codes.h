#ifndef ROBOT_SYNC_COMMON_ERROR_CODES_H_
#define ROBOT_SYNC_COMMON_ERROR_CODES_H_

// The numbers that lead "ErrorCode: %d, ..." log lines. Fleet tooling
// searches the journal for them, so each value is fixed and defined here
// once.

#include <cstdint>

namespace robotsync {

// A work-map or cron-task listing failed during a global sync (error level).
inline constexpr uint32_t kErrorCodeWorkMapGlobalSync = 101300004;
inline constexpr uint32_t kErrorCodeCronTaskGlobalSync = 101300005;
// Start-up cannot go on: the watcher's set-up failed, or the identity file
// is present but cannot be decoded or verified (panic level).
inline constexpr uint32_t kErrorCodeStartUp = 101300006;
// The configuration cannot be read or used (fatal level).
inline constexpr uint32_t kErrorCodeConfig = 101300007;

// The exit status of a service whose settings are still the sample's
// (EX_CONFIG): the unit names it in RestartPreventExitStatus=, so that a
// robot installed and not configured yet is not restarted in a loop.
inline constexpr int kExitNotConfigured = 78;

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_ERROR_CODES_H_
