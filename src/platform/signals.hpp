// Process-wide signal dispositions.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace vq::platform {

// For a process whose caller must see nothing of it, whatever happens (a hook run by an AI
// tool): from now on a crash (a fault, an abort; on Windows an unhandled exception too) ends the
// process at once with exit code 0 and no report, and writes to a closed pipe fail with EPIPE.
void exit_quietly_on_faults();

// Points standard error at the null device, so what libraries write there directly (an
// allocator's complaint, for one) is not seen. The bare OS error when the device cannot be
// opened; standard error is then as it was.
Result<void> discard_standard_error();

// Makes writes to a closed pipe fail with EPIPE instead of killing the process, so a command
// piped into a pager that quits ends quietly. Called once at start-up.
void ignore_sigpipe();

// While it lives, SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed; on Windows the
// console's close, log-off and shut-down events) no longer end the process: each one that
// arrives calls `on_signal` on a thread of its own, one call per signal, in arrival order. Only
// one watcher exists at a time. Destroying it restores the earlier dispositions and ends the thread
// (signals arriving meanwhile still end the process the usual way).
class StopSignals {
 public:
  // Fails with the OS error when the handlers cannot be installed (or another watcher lives);
  // nothing is changed then.
  static Result<StopSignals> watch(std::function<void()> on_signal);

  StopSignals(StopSignals&&) noexcept;
  StopSignals& operator=(StopSignals&&) noexcept;
  ~StopSignals();

  struct State;

 private:
  explicit StopSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vq::platform
