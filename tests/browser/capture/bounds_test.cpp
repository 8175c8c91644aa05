#include "browser/capture/bounds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace vq::browser::capture {
namespace bounds_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(CaptureWriteBudget, ABurstAtOnceThenTheRateAndNeverMoreThanTheBurst) {
  wait::ManualClock clock;
  WriteBudget budget(clock, 2 * kMiB, 16 * kMiB);
  EXPECT_TRUE(budget.take(10 * kMiB));
  EXPECT_FALSE(budget.take(7 * kMiB));  // refused whole, nothing taken
  EXPECT_TRUE(budget.take(6 * kMiB));
  EXPECT_FALSE(budget.fits(1));
  clock.advance(500ms);
  EXPECT_TRUE(budget.fits(kMiB));
  EXPECT_FALSE(budget.fits(kMiB + 1));
  // A long quiet refills the burst and no more.
  clock.advance(1h);
  EXPECT_TRUE(budget.take(16 * kMiB));
  EXPECT_FALSE(budget.fits(1));
}

TEST(CaptureDropReports, TheFirstAtOnceThenOnePerGapEachWithAllLeftOutSoFar) {
  wait::ManualClock clock;
  CaptureDrops drops;
  DropReports reports(clock, 5s);
  EXPECT_EQ(reports.due(drops), std::nullopt);
  drops.records += 1;
  drops.record_bytes += 300;
  EXPECT_EQ(reports.due(drops),
            "the recorded browser's capture has left out 1 record(s) (about 1 KiB) past the 2 MiB "
            "a second it writes");
  drops.requests += 7;
  drops.records += 3;
  drops.record_bytes += 3 * kMiB;
  clock.advance(4s);
  EXPECT_EQ(reports.due(drops), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(reports.due(drops),
            "the recorded browser's capture has left out 7 request(s) it stopped following "
            "before their end, past the 256 it follows at once or the 64 MiB of bodies it holds, "
            "and 4 record(s) (about 3 MiB) past the 2 MiB a second it writes");
  // What came since is told at the end whatever the gap; nothing new, nothing told.
  drops.requests += 2;
  EXPECT_EQ(reports.due(drops), std::nullopt);
  EXPECT_EQ(reports.rest(drops),
            "the recorded browser's capture has left out 9 request(s) it stopped following "
            "before their end, past the 256 it follows at once or the 64 MiB of bodies it holds, "
            "and 4 record(s) (about 3 MiB) past the 2 MiB a second it writes");
  EXPECT_EQ(reports.rest(drops), std::nullopt);
}

TEST(CaptureDropReports, WhatPagesOffTheAllowlistCausedIsToldApart) {
  wait::ManualClock clock;
  CaptureDrops drops;
  DropReports reports(clock, 5s);
  drops.request_dropped(PageKind::OffList);
  drops.records_dropped(PageKind::OffList, 40, 3 * kMiB);
  EXPECT_EQ(reports.due(drops),
            "the recorded browser's capture has left out 1 request(s) of pages off the allowlist "
            "it stopped following before their end, past the 64 of theirs it follows at once, "
            "and 40 record(s) of pages off the allowlist (about 3 MiB) past the 256 KiB a second "
            "it writes of theirs");
  drops.records_dropped(PageKind::Listed, 2, 2048);
  EXPECT_EQ(reports.rest(drops),
            "the recorded browser's capture has left out 2 record(s) (about 2 KiB) past the 2 MiB "
            "a second it writes, and 1 request(s) of pages off the allowlist it stopped following "
            "before their end, past the 64 of theirs it follows at once, and 40 record(s) of "
            "pages off the allowlist (about 3 MiB) past the 256 KiB a second it writes of theirs");
}

TEST(CaptureWriteBudget, ARecordWeighsAboutItsJsonText) {
  json::Value record = json::Value::object();
  record["type"] = "net";
  record["request_body"] = std::string(100'000, 'x');
  record["fields"] = json::Value{{"text", std::string(50'000, 'y')}, {"n", 12}};
  record["list"] = json::Value::array({1, "two", nullptr});
  const double actual = static_cast<double>(json::to_compact(record).size());
  const double weighed = static_cast<double>(approx_json_bytes(record));
  EXPECT_GT(weighed, actual * 0.99);
  EXPECT_LT(weighed, actual * 1.01);
}

}  // namespace
}  // namespace bounds_test
}  // namespace vq::browser::capture
