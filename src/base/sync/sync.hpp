// Thread primitives: an unbounded multi-producer channel that closes with its last sender, a
// watched flag, interval timers, a shared wake-up signal for waiting on several sources at once,
// a pool for blocking work, and spare objects lent to any thread. Plain threads, mutexes and
// condition variables; nothing spins. The waits bounded by a timeout measure it on the machine's
// clock; a loop that must run on a test's clock waits through that clock (wait_until with the
// loop's signal) and keeps its timers on it.
//
// Waiting on several sources: give every channel (and flag) of a loop the same Signal, then
//
//   auto signal = std::make_shared<sync::Signal>();
//   auto [tx, rx] = sync::make_channel<Line>(signal);
//   sync::IntervalTimer tick(1s, clock);
//   for (;;) {
//     auto seen = signal->epoch();          // before looking, so nothing is missed
//     while (auto line = rx.try_recv()) handle(*line);
//     if (rx.is_closed()) break;
//     if (tick.poll()) on_tick();
//     clock.wait_until(tick.next_deadline(), signal.get(), seen);
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sync/clock.hpp"

namespace vq::sync {

// A wake-up counter that many sources can bump and one loop waits on.
class Signal {
 public:
  // The current count; take it before checking the sources, then wait with it.
  uint64_t epoch() const;
  // Bumps the count and wakes every waiter.
  void notify();
  // Blocks until the count differs from `seen`.
  void wait(uint64_t seen) const;
  // Blocks until the count differs from `seen` or `deadline` (on the machine's clock) passes;
  // true when notified.
  bool wait_until(uint64_t seen, TimePoint deadline) const;
  bool wait_for(uint64_t seen, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Signal> signal;

  void wake_locked_out(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Signal> s = signal;
    lock.unlock();
    cv.notify_all();
    if (s) s->notify();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<Signal> signal = nullptr);

// The sending half. Copies count as further senders; the channel closes for the receiver once
// every sender has been destroyed or reset and the queue is drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; never blocks. False (and `value` dropped) when the receiver is gone or this
  // sender is empty.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_locked_out(lock);
    return true;
  }

  // Whether the receiver has gone away (sends would be dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  // Drops this sender now, as destruction would.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    state_.reset();
    std::unique_lock lock(state->mu);
    if (--state->senders == 0) state->wake_locked_out(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::shared_ptr<Signal>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving half; one consumer. Destroying it makes further sends fail and drops what is
// still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, waiting as long as it takes; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // The next value, waiting at most `timeout`; nothing on time-out or when closed and empty
  // (tell them apart with is_closed()).
  std::optional<T> recv_for(Duration timeout) {
    return recv_until(wait::real_clock().after(timeout));
  }
  std::optional<T> recv_until(TimePoint deadline) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline == TimePoint::max()) {
      state_->cv.wait(lock, ready);
    } else {
      state_->cv.wait_until(lock, deadline, ready);
    }
    return pop_locked();
  }

  // The next value if one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // True when every sender is gone and nothing is left to receive.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Routes future wake-ups of this channel (values and closing) to `signal` as well.
  void attach(std::shared_ptr<Signal> signal) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->signal = std::move(signal);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::shared_ptr<Signal>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return out;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel. When `signal` is given, every value sent and the closing also notify it.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<Signal> signal) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->signal = std::move(signal);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A boolean that threads watch: readers see the latest value and can wait for it to change.
// Share it through std::shared_ptr.
class WatchFlag {
 public:
  explicit WatchFlag(bool initial = false) : value_(initial) {}
  WatchFlag(const WatchFlag&) = delete;
  WatchFlag& operator=(const WatchFlag&) = delete;

  // Stores `value`; waiters and attached signals wake only when it changes.
  void set(bool value = true);
  bool get() const;
  // Counts changes; pass it to wait_changed to wait for the next one.
  uint64_t version() const;
  // Waits until the version differs from `seen` or the timeout passes; returns the value then.
  bool wait_changed(uint64_t seen, Duration timeout) const;
  // Waits until the flag equals `want` or the timeout passes; true when it does.
  bool wait_for_value(bool want, Duration timeout) const;
  // Also notifies `signal` on every change.
  void attach(std::shared_ptr<Signal> signal);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool value_;
  uint64_t version_ = 0;
  std::vector<std::shared_ptr<Signal>> signals_;
};

// Ticks at once (or at `first`), then every period on `clock`. A tick that is missed (the loop
// was busy past one or more deadlines) fires once, and the next deadline is the next period
// boundary after now, so a slow loop never sees a burst of catch-up ticks. The forms without a
// time read `clock`.
class IntervalTimer {
 public:
  explicit IntervalTimer(Duration period, const wait::SteadyClock& clock = wait::real_clock())
      : IntervalTimer(period, clock.now(), clock) {}
  IntervalTimer(Duration period, TimePoint first,
                const wait::SteadyClock& clock = wait::real_clock());

  TimePoint next_deadline() const { return next_; }
  Duration period() const { return period_; }
  bool due() const { return due(clock_->now()); }
  bool due(TimePoint now) const { return now >= next_; }
  // Consumes the tick when it is due; true then.
  bool poll() { return poll(clock_->now()); }
  bool poll(TimePoint now);
  // Sleeps until the next deadline and consumes that tick.
  void wait_next();
  // Like wait_next, but returns early (false) when `signal` is notified after `seen`.
  bool wait_next(const Signal& signal, uint64_t seen);
  // The next tick comes one period from now.
  void reset() { reset(clock_->now()); }
  void reset(TimePoint now);

 private:
  void advance(TimePoint now);

  const wait::SteadyClock* clock_;
  Duration period_;
  TimePoint next_;
};

// The earliest of several deadlines (e.g. of the timers a loop serves).
inline TimePoint earliest(std::initializer_list<TimePoint> points) {
  TimePoint best = TimePoint::max();
  for (TimePoint p : points) best = p < best ? p : best;
  return best;
}

// Threads for blocking work (files, git, archives), started as work arrives up to a limit;
// when every thread is busy, work waits its turn. Destruction runs what is queued, then joins.
// Whoever must know when the work is done (before removing what it writes) asks idle(), woken
// by an attached signal as each piece of work ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 8);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a pool thread; its result (or exception) arrives through the future.
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  std::size_t thread_count() const;

  // Whether no work is queued or running; the result of the last piece that ended is in its
  // future by then.
  bool idle() const;
  // Also notifies `signal` whenever a piece of work has ended.
  void attach(std::shared_ptr<Signal> signal);

 private:
  void enqueue(std::function<void()> job);
  void worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Signal>> signals_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Objects kept for reuse across calls, lent to whichever thread asks (a hashing context, a
// buffer that keeps its capacity). Where one per thread would do, this serves instead of a
// thread_local object with a destructor, which the Windows build destroys after its thread's
// storage is gone. take() lends a spare (made when none is free); the lease hands it back.
// A process-wide set lives as long as the process: `static auto& s = *new Spares<T>;`.
template <class T>
class Spares {
 public:
  class Lease {
   public:
    Lease(Spares& owner, std::unique_ptr<T> item) : owner_(&owner), item_(std::move(item)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (item_) owner_->give_back(std::move(item_));
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    Spares* owner_;
    std::unique_ptr<T> item_;
  };

  Lease take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(item));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

 private:
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace vq::sync
