// Compiles: each format has one verb per value. The control for
// format_mismatch.cc, which differs from it only in the values.

#include "log/log.h"

namespace robotsync::log {

void Calls() {
  [[maybe_unused]] const std::string line = Sprintf("%d of %s", 1, "two");
  Infof("%v and %q", 3, "four");
  Errorf("100%% done");
}

}  // namespace robotsync::log
