// The TOML document model, the rendered error and the typed-reading layer.
#include "base/toml/toml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/record.hpp"
#include "base/text/utf8.hpp"

namespace vq::toml {

namespace {

using u128 = unsigned __int128;

constexpr u128 kI64Magnitude = u128{1} << 63;    // |INT64_MIN|
constexpr u128 kI128Magnitude = u128{1} << 127;  // |INT128_MIN|

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// A double in the shortest digits that read back to it, laid out without an exponent, the way
// type errors show floats ("1e300" shows all its digits); non-finite values as inf, -inf, NaN.
std::string display_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = std::stoi(sci.substr(epos + 1));
  // digits d0 d1 d2 ... represent d0.d1d2... x 10^exp
  if (exp >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// The number-range fault of a single number, if any.
std::optional<Error> number_fault(const Value& v) {
  if (v.is_integer() && v.integer().overflow) return fault(v.span(), "integer number overflowed");
  if (v.is_float() && v.floating().overflow)
    return fault(v.span(), "floating-point number overflowed");
  return std::nullopt;
}

// Integer ranges for typed reads: the value as a signed 128-bit quantity is enough to compare.
bool fits_range(const Integer& i, std::int64_t lo, std::uint64_t hi) {
  if (i.negative && i.magnitude != 0) {
    if (lo >= 0) return false;
    u128 lo_mag = static_cast<u128>(-(static_cast<__int128>(lo)));
    return i.magnitude <= lo_mag;
  }
  return i.magnitude <= hi;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "value";
}

// ---- Integer, Float, Datetime ------------------------------------------------------------------

std::optional<std::int64_t> Integer::to_i64() const {
  if (overflow) return std::nullopt;
  if (negative) {
    if (magnitude > kI64Magnitude) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
  }
  if (magnitude >= kI64Magnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> Integer::to_u64() const {
  if (overflow) return std::nullopt;
  if (negative && magnitude != 0) return std::nullopt;
  if (magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude);
}

std::string Integer::decimal() const {
  std::string digits = u128_decimal(magnitude);
  return negative && magnitude != 0 ? "-" + digits : digits;
}

bool operator==(const Float& a, const Float& b) {
  if (std::isnan(a.value) && std::isnan(b.value)) return a.overflow == b.overflow;
  return a.value == b.value && a.overflow == b.overflow;
}

std::string Datetime::to_string() const {
  std::string out;
  if (date) {
    std::string y = std::to_string(date->year);
    if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
    out += y + "-" + two(date->month) + "-" + two(date->day);
  }
  if (time) {
    if (date) out += "T";
    out += two(time->hour) + ":" + two(time->minute) + ":" + two(time->second);
    if (time->nanosecond != 0) {
      std::string frac = std::to_string(time->nanosecond);
      frac.insert(0, 9 - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (offset) {
    if (offset->z) {
      out += "Z";
    } else {
      int m = offset->minutes;
      out += m < 0 ? "-" : "+";
      m = std::abs(m);
      out += two(m / 60) + ":" + two(m % 60);
    }
  }
  return out;
}

// ---- Table and Value ---------------------------------------------------------------------------

Table::Table() = default;
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

std::size_t Table::size() const {
  return entries_.size();
}
bool Table::empty() const {
  return entries_.empty();
}

std::vector<const Entry*> Table::sorted() const {
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  for (const auto& [key, idx] : index_) out.push_back(&entries_[idx]);
  return out;
}

const Entry* Table::find_entry(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const Value* Table::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

Value* Table::find_mut(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Entry& Table::insert(std::string key, Span key_span, Value value) {
  if (auto it = index_.find(key); it != index_.end()) {
    Entry& e = entries_[it->second];
    e.key_span = key_span;
    e.value = std::move(value);
    return e;
  }
  index_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  return entries_.back();
}

bool operator==(const Table& a, const Table& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (const auto& [key, idx] : a.index_) {
    const Value* other = b.find(key);
    if (!other || !(a.entries_[idx].value == *other)) return false;
  }
  return true;
}

Value::Value() : v_(Table{}) {}
Value::Value(std::string s, Span span) : v_(std::move(s)), span_(span) {}
Value::Value(const char* s, Span span) : v_(std::string(s)), span_(span) {}
Value::Value(Integer i, Span span) : v_(std::move(i)), span_(span) {}
Value::Value(Float f, Span span) : v_(std::move(f)), span_(span) {}
Value::Value(bool b, Span span) : v_(b), span_(span) {}
Value::Value(Datetime d, Span span) : v_(std::move(d)), span_(span) {}
Value::Value(Array a, Span span) : v_(std::move(a)), span_(span) {}
Value::Value(Table t, Span span) : v_(std::move(t)), span_(span) {}

// ---- Errors ------------------------------------------------------------------------------------

Error fault(Span span, std::string message) {
  Fault f{message, span};
  return Error::with(std::move(f), std::move(message));
}

const Fault* fault_of(const Error& error) {
  return error.find<Fault>();
}

std::string render(std::string_view source, Span span, std::string_view message) {
  // Line and column of the span's start. An index past the end is taken from the last byte,
  // so a fault at the end of a text that ends in a line feed shows on the last line.
  std::size_t line = 0, column = 0;
  if (source.empty()) {
    column = span.start;
  } else {
    std::size_t index = std::min(span.start, source.size() - 1);
    std::size_t column_offset = span.start - index;
    std::size_t line_start = 0;
    if (index > 0) {
      std::size_t nl = source.rfind('\n', index - 1);
      if (nl != std::string_view::npos) line_start = nl + 1;
    }
    line = static_cast<std::size_t>(
        std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    // Characters up to and including the one at index; bytes when index is inside or at the
    // start of a character of several bytes (the slice then does not end on a boundary).
    std::string_view upto = source.substr(line_start, index - line_start + 1);
    bool whole = true;
    std::size_t chars = 0;
    for (std::size_t k = 0; k < upto.size(); ++chars) {
      const utf8::Decoded d = utf8::decode(upto.substr(k));
      if (!d.valid) {
        whole = false;
        break;
      }
      k += d.length;
    }
    column = (whole ? chars - 1 : index - line_start) + column_offset;
  }
  std::size_t line_num = line + 1;
  std::size_t col_num = column + 1;
  std::string line_text = std::to_string(line_num);
  std::size_t gutter = line_text.size();

  // The line the span starts in. A line ends at a line feed or a CR LF pair; the CR of the
  // pair is part of the line end, not of the text shown.
  std::size_t content_start = 0;
  for (std::size_t n = 0; n < line; ++n) content_start = source.find('\n', content_start) + 1;
  std::size_t content_end = std::min(source.find('\n', content_start), source.size());
  if (content_end < source.size() && content_end > content_start &&
      source[content_end - 1] == '\r') {
    --content_end;
  }
  std::string_view content = source.substr(content_start, content_end - content_start);
  // One caret per byte of the span up to the end of its line (the column may count characters).
  std::size_t highlight = span.end > span.start ? span.end - span.start : 0;
  highlight = std::min(highlight, content_end > span.start ? content_end - span.start : 0);

  std::string out =
      "TOML parse error at line " + line_text + ", column " + std::to_string(col_num) + "\n";
  out.append(gutter + 1, ' ');
  out += "|\n";
  out += line_text + " | ";
  out += content;
  out += "\n";
  out.append(gutter + 1, ' ');
  out += "|";
  out.append(column + 1, ' ');
  out += "^";
  if (highlight > 1) out.append(highlight - 1, '^');
  out += "\n";
  out += message;
  out += "\n";
  return out;
}

std::string render(std::string_view source, const Error& error) {
  if (const Fault* f = fault_of(error)) return render(source, f->span, f->message);
  return error.message() + "\n";
}

// ---- Typed reading -----------------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return json::describe_string(v.string());
    case Kind::Integer: {
      const Integer& i = v.integer();
      if (i.overflow) return record::integer(i.text);
      std::string n = record::integer(i.decimal());
      if (i.to_i64() || i.to_u64()) return n;
      bool as_i128 = i.negative ? i.magnitude <= kI128Magnitude : i.magnitude < kI128Magnitude;
      return n + (as_i128 ? " as i128" : " as u128");
    }
    case Kind::Float:
      return "floating point `" + display_double(v.floating().value) + "`";
    case Kind::Boolean:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Array:
      return "sequence";
    case Kind::Datetime:
    case Kind::Table:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view wanted) {
  return fault(value.span(), record::invalid_type(describe(value), wanted));
}

Error invalid_value(const Value& value, std::string_view wanted) {
  return fault(value.span(), record::invalid_value(describe(value), wanted));
}

Error missing_field(Span table_span, std::string_view name) {
  return fault(table_span, record::missing_field(name));
}

Error invalid_length(Span span, std::size_t count, std::string_view expected) {
  return fault(span, record::invalid_length(count, expected));
}

Error unknown_variant(Span span, std::string_view name, std::span<const std::string_view> names) {
  return fault(span, record::unknown_variant_message(name, names));
}

Error unknown_field(Span span, std::string_view name, std::span<const std::string_view> names) {
  return fault(span, record::unknown_field_message(name, names));
}

Result<void> check_numbers(const Value& value) {
  if (auto f = number_fault(value)) return std::move(*f);
  if (value.is_array()) {
    for (const Value& e : value.array()) VQ_TRY(check_numbers(e));
  } else if (value.is_table()) {
    for (const Entry* e : value.table().sorted()) VQ_TRY(check_numbers(e->value));
  }
  return ok();
}

Result<std::string> read_string(const Value& value) {
  if (value.is_string()) return value.string();
  VQ_TRY(check_numbers(value));
  return invalid_type(value, "a string");
}

Result<bool> read_bool(const Value& value) {
  if (value.is_boolean()) return value.boolean();
  VQ_TRY(check_numbers(value));
  return invalid_type(value, "a boolean");
}

namespace {

template <class T>
Result<T> read_int(const Value& value) {
  constexpr std::string_view wanted = record::integer_name<T>();
  VQ_TRY(check_numbers(value));
  if (!value.is_integer()) return invalid_type(value, wanted);
  const Integer& i = value.integer();
  if (!fits_range(i, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                  static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return invalid_value(value, wanted);
  if (i.negative && i.magnitude != 0) return static_cast<T>(-static_cast<__int128>(i.magnitude));
  return static_cast<T>(i.magnitude);
}

}  // namespace

Result<std::uint32_t> read_u32(const Value& value) {
  return read_int<std::uint32_t>(value);
}
Result<std::uint64_t> read_u64(const Value& value) {
  return read_int<std::uint64_t>(value);
}
Result<double> read_f64(const Value& value) {
  VQ_TRY(check_numbers(value));
  if (value.is_float()) return value.floating().value;
  if (value.is_integer()) {
    const Integer& i = value.integer();
    double m = static_cast<double>(i.magnitude);
    return i.negative ? -m : m;
  }
  return invalid_type(value, "f64");
}

Result<const Entry*> single_entry(const Value& table) {
  const Table& t = table.table();
  if (t.empty()) return fault(table.span(), "wanted exactly 1 element, found 0 elements");
  if (t.size() > 1) return fault(table.span(), "wanted exactly 1 element, more than 1 element");
  return &t.entries().front();
}

Result<std::size_t> read_unit_enum(const Value& value, std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  if (value.is_string()) {
    if (auto i = index_of(value.string())) return *i;
    return unknown_variant(value.span(), value.string(), names);
  }
  if (!value.is_table()) return fault(value.span(), "wanted string or table");
  VQ_ASSIGN(const Entry* entry, single_entry(value));
  auto i = index_of(entry->key);
  if (!i) return unknown_variant(entry->key_span, entry->key, names);
  const Value& inner = entry->value;
  if (inner.is_table()) {
    if (!inner.table().empty()) return fault(inner.span(), "expected empty table");
  } else if (inner.is_array()) {
    if (!inner.array().empty()) return fault(inner.span(), "expected empty array");
  } else {
    return fault(inner.span(), "expected table, found " + std::string(kind_name(inner.kind())));
  }
  return *i;
}

Result<nlohmann::json> to_json(const Value& value) {
  if (auto f = number_fault(value)) return std::move(*f);
  switch (value.kind()) {
    case Kind::String:
      return nlohmann::json(value.string());
    case Kind::Integer: {
      const Integer& i = value.integer();
      if (auto s = i.to_i64()) return nlohmann::json(*s);
      if (auto u = i.to_u64()) return nlohmann::json(*u);
      return fault(value.span(), "JSON number out of range");
    }
    case Kind::Float: {
      double d = value.floating().value;
      if (!std::isfinite(d)) return nlohmann::json(nullptr);
      return nlohmann::json(d);
    }
    case Kind::Boolean:
      return nlohmann::json(value.boolean());
    case Kind::Datetime: {
      nlohmann::json obj = nlohmann::json::object();
      obj["$__toml_private_datetime"] = value.datetime().to_string();
      return obj;
    }
    case Kind::Array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const Value& e : value.array()) {
        VQ_ASSIGN(nlohmann::json j, to_json(e));
        arr.push_back(std::move(j));
      }
      return arr;
    }
    case Kind::Table: {
      nlohmann::json obj = nlohmann::json::object();
      for (const Entry* e : value.table().sorted()) {
        VQ_ASSIGN(nlohmann::json j, to_json(e->value));
        obj[e->key] = std::move(j);
      }
      return obj;
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace vq::toml
