// The observers' own file operations, for files that other programs or the program's later runs
// read: hooks files, `.mcp.json`, tail state files and `install.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::observers::util {

// How files that other programs or the program's later runs read are replaced (with
// platform::write_atomic): through a fresh temporary sibling ending in ".vqtmp" and a rename, so
// a reader never sees one half-written and a crash leaves the old or the new content. The parent
// directory must exist: none is created. Replacing an existing file keeps its permission bits
// but the group's and others' right to write, which nobody else gets to a file the program
// wrote (a hooks file that others may change runs their commands); a new file is born 0644 less
// the umask. Errors: "write {temporary path}" (creating, writing or flushing it), "rename to
// {path}", "sync {dir}".
inline constexpr platform::AtomicWrite kSharedFileWrite{.mode = 0644,
                                                        .keep_mode = true,
                                                        .kept_bits = 07755,
                                                        .create_parents = false,
                                                        .temp_suffix = "vqtmp",
                                                        .label_write_failures = true};

// Far above any settings file a tool writes or a user keeps, so a file grown past it is refused
// rather than held whole.
inline constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{4} << 20;

// The whole file as text (at most kMaxSettingsBytes), or none when it does not exist. Errors:
// "read {path}" (any other read failure, a directory or a larger file included) and "{path} is
// not UTF-8".
Result<std::optional<std::string>> read_text_if_exists(
    const std::filesystem::path& path, platform::FileOps& ops = platform::real_file_ops());

// A path as shown in messages: invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// A path's text as a record stores it; "path contains invalid UTF-8 characters" when it has
// none.
Result<std::string> stored_path(const std::filesystem::path& path);

}  // namespace vq::observers::util
