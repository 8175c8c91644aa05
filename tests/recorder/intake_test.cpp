#include "recorder/intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "pipeline/journal_fixture.hpp"
#include "recorder/spool.hpp"
#include "session/delivery.hpp"
#include "session/lib.hpp"

namespace vq::recorder {
namespace {

using json::Value;
using schema::HealthStatus;

class Intake : public testing::SessionFixture {};

TEST_F(Intake, AFreshJournalStartsWithConsentStartAndTheObserversNotArmed) {
  session::SessionRecord r = make_record();
  r.consent = session::ConsentRecord{true,
                                     "ab12",
                                     {"claude-code", "shell"},
                                     time::Instant{1'700'000'000, 250'000'000},
                                     "We record."};
  save(r);
  {
    RecorderState state = open();
    emit_start_events(state);
    ASSERT_TRUE(state.pipeline.sync().ok());
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(
      j[0].payload,
      (Value{
          {"kind", "session.consent"},
          {"data",
           {{"accepted", true}, {"text_sha256", "ab12"}, {"observers", {"claude-code", "shell"}}}},
          {"text", "We record."},
          {"ts", "2023-11-14T22:13:20.250+00:00"}}));
  EXPECT_EQ(j[1].payload["kind"], "session.start");
  EXPECT_EQ(j[1].payload["data"]["profile"], "local");
  EXPECT_EQ(j[1].payload["data"]["cli_version"], "0.22.0");
  EXPECT_EQ(j[1].payload["data"]["platform"], session::lib::platform());
  // Beside the data, the workspace root the summary uses, for replay to summarise alike.
  EXPECT_EQ(j[1].payload["workspace_root"], pipeline::summary_root(workspace));
  EXPECT_EQ(j[2].payload["data"],
            (Value{{"observer", "shell"}, {"status", "degraded"}, {"detail", "no zsh"}}));
  EXPECT_EQ(j[3].payload["data"],
            (Value{{"observer", "cursor"}, {"status", "failed"}, {"detail", "not found"}}));
  for (const auto& e : j) {
    EXPECT_EQ(e.source, "system");
    EXPECT_EQ(e.surface, schema::Surface::System);
    EXPECT_EQ(e.session, id);
  }

  // A restarted recorder finds records and writes none of them again.
  RecorderState again = open();
  emit_start_events(again);
  ASSERT_TRUE(again.pipeline.sync().ok());
  EXPECT_EQ(journal().size(), 4u);
}

TEST_F(Intake, WithoutConsentTheJournalStartsWithSessionStart) {
  session::SessionRecord r = make_record();
  r.observers.clear();
  save(r);
  {
    RecorderState state = open();
    emit_start_events(state);
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.start"}));
}

TEST_F(Intake, ACanaryBecomesACanaryEventAndMarksItsSource) {
  save(make_record());
  {
    RecorderState state = open();
    schema::Envelope canary = hook(1);
    canary.source = "claude-code";
    canary.surface = schema::Surface::Hook;
    canary.payload = Value{{"vantorque_canary", {{"n", 7}}}, {"other", "dropped"}};
    canary.meta = Value{{"k", "v"}};
    ingest(state, canary);
    EXPECT_EQ(state.canaries.at("claude-code"), clock.now());

    // Not canaries: the key only nested, and a payload that is no object.
    schema::Envelope nested = hook(2);
    nested.payload = Value{{"inner", {{"vantorque_canary", 1}}}};
    ingest(state, nested);
    schema::Envelope text = hook(3);
    text.payload = "vantorque_canary";
    ingest(state, text);
    EXPECT_EQ(state.canaries.size(), 1u);
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].source, "system");
  EXPECT_EQ(
      j[0].payload,
      (Value{{"kind", "session.canary"},
             {"data", {{"observer", "claude-code"}, {"surface", "hook"}, {"nonce", {{"n", 7}}}}}}));
  EXPECT_TRUE(j[0].meta.empty());
  EXPECT_EQ(j[1].source, "shell");
  EXPECT_EQ(j[2].payload, "vantorque_canary");
  EXPECT_EQ(j[1].session, id);  // filled in
}

TEST_F(Intake, HealthEventsOnlyOnAChange) {
  save(make_record());
  {
    RecorderState state = open();
    health_event(state, "shell", HealthStatus::Degraded, "no zsh");  // as seeded
    health_event(state, "codex", HealthStatus::Failed, "gone");      // first entry
    health_event(state, "codex", HealthStatus::Failed, "gone");
    health_event(state, "codex", HealthStatus::Failed, "gone again");  // detail alone
    health_event(state, "codex", HealthStatus::Failed, std::nullopt);
    EXPECT_EQ(state.health.at("codex"), (ObserverHealth{HealthStatus::Failed, std::nullopt}));
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].payload["data"]["detail"], "gone");
  EXPECT_EQ(j[1].payload["data"]["detail"], "gone again");
  EXPECT_TRUE(j[2].payload["data"]["detail"].is_null());
}

TEST_F(Intake, AJournalThatRefusesTheAppendBecomesJournalHealth) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  Services s = services();
  s.journal_env.files = &files;
  auto state = open_state(home, id, s);
  ASSERT_TRUE(state.ok());
  files.fail(pipeline::testing::Op::Write, ENOSPC, 1);
  ::testing::internal::CaptureStderr();
  ingest(*state, hook(1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state->health.count("journal"));
  const ObserverHealth& h = state->health.at("journal");
  EXPECT_EQ(h.status, HealthStatus::Failed);
  ASSERT_TRUE(h.detail);
  EXPECT_TRUE(h.detail->starts_with("journal i/o: ")) << *h.detail;
  EXPECT_NE(log.find("journal append failed: " + *h.detail), std::string::npos) << log;
}

TEST_F(Intake, AFlushThatFailsInsideAnAppendBecomesJournalHealth) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  auto mono = std::make_shared<std::chrono::steady_clock::time_point>();
  Services s = services();
  s.journal_env.files = &files;
  s.journal_env.monotonic_now = [mono] { return *mono; };
  auto state = open_state(home, id, s);
  ASSERT_TRUE(state.ok());
  files.fail(pipeline::testing::Op::Sync, EIO, 1);
  ::testing::internal::CaptureStderr();
  ingest(*state, hook(1));
  *mono += std::chrono::seconds(1);  // the next append finds the flush due
  ingest(*state, hook(2));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state->health.count("journal"));
  const ObserverHealth& h = state->health.at("journal");
  EXPECT_EQ(h.status, HealthStatus::Failed);
  ASSERT_TRUE(h.detail);
  EXPECT_TRUE(h.detail->starts_with("journal flush failed: ")) << *h.detail;
  EXPECT_NE(log.find(" " + *h.detail + "\n"), std::string::npos) << log;
  // Both records went in.
  EXPECT_EQ(state->pipeline.head().first, 2u);
}

TEST_F(Intake, AStopUnderAFullBacklogJournalsEveryLineOnceLiveOrFromTheSpool) {
  // Senders deliver 20 KiB envelopes the way the hook does while the recorder takes nothing in,
  // so its queue fills, it stops accepting and thousands of connections wait in the backlog;
  // then the recorder stops taking new work and takes in what is on its way, and drains the
  // spool. Every envelope is journalled exactly once: live when its sender was told it was
  // delivered, else from the spool.
  save(make_record());
  RecorderState state = open();
  const auto route = session::delivery_route(home, id);
  ASSERT_TRUE(route);
  auto server =
      ipc::serve(route->endpoint,
                 ipc::Limits{.max_connections = 16, .queue_lines = 32, .queue_bytes = 1 << 20});
  ASSERT_TRUE(server) << server.error().to_string();
  state.pipe = std::move(*server);

  constexpr int kSenders = 16, kEach = 400;
  const std::string pad(20 << 10, 'q');
  std::atomic<int> spooled{0};
  std::vector<std::vector<int>> live(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        schema::Envelope e = hook(s * kEach + i);
        e.payload["pad"] = pad;
        if (session::deliver_line(*route, e.to_json())) {
          live[s].push_back(i);
        } else {
          ++spooled;
        }
      }
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spooled.load() < kSenders && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  take_in_flight(state);
  for (auto& t : senders) t.join();
  drain_spool(state);

  std::size_t told_delivered = 0;
  for (const auto& per : live) told_delivered += per.size();
  EXPECT_GT(told_delivered, 1000u) << "the backlog was meant to hold thousands";
  EXPECT_GT(spooled.load(), 0);
  std::vector<int> count(kSenders * kEach, 0);
  std::vector<std::vector<int>> journalled_live(kSenders);
  std::size_t seen = 0;
  for (const schema::Envelope& e : journal()) {
    if (e.source != "shell") continue;
    const int n = e.payload["n"].get<int>();
    ++count[n];
    // The live ones come first, in the order each sender sent them.
    if (seen++ < told_delivered) journalled_live[n / kEach].push_back(n % kEach);
  }
  for (int n = 0; n < kSenders * kEach; ++n) ASSERT_EQ(count[n], 1) << "envelope " << n;
  EXPECT_EQ(journalled_live, live);
  EXPECT_FALSE(std::filesystem::exists(session::paths::delivery_log(home)));
}

TEST(ConsentTime, ZeroOffsetAndTheShortestFraction) {
  EXPECT_EQ(consent_time_text({1'700'000'000, 0}), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(consent_time_text({1'700'000'000, 120'000}), "2023-11-14T22:13:20.000120+00:00");
  EXPECT_EQ(consent_time_text({1'700'000'000, 1}), "2023-11-14T22:13:20.000000001+00:00");
}

}  // namespace
}  // namespace vq::recorder
