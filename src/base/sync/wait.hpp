// Waiting on the clock a component is handed (base/sync/clock): a growing retry pause, and one
// bounded wait that asks again until it gets an answer or its deadline passes.
//
//   wait::Backoff pauses = wait::Backoff::doubling(1ms, 20ms);
//   bool got = wait::poll_until(clock, deadline, pauses, [&] { return try_take(); });
#pragma once

#include <chrono>
#include <functional>

#include "base/crypto.hpp"
#include "base/sync/clock.hpp"
#include "base/sync/sync.hpp"

namespace vq::wait {

// A retry pause that starts at `initial` and doubles up to `max`. A jittered one adds up to 25 %
// of the current pause, drawn from `random` (null: the operating system's; a failing source
// gives no jitter), and never exceeds max(initial, max).
class Backoff {
 public:
  static Backoff doubling(Duration initial, Duration max) { return Backoff(initial, max, false); }
  // The same pause every time.
  static Backoff fixed(Duration pause) { return Backoff(pause, pause, false); }
  static Backoff jittered(Duration initial, Duration max, crypto::RandomSource* random = nullptr) {
    return Backoff(initial, max, true, random);
  }

  // The pause for the next retry; the current one then doubles (up to max).
  Duration next_delay();
  void reset() { current_ = initial_; }
  Duration current() const { return current_; }

 private:
  Backoff(Duration initial, Duration max, bool jitter, crypto::RandomSource* random = nullptr)
      : initial_(initial), max_(max), current_(initial), jitter_(jitter), random_(random) {}

  Duration initial_;
  Duration max_;
  Duration current_;
  bool jitter_;
  crypto::RandomSource* random_;
};

// Calls `done` until it returns true or `deadline` passes, pausing between calls as `pauses`
// gives, each pause cut short at the deadline, so the last call comes at the deadline (a deadline
// already past still gets one call). True when `done` returned true.
bool poll_until(const SteadyClock& clock, TimePoint deadline, Backoff pauses,
                const std::function<bool()>& done);

// Calls `done` until it returns true or `deadline` passes, again each time `wake` is notified in
// between: for a wait on something that notifies the signal as it changes. True when `done`
// returned true.
bool await(const SteadyClock& clock, TimePoint deadline, const sync::Signal& wake,
           const std::function<bool()>& done);

}  // namespace vq::wait
