// The recorded shell as an observer: arming writes the three integration scripts into the
// session's "shell" folder; the shells' reports arrive through the hook command, so there is
// nothing to run while recording.
#pragma once

#include "observers/hook/hook_envelope.hpp"
#include "observers/observer.hpp"

namespace vq::observers {

class ShellObserver final : public Observer {
 public:
  explicit ShellObserver(platform::EnvLookup env = platform::process_env())
      : env_(std::move(env)) {}

  std::string_view id() const override { return "shell"; }
  // Found and ready whatever the shell; a login shell without an integration gets a note.
  Detection detect(const ObserverContext& ctx) const override;
  // Writes vantorque.zsh, vantorque.bash and vantorque.ps1 through the transaction, in that
  // order; the first failure ends the install.
  Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const override;
  ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                    EnvelopeSender tx) const override;

 private:
  platform::EnvLookup env_;
};

}  // namespace vq::observers
