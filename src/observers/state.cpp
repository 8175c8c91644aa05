#include "observers/state.hpp"

namespace vq::observers {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t CountKeyHash::operator()(const CountKey& key) const noexcept {
  return mix(std::hash<std::string>{}(key.text), key.surface);
}

std::size_t TextPairHash::operator()(
    const std::pair<std::string, std::string>& pair) const noexcept {
  return mix(std::hash<std::string>{}(pair.first), std::hash<std::string>{}(pair.second));
}

std::uint8_t surface_number(schema::Surface surface) {
  return static_cast<std::uint8_t>(surface);
}

}  // namespace vq::observers
