#include "observers/state.hpp"

#include "base/crypto.hpp"

namespace vq::observers {

std::size_t CountKeyHash::operator()(const CountKey& key) const noexcept {
  return crypto::hash_mix(std::hash<std::string>{}(key.text), key.surface);
}

std::size_t TextPairHash::operator()(
    const std::pair<std::string, std::string>& pair) const noexcept {
  return crypto::hash_mix(std::hash<std::string>{}(pair.first),
                          std::hash<std::string>{}(pair.second));
}

std::uint8_t surface_number(schema::Surface surface) {
  return static_cast<std::uint8_t>(surface);
}

}  // namespace vq::observers
