#include "platform/random.hpp"

namespace vq::platform {

crypto::RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace vq::platform
