#include "session/loopback.hpp"

#include <string>

#include "base/utf8.hpp"

namespace vq::session {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 127.a.b.c with every part a decimal number up to 255.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_http(std::string_view url) {
  // Schemes are case-blind: an API base keeps the letter case of the link it came from.
  constexpr std::string_view kScheme = "http://";
  if (!utf8::starts_with_ascii_nocase(url, kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User-info never makes a host loopback: "http://127.0.0.1@example.com" goes to example.com.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
    return host == "[::1]";
  }
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  return utf8::equals_ascii_nocase(host, "localhost") || is_ipv4_loopback(host);
}

bool sink_api_allowed(std::string_view url) {
  return utf8::starts_with_ascii_nocase(url, "https://") || is_loopback_http(url);
}

}  // namespace vq::session
