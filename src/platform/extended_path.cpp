// The extended-length form of a path, portable so both systems' tests check the same table.
#include "platform/extended_path.hpp"

#include <optional>
#include <vector>

namespace vq::platform {

namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The names of `rest` as the system reads them: "." dropped, ".." taking the one before away.
std::vector<std::wstring_view> resolve_names(std::wstring_view rest) {
  std::vector<std::wstring_view> names;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = pos;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::wstring_view name = rest.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    // "a." names "a"; "a.." and "..." are names of their own.
    if (name.size() >= 2 && name.back() == L'.' && name[name.size() - 2] != L'.') {
      name.remove_suffix(1);
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::wstring extended_length_path(std::wstring_view path) {
  // "\\?\", "\\.\" and "\??\" (and those with "/"): the system's own forms, left to it.
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[3]) &&
      ((is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.')) ||
       (path[1] == L'?' && path[2] == L'?'))) {
    return std::wstring(path);
  }
  std::wstring out;
  std::wstring_view rest;
  const bool drive =
      path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2]);
  if (drive) {
    out = LR"(\\?\)";
    out += path.substr(0, 2);
    rest = path.substr(3);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // "\\server\share": both names are the root, which ".." never leaves.
    std::size_t pos = 2;
    std::wstring_view root[2];
    for (std::wstring_view& name : root) {
      if (pos > path.size()) break;
      std::size_t end = pos;
      while (end < path.size() && !is_separator(path[end])) ++end;
      name = path.substr(pos, end - pos);
      pos = end + 1;
    }
    if (root[0].empty() || root[1].empty()) return std::wstring(path);
    out = LR"(\\?\UNC\)";
    out += root[0];
    out += L'\\';
    out += root[1];
    rest = pos < path.size() ? path.substr(pos) : std::wstring_view();
  } else {
    return std::wstring(path);
  }
  std::vector<std::wstring_view> names = resolve_names(rest);
  const bool trailing_separator = !rest.empty() && is_separator(rest.back());
  if (!trailing_separator && !names.empty()) {
    std::wstring_view& last = names.back();
    while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.remove_suffix(1);
    if (last.empty()) names.pop_back();
  }
  // A drive's root keeps its separator: "\\?\C:" is the volume, not its root folder.
  if (names.empty() && drive) out += L'\\';
  for (std::wstring_view name : names) {
    out += L'\\';
    out += name;
  }
  if (trailing_separator && !names.empty()) out += L'\\';
  return out;
}

namespace {

// The length of the prefix of a device or extended form ("\\?\", "\\.\", "\??\", with "/"
// or "\" in either place), or 0 for a path in no such form.
std::size_t device_prefix(std::wstring_view path) {
  if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[3])) return 0;
  if (is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.')) return 4;
  if (path[1] == L'?' && path[2] == L'?') return 4;
  return 0;
}

bool is_unc_word(std::wstring_view rest) {
  return rest.size() > 4 && (rest[0] == L'U' || rest[0] == L'u') &&
         (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
         is_separator(rest[3]);
}

std::wstring with_backslashes(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

}  // namespace

std::wstring ordinary_length_path(std::wstring_view path) {
  const std::size_t prefix = device_prefix(path);
  if (prefix == 0) return std::wstring(path);
  const std::wstring_view rest = path.substr(prefix);
  // "\\?\C:" alone is the volume, which "C:" (that drive's current folder) is not.
  if (rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == L':' && is_separator(rest[2])) {
    return with_backslashes(std::wstring(rest));
  }
  if (is_unc_word(rest)) return with_backslashes(LR"(\\)" + std::wstring(rest.substr(4)));
  return std::wstring(path);
}

std::optional<std::wstring> device_form_problem(std::wstring_view path) {
  const std::size_t prefix = device_prefix(path);
  if (prefix == 0 || ordinary_length_path(path) != path) return std::nullopt;
  return L"is in the " + std::wstring(path.substr(0, prefix)) +
         L" form but names no folder on a drive or share; give the folder as C:\\... or "
         L"\\\\server\\share\\...";
}

}  // namespace vq::platform
