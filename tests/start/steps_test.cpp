// The steps of `start` run in this process, with what the terminal would show recorded.
#include "start/steps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/exit.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::start {
namespace steps_test {
namespace {

namespace fs = std::filesystem;

class ShownProgress final : public Progress {
 public:
  explicit ShownProgress(std::vector<std::string>& shown) : shown_(shown) {}
  void finish(Outcome outcome, std::string detail) override {
    shown_.push_back((outcome == Outcome::Fail ? "failed: " : "done: ") + detail);
  }

 private:
  std::vector<std::string>& shown_;
};

// What the steps show, one entry per call; it agrees to everything.
class ShownScreen final : public Screen {
 public:
  std::unique_ptr<Progress> begin(std::string text) override {
    shown.push_back(std::move(text));
    return std::make_unique<ShownProgress>(shown);
  }
  void line(std::string_view text) override { shown.emplace_back(text); }
  void bullet(std::string_view text) override { shown.emplace_back(text); }
  void warning(std::string_view text) override { shown.emplace_back(text); }
  void offline_session(std::string_view id, const fs::path&) override { shown.emplace_back(id); }
  void detail(std::string_view text) override { shown.emplace_back(text); }
  void observers(const session::SessionRecord&) override {}
  bool agree(std::string_view, const std::optional<std::string>&,
             const std::vector<arm::ToolProbe>&) override {
    return true;
  }

  std::vector<std::string> shown;
};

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

}  // namespace
}  // namespace steps_test
}  // namespace vq::start
