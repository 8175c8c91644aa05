#include "base/sync/sync.hpp"

namespace vq::sync {

// ---- Signal ----

uint64_t Signal::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void Signal::notify() {
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

void Signal::wait(uint64_t seen) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return epoch_ != seen; });
}

bool Signal::wait_until(uint64_t seen, TimePoint deadline) const {
  std::unique_lock lock(mu_);
  if (deadline == TimePoint::max()) {
    cv_.wait(lock, [&] { return epoch_ != seen; });
    return true;
  }
  return cv_.wait_until(lock, deadline, [&] { return epoch_ != seen; });
}

bool Signal::wait_for(uint64_t seen, Duration timeout) const {
  return wait_until(seen, wait::real_clock().after(timeout));
}

// ---- WatchFlag ----

void WatchFlag::set(bool value) {
  std::vector<std::shared_ptr<Signal>> to_wake;
  {
    std::lock_guard lock(mu_);
    if (value_ == value) return;
    value_ = value;
    ++version_;
    to_wake = signals_;
  }
  cv_.notify_all();
  for (auto& s : to_wake) s->notify();
}

bool WatchFlag::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

uint64_t WatchFlag::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool WatchFlag::wait_changed(uint64_t seen, Duration timeout) const {
  const TimePoint deadline = wait::real_clock().after(timeout);
  std::unique_lock lock(mu_);
  auto changed = [&] { return version_ != seen; };
  if (deadline == TimePoint::max()) {
    cv_.wait(lock, changed);
  } else {
    cv_.wait_until(lock, deadline, changed);
  }
  return value_;
}

bool WatchFlag::wait_for_value(bool want, Duration timeout) const {
  const TimePoint deadline = wait::real_clock().after(timeout);
  std::unique_lock lock(mu_);
  auto reached = [&] { return value_ == want; };
  if (deadline == TimePoint::max()) {
    cv_.wait(lock, reached);
    return true;
  }
  return cv_.wait_until(lock, deadline, reached);
}

void WatchFlag::attach(std::shared_ptr<Signal> signal) {
  if (!signal) return;
  std::lock_guard lock(mu_);
  signals_.push_back(std::move(signal));
}

// ---- IntervalTimer ----

IntervalTimer::IntervalTimer(Duration period, TimePoint first, const wait::SteadyClock& clock)
    : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), next_(first) {}

void IntervalTimer::advance(TimePoint now) {
  next_ += period_;
  if (next_ <= now) {
    // Skip the missed ticks: land on the first period boundary after now.
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
}

bool IntervalTimer::poll(TimePoint now) {
  if (now < next_) return false;
  advance(now);
  return true;
}

void IntervalTimer::wait_next() {
  // A sleep may end a little early (Windows timers tick coarsely), and the tick must not.
  while (clock_->now() < next_) clock_->wait_until(next_);
  advance(clock_->now());
}

bool IntervalTimer::wait_next(const Signal& signal, uint64_t seen) {
  if (clock_->wait_until(next_, &signal, seen)) return false;
  advance(clock_->now());
  return true;
}

void IntervalTimer::reset(TimePoint now) {
  next_ = now + period_;
}

// ---- BlockingPool ----

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool BlockingPool::idle() const {
  std::lock_guard lock(mu_);
  return jobs_.empty() && running_ == 0;
}

void BlockingPool::attach(std::shared_ptr<Signal> signal) {
  if (!signal) return;
  std::lock_guard lock(mu_);
  signals_.push_back(std::move(signal));
}

void BlockingPool::enqueue(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // A job waits behind busy threads only when the pool is at its size limit.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  }
  lock.unlock();
  cv_.notify_one();
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the work held goes before anyone hears that it ended
    lock.lock();
    --running_;
    std::vector<std::shared_ptr<Signal>> to_wake = signals_;
    lock.unlock();
    for (auto& s : to_wake) s->notify();
    lock.lock();
  }
}

}  // namespace vq::sync
