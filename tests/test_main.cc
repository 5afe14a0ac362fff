#include <gtest/gtest.h>

#include "log/log.h"

int main(int argc, char** argv) {
  // The service configures its log before anything else; so do the tests.
  robotsync::log::ConfigureFromEnvironment();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
