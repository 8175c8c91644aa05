// The workspace observer: detection notes and its start handing over to the watcher.
#include "observers/workspace/observer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorkspaceObserver, DetectionNotes) {
  testkit::TempDir dir;
  ObserverContext ctx;
  ctx.session = "ses_obs";
  ctx.workspace = dir.path() / "ws";
  ctx.session_dir = dir.path() / "session";
  const WorkspaceObserver observer;
  EXPECT_EQ(observer.id(), "workspace");

  Detection missing = observer.detect(ctx);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.ready);
  ASSERT_FALSE(missing.notes.empty());
  EXPECT_EQ(missing.notes.back(), "workspace " + ctx.workspace.string() + " does not exist");
  ASSERT_TRUE(missing.version.has_value());
  EXPECT_TRUE(missing.version->starts_with("git version")) << *missing.version;

  fs::create_directories(ctx.workspace);
  Detection no_git = [&] {
    testkit::ScopedEnv path("PATH", (dir.path() / "empty").string());
    return observer.detect(ctx);
  }();
  EXPECT_TRUE(no_git.found);
  EXPECT_TRUE(no_git.ready);
  EXPECT_EQ(no_git.notes, std::vector<std::string>{
                              "git is not on PATH: snapshots are disabled, file changes are still "
                              "recorded"});
  EXPECT_FALSE(no_git.version.has_value());
}

TEST(WorkspaceObserver, StartRunsTheWatcherWithTheContextsSettings) {
  testkit::TempDir dir;
  ObserverContext ctx;
  ctx.session = "ses_obs";
  ctx.workspace = dir.path() / "ws";
  ctx.session_dir = dir.path() / "session";
  ctx.observer.config = json::Value::parse(R"({"ignore": ["skip"], "snapshot_every": "1h"})");
  fs::create_directories(ctx.workspace / "skip");
  auto observer = std::make_shared<WorkspaceObserver>();
  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  ObserverRun run = observer->start(observer, ctx, std::move(tx));
  Result<void> result = Error("not run");
  std::thread task([&] { result = run(); });

  // The baseline snapshot lands in the session directory; a file under an ignored name never
  // becomes a record, one beside it does.
  auto baseline = rx.recv_for(60s);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->payload["reason"], "baseline");
  EXPECT_TRUE(fs::exists(ctx.session_dir / "shadow.git/HEAD"));
  std::ofstream(ctx.workspace / "skip/x") << "x";
  std::ofstream(ctx.workspace / "y") << "y";
  auto change = rx.recv_for(30s);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->payload["path"], "y");
  EXPECT_EQ(change->session, "ses_obs");
  rx = sync::Receiver<schema::Envelope>();
  task.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace vq::observers::workspace
