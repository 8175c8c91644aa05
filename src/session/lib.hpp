// Small helpers the local store and many commands share: random identifiers, version comparison
// and the platform text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::crypto {
class RandomSource;
}

namespace vq::session::lib {

// 2n lowercase hexadecimal characters from the operating system's cryptographic random source.
// A failing random source stops the process with "OS randomness: {error}".
std::string random_hex(std::size_t n);
std::string random_hex(std::size_t n, crypto::RandomSource& source);

// Whether `version` is at least `minimum`: leading "v"s dropped, the first three pieces split at
// ".", "-" and "+" compared as numbers (a piece that is not a plain number counts 0).
bool version_at_least(std::string_view version, std::string_view minimum);

// "{os}-{arch}" of this build, for example "linux-x86_64".
std::string platform();

}  // namespace vq::session::lib
