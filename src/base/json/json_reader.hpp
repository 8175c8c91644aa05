// The strict streaming JSON reader.
//
// One forward pass over one input: exactly one value with only JSON white space (space, tab,
// line feed, carriage return) around it. Records are read straight into their fields through
// the typed calls below (see base/json/json_record.hpp for the table-driven record reader);
// values nobody wants are skipped without being built, iteratively, whatever their depth.
//
// Failures are sticky: every reading call returns false on failure and leaves the first
// failure in `error()`; callers return at once. A failure carries its message, the line (from
// 1) and the column (bytes consumed on that line when the fault was noticed), and a category.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace vq::json {

enum class Category { Eof, Syntax, Data, Io };

// Whether the input is trusted text (already valid UTF-8) or raw bytes, whose decoded strings
// are checked ("invalid unicode code point").
enum class Input { Text, Bytes };

// How an escaped surrogate without its other half is read ("\ud83d" alone, as a writer leaves a
// string cut inside a character): as U+FFFD with the rest of the text kept, or refused where
// the text is written back and what it held must come back unchanged.
enum class LoneSurrogate { Replace, Refuse };

struct ReadError {
  std::string message;
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  Category category = Category::Data;

  // "{message} at line {line} column {column}".
  std::string text() const;
  // As a vq::Error whose message is `text()`, carrying this ReadError as its typed cause.
  Error to_error() const;
};

std::string_view category_name(Category c);  // "Eof", "Syntax", "Data", "Io"

