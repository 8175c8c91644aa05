#include "platform/random.hpp"

namespace vq::platform {

// The Windows executable links its cryptographic library statically, so its generator (itself
// seeded from the system's) costs a process nothing to reach.
Result<void> system_random(std::span<std::uint8_t> out) {
  return crypto::os_random().fill(out);
}

crypto::RandomSource& system_random_source() {
  return crypto::os_random();
}

}  // namespace vq::platform
