#include "observers/workspace/observer.hpp"

#include <system_error>

#include "base/text/path_text.hpp"
#include "git/shadow.hpp"
#include "observers/probe.hpp"
#include "observers/workspace/watcher.hpp"

namespace vq::observers::workspace {

bool snapshots_on() {
  return util::which("git").has_value();
}

Detection detect(const ObserverContext& ctx) {
  Detection d;
  if (auto git = util::which("git")) {
    d.version = util::probe_version(*git);
  } else {
    d.notes.push_back(
        "git is not on PATH: snapshots are disabled, file changes are still recorded");
  }
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(ctx.workspace, ec);
  if (!is_dir) d.notes.push_back("workspace " + path_lossy(ctx.workspace) + " does not exist");
  d.found = is_dir;
  d.ready = true;
  return d;
}

ObserverRun WorkspaceObserver::start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                                     EnvelopeSender tx) const {
  return [self = std::move(self), ctx = std::move(ctx), tx = std::move(tx)]() mutable {
    WatchSetup setup;
    setup.shadow = {ctx.session, ctx.session_dir, ctx.workspace,
                    git::ignore_list(ctx.observer.config)};
    setup.config = ctx.observer.config;
    return watch(std::move(setup), std::move(tx));
  };
}

}  // namespace vq::observers::workspace
