// The install transaction: every change that arming a session makes outside the session
// directory is first recorded as an undo step and saved to `install.json`, so the change can be
// undone later (also by another process, after a crash) by rolling the transaction back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "observers/observer.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::observers {

// The file held exactly `previous` before the change; none: it did not exist.
struct RestoreFile {
  std::filesystem::path path;
  std::optional<std::string> previous;

  friend bool operator==(const RestoreFile&, const RestoreFile&) = default;
};

// The directory did not exist before the change. Recursive: removed with everything in it;
// otherwise only what is empty goes (see prune_empty_dirs).
struct RemoveDir {
  std::filesystem::path path;
  bool recursive = false;

  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
};

// A change only its observer knows how to undo; `data` goes back unchanged to that observer's
// `uninstall`.
struct CustomStep {
  std::string observer;
  json::Value data;

  friend bool operator==(const CustomStep&, const CustomStep&) = default;
};

using UndoStep = std::variant<RestoreFile, RemoveDir, CustomStep>;

// What a step does, as problem texts say it ("could not {it}: {error}"): the path and the
// observer, on one line, but never the content it holds (a previous file text or custom data
// may carry the user's tokens), e.g. "remove /w/.git/info/exclude, which was not there before".
std::string describe_step(const UndoStep& step);

class InstallTxn {
 public:
  // An empty transaction bound to no file: saving it does nothing.
  InstallTxn() = default;

  // install.json holds the former content of a few settings files (each within
  // util::kMaxSettingsBytes); a larger one is none of the program's.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;
  // The bytes of the transaction file at `path`, read as a file of the program's own (a link
  // there is refused) and at most kMaxFileBytes; the bare OS error.
  static Result<std::string> read_file(const std::filesystem::path& path,
                                       platform::FileOps& ops = platform::real_file_ops());

  // Opens the transaction saved at `path` (an empty one when the file is missing, empty or only
  // white space), binds it to `path` and saves it at once, so the file exists from now on.
  // Errors: "read {path}", "parse {path}" (the file is left as it was), or the save's.
  static Result<InstallTxn> load(const std::filesystem::path& path,
                                 platform::FileOps& ops = platform::real_file_ops());

  // The `install.json` form: {"steps": [...]} pretty-printed, each step "op" first. Fails with
  // "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
  Result<std::string> to_json() const;
  // Reads the `install.json` form strictly: "steps" once, each step's "op" one of the three
  // kinds with its fields, nesting within the reader's budget, nothing after the value.
  static Result<InstallTxn> from_json(std::string_view text);

  // Writes the transaction to its bound path (creating the session directory when missing),
  // flushed with its folder. Without a bound path nothing happens.
  Result<void> save();

  // Appends `step` and saves; the step stays appended when the save fails.
  Result<void> push(UndoStep step);

  // Creates `dir` with its missing ancestors, first recording the top-most directory it will
  // create (not recursive) and saving. An existing directory records nothing. Error: the save's,
  // or "create {dir}" (the step stays recorded).
  Result<void> create_dir_all(const std::filesystem::path& dir);

  // Writes `contents` to `path`, first creating its parent through create_dir_all and recording
  // the file's current text (none when missing) and saving. Errors: read_text_if_exists's (the
  // file untouched, nothing recorded for it), the save's, write_atomic's.
  Result<void> write_file(const std::filesystem::path& path, std::string_view contents);

  // Undoes every step, last first; a step whose undoing fails stays (in recording order) for a
  // later rollback. Saves after every step and at the end. Returns one problem text per failed
  // step, newest first ("{step}: {error chain}"), then "save install txn: {error}" when the final
  // save failed; empty when everything was undone and saved. Never fails as a whole.
  std::vector<std::string> rollback(const ObserverList& observers);

  const std::vector<UndoStep>& steps() const { return steps_; }
  // Whether the steps were rolled back while the session goes on (a clean-up after its recorder
  // died), so that its next start installs them again. Written as "undone": true after "steps"
  // while set; a file without it reads as not undone.
  bool undone() const { return undone_; }
  void set_undone(bool undone) { undone_ = undone; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The file operations every write of the transaction goes through; observers that write
  // inside the transaction use them too.
  platform::FileOps& ops() const { return *ops_; }

 private:
  Result<void> undo(const UndoStep& step, const ObserverList& observers);

  std::vector<UndoStep> steps_;
  bool undone_ = false;
  std::optional<std::filesystem::path> path_;
  platform::FileOps* ops_ = &platform::real_file_ops();
};

namespace util {

// Removes every empty directory at and below `dir`, deepest first, never following a link or a
// junction (told by `links`, link_info by default); a directory holding a file or a link stays
// (its empty subdirectories still go). True when `dir` no longer exists afterwards.
bool prune_empty_dirs(const std::filesystem::path& dir, const platform::LinkInfo& links = {});

}  // namespace util

}  // namespace vq::observers
