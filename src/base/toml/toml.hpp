// TOML 1.1 documents: the tree of values with the byte span of every key and value, the parser,
// the five-line rendered error and a small typed-reading layer, with the same type and range
// messages as the JSON record readers, that the record readers (manifest, config.toml, site
// adapters) build on.
//
// Integers and floats keep their text and are range-checked only when a reader takes them, so
// a value up to 2^64-1 reads as u64 and an overflow is reported where the reader meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace vq::toml {

// Byte offsets into the document: start inclusive, end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const Span&, const Span&) = default;
};

enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

// "string", "integer", "float", "boolean", "datetime", "array", "table".
std::string_view kind_name(Kind kind);

// An integer as written ("-17", "0xff", "1_000"), with its value worked out at parse time.
struct Integer {
  std::string text;       // the source text, sign, prefix and underscores included
  bool negative = false;  // only decimal integers carry a sign
  unsigned __int128 magnitude = 0;
  bool overflow = false;  // beyond the signed and unsigned 128-bit ranges

  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  // The value in decimal ("255" for 0xff); meaningless when overflow is set.
  std::string decimal() const;
  friend bool operator==(const Integer& a, const Integer& b) {
    return a.negative == b.negative && a.magnitude == b.magnitude && a.overflow == b.overflow;
  }
};

// A float as written; `overflow` marks finite digits beyond the double range (1e400), which a
// reader refuses instead of taking as infinity. The words inf and nan are never an overflow.
struct Float {
  std::string text;
  double value = 0;
  bool overflow = false;
  friend bool operator==(const Float& a, const Float& b);
};

struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
struct Time {
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};
struct Offset {
  bool z = false;   // written "Z" (or "z")
  int minutes = 0;  // east of UTC, when !z
  friend bool operator==(const Offset&, const Offset&) = default;
};

// One of the four date and time forms: offset date-time (all three parts), local date-time
// (date and time), local date (date only), local time (time only).
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;
  // The normal TOML form: "1979-05-27T07:32:00Z", seconds always written, the fraction without
  // trailing zeros and only when not zero.
  std::string to_string() const;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

class Value;
struct Entry;
using Array = std::vector<Value>;

// A table's entries: kept in document order, found by key, and walkable in ascending byte
// order of the keys (the order in which record readers take them).
class Table {
 public:
  Table();
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  ~Table();

  std::size_t size() const;
  bool empty() const;
  // Entries in the order the document first defines them.
  const std::vector<Entry>& entries() const { return entries_; }
  // Entries in ascending byte order of their keys.
  std::vector<const Entry*> sorted() const;
  const Entry* find_entry(std::string_view key) const;
  const Value* find(std::string_view key) const;

  // Adds an entry, or replaces the value of the entry with that key. Returns the stored entry.
  Entry& insert(std::string key, Span key_span, Value value);
  Value* find_mut(std::string_view key);

  friend bool operator==(const Table& a, const Table& b);

 private:
  friend class Parser;
  enum class Origin : std::uint8_t { Implicit, Header, Dotted, Inline };
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
  Origin origin_ = Origin::Header;
};

