#include "base/sync/clock.hpp"

#include <algorithm>
#include <thread>

#include "base/sync/sync.hpp"

namespace vq::wait {

TimePoint SteadyClock::after(Duration timeout) const {
  const TimePoint at = now();
  return timeout >= TimePoint::max() - at ? TimePoint::max() : at + timeout;
}

namespace {

class RealClock final : public SteadyClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(TimePoint deadline, const sync::Signal* wake, uint64_t seen) const override {
    if (wake) return wake->wait_until(seen, deadline);
    if (deadline == TimePoint::max()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(deadline);
    return false;
  }
};

}  // namespace

const SteadyClock& real_clock() {
  static const RealClock clock;
  return clock;
}

// ---- ManualClock ----

// Far from the epoch, so that a test subtracting from it stays in range.
ManualClock::ManualClock() : now_(TimePoint() + std::chrono::hours(24 * 365)) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::wait_until(TimePoint deadline, const sync::Signal* wake, uint64_t seen) const {
  std::unique_lock lock(mu_);
  if (now_ >= deadline) return wake != nullptr && wake->epoch() != seen;
  waiting_.push_back(deadline);
  const auto mine = std::prev(waiting_.end());
  cv_.notify_all();
  bool woken = false;
  while (now_ < deadline) {
    if (wake == nullptr) {
      cv_.wait(lock);
      continue;
    }
    // The signal has its own lock, so it is looked at in short real slices between checks of
    // this clock; only tests wait on a manual clock.
    lock.unlock();
    woken = wake->wait_for(seen, std::chrono::milliseconds(1));
    lock.lock();
    if (woken) break;
  }
  // Still listed when the signal ended the wait; `advance` unlisted it otherwise.
  if (now_ < deadline) waiting_.erase(mine);
  return woken;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    waiting_.remove_if([&](TimePoint deadline) { return deadline <= now_; });
  }
  cv_.notify_all();
}

std::optional<Duration> ManualClock::next_wait(std::chrono::milliseconds patience) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, patience, [&] { return !waiting_.empty(); })) return std::nullopt;
  return *std::min_element(waiting_.begin(), waiting_.end()) - now_;
}

}  // namespace vq::wait
