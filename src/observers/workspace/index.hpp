// What the workspace watcher knows of the candidate's files: the index of regular files with
// their size, modification time and (for small files) digest, the initial scan that fills it,
// and the turning of a settle window's changed paths into file-change records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "platform/files.hpp"

namespace vq::git {
struct SnapshotFiles;
}

namespace vq::observers::workspace {

// Files of this size and more are compared by size and modification time only, never read.
inline constexpr std::uint64_t kHashLimitBytes = 1024 * 1024;
// The initial scan stops at this many indexed files; later changes add entries without limit.
inline constexpr std::size_t kMaxIndexedFiles = 50000;

// What the watcher knows of one regular file.
struct FileState {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // nanoseconds since the epoch
  std::optional<std::array<std::uint8_t, 32>> sha256;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The watcher's private state. `files` is keyed by relative path text and kept in byte order,
// so the files below a removed directory are one contiguous range.
struct WorkspaceIndex {
  std::filesystem::path root;
  std::vector<std::string> ignore;
  std::map<std::string, FileState> files;
};

// Changed paths of one settle window, absolute, in component order.
using PendingSet = std::set<std::filesystem::path>;

// The path's components as text (invalid UTF-8 replaced by U+FFFD) joined with "/".
std::string rel_text(const std::filesystem::path& relative);

// Whether a path relative to the workspace is left out: one of its components is exactly a
// default ignored name or an `ignore` entry (whole names, not patterns), or its last component
// is ".DS_Store".
bool is_ignored(const std::filesystem::path& relative, const std::vector<std::string>& ignore);

// The state of the regular file at `path`, following symbolic links only while they resolve to
// a place inside `root`: a link that leads out of the workspace, a directory, anything that is
// not a regular file, or a path that cannot be read gives none. The digest is present only
// below kHashLimitBytes and when the contents could be read (through `ops`).
std::optional<FileState> file_state(const std::filesystem::path& root,
                                    const std::filesystem::path& path,
                                    platform::FileOps& ops = platform::real_file_ops());

// Lists the workspace depth first, without entering ignored directories or following links,
// until the stack is empty or `limit` files are indexed. Unlistable directories and unreadable
// entries are passed over. Blocks.
WorkspaceIndex scan(const std::filesystem::path& root, std::vector<std::string> ignore,
                    std::size_t limit = kMaxIndexedFiles);

// The file-change records of one settle window, in path order, with the index brought up to
// date: {type "fs_change", path, op "create"/"modify" with size and sha256 (hex or null),
// or op "delete"}. A path that no longer names a regular file deletes every indexed file at or
// below it; an unchanged file (same size and digest, or same size and time without a digest)
// gives nothing.
// The contents are read through `ops`.
std::vector<json::Value> collect_changes(WorkspaceIndex& index, const PendingSet& pending,
                                         platform::FileOps& ops = platform::real_file_ops());

// After dropped notices, which name no paths: the workspace is listed again and compared with
// the index, giving the records of everything that changed since (created and modified in path
// order, then deleted), with the index brought up to date. The walk takes up to `limit` files
// beyond those already indexed. Blocks.
std::vector<json::Value> rescan(WorkspaceIndex& index, std::size_t limit = kMaxIndexedFiles);

// After the watcher's own record of the files is lost: the index, freshly scanned, compared with
// the files of a shadow snapshot, giving the records of what changed since it (created and
// modified in path order, then deleted). A small file is compared by its contents, a large one
// by its size and whether it was written since the snapshot; a file the snapshot does not hold
// counts as created unless it is among `left_out`, the files the snapshot's ignore rules leave
// out.
std::vector<json::Value> compare_with_snapshot(const WorkspaceIndex& index,
                                               const git::SnapshotFiles& snapshot,
                                               const std::set<std::string>& left_out = {},
                                               platform::FileOps& ops = platform::real_file_ops());

}  // namespace vq::observers::workspace