// A number as read: a whole number from 0 that fits 64 bits is U64, a negative whole number
// that fits is I64, anything else F64 (-0 included).
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string describe() const;
};

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view input, Input kind = Input::Text,
                  LoneSurrogate lone = LoneSurrogate::Replace);

  std::string_view input() const { return input_; }
  // Index of the next byte not yet taken.
  std::size_t offset() const { return pos_; }

  // ---- failure state
  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }
  ReadError take_error();

  // Fails with a content message ("missing field ...", a custom parse failure) positioned at
  // the last byte taken. Always returns false.
  bool fail_data(std::string message);
  // Fails with a syntax message at the next byte (peek position) or at the last byte taken.
  bool fail_syntax_at_next(std::string_view message);
  bool fail_syntax_at_last(std::string_view message);
  // Describes the value that stands next (reading it only as far as needed: a scalar is taken,
  // an array or object is not) and fails "invalid type: {found}, expected {expected}".
  bool invalid_type(std::string_view expected);
  // "invalid type: {found}, expected {expected}" / "invalid value: ..." with the description
  // given, positioned at the last byte taken.
  bool fail_invalid_type(std::string_view found, std::string_view expected);
  bool fail_invalid_value(std::string_view found, std::string_view expected);

  // ---- bytes
  // Skips white space and returns the next byte without taking it, or -1 at the end.
  int peek();
  // Takes one byte (after `peek` returned one).
  void bump() { ++pos_; }

  // ---- depth budget: one unit per open array or object that is built
  // Spends a unit; with one left it fails "recursion limit exceeded" at the next byte.
  bool enter();
  void leave() { ++depth_; }

  // ---- scalars; each skips white space first
  bool read_string(std::string& out, std::string_view expected = "a string");
  // Like read_string, but the text stays valid only until the next string is read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_number(Number& out, std::string_view expected);
  // A whole number in [0, max]: a float fails as "invalid type: floating point", a whole number
  // out of range as "invalid value: integer `n`", other kinds as "invalid type".
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64");
  // The literal null (used for unit values); another value fails as invalid type.
  bool read_unit(std::string_view expected = "unit");
  // For optional values: takes a null when one stands next and sets `is_null`; otherwise takes
  // nothing.
  bool take_null(bool& is_null);

  // Any JSON value, built as a Value (objects keep the later of repeated keys). Arrays and
  // objects spend depth budget.
  bool read_value(Value& out);
  // Checks one value of any kind for syntax and drops it; spends no depth budget.
  bool skip_value();
  // Checks one value as `read_value` would take it, building nothing: syntax, escapes, number
  // ranges, the depth budget and, for byte input, UTF-8. It accepts exactly what read_value
  // accepts; a syntax fault may be named as `skip_value` names it.
  bool scan_value();

  // ---- arrays and objects
  // Takes "[" (or "{"), spending depth budget; another value fails as invalid type.
  bool begin_array(std::string_view expected);
  bool begin_object(std::string_view expected);
  // Whether another element follows; `first` starts true and is kept by the reader.
  bool next_element(bool& first, bool& has);
  // Reads the next key (escapes resolved; valid until the next string read), or sets
  // has=false at "}".
  bool next_key(bool& first, std::string_view& key, bool& has);
  // The ":" after a key.
  bool object_colon();
  // The closing bracket or brace after the last element or member (gives the depth unit back).
  // After an array: "," "]" fails "trailing comma", other text "trailing characters".
  bool end_array();
  bool end_object();
  // For a failure found by a record reader itself (missing or duplicate field, short array):
  // takes white space and the closing bracket when it stands there, then fails with the
  // content message positioned at the last byte taken.
  bool fail_in_array(std::string message);
  bool fail_in_object(std::string message);

  // After the opening "[": `element()` reads each element (false on failure), then the closing
  // bracket.
  template <class F>
  bool read_elements(F&& element) {
    bool first = true;
    while (true) {
      bool has = false;
      if (!next_element(first, has)) return false;
      if (!has) return end_array();
      if (!element()) return false;
    }
  }
  // After the opening "{": `member(std::string key)` reads each member's value after its key
  // and colon (false on failure), then the closing brace.
  template <class F>
  bool read_members(F&& member) {
    bool first = true;
    while (true) {
      bool has = false;
      std::string_view key_view;
      if (!next_key(first, key_view, has)) return false;
      if (!has) return end_object();
      // The view lasts only until the next string is read: the value may hold one.
      std::string key(key_view);
      if (!object_colon()) return false;
      if (!member(std::move(key))) return false;
    }
  }

  // A value read through, `member` handed each of its own keys when it is an object (as
  // read_members does); any other value is scanned past.
  template <class F>
  bool skim_members(F&& member) {
    if (peek() != '{') return scan_value();
    return begin_object("an object") && read_members(std::forward<F>(member));
  }

  // After the document's value: only white space may follow ("trailing characters").
  bool finish();

 private:
  bool parse_string(std::string* out, std::string_view* view);
  bool skip_string();
  // Appends the escaped character to `out` when one is given.
  bool parse_escape(std::string* out);
  bool parse_hex_escape(std::string* out);
  bool decode_hex(std::uint16_t& out);
  bool trailing_half_next(std::uint16_t& out) const;
  bool parse_number_after_sign(bool positive, Number& out);
  bool skip_number();
  bool parse_ident(std::string_view rest);
  bool read_value_at(Value& out, int peeked);
  // The one walk behind skip_value (kScan false) and scan_value (kScan true).
  template <bool kScan>
  bool walk_value();
  // Whether a value opening with `open` stands next; fails (at the end of input or with
  // "invalid type") otherwise. Takes nothing.
  bool at_opening(char open, std::string_view expected);
  void set_error(std::string message, Category category, std::size_t index);

  std::string_view input_;
  Input kind_;
  LoneSurrogate lone_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
  std::string scratch_;
  std::optional<ReadError> error_;
};

// Bytes of an 8-byte word (read little-endian) that end a plain run of string text: the quote,
// the backslash and control characters, each flagged by its high bit. The lowest flagged byte is
// exact; a higher one may be flagged falsely.
constexpr std::uint64_t string_run_ends(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\')) | control;
}

// Reads one whole document as a free value.
Result<Value> parse(std::string_view input, Input kind = Input::Text,
                    LoneSurrogate lone = LoneSurrogate::Replace);
// Reads a document that is to be written back (another program's settings file): a lone
// surrogate in it is refused, not changed.
inline Result<Value> parse_for_rewrite(std::string_view input) {
  return parse(input, Input::Text, LoneSurrogate::Refuse);
}

// Checks one whole document as `parse` would read it (see Reader::scan_value), building nothing.
Result<void> scan(std::string_view input, Input kind = Input::Text);

// Reads one whole document with `read(reader)` (which returns false on failure), then checks
// that only white space follows. Errors come back as a ReadError inside the vq::Error.
template <class F>
Result<void> read_document(std::string_view input, Input kind, F&& read) {
  Reader reader(input, kind);
  if (!read(reader) || !reader.finish()) return reader.take_error().to_error();
  return {};
}

}  // namespace vq::json
