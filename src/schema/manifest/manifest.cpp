#include "schema/manifest/manifest.hpp"

#include <charconv>

#include "base/text/utf8.hpp"

namespace vq::schema {

std::string_view name(Profile value) {
  return kProfileNames[static_cast<std::size_t>(value)];
}

std::string_view name(ContentLevel value) {
  return kContentLevelNames[static_cast<std::size_t>(value)];
}

json::Value to_value(Profile value) {
  return json::Value(std::string(name(value)));
}

const ObserverSpec* Manifest::observer_by_id(std::string_view id) const {
  for (const ObserverSpec& spec : observer) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

Result<std::uint64_t> Manifest::time_limit_secs() const {
  VQ_ASSIGN(std::uint64_t secs, manifest::parse_duration(time_limit));
  // Far beyond any assessment, and small enough that every clock and count built from it fits.
  if (secs > manifest::kMaxTimeLimitSecs) {
    return Error("time limit " + std::string(utf8::trim(time_limit)) + " is longer than 30 days");
  }
  return secs;
}

namespace manifest {

Result<std::uint64_t> parse_duration(std::string_view text) {
  auto bad = [&] { return Error("bad duration " + std::string(text)); };
  const std::string_view s = utf8::trim(text);
  std::uint64_t total = 0;
  std::size_t run_start = 0;
  std::size_t run_len = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c >= '0' && c <= '9') {
      if (run_len == 0) run_start = pos;
      ++run_len;
      ++pos;
      continue;
    }
    const std::size_t char_start = pos;
    char32_t scalar = 0;
    utf8::next(s, pos, scalar);
    if (run_len == 0) return bad();
    std::uint64_t number = 0;
    const char* first = s.data() + run_start;
    auto [end, ec] = std::from_chars(first, first + run_len, number);
    if (ec != std::errc() || end != first + run_len) return bad();
    run_len = 0;
    std::uint64_t unit = 0;
    switch (c) {
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return Error("bad duration unit " + utf8::lossy(s.substr(char_start, pos - char_start)) +
                     " in " + std::string(text));
    }
    // A limit that does not fit is refused, never wrapped into a short one.
    std::uint64_t seconds = 0;
    if (__builtin_mul_overflow(number, unit, &seconds) ||
        __builtin_add_overflow(total, seconds, &total)) {
      return bad();
    }
  }
  if (run_len > 0) return Error("duration " + std::string(text) + " needs a unit");
  return total;
}

}  // namespace manifest

}  // namespace vq::schema
