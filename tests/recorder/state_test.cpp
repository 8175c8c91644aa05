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
  const time::Instant floor = clock_floor(load(), session_dir());
  EXPECT_EQ(floor, time::add(t0, std::chrono::seconds(5)));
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
