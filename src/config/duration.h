#ifndef ROBOT_SYNC_CONFIG_DURATION_H_
#define ROBOT_SYNC_CONFIG_DURATION_H_

#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace robotsync {

// A duration setting: "0", or whole numbers each followed by its unit, "s",
// "m", "h" or "d", largest first ("6h", "1h30m", "7d", "90s"). At most 100
// days in all. The error names what is wrong with the text.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace robotsync

#endif  // ROBOT_SYNC_CONFIG_DURATION_H_
