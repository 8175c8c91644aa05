#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/chromium.hpp"
#include "browser/devtools/launch.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

using json::Value;
using namespace std::chrono_literals;

TEST(ChromiumLaunch, ARealBrowserAnswersOverThePipesAndItsExitEndsTheStream) {
  VQ_NEED_CHROMIUM();
  testkit::TempDir dir;
  auto launched = launch::spawn_with_pipes(testing::chromium_options(dir.path()));
  ASSERT_TRUE(launched.ok()) << launched.error().to_string();
  auto& [process, events] = *launched;
  auto version = process.client().call("Browser.getVersion", Value::object());
  ASSERT_TRUE(version.ok()) << version.error().to_string();
  EXPECT_NE((*version)["product"].get<std::string>().find("Chrome"), std::string::npos);
  auto targets = process.client().call("Target.getTargets", Value::object());
  ASSERT_TRUE(targets.ok()) << targets.error().to_string();
  bool banner = false;
  for (const auto& t : (*targets)["targetInfos"]) {
    if (t["type"] == "page" && t["url"].get<std::string>().starts_with("data:text/html"))
      banner = true;
  }
  EXPECT_TRUE(banner) << targets->dump();
  auto refused = process.client().call("No.suchMethod", Value::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find<CdpError>(), nullptr);
  EXPECT_TRUE(process.shut_down().has_value());
  while (events.recv_for(30s)) {
  }
  EXPECT_TRUE(events.is_closed());
}

}  // namespace
}  // namespace vq::browser
