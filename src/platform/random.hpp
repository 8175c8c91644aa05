// The operating system's random source, read directly. Identifiers that short-lived processes
// make (a hook's delivery id) need a few bytes, for which starting a cryptographic library's
// generator would cost many times the rest of the process.
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vq::platform {

// Fills `out` from the system's cryptographic random source.
Result<void> system_random(std::span<std::uint8_t> out);

// system_random() as a crypto::RandomSource, for the defaults of random identifiers.
crypto::RandomSource& system_random_source();

}  // namespace vq::platform
