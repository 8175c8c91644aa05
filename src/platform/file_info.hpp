// What a path names, read without opening it, and the few file calls beside the durable file
// operations (files.hpp): links, resolved paths, program files, a new private folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::platform {

// What `path` leads to, symbolic links followed. The bare OS error on failure (ENOENT when
// nothing is there).
Result<FileInfo> file_info(const std::filesystem::path& path);
// `path` itself: a symbolic link is described, not followed.
Result<FileInfo> link_info(const std::filesystem::path& path);

// Asks what a path itself is, a link not followed: link_info. The walks that must never enter a
// link or a junction take one, so a test can name a link where the system running the test makes
// none (or, as Wine, shows none).
using LinkInfo = std::function<Result<FileInfo>(const std::filesystem::path&)>;

// The kind of what is at `path` itself (a link or junction is kSymlink, never what it leads to);
// none when nothing is there or it cannot be examined. `links` stands in for link_info.
std::optional<FileKind> kind_at(const std::filesystem::path& path, const LinkInfo& links = {});
// Whether `path` is a symbolic link or a junction (any reparse point on Windows).
bool is_link(const std::filesystem::path& path, const LinkInfo& links = {});

// Who owns what is at a path itself (a link is described, never what it leads to).
struct FileOwner {
  // The user this process runs as: on Windows also the owner it gives what it creates (the
  // administrators, for an elevated process).
  bool is_us = false;
  // The system's own account (root; on Windows SYSTEM or the administrators), which another
  // user cannot act as.
  bool is_system = false;
  std::string name;  // the account's name, else its number (on Windows its SID)
};
// The bare OS error when the path cannot be examined (ENOENT when nothing is there).
Result<FileOwner> owner_of(const std::filesystem::path& path);

// Why the folder at `path` is not one that this user alone controls, as a phrase that follows
// the path in a message: "is a link" (a symbolic link or junction, whatever it leads to), "is
// not a folder", "belongs to user {name}, not to you" or "may be written by other users (mode
// {octal})"; none when it is a folder of this user's that nobody else may write to. The bare OS
// error when it cannot be examined (ENOENT when nothing is there). `links` stands in for
// link_info.
Result<std::optional<std::string>> folder_distrust(const std::filesystem::path& path,
                                                   const LinkInfo& links = {});

// Why others may rename or remove what is in the folder at `path` (links followed), as a phrase
// that follows the path in a message: "is not a folder", "belongs to user {name}, who may
// rename what is in it" (another user, not the system) or "may be written by other users (mode
// {octal}) and is not sticky"; none when only this user and the system may. A sticky folder of
// this user's or the system's that everyone may write to (a /tmp) is fine: there only the owner
// of an entry may rename it. Where folders inherit their rights (Windows) none is judged. The
// bare OS error when it cannot be examined (ENOENT when nothing is there).
Result<std::optional<std::string>> shared_folder_distrust(const std::filesystem::path& path);

// What tells a file or folder from every other one on its machine while it exists: its device
// and number (on Windows its volume and file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of what is at `path` itself (a link is its own, never what it leads to). The bare
// OS error when nothing is there or it cannot be examined.
Result<FileId> file_id(const std::filesystem::path& path);
// The identity of an open file, whatever its name now leads to.
Result<FileId> file_id(File& file);
// The identity of what `path` leads to, links followed: one folder has one, whatever drive
// letter, share, short name or link names it. The bare OS error when nothing is there.
Result<FileId> folder_id(const std::filesystem::path& path);

// The owner of the first link on the way from `path` to what it leads to (`path` itself, then
// each link's target in turn) that belongs to neither this user nor the system, when there is
// one: such a link is another user's to change. Links that cannot be read end the walk.
std::optional<std::string> foreign_link_owner(const std::filesystem::path& path);

// Whether `path` is a folder of this user's (a link never followed) that gives the group and
// others no right at all, as one made with create_private_dir is; on Windows, where rights are
// access lists, whether it is a folder of this user's and no link. The bare OS error when it
// cannot be examined (ENOENT when nothing is there).
Result<bool> is_private_folder(const std::filesystem::path& path);

// foreign_link_owner for each folder on the way to `path` (made absolute), from the root down:
// the owner of the first link there that another user may change, which decides where `path`
// leads whatever its last name is.
std::optional<std::string> foreign_link_above(const std::filesystem::path& path);

// Takes the right to write away from everyone but the owner of the folder at `path`, a link
// never followed: for a folder this user has just made, which the creation mask may have left
// open to the group. Nothing to do where the system keeps no such bits (Windows). The bare OS
// error on failure.
Result<void> close_folder_to_others(const std::filesystem::path& path);

// The target a symbolic link holds, as written in it. The bare OS error on failure (EINVAL when
// `path` is no link).
Result<std::filesystem::path> read_link(const std::filesystem::path& path);

// The absolute path of what `path` names with every link along it resolved and no "." or ".."
// left; the bare OS error when it does not exist.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// The ordinary path that `path` names when it is in the extended-length form ("\\?\C:\x" as
// "C:\x", "\\?\UNC\host\share\x" as "\\host\share\x"), as a user may give a folder, so that
// one folder has one spelling; the path as it is otherwise, and where the system has no such form.
std::filesystem::path ordinary_path(const std::filesystem::path& path);
// Why `path`, in one of those forms, names no folder that ordinary_path can give ("\\.\pipe\x",
// "\\?\Volume{...}\"): a phrase naming the form, to follow the path in a message; none for any
// other path, and where the system has no such forms.
std::optional<std::string> path_form_problem(const std::filesystem::path& path);

// `path` with each short (8.3) name the system keeps for a long one replaced by the long name;
// the path as it is where the system has no short names. The bare OS error when it does not
// exist.
Result<std::filesystem::path> long_path_name(const std::filesystem::path& path);

// `path` in the short (8.3) form the system keeps for it, where it keeps one (each name that has
// no short name stays as it is); the path as it is where the system has no short names. The
// bare OS error when it does not exist.
Result<std::filesystem::path> short_path_name(const std::filesystem::path& path);

// Deletes the program file `exe`, which may be the running program. Where a running program
// cannot be deleted (Windows), it is moved aside into the temporary folder instead and its
// deletion scheduled for the next restart where the user may schedule one; the answer is then
// where it now lies. The bare OS error when it can be neither deleted nor moved.
Result<std::optional<std::filesystem::path>> remove_program_file(const std::filesystem::path& exe);

// Whether `path` leads to a regular file (links followed) that this user may start as a
// program. Windows keeps no execute right: there a regular file counts by its ending (.exe,
// .com, .cmd or .bat, in any case).
bool is_executable_file(const std::filesystem::path& path);

// Creates the folder `path` (its parent must exist) for this user alone (0700); fails with
// EEXIST when anything is there already, so a folder somebody else made first is never used.
Result<void> create_private_dir(const std::filesystem::path& path);

// Gives the file at `path` the rights to run it (0755); Windows needs none. The bare OS error
// on failure.
Result<void> make_executable(const std::filesystem::path& path);

// Takes the exclusive lock of an open file when it is free: true, or false while another holder
// (another open of the file, in this process too) has it. Closing the file releases it. On
// Windows the lock is the system's, which also keeps other handles from reading or writing the
// file meanwhile; every party of a file locked this way takes the lock first.
Result<bool> try_lock(File& file);

// Whether the open file is still the one that `path` names (it was not renamed away and
// replaced); false when `path` names nothing.
bool is_same_file(File& file, const std::filesystem::path& path);

// The error of a failed std::filesystem call, as io_error gives it for the same cause.
Error io_error(const std::error_code& ec);

}  // namespace vq::platform
