#include "platform/file_info.hpp"

namespace vq::platform {

std::optional<FileKind> kind_at(const std::filesystem::path& path, const LinkInfo& links) {
  Result<FileInfo> info = links ? links(path) : link_info(path);
  if (!info) return std::nullopt;
  return info->kind;
}

bool is_link(const std::filesystem::path& path, const LinkInfo& links) {
  return kind_at(path, links) == FileKind::kSymlink;
}

}  // namespace vq::platform
