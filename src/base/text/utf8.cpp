#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vq::utf8 {

namespace {

bool is_continuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

bool next(std::string_view s, std::size_t& pos, char32_t& out) {
  if (pos >= s.size()) return false;
  Decoded d = decode(s.substr(pos));
  out = d.valid ? d.scalar : kReplacement;
  pos += d.length;
  return true;
}

std::size_t invalid_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs, eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode(s.substr(i));
    if (!d.valid) return i;
    i += d.length;
  }
  return std::string_view::npos;
}

bool valid(std::string_view s) {
  return invalid_at(s) == std::string_view::npos;
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      append(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
    } else {
      i += decode(s.substr(i)).length;
    }
    ++n;
  }
  return n;
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s.substr(i));
    if (!d.valid || !is_whitespace(d.scalar)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<uint8_t>(s[start]))) {
      --start;
    }
    Decoded d = decode(s.substr(start, end - start));
    if (!d.valid || d.length != end - start || !is_whitespace(d.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view lowercase) {
  if (s.size() < lowercase.size()) return false;
  for (std::size_t i = 0; i < lowercase.size(); ++i) {
    if (lower(s[i]) != lowercase[i]) return false;
  }
  return true;
}

bool ends_with_ascii_nocase(std::string_view s, std::string_view lowercase) {
  return s.size() >= lowercase.size() &&
         starts_with_ascii_nocase(s.substr(s.size() - lowercase.size()), lowercase);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  char32_t c = 0;
  for (std::size_t taken = 0; taken < n && next(s, pos, c); ++taken) {
  }
  return s.substr(0, pos);
}

namespace utf8_cpp {
namespace {

enum class Controls {
  Replaced,         // as U+FFFD, tab and line feed kept
  ReplacedOneLine,  // the same, tab and line feed as a space
  Escaped,          // as an escape: "\n", "\t", "\r", or "\u{hex}"
};

void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    default: {
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::string with_controls(std::string_view s, Controls form) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  char32_t c = 0;
  for (;;) {
    // Runs of printable ASCII, what nearly all text is, are copied as they are.
    const std::size_t run = pos;
    while (pos < s.size() && static_cast<uint8_t>(s[pos]) >= 0x20 &&
           static_cast<uint8_t>(s[pos]) < 0x7f)
      ++pos;
    out.append(s.data() + run, pos - run);
    if (!next(s, pos, c)) break;
    if (!is_control(c)) {
      append(out, c);
    } else if (form == Controls::Escaped) {
      append_escape(out, c);
    } else if (c == U'\t' || c == U'\n') {
      append(out, form == Controls::ReplacedOneLine ? U' ' : c);
    } else {
      append(out, kReplacement);
    }
  }
  return out;
}

}  // namespace
}  // namespace utf8_cpp

std::string replace_controls(std::string_view s) {
  return utf8_cpp::with_controls(s, utf8_cpp::Controls::Replaced);
}

std::string replace_controls_one_line(std::string_view s) {
  return utf8_cpp::with_controls(s, utf8_cpp::Controls::ReplacedOneLine);
}

std::string escape_controls(std::string_view s) {
  return utf8_cpp::with_controls(s, utf8_cpp::Controls::Escaped);
}

}  // namespace vq::utf8
