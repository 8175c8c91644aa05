#include "recorder/finish/workspace_submit.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "base/text/path_text.hpp"
#include "git/credentials.hpp"
#include "git/push.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/workspace/observer.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/log.hpp"
#include "session/http.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLeftOutMiB = 32;
constexpr std::uint16_t kConflict = 409;

}  // namespace

std::optional<git::ShadowTarget> shadow_target(const ObserverPart& state) {
  if (!state.observer_base) return std::nullopt;
  git::ShadowTarget target;
  target.session_id = state.session;
  target.session_dir = state.session_dir;
  target.workspace = state.observer_base->workspace;
  if (const schema::ObserverSpec* spec = state.manifest->observer_by_id("workspace")) {
    target.ignore = git::ignore_list(spec->config);
  }
  return target;
}

bool final_snapshot(ObserverPart& state, std::vector<std::string>& warnings) {
  const session::ObserverState* observer = state.record.observer("workspace");
  if (!observer || observer->status == session::ObserverStatus::Failed) return true;
  // Without git there are no snapshots, as the consent and the observer's line said.
  if (!observers::workspace::snapshots_on()) return true;
  std::optional<git::ShadowTarget> target = shadow_target(state);
  if (!target) return true;
  std::string problem;
  try {
    auto pending = state.blocking->submit(
        [t = std::move(*target)] { return git::shadow_snapshot(t, git::kFinalReason); });
    const bool ended = wait::await(
        state.steady(), state.steady().after(kSnapshotPatience), *state.wake,
        [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!ended) {
      warnings.push_back("final snapshot: still running after " + snapshot_patience_text());
      log_line(warnings.back());
      return false;
    }
    auto snapshot = pending.get();
    if (snapshot) {
      if (!*snapshot) return true;
      const json::Value& payload = (*snapshot)->payload;
      if (auto left = payload.find("left_out"); left != payload.end() && left->is_array()) {
        std::vector<std::string> paths;
        for (const json::Value& path : *left) {
          if (path.is_string()) paths.push_back(path.get<std::string>());
        }
        warnings.push_back("the final snapshot left out " + std::to_string(paths.size()) + " " +
                           (paths.size() == 1 ? "path" : "paths") +
                           " git could not add: " + join(paths, ", "));
        log_line(warnings.back());
      }
      ingest(state, std::move(**snapshot), /*own=*/true);
      return true;
    }
    problem = with_causes(snapshot.error());
  } catch (const std::exception& e) {
    problem = std::string("the snapshot task failed: ") + e.what();
  }
  log_line("final snapshot: " + problem);
  warnings.push_back("final snapshot: " + problem);
  return true;
}

WorkspaceRefresh refresh_workspace_access(SessionPart& state) {
  const session::SessionRecord& record = state.record;
  if (record.offline || !record.api || !record.credential) return WorkspaceRefresh::Unchanged;
  auto fresh =
      state.services.fetch_workspace_access(*record.api, state.session, *record.credential);
  if (!fresh) {
    const auto* failure = fresh.error().find<session::http::ApiFailure>();
    if (failure && failure->status == kConflict) return WorkspaceRefresh::Closed;
    log_line("workspace token refresh: " + with_causes(fresh.error()));
    return WorkspaceRefresh::Unchanged;
  }
  state.record.workspace_access = std::move(*fresh);
  save_record(state);
  return WorkspaceRefresh::Fresh;
}

std::vector<fs::path> installed_paths(const fs::path& session_dir) {
  std::vector<fs::path> out;
  auto text = observers::InstallTxn::read_file(session_dir / "install.json");
  if (!text) return out;
  auto txn = observers::InstallTxn::from_json(*text);
  if (!txn) return out;
  for (const observers::UndoStep& step : txn->steps()) {
    if (const auto* restore = std::get_if<observers::RestoreFile>(&step)) {
      out.push_back(restore->path);
    } else if (const auto* custom = std::get_if<observers::CustomStep>(&step)) {
      if (!custom->data.is_object()) continue;
      auto path = custom->data.find("path");
      if (path != custom->data.end() && path->is_string()) {
        out.push_back(path_from_text(path->get<std::string>()));
      }
    }
  }
  return out;
}

void finish_workspace(ObserverPart& state, std::vector<std::string>& warnings, bool record_events) {
  const session::SessionRecord& record = state.record;
  if (!record.workspace || !record.workspace_access) return;
  const fs::path workspace = *record.workspace;
  schema::WorkspaceCredential credential = *record.workspace_access;

  auto report = [&](std::string text) {
    if (record_events) {
      ingest(state, schema::health_envelope("workspace", schema::HealthStatus::Degraded, text,
                                            state.now()));
    }
    warnings.push_back(std::move(text));
  };

  switch (refresh_workspace_access(state)) {
    case WorkspaceRefresh::Closed:
      report(std::string(kWorkspaceClosed));
      return;
    case WorkspaceRefresh::Fresh:
      credential = *record.workspace_access;
      break;
    case WorkspaceRefresh::Unchanged:
      break;
  }

  const std::vector<fs::path> installed = installed_paths(state.session_dir);
  auto pushed = state.services.push_workspace(installed, workspace, credential);
  if (!pushed && git::is_token_refused(pushed.error()) &&
      refresh_workspace_access(state) == WorkspaceRefresh::Fresh) {
    pushed = state.services.push_workspace(installed, workspace, *record.workspace_access);
  }
  if (!pushed) {
    report(std::string(schema::events::kPushFailedPrefix) + with_causes(pushed.error()));
    return;
  }
  if (!pushed->commit.left_out.empty()) {
    report(std::string(schema::events::kLeftOutPrefix) + std::to_string(kLeftOutMiB) +
           " MiB): " + join(pushed->commit.left_out, ", "));
  }
  if (!pushed->commit.unread.empty()) {
    std::vector<std::string> named;
    for (const git::UnreadFile& file : pushed->commit.unread)
      named.push_back(file.path + " (" + file.reason + ")");
    report(std::string(schema::events::kUnreadPrefix) + join(named, ", "));
  }
  if (record_events) {
    json::Value data = json::Value::object();
    data["commit"] = pushed->new_id;
    data["message"] = "final workspace pushed to " + pushed->ref + " (" +
                      std::to_string(pushed->objects) + " objects)";
    ingest(state, system_envelope("vcs.commit", std::move(data), state.now()));
  }
}

}  // namespace vq::recorder
