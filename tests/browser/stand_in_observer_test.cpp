// The browser observer's run on every system: against the stand-in browser, the launch, the
// version probe over the pipes and the two ways a run ends; and the set-up failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "browser/observer.hpp"
#include "browser/observer_run.hpp"
#include "browser/stand_in.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

using namespace std::chrono_literals;

using testing::is_event;

struct StandInRun : testing::ObserverRunning {
  StandInRun()
      : testing::ObserverRunning(
            FoundBrowser{testing::stand_in_browser(), true, BrowserKind::Unknown},
            *json::parse(R"({"origins":["localhost"]})")) {}

  // The payloads until the record of the event `last`.
  std::vector<json::Value> until(std::string_view last) {
    std::vector<json::Value> got;
    for (auto& e : ObserverRunning::until([&](const json::Value& p) { return is_event(p, last); }))
      got.push_back(std::move(e.payload));
    return got;
  }
};

TEST(StandInRun, TheBrowserAnswersTheProbeAndItsExitEndsTheRun) {
  ASSERT_TRUE(platform::set_env("VQ_STAND_IN_EXIT_AFTER_MS", "1500").ok());
  StandInRun run;
  auto got = run.until("browser_exited");
  ASSERT_TRUE(platform::unset_env("VQ_STAND_IN_EXIT_AFTER_MS").ok());
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().value("event", ""), "capture_started");
  EXPECT_EQ(got.front()["browser"]["path"], path_lossy(testing::stand_in_browser()));
  bool version = false;
  for (const auto& p : got) {
    if (p.value("event", "") != "browser_version") continue;
    version = true;
    EXPECT_EQ(p["product"], "StandInBrowser/1.0");
    EXPECT_EQ(p["protocol"], "1.3");
  }
  EXPECT_TRUE(version);
  EXPECT_EQ(json::to_compact(got.back()), R"({"event":"browser_exited","type":"session"})");
  ASSERT_EQ(run.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().ok());
}

TEST(StandInRun, AClosedRecorderChannelTakesTheBrowserDown) {
  StandInRun run;
  auto got = run.until("browser_version");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().value("event", ""), "browser_version");
  run.rx.reset();  // the recorder stops its observers
  ASSERT_EQ(run.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().ok());
}

// The records still on their way when the channel closes must not keep the browser open: the
// forwarding that finds the channel closed first is the recorder stopping its observers too.
TEST(StandInRun, AClosedRecorderChannelTakesTheBrowserDownWhileRecordsFlow) {
  ASSERT_TRUE(platform::set_env("VQ_STAND_IN_NEW_PAGE_EVERY_MS", "1").ok());
  // A browser left open ends by itself after this, so that a failure does not hang the test.
  ASSERT_TRUE(platform::set_env("VQ_STAND_IN_EXIT_AFTER_MS", "30000").ok());
  StandInRun run;
  auto got = run.until("browser_version");  // the browser is started by then
  ASSERT_TRUE(platform::unset_env("VQ_STAND_IN_NEW_PAGE_EVERY_MS").ok());
  ASSERT_TRUE(platform::unset_env("VQ_STAND_IN_EXIT_AFTER_MS").ok());
  ASSERT_FALSE(got.empty());
  run.rx.reset();
  EXPECT_EQ(run.done.wait_for(15s), std::future_status::ready) << "the browser was left open";
  EXPECT_TRUE(run.done.get().ok());
}

TEST(BrowserRun, SetUpFailuresSendNothing) {
  auto none = std::make_shared<BrowserObserver>(
      FoundBrowser{"/no/such/chromium", false, BrowserKind::Chromium});
  observers::ObserverContext ctx;
  ctx.session = "ses_abcde";
  testkit::TempDir dir;
  ctx.home = dir.path();
  ctx.session_dir = dir.path() / "s";
  ctx.observer.config = *json::parse(R"({"origins":["https://a.test/p"]})");
  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  auto r = none->start(none, ctx, tx)();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "origin https://a.test/p must not have a path");
  ctx.observer.config = *json::parse(R"({"bogus":1})");
  r = none->start(none, ctx, tx)();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("browser observer config: "));
  ctx.observer.config = json::Value();
  r = none->start(none, ctx, tx)();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(rx.try_recv() == std::nullopt);
}

}  // namespace
}  // namespace vq::browser
