#include "observers/files.hpp"

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_text_if_exists(const fs::path& path,
                                                       platform::FileOps& ops) {
  auto bytes = platform::read_file(path, kMaxSettingsBytes, ops);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return std::optional<std::string>();
    return std::move(bytes).error().context("read " + display_path(path));
  }
  if (!utf8::valid(*bytes)) return Error(display_path(path) + " is not UTF-8");
  return std::optional<std::string>(std::move(bytes).value());
}

std::string display_path(const fs::path& path) {
  return path_lossy(path);
}

Result<std::string> stored_path(const fs::path& path) {
  std::optional<std::string> text = path_text(path);
  if (!text) return Error("path contains invalid UTF-8 characters");
  return std::move(*text);
}

}  // namespace vq::observers::util
