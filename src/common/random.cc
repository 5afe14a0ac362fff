/*
 * Wraps a generator in a function whose copies share its state through a shared_ptr.
 */
#include "common/random.h"

#include <memory>
#include <random>

namespace robotsync {

RandomSource SeededRandom() {
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace robotsync
