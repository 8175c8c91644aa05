// Waiting: the monotonic clock a component that waits is handed (so its tests step time instead
// of sleeping), a growing retry pause, and one bounded wait that asks again until it gets an
// answer or its deadline passes.
//
//   wait::Backoff pauses = wait::Backoff::doubling(1ms, 20ms);
//   bool got = wait::poll_until(clock, deadline, pauses, [&] { return try_take(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "base/sync.hpp"

namespace vq::wait {

using TimePoint = sync::TimePoint;
using Duration = sync::Duration;

// The monotonic clock and sleeping on it. Safe to use from several threads.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `deadline` on this clock, or, when `wake` is given, until it is notified after
  // `seen`; true when woken by `wake`.
  virtual bool wait_until(TimePoint deadline, const sync::Signal* wake = nullptr,
                          uint64_t seen = 0) const = 0;

  // `timeout` from now, saturating instead of overflowing.
  TimePoint after(Duration timeout) const;
  void sleep_for(Duration timeout) const { wait_until(after(timeout)); }
};

// The machine's steady clock; what components use unless a test hands them another.
const SteadyClock& real_clock();

// A clock that moves only when told to, for tests: a wait on it returns once the test has
// advanced the clock to its deadline (or its signal is notified). The test learns that a
// component has begun to wait, and for how long, from `next_wait`.
class ManualClock final : public SteadyClock {
 public:
  ManualClock();
  TimePoint now() const override;
  bool wait_until(TimePoint deadline, const sync::Signal* wake = nullptr,
                  uint64_t seen = 0) const override;

  // Moves the clock on by `d` and releases the waits that are due.
  void advance(Duration d);
  // Blocks (for at most `patience` of real time) until some thread waits on this clock and has
  // not been released; how long from now that wait lasts, or none when nothing waited in time.
  std::optional<Duration> next_wait(
      std::chrono::milliseconds patience = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable std::list<TimePoint> waiting_;  // deadlines of the waits not yet released
};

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
