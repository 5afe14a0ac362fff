// Must not compile: FEWER_VALUES or MORE_VALUES picks a call whose format
// disagrees with its values (see format_ok.cc for the matching calls).

#include "log/log.h"

namespace robotsync::log {

void Calls() {
#if defined(FEWER_VALUES)
  [[maybe_unused]] const std::string line = Sprintf("%d of %s", 1);
#elif defined(MORE_VALUES)
  Infof("%v and %q", 3, "four", 5);
#endif
}

}  // namespace robotsync::log
