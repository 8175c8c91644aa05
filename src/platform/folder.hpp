// A folder held open, so that what is made, filled, renamed or removed in it happens in that
// folder, whatever is renamed around it meanwhile. Each folder is opened or made inside one held
// already, never through a link, and what it is (its identity, owner and rights) is read from
// the open folder, never again by its name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::platform {

class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { close(); }

  // The root of the absolute path `path` ("/"; on Windows its drive or share).
  static Result<Folder> root_of(const std::filesystem::path& path);
  // The folder at the absolute `path`, each name on the way opened in the folder before it; a
  // link on the way fails with ELOOP. For callers that judge no folder on the way.
  static Result<Folder> open_path(const std::filesystem::path& path);

  // The folder `name` (one name) in this one, a link never followed: ELOOP when a link or
  // junction is there, ENOTDIR when anything else but a folder is; the bare OS error.
  Result<Folder> open(const std::filesystem::path& name) const;
  // The folder at `below`, a path of names under this one, no link or junction on the way
  // followed (ELOOP, or ENOTDIR for anything else but a folder). Only the folder reached is
  // held, so a walk down a deep tree holds one folder, not one per level.
  Result<Folder> open_below(const std::filesystem::path& below) const;
  // The entries of this folder, each as it is itself: a link or junction is kSymlink, never
  // what it leads to.
  Result<std::vector<DirEntry>> entries() const;
  // Makes the folder `name` in this one, born with `mode` (less what the creation mask takes),
  // and opens it: EEXIST when anything is there already.
  Result<Folder> make(const std::filesystem::path& name, unsigned mode) const;

  bool is_open() const;
  void close();
  // The path the folder was reached by, for messages.
  const std::filesystem::path& path() const { return path_; }
  // A path that leads to this folder itself wherever it has been moved, for a library that
  // takes paths (on Linux through the folder's entry under /proc/self/fd); where the system has
  // none, path(), whose folders the held ones keep from being renamed (Windows).
  std::filesystem::path bound_path() const;
  // Its identity, read from the open folder.
  const FileId& id() const { return id_; }

  // As folder_distrust, from the open folder: why it is not a folder of this user's alone
  // ("belongs to user {name}, not to you", "may be written by other users (mode {octal})").
  Result<std::optional<std::string>> distrust() const;
  // As shared_folder_distrust, from the open folder: why others may rename or remove what is in
  // it ("belongs to user {name}, who may rename what is in it", "may be written by other users
  // (mode {octal}) and is not sticky"); none when only this user and the system may.
  Result<std::optional<std::string>> rename_distrust() const;

  // The identity of the entry `name` itself (a link not followed); ENOENT when none is there.
  Result<FileId> entry_id(const std::filesystem::path& name) const;
  // Removes everything in this folder; a link met is removed itself, never followed.
  Result<void> remove_contents() const;
  // Removes the folder `name` and everything in it when it is the folder `expected` names:
  // false, and nothing removed, when something else is there (or nothing). A Folder held for it
  // elsewhere is closed first: on Windows a held folder cannot go.
  Result<bool> remove_folder(const std::filesystem::path& name, const FileId& expected) const;
  // Removes the empty folder `name`.
  Result<void> remove_empty(const std::filesystem::path& name) const;
  // Moves the entry `name` of this folder to `to` in `into` (this folder or another held one).
  Result<void> move(const std::filesystem::path& name, const Folder& into,
                    const std::filesystem::path& to) const;
  // Takes the right to write away from everyone but the owner (close_folder_to_others).
  Result<void> close_to_others() const;

 private:
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::filesystem::path path_;
  FileId id_;
};

}  // namespace vq::platform
