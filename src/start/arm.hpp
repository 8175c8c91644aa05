// The observers of a session: which ones it arms (the plan), arming them inside the session's
// install transaction, judging whether they are good enough to record, and undoing what the
// transaction recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "observers/observer.hpp"
#include "schema/manifest/manifest.hpp"
#include "schema/wire/api.hpp"
#include "session/entries.hpp"

namespace vq::start::arm {

// The seven observers, always in this order: claude-code, codex, cursor, workspace, shell,
// browser, mcp (those this build has). A new list on every call.
observers::ObserverList observer_registry();
// The registry's observer with exactly this id, or null.
observers::ObserverHandle observer_by_id(std::string_view id);

// One entry of a session's plan: a manifest entry, or one the plan adds by itself.
struct PlannedObserver {
  schema::ObserverSpec spec;
  bool implicit = false;
};

// The manifest's observers in manifest order, then, outside the browser profile, `shell` and
// `mcp` unless the manifest lists them (not required, no group, null config).
std::vector<PlannedObserver> observer_plan(const schema::Manifest& manifest);

// What start knows of a session when it arms it.
struct ArmContext {
  std::string session;
  std::filesystem::path workspace;
  std::filesystem::path home;  // the user's home directory
  std::filesystem::path session_dir;
  std::filesystem::path exe;
  std::string socket;  // the control endpoint
  std::filesystem::path spool;
  std::shared_ptr<const schema::Manifest> manifest;
  time::Instant started_at;

  observers::ObserverContext observer_context(const schema::ObserverSpec& spec) const;
};

// Detects and installs every planned observer inside the transaction of install.json in the
// session directory, then lists the files the session added inside a git workspace in its
// .git/info/exclude. One state per plan entry, in plan order; an observer that is missing,
// unavailable or fails to install is recorded in its state. Fails only with "open install
// transaction" when the transaction cannot be opened.
Result<std::vector<session::ObserverState>> arm_observers(const ArmContext& ctx);

// The exclude lines for those paths that lie in the workspace (not under its .git), in order.
std::vector<std::string> exclude_patterns(const std::vector<std::filesystem::path>& paths,
                                          const std::filesystem::path& workspace);
// "/" and the relative path's components joined by "/", each with " !#*?[\]" escaped.
std::string exclude_pattern(const std::filesystem::path& relative);

// The problems that stop a start: each required observer that does not work, then each group
// (by name) none of whose members works. After the self-test an observer works only when its
// canary came through.
std::vector<std::string> evaluate_self_tests(const std::vector<session::ObserverState>& states,
                                             bool after_self_test);

// Rolls back the session's install transaction; the problems of the steps that could not be
// undone (they stay recorded). Nothing to do without install.json; any other failure to read
// or open it is an error, so a caller never takes an unreadable transaction for an empty one.
Result<std::vector<std::string>> uninstall(const std::filesystem::path& session_dir);

// Rolls the transaction back as `uninstall` does for a session that goes on (its recorder is
// gone, but it may be started again), and records in install.json that its steps were undone,
// so that its next start installs them again. Nothing is recorded when there were no steps.
Result<std::vector<std::string>> undo_for_resume(const std::filesystem::path& session_dir);
// Whether install.json records that its steps were undone for a session that goes on; false
// when it is missing or does not read. Arming again clears it.
bool steps_undone(const std::filesystem::path& session_dir);

// The paths the transaction names (restore steps and custom steps with a path), in step order;
// empty on any failure.
std::vector<std::filesystem::path> installed_paths(const std::filesystem::path& session_dir);
// How many steps install.json holds: 0 when it is missing or holds no list of steps; "read
// {path}" when something there cannot be read (a file far too large, a FIFO, a link).
Result<std::size_t> install_steps(const std::filesystem::path& session_dir);

// "{m} min" below an hour, "{h} h" on the hour, else "{h} h {m} min"; seconds dropped.
std::string duration_text(std::uint64_t seconds);

// The consent text of a session: what its observers record in its workspace, where the record
// goes (none: it stays on this computer), and the session's disclosure.
std::string session_consent_text(const schema::Manifest& manifest,
                                 const std::vector<schema::ObserverSpec>& observers,
                                 const std::filesystem::path& workspace,
                                 const std::optional<std::string>& upload_to, bool live,
                                 const std::optional<schema::Disclosure>& disclosure);

}  // namespace vq::start::arm
