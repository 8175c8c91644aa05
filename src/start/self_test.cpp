#include "start/self_test.hpp"

#include <algorithm>

#include "base/contexts.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/wait.hpp"
#include "observers/files.hpp"
#include "observers/hook_command.hpp"
#include "observers/hooks_file.hpp"
#include "observers/install_txn.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "recorder/status/status.hpp"

#include <nlohmann/json.hpp>

namespace vq::start::self_test {

namespace {

namespace fs = std::filesystem;

constexpr auto kAnswerPoll = std::chrono::milliseconds(100);

// The hook command line `id`'s tool will run: the one the session's install transaction merged
// into the tool's hooks file, read back from that file. None when the transaction holds no hooks
// of `id` and never held them (a machine-managed configuration runs the hook); an error when
// they were taken back or the file no longer runs them, since then the tool runs nothing.
Result<std::optional<std::string>> installed_hook_line(const fs::path& session_dir,
                                                       std::string_view id) {
  const fs::path file = session_dir / "install.json";
  if (!platform::kind_at(file)) return std::optional<std::string>();
  VQ_ASSIGN(std::string text, platform::read_file(file));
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
  if (id == "shell" || id == "mcp") {
    command.program = path_bytes(exe);
    command.args = {"hook", std::string(id), "--session", std::string(session)};
    return std::optional(std::move(command));
  }
  if (id == "claude-code" || id == "codex" || id == "cursor") {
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
                                        const std::vector<std::string>& ids,
                                        std::optional<std::uint32_t> recorder_pid,
                                        std::chrono::milliseconds timeout) {
  std::set<std::string> seen;
  wait::poll_until(wait::real_clock(), wait::real_clock().after(timeout),
                   wait::Backoff::fixed(kAnswerPoll), [&] {
                     auto status = recorder::read_daemon_status(session_dir);
                     const bool ours = status && (!recorder_pid || status->pid == *recorder_pid);
                     if (ours) {
                       seen.clear();
                       for (const auto& [id, at] : status->canaries) seen.insert(id);
                     }
                     // A recorder that is finishing the session (its time limit ran out) answers no
                     // canary.
                     return ids.empty() || (ours && status->stopping) ||
                            std::all_of(ids.begin(), ids.end(),
                                        [&](const std::string& id) { return seen.count(id); });
                   });
  return seen;
}

}  // namespace vq::start::self_test
