#include "start/self_test.hpp"

#include <algorithm>

#include "base/contexts.hpp"
#include "base/exit.hpp"
#include "base/json/json.hpp"
#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/files.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/hooks_file.hpp"
#include "observers/install/install_txn.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "recorder/control/control.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/status/status.hpp"
#include "session/delivery.hpp"
#include "session/lib.hpp"
#include "session/observer_table.hpp"
#include "session/record.hpp"
#include "start/args.hpp"
#include "start/arm.hpp"
#include "start/failure.hpp"

#include <nlohmann/json.hpp>

namespace vq::start::self_test {

namespace {

namespace fs = std::filesystem;

constexpr auto kAnswerPoll = std::chrono::milliseconds(100);
// How long a recorder that a failed self-test stops may take to answer.
constexpr auto kAbortTimeout = std::chrono::seconds(60);

// The hook command line `id`'s tool will run: the one the session's install transaction merged
// into the tool's hooks file, read back from that file. None when the transaction holds no hooks
// of `id` and never held them (a machine-managed configuration runs the hook); an error when
// they were taken back or the file no longer runs them, since then the tool runs nothing.
Result<std::optional<std::string>> installed_hook_line(const fs::path& session_dir,
                                                       std::string_view id) {
  const fs::path file = session_dir / "install.json";
  if (!platform::kind_at(file)) return std::optional<std::string>();
  VQ_ASSIGN(std::string text, observers::InstallTxn::read_file(file));
  VQ_ASSIGN(observers::InstallTxn txn, observers::InstallTxn::from_json(text));
  for (const observers::UndoStep& step : txn.steps()) {
    const auto* custom = std::get_if<observers::CustomStep>(&step);
    if (custom == nullptr || custom->observer != id || !custom->data.is_object()) continue;
    const json::Value& data = custom->data;
    auto path = data.find("path");
    auto command = data.find("command");
    if (data.value("op", "") != "unhook" || path == data.end() || !path->is_string() ||
        command == data.end() || !command->is_string()) {
      continue;
    }
    const fs::path hooks_file = path_from_text(path->get<std::string>());
    const std::string line = command->get<std::string>();
    VQ_ASSIGN(std::optional<std::string> hooks_text,
              observers::util::read_text_if_exists(hooks_file));
    if (hooks_text) {
      auto hooks = json::parse(*hooks_text);
      if (hooks.ok() && observers::util::hooks_run(std::move(*hooks), line))
        return std::optional(line);
    }
    return Error(observers::util::display_path(hooks_file) + " does not run the hook");
  }
  if (txn.undone()) return Error("its hooks were removed; `vantorque start` installs them again");
  return std::optional<std::string>();
}

}  // namespace

std::string canary_payload(const std::filesystem::path& workspace, std::string_view nonce) {
  json::Value payload = json::Value::object();
  payload["cwd"] = path_lossy(workspace);
  payload["hook_event_name"] = "VantorqueCanary";
  payload["session_id"] = "vantorque-canary";
  payload["vantorque_canary"] = std::string(nonce);
  return json::to_compact(payload);
}

Result<std::optional<platform::RunCommand>> hook_process(std::string_view id,
                                                         const std::filesystem::path& exe,
                                                         std::string_view session,
                                                         const std::filesystem::path& workspace,
                                                         const std::filesystem::path& session_dir) {
  platform::RunCommand command;
  command.cwd = workspace;
  command.max_output = 0;
  if (session::is_observer_kind(id, session::ObserverKind::kShell) ||
      session::is_observer_kind(id, session::ObserverKind::kMcp)) {
    command.program = path_bytes(exe);
    command.args = {"hook", std::string(id), "--session", std::string(session)};
    return std::optional(std::move(command));
  }
  if (session::is_observer_kind(id, session::ObserverKind::kAgent)) {
    // The tools run their hook command lines through their shell, so the self-test does too.
    VQ_ASSIGN(std::optional<std::string> installed, installed_hook_line(session_dir, id));
    std::string line;
    if (installed) {
      line = std::move(*installed);
    } else {
      VQ_ASSIGN(line, observers::util::hook_command(exe, id, session));
    }
    VQ_ASSIGN(platform::RunCommand shell, observers::util::hook_shell_process(id, std::move(line)));
    shell.cwd = std::move(command.cwd);
    shell.max_output = command.max_output;
    return std::optional(std::move(shell));
  }
  return std::optional<platform::RunCommand>();
}

Result<void> run_hook(platform::RunCommand command, std::string payload,
                      std::chrono::milliseconds timeout) {
  command.input = std::move(payload);
  command.timeout = timeout;
  auto ran = platform::run(command);
  if (!ran.ok()) return std::move(ran).error().context("run hook command");
  if (ran->timed_out) return Error("hook command timed out");
  return ok();
}

std::set<std::string> wait_for_canaries(const std::filesystem::path& session_dir,
                                        const std::vector<std::string>& ids, std::string_view nonce,
                                        std::optional<std::uint32_t> recorder_pid,
                                        std::chrono::milliseconds timeout,
                                        const wait::SteadyClock& clock) {
  std::set<std::string> seen;
  // An observer whose canary the recorder makes itself answers in the status of this start's
  // recorder; any other only with this self-test's nonce, which no earlier canary carries.
  const auto answered = [&](const recorder::DaemonStatus& status, const std::string& id) {
    const session::ObserverRow* row = session::observer_row(id);
    if (row != nullptr && row->synthetic_canary) return status.canaries.count(id) > 0;
    auto nonces = status.canary_nonces.find(id);
    return nonces != status.canary_nonces.end() &&
           std::find(nonces->second.begin(), nonces->second.end(), nonce) != nonces->second.end();
  };
  wait::poll_until(clock, clock.after(timeout), wait::Backoff::fixed(kAnswerPoll), [&] {
    auto status = recorder::read_daemon_status(session_dir);
    const bool ours = status && (!recorder_pid || status->pid == *recorder_pid);
    if (ours) {
      for (const std::string& id : ids) {
        if (answered(*status, id)) seen.insert(id);
      }
    }
    // A recorder that is finishing the session (its time limit ran out) answers no
    // canary.
    return ids.empty() || (ours && status->stopping) ||
           std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return seen.count(id); });
  });
  return seen;
}

