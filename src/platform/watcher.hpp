// File-system change notices: watches on directories, and a thread of the watcher's own that
// hands every change under a watched directory to one handler, with the paths it concerns.
//
// Watches are per directory. A recursive watch covers the directory and every real directory
// below it (symbolic links are not followed), and keeps covering directories that are created or
// moved into the tree later; for such a new directory the watcher also reports what it already
// holds, since files may appear in it before its own watch is in place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace vq::platform {

enum class WatchKind {
  kCreated,    // a file or directory appeared
  kModified,   // a file's content or attributes changed, or a writer closed it
  kRemoved,    // a file or directory was deleted (also a watched directory itself)
  kMovedFrom,  // renamed away from this path (Windows reports a move out of every watched
               // folder as kRemoved)
  kMovedTo,    // renamed to this path
  kOverflow,   // the system dropped notices; anything may have changed (no paths). The
               // recursive watches are renewed before it is reported, so directories made
               // meanwhile are watched from then on.
};

struct WatchEvent {
  WatchKind kind = WatchKind::kModified;
  std::vector<std::filesystem::path> paths;  // below the path a watch was added with
  bool is_dir = false;                       // the path names a directory
};

enum class Recursion { kFlat, kRecursive };

// Owns the system watch handle and the thread that reads it. The handler runs on that thread,
// one notice at a time; a failure to read notices reaches it as an error, after which no more
// notices come. The handler may add and remove watches, but must not destroy the watcher.
class Watcher {
 public:
  using Handler = std::function<void(const Result<WatchEvent>&)>;

  // Fails when the system refuses a watch handle (the bare OS error).
  static Result<std::unique_ptr<Watcher>> create(Handler handler);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `dir` (and, recursively, the directories below it). Fails with "watch {dir}" around
  // the OS error when `dir` itself cannot be watched; a directory below it that cannot be is
  // passed over. Adding a directory that is watched already changes nothing but the recursion.
  Result<void> add(const std::filesystem::path& dir, Recursion recursion);
  // Ends the watch of `dir` and every watch below it; unknown directories are no error.
  void remove(const std::filesystem::path& dir);
  // Whether `dir` carries a watch now (a watched directory that was deleted no longer does).
  bool watching(const std::filesystem::path& dir) const;

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::platform
