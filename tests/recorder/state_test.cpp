#include "recorder/state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vq::recorder {
namespace {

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
