#include "recorder/finish.hpp"

#include <nlohmann/json.hpp>

#include "observers/workspace/index_file.hpp"
#include "platform/process.hpp"
#include "recorder/intake.hpp"
#include "recorder/log.hpp"
#include "recorder/observers.hpp"
#include "recorder/spool.hpp"
#include "recorder/status_refresh.hpp"
#include "recorder/workspace_submit.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;
using session::SessionPhase;

// How long the finish waits for a spool file that another process keeps locked.
constexpr std::chrono::seconds kLockedSpoolPatience{5};

std::string cleanup_line(const std::vector<std::string>& problems) {
  return problems.empty() ? std::string() : "\nCleanup problems: " + join(problems, "; ");
}

ControlResult answer(bool ok, std::string message) {
  return ControlResult{std::string(), ok, std::move(message), std::nullopt, nullptr};
}

void set_phase(RecorderState& state, SessionPhase phase) {
  (void)state.record.set_phase(phase, *state.services.clock);
}

// The record as another process may have left it; the in-memory one stays when it cannot be
// read, and a reloaded one keeps the recording start this process knows.
void reload_record(RecorderState& state) {
  auto loaded = session::SessionRecord::load(session::paths::state_file(state.home, state.session));
  if (!loaded) return;
  std::optional<time::Instant> started = state.record.recording_started_at;
  state.record = std::move(*loaded);
  if (!state.record.recording_started_at) state.record.recording_started_at = started;
}

bool bundle_on_disk(const session::SessionRecord& record) {
  if (!record.bundle) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(record.bundle->path, ec);
  return !ec && fs::exists(st);
}

ControlResult discard(RecorderState& state) {
  // Nothing may reach the backend once the recording is being thrown away.
  if (state.uploader) {
    (void)state.uploader->stop_and_take();
    state.uploader.reset();
  }
  // An observer task still at work (a workspace snapshot in flight) would write into the
  // recording again after it is removed.
  stop_observers(state);
  (void)state.pipeline.sync();
  set_phase(state, SessionPhase::Aborted);
  save_record(state);
  for (std::string_view name :
       {std::string_view("journal.ndjson"), std::string_view("bundle.tar.gz"),
        std::string_view("snapshot.bundle"), std::string_view("intake.ndjson"),
        observers::workspace::kIndexFileName}) {
    std::error_code ec;
    fs::remove(state.session_dir / name, ec);
  }
  std::error_code ec;
  fs::remove_all(state.session_dir / "shadow.git", ec);
  std::vector<std::string> problems = remove_hooks(state);
  if (problems.empty()) set_phase(state, SessionPhase::Cleaned);
  save_record(state);
  refresh_status(state);
  return answer(problems.empty(), "Session " + state.session +
                                      " aborted; the local record was discarded." +
                                      cleanup_line(problems));
}

// The manifest as the bundle carries it: no null anywhere in an observer's configuration.
schema::Manifest bundle_manifest(const schema::Manifest& manifest) {
  schema::Manifest copy = manifest;
  for (schema::ObserverSpec& spec : copy.observer) {
    if (spec.config.is_null()) spec.config = json::Value::object();
    strip_nulls(spec.config);
  }
  return copy;
}

// Closes the journal and writes the bundle: "session.end", the held records dropped, the
// status refreshed, the shadow repository bundled and the session bundle written.
Result<session::BundleRef> close_and_write(RecorderState& state, std::string_view reason,
                                           std::vector<std::string>& warnings) {
  json::Value data = json::Value::object();
  data["reason"] = std::string(reason);
  ingest(state, system_envelope("session.end", std::move(data), state.now()));
  if (auto dropped = state.pipeline.drop_pending(); !dropped) {
    warnings.push_back("journal: " + dropped.error().message());
  } else if (auto settled = state.intake.rewrite({}); !settled) {
    log_line("intake file: " + with_causes(settled.error()));
  }
  refresh_status(state);
  const std::optional<fs::path> snapshot = bundle_shadow(state.session_dir);
  const schema::Manifest manifest = bundle_manifest(state.record.manifest);
  VQ_ASSIGN(pipeline::BundleRef written,
            state.pipeline.finish(state.session_dir / "bundle.tar.gz", &manifest, snapshot));
  return session::BundleRef{written.path, written.bytes, written.sha256};
}

