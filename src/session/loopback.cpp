#include "session/loopback.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text/url.hpp"
#include "base/text/utf8.hpp"

namespace vq::session {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of a numeric IPv4 host: decimal, octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// The address of a numeric IPv4 host in the forms the transport reads: one to four parts, the
// last filling the bytes the others leave ("127.1" is 127.0.0.1, "2130706433" as well).
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    auto part = ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (8 * (3 - i));
  }
  const unsigned rest_bits = 8 * static_cast<unsigned>(5 - parts.size());
  if (rest_bits < 32 && parts.back() >= (std::uint64_t{1} << rest_bits)) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts.back());
}

// The 16 bytes of an IPv6 address in text form ("::" once at most, a dotted IPv4 tail allowed);
// none for anything else (zone ids included).
std::optional<std::array<std::uint8_t, 16>> ipv6_address(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  bool compressed = false;
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
  }
  auto* groups = compressed ? &tail : &head;
  std::optional<std::uint32_t> v4;
  while (pos < text.size()) {
    std::size_t end = text.find(':', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail: four decimal parts, and only at the end.
      if (end != std::string_view::npos) return std::nullopt;
      std::size_t dots = 0;
      for (char c : piece) dots += c == '.';
      if (dots != 3) return std::nullopt;
      for (std::size_t s = 0; s <= piece.size();) {
        const std::size_t d = piece.find('.', s);
        std::string_view n = piece.substr(s, d == std::string_view::npos ? d : d - s);
        if (!all_digits(n) || n.size() > 3) return std::nullopt;
        if (d == std::string_view::npos) break;
        s = d + 1;
      }
      v4 = ipv4_address(piece);
      if (!v4) return std::nullopt;
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    std::uint16_t group = 0;
    for (char c : piece) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      group = static_cast<std::uint16_t>(group * 16 + digit);
    }
    groups->push_back(group);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  const std::size_t used = head.size() + tail.size() + (v4 ? 2 : 0);
  if (used > 8 || (!compressed && used != 8) || (compressed && used == 8)) return std::nullopt;
  std::array<std::uint16_t, 8> all{};
  for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  const std::size_t tail_start = 8 - tail.size() - (v4 ? 2 : 0);
  for (std::size_t i = 0; i < tail.size(); ++i) all[tail_start + i] = tail[i];
  if (v4) {
    all[6] = static_cast<std::uint16_t>(*v4 >> 16);
    all[7] = static_cast<std::uint16_t>(*v4 & 0xffff);
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return bytes;
}

bool is_ipv6_loopback(std::string_view text) {
  auto bytes = ipv6_address(text);
  if (!bytes) return false;
  bool zero_start = true;
  for (std::size_t i = 0; i < 10; ++i) zero_start = zero_start && (*bytes)[i] == 0;
  if (!zero_start) return false;
  // ::1 itself, or 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z).
  bool one = (*bytes)[15] == 1;
  for (std::size_t i = 10; i < 15; ++i) one = one && (*bytes)[i] == 0;
  const bool mapped = (*bytes)[10] == 0xff && (*bytes)[11] == 0xff && (*bytes)[12] == 127;
  return one || mapped;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return is_ipv6_loopback(host.substr(1, host.size() - 2));
  }
  if (utf8::equals_ascii_nocase(host, "localhost")) return true;
  auto address = ipv4_address(host);
  return address && (*address >> 24) == 127;
}

bool is_loopback_http(std::string_view url) {
  // The host the transfer reaches, never one that only looks like it from the text: user-info
  // ("http://127.0.0.1@example.com" goes to example.com), escapes and numeric forms are read
  // the transport's way.
  const std::optional<url::Url> parsed = url::parse(url);
  return parsed && parsed->scheme == "http" && is_loopback_host(parsed->host);
}

bool sink_api_allowed(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(url);
  return parsed && (parsed->scheme == "https" || is_loopback_http(url));
}

}  // namespace vq::session
