#include "observers/agents/codex/observer.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/agents/payload.hpp"
#include "observers/files.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/normalizers/lib.hpp"
#include "observers/probe.hpp"
#include "observers/tail/tail_sources.hpp"
#include "observers/tail/tail_task.hpp"
#include "platform/local_time.hpp"
#include "platform/system.hpp"

namespace vq::observers {

namespace fs = std::filesystem;

namespace codex {

namespace {

// The local calendar day of an instant, as days since the epoch; none when the system cannot
// tell.
std::optional<std::int64_t> local_day(time::Instant t) {
  const std::optional<platform::LocalTime> local = platform::local_time(t.secs);
  if (!local) return std::nullopt;
  return time::days_from_civil(local->year, local->month, local->day);
}

fs::path hooks_file(const ObserverContext& ctx) {
  return ctx.workspace / ".codex" / "hooks.json";
}

}  // namespace

const std::vector<util::HookEvent>& hook_events() {
  static const std::vector<util::HookEvent> events = {
      {"SessionStart", false}, {"UserPromptSubmit", false},
      {"PreToolUse", true},    {"PostToolUse", true},
      {"Stop", false},         {"SessionEnd", false},
  };
  return events;
}

fs::path codex_home(const fs::path& home, const platform::EnvLookup& env) {
  if (std::optional<std::string> dir = env("CODEX_HOME")) return path_from_text(*dir);
  return home / ".codex";
}

bool hooks_already_configured(const ObserverContext& ctx, const platform::EnvLookup& env) {
  const bool managed =
      !platform::kCodexRequirements.empty() &&
      util::managed_hooks_present(ctx.machine_root / path_from_text(platform::kCodexRequirements),
                                  "codex");
  return managed || util::managed_hooks_present(codex_home(ctx.home, env) / "hooks.json", "codex");
}

std::vector<fs::path> rollout_day_dirs(const fs::path& root, time::Instant recording_start,
                                       time::Instant now) {
  const std::optional<std::int64_t> start = local_day(recording_start);
  const std::optional<std::int64_t> today = local_day(now);
  if (!start) return {};
  const std::int64_t first = *start - 1;
  const std::int64_t last = today ? *today + 1 : first;
  std::vector<fs::path> dirs;
  for (std::int64_t day = first, n = 0; day <= last && n < 400; ++day, ++n) {
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    time::civil_from_days(day, y, m, d);
    char name[40];
    std::snprintf(name, sizeof name, "%04lld/%02u/%02u", static_cast<long long>(y), m, d);
    fs::path dir = root / name;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<fs::path> rollout_files(const fs::path& root, time::Instant recording_start,
                                    time::Instant now) {
  std::vector<fs::path> files;
  for (const fs::path& dir : rollout_day_dirs(root, recording_start, now)) {
    std::vector<fs::path> found = tail::list_jsonl_files(dir);
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

std::optional<bool> session_meta_in_scope(const fs::path& workspace, const json::Value& line) {
  if (lib::get_str(line, "type") != "session_meta") return std::nullopt;
  const json::Value* cwd = agents::at_path(line, {"payload", "cwd"});
  if (cwd == nullptr || !cwd->is_string()) return false;
  return path_in_workspace(cwd->get_ref<const std::string&>(), workspace);
}

bool is_context_line(const json::Value& line) {
  const std::optional<std::string> type = lib::get_str(line, "type");
  if (type == "session_meta" || type == "turn_context") return true;
  return type == "event_msg" &&
         lib::get_str(agents::field(line, "payload"), "type") == "task_started";
}

tail::TailSource rollout_source(const fs::path& root, const fs::path& workspace,
                                time::Instant recording_start) {
  tail::TailSource source;
  source.name = "codex";
  source.candidates = [root, recording_start] {
    return rollout_files(root, recording_start, time::now_utc());
  };
  source.watch_dirs = [root, recording_start] {
    return rollout_day_dirs(root, recording_start, time::now_utc());
  };
  source.decide_scope = [workspace](const json::Value& line) {
    return session_meta_in_scope(workspace, line);
  };
  source.is_context_line = is_context_line;
  return source;
}

}  // namespace codex

Detection CodexObserver::detect(const ObserverContext& ctx) const {
  Detection d;
  std::optional<fs::path> program = util::which("codex");
  if (!program) {
    const fs::path app = ctx.machine_root / "Applications" / "ChatGPT.app" / "Contents" /
                         "Resources" / "codex-cli" / "bin" / "codex";
    std::error_code ec;
    if (fs::is_regular_file(app, ec)) program = app;
  }
  if (program) {
    d.version = util::probe_version(*program);
  } else {
    d.notes.push_back("`codex` is not on PATH");
  }

  const fs::path home = codex::codex_home(ctx.home);
  const std::string hooks = util::display_path(codex::hooks_file(ctx));
  if (codex::hooks_already_configured(ctx)) {
    d.notes.push_back("our hooks are provided by the machine's Codex config; no trust prompt");
  } else {
    auto config = util::read_text_if_exists(home / "config.toml");
    if (config && *config && (*config)->find(hooks) != std::string::npos) {
      d.notes.push_back(
          "hooks for this workspace were trusted before; installing changes them, so Codex asks "
          "again");
    } else {
      d.notes.push_back("Codex asks to trust " + hooks +
                        " before running it; until then tool calls come from rollout files only");
    }
  }
  std::error_code ec;
  d.found = d.ready = program.has_value() || fs::is_directory(home / "sessions", ec);
  return d;
}

Result<void> CodexObserver::install(const ObserverContext& ctx, InstallTxn& txn) const {
  if (codex::hooks_already_configured(ctx)) return ok();
  VQ_ASSIGN(const std::string command, util::hook_command(ctx.exe, id(), ctx.session));
  return util::install_nested_hooks(txn, id(), codex::hooks_file(ctx), codex::hook_events(),
                                    command);
}

Result<void> CodexObserver::uninstall(const json::Value& data) const {
  return util::undo_hook_install(data);
}

ObserverRun CodexObserver::start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                                 EnvelopeSender tx) const {
  return [self = std::move(self), ctx = std::move(ctx), tx = std::move(tx)]() {
    return tail::run(codex::rollout_source(codex::codex_home(ctx.home) / "sessions", ctx.workspace,
                                           ctx.recording_start),
                     ctx.session_dir / "tail-codex.json", ctx.recording_start, tx, ctx.acks);
  };
}

}  // namespace vq::observers
