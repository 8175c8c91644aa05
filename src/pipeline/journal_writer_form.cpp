#include "pipeline/journal_writer_form.hpp"

#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "schema/envelope.hpp"

namespace vq::pipeline {
namespace {

// Half the reader's nesting budget: well inside it, so the budget can never be what refuses a
// line that this scan accepts. Deeper lines go to the reader, which decides.
constexpr int kMaxDepth = json::Reader::kDepthBudget / 2;

constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bytes of an 8-byte word that need a look of their own in a string: the quote, the backslash,
// control characters and the bytes of multi-byte characters. The lowest flagged byte is exact.
std::uint64_t special_bytes(std::uint64_t w) {
  return json::string_run_ends(w) | (w & kHighs);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct Scan {
  const char* p;
  const char* end;

  bool at(std::string_view s) const {
    return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
  }
  bool take(std::string_view s) {
    if (!at(s)) return false;
    p += s.size();
    return true;
  }
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }

  // A whole number the writer would write the same: no leading zero, no fraction or exponent
  // (the reader makes those floating point, written back in another form).
  bool digits(std::uint64_t& out) {
    if (p == end || !is_digit(*p)) return false;
    out = 0;
    if (*p == '0') {
      ++p;
    } else {
      for (; p != end && is_digit(*p); ++p) {
        if (__builtin_mul_overflow(out, 10, &out) ||
            __builtin_add_overflow(out, static_cast<std::uint64_t>(*p - '0'), &out)) {
          return false;
        }
      }
    }
    return p == end || (*p != '.' && *p != 'e' && *p != 'E' && !is_digit(*p));
  }

  bool number() {
    bool negative = take('-');
    std::uint64_t n = 0;
    if (!digits(n)) return false;
    // -0 reads as floating point; below the signed range it does too.
    if (negative) return n != 0 && n <= std::uint64_t{1} << 63;
    return true;
  }

  // An escape the writer itself would write: the short forms, and \u00xx in lowercase for the
  // other control characters.
  bool escape() {
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        p += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end - p < 6 || p[2] != '0' || p[3] != '0') return false;
    auto hex = [](char h) {
      return is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1;
    };
    int hi = hex(p[4]), lo = hex(p[5]);
    if (hi < 0 || hi > 1 || lo < 0) return false;
    int c = hi * 16 + lo;
    if (c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) return false;
    p += 6;
    return true;
  }

  // After the opening quote, up to and past the closing one.
  bool string_body(bool escapes) {
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time: the quote, the backslash, and everything below 0x20 or from
      // 0x80 on (one signed comparison), each flagged in the mask.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(special)) {
          p += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p += 16;
      }
#endif
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::uint64_t special = special_bytes(w);
        if (special) {
          p += __builtin_ctzll(special) / 8;
          break;
        }
        p += 8;
      }
      if (p == end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (!escapes || !escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p;
      } else {
        // Byte input to the reader must be well-formed UTF-8.
        utf8::Decoded d = utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (!d.valid) return false;
        p += d.length;
      }
    }
  }

  // A string without escapes, whose text is then its value.
  bool plain_string(std::string_view& out) {
    const char* start = p;
    if (!string_body(false)) return false;
    out = std::string_view(start, static_cast<std::size_t>(p - 1 - start));
    return true;
  }

  bool value(int depth) {
    if (p == end) return false;
    switch (*p) {
      case '"':
        ++p;
        return string_body(true);
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return take("true");
      case 'f':
        return take("false");
      case 'n':
        return take("null");
      default:
        return number();
    }
  }

  // Members in the byte order of their keys, each key once, as the writer's map gives them. A
  // key with an escape is left to the reader: its order is that of its decoded text.
  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p;
    if (take('}')) return true;
    std::string_view last;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!take('"') || !plain_string(key)) return false;
      if (!first && !(last < key)) return false;
      last = key;
      if (!take(':') || !value(depth)) return false;
      if (take(',')) continue;
      return take('}');
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (take(',')) continue;
      return take(']');
    }
  }
};

