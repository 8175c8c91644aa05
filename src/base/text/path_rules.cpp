#include "base/text/path_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text/utf8.hpp"

namespace vq {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Windows takes letters of either case for one another by its table of simple upper-case
// forms: runs of code points {first, last, step, offset to the upper-case form}. Only the
// alphabets of European scripts and the full-width Latin letters, whose forms the system has
// kept the same for decades, and only forms of the same UTF-8 length (so a key's offsets are the
// text's); the title-case digraphs, the final sigma and the Greek symbol forms, which Windows
// keeps apart from the capitals, are left out. A letter outside the table is compared as it is,
// which can only tell two names apart that Windows might take for one.
struct UpcaseRun {
  char32_t first;
  char32_t last;
  char32_t step;
  std::int32_t offset;
};
constexpr UpcaseRun kUpcaseRuns[] = {
    {0x00E0, 0x00F6, 1, -32},  {0x00F8, 0x00FE, 1, -32},  {0x00FF, 0x00FF, 1, 121},
    {0x0101, 0x012F, 2, -1},   {0x0133, 0x0137, 2, -1},   {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},   {0x017A, 0x017E, 2, -1},   {0x0180, 0x0180, 1, 195},
    {0x0183, 0x0185, 2, -1},   {0x0188, 0x0188, 1, -1},   {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},   {0x0195, 0x0195, 1, 97},   {0x0199, 0x0199, 1, -1},
    {0x019A, 0x019A, 1, 163},  {0x019E, 0x019E, 1, 130},  {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1},   {0x01AD, 0x01AD, 1, -1},   {0x01B0, 0x01B0, 1, -1},
    {0x01B4, 0x01B6, 2, -1},   {0x01B9, 0x01B9, 1, -1},   {0x01BD, 0x01BD, 1, -1},
    {0x01BF, 0x01BF, 1, 56},   {0x01C6, 0x01C6, 1, -2},   {0x01C9, 0x01C9, 1, -2},
    {0x01CC, 0x01CC, 1, -2},   {0x01CE, 0x01DC, 2, -1},   {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1},   {0x01F3, 0x01F3, 1, -2},   {0x01F5, 0x01F5, 1, -1},
    {0x01F9, 0x021F, 2, -1},   {0x0223, 0x0233, 2, -1},   {0x023C, 0x023C, 1, -1},
    {0x0242, 0x0242, 1, -1},   {0x0247, 0x024F, 2, -1},   {0x0253, 0x0253, 1, -210},
    {0x0254, 0x0254, 1, -206}, {0x0256, 0x0257, 1, -205}, {0x0259, 0x0259, 1, -202},
    {0x025B, 0x025B, 1, -203}, {0x0260, 0x0260, 1, -205}, {0x0263, 0x0263, 1, -207},
    {0x0268, 0x0268, 1, -209}, {0x0269, 0x0269, 1, -211}, {0x026F, 0x026F, 1, -211},
    {0x0272, 0x0272, 1, -213}, {0x0275, 0x0275, 1, -214}, {0x0280, 0x0280, 1, -218},
    {0x0283, 0x0283, 1, -218}, {0x0288, 0x0288, 1, -218}, {0x0289, 0x0289, 1, -69},
    {0x028A, 0x028B, 1, -217}, {0x028C, 0x028C, 1, -71},  {0x0292, 0x0292, 1, -219},
    {0x0371, 0x0373, 2, -1},   {0x0377, 0x0377, 1, -1},   {0x037B, 0x037D, 1, 130},
    {0x03AC, 0x03AC, 1, -38},  {0x03AD, 0x03AF, 1, -37},  {0x03B1, 0x03C1, 1, -32},
    {0x03C3, 0x03CB, 1, -32},  {0x03CC, 0x03CC, 1, -64},  {0x03CD, 0x03CE, 1, -63},
    {0x03D7, 0x03D7, 1, -8},   {0x03D9, 0x03EF, 2, -1},   {0x03F2, 0x03F2, 1, 7},
    {0x03F3, 0x03F3, 1, -116}, {0x03F8, 0x03F8, 1, -1},   {0x03FB, 0x03FB, 1, -1},
    {0x0430, 0x044F, 1, -32},  {0x0450, 0x045F, 1, -80},  {0x0461, 0x0481, 2, -1},
    {0x048B, 0x04BF, 2, -1},   {0x04C2, 0x04CE, 2, -1},   {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x052F, 2, -1},   {0x0561, 0x0586, 1, -48},  {0x1E01, 0x1E95, 2, -1},
    {0x1EA1, 0x1EFF, 2, -1},   {0x1F00, 0x1F07, 1, 8},    {0x1F10, 0x1F15, 1, 8},
    {0x1F20, 0x1F27, 1, 8},    {0x1F30, 0x1F37, 1, 8},    {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8},    {0x1F60, 0x1F67, 1, 8},    {0x1F70, 0x1F71, 1, 74},
    {0x1F72, 0x1F75, 1, 86},   {0x1F76, 0x1F77, 1, 100},  {0x1F78, 0x1F79, 1, 128},
    {0x1F7A, 0x1F7B, 1, 112},  {0x1F7C, 0x1F7D, 1, 126},  {0x1F80, 0x1F87, 1, 8},
    {0x1F90, 0x1F97, 1, 8},    {0x1FA0, 0x1FA7, 1, 8},    {0x1FB0, 0x1FB1, 1, 8},
    {0x1FB3, 0x1FB3, 1, 9},    {0x1FC3, 0x1FC3, 1, 9},    {0x1FD0, 0x1FD1, 1, 8},
    {0x1FE0, 0x1FE1, 1, 8},    {0x1FE5, 0x1FE5, 1, 7},    {0x1FF3, 0x1FF3, 1, 9},
    {0xFF41, 0xFF5A, 1, -32},
};

char32_t upcase(char32_t c) {
  for (const UpcaseRun& run : kUpcaseRuns) {
    if (c < run.first) break;
    if (c <= run.last && (c - run.first) % run.step == 0) {
      return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.offset);
    }
  }
  return c;
}

