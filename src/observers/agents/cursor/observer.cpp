#include "observers/agents/cursor/observer.hpp"

#include <system_error>

#include "observers/files.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/hooks_file.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/probe.hpp"
#include "platform/system.hpp"

namespace vq::observers {

namespace fs = std::filesystem;

namespace cursor {

namespace {

fs::path project_hooks(const ObserverContext& ctx) {
  return ctx.workspace / ".cursor" / "hooks.json";
}

}  // namespace

const std::vector<std::string>& hook_events() {
  static const std::vector<std::string> events = {
      "sessionStart",      "sessionEnd",   "beforeSubmitPrompt", "afterAgentResponse",
      "afterAgentThought", "postToolUse",  "postToolUseFailure", "afterFileEdit",
      "afterTabFileEdit",  "subagentStop", "preCompact",         "stop",
  };
  return events;
}

std::optional<fs::path> find_cursor_cli(const fs::path& home, const fs::path& machine_root) {
  if (auto found = util::which("cursor-agent")) return found;
  if (auto found = util::which("cursor")) return found;
  std::vector<fs::path> locations;
  if (platform::kOsName == "windows") {
    locations = {home / "AppData" / "Local" / "Programs" / "cursor" / "Cursor.exe",
                 home / "AppData" / "Local" / "cursor-agent" / "cursor-agent.cmd"};
  } else if (platform::kOsName == "macos") {
    locations = {machine_root / "Applications" / "Cursor.app", home / "Applications" / "Cursor.app",
                 home / ".local" / "bin" / "cursor-agent"};
  } else {
    locations = {machine_root / "usr" / "share" / "cursor" / "cursor",
                 machine_root / "opt" / "Cursor" / "cursor",
                 home / "Applications" / "cursor.AppImage",
                 home / ".local" / "bin" / "cursor-agent"};
  }
  for (const fs::path& p : locations) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::string hook_invocation(std::string command, bool powershell) {
  return util::hook_invocation(std::move(command),
                               powershell ? util::HookShell::kPowerShell : util::HookShell::kPosix);
}

fs::path machine_hooks_path(const fs::path& machine_root) {
  if (platform::kOsName == "windows") return machine_root / "Cursor" / "hooks.json";
  return machine_root / "etc" / "cursor" / "hooks.json";
}

}  // namespace cursor

Detection CursorObserver::detect(const ObserverContext& ctx) const {
  Detection d;
  const std::optional<fs::path> cli = cursor::find_cursor_cli(ctx.home, ctx.machine_root);
  std::error_code ec;
  if (!cli) {
    d.notes.push_back("Cursor is not installed (no `cursor` or `cursor-agent` on PATH)");
  } else if (fs::is_regular_file(*cli, ec)) {
    d.version = util::probe_version(*cli);
  }
  if (util::managed_hooks_present(cursor::machine_hooks_path(ctx.machine_root), id())) {
    d.notes.push_back("our hooks are provided by this machine's Cursor enterprise hooks");
  } else {
    d.notes.push_back("hooks are added to " + util::display_path(cursor::project_hooks(ctx)) +
                      "; Cursor runs project hooks once the workspace is trusted and reloads "
                      "them without a restart");
  }
  const fs::path home_hooks = ctx.home / ".cursor" / "hooks.json";
  if (fs::is_regular_file(home_hooks, ec)) {
    d.notes.push_back(util::display_path(home_hooks) + " also has hooks; they run alongside ours");
  }
  d.found = d.ready = cli.has_value() || fs::is_directory(ctx.home / ".cursor", ec);
  return d;
}

Result<void> CursorObserver::install(const ObserverContext& ctx, InstallTxn& txn) const {
  if (util::managed_hooks_present(cursor::machine_hooks_path(ctx.machine_root), id())) return ok();
  VQ_ASSIGN(std::string command, util::hook_command(ctx.exe, id(), ctx.session));
  command = util::hook_invocation(std::move(command), util::hook_shell_of(id()));
  return util::install_flat_hooks(txn, id(), cursor::project_hooks(ctx), cursor::hook_events(),
                                  command);
}

Result<void> CursorObserver::uninstall(const json::Value& data) const {
  return util::undo_hook_install(data);
}

ObserverRun CursorObserver::start(std::shared_ptr<const Observer>, ObserverContext,
                                  EnvelopeSender) const {
  return finished_run();
}

}  // namespace vq::observers
