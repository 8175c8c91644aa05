// Portable: the file system is reached only through the probe, so both systems' tests check
// the same rules.
#include "platform/folder_match.hpp"

#include <algorithm>

#include "base/text/path_text.hpp"
#include "platform/system.hpp"

namespace vq::platform {

FolderProbe FolderProbe::system(PathRules rules) {
  FolderProbe probe;
  if (rules != PathRules::kWindows || kPathRules != PathRules::kWindows) return probe;
  probe.long_form = [](std::string_view text) -> std::optional<std::string> {
    Result<std::filesystem::path> named = long_path_name(path_from_text(text));
    if (!named) return std::nullopt;
    return path_lossy(*named);
  };
  probe.identity = [](std::string_view text) -> std::optional<FileId> {
    Result<FileId> id = folder_id(path_from_text(text));
    if (!id) return std::nullopt;
    return *id;
  };
  return probe;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  Result<FileId> ia = folder_id(a);
  if (!ia) return false;
  Result<FileId> ib = folder_id(b);
  return ib && *ia == *ib;
}

FolderMatch::FolderMatch(std::vector<std::string> roots, PathRules rules, FolderProbe probe)
    : roots_(std::move(roots)), rules_(rules), probe_(std::move(probe)) {}

bool FolderMatch::contains_by_text(std::string_view path) const {
  return std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
    return path_under_root(path, root, rules_).has_value();
  });
}

bool FolderMatch::contains(std::string_view path) const {
  if (contains_by_text(path)) return true;
  if (!probe_.long_form && !probe_.identity) return false;
  std::string key = path_compare_key(path, rules_);
  if (auto it = remembered_.find(key); it != remembered_.end()) return it->second;
  const std::optional<bool> in = by_file_system(path);
  // Without the roots' identities nothing was judged: asked again once a root is there.
  if (!in) return false;
  if (remembered_.size() >= kMaxRemembered) remembered_.clear();
  remembered_.emplace(std::move(key), *in);
  return *in;
}

std::optional<bool> FolderMatch::by_file_system(std::string_view path) const {
  // A short name ("RUNNER~1") is the folder of its long one.
  if (probe_.long_form && path.find('~') != std::string_view::npos) {
    if (std::optional<std::string> named = probe_.long_form(path)) {
      std::string slashed = std::move(*named);
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      if (contains_by_text(slashed)) return true;
    }
  }
  if (!probe_.identity) return false;
  if (root_ids_.empty()) {
    for (const std::string& root : roots_) {
      if (std::optional<FileId> id = probe_.identity(root)) root_ids_.push_back(*id);
    }
    if (root_ids_.empty()) return std::nullopt;
  }
  // The path and the folders above it, up to its first name (the drive, the share's server, or
  // the root), each asked once: a folder below the workspace is in it however it is named.
  std::string_view at = path;
  for (std::size_t level = 0; level < kMaxLevels && !at.empty(); ++level) {
    if (std::optional<FileId> id = probe_.identity(at)) {
      if (std::find(root_ids_.begin(), root_ids_.end(), *id) != root_ids_.end()) return true;
    }
    const std::size_t cut = at.find_last_of('/');
    if (cut == std::string_view::npos || cut == 0) break;
    // "Y:/" for the drive's root folder, which "Y:" (the drive's current folder) is not.
    if (at.find('/') == cut) {
      if (cut + 1 == at.size()) break;
      at = at.substr(0, cut + 1);
      continue;
    }
    at = at.substr(0, cut);
  }
  return false;
}

}  // namespace vq::platform
