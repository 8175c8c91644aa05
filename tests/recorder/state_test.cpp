#include "recorder/state.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/status/status_refresh.hpp"

namespace vq::recorder {
namespace {

using ClockFloor = testing::SessionFixture;

// A recorder that ran on a clock set forward, and journalled nothing at that time, left its time
// in status.json: the next recorder's clock is held no later than the journal's last record, so
// the session's records do not run ahead of what it recorded.
TEST_F(ClockFloor, StatusAheadOfTheJournalCountsOnlyAsFarAsItsLastRecord) {
  save(make_record());
  const time::Instant t0 = clock.now();
  {
    RecorderState state = open();
    ingest(state, hook(5));  // received at t0 + 5 s
    clock.advance(std::chrono::minutes(10));
    refresh_status(state);
  }
  const time::Instant floor =
      clock_floor(load(), session_dir(), clock.now(), wait::real_clock().now());
  EXPECT_EQ(floor, time::add(t0, std::chrono::seconds(5)));
}

// A recorder that journalled while the computer's clock stood 600 s ahead, the clock put back
// before the next one starts: the monotonic clock tells that only 20 s have passed since the
// first recorder started, on the clock this one reads, so the next records are not stamped
// ahead. A clock set back since (it no longer agrees with the one the first recorder started
// on), and a status that does not tell, keep the journal's last record as the floor.
TEST_F(ClockFloor, ARecorderThatRanOnAClockSetForwardDoesNotCarryTheNextAhead) {
  using std::chrono::seconds;
  save(make_record());
  const time::Instant t0 = clock.now();
  {
    RecorderState state = open();
    ingest(state, hook(605));  // stamped while the clock stood ahead
    ASSERT_TRUE(state.pipeline.sync().ok());
  }
  const auto steady_at = [](int secs) { return wait::TimePoint(seconds(1000 + secs)); };
  DaemonStatus status;
  status.session = id;
  status.pid = 1;
  status.updated_at = time::add(t0, seconds(610));
  status.steady_ns = std::chrono::nanoseconds(steady_at(10).time_since_epoch()).count();
  // The first recorder started at t0, on the clock that is back now.
  status.clock_offset_ns = clock_offset(t0, steady_at(0)).count();
  DaemonStatus::write(session_dir(), status);

  const time::Instant back = time::add(t0, seconds(20));
  EXPECT_EQ(clock_floor(load(), session_dir(), back, steady_at(20)), time::add(t0, seconds(10)));
  const time::Instant set_back = time::add(back, -std::chrono::hours(1));
  EXPECT_EQ(clock_floor(load(), session_dir(), set_back, steady_at(20)),
            time::add(t0, seconds(605)));
  status.steady_ns.reset();
  status.clock_offset_ns.reset();
  DaemonStatus::write(session_dir(), status);
  EXPECT_EQ(clock_floor(load(), session_dir(), back, steady_at(20)), time::add(t0, seconds(605)));
}

TEST(HeartbeatInterval, AnUnsignedDecimalElseThirty) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 30},
      {"", 30},
      {"abc", 30},
      {"-5", 30},
      {"+", 30},
      {" 5", 30},
      {"5s", 30},
      {"99999999999999999999", 30},
      {"+45", 45},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [text, secs] : cases) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "VANTORQUE_HEARTBEAT_SECS" ? text : std::nullopt;
    };
    EXPECT_EQ(heartbeat_interval_secs(env), secs) << text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vq::recorder