std::string record_link_from_call(const std::string& call_url) {
  const std::string from = "/session#";
  std::string link = call_url;
  if (auto at = link.find(from); at != std::string::npos) link.replace(at, from.size(), "/record#");
  return link;
}

bool shows_record_link(const session::SessionRecord& record, bool aborted) {
  return !aborted && !record.offline && record.api &&
         record.manifest.profile != schema::Profile::Vm;
}

ControlResult completed(RecorderState& state, bool aborted, const session::BundleRef& bundle,
                        std::string receipt, std::vector<std::string> warnings) {
  state.record.receipt = receipt;
  state.record.error.reset();
  set_phase(state, SessionPhase::Uploaded);
  save_record(state);
  std::vector<std::string> problems = remove_hooks(state);
  warnings.insert(warnings.end(), problems.begin(), problems.end());
  if (problems.empty()) set_phase(state, SessionPhase::Cleaned);
  save_record(state);
  refresh_status(state);
  const derive::SessionSummary summary = *state.pipeline.summary();

  std::string message =
      "Session " + state.session + " " + (aborted ? "stopped and uploaded" : "submitted") + ".";
  if (!warnings.empty()) message += "\nWarnings: " + join(warnings, "; ");

  std::optional<std::string> link;
  if (shows_record_link(state.record, aborted)) {
    if (state.record.call_url) {
      link = record_link_from_call(*state.record.call_url);
    } else if (state.record.credential) {
      auto fetched = state.services.fetch_record_link(*state.record.api, state.session,
                                                      *state.record.credential);
      if (fetched) {
        link = std::move(*fetched);
      } else {
        log_line("record link: " + with_causes(fetched.error()));
      }
    }
    message += link ? "\nYour record and scorecard: " + *link
                    : "\nRun `vantorque record` later for a link to your record and scorecard.";
  }

  json::Value data = json::Value::object();
  data["bundle"] = bundle.path.string();
  data["bundle_sha256"] = bundle.sha256;
  data["record_link"] = link ? json::Value(*link) : json::Value(nullptr);
  data["summary"] = summary.to_value();
  return ControlResult{std::string(), true, std::move(message), std::move(receipt),
                       std::move(data)};
}

ControlResult failed_delivery(RecorderState& state, std::string failure) {
  state.record.error = failure;
  save_record(state);
  // `current` stays: the answer tells the candidate to run `vantorque submit` again, which
  // finds the session through it.
  std::vector<std::string> problems = remove_hooks(state, /*clear_current=*/false);
  return answer(false, "The session ended but the upload did not complete: " + failure +
                           "\nEverything is kept in " + state.session_dir.string() +
                           ". Run `vantorque submit` again to retry the upload." +
                           cleanup_line(problems));
}

}  // namespace

std::optional<fs::path> bundle_shadow(const fs::path& session_dir) {
  const fs::path shadow = session_dir / "shadow.git";
  const fs::path bundle = session_dir / "snapshot.bundle";
  std::error_code ec;
  if (!fs::exists(shadow, ec)) return std::nullopt;
  platform::RunCommand git;
  git.program = "git";
  git.args = {"--git-dir", shadow.string(), "bundle", "create",
              "--quiet",   bundle.string(), "--all"};
  git.max_output = 64 << 10;  // read and dropped: only the exit status counts
  Result<platform::RunResult> ran = platform::run(git);
  if (!ran || !ran->success()) return std::nullopt;
  return bundle;
}

