#include "start/workspace_claim.hpp"

#include <chrono>
#include <optional>

#include "base/crypto.hpp"
#include "base/exit.hpp"
#include "base/sync/wait.hpp"
#include "base/text/path_rules.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_match.hpp"
#include "platform/system.hpp"
#include "session/record.hpp"

namespace vq::start {
namespace {

// How long a start waits for another start that is preparing the same workspace.
constexpr auto kWorkspacePatience = std::chrono::seconds(60);
constexpr auto kWorkspacePoll = std::chrono::milliseconds(100);

}  // namespace

namespace workspace_claim {

// `path` with the short (8.3) names of the folders it lies in expanded: the deepest folder on
// the way that exists is asked for its long name, and the names after it, not made yet, are
// kept.
std::filesystem::path with_long_names(const std::filesystem::path& path) {
  std::filesystem::path rest;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    if (Result<std::filesystem::path> named = platform::long_path_name(at)) {
      return rest.empty() ? std::move(*named) : *named / rest;
    }
    if (at == at.parent_path()) break;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
  }
  return path;
}

}  // namespace workspace_claim

std::string folder_key(const std::filesystem::path& dir) {
  const std::filesystem::path absolute =
      workspace_claim::with_long_names(session::paths::absolute_dir(dir).lexically_normal());
  std::string key = path_compare_key(path_lossy(absolute), platform::kPathRules);
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

Result<WorkspaceClaim> claim_workspace(const session::DataHome& home, std::string_view id,
                                       const std::filesystem::path& workspace,
                                       const wait::SteadyClock& clock) {
  using session::SessionPhase;
  const std::string key = folder_key(workspace);
  const std::filesystem::path run = session::paths::run_dir(home);
  VQ_TRY(platform::create_private_dirs(run));
  const std::string stem = "workspace-" + crypto::sha256_hex(key).substr(0, 16);
  const std::filesystem::path owner = run / path_from_text(stem + ".owner");
  std::optional<platform::FileLock> lock;
  std::optional<Error> failed;
  wait::poll_until(clock, clock.after(kWorkspacePatience), wait::Backoff::fixed(kWorkspacePoll),
                   [&] {
                     auto taken =
                         platform::FileLock::try_acquire(run / path_from_text(stem + ".lock"));
                     if (!taken) {
                       failed = std::move(taken).error();
                     } else {
                       lock = std::move(*taken);
                     }
                     return failed.has_value() || lock.has_value();
                   });
  if (failed) return std::move(*failed);
  if (!lock) {
    auto text = platform::read_file(owner, platform::kMaxValueFileBytes);
    const std::string other(text ? utf8::trim(*text) : std::string_view());
    return Exit::make(
        exit_code::kError,
        "Another `vantorque start`" +
            (session::paths::is_session_id(other) ? " (session " + other + ")" : std::string()) +
            " is preparing " + path_lossy(workspace) +
            ". Wait for it to finish, or start in another folder with --dir.");
  }
  (void)platform::write_atomic(owner, std::string(id));
  for (const std::string& other : session::paths::list_sessions(home)) {
    if (other == id) continue;
    auto stored = session::SessionRecord::load(session::paths::state_file(home, other));
    if (!stored.ok() || !stored->workspace) continue;
    if (stored->phase != SessionPhase::Armed && stored->phase != SessionPhase::Recording) continue;
    // Another drive letter or share for the folder has another key: the folder's identity
    // tells.
    if (folder_key(*stored->workspace) != key &&
        !platform::same_folder(*stored->workspace, workspace)) {
      continue;
    }
    return Exit::make(exit_code::kError,
                      "Session " + other + " is already recording in " + path_lossy(workspace) +
                          ". `vantorque status --session " + other +
                          "` shows what is captured; submit or abort it first, or start in "
                          "another folder with --dir.");
  }
  return WorkspaceClaim{std::move(*lock)};
}

}  // namespace vq::start
