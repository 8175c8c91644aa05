// A file-system path as UTF-8 text, for the records that store paths as JSON strings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vq {

// The path's text; none when it is no text: bytes that are no UTF-8 (POSIX systems) or UTF-16
// that has no UTF-8 form, an unpaired surrogate (Windows).
std::optional<std::string> path_text(const std::filesystem::path& path);

}  // namespace vq