// One value of the tree with the span of its text. A table from a header spans the header
// ("[a.b]"), an inline table or array its brackets, a string its quotes; the root table is the
// empty span at offset 0.
class Value {
 public:
  Value();
  explicit Value(std::string s, Span span = {});
  explicit Value(const char* s, Span span = {});
  explicit Value(Integer i, Span span = {});
  explicit Value(Float f, Span span = {});
  explicit Value(bool b, Span span = {});
  explicit Value(Datetime d, Span span = {});
  explicit Value(Array a, Span span = {});
  explicit Value(Table t, Span span = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_datetime() const { return kind() == Kind::Datetime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_table() const { return kind() == Kind::Table; }

  // Accessors of the held kind; calling the wrong one is a programming error.
  const std::string& string() const { return std::get<std::string>(v_); }
  const Integer& integer() const { return std::get<Integer>(v_); }
  const Float& floating() const { return std::get<Float>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const Datetime& datetime() const { return std::get<Datetime>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  const Table& table() const { return std::get<Table>(v_); }
  Array& array() { return std::get<Array>(v_); }
  Table& table() { return std::get<Table>(v_); }

  // Equal kinds and contents; spans are not compared.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  friend class Parser;
  std::variant<std::string, Integer, Float, bool, Datetime, Array, Table> v_;
  Span span_;
  bool array_of_tables_ = false;  // made by [[header]]s, so later headers may extend it
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// ---- Errors ---------------------------------------------------------------------------------

// The payload of an Error raised while reading TOML: the message and the span it is about.
struct Fault {
  std::string message;
  Span span;
};

// An Error whose message is `message`, carrying a Fault for rendering.
Error fault(Span span, std::string message);
const Fault* fault_of(const Error& error);

// The five-line report, each line ending in a line feed:
//   TOML parse error at line {line}, column {column}
//     |
//   1 | the source line
//     |       ^^^
//   message
std::string render(std::string_view source, Span span, std::string_view message);
// Renders the Fault of `error`; an error without one gives its message and a line feed.
std::string render(std::string_view source, const Error& error);

// Deepest nesting of arrays and tables (inline or by headers and dotted keys) that the parser
// accepts; deeper documents fail with a syntax error instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a whole TOML 1.1 document into its root table. A failure is the first syntax error,
// as an Error carrying a Fault ("duplicate key" for any key defined twice in one table).
Result<Value> parse(std::string_view text);

// ---- Typed reading --------------------------------------------------------------------------
// Each failure is an Error carrying a Fault at the span of the innermost value concerned.

// What a value is, in the words of a type error: "string \"x\"", "integer `5`",
// "integer `{n}` as i128", "floating point `1.0`", "boolean `true`", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: {describe(value)}, expected {wanted}" at the value.
Error invalid_type(const Value& value, std::string_view wanted);
// "invalid value: {describe(value)}, expected {wanted}" at the value.
Error invalid_value(const Value& value, std::string_view wanted);
// "missing field `{name}`" at `table_span`.
Error missing_field(Span table_span, std::string_view name);
// "invalid length {count}, expected {expected}" at `span`.
Error invalid_length(Span span, std::size_t count, std::string_view expected);
// "unknown variant `{name}`, expected {one_of(names)}" at `span`.
Error unknown_variant(Span span, std::string_view name, std::span<const std::string_view> names);
// "unknown field `{name}`, expected {one_of(names)}" at `span`.
Error unknown_field(Span span, std::string_view name, std::span<const std::string_view> names);

// Lists names after "expected": "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
using record::one_of;

// The number-range faults that arise wherever a number is taken, even inside a value that a
// reader passes over: "integer number overflowed", "floating-point number overflowed". Tables
// are walked in ascending key order, arrays in document order.
Result<void> check_numbers(const Value& value);

// Scalar readers. A value of another kind fails with the first number-range fault it holds,
// at any depth, before its type error.
Result<std::string> read_string(const Value& value);  // wanted "a string"
Result<bool> read_bool(const Value& value);           // wanted "a boolean"
Result<std::uint32_t> read_u32(const Value& value);   // wanted "u32"
Result<std::uint64_t> read_u64(const Value& value);   // wanted "u64"
Result<double> read_f64(const Value& value);          // wanted "f64"; integers are taken too

// The one entry of a table that names a variant: "wanted exactly 1 element, found 0 elements"
// or "wanted exactly 1 element, more than 1 element" at the table.
Result<const Entry*> single_entry(const Value& table);

// An enumeration without data: a string naming a member, or a table with one key naming it
// whose value is an empty table or array. Returns the member's index in `names`.
Result<std::size_t> read_unit_enum(const Value& value, std::span<const std::string_view> names);

// The value in the JSON model: floats inf and nan become null, a date-time becomes
// {"$__toml_private_datetime": text}, tables keep their keys sorted. An integer beyond the
// 64-bit ranges fails with "JSON number out of range".
Result<nlohmann::json> to_json(const Value& value);

}  // namespace vq::toml
