#include "recorder/upload/uploader_task.hpp"

#include <algorithm>
#include <thread>

#include "pipeline/upload/upload_fixture.hpp"

namespace vq::recorder {
namespace {

namespace upload = pipeline::upload;
using pipeline::upload::testing::Route;
using pipeline::upload::testing::UploadFixture;
using testkit::Fault;

using namespace std::chrono_literals;

// Adds no jitter to the back-off.
struct NoJitter final : crypto::RandomSource {
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0;
    return ok();
  }
};

// One uploader task over the fixture's journal, cycling fast on the machine's clock, or on
// `clock` when the test steps time itself.
struct TaskFixture : UploadFixture {
  static constexpr auto kCycle = std::chrono::milliseconds(20);
  wait::ManualClock clock;
  NoJitter no_jitter;
  std::shared_ptr<UploadStatus> status = std::make_shared<UploadStatus>();
  std::shared_ptr<SharedHealth> health = std::make_shared<SharedHealth>();
  std::shared_ptr<sync::WatchFlag> stop = std::make_shared<sync::WatchFlag>(false);
  sync::Receiver<std::string> stop_rx;
  std::mutex log_mu;
  std::vector<std::string> logged;
  std::optional<UploaderHandle> handle;

  void start(std::uint64_t heartbeat_secs = 30, upload::UploadConfig c = {}, bool stepped = false) {
    if (c.api.empty()) c = config();
    auto [tx, rx] = sync::make_channel<std::string>(nullptr);
    stop_rx = std::move(rx);
    upload::Uploader u = uploader(std::move(c));
    if (stepped) u.clock = &clock;
    UploaderTask task{.uploader = std::move(u),
                      .key = std::make_shared<const pipeline::SessionKey>(std::move(key)),
                      .status = status,
                      .observers = health,
                      .stop = stop,
                      .stop_requests = std::move(tx),
                      .heartbeat_secs = heartbeat_secs,
                      .cycle = kCycle,
                      .random = stepped ? &no_jitter : nullptr,
                      .log = [this](std::string_view line) {
                        std::lock_guard lock(log_mu);
                        logged.emplace_back(line);
                      }};
    handle.emplace(spawn_uploader(std::move(task)));
  }

