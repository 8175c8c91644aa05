// The operating system's cryptographic random source, read directly: no library is opened for
// it, so a short-lived process (a hook) pays one system call for its identifiers.
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vq::platform {

class SystemRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

// The one instance.
crypto::RandomSource& system_random();

}  // namespace vq::platform
