// The steps of `start` run in this process, with what the terminal would show recorded.
#include "start/steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>

#include "base/exit.hpp"
#include "start/shown_screen.hpp"
#include "support/git_server.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::start {
namespace steps_test {
namespace {

namespace fs = std::filesystem;

using test_screen::ShownScreen;

// A workspace git server that takes the connection and never answers: the start ends, naming
// the server, and what it made for the workspace is gone.
TEST(StartSteps, AGitServerThatNeverAnswersEndsTheStartNamingIt) {
  const testkit::SilentServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = server.url("/fork.git");
  testkit::TempDir dir;
  const session::DataHome home{dir.path() / "user", dir.path() / "home"};
  const fs::path manifest = dir.path() / "m.toml";
  std::ofstream(manifest) << "schema = 1\nsession = \"silent\"\nvertical = \"coding\"\n"
                             "profile = \"local\"\ntime_limit = \"30m\"\n"
                             "[workspace]\ndir = \"task\"\n[workspace.source.git]\nurl = \""
                          << url << "\"\n";
  fs::create_directories(dir.path() / "base");
  StartArgs args;
  args.session = manifest.string();
  args.dir = dir.path() / "base";
  args.yes = true;
  args.transfer.idle = std::chrono::seconds(1);
  ShownScreen screen;
  const auto began = std::chrono::steady_clock::now();
  auto started = run_steps(home, args, dir.path() / "vantorque", screen);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(started.ok());
  const std::string text = started.error().to_string();
  EXPECT_NE(text.find("Not started: the workspace could not be prepared: cloning " + url +
                      ": fetch " + url + ": the Git server at " + url + " sent nothing for 1 s"),
            std::string::npos)
      << text;
  EXPECT_NE(std::find(screen.shown.begin(), screen.shown.end(), "Preparing the workspace"),
            screen.shown.end());
  EXPECT_FALSE(fs::exists(dir.path() / "base" / "task"));
}

#if !defined(_WIN32)  // there Ctrl-C is a console event, which raising a signal does not make
// Ctrl-C during the clone ends the transfer at once; the folder the start made goes with it, so
// the same start runs again and fills it.
TEST(StartSteps, CtrlCDuringTheCloneRemovesTheFolderAndTheStartRunsAgain) {
  testkit::TempDir dir;
  testkit::GitServer server(dir.path() / "srv");
  server.create_repo("task");
  const fs::path seed = dir.path() / "seed";
  testkit::git(dir.path(), {"init", "--quiet", "-b", "main", seed.string()});
  std::ofstream(seed / "readme.md") << "task\n";
  testkit::git(seed, {"add", "-A"});
  testkit::git(seed, {"commit", "--quiet", "-m", "first"});
  server.publish(seed, "task", {"main"});
  std::atomic<bool> released{false};
  testkit::HttpReply dripping;
  dripping.headers = {{"Content-Type", "application/x-git-upload-pack-result"}};
  dripping.stream = [&released, raised = false](std::string& chunk) mutable {
    if (!raised) {
      raised = true;
      // The clone is under way: the candidate presses Ctrl-C.
      std::raise(SIGINT);
      chunk = "0008NAK\n";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    chunk = "0006\2.";
    return !released;
  };
  server.set_fault(testkit::GitRoute::kUploadPack, dripping);

  const session::DataHome home{dir.path() / "user", dir.path() / "home"};
  const fs::path manifest = dir.path() / "m.toml";
  std::ofstream(manifest) << "schema = 1\nsession = \"stopped\"\nvertical = \"coding\"\n"
                             "profile = \"local\"\ntime_limit = \"30m\"\n"
                             "[workspace]\ndir = \"task\"\n[workspace.source.git]\nurl = \""
                          << server.url("task") << "\"\n";
  fs::create_directories(dir.path() / "base");
  StartArgs args;
  args.session = manifest.string();
  args.dir = dir.path() / "base";
  args.yes = true;
  ShownScreen screen;
  const auto began = std::chrono::steady_clock::now();
  auto stopped = run_steps(home, args, dir.path() / "vantorque", screen);
  released = true;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().to_string().find("the clone was stopped"), std::string::npos)
      << stopped.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "base" / "task"));
  ASSERT_GE(screen.shown.size(), 1u);
  const std::string id = screen.shown.front();
  ASSERT_TRUE(id.starts_with("ses_local_")) << id;

  // The same start again: the workspace is made this time, whatever the later steps do.
  server.clear_faults();
  args.session = id;
  ShownScreen again;
  auto resumed = run_steps(home, args, dir.path() / "vantorque", again);
  const std::string text = resumed.ok() ? std::string() : resumed.error().to_string();
  EXPECT_EQ(text.find("already exists"), std::string::npos) << text;
  EXPECT_EQ(text.find("the workspace could not be prepared"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(dir.path() / "base" / "task" / "readme.md")) << text;
  EXPECT_GT(again.received.load(), 0u);
}
#endif

}  // namespace
}  // namespace steps_test
}  // namespace vq::start
