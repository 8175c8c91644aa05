#include "platform/random.hpp"

namespace vq::platform {

namespace {

class SystemRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override { return system_random(out); }
};

}  // namespace

crypto::RandomSource& system_random_source() {
  static SystemRandom source;
  return source;
}

}  // namespace vq::platform
