#include "base/sync/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq::sync {
namespace {

using namespace std::chrono_literals;
using RealTime = std::chrono::steady_clock;  // these tests measure real waits

TEST(Channel, ClosesWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_FALSE(rx.is_closed());  // the copy still counts
  EXPECT_TRUE(copy.send(2));
  { Sender<int> gone = std::move(copy); }
  // Queued values are still delivered, then the channel reports closed.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, BlockedReceiverWakesOnClose) {
  auto [tx, rx] = make_channel<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send("last");
  });  // the sender dies with the thread's lambda
  EXPECT_EQ(rx.recv(), "last");
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 6;
  constexpr int kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  tx.reset();
  std::map<int, int> next;
  int total = 0;
  while (auto v = rx.recv()) {
    EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
    next[v->first] = v->second + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, RecvForTimesOutWithoutClosing) {
  auto [tx, rx] = make_channel<int>();
  const auto start = RealTime::now();
  EXPECT_EQ(rx.recv_for(30ms), std::nullopt);
  EXPECT_GE(RealTime::now() - start, 30ms);
  EXPECT_FALSE(rx.is_closed());
  tx.send(4);
  EXPECT_EQ(rx.recv_for(5s), 4);
  tx.send(5);
  EXPECT_EQ(rx.recv_for(Duration::max()), 5);  // an endless wait does not overflow
  tx.reset();
  // Closed: returns at once rather than waiting out the time-out.
  const auto before = RealTime::now();
  EXPECT_EQ(rx.recv_for(10s), std::nullopt);
  EXPECT_LT(RealTime::now() - before, 5s);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Select, SharedSignalWakesTheLoop) {
  auto signal = std::make_shared<Signal>();
  auto [lines_tx, lines] = make_channel<std::string>(signal);
  auto [stop_tx, stops] = make_channel<int>();
  stops.attach(signal);
  auto flag = std::make_shared<WatchFlag>();
  flag->attach(signal);

  std::thread feeder([lines_tx = std::move(lines_tx), stop_tx = std::move(stop_tx), flag]() {
    lines_tx.send("a");
    std::this_thread::sleep_for(10ms);
    lines_tx.send("b");
    std::this_thread::sleep_for(10ms);
    flag->set(true);
    std::this_thread::sleep_for(10ms);
    stop_tx.send(1);
  });

  std::vector<std::string> got;
  bool saw_flag = false;
  IntervalTimer tick(1h);  // far away after its first tick: the loop is woken by the sources
  int ticks = 0;
  const auto deadline = RealTime::now() + 10s;
  for (;;) {
    const uint64_t seen = signal->epoch();
    while (auto l = lines.try_recv()) got.push_back(*l);
    if (flag->get()) saw_flag = true;
    if (tick.poll()) ++ticks;
    if (stops.try_recv()) break;
    ASSERT_LT(RealTime::now(), deadline) << "loop was not woken";
    signal->wait_until(seen, earliest({tick.next_deadline(), deadline}));
  }
  feeder.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(saw_flag);
  EXPECT_EQ(ticks, 1);
}

TEST(Signal, WaitReturnsAtOnceWhenNotifiedSinceTheEpoch) {
  Signal s;
  const uint64_t seen = s.epoch();
  s.notify();
  EXPECT_TRUE(s.wait_for(seen, 10s));  // does not block
  EXPECT_FALSE(s.wait_for(s.epoch(), 20ms));
}

TEST(WatchFlag, WaitersSeeChanges) {
  auto flag = std::make_shared<WatchFlag>(false);
  const uint64_t v0 = flag->version();
  flag->set(false);  // not a change
  EXPECT_EQ(flag->version(), v0);
  std::thread setter([flag] {
    std::this_thread::sleep_for(20ms);
    flag->set(true);
  });
  EXPECT_TRUE(flag->wait_for_value(true, Duration::max()));
  setter.join();
  EXPECT_TRUE(flag->get());
  EXPECT_NE(flag->version(), v0);
  EXPECT_TRUE(flag->wait_changed(v0, 10s));  // already changed: no wait
  const auto start = RealTime::now();
  EXPECT_TRUE(flag->wait_changed(flag->version(), 20ms));  // times out, value unchanged
  EXPECT_GE(RealTime::now() - start, 20ms);
}

