#include "observers/agents/claude_code/observer.hpp"
#include "base/text/path_text.hpp"
#include "platform/system.hpp"

#include <system_error>

#include "observers/files.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/probe.hpp"
#include "observers/tail/tail_sources.hpp"
#include "observers/tail/tail_task.hpp"

namespace vq::observers {

namespace fs = std::filesystem;

namespace claude_code {

const std::vector<util::HookEvent>& hook_events() {
  static const std::vector<util::HookEvent> events = {
      {"SessionStart", false}, {"UserPromptSubmit", false},  {"PreToolUse", true},
      {"PostToolUse", true},   {"PostToolUseFailure", true}, {"Stop", false},
      {"SubagentStop", false}, {"SessionEnd", false},        {"Notification", false},
      {"PreCompact", false},
  };
  return events;
}

fs::path managed_settings_path(const ObserverContext& ctx) {
  return ctx.machine_root / path_from_text(platform::kClaudeManagedSettings);
}

}  // namespace claude_code

Detection ClaudeCodeObserver::detect(const ObserverContext& ctx) const {
  Detection d;
  const std::optional<fs::path> program = util::which("claude");
  if (program) {
    d.version = util::probe_version(*program);
  } else {
    d.notes.push_back(
        "`claude` is not on PATH (Claude Desktop's Code tab still works if installed)");
  }
  const fs::path data_dir = ctx.home / ".claude";
  std::error_code ec;
  const bool data_dir_exists = fs::exists(data_dir, ec);
  if (!data_dir_exists) {
    d.notes.push_back(util::display_path(data_dir) +
                      " does not exist yet; transcripts appear after the first session");
  }
  d.found = d.ready = program.has_value() || data_dir_exists;
  return d;
}

Result<void> ClaudeCodeObserver::install(const ObserverContext& ctx, InstallTxn& txn) const {
  if (util::managed_hooks_present(claude_code::managed_settings_path(ctx), id())) return ok();
  VQ_ASSIGN(const std::string command, util::hook_command(ctx.exe, id(), ctx.session));
  return util::install_nested_hooks(txn, id(), ctx.workspace / ".claude" / "settings.local.json",
                                    claude_code::hook_events(), command);
}

Result<void> ClaudeCodeObserver::uninstall(const json::Value& data) const {
  return util::undo_hook_install(data);
}

ObserverRun ClaudeCodeObserver::start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                                      EnvelopeSender tx) const {
  return [self = std::move(self), ctx = std::move(ctx), tx = std::move(tx)]() {
    const claude_code::ClaudeTailConfig config =
        claude_code::project_dir(ctx.home / ".claude" / "projects", ctx.workspace);
    return tail::run(claude_code::transcript_source(config),
                     ctx.session_dir / "tail-claude-code.json", ctx.recording_start, tx, ctx.acks);
  };
}

}  // namespace vq::observers
