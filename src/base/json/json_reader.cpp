#include "base/json/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/record.hpp"
#include "base/text/utf8.hpp"

namespace vq::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape stands for, or 0 when `c` is no such escape.
inline char simple_escape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// From `i`, the index of the first byte of `s[0, n)` that ends a string's plain run, or `n`.
// Sets `high` when the run may hold bytes of multi-byte characters (it may also be set by the
// bytes of the word just past the run), so that pure ASCII needs no UTF-8 check.
inline std::size_t plain_run_end(const char* s, std::size_t i, std::size_t n, bool& high) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t highs = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    highs |= w;
    if (std::uint64_t stop = string_run_ends(w)) {
      i += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
      high |= (highs & kHighs) != 0;
      return i;
    }
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    highs |= c;
  }
  high |= (highs & kHighs) != 0;
  return i;
}

// Where the string whose text goes on at `i` ends (its closing quote), or `n` when it ends
// badly, which its parse reports. Escapes only shorten a string, so the raw text up to there
// bounds the decoded one.
std::size_t string_end(const char* s, std::size_t i, std::size_t n) {
  bool high = false;
  while (i < n) {
    i = plain_run_end(s, i, n, high);
    if (i >= n || s[i] != '\\') return i < n && s[i] == '"' ? i : n;
    i += 2;  // past the escape letter; the hex digits of a code point are plain text
  }
  return n;
}

// A decoded text at least this long is handed from the scratch buffer to its value, not copied.
constexpr std::size_t kTakenScratchBytes = std::size_t{1} << 16;

// "invalid type: {found}, expected {expected}" and its kin.
Category category_of_syntax(std::string_view message) {
  return message.starts_with("EOF while parsing") ? Category::Eof : Category::Syntax;
}

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error ReadError::to_error() const {
  return Error::with(*this, text());
}

std::string_view category_name(Category c) {
  switch (c) {
    case Category::Eof:
      return "Eof";
    case Category::Syntax:
      return "Syntax";
    case Category::Data:
      return "Data";
    case Category::Io:
      return "Io";
  }
  return "Data";
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64:
      return record::integer(u);
    case Kind::I64:
      return record::integer(i);
    case Kind::F64:
      return "floating point `" + format_f64(f) + "`";
  }
  return {};
}

Reader::Reader(std::string_view input, Input kind, LoneSurrogate lone)
    : input_(input), kind_(kind), lone_(lone) {}

ReadError Reader::take_error() {
  ReadError e = error_ ? std::move(*error_) : ReadError{"unknown read failure", 1, 0};
  error_.reset();
  return e;
}

void Reader::set_error(std::string message, Category category, std::size_t index) {
  if (error_) return;  // the first fault decides
  if (index > input_.size()) index = input_.size();
  std::size_t start_of_line = 0;
  std::uint64_t line = 1;
  if (index > 0) {
    std::size_t nl = input_.rfind('\n', index - 1);
    if (nl != std::string_view::npos) {
      start_of_line = nl + 1;
      const char* p = input_.data();
      const char* end = p + start_of_line;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++line;
        ++p;
      }
    }
  }
  error_ = ReadError{std::move(message), line, index - start_of_line, category};
}

bool Reader::fail_data(std::string message) {
  set_error(std::move(message), Category::Data, pos_);
  return false;
}

bool Reader::fail_syntax_at_next(std::string_view message) {
  set_error(std::string(message), category_of_syntax(message), std::min(input_.size(), pos_ + 1));
  return false;
}

bool Reader::fail_syntax_at_last(std::string_view message) {
  set_error(std::string(message), category_of_syntax(message), pos_);
  return false;
}

bool Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail_data(record::invalid_type(found, expected));
}

bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail_data(record::invalid_value(found, expected));
}

int Reader::peek() {
  const std::size_t n = input_.size();
  while (pos_ < n) {
    char c = input_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::enter() {
  if (--depth_ == 0) return fail_syntax_at_next(kRecursionLimit);
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) return fail_syntax_at_last(kEofValue);
    char c = input_[pos_++];
    if (c != expected) return fail_syntax_at_last(kExpectedIdent);
  }
  return true;
}

// ---- strings