std::string failed_text(const std::vector<std::string>& lines) {
  std::string out = "Self-test failed:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<void> check_observers(const session::DataHome& home, session::SessionRecord& record,
                             Screen& screen, std::optional<std::uint32_t> recorder_pid,
                             bool resumed, const wait::SteadyClock& clock) {
  using session::ObserverStatus;
  const fs::path session_dir = session::paths::session_dir(home, record.session);
  const std::vector<std::string> tested = self_test_ids(record.observers, record.manifest.profile);
  const std::string nonce = session::lib::random_hex(8);
  const fs::path workspace = record.workspace.value_or(fs::path());
  const std::unique_ptr<Progress> progress = screen.begin("Self-testing every observer");
  std::vector<std::string> failures;
  for (const std::string& id : tested) {
    auto command = hook_process(id, record.exe, record.session, workspace, session_dir);
    Result<void> ran = ok();
    if (!command.ok()) {
      ran = std::move(command).error();
    } else if (*command) {
      ran = run_hook(std::move(**command), canary_payload(workspace, nonce));
    }
    if (!ran.ok()) {
      failures.push_back("self-test for " + id + " could not run: " + ran.error().to_string());
    }
  }
  const std::set<std::string> canaries =
      wait_for_canaries(session_dir, tested, nonce, recorder_pid, kAnswerTimeout, clock);
  std::vector<std::string> missing;
  for (const auto& id : tested) {
    if (!canaries.count(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    progress->warn("no answer from " + joined(missing, ", "));
  } else if (!tested.empty()) {
    progress->ok(std::to_string(tested.size()) + " answered");
  } else {
    progress->ok("nothing to test yet");
  }
  for (const auto& line : failures) screen.detail(line);
  if (auto ended = ended_meanwhile(home, record.session)) return std::move(*ended);

  VQ_ASSIGN(session::SessionRecord reloaded,
            session::SessionRecord::load(session::paths::state_file(home, record.session)));
  const std::set<std::string> tested_set(tested.begin(), tested.end());
  constexpr std::string_view kNoEnvelope = "self-test failed: no envelope reached the recorder";
  // An observer that failed in the recorder (a browser that could not start) gives its reason.
  const std::optional<recorder::DaemonStatus> status = recorder::read_daemon_status(session_dir);
  const auto no_envelope = [&](const std::string& id) {
    std::string text(kNoEnvelope);
    if (!status) return text;
    auto health = status->observers.find(id);
    if (health != status->observers.end() &&
        health->second.status == schema::HealthStatus::Failed && health->second.detail) {
      text += ": " + *health->second.detail;
    }
    return text;
  };
  for (auto& state : reloaded.observers) {
    state.canary = canaries.count(state.id) > 0;
    const bool was_tested = tested_set.count(state.id) > 0;
    if (session::is_observer_kind(state.id, session::ObserverKind::kBrowser) && !was_tested &&
        state.status != ObserverStatus::Failed) {
      state.canary = true;
    }
    if (was_tested && !state.canary && state.status != ObserverStatus::Failed) {
      state.status = ObserverStatus::Degraded;
      state.detail = no_envelope(state.id);
      session::deliver_envelope(
          home, record.session,
          schema::health_envelope(state.id, schema::HealthStatus::Degraded, state.detail));
    } else if (was_tested && state.canary && state.status == ObserverStatus::Degraded &&
               state.detail == kNoEnvelope) {
      state.status = ObserverStatus::Armed;
      state.detail.reset();
      session::deliver_envelope(
          home, record.session,
          schema::health_envelope(state.id, schema::HealthStatus::Ok, std::nullopt));
    }
    // One that answered but that the recorder found degraded (a workspace whose snapshots git
    // cannot take) is listed so, with the recorder's reason; an earlier self-test's own "no
    // envelope" is no finding of the recorder's, and this answer has just cleared it.
    if (was_tested && state.canary && state.status != ObserverStatus::Failed && status) {
      auto health = status->observers.find(state.id);
      if (health != status->observers.end() &&
          health->second.status == schema::HealthStatus::Degraded && health->second.detail &&
          !health->second.detail->starts_with(kNoEnvelope)) {
        state.status = ObserverStatus::Degraded;
        state.detail = *health->second.detail;
      }
    }
  }
  VQ_TRY(save_state(home, reloaded));
  const std::vector<std::string> problems = arm::evaluate_self_tests(reloaded.observers, true);
  record = std::move(reloaded);
  if (!problems.empty() && resumed) {
    // What the session recorded is the candidate's: a restart never discards it. The recorder
    // goes on with the failing observers marked.
    screen.observers(record);
    return Exit::make(exit_code::kChecksFailed,
                      failed_text(problems) + "\nSession " + record.session +
                          " keeps recording and keeps everything recorded so far. Fix the "
                          "problem, then stop the recorder and run `vantorque start " +
                          record.session + "` again to test the observers again.");
  }
  if (!problems.empty()) {
    screen.observers(record);
    (void)recorder::control::request(home, record.session, recorder::ControlOp::abort(false),
                                     kAbortTimeout);
    return Exit::make(exit_code::kChecksFailed, failed_text(problems));
  }
  VQ_TRY(record.set_phase(session::SessionPhase::Recording));
  return save_state(home, record);
}

}  // namespace vq::start::self_test
