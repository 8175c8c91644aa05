#include "base/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::time {
namespace {

// 2024-05-06T12:00:00Z
constexpr int64_t kNoon = 1714996800;

TEST(TimeFormat, FractionRule) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "2024-05-06T12:00:00Z"},
      {120'000'000, "2024-05-06T12:00:00.120Z"},
      {1'000, "2024-05-06T12:00:00.000001Z"},
      {100, "2024-05-06T12:00:00.000000100Z"},
      {999'999'999, "2024-05-06T12:00:00.999999999Z"},
      {5'000'000, "2024-05-06T12:00:00.005Z"},
      {123'456'000, "2024-05-06T12:00:00.123456Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(Instant{kNoon, c.nanos}), c.text) << c.nanos;
  }
}

TEST(TimeFormat, DatesAcrossTheCalendar) {
  EXPECT_EQ(format_rfc3339(Instant{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Instant{-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(from_unix_nanos(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Instant{951782400, 0}), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Instant{253402300799, 0}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(Instant{253402300800, 0}), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Instant{-62135596800, 0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Instant{-62167219200 - 86400, 0}), "-0001-12-31T00:00:00Z");
}

TEST(TimeParse, AcceptedForms) {
  struct Case {
    const char* text;
    Instant want;
  };
  const Instant noon{kNoon, 0};
  const std::vector<Case> cases = {
      {"2024-05-06T12:00:00Z", noon},
      {"2024-05-06T14:00:00+02:00", noon},
      {"2024-05-06T09:30:00-02:30", noon},
      {"2024-05-06 12:00:00Z", noon},
      {"2024-05-06t12:00:00z", noon},
      {"2024-05-06T12:00:00UTC", noon},
      {"2024-05-06T12:00:00 utc", noon},
      {"2024-05-06T10:00:00\xE2\x88\x92"
       "02:00",
       noon},  // U+2212 minus sign
      {"2024-05-06T14:00:00+0200", noon},
      {"2024-05-06T14:00:00+02 : 00", noon},
      {"2024-5-6T12:0:0Z", noon},
      {"  2024 - 05 - 06T 12 : 00 : 00  Z  ", noon},
      {"2024-05-06T12:00:00Z\n", noon},
      {"2024-05-06T12:00:00\xE3\x80\x80Z", noon},  // U+3000 ideographic space
      {"+2024-05-06T12:00:00Z", noon},
      {"2024-05-06T12:00:00.5Z", Instant{kNoon, 500'000'000}},
      {"2024-05-06T12:00:00.123456789Z", Instant{kNoon, 123'456'789}},
      {"2024-05-06T12:00:00.1234567891234Z", Instant{kNoon, 123'456'789}},
      {"2024-05-06T12:00:00.000000100Z", Instant{kNoon, 100}},
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"1970-01-01T00:00:00+23:59", Instant{-86340, 0}},
      {"2016-12-31T23:59:60Z", Instant{1483228800, 0}},  // leap second folds forward
      {"2016-12-31T23:59:60.5Z", Instant{1483228800, 500'000'000}},
      {"2000-02-29T00:00:00Z", Instant{951782400, 0}},
      {"+10000-01-01T00:00:00Z", Instant{253402300800, 0}},
      {"-0001-12-31T00:00:00Z", Instant{-62167219200 - 86400, 0}},
      {"-0-01-01T00:00:00Z", Instant{-62167219200, 0}},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeParse, RefusedForms) {
  struct Case {
    const char* text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", kTooShort},
      {"2024-05-06T12:00:00", kTooShort},
      {"2024-05-06T12:00:00 ", kTooShort},
      {"2024-05-06", kTooShort},
      {"2024-05-06T12:00", kTooShort},
      {"2024-05-06T12:00:00+02", kTooShort},
      {"2024-05-06T12:00:00+0", kTooShort},
      {"2024-05-06T12:00:00+02:0", kTooShort},
      {"2024-05-06T12:00:00Zx", kTooLong},
      {"2024-05-06T12:00:00Z garbage", kTooLong},
      {"2024-05-06T12:00:00+02:00:00", kTooLong},
      {"2024-05-06T12:00:00.Z", kInvalid},
      {"2024-05-06T12:00:00 .5Z", kInvalid},
      {"2024-05-06X12:00:00Z", kInvalid},
      {"2024-05-06\t12:00:00Z", kInvalid},
      {"2024/05/06T12:00:00Z", kInvalid},
      {"24x-05-06T12:00:00Z", kInvalid},
      {"abc", kInvalid},
      {"20245-05-06T12:00:00Z", kInvalid},
      {"2024-05-06T12:00:00GMT", kInvalid},
      {"2024-05-06T12:00:00+a2:00", kInvalid},
      {"2024-05-06T12:00:00+02:a0", kInvalid},
      {"2024-13-06T12:00:00Z", kOutOfRange},
      {"2024-00-06T12:00:00Z", kOutOfRange},
      {"2024-05-32T12:00:00Z", kOutOfRange},
      {"2024-05-00T12:00:00Z", kOutOfRange},
      {"2024-02-30T12:00:00Z", kOutOfRange},
      {"2023-02-29T12:00:00Z", kOutOfRange},
      {"2024-05-06T24:00:00Z", kOutOfRange},
      {"2024-05-06T12:60:00Z", kOutOfRange},
      {"2024-05-06T12:00:61Z", kOutOfRange},
      {"2024-05-06T12:00:00+02:60", kOutOfRange},
      {"2024-05-06T12:00:00+24:00", kOutOfRange},
      {"2024-05-06T12:00:00-99:00", kOutOfRange},
      {"+262143-01-01T00:00:00Z", kOutOfRange},
      {"-262144-01-01T00:00:00Z", kOutOfRange},
      {"+99999999999-01-01T00:00:00Z", kOutOfRange},
      {"+99999999999999999999999-01-01T00:00:00Z", kOutOfRange},
      {"+262142-12-31T23:00:00-02:00", kImpossible},
      {"-262143-01-01T00:30:00+01:00", kImpossible},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " read as " << format_rfc3339(*got);
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

TEST(TimeParse, ReadsBackWhatTheWriterWrites) {
  const std::vector<Instant> samples = {
      {0, 0},
      {kNoon, 0},
      {kNoon, 120'000'000},
      {kNoon, 1'000},
      {kNoon, 100},
      {kNoon, 999'999'999},
      {-1, 1},
      {951782400, 42},
      {-62135596800, 0},
      {-62167219200 - 86400, 7'000'000},
      {253402300800, 0},
      {days_from_civil(262142, 12, 31) * 86400 + 86399, 999'999'999},
      {days_from_civil(-262143, 1, 1) * 86400, 0},
  };
  for (const Instant& t : samples) {
    const std::string text = format_rfc3339(t);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, t) << text;
  }
  // A spread of days over four centuries, with every fraction width.
  for (int64_t secs = -12'000'000'000; secs < 12'000'000'000; secs += 987'654'321) {
    for (uint32_t nanos : {0u, 250'000'000u, 250'001'000u, 250'001'001u}) {
      const Instant t{secs, nanos};
      auto back = parse_rfc3339(format_rfc3339(t));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(TimeCivil, RoundTripAndValidation) {
  for (int64_t days = -800'000; days <= 800'000; days += 997) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    EXPECT_EQ(days_from_civil(y, m, d), days);
    EXPECT_TRUE(valid_civil(Civil{y, m, d, 0, 0, 0, 0}));
  }
  const Civil c{2024, 2, 29, 23, 59, 58, 7};
  EXPECT_EQ(to_civil(from_civil(c)), c);
  EXPECT_FALSE(valid_civil(Civil{2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(valid_civil(Civil{1900, 2, 29, 0, 0, 0, 0}));
  EXPECT_TRUE(valid_civil(Civil{2000, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(valid_civil(Civil{2024, 4, 31, 0, 0, 0, 0}));
  EXPECT_FALSE(valid_civil(Civil{2024, 1, 1, 24, 0, 0, 0}));
}

TEST(TimeInstant, NanosAndArithmetic) {
  EXPECT_EQ(from_unix_nanos(-1), (Instant{-1, 999'999'999}));
  EXPECT_EQ(unix_nanos(Instant{-1, 999'999'999}), -1);
  EXPECT_EQ(unix_nanos(Instant{kNoon, 5}), kNoon * 1'000'000'000 + 5);
  EXPECT_EQ(unix_nanos(Instant{INT64_MAX, 0}), INT64_MAX);
  EXPECT_EQ(add(Instant{0, 999'999'999}, std::chrono::nanoseconds(2)), (Instant{1, 1}));
  EXPECT_EQ(add(Instant{0, 0}, std::chrono::nanoseconds(-1)), (Instant{-1, 999'999'999}));
  EXPECT_EQ(add(Instant{INT64_MAX, 0}, std::chrono::seconds(5)), (Instant{INT64_MAX, 999'999'999}));
  EXPECT_EQ(diff(Instant{5, 0}, Instant{3, 500'000'000}), std::chrono::milliseconds(1500));
  EXPECT_LT((Instant{1, 5}), (Instant{2, 0}));
  EXPECT_LT((Instant{1, 5}), (Instant{1, 6}));
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(kNoon));
  EXPECT_EQ(from_system(sys), (Instant{kNoon, 0}));
}

TEST(TimeInstant, MillisBetweenRunsFromTheFirstToTheSecond) {
  EXPECT_EQ(millis_between(Instant{3, 500'000'000}, Instant{5, 0}), 1500);
  EXPECT_EQ(millis_between(Instant{5, 0}, Instant{3, 500'000'000}), -1500);
  EXPECT_EQ(millis_between(Instant{0, 0}, Instant{0, 1'999'999}), 1);  // toward zero
  EXPECT_EQ(millis_between(Instant{0, 1'999'999}, Instant{0, 0}), -1);
  // Centuries apart is exact; only past the int64 range does it saturate.
  EXPECT_EQ(millis_between(Instant{-30'000'000'000, 0}, Instant{30'000'000'000, 0}),
            60'000'000'000'000);
  EXPECT_EQ(millis_between(Instant{INT64_MIN, 0}, Instant{INT64_MAX, 0}), INT64_MAX);
  EXPECT_EQ(millis_between(Instant{INT64_MAX, 0}, Instant{INT64_MIN, 0}), INT64_MIN);
}

TEST(TimeClock, FixedClockMovesOnlyWhenTold) {
  FixedClock clock(Instant{kNoon, 0});
  const Clock& c = clock;
  EXPECT_EQ(c.now(), (Instant{kNoon, 0}));
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.now(), (Instant{kNoon + 1, 500'000'000}));
  clock.set(Instant{1, 2});
  EXPECT_EQ(c.now(), (Instant{1, 2}));
  // The real clock is somewhere after 2020 and before the far future.
  const Instant real = system_clock().now();
  EXPECT_GT(real.secs, 1'577'836'800);
  EXPECT_LT(real.nanos, 1'000'000'000u);
}

// Set back behind the floor, the clock runs on from the floor at the monotonic pace; once the
// base clock is past the floor again it is the base clock.
TEST(TimeClock, AFloorClockNeverReadsBeforeItsFloor) {
  FixedClock base(Instant{kNoon - 86'400, 0});
  wait::ManualClock monotonic;
  FloorClock clock(base, Instant{kNoon, 0}, monotonic);
  EXPECT_EQ(clock.now(), (Instant{kNoon, 0}));
  monotonic.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(clock.now(), (Instant{kNoon + 2, 500'000'000}));
  base.set(Instant{kNoon + 60, 0});
  EXPECT_EQ(clock.now(), (Instant{kNoon + 60, 0}));
}

}  // namespace
}  // namespace vq::time
