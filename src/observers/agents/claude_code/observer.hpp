// The Claude Code integration: finds the tool, merges the recorder's hook command into the
// workspace's local settings for ten hook events (unless the machine's managed settings run it
// already), takes it out again, and follows the workspace's transcripts while the recorder runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "observers/install/hooks_file.hpp"
#include "observers/observer.hpp"

namespace vq::observers {

class ClaudeCodeObserver final : public Observer {
 public:
  std::string_view id() const override { return "claude-code"; }
  Detection detect(const ObserverContext& ctx) const override;
  Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const override;
  Result<void> uninstall(const json::Value& data) const override;
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;
};

namespace claude_code {

// The hook events installed, in order; the three tool events carry the matcher "*".
const std::vector<util::HookEvent>& hook_events();

// Machine-managed settings, read only: under the context's machine root.
std::filesystem::path managed_settings_path(const ObserverContext& ctx);

}  // namespace claude_code
}  // namespace vq::observers
