#include "platform/file_info.hpp"

#include <cstdio>

#include "platform/files_os.hpp"

namespace vq::platform {

std::optional<FileKind> kind_at(const std::filesystem::path& path, const LinkInfo& links) {
  Result<FileInfo> info = links ? links(path) : link_info(path);
  if (!info) return std::nullopt;
  return info->kind;
}

bool is_link(const std::filesystem::path& path, const LinkInfo& links) {
  return kind_at(path, links) == FileKind::kSymlink;
}

std::optional<std::string> foreign_link_owner(const std::filesystem::path& path) {
  // As many links as the system follows itself before it gives up.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    auto info = link_info(at);
    if (!info || info->kind != FileKind::kSymlink) return std::nullopt;
    auto owner = owner_of(at);
    if (!owner) return std::nullopt;
    if (!owner->is_us && !owner->is_system) return owner->name;
    auto target = read_link(at);
    if (!target) return std::nullopt;
    at = target->is_absolute() ? *target : at.parent_path() / *target;
  }
  return std::nullopt;
}

std::optional<std::string> foreign_link_above(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  std::filesystem::path at;
  for (const std::filesystem::path& part : full.parent_path()) {
    at /= part;
    if (auto owner = foreign_link_owner(at)) return owner;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> folder_distrust(const std::filesystem::path& path,
                                                   const LinkInfo& links) {
  using Why = std::optional<std::string>;
  // Every reason comes from the one look, so the answer is about one folder even when another
  // is swapped in at the name meanwhile.
  VQ_ASSIGN(PathLook look, look_at(path));
  if (links) {
    VQ_ASSIGN(FileInfo info, links(path));
    look.kind = info.kind;
  }
  if (look.kind == FileKind::kSymlink) return Why("is a link");
  if (look.kind != FileKind::kDirectory) return Why("is not a folder");
  if (!look.owner.is_us) return Why("belongs to user " + look.owner.name + ", not to you");
  if (look.open_mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *look.open_mode);
    return Why(std::string("may be written by other users (mode ") + octal + ")");
  }
  return Why();
}

}  // namespace vq::platform
