// A file-system path as UTF-8 text and back, for the records that store paths as JSON strings
// and the messages that show them. Where the system's paths are bytes (POSIX) the text is those
// bytes; where they are UTF-16 (Windows) it is their UTF-8 form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

// The path's text; none when it is no text: bytes that are no UTF-8 (POSIX systems) or UTF-16
// that has no UTF-8 form, an unpaired surrogate (Windows).
std::optional<std::string> path_text(const std::filesystem::path& path);

// The path's text for showing: what has no UTF-8 form becomes U+FFFD.
std::string path_lossy(const std::filesystem::path& path);

// The path as libraries that take `char` paths want it (libgit2, libarchive, libcurl): the
// native bytes where paths are bytes; UTF-8 where they are UTF-16, what has no UTF-8 form
// becoming U+FFFD.
std::string path_bytes(const std::filesystem::path& path);

// The path whose text is `text`. Bytes where paths are bytes; where paths are UTF-16, the text is
// decoded as UTF-8, an invalid sequence becoming U+FFFD.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace vq