bool known_surface(std::string_view text) {
  for (std::size_t i = 0; i < schema::kSurfaceCount; ++i) {
    if (schema::name(static_cast<schema::Surface>(i)) == text) return true;
  }
  return false;
}

bool digits_at(std::string_view text, std::size_t at, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(text[i])) return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// Whether `text` is certainly the writer's form of a time, decided from its characters alone:
// "YYYY-MM-DDTHH:MM:SS", then nothing or 3, 6 or 9 digits of fraction with no three zeros at
// their end (the writer drops those), then "Z", naming a day that exists. False says only that
// this test is not sure.
bool plainly_canonical_time(std::string_view text) {
  static constexpr std::string_view kShape = "0000-00-00T00:00:00";
  const std::size_t n = text.size();
  if (n != 20 && n != 24 && n != 27 && n != 30) return false;
  if (text.back() != 'Z') return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != '0' && text[i] != kShape[i]) return false;
  }
  unsigned year, month, day, hour, minute, second;
  if (!digits_at(text, 0, 4, year) || !digits_at(text, 5, 2, month) ||
      !digits_at(text, 8, 2, day) || !digits_at(text, 11, 2, hour) ||
      !digits_at(text, 14, 2, minute) || !digits_at(text, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > time::days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  if (n == 20) return true;
  unsigned fraction;
  if (text[19] != '.' || !digits_at(text, 20, n - 21, fraction)) return false;
  return text.substr(n - 4, 3) != "000";
}

// The time reads leniently and is written in one form: only that form is the writer's.
bool canonical_time(std::string_view text) {
  if (plainly_canonical_time(text)) return true;
  auto t = time::parse_rfc3339(text);
  if (!t) return false;
  std::string written;
  time::append_rfc3339(written, *t);
  return written == text;
}

}  // namespace

std::optional<CanonicalLine> scan_canonical_line(std::string_view line) {
  Scan s{line.data(), line.data() + line.size()};
  CanonicalLine out;
  if (!s.take(R"({"seq":)") || !s.digits(out.seq)) return std::nullopt;
  if (!s.take(R"(,"prev":")") || !s.plain_string(out.prev)) return std::nullopt;
  if (!s.take(R"(,"hash":")") || !s.plain_string(out.hash)) return std::nullopt;
  if (!s.take(R"(,"envelope":)")) return std::nullopt;

  // The envelope's members in the writer's order; `session` and `meta` only when not empty.
  const char* envelope = s.p;
  std::uint64_t v = 0;
  if (!s.take(R"({"v":)") || !s.digits(v) || v > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (!s.take(R"(,"seq":)") || !s.digits(out.envelope_seq)) return std::nullopt;
  if (s.take(R"(,"session":")")) {
    if (s.take('"')) return std::nullopt;
    if (!s.string_body(true)) return std::nullopt;
  }
  if (!s.take(R"(,"source":")") || !s.string_body(true)) return std::nullopt;
  std::string_view text;
  if (!s.take(R"(,"surface":")") || !s.plain_string(text) || !known_surface(text)) {
    return std::nullopt;
  }
  if (!s.take(R"(,"received_at":")") || !s.plain_string(text) || !canonical_time(text)) {
    return std::nullopt;
  }
  if (s.at(R"(,"meta":{)")) {
    s.p += 8;
    if (s.at("{}") || !s.value(2)) return std::nullopt;
  }
  if (!s.take(R"(,"payload":)") || !s.value(2) || !s.take('}')) return std::nullopt;
  out.envelope = std::string_view(envelope, static_cast<std::size_t>(s.p - envelope));

  if (!s.take('}')) return std::nullopt;
  // White space after the record (a carriage return before the line feed) is the reader's too.
  while (s.p != s.end && (*s.p == ' ' || *s.p == '\t' || *s.p == '\r')) ++s.p;
  if (s.p != s.end) return std::nullopt;
  return out;
}

}  // namespace vq::pipeline
