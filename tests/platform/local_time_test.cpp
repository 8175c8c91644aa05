// The user's local civil time.
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

TEST(LocalTime, CivilFieldsOfAnInstant) {
  // 2024-06-15T12:00:00Z, a Saturday: the same day in every zone within twelve hours of UTC.
  constexpr std::int64_t kNoon = 1718452800;
  auto local = local_time(kNoon);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->year, 2024);
  EXPECT_EQ(local->month, 6u);
  EXPECT_GE(local->day, 14u);
  EXPECT_LE(local->day, 16u);
  EXPECT_EQ((local->weekday + 7 + 15 - local->day) % 7, 6u);
  EXPECT_LT(local->hour, 24u);
  EXPECT_LT(local->minute, 60u);
  EXPECT_LT(local->second, 60u);

  // A day later is the next day of the week, at the same clock time.
  auto next = local_time(kNoon + 86400);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->weekday, (local->weekday + 1) % 7);
  EXPECT_EQ(next->day, local->day + 1);
  EXPECT_EQ(next->hour, local->hour);
  EXPECT_EQ(next->minute, local->minute);
}

}  // namespace
}  // namespace vq::platform