// The length of the extended-length or device prefix that `text` starts with, and whether a
// "UNC" component followed it (which it includes).
struct Prefix {
  std::size_t size = 0;
  bool unc = false;
};

Prefix windows_prefix(std::string_view text) {
  std::size_t n = 0;
  if (text.size() >= 4 && is_sep(text[0]) && is_sep(text[3]) &&
      ((is_sep(text[1]) && (text[2] == '?' || text[2] == '.')) ||
       (text[1] == '?' && text[2] == '?'))) {
    // "\\?\", "\\.\" and the object manager's "\??\".
    n = 4;
  } else if (text.size() >= 3 && is_sep(text[0]) && text[1] == '?' && is_sep(text[2])) {
    n = 3;
  } else {
    return {};
  }
  const std::string_view rest = text.substr(n);
  if (rest.size() >= 4 && utf8::starts_with_ascii_nocase(rest, "unc") && is_sep(rest[3])) {
    return {n + 4, true};
  }
  return {n, false};
}

// `text` without its prefix, with "/" for "\", ASCII letters in lower case and other letters in
// upper case; a UNC path in the form "//host/share". Bytes that are no UTF-8 stay as they are.
std::string windows_key(std::string_view text) {
  const Prefix prefix = windows_prefix(text);
  std::string out;
  out.reserve(text.size() + 2);
  if (prefix.unc) out = "//";
  const std::string_view rest = text.substr(prefix.size);
  for (std::size_t at = 0; at < rest.size();) {
    const char c = rest[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c == '\\' ? '/' : lower(c));
      ++at;
      continue;
    }
    const utf8::Decoded d = utf8::decode(rest.substr(at));
    if (d.valid) {
      utf8::append(out, upcase(d.scalar));
    } else {
      out.append(rest.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace

PathRules path_rules_of_platform(std::string_view platform) {
  return platform.starts_with("windows") ? PathRules::kWindows : PathRules::kPosix;
}

std::string path_compare_key(std::string_view text, PathRules rules) {
  if (rules == PathRules::kPosix) return std::string(text);
  return windows_key(text);
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A long name's part as its short form takes it: blanks and dots left out, ASCII letters in
// upper case, and what a short name cannot hold (a character past ASCII, "+,;=[]") as "_".
std::string short_letters(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == ' ' || c == '.') continue;
    if (c >= 0x80) {
      // One "_" for the whole character.
      while (i + 1 < part.size() && (static_cast<unsigned char>(part[i + 1]) & 0xC0) == 0x80) ++i;
      out.push_back('_');
    } else if (std::string_view("+,;=[]").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
    } else {
      out.push_back(upper(static_cast<char>(c)));
    }
  }
  return out;
}

}  // namespace

bool is_short_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  const std::size_t tilde = base.find('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == base.size()) return false;
  for (std::size_t i = tilde + 1; i < base.size(); ++i) {
    if (!is_ascii_alnum(base[i])) return false;
  }
  for (char c : name) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool short_name_fits(std::string_view short_name, std::string_view long_name) {
  if (!is_short_name(short_name) || long_name.empty()) return false;
  const std::size_t dot = short_name.find('.');
  const std::string_view head = short_name.substr(0, short_name.find('~'));
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : short_name.substr(dot + 1);
  // A name that starts with its dot has no extension: its letters are all its base.
  const std::size_t last_dot = long_name.find_last_of('.');
  const bool has_ext = last_dot != std::string_view::npos && last_dot > 0;
  const std::string base = short_letters(has_ext ? long_name.substr(0, last_dot) : long_name);
  std::string long_ext = has_ext ? short_letters(long_name.substr(last_dot + 1)) : std::string();
  if (long_ext.size() > 3) long_ext.resize(3);
  // The system keeps as many of the long name's letters as the "~" and what follows it leave
  // room for among eight, or all of them when there are fewer.
  const std::size_t tail = short_name.substr(0, dot).size() - head.size() - 1;
  if (head.size() != std::min(base.size(), 7 - tail)) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (upper(head[i]) != base[i]) return false;
  }
  if (ext.size() != long_ext.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (upper(ext[i]) != long_ext[i]) return false;
  }
  return true;
}

std::optional<std::size_t> path_under_root(std::string_view path, std::string_view root,
                                           PathRules rules) {
  if (rules == PathRules::kPosix) {
    if (path == root) return path.size();
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return root.size() + 1;
    }
    return std::nullopt;
  }
  // The keys keep every character after the prefixes, so an offset in the path's key is one in
  // the path once the prefix's length is added back.
  const Prefix prefix = windows_prefix(path);
  const std::string p = windows_key(path);
  const std::string r = windows_key(root);
  const std::size_t back = prefix.size - (prefix.unc ? 2 : 0);
  if (p == r) return path.size();
  // A drive's root ("c:/") ends with its separator already.
  if (r.ends_with('/') && p.size() > r.size() && p.starts_with(r)) return back + r.size();
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return back + r.size() + 1;
  return std::nullopt;
}

std::string path_trim_name_ends(std::string_view text, PathRules rules) {
  if (rules == PathRules::kPosix || windows_prefix(text).size > 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < text.size() && !is_sep(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    std::size_t keep = name.size();
    while (keep > 0 && (name[keep - 1] == '.' || name[keep - 1] == ' ')) --keep;
    out.append(name.substr(0, keep == 0 ? name.size() : keep));
    if (end == text.size()) return out;
    out.push_back(text[end]);
    start = end + 1;
  }
}

bool path_text_is_absolute(std::string_view text, PathRules rules) {
  if (text.empty()) return false;
  if (rules == PathRules::kPosix) return text.front() == '/';
  if (is_sep(text.front())) return true;
  const char c = lower(text.front());
  return text.size() >= 2 && c >= 'a' && c <= 'z' && text[1] == ':';
}

}  // namespace vq
