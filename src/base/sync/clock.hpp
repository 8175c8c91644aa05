// The monotonic clock: the one type through which the program reads the passing of time and
// sleeps on it. A component that waits is handed one (the machine's by default), so its tests
// step a manual clock instead of sleeping. Only this clock's implementation, and the platform
// layer where an operating-system wait needs it, read the system's steady clock;
// scripts/check-clock keeps it so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace vq::sync {

class Signal;

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

}  // namespace vq::sync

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

}  // namespace vq::wait
