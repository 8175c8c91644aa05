#include "base/sync/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vq::wait {
namespace {

using namespace std::chrono_literals;

// Hands out the same byte every time.
struct FixedRandom final : crypto::RandomSource {
  std::uint8_t byte = 0;
  bool fails = false;
  Result<void> fill(std::span<std::uint8_t> out) override {
    if (fails) return Error("no randomness");
    for (auto& b : out) b = byte;
    return ok();
  }
};

TEST(Backoff, DoublesWithJitterUpToTheCeiling) {
  FixedRandom top;
  top.byte = 255;
  Backoff b = Backoff::jittered(500ms, 60s, &top);
  const std::vector<Duration> expected = {625ms, 1250ms, 2500ms, 5s, 10s, 20s, 40s, 60s, 60s};
  for (Duration want : expected) EXPECT_EQ(b.next_delay(), want);
  b.reset();
  FixedRandom zero;
  Backoff plain = Backoff::jittered(500ms, 60s, &zero);
  EXPECT_EQ(plain.next_delay(), 500ms);
  EXPECT_EQ(plain.current(), 1s);
  // A failing source gives no jitter; an initial above the ceiling caps at the initial.
  FixedRandom broken;
  broken.fails = true;
  Backoff odd = Backoff::jittered(5s, 2s, &broken);
  EXPECT_EQ(odd.next_delay(), 5s);
  EXPECT_EQ(odd.next_delay(), 2s);
  // The machine's source stays within 0-25 %.
  Backoff real = Backoff::jittered(500ms, 60s);
  const Duration d = real.next_delay();
  EXPECT_GE(d, 500ms);
  EXPECT_LE(d, 625ms);
}

TEST(Backoff, DoublingAndFixedPausesHaveNoJitter) {
  Backoff doubling = Backoff::doubling(5ms, 100ms);
  std::vector<Duration> got;
  for (int i = 0; i < 7; ++i) got.push_back(doubling.next_delay());
  EXPECT_EQ(got, (std::vector<Duration>{5ms, 10ms, 20ms, 40ms, 80ms, 100ms, 100ms}));
  Backoff fixed = Backoff::fixed(50ms);
  EXPECT_EQ(fixed.next_delay(), 50ms);
  EXPECT_EQ(fixed.next_delay(), 50ms);
}

// Runs poll_until on a manual clock and steps the clock through every pause it takes.
struct Stepped {
  std::vector<Duration> pauses;
  std::vector<Duration> calls_at;  // since the start, on the manual clock
  bool result = false;
};

Stepped step_through(Duration patience, Backoff pauses, int done_at_call) {
  ManualClock clock;
  const TimePoint start = clock.now();
  Stepped out;
  std::atomic<bool> finished = false;
  std::thread poller([&] {
    int calls = 0;
    out.result = poll_until(clock, start + patience, pauses, [&] {
      out.calls_at.push_back(clock.now() - start);
      return ++calls == done_at_call;
    });
    finished = true;
  });
  while (!finished) {
    std::optional<Duration> next = clock.next_wait(5ms);
    if (!next) continue;
    out.pauses.push_back(*next);
    clock.advance(*next);
  }
  poller.join();
  return out;
}

TEST(PollUntil, PausesGrowAndTheLastCallComesAtTheDeadline) {
  const Stepped gave_up = step_through(10ms, Backoff::doubling(1ms, 20ms), -1);
  EXPECT_FALSE(gave_up.result);
  EXPECT_EQ(gave_up.pauses, (std::vector<Duration>{1ms, 2ms, 4ms, 3ms}));
  EXPECT_EQ(gave_up.calls_at, (std::vector<Duration>{0ms, 1ms, 3ms, 7ms, 10ms}));

  const Stepped third = step_through(1s, Backoff::fixed(100ms), 3);
  EXPECT_TRUE(third.result);
  EXPECT_EQ(third.pauses, (std::vector<Duration>{100ms, 100ms}));

  // A deadline already past still gets its one call, and no wait.
  const Stepped none = step_through(0ms, Backoff::fixed(100ms), -1);
  EXPECT_FALSE(none.result);
  EXPECT_EQ(none.calls_at, std::vector<Duration>{0ms});
  EXPECT_TRUE(none.pauses.empty());
}

TEST(ManualClock, AWaitEndsWhenItsSignalIsNotifiedWithoutTheClockMoving) {
  ManualClock clock;
  sync::Signal wake;
  const std::uint64_t seen = wake.epoch();
  const TimePoint before = clock.now();
  std::atomic<bool> woken = false;
  std::thread waiter([&] { woken = clock.wait_until(clock.after(1h), &wake, seen); });
  ASSERT_EQ(clock.next_wait(), std::optional<Duration>(1h));
  wake.notify();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(clock.now(), before);
  // Nothing waits any more.
  EXPECT_EQ(clock.next_wait(10ms), std::nullopt);
}

// The wait looks again at each notice, and only the deadline ends it without its answer.
TEST(Await, ANoticeEndsTheWaitOnlyOnceTheAnswerIsYes) {
  ManualClock clock;
  sync::Signal wake;
  std::atomic<int> state = 0;  // 0: not yet, 1: yes
  std::atomic<int> looks = 0;
  auto done = [&] {
    ++looks;
    return state.load() == 1;
  };
  std::optional<bool> result;
  std::thread waiter([&] { result = await(clock, clock.after(1h), wake, done); });
  ASSERT_EQ(clock.next_wait(), std::optional<Duration>(1h));
  wake.notify();  // a notice without the answer: it looks and waits on
  while (looks.load() < 2) std::this_thread::yield();
  ASSERT_TRUE(clock.next_wait());
  state = 1;
  wake.notify();
  waiter.join();
  EXPECT_EQ(result, std::optional<bool>(true));

  state = 0;
  std::thread gives_up([&] { result = await(clock, clock.after(1h), wake, done); });
  ASSERT_EQ(clock.next_wait(), std::optional<Duration>(1h));
  clock.advance(1h);
  gives_up.join();
  EXPECT_EQ(result, std::optional<bool>(false));
}

}  // namespace
}  // namespace vq::wait
