// The file steps that differ between systems under the code that does not (files.cpp); for the
// platform layer's own use.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::platform {

// Closes a descriptor, whatever the outcome.
void close_descriptor(int fd);

// The permission bits of the regular file at `path`; none when there is none (or the system
// keeps no such bits).
std::optional<unsigned> regular_file_mode(const std::filesystem::path& path);
// Gives the open file exactly `mode`, whatever the creation mask took away.
Result<void> set_file_mode(File& file, unsigned mode);

#if !defined(_WIN32)
// Who the user with id `uid` is, as owner_of tells it for a file of theirs.
FileOwner owner_of_uid(unsigned uid);
#endif

// One look at `path` itself (a link not followed): what it is, whose it is, and its permission
// bits when they let the group or others write to it (none where the system keeps no such
// bits). The facts come from one look at one file, so a name swapped between two looks never
// lends one file's owner and another's mode to an answer. The bare OS error on failure.
struct PathLook {
  FileKind kind = FileKind::kOther;
  FileOwner owner;
  std::optional<unsigned> open_mode;
};
Result<PathLook> look_at(const std::filesystem::path& path);

}  // namespace vq::platform
