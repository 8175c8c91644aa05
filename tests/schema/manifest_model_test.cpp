#include <gtest/gtest.h>

#include <string>

#include "base/text/utf8.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {
namespace {

TEST(ManifestDuration, Values) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"90m", 5400},
      {"1h30m", 5400},
      {"30m1h", 5400},
      {"1h1h", 7200},
      {"007m", 420},
      {" 5m\t", 300},
      {"", 0},
      {"   ", 0},
      {"0s", 0},
      {"\u30005s\u3000", 5},
      {"18446744073709551615s", 18446744073709551615u},
      {"5124095576030431h15s", 18446744073709551615u},
  };
  for (const auto& [text, secs] : cases) {
    auto r = manifest::parse_duration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, secs) << text;
  }
}

TEST(ManifestDuration, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"1h 30m", "bad duration 1h 30m"},
      {"h", "bad duration h"},
      {"-5m", "bad duration -5m"},
      {"+5m", "bad duration +5m"},
      {"30", "duration 30 needs a unit"},
      {" 30 ", "duration  30  needs a unit"},
      {"1d", "bad duration unit d in 1d"},
      {"5M", "bad duration unit M in 5M"},
      {"1.5h", "bad duration unit . in 1.5h"},
      {" 5x", "bad duration unit x in  5x"},
      {"5\u00e9", "bad duration unit \u00e9 in 5\u00e9"},
      {"\u0665s", "bad duration \u0665s"},  // a digit of another script is no digit
      {"99999999999999999999s", "bad duration 99999999999999999999s"},
      // Totals that do not fit in 64 bits are refused, never wrapped.
      {"5124095576030432h", "bad duration 5124095576030432h"},
      {"18446744073709551615s1s", "bad duration 18446744073709551615s1s"},
      {"307445734561825861m", "bad duration 307445734561825861m"},
  };
  for (const auto& [text, message] : cases) {
    auto r = manifest::parse_duration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(Manifest, LookupsAndTimeLimit) {
  Manifest m;
  m.time_limit = "1h30m";
  ObserverSpec a, b;
  a.id = "claude-code";
  a.group = "first";
  b.id = "claude-code";
  m.observer = {a, b};
  ASSERT_NE(m.observer_by_id("claude-code"), nullptr);
  EXPECT_EQ(m.observer_by_id("claude-code")->group, "first");
  EXPECT_EQ(m.observer_by_id("Claude-Code"), nullptr);
  EXPECT_EQ(m.observer_by_id("claude"), nullptr);
  EXPECT_EQ(*m.time_limit_secs(), 5400u);
  m.time_limit = "forever";
  EXPECT_EQ(m.time_limit_secs().error().message(), "bad duration forever");
}

// Thirty days is the longest limit; anything longer is refused where it is read, so no clock
// built from it can overflow.
TEST(ManifestModel, ATimeLimitOverThirtyDaysIsAnError) {
  Manifest m;
  m.time_limit = "720h";
  EXPECT_EQ(m.time_limit_secs().value_or(0), 30u * 24 * 3600);
  for (const char* longer : {"720h1s", "18446744073709551615s", " 2592001s "}) {
    m.time_limit = longer;
    ASSERT_FALSE(m.time_limit_secs().ok()) << longer;
    EXPECT_EQ(m.time_limit_secs().error().message(),
              "time limit " + std::string(utf8::trim(longer)) + " is longer than 30 days");
  }
}

}  // namespace
}  // namespace vq::schema
