// The JSON value side: the value type and the byte-exact writers.
//
// Values are nlohmann::json with std::map objects, so object keys are unique and iterate in
// ascending byte order. The writers are our own because stored formats and link hashes depend
// on the exact bytes: escapes, key order, integer forms and the float layout are fixed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vq::json {

using Value = nlohmann::json;

// Whether a value is null or an empty array or object.
bool is_empty(const Value& value);

// Compact form: no white space at all, object keys in ascending byte order, integers as plain
// decimal, floats in the layout of `format_f64`, non-finite floats as null.
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);
// The same text handed to `emit` in pieces of about `piece_bytes` (long strings are cut, so a
// piece may hold somewhat more, never a whole value's size), for values too large to hold
// twice. Stops at the first piece `emit` refuses; whether every piece was taken.
bool write_compact_pieces(const Value& value, std::size_t piece_bytes,
                          const std::function<bool(std::string_view)>& emit);

// A JSON string literal: quote, backslash and control characters escaped (\b \t \n \f \r, other
// controls as \u00XX with lowercase hex); everything else, "/" and non-ASCII included, unchanged.
void write_string(std::string_view text, std::string& out);

// The shortest decimal digits that read back to the same double, laid out as 1.0, 12.34, 1e16,
// 0.001234, 5e-7, 1.234e33; zero is 0.0 and negative zero -0.0. Non-finite gives "null".
std::string format_f64(double value);
void write_f64(double value, std::string& out);

// Pretty form: two-space indentation, "key": value, empty containers as [] and {}, no final
// line end.
std::string to_pretty(const Value& value);

// The description of a value in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"...\"", "sequence", "map".
std::string describe(const Value& value);
// The string description alone ("string " and the quoted, escaped text).
std::string describe_string(std::string_view text);
// The text in double quotes with quotes, backslashes and control characters escaped (\n, \t,
// \u{1b}), so it stays on one line and shows exactly which characters it holds.
std::string quote_string(std::string_view text);

// Writes a document member by member, for records whose keys come in declaration order.
// Compact mode follows the compact rules; pretty mode the pretty ones. The caller keeps the
// calls balanced (a key before each member value, ends matching begins).
class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void value(const Value& value);
  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void string(std::string_view s);
  // A value already written in compact form; in pretty mode it is inserted unchanged.
  void raw(std::string_view compact_json);

  Style style() const { return style_; }
  std::string& out() { return out_; }

 private:
  void before_value();
  // A comma after an earlier member or element and, in pretty mode, the next line's indent.
  void next_item();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace vq::json
