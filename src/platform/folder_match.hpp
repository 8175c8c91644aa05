// Whether a path names a folder of a place (a workspace), as the system compares folders: by the
// path's text under the system's rules first, and only where the text cannot decide by the file
// system: short (8.3) names expanded, then the identity of the folders on the way (volume and
// file id), which another drive letter or share for the same folder (`subst`, a mapped drive)
// does not change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text/path_rules.hpp"
#include "platform/file_info.hpp"

namespace vq::platform {

// What the file system says of a path text, asked only where text cannot decide.
struct FolderProbe {
  // The path with its short names expanded; none when the system cannot tell.
  std::function<std::optional<std::string>(std::string_view)> long_form;
  // The identity of the folder the path leads to; none when nothing is there.
  std::function<std::optional<FileId>(std::string_view)> identity;

  // The file system's, where paths judged by `rules` are this system's and it keeps more than
  // one name for a folder that text cannot tell apart (Windows); none otherwise, so a
  // recording of one system read on another is judged by its text alone.
  static FolderProbe system(PathRules rules);
};

// Whether `a` and `b` lead to one folder (or file) by its identity; false when either is not
// there.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

class FolderMatch {
 public:
  // Distinct paths whose judgement by the file system is kept; past it, what was kept is
  // forgotten and asked again when it comes back.
  static constexpr std::size_t kMaxRemembered = 4096;
  // Folders on the way up from a path that are asked for their identity.
  static constexpr std::size_t kMaxLevels = 64;

  FolderMatch() = default;
  // `roots`: the place's folders as path texts with "/" separators and no "." or "..".
  FolderMatch(std::vector<std::string> roots, PathRules rules, FolderProbe probe = {});

  // Whether `path` (in the roots' form) is one of the roots or lies under one. Text decides
  // first; then, once per distinct path, the file system.
  bool contains(std::string_view path) const;
  // By the text alone.
  bool contains_by_text(std::string_view path) const;

 private:
  // None when no root is there to compare with.
  std::optional<bool> by_file_system(std::string_view path) const;

  std::vector<std::string> roots_;
  PathRules rules_ = PathRules::kPosix;
  FolderProbe probe_;
  // The roots' identities, asked when first needed (a root made after the match was built is
  // found then); empty while none is there.
  mutable std::vector<FileId> root_ids_;
  // By the path's compare key: the file system's answer for each distinct path.
  mutable std::unordered_map<std::string, bool> remembered_;
};

}  // namespace vq::platform
