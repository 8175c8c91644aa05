#include "base/sync/wait.hpp"

#include <algorithm>
#include <array>

namespace vq::wait {

// ---- Backoff ----

Duration Backoff::next_delay() {
  const Duration old = current_;
  current_ = std::min(old * 2, max_);
  Duration jitter{0};
  if (jitter_) {
    std::array<std::uint8_t, 1> b{0};
    crypto::RandomSource& source = random_ ? *random_ : crypto::os_random();
    if (!source.fill(b)) b[0] = 0;
    const double old_secs = std::chrono::duration<double>(old).count();
    jitter = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(old_secs * (static_cast<double>(b[0]) / 1020.0)));
  }
  return std::min(old + jitter, std::max(initial_, max_));
}

// ---- poll_until ----

bool poll_until(const SteadyClock& clock, TimePoint deadline, Backoff pauses,
                const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    const TimePoint now = clock.now();
    if (now >= deadline) return false;
    clock.wait_until(now + std::min(pauses.next_delay(), deadline - now));
  }
}

bool await(const SteadyClock& clock, TimePoint deadline, const sync::Signal& wake,
           const std::function<bool()>& done) {
  for (;;) {
    // Taken before looking, so that a change right after the look still ends the wait.
    const uint64_t seen = wake.epoch();
    if (done()) return true;
    if (clock.now() >= deadline) return false;
    clock.wait_until(deadline, &wake, seen);
  }
}

}  // namespace vq::wait
