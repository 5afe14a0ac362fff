#ifndef ROBOT_SYNC_FUZZ_FUZZ_CHECK_H_
#define ROBOT_SYNC_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

// A property that must hold for every input; a violation is a finding.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // ROBOT_SYNC_FUZZ_FUZZ_CHECK_H_
