// The Codex integration: finds the tool and explains its trust prompt for workspace hooks,
// merges the recorder's hook command into the workspace's `.codex/hooks.json` for six hook
// events (unless the machine's or the user's own Codex configuration runs it already), takes it
// out again, and follows the rollout files of sessions in the workspace while the recorder runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "observers/hook/hook_envelope.hpp"
#include "observers/install/hooks_file.hpp"
#include "observers/observer.hpp"
#include "observers/tail/tail.hpp"

namespace vq::observers {

class CodexObserver final : public Observer {
 public:
  std::string_view id() const override { return "codex"; }
  Detection detect(const ObserverContext& ctx) const override;
  Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const override;
  Result<void> uninstall(const json::Value& data) const override;
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;
};

namespace codex {

const std::vector<util::HookEvent>& hook_events();

// CODEX_HOME when it is set, else `.codex` in the user's home; read anew on every call.
std::filesystem::path codex_home(const std::filesystem::path& home,
                                 const platform::EnvLookup& env = platform::process_env());

// Whether the machine's requirements or the user's own Codex hooks file already run the
// recorder's hook for "codex", so that the workspace needs none.
bool hooks_already_configured(const ObserverContext& ctx,
                              const platform::EnvLookup& env = platform::process_env());

// The day folders `%Y/%m/%d` of `root` that exist, from the local day before the recording
// started to the local day after `now`, in date order (at most 400 days).
std::vector<std::filesystem::path> rollout_day_dirs(const std::filesystem::path& root,
                                                    time::Instant recording_start,
                                                    time::Instant now);

// The rollout files to follow: every `.jsonl` file below those day folders, in date order and
// sorted by path within a day.
std::vector<std::filesystem::path> rollout_files(const std::filesystem::path& root,
                                                 time::Instant recording_start, time::Instant now);

// A rollout file belongs to the workspace (true) when its `session_meta` line's `cwd` lies inside
// it, and not (false) when that line has no such `cwd`; other lines decide nothing.
std::optional<bool> session_meta_in_scope(const std::filesystem::path& workspace,
                                          const json::Value& line);

// The lines that set a session's context (session, turn, model, client): delivered also when
// they were written before the recording started, to prime the normaliser.
bool is_context_line(const json::Value& line);

// What the tail follows for Codex: the rollout files below `root` (its `sessions` folder) by
// these rules, with the source "codex".
tail::TailSource rollout_source(const std::filesystem::path& root,
                                const std::filesystem::path& workspace,
                                time::Instant recording_start);

}  // namespace codex
}  // namespace vq::observers
