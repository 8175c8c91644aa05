#include "session/lib.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/system.hpp"

namespace vq::session::lib {

std::string random_hex(std::size_t n) {
  return random_hex(n, platform::system_random_source());
}

std::string random_hex(std::size_t n, crypto::RandomSource& source) {
  auto bytes = crypto::random_bytes(n, source);
  if (!bytes) {
    // Identifiers and keys must never be guessable; there is no safe way to go on.
    std::fprintf(stderr, "OS randomness: %s\n", bytes.error().to_string().c_str());
    std::abort();
  }
  return crypto::hex_encode(*bytes);
}

namespace {

std::array<std::uint64_t, 3> version_triple(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size() && index < out.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != '-' && text[i] != '+') continue;
    std::string_view piece = text.substr(start, i - start);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    bool whole = !piece.empty() && ec == std::errc() && end == piece.data() + piece.size();
    out[index++] = whole ? n : 0;
    start = i + 1;
  }
  return out;
}

}  // namespace

bool version_at_least(std::string_view version, std::string_view minimum) {
  return version_triple(version) >= version_triple(minimum);
}

std::string platform() {
  return std::string(platform::kOsName) + "-" + std::string(platform::kArchName);
}

}  // namespace vq::session::lib