bool Reader::decode_hex(std::uint16_t& out) {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return fail_syntax_at_last(kEofString);
  }
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    // A fault points at the first byte that is no hex digit.
    int h = hex_value(input_[pos_++]);
    if (h < 0) return fail_syntax_at_last(kInvalidEscape);
    v = v * 16 + h;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Small, so that strings full of short escapes do not pay a call for each.
inline bool Reader::parse_escape(std::string* out) {
  if (pos_ >= input_.size()) return fail_syntax_at_last(kEofString);
  char c = input_[pos_++];
  if (char e = simple_escape(c)) {
    if (out) *out += e;
    return true;
  }
  if (c != 'u') return fail_syntax_at_last(kInvalidEscape);
  return parse_hex_escape(out);
}

// After "\u".
bool Reader::parse_hex_escape(std::string* out) {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  const bool leading = n >= 0xD800 && n <= 0xDBFF;
  const bool trailing = n >= 0xDC00 && n <= 0xDFFF;
  if (!leading && !trailing) {
    if (out) utf8::append(*out, n);
    return true;
  }
  if (lone_ == LoneSurrogate::Replace) {
    // A pair only when a trailing half follows as the next escape; anything else after it is
    // read as usual, so a fault in it is reported where it stands.
    std::uint16_t n2 = 0;
    if (leading && trailing_half_next(n2)) {
      pos_ += 6;
      std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      if (out) utf8::append(*out, cp);
    } else if (out) {
      utf8::append(*out, n);  // a surrogate on its own becomes U+FFFD
    }
    return true;
  }
  if (trailing) return fail_syntax_at_last(kLoneLeadingSurrogate);
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char want : {'\\', 'u'}) {
    if (pos_ >= input_.size()) return fail_syntax_at_last(kEofString);
    char got = input_[pos_++];
    if (got != want) return fail_syntax_at_last(kUnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_syntax_at_last(kLoneLeadingSurrogate);
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  if (out) utf8::append(*out, cp);
  return true;
}

// Whether "\u" and the four hex digits of a trailing surrogate stand next; takes nothing.
bool Reader::trailing_half_next(std::uint16_t& out) const {
  if (input_.size() - pos_ < 6 || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') return false;
  int v = 0;
  for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
    const int h = hex_value(input_[k]);
    if (h < 0) return false;
    v = v * 16 + h;
  }
  if (v < 0xDC00 || v > 0xDFFF) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// After the opening quote. The result is a view into the input when the string holds no
// escape, else into the scratch buffer; with neither `out` nor `view` the string is only checked.
bool Reader::parse_string(std::string* out, std::string_view* view) {
  const char* s = input_.data();
  const std::size_t n = input_.size();
  const bool keep = out || view;
  std::size_t start = pos_;
  bool copied = false;
  // Byte input is checked as decoded text once the string is complete, so that any other fault
  // in it is reported first and a bad sequence just past the closing quote. Checking each raw
  // run on its own is the same check: an escape's output never begins with a continuation
  // byte, so a sequence cut by an escape is invalid either way.
  bool utf8_ok = true;
  if (keep) scratch_.clear();
  while (true) {
    bool high = false;
    pos_ = plain_run_end(s, pos_, n, high);
    if (pos_ >= n) return fail_syntax_at_last(kEofString);
    if (kind_ == Input::Bytes && utf8_ok && high) {
      utf8_ok = utf8::valid(input_.substr(start, pos_ - start));
    }
    char c = s[pos_];
    if (c == '"') {
      std::string_view segment(s + start, pos_ - start);
      ++pos_;
      if (!utf8_ok) return fail_syntax_at_last(kInvalidUnicode);
      if (!keep) return true;
      if (copied) {
        scratch_.append(segment);
        if (out) *out = scratch_;
        if (view) *view = scratch_;
      } else {
        if (out) out->assign(segment);
        if (view) *view = segment;
      }
      return true;
    }
    if (c == '\\') {
      if (keep) {
        // Room for the whole decoded text at once, so a long string is not copied as it grows.
        if (!copied) {
          if (const std::size_t end = string_end(s, pos_, n); end < n)
            scratch_.reserve(end - start);
        }
        scratch_.append(s + start, pos_ - start);
        copied = true;
      }
      ++pos_;
      if (!parse_escape(keep ? &scratch_ : nullptr)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_syntax_at_last(kControlCharacter);
  }
}

// After the opening quote: checks the string's syntax (escapes, control characters) only.
bool Reader::skip_string() {
  const char* s = input_.data();
  const std::size_t n = input_.size();
  while (true) {
    bool high = false;
    pos_ = plain_run_end(s, pos_, n, high);
    if (pos_ >= n) return fail_syntax_at_last(kEofString);
    char c = s[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) return fail_syntax_at_last(kEofString);
      char e = s[pos_++];
      if (e == 'u') {
        std::uint16_t ignored = 0;
        if (!decode_hex(ignored)) return false;
      } else if (!simple_escape(e)) {
        return fail_syntax_at_last(kInvalidEscape);
      }
      continue;
    }
    ++pos_;
    return fail_syntax_at_last(kControlCharacter);
  }
}

// ---- numbers

// `pos_` stands at the first digit (a minus sign already taken when !positive).
bool Reader::parse_number_after_sign(bool positive, Number& out) {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= n) return fail_syntax_at_last(kEofValue);
  char first = s[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  bool nonzero = false;
  if (first == '0') {
    if (pos_ < n && is_digit(s[pos_])) return fail_syntax_at_next(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    while (pos_ < n && is_digit(s[pos_])) {
      std::uint64_t d = static_cast<std::uint64_t>(s[pos_] - '0');
      if (!overflow) {
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail_syntax_at_last(kInvalidNumber);
  }
  bool is_float = overflow;
  if (pos_ < n && s[pos_] == '.') {
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < n && is_digit(s[pos_])) {
      if (s[pos_] != '0') nonzero = true;
      ++pos_;
      ++digits;
    }
    if (digits == 0) return fail_syntax_at_next(pos_ < n ? kInvalidNumber : kEofValue);
    is_float = true;
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) {
      positive_exp = s[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= n) return fail_syntax_at_last(kEofValue);
    char c = s[pos_++];
    if (!is_digit(c)) return fail_syntax_at_last(kInvalidNumber);
    std::int64_t exp = c - '0';
    while (pos_ < n && is_digit(s[pos_])) {
      exp = exp * 10 + (s[pos_] - '0');
      ++pos_;
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond any double: infinity is refused, zero is zero.
        if (nonzero && positive_exp) return fail_syntax_at_last(kNumberOutOfRange);
        while (pos_ < n && is_digit(s[pos_])) ++pos_;
        out.kind = Number::Kind::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    if (significand == 0) {
      out.kind = Number::Kind::F64;
      out.f = -0.0;
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(s + start, s + pos_, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the first significant
    // digit. Underflow reads as zero.
    std::size_t i = positive ? start : start + 1;
    long long e10 = 0;
    bool seen_point = false, seen_digit = false;
    long long int_digits = 0, lead_frac_zeros = 0;
    for (; i < pos_ && s[i] != 'e' && s[i] != 'E'; ++i) {
      if (s[i] == '.') {
        seen_point = true;
      } else if (!seen_point) {
        if (seen_digit || s[i] != '0') {
          seen_digit = true;
          ++int_digits;
        }
      } else if (!seen_digit) {
        if (s[i] == '0') {
          ++lead_frac_zeros;
        } else {
          seen_digit = true;
        }
      }
    }
    long long exp_part = 0;
    if (i < pos_) {
      std::from_chars(s + i + 1 + (s[i + 1] == '+' ? 1 : 0), s + pos_, exp_part);
    }
    e10 = (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp_part;
    if (e10 > 0) return fail_syntax_at_last(kNumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail_syntax_at_last(kNumberOutOfRange);
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

// Syntax only, for skipped values: no range checks.
bool Reader::skip_number() {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  char c = 0;
  if (pos_ < n) c = s[pos_++];
  if (c == '0') {
    if (pos_ < n && is_digit(s[pos_])) return fail_syntax_at_next(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(s[pos_])) ++pos_;
  } else {
    return fail_syntax_at_last(kInvalidNumber);
  }
  if (pos_ < n && s[pos_] == '.') {
    ++pos_;
    bool digit = false;
    while (pos_ < n && is_digit(s[pos_])) {
      ++pos_;
      digit = true;
    }
    if (!digit) return fail_syntax_at_next(kInvalidNumber);
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    char e = 0;
    if (pos_ < n) e = s[pos_++];
    if (!is_digit(e)) return fail_syntax_at_last(kInvalidNumber);
    while (pos_ < n && is_digit(s[pos_])) ++pos_;
  }
  return true;
}

// ---- typed reads

bool Reader::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      ++pos_;
      Number num;
      if (!parse_number_after_sign(false, num)) return false;
      found = num.describe();
      break;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!parse_string(nullptr, &text)) return false;
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (is_digit(c)) {
        Number num;
        if (!parse_number_after_sign(true, num)) return false;
        found = num.describe();
        break;
      }
      return fail_syntax_at_next(kExpectedValue);
  }
  return fail_invalid_type(found, expected);
}

bool Reader::at_opening(char open, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_syntax_at_next(kEofValue);
  if (c != open) return invalid_type(expected);
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (!at_opening('"', expected)) return false;
  ++pos_;
  return parse_string(nullptr, &out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (!at_opening('"', expected)) return false;
  ++pos_;
  return parse_string(&out, nullptr);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_syntax_at_next(kEofValue);
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_syntax_at_next(kEofValue);
  if (c == '-') {
    ++pos_;
    return parse_number_after_sign(false, out);
  }
  if (is_digit(c)) return parse_number_after_sign(true, out);
  return invalid_type(expected);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > max) return fail_invalid_value(num.describe(), expected);
      out = num.u;
      return true;
    case Number::Kind::I64:
      return fail_invalid_value(num.describe(), expected);
    case Number::Kind::F64:
      return fail_invalid_type(num.describe(), expected);
  }
  return false;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      if (max < 0 || num.u > static_cast<std::uint64_t>(max)) {
        return fail_invalid_value(num.describe(), expected);
      }
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::I64:
      if (num.i < min || num.i > max) return fail_invalid_value(num.describe(), expected);
      out = num.i;
      return true;
    case Number::Kind::F64:
      return fail_invalid_type(num.describe(), expected);
  }
  return false;
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      out = static_cast<double>(num.u);
      break;
    case Number::Kind::I64:
      out = static_cast<double>(num.i);
      break;
    case Number::Kind::F64:
      out = num.f;
      break;
  }
  return true;
}

bool Reader::read_unit(std::string_view expected) {
  if (!at_opening('n', expected)) return false;
  ++pos_;
  return parse_ident("ull");
}

bool Reader::take_null(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return true;
  ++pos_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// ---- containers

bool Reader::begin_array(std::string_view expected) {
  if (!at_opening('[', expected) || !enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  if (!at_opening('{', expected) || !enter()) return false;
  ++pos_;
  return true;
}

bool Reader::next_element(bool& first, bool& has) {
  int c = peek();
  if (c < 0) return fail_syntax_at_next(kEofList);
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_syntax_at_next(kExpectedListCommaOrEnd);
  ++pos_;
  c = peek();
  if (c == ']') return fail_syntax_at_next(kTrailingComma);
  if (c < 0) return fail_syntax_at_next(kEofValue);
  has = true;
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
  int c = peek();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return fail_syntax_at_next(kEofObject);
  } else if (first) {
    first = false;
  } else {
    return fail_syntax_at_next(kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    ++pos_;
    has = true;
    return parse_string(nullptr, &key);
  }
  if (c == '}') return fail_syntax_at_next(kTrailingComma);
  if (c < 0) return fail_syntax_at_next(kEofValue);
  return fail_syntax_at_next(kKeyMustBeString);
}

bool Reader::object_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_syntax_at_next(kEofObject);
  return fail_syntax_at_next(kExpectedColon);
}

bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (c == ',') {
    ++pos_;
    return fail_syntax_at_next(peek() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  if (c < 0) return fail_syntax_at_next(kEofList);
  return fail_syntax_at_next(kTrailingCharacters);
}

bool Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  if (c == ',') return fail_syntax_at_next(kTrailingComma);
  if (c < 0) return fail_syntax_at_next(kEofObject);
  return fail_syntax_at_next(kTrailingCharacters);
}

bool Reader::fail_in_array(std::string message) {
  int c = peek();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    peek();
  }
  return fail_data(std::move(message));
}

bool Reader::fail_in_object(std::string message) {
  if (peek() == '}') ++pos_;
  return fail_data(std::move(message));
}

bool Reader::finish() {
  if (failed()) return false;
  if (peek() >= 0) return fail_syntax_at_next(kTrailingCharacters);
  return true;
}

// ---- free values

bool Reader::read_value(Value& out) {
  int c = peek();
  if (c < 0) return fail_syntax_at_next(kEofValue);
  return read_value_at(out, c);
}

bool Reader::read_value_at(Value& out, int c) {
  switch (c) {
    case 'n':
      ++pos_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++pos_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view text;
      if (!parse_string(nullptr, &text)) return false;
      // A long text decoded into the scratch buffer becomes the value as it is: one copy of it.
      if (text.size() >= kTakenScratchBytes && text.data() == scratch_.data()) {
        out = std::move(scratch_);
        scratch_ = std::string();
      } else {
        out = std::string(text);
      }
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      return read_elements([&] { return read_value(arr.emplace_back()); });
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      return read_members([&](std::string key) {
        Value v;
        if (!read_value(v)) return false;
        obj.insert_or_assign(std::move(key), std::move(v));
        return true;
      });
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number num;
    if (c == '-') ++pos_;
    if (!parse_number_after_sign(c != '-', num)) return false;
    switch (num.kind) {
      case Number::Kind::U64:
        out = num.u;
        break;
      case Number::Kind::I64:
        out = num.i;
        break;
      case Number::Kind::F64:
        out = num.f;
        break;
    }
    return true;
  }
  return fail_syntax_at_next(kExpectedValue);
}

bool Reader::skip_value() {
  return walk_value<false>();
}

bool Reader::scan_value() {
  return walk_value<true>();
}

// Iterative, so a skipped value may nest as deep as it likes; a scan spends the depth budget as
// read_value does, with the same `enter` at the same byte, and reads its strings and numbers with
// the building reader's own code, so it fails where read_value fails.
template <bool kScan>
bool Reader::walk_value() {
  // Open containers of the walked value, innermost last; `enclosing` holds the innermost one
  // while a scalar inside it is read, which saves a push and pop per element.
  std::string stack;
  char enclosing = 0;
  Number number;
  auto string = [&] {
    ++pos_;
    if constexpr (kScan) {
      return parse_string(nullptr, nullptr);
    } else {
      return skip_string();
    }
  };
  auto number_after_sign = [&](bool positive) {
    if constexpr (kScan) {
      return parse_number_after_sign(positive, number);
    } else {
      return skip_number();
    }
  };
  while (true) {
    int c = peek();
    if (c < 0) return fail_syntax_at_next(kEofValue);
    char frame = 0;
    switch (c) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++pos_;
        if (!number_after_sign(false)) return false;
        break;
      case '"':
        if (!string()) return false;
        break;
      case '[':
      case '{':
        if (kScan && !enter()) return false;
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!number_after_sign(true)) return false;
          break;
        }
        return fail_syntax_at_next(kExpectedValue);
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return true;
    }
    while (true) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return fail_syntax_at_next(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) {
          return fail_syntax_at_next(frame == '[' ? kExpectedListCommaOrEnd
                                                  : kExpectedObjectCommaOrEnd);
        }
        break;
      }
      ++pos_;
      if (kScan) leave();
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      int d = peek();
      if (d < 0) return fail_syntax_at_next(kEofObject);
      if (d != '"') return fail_syntax_at_next(kKeyMustBeString);
      if (!string()) return false;
      d = peek();
      if (d < 0) return fail_syntax_at_next(kEofObject);
      if (d != ':') return fail_syntax_at_next(kExpectedColon);
      ++pos_;
    }
    enclosing = frame;
  }
}

Result<Value> parse(std::string_view input, Input kind, LoneSurrogate lone) {
  Reader reader(input, kind, lone);
  Value v;
  if (!reader.read_value(v) || !reader.finish()) return reader.take_error().to_error();
  return v;
}

Result<void> scan(std::string_view input, Input kind) {
  Reader reader(input, kind);
  if (!reader.scan_value() || !reader.finish()) return reader.take_error().to_error();
  return {};
}

}  // namespace vq::json
