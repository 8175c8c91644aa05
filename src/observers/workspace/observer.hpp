// The workspace observer: installs nothing; its whole work is the watcher task, which records
// file changes and takes the baseline and periodic snapshots of the workspace.
#pragma once

#include "observers/observer.hpp"

namespace vq::observers::workspace {

// Whether snapshots of the workspace are taken: only with git on PATH.
bool snapshots_on();
// What the observer's line says when they are not.
inline constexpr std::string_view kSnapshotsOff = "snapshots are off: git is not installed";

// Notes: git missing ("snapshots are disabled, file changes are still recorded") and a missing
// workspace. Found when the workspace is a directory; always ready.
Detection detect(const ObserverContext& ctx);

class WorkspaceObserver final : public Observer {
 public:
  std::string_view id() const override { return "workspace"; }
  Detection detect(const ObserverContext& ctx) const override { return workspace::detect(ctx); }
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;
};

}  // namespace vq::observers::workspace
