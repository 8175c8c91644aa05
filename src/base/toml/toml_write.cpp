// TOML value forms and document layout.
#include "base/toml/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vq::toml {

namespace {

// Builds open + text + close in one buffer (also sidesteps a false -Wrestrict at -O3).
std::string wrap(std::string_view open, std::string_view text, std::string_view close) {
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out += open;
  out += text;
  out += close;
  return out;
}

// Control characters that a string must escape; tab and line feed are judged apart.
bool is_escaped_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

struct Facts {
  bool control = false, line_feed = false, backslash = false, dquote = false, squote = false;
  bool three_dquotes = false, three_squotes = false;
};

Facts facts_of(std::string_view s) {
  Facts f;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_escaped_control(c)) f.control = true;
    if (c == '\n') f.line_feed = true;
    if (c == '\\') f.backslash = true;
    if (c == '"') f.dquote = true;
    if (c == '\'') f.squote = true;
  }
  f.three_dquotes = s.find("\"\"\"") != std::string_view::npos;
  f.three_squotes = s.find("'''") != std::string_view::npos;
  return f;
}

// A basic string's body with escapes; line feeds stay raw when `multiline`.
std::string escaped(std::string_view s, bool multiline) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += multiline ? "\n" : "\\n";
        continue;
      default:
        break;
    }
    if (is_escaped_control(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool bare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string write_string(std::string_view text) {
  Facts f = facts_of(text);
  std::string t(text);
  if (!f.control && !f.line_feed && !f.backslash && !f.dquote) return wrap("\"", t, "\"");
  if (!f.control && !f.line_feed && !f.squote) return wrap("'", t, "'");
  // The line feed after an opening triple quote is dropped by readers, so the text keeps its
  // own first line feed, if any, and closing quotes right before the delimiter stay content.
  if (!f.control && !f.backslash && !f.three_dquotes) return wrap("\"\"\"\n", t, "\"\"\"");
  if (!f.control && !f.three_squotes) return wrap("'''\n", t, "'''");
  if (f.line_feed) return wrap("\"\"\"\n", escaped(text, true), "\"\"\"");
  return wrap("\"", escaped(text, false), "\"");
}

std::string write_key(std::string_view key) {
  if (bare(key)) return std::string(key);
  Facts f = facts_of(key);
  std::string k(key);
  if (!f.control && !f.line_feed && !f.backslash && !f.dquote) return wrap("\"", k, "\"");
  if (!f.control && !f.line_feed && !f.squote) return wrap("'", k, "'");
  return wrap("\"", escaped(key, false), "\"");
}

std::string write_key_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ".";
    out += write_key(path[i]);
  }
  return out;
}

std::string write_float(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string write_array(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements.front() + "]";
  std::string out = "[";
  for (const std::string& e : elements) out += "\n    " + e + ",";
  out += "\n]";
  return out;
}

std::string write_inline_table(const std::vector<std::pair<std::string, std::string>>& members) {
  if (members.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i ? ", " : " ";
    out += write_key(members[i].first) + " = " + members[i].second;
  }
  out += " }";
  return out;
}

void DocumentWriter::line(std::string_view key, std::string_view value) {
  out_ += write_key(key);
  out_ += " = ";
  out_ += value;
  out_ += "\n";
}

void DocumentWriter::table(const std::vector<std::string>& path) {
  header("[", path, "]");
}

void DocumentWriter::array_table(const std::vector<std::string>& path) {
  header("[[", path, "]]");
}

void DocumentWriter::header(std::string_view open, const std::vector<std::string>& path,
                            std::string_view close) {
  if (!out_.empty()) out_ += "\n";
  out_ += open;
  out_ += write_key_path(path);
  out_ += close;
  out_ += "\n";
}

}  // namespace vq::toml
