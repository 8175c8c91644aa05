// The finish's workspace steps: the final snapshot into the private shadow repository, and the
// final workspace submit (commit and push to the session fork with a fresh credential).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/shadow.hpp"
#include "recorder/state.hpp"
#include "schema/events/submit_health.hpp"
#include "schema/wire/api.hpp"

namespace vq::recorder {

// The texts the final workspace submit reports.
inline constexpr std::string_view kWorkspaceClosed = schema::events::kWorkspaceClosed;

// What the shadow repository snapshots for the session: its workspace with the ignore list of
// the workspace observer's configuration. None without a workspace.
std::optional<git::ShadowTarget> shadow_target(const ObserverPart& state);

// The final shadow snapshot of a session whose workspace observer did not fail; it runs on the
// blocking pool and is waited for, up to kSnapshotPatience. Its record is ingested; a failure
// becomes the warning (and log line) "final snapshot: {error}". False when it was still running
// at the end of the wait (which is warned of too): its git may still write into the shadow
// repository.
bool final_snapshot(ObserverPart& state, std::vector<std::string>& warnings);

// The outcome of asking the backend for a fresh workspace credential.
enum class WorkspaceRefresh {
  Fresh,      // a new credential is in the record (and saved)
  Unchanged,  // offline, no backend credential, or a failure other than 409: keep the old one
  Closed,     // the backend answered 409: the session's workspace is closed
};

// Renews the record's `workspace_access`; a failure other than 409 is logged ("workspace token
// refresh: {error}").
WorkspaceRefresh refresh_workspace_access(SessionPart& state);

// The files the session's install transaction wrote (the path of every restore step and the
// "path" of every observer step that names one), in step order; empty when install.json is
// missing or does not read.
std::vector<std::filesystem::path> installed_paths(const std::filesystem::path& session_dir);

// Commits and pushes the final workspace of a session with a workspace credential, leaving the
// installed files out; a push the git server refuses for its token is tried once more with a
// fresh credential. Every problem is appended to `warnings` (and, with `record_events`,
// journalled as degraded workspace health); a successful push journals "vcs.commit". Never
// fails.
void finish_workspace(ObserverPart& state, std::vector<std::string>& warnings, bool record_events);

}  // namespace vq::recorder
