#include "recorder/status/status_refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/observers/observers.hpp"

namespace vq::recorder {
namespace {

using namespace std::chrono_literals;
using schema::HealthStatus;

class StatusRefresh : public testing::SessionFixture {};

TEST_F(StatusRefresh, TheFileShowsTheStateAsTheRecorderHoldsIt) {
  session::SessionRecord r = make_record();
  r.recording_started_at = clock.now();
  r.manifest.time_limit = "1m";
  save(r);
  RecorderState state = open();
  ingest(state, hook(1));
  clock.advance(75s);
  // Shared with the tasks, which are not joined and may look once more after the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  spawn_observer(state, "workspace", [release]() -> Result<void> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return {};
  });
  spawn_observer(state, "claude-code", [release]() -> Result<void> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return {};
  });
  state.observer_tasks.at("workspace").started -= 1s;
  state.observer_tasks.at("claude-code").started -= 1s;

  refresh_status(state);
  *release = true;
  auto status = DaemonStatus::parse(testing::read_file(session_dir() / "status.json"));
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->session, id);
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status->updated_at, clock.now());
  EXPECT_EQ(status->head_seq, 1u);
  EXPECT_EQ(status->remaining_secs, -15);
  EXPECT_FALSE(status->stopping);
  // Seeded from the record; the running flag from the task table.
  EXPECT_EQ(status->observers.at("claude-code"), (ObserverHealthView{HealthStatus::Ok, {}, true}));
  EXPECT_EQ(status->observers.at("shell"),
            (ObserverHealthView{HealthStatus::Degraded, "no zsh", false}));
  EXPECT_EQ(status->observers.at("cursor").status, HealthStatus::Failed);
  // The workspace task counts as working without a canary envelope; a hook observer does not.
  EXPECT_EQ(status->canaries.size(), 1u);
  EXPECT_EQ(status->canaries.at("workspace"), clock.now());
  EXPECT_EQ(status->upload, (UploadView{false, std::nullopt, 0, 0, {}, {}, {}}));

  std::lock_guard lock(state.shared_health->mu);
  ASSERT_EQ(state.shared_health->beats.size(), 3u);
  EXPECT_EQ(state.shared_health->beats[0].observer, "claude-code");
}

TEST_F(StatusRefresh, AWorkspaceTaskGetsItsCanaryOnceItHasRunAWhile) {
  save(make_record());
  RecorderState state = open();
  // Shared with the tasks, which are not joined and may look once more after the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  spawn_observer(state, "workspace", [release]() -> Result<void> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return {};
  });
  state.observer_tasks.at("workspace").started = std::chrono::steady_clock::now();
  EXPECT_FALSE(grant_synthetic_canaries(state));  // just started
  EXPECT_TRUE(state.canaries.empty());
  state.observer_tasks.at("workspace").started -= 1s;
  EXPECT_TRUE(grant_synthetic_canaries(state));
  EXPECT_EQ(state.canaries.at("workspace"), clock.now());
  EXPECT_FALSE(grant_synthetic_canaries(state));  // granted once, not again
  *release = true;
}

// A start that has not told what it found holds the canary back for a while, never for good: a
// slow first look at the workspace must not fail the self-test of an observer that runs.
TEST_F(StatusRefresh, AWorkspaceWhoseStartIsSlowGetsItsCanaryAfterAWhile) {
  save(make_record());
  RecorderState state = open();
  auto release = std::make_shared<std::atomic<bool>>(false);
  spawn_observer(state, "workspace", [release]() -> Result<void> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return {};
  });
  ObserverTask& task = state.observer_tasks.at("workspace");
  task.readiness = std::make_shared<ObserverReadiness>();  // never done
  task.started = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(grant_synthetic_canaries(state));
  task.started -= 5s;
  EXPECT_TRUE(grant_synthetic_canaries(state));
  EXPECT_EQ(state.canaries.count("workspace"), 1u);
  *release = true;
}

}  // namespace
}  // namespace vq::recorder