void strip_nulls(json::Value& value) {
  if (value.is_array()) {
    json::Value kept = json::Value::array();
    for (json::Value& item : value) {
      if (item.is_null()) continue;
      strip_nulls(item);
      kept.push_back(std::move(item));
    }
    value = std::move(kept);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_null()) {
        it = value.erase(it);
      } else {
        strip_nulls(*it);
        ++it;
      }
    }
  }
}

std::vector<std::string> remove_hooks(RecorderState& state, bool clear_current) {
  std::vector<std::string> problems;
  auto undone = state.services.uninstall(state.session_dir);
  if (undone) {
    problems = std::move(*undone);
  } else {
    problems.push_back(with_causes(undone.error()));
  }
  if (clear_current) session::paths::clear_current(state.home, state.session);
  return problems;
}

ControlResult fail_finish(RecorderState& state, std::string message) {
  state.record.error = message;
  save_record(state);
  // Not the candidate's failure (a full disk, say): the session stays current and finishing,
  // and whatever the journal could not take yet waits in the spool file, so that `submit`
  // retries the finish once the cause is gone.
  spool_unjournalled(state);
  std::vector<std::string> problems = remove_hooks(state, /*clear_current=*/false);
  return answer(false, std::move(message) + "\nEverything is kept in " +
                           state.session_dir.string() + ". Run `vantorque submit` again to retry." +
                           cleanup_line(problems));
}

ControlResult finish(RecorderState& state, std::string_view reason, bool upload) {
  state.stopping = true;
  reload_record(state);
  const bool aborted = reason == "aborted";
  const bool resumable =
      state.record.phase == SessionPhase::Finishing && bundle_on_disk(state.record);
  const SessionPhase phase = state.record.phase;
  if ((phase == SessionPhase::Recording || phase == SessionPhase::Finishing) &&
      (upload || !aborted)) {
    set_phase(state, SessionPhase::Finishing);
  }
  state.record.end_reason = std::string(reason);
  save_record(state);

  // What is still on its way in belongs to the recording: what an earlier recorder held, lines
  // the pipe had taken, what the observers sent before they were stopped, and the spool.
  take_in_intake_file(state);
  take_in_flight(state);
  abort_observers(state);
  const DrainLeft left =
      drain_spool(state, upload ? kLockedSpoolPatience : std::chrono::seconds(0));

  if (!upload) return discard(state);

  std::vector<std::string> warnings;
  if (left.lines > 0) {
    warnings.push_back(std::to_string(left.lines) +
                       " spooled line(s) could not be taken in: their spool file is locked by "
                       "another process");
    log_line(warnings.back());
  }
  session::BundleRef bundle;
  if (resumable) {
    if (!aborted) finish_workspace(state, warnings, /*record_events=*/false);
    bundle = *state.record.bundle;
  } else {
    final_snapshot(state, warnings);
    if (!aborted) finish_workspace(state, warnings, /*record_events=*/true);
    auto written = close_and_write(state, reason, warnings);
    if (!written) {
      return fail_finish(state, "writing the bundle failed: " + with_causes(written.error()));
    }
    bundle = std::move(*written);
    state.record.bundle = bundle;
    save_record(state);
  }

  if (state.record.offline || !state.record.api) {
    return completed(state, aborted, bundle, "local:" + bundle.sha256, std::move(warnings));
  }
  auto receipt = state.services.final_upload(state, bundle.path, reason);
  if (!receipt) return failed_delivery(state, with_causes(receipt.error()));
  return completed(state, aborted, bundle, std::move(*receipt), std::move(warnings));
}

Result<ControlResult> finish_foreground(const session::DataHome& home, std::string_view session_id,
                                        std::string_view reason, bool upload, Services services) {
  VQ_ASSIGN(RecorderState state, open_state(home, session_id, std::move(services)));
  return finish(state, reason, upload);
}

Result<ControlResult> run_finish(const session::DataHome& home, std::string_view session_id,
                                 std::string_view reason, bool upload) {
  return finish_foreground(home, session_id, reason, upload);
}

}  // namespace vq::recorder
