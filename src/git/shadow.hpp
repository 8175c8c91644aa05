// Snapshots of the candidate's workspace into a private bare repository in the session
// directory (`shadow.git`, with the workspace as its work tree and an index of its own), made by
// the git program. The candidate's own repository and files are never touched.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "schema/envelope.hpp"

namespace vq::git {

// Path-component names the workspace watcher never records; all but ".git" open the shadow
// repository's exclude file.
inline constexpr std::array<std::string_view, 15> kDefaultIgnores = {
    ".git",          ".vantorque",  "target",      "node_modules", "dist",
    "build",         ".next",       "__pycache__", ".venv",        "venv",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",         ".gradle"};

// The committer address of every snapshot (never a real mailbox).
inline constexpr std::string_view kSnapshotEmail = "snapshot@vantorque.invalid";

// Variables that would point a git child at another repository; every child runs without them.
inline constexpr std::array<std::string_view, 6> kRedirectingGitVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR"};

// What a snapshot works on.
struct ShadowTarget {
  std::string session_id;
  std::filesystem::path session_dir;  // shadow.git lives here
  std::filesystem::path workspace;
  std::vector<std::string> ignore;  // extra names from the observer configuration
};

// The `ignore` strings of an observer configuration object, in order; anything else is skipped.
std::vector<std::string> ignore_list(const nlohmann::json& config);

// The exclude file written when the shadow repository is created.
std::string exclude_file(const std::vector<std::string>& ignore);

// The path text handed to git: a verbatim "\\?\" prefix is dropped, a verbatim UNC path kept.
std::string git_path_text(const std::filesystem::path& path);

struct ShortStat {
  std::uint32_t files_changed = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  friend bool operator==(const ShortStat&, const ShortStat&) = default;
};

// Reads " 3 files changed, 10 insertions(+), 2 deletions(-)"; a missing count is 0.
ShortStat parse_shortstat(std::string_view text);

// Runs git on the shadow repository (its git dir, the workspace as work tree, fixed settings:
// no hooks, no signing, no file-system monitor, no automatic gc, no line-ending conversion, the
// program's identity) in the workspace, with standard input on /dev/null. "run git" over the OS
// error when git cannot be started.
Result<platform::RunResult> run_git(const ShadowTarget& target,
                                    const std::vector<std::string>& args);
// The same with `input` on its standard input.
Result<platform::RunResult> run_git(const ShadowTarget& target,
                                    const std::vector<std::string>& args, std::string input);

// run_git that fails with "git {args}: {trimmed standard error}" on a non-zero exit and gives
// the standard output otherwise.
Result<std::string> git_ok(const ShadowTarget& target, const std::vector<std::string>& args);

// The reason of the snapshot taken when the session ends.
inline constexpr std::string_view kFinalReason = "final";

// The paths, relative to the workspace and without a trailing "/", that git's messages on
// staging name as ones it could not add (could not stat, read or index, or a nested repository
// without a commit), in the order named, each once.
std::vector<std::string> paths_git_could_not_add(std::string_view stderr_text);

// Whether git may be handed the shadow repository of `session_dir`: fine when it is missing (the
// first snapshot makes it) or a folder with no link directly in it; otherwise an error naming it
// and what to do. git follows a link there (at the folder, or at its HEAD, objects, refs, index
// or config) and would write the session's snapshots into whatever it leads to.
Result<void> check_shadow_repository(const std::filesystem::path& session_dir);

// Makes the shadow repository where it is missing (as the first snapshot would), so that a
// caller learns early whether snapshots can be taken at all. Blocks.
Result<void> prepare_shadow_repository(const ShadowTarget& target);

// Stages the whole workspace and commits it when it differs from the last snapshot, creating the
// repository on first use. Gives the snapshot envelope (source "workspace", surface watcher,
// payload {type "snapshot", commit, files_changed, insertions, deletions, reason, and
// `left_out`: the paths git could not add, sorted, when there are any}), or none when nothing
// changed. A path git cannot add is left out and the rest is staged. Snapshots of one process
// never overlap. Blocks.
Result<std::optional<schema::Envelope>> shadow_snapshot(const ShadowTarget& target,
                                                        std::string_view reason);

}  // namespace vq::git
