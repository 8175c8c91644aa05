#include "base/path_rules.hpp"

#include "base/utf8.hpp"

namespace vq {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the extended-length or device prefix that `text` starts with, and whether a
// "UNC" component followed it (which it includes).
struct Prefix {
  std::size_t size = 0;
  bool unc = false;
};

Prefix windows_prefix(std::string_view text) {
  std::size_t n = 0;
  if (text.size() >= 4 && is_sep(text[0]) && is_sep(text[1]) &&
      (text[2] == '?' || text[2] == '.') && is_sep(text[3])) {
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

// `text` without its prefix, with "/" for "\" and ASCII letters in lower case; a UNC path in the
// form "//host/share".
std::string windows_key(std::string_view text) {
  const Prefix prefix = windows_prefix(text);
  std::string out;
  out.reserve(text.size() + 2);
  if (prefix.unc) out = "//";
  for (char c : text.substr(prefix.size)) out.push_back(c == '\\' ? '/' : lower(c));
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

bool path_text_is_absolute(std::string_view text, PathRules rules) {
  if (text.empty()) return false;
  if (rules == PathRules::kPosix) return text.front() == '/';
  if (is_sep(text.front())) return true;
  const char c = lower(text.front());
  return text.size() >= 2 && c >= 'a' && c <= 'z' && text[1] == ':';
}

}  // namespace vq
