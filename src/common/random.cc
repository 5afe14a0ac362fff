#include "common/random.h"

#include <memory>
#include <random>

namespace robotsync {

RandomSource SeededRandom() {
  // Making a random device takes about 20 us on a virtual machine (it asks
  // the processor what it offers, which the hypervisor traps), and a client
  // is made for every map: one device a thread seeds that thread's seeder.
  thread_local std::mt19937 seeds(std::random_device{}());
  auto rng = std::make_shared<std::mt19937>(seeds());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace robotsync
