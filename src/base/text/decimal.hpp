// Reading whole numbers written in decimal, as settings and options give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::decimal {

// One or more ASCII digits with an optional leading "+", nothing else (no "-", no spaces),
// fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace vq::decimal
