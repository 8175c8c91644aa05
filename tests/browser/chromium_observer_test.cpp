// The browser observer's run against headless chromium: the records it forwards, in order, and
// how a run ends when the browser is killed or the recorder stops taking envelopes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json/json_reader.hpp"
#include "browser/chromium.hpp"
#include "browser/observer.hpp"
#include "browser/observer_run.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value config_for(const std::string& start_url) {
  json::Value config = json::Value::object();
  config["headless"] = true;
  config["origins"] = json::Value::array({"http://127.0.0.1:*", "localhost"});
  config["start_url"] = start_url;
  json::Value args = json::Value::array();
  for (const std::string& a : testing::chromium_options("/tmp").extra_args) args.push_back(a);
  config["extra_args"] = args;
  return config;
}

using testing::is_event;

struct ObserverRunning : testing::ObserverRunning {
  explicit ObserverRunning(const json::Value& config)
      : testing::ObserverRunning(FoundBrowser{testing::kChromium, false, BrowserKind::Chromium},
                                 config) {}
};

pid_t chromium_pid(const fs::path& profile_root) {
  // The browser process is the one whose command line names this test's profile.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = platform::read_file(entry.path() / "cmdline");
    if (!cmdline.ok()) continue;
    if (cmdline->find("--user-data-dir=" + profile_root.string()) != std::string::npos &&
        cmdline->find("--type=") == std::string::npos &&
        cmdline->find("--remote-debugging-pipe") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

TEST(BrowserRun, RecordsInOrderAndAKilledBrowserEndsTheRunWithItsExit) {
  VQ_NEED_CHROMIUM();
  testkit::HttpServer pages([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "text/html"}}, "<title>t</title><p>hi</p>"};
  });
  ObserverRunning run(config_for(pages.url("/start")));
  auto got = run.until([](const json::Value& p) {
    return p.value("type", "") == "navigation" && p.value("url", "").ends_with("/start");
  });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(is_event(got.front().payload, "capture_started"));
  EXPECT_EQ(got.front().payload["origins"], 2);
  EXPECT_EQ(got.front().payload["browser"]["flavor"], "chromium");
  EXPECT_FALSE(got.front().payload.contains("start_url"));
  EXPECT_EQ(got.back().payload.value("type", ""), "navigation");
  for (const auto& e : got) {
    EXPECT_EQ(e.source, "browser");
    EXPECT_EQ(e.surface, schema::Surface::Cdp);
    EXPECT_EQ(e.session, "ses_abcde");
  }

  const fs::path profile = launch::profile_dir(BrowserKind::Chromium, run.dir.path(),
                                               run.dir.path() / "session", "ses_abcde");
  const pid_t pid = chromium_pid(profile);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto rest = run.until([](const json::Value& p) { return is_event(p, "browser_exited"); });
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(json::to_compact(rest.back().payload),
            R"({"event":"browser_exited","type":"session"})");
  ASSERT_EQ(run.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().ok());
}

TEST(BrowserRun, AClosedRecorderChannelTakesTheBrowserDownWithoutAnExit) {
  VQ_NEED_CHROMIUM();
  ObserverRunning run(config_for("about:blank"));
  auto got = run.until([](const json::Value& p) { return is_event(p, "capture_started"); });
  ASSERT_FALSE(got.empty());
  run.rx.reset();  // the recorder stops its observers
  ASSERT_EQ(run.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().ok());
  const fs::path profile = launch::profile_dir(BrowserKind::Chromium, run.dir.path(),
                                               run.dir.path() / "session", "ses_abcde");
  EXPECT_EQ(chromium_pid(profile), 0);
}

// What the capture leaves out after its last record of the drops (the next is due only after a
// while) is counted all the same when the recorder stops listening first: the record of it waits
// for the finish to take it in.
TEST(BrowserRun, WhatIsLeftOutAfterTheLastCountIsKeptForTheFinish) {
  VQ_NEED_CHROMIUM();
  // Each answer's record holds its address, a mebibyte long: far past what the capture writes a
  // second.
  testkit::HttpServer pages([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200,
                              {{"Content-Type", "text/html"}},
                              "<title>t</title><script>const long = 'a'.repeat(1 << 20);"
                              " setInterval(() => { for (let i = 0; i < 4; ++i)"
                              " fetch('/' + long + i).catch(() => {}); }, 50)</script>"};
  });
  ObserverRunning run(config_for(pages.url("/flood")));
  auto is_drops = [](const json::Value& p) {
    return p.value("kind", "") == "session.health" && p["data"].value("observer", "") == "capture";
  };
  auto got = run.until(is_drops);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_drops(got.back().payload));
  const std::string first = got.back().payload["data"]["detail"];
  std::this_thread::sleep_for(1s);
  run.rx.reset();  // the recorder stops its observers
  ASSERT_EQ(run.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().ok());
  const std::vector<schema::Envelope> kept = observers::take_unsent("ses_abcde");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(is_drops(kept[0].payload));
  EXPECT_NE(kept[0].payload["data"]["detail"], first);
}

}  // namespace
}  // namespace vq::browser
