// UTF-8 helpers: validation, decoding, lossy repair with U+FFFD, and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoding step. `length` is at least 1 for non-empty input: the bytes of the scalar, or,
// when `valid` is false, the bytes of the maximal invalid subpart that one U+FFFD replaces.
struct Decoded {
  char32_t scalar = kReplacement;  // U+FFFD when !valid
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the scalar value at the start of `s`. Empty input gives length 0 and !valid.
// Inline, as validating scanners call it for every multi-byte character.
// It follows the well-formed byte sequences table of the Unicode standard (table 3-7). On a fault
// the reported length is the maximal subpart: the longest prefix that could still have begun a
// valid sequence, or one byte when none could.
inline Decoded decode(std::string_view s) {
  Decoded d;
  if (s.empty()) return d;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  d.length = 1;
  if (b0 < 0x80) {
    d.scalar = b0;
    d.valid = true;
    return d;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return d;  // stray continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return d;  // truncated: the prefix so far is the subpart
    const auto b = static_cast<std::uint8_t>(s[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return d;
    value = (value << 6) | (b & 0x3F);
    d.length = i + 1;
  }
  d.scalar = value;
  d.valid = true;
  return d;
}

// Decodes the scalar at `pos` and moves `pos` past it (or past the invalid subpart, yielding
// U+FFFD). Returns false only when `pos` is already at the end.
bool next(std::string_view s, std::size_t& pos, char32_t& out);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid(std::string_view s);
// The offset of the first byte of the first ill-formed sequence, or npos when `s` is valid.
std::size_t invalid_at(std::string_view s);

// `s` with every maximal invalid subpart replaced by U+FFFD; valid input comes back unchanged.
std::string lossy(std::string_view s);

// The number of scalar values; an invalid subpart counts as the one U+FFFD `lossy` makes of it.
std::size_t count_scalars(std::string_view s);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append(std::string& out, char32_t c);
std::string encode(char32_t c);

// C0 and C1 control characters and DEL: below U+0020, or U+007F to U+009F.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Text from outside made safe for a terminal: invalid bytes as U+FFFD (like `lossy`), and every
// C0 and C1 control character and DEL but tab and line feed as U+FFFD too, so it cannot move
// the cursor or restyle the screen.
std::string replace_controls(std::string_view s);
// The same for a one-line place (a table cell, a record's value, a code line), where tab and
// line feed become a space, so outside text can neither split the line nor shift its columns.
std::string replace_controls_one_line(std::string_view s);
// Recorded text shown in a report that must not be mistaken for the report's own lines: invalid
// bytes as U+FFFD, and every control character escaped ("\n", "\t", "\r", or "\u{1b}").
std::string escape_controls(std::string_view s);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);

// `s` without leading / trailing / both Unicode white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// `s` with its ASCII capital letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);
// Whether `a` and `b` are equal with ASCII letters compared without case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Whether `s` begins (ends) with `lowercase`, ASCII letters of `s` compared without case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view lowercase);
bool ends_with_ascii_nocase(std::string_view s, std::string_view lowercase);

// The lines of a text: split at line feeds, a carriage return before one dropped, a last line
// without line feed kept; no line for the empty text.
std::vector<std::string_view> split_lines(std::string_view s);

// The start of `s` holding at most `n` scalar values (an invalid subpart counts as one).
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace vq::utf8
