// The Cursor integration: finds the Cursor CLI, merges the recorder's hook command into the
// workspace's `.cursor/hooks.json` for twelve hook events (unless the machine's hooks file runs
// it already) and takes it out again. It runs nothing itself: Cursor runs the hook command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observers/observer.hpp"

namespace vq::observers {

class CursorObserver final : public Observer {
 public:
  std::string_view id() const override { return "cursor"; }
  Detection detect(const ObserverContext& ctx) const override;
  Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const override;
  Result<void> uninstall(const json::Value& data) const override;
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;
};

namespace cursor {

const std::vector<std::string>& hook_events();

// The Cursor CLI: `cursor-agent` or `cursor` on PATH, else the first known install location
// that exists (machine-wide ones under `machine_root`, the others in the user's home).
std::optional<std::filesystem::path> find_cursor_cli(const std::filesystem::path& home,
                                                     const std::filesystem::path& machine_root);

// The command as it must stand in a hooks file that PowerShell runs (`powershell`) or another
// shell: util::hook_invocation.
std::string hook_invocation(std::string command, bool powershell);

// The machine's own Cursor hooks file, read only.
std::filesystem::path machine_hooks_path(const std::filesystem::path& machine_root);

}  // namespace cursor
}  // namespace vq::observers
