#include "browser/rules/jsonpath.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace vq::browser::jsonpath {

namespace {

// Marks that combine with the character before them and so do not show on their own (the main
// blocks of combining marks and variation selectors).
bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) ||
         (c >= 0x591 && c <= 0x5BD) || (c >= 0x610 && c <= 0x61A) ||
         (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

std::string hex_escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  return buf;
}

// The quoted form: the JSON layer's quoting, with combining marks escaped as well.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text.substr(i));
    const std::size_t len = d.length == 0 ? 1 : d.length;
    if (d.valid && is_combining(d.scalar)) {
      out += hex_escape(d.scalar);
    } else {
      const std::string one = json::quote_string(text.substr(i, len));
      out.append(one, 1, one.size() - 2);
    }
    i += len;
  }
  out += '"';
  return out;
}

Error fail(std::string_view what, std::string_view path) {
  return Error(std::string(what) + " json path " + quoted(path));
}

// A decimal signed 64-bit integer: optional sign, then digits (leading zeros allowed).
std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

std::string quote_char(char32_t c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    default:
      break;
  }
  if (utf8::is_control(c) || is_combining(c)) return "'" + hex_escape(c) + "'";
  return "'" + utf8::encode(c) + "'";
}

Result<JsonPath> parse(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.empty() || t.front() != '$') {
    return Error("json path " + quoted(text) + " must start with $");
  }
  JsonPath out;
  out.source = std::string(t);
  std::size_t i = 1;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '.') {
      const std::size_t start = i + 1;
      std::size_t end = t.find_first_of(".[", start);
      if (end == std::string_view::npos) end = t.size();
      if (end == start) return fail("empty name in", text);
      const std::string_view name = t.substr(start, end - start);
      if (name == "*") {
        out.segments.emplace_back(PathWildcard{});
      } else {
        out.segments.emplace_back(PathKey{std::string(name)});
      }
      i = end;
    } else if (c == '[') {
      const std::size_t close = t.find(']', i + 1);
      if (close == std::string_view::npos) return fail("unclosed [ in", text);
      const std::string_view content = utf8::trim(t.substr(i + 1, close - i - 1));
      if (content == "*") {
        out.segments.emplace_back(PathWildcard{});
      } else if (content.size() >= 2 && (content.front() == '"' || content.front() == '\'') &&
                 content.back() == content.front()) {
        out.segments.emplace_back(PathKey{std::string(content.substr(1, content.size() - 2))});
      } else if (auto n = parse_i64(content)) {
        out.segments.emplace_back(PathIndex{*n});
      } else {
        return Error("bad index " + quoted(content) + " in json path " + quoted(text));
      }
      i = close + 1;
    } else {
      // Byte by byte: the character shown is the one whose code is the byte's value.
      return Error("unexpected " + quote_char(static_cast<unsigned char>(c)) + " in json path " +
                   quoted(text));
    }
  }
  return out;
}

std::vector<const json::Value*> select(const JsonPath& path, const json::Value& root) {
  std::vector<const json::Value*> current{&root};
  std::vector<const json::Value*> next;
  for (const PathSegment& segment : path.segments) {
    next.clear();
    for (const json::Value* v : current) {
      if (const auto* key = std::get_if<PathKey>(&segment)) {
        if (!v->is_object()) continue;
        auto it = v->find(key->name);
        if (it != v->end()) next.push_back(&*it);
      } else if (const auto* index = std::get_if<PathIndex>(&segment)) {
        if (!v->is_array()) continue;
        const auto len = static_cast<std::int64_t>(v->size());
        std::int64_t n = index->index;
        if (n < 0) n += len;
        if (n < 0 || n >= len) continue;
        next.push_back(&(*v)[static_cast<std::size_t>(n)]);
      } else if (v->is_array() || v->is_object()) {
        for (const json::Value& element : *v) next.push_back(&element);
      }
    }
    current.swap(next);
  }
  return current;
}

std::optional<std::string> join_text(const std::vector<const json::Value*>& values) {
  std::optional<std::string> out;
  for (const json::Value* v : values) {
    if (v->is_null()) continue;
    if (!out) out.emplace();
    if (v->is_string()) {
      *out += v->get_ref<const std::string&>();
    } else {
      // Values come from the JSON reader or from a bounded delta replay, so their depth stays
      // under the reader's nesting limit and the writer's recursion with it.
      json::write_compact(*v, *out);
    }
  }
  return out;
}

}  // namespace vq::browser::jsonpath