  // Waits (generously) until `done` holds.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }
};

TEST(UploaderTask, HeartbeatFirstThenBatchesBackToBackUntilStopped) {
  TaskFixture f;
  f.append(1200);
  {
    std::lock_guard lock(f.health->mu);
    f.health->beats = {{"shell", schema::HealthStatus::Ok, std::nullopt}};
  }
  f.start(30, {}, /*stepped=*/true);
  // The batches go back to back: the first pause comes once the backlog is gone, and lasts a
  // cycle.
  EXPECT_EQ(f.clock.next_wait(), std::optional<std::chrono::nanoseconds>(TaskFixture::kCycle));
  EXPECT_EQ(f.status->stored_through(), 1200u);
  EXPECT_EQ(f.paths(),
            (std::vector<std::string>{"heartbeat", "envelopes", "envelopes", "envelopes"}));
  EXPECT_EQ(f.backend.batch_sizes(), (std::vector<std::uint64_t>{500, 500, 200}));
  EXPECT_NE(f.server.requests()[0].body.find(R"("observer":"shell")"), std::string::npos);
  EXPECT_TRUE(f.status->last_heartbeat());
  EXPECT_FALSE(f.status->last_error());

  // Records that become durable later go out at the next cycle.
  f.append(3);
  EXPECT_EQ(f.status->stored_through(), 1200u);
  f.clock.advance(TaskFixture::kCycle);
  EXPECT_EQ(f.clock.next_wait(), std::optional<std::chrono::nanoseconds>(TaskFixture::kCycle));
  EXPECT_EQ(f.status->stored_through(), 1203u);
  EXPECT_EQ(f.backend.lines(), f.local_lines());
  EXPECT_EQ(f.backend.count(Route::Heartbeat), 1u);  // the next is due after 30 s

  // The stop ends the pause at once, without the clock moving.
  auto taken = f.handle->stop_and_take();
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_EQ(taken->stored_through, 1203u);
}

TEST(UploaderTask, AFailedHeartbeatIsRetriedBeforeAnyBatch) {
  TaskFixture f;
  f.append(5);
  f.backend.fail(Route::Heartbeat,
                 {Fault::status_only(503, "down"), Fault::status_only(503, "down")});
  f.start();
  ASSERT_TRUE(f.eventually([&] { return f.status->stored_through() == 5; }));
  EXPECT_EQ(f.paths(),
            (std::vector<std::string>{"heartbeat", "heartbeat", "heartbeat", "envelopes"}));
  EXPECT_FALSE(f.status->last_error());  // cleared by the successful batch
}

TEST(UploaderTask, HeartbeatEveryCycleWithAZeroInterval) {
  TaskFixture f;
  f.start(/*heartbeat_secs=*/0);
  ASSERT_TRUE(f.eventually([&] { return f.backend.count(Route::Heartbeat) >= 3; }));
  for (const auto& cp : f.backend.checkpoints()) EXPECT_TRUE(cp.verified);
}

TEST(UploaderTask, ASeqGapResyncsFromTheServersPosition) {
  TaskFixture f;
  f.append(10);
  f.start();
  ASSERT_TRUE(f.eventually([&] { return f.status->stored_through() == 10; }));
  f.backend.forget_after(4);  // the backend lost records
  f.append(2);
  ASSERT_TRUE(f.eventually([&] { return f.backend.lines() == f.local_lines(); }));
  EXPECT_FALSE(f.status->fatal());
  const auto p = f.paths();
  // The refused batch is followed at once by a heartbeat, then the batch from seq 5.
  auto gap = std::find(p.begin() + 2, p.end(), "heartbeat");
  ASSERT_NE(gap, p.end());
  const auto requests = f.server.requests();
  const auto& resent = requests.at(static_cast<std::size_t>(gap - p.begin()) + 1);
  EXPECT_TRUE(resent.body.starts_with(R"({"seq":5,)")) << resent.body.substr(0, 20);
}

// A backend that keeps answering seq_gap while its heartbeat names the same position: the
// uploader backs off instead of repeating the pair at network speed.
TEST(UploaderTask, AResyncThatTeachesNothingBacksOff) {
  TaskFixture f;
  f.append(3);
  for (int i = 0; i < 1000; ++i) {
    f.backend.fail(Route::Envelopes, Fault::error(409, "seq_gap", "expected seq 9"));
  }
  upload::UploadConfig c = f.config();
  c.backoff_initial = std::chrono::milliseconds(50);
  c.backoff_max = std::chrono::milliseconds(200);
  f.start(30, c, /*stepped=*/true);
  // The first gap is resynced at once; the same gap again waits, longer each time up to the
  // ceiling, with one heartbeat and one batch per pause.
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::size_t> batches;
  for (int i = 0; i < 5; ++i) {
    const auto pause = f.clock.next_wait();
    ASSERT_TRUE(pause);
    pauses.push_back(*pause);
    batches.push_back(f.backend.count(Route::Envelopes));
    EXPECT_EQ(f.backend.count(Route::Heartbeat), batches.back());
    f.clock.advance(*pause);
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{50ms, 100ms, 200ms, 200ms, 200ms}));
  EXPECT_EQ(batches, (std::vector<std::size_t>{2, 3, 4, 5, 6}));
  EXPECT_FALSE(f.status->fatal());
  EXPECT_EQ(f.status->last_error(), "expected seq 9 (seq_gap, HTTP 409)");
}

TEST(UploaderTask, ARejectionStopsTheUploaderForGood) {
  TaskFixture f;
  f.append(2);
  f.backend.fail(Route::Heartbeat,
                 Fault::status_only(401, R"({"error":"unauthorized","message":"token revoked"})"));
  f.start(30, {}, /*stepped=*/true);
  const std::string text = "token revoked (unauthorized, HTTP 401)";
  // It goes on cycling, and sends nothing more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.clock.next_wait(), std::optional<std::chrono::nanoseconds>(TaskFixture::kCycle));
    EXPECT_EQ(f.status->fatal(), text);
    EXPECT_EQ(f.server.requests().size(), 1u);
    f.clock.advance(30s);  // a heartbeat would be due again by now
  }
  EXPECT_EQ(f.status->last_error(), text);
  {
    std::lock_guard lock(f.log_mu);
    EXPECT_EQ(f.logged, std::vector<std::string>{"upload stopped: " + text});
  }
  // The finish still gets the uploader.
  auto taken = f.handle->stop_and_take();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->stored_through, 0u);
}

TEST(UploaderTask, TheBackendsStopGoesToTheMainLoop) {
  TaskFixture f;
  f.backend.set_stop("expired");
  f.start(/*heartbeat_secs=*/0);
  std::optional<std::string> got;
  ASSERT_TRUE(f.eventually([&] {
    if (!got) got = f.stop_rx.try_recv();
    return got.has_value();
  }));
  EXPECT_EQ(*got, "expired");
  // It keeps cycling until the finish stops it.
  const std::size_t beats = f.backend.count(Route::Heartbeat);
  ASSERT_TRUE(f.eventually([&] { return f.backend.count(Route::Heartbeat) > beats; }));
}

}  // namespace
}  // namespace vq::recorder