TEST(IntervalTimer, FirstTickAtOnceThenOnPeriod) {
  const auto t0 = RealTime::now();
  IntervalTimer timer(100ms, t0);
  EXPECT_TRUE(timer.poll(t0));
  EXPECT_FALSE(timer.poll(t0 + 50ms));
  EXPECT_EQ(timer.next_deadline(), t0 + 100ms);
  EXPECT_TRUE(timer.poll(t0 + 100ms));
  EXPECT_EQ(timer.next_deadline(), t0 + 200ms);
}

TEST(IntervalTimer, MissedTicksAreSkippedNotBurst) {
  const auto t0 = RealTime::now();
  IntervalTimer timer(100ms, t0);
  EXPECT_TRUE(timer.poll(t0));
  // The loop was busy for 3.5 periods: one tick, then back on the period grid.
  EXPECT_TRUE(timer.poll(t0 + 350ms));
  EXPECT_FALSE(timer.poll(t0 + 360ms));
  EXPECT_EQ(timer.next_deadline(), t0 + 400ms);
  timer.reset(t0 + 410ms);
  EXPECT_EQ(timer.next_deadline(), t0 + 510ms);
}

TEST(IntervalTimer, WaitNextSleepsUntilTheDeadline) {
  // Ticks are counted from the timer's construction, so the clock starts before it.
  const auto start = RealTime::now();
  IntervalTimer timer(20ms);
  timer.wait_next();  // immediate
  timer.wait_next();
  timer.wait_next();
  const auto took = RealTime::now() - start;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 5s);

  Signal s;
  const uint64_t seen = s.epoch();
  std::thread t([&s] {
    std::this_thread::sleep_for(20ms);
    s.notify();
  });
  IntervalTimer slow(1h);
  EXPECT_TRUE(slow.wait_next(s, seen));   // first tick is due at once
  EXPECT_FALSE(slow.wait_next(s, seen));  // woken by the signal, not the hour
  t.join();
}

// A timer handed a clock reads and sleeps on that clock alone.
TEST(IntervalTimer, KeepsToTheClockItIsGiven) {
  wait::ManualClock clock;
  IntervalTimer timer(20ms, clock);
  EXPECT_TRUE(timer.poll());
  EXPECT_FALSE(timer.due());
  EXPECT_EQ(timer.next_deadline(), clock.now() + 20ms);
  std::thread waiting([&] { timer.wait_next(); });
  EXPECT_EQ(clock.next_wait(), std::optional<wait::Duration>(20ms));
  clock.advance(20ms);
  waiting.join();
  EXPECT_EQ(timer.next_deadline(), clock.now() + 20ms);
  clock.advance(25ms);  // one period and a bit: due, once
  EXPECT_TRUE(timer.poll());
  EXPECT_FALSE(timer.poll());
  timer.reset();
  EXPECT_EQ(timer.next_deadline(), clock.now() + 20ms);
}

TEST(BlockingPool, RunsWorkAndReturnsResults) {
  BlockingPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_LE(pool.thread_count(), 3u);

  auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto nothing = pool.submit([] {});
  nothing.get();
}

TEST(BlockingPool, BlockingTasksDoNotStarveEachOther) {
  // A task waiting on a later one finishes: the later one gets a thread of its own.
  BlockingPool pool(4);
  std::promise<void> first_started;
  auto started = first_started.get_future().share();
  auto b =
      pool.submit([started] { return started.wait_for(10s) == std::future_status::ready ? 2 : 0; });
  auto a = pool.submit([&first_started] {
    first_started.set_value();
    return 1;
  });
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
}

TEST(BlockingPool, IdleOnceTheWorkHasEndedAndItsResultIsIn) {
  BlockingPool pool(2);
  EXPECT_TRUE(pool.idle());
  auto wake = std::make_shared<Signal>();
  pool.attach(wake);
  std::promise<void> release;
  auto held = pool.submit([gate = release.get_future().share()] {
    gate.wait();
    return 7;
  });
  EXPECT_FALSE(pool.idle());
  const uint64_t seen = wake->epoch();
  release.set_value();
  wake->wait(seen);  // only the end of the work notifies it
  EXPECT_TRUE(pool.idle());
  ASSERT_EQ(held.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(held.get(), 7);
}

TEST(BlockingPool, DestructionRunsQueuedWork) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 10; ++i) {
      (void)pool.submit([&done] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace vq::sync
