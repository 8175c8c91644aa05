// Files the browser observer writes outside the session (the host wrapper, the host manifests,
// the active-browser pointer) are shared by every session of the user: the undo of one session
// must not take back what a later session wrote over them, and the last session to end must not
// leave them behind. So each write is recorded as a custom step holding the earlier text and the
// SHA-256 of the text written, and is undone only while the file still holds that text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "observers/install/install_txn.hpp"

namespace vq::browser::owned_file {

inline constexpr std::string_view kOp = "restore_owned_file";

struct WriteOptions {
  // 0755: the browser runs the wrapper directly.
  bool executable = false;
  // A file every session writes alike (the wrapper, the host manifests) serves whichever
  // session the pointer at `pointer` names: its undo leaves it while that is another live
  // session (see native_host::is_live).
  std::optional<std::filesystem::path> pointer;
  std::string session;
  // The file is the active-browser pointer, written for `session`, 0600 (its earlier mode not
  // kept).
  bool is_pointer = false;

  static WriteOptions for_pointer(std::string session) {
    WriteOptions options;
    options.session = std::move(session);
    options.is_pointer = true;
    return options;
  }
};

// Records the step (observer "browser"; data {op, path, previous_text, written_sha256, and
// pointer and session for a shared file, or role "pointer" and session for the pointer}), then
// writes `contents` atomically. The parent directory must exist.
Result<void> write(observers::InstallTxn& txn, const std::filesystem::path& path,
                   std::string_view contents, const WriteOptions& options = {});

// Undoes one such step: a file that is gone counts as undone; a file that no longer holds the
// text written, or a shared file while the pointer names another live session, is another
// session's and stays. A shared file that no live session uses goes (its path is the
// program's own, so an earlier text there was an earlier session's); a pointer whose earlier
// text names another session that is not live goes too. Otherwise the earlier text comes back,
// or the file goes when there was none.
Result<void> undo(const json::Value& data);

// Removes `path` (a file that is gone counts as removed), then each folder above it that is left
// empty, up to but not including `home`.
Result<void> remove_unused(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace vq::browser::owned_file
