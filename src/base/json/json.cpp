#include "base/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/record.hpp"
#include "base/text/utf8.hpp"

namespace vq::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class N>
void write_integer(N n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_string_body(std::string_view text, std::string& out);

// Where the compact writer hands its text on. Held whole, the text simply grows; handed on in
// pieces, `spill` gives the text so far away once it reaches a piece's size, and a long string
// is escaped slice by slice, so that no value costs more than about one piece. Escapes are made
// byte by byte, so a string cut anywhere writes the same bytes.
struct WholeText {
  static constexpr std::size_t kSlice = std::numeric_limits<std::size_t>::max();
  bool spill(std::string&) { return true; }
};

struct Pieces {
  std::size_t kSlice;
  const std::function<bool(std::string_view)>& emit;
  bool spill(std::string& out) {
    if (out.size() < kSlice) return true;
    const bool taken = emit(out);
    out.clear();
    return taken;
  }
};

template <class Out>
bool put_string(std::string_view text, std::string& out, Out& to) {
  if (text.size() <= to.kSlice) {
    write_string(text, out);
    return to.spill(out);
  }
  out += '"';
  for (std::size_t at = 0; at < text.size(); at += to.kSlice) {
    write_string_body(text.substr(at, to.kSlice), out);
    if (!to.spill(out)) return false;
  }
  out += '"';
  return to.spill(out);
}

template <class Out>
bool write_compact_impl(const Value& v, std::string& out, Out& to) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      write_integer(v.get<std::uint64_t>(), out);
      return true;
    case Value::value_t::number_integer:
      write_integer(v.get<std::int64_t>(), out);
      return true;
    case Value::value_t::number_float:
      write_f64(v.get<double>(), out);
      return true;
    case Value::value_t::string:
      return put_string(v.get_ref<const std::string&>(), out, to);
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!write_compact_impl(e, out, to) || !to.spill(out)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (!put_string(k, out, to)) return false;
        out += ':';
        if (!write_compact_impl(e, out, to) || !to.spill(out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

void write_compact_impl(const Value& v, std::string& out) {
  WholeText whole;
  write_compact_impl(v, out, whole);
}

void indent(std::string& out, std::size_t level) {
  out.append(level * 2, ' ');
}

void write_pretty_impl(const Value& v, std::string& out, std::size_t level) {
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      write_pretty_impl(e, out, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      write_string(k, out);
      out += ": ";
      write_pretty_impl(e, out, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  write_compact_impl(v, out);
}

}  // namespace

bool is_empty(const Value& value) {
  return value.empty();
}

void write_compact(const Value& value, std::string& out) {
  write_compact_impl(value, out);
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact_impl(value, out);
  return out;
}

void write_string(std::string_view text, std::string& out) {
  out += '"';
  write_string_body(text, out);
  out += '"';
}

bool write_compact_pieces(const Value& value, std::size_t piece_bytes,
                          const std::function<bool(std::string_view)>& emit) {
  Pieces pieces{std::max<std::size_t>(piece_bytes, 1), emit};
  std::string out;
  if (!write_compact_impl(value, out, pieces)) return false;
  return out.empty() || emit(out);
}

namespace {

void write_string_body(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;; ++p) {
    // Plain text is passed over eight bytes at a time: most strings hold no byte to escape.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t stop = string_run_ends(w)) {
        p += __builtin_ctzll(stop) / 8;
        break;
      }
      p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, end);
}

}  // namespace

void write_f64(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  // value = d1.d2..dn x 10^exp10 = digits x 10^k, decimal point after p digits.
  int point = exp10 + 1;
  int k = point - n;
  if (k >= 0 && point <= 16) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, n - point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    write_integer(point - 1, out);
  }
}

std::string format_f64(double value) {
  std::string out;
  write_f64(value, out);
  return out;
}

std::string to_pretty(const Value& value) {
  std::string out;
  write_pretty_impl(value, out, 0);
  return out;
}

std::string describe_string(std::string_view text) {
  return "string " + quote_string(text);
}

std::string quote_string(std::string_view text) {
  // Debug-style quoting: quote, backslash and control characters escaped.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // Decoded, so C1 controls (U+0080..U+009F) are escaped too; other sequences, invalid ones
    // included, are copied as they are.
    if (cp >= 0x80) {
      const utf8::Decoded d = utf8::decode(text.substr(i));
      len = d.length;
      cp = d.valid && d.scalar <= 0x9F ? d.scalar : utf8::kReplacement;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (utf8::is_control(cp)) {
          char buf[16];
          int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out.append(buf, static_cast<std::size_t>(n));
        } else {
          out.append(text.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return record::integer(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return record::integer(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Value::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "null";
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  // An array element.
  next_item();
}

void Writer::next_item() {
  if (open_.back()) out_ += ',';
  if (style_ == Style::Pretty) {
    out_ += '\n';
    indent(out_, open_.size());
  }
  open_.back() = true;
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  open_.push_back(false);
}

void Writer::close(char bracket) {
  bool had = open_.back();
  open_.pop_back();
  if (style_ == Style::Pretty && had) {
    out_ += '\n';
    indent(out_, open_.size());
  }
  out_ += bracket;
}

void Writer::begin_object() {
  open('{');
}

void Writer::end_object() {
  close('}');
}

void Writer::begin_array() {
  open('[');
}

void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  next_item();
  write_string(name, out_);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::value(const Value& v) {
  before_value();
  if (style_ == Style::Pretty) {
    write_pretty_impl(v, out_, open_.size());
  } else {
    write_compact_impl(v, out_);
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
  before_value();
  write_integer(n, out_);
}

void Writer::i64(std::int64_t n) {
  before_value();
  write_integer(n, out_);
}

void Writer::f64(double d) {
  before_value();
  write_f64(d, out_);
}

void Writer::string(std::string_view s) {
  before_value();
  write_string(s, out_);
}

void Writer::raw(std::string_view compact_json) {
  before_value();
  out_ += compact_json;
}

}  // namespace vq::json
