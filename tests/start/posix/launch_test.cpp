// Bringing up a session's recorder, with the recorder, its pipe and its control channel stood in
// for: which recorder a start takes for the running one.
#include "start/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "start/shown_screen.hpp"
#include "support/temp_dir.hpp"

namespace vq::start {
namespace launch_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSession = "ses_launch";

struct Fixture {
  testkit::TempDir dir;
  session::DataHome home{dir.path() / "user", dir.path() / "home"};
  session::SessionRecord record;
  test_screen::ShownScreen screen;
  // The recorder this start spawns: a process that stays until it is killed.
  std::optional<int> spawned;
  bool killed_before_answer = false;

  Fixture() {
    record.session = std::string(kSession);
    fs::create_directories(session::paths::session_dir(home, record.session));
    // A pid file left by the recorder a crash killed, naming a process that is there (this
    // test's): what an ended recorder not yet reaped, or an id given again, looks like.
    std::ofstream(session::paths::session_dir(home, record.session) / "daemon.pid")
        << platform::current_process_id();
  }

  // The system's launch with the recorder stood in for: the spawned child's pipe listens at
  // once, and a ping is answered by `answering` (the child when it returns none).
  RecorderLaunch launch(
      std::function<Result<std::optional<std::uint32_t>>(std::uint32_t child)> answering) {
    RecorderLaunch out;
    out.spawn = [this](const fs::path&, std::string_view, const fs::path&) {
      platform::Spawn sleeper;
      sleeper.program = "sleep";
      sleeper.args = {"30"};
      auto child = platform::start(sleeper);
      if (child) spawned = child->pid();
      return child;
    };
    out.listening = [this](const ipc::Endpoint&) { return spawned.has_value(); };
    out.answering_pid = [this, answering](
                            const session::DataHome&,
                            std::string_view) -> Result<std::optional<std::uint32_t>> {
      killed_before_answer = !platform::process_running(*spawned);
      return answering(static_cast<std::uint32_t>(*spawned));
    };
    return out;
  }
};

// The recorder this start began answers for the session: it is the running one, whatever an
// earlier recorder's pid file still names, and it is not stopped.
TEST(EnsureRecorder, TheRecorderThatAnswersIsTheRunningOneNotThePidFile) {
  Fixture f;
  platform::Process launched;
  auto answered =
      ensure_recorder(f.home, f.record, "vantorque", f.screen, wait::real_clock(), &launched,
                      f.launch([](std::uint32_t child) { return std::optional(child); }));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  ASSERT_TRUE(f.spawned);
  EXPECT_EQ(*answered, std::optional(static_cast<std::uint32_t>(*f.spawned)));
  EXPECT_FALSE(f.killed_before_answer);
  EXPECT_TRUE(platform::process_running(*f.spawned));
  ASSERT_TRUE(launched.valid());
  EXPECT_EQ(launched.pid(), *f.spawned);
  (void)launched.kill();
  (void)launched.wait();
}

// Another start's recorder answers: this start's child gives way and is stopped; and a pipe
// that takes a connection with no recorder answering behind it fails the start, its child
// stopped, instead of counting as a running recorder.
TEST(EnsureRecorder, AnotherRecorderAnsweringStopsTheChildAndNoAnswerFailsTheStart) {
  {
    Fixture f;
    const auto other = static_cast<std::uint32_t>(platform::current_process_id());
    platform::Process launched;
    auto answered =
        ensure_recorder(f.home, f.record, "vantorque", f.screen, wait::real_clock(), &launched,
                        f.launch([other](std::uint32_t) { return std::optional(other); }));
    ASSERT_TRUE(answered.ok()) << answered.error().to_string();
    EXPECT_EQ(*answered, std::optional(other));
    EXPECT_FALSE(launched.valid());
  }
  {
    Fixture f;
    platform::Process launched;
    auto answered =
        ensure_recorder(f.home, f.record, "vantorque", f.screen, wait::real_clock(), &launched,
                        f.launch([](std::uint32_t) -> Result<std::optional<std::uint32_t>> {
                          return Error("no answer from the recorder within 15s");
                        }));
    ASSERT_FALSE(answered.ok());
    EXPECT_NE(answered.error().to_string().find("the recorder did not answer"), std::string::npos)
        << answered.error().to_string();
    EXPECT_FALSE(launched.valid());
  }
  // Both children were killed; they are reaped when their process objects go.
}

// A recorder already listening counts only once it answers a ping for the session.
TEST(EnsureRecorder, ARecorderAlreadyListeningMustAnswer) {
  Fixture f;
  f.spawned = 0;  // listening without this start spawning anything
  RecorderLaunch launch = f.launch([](std::uint32_t) { return std::optional<std::uint32_t>(); });
  launch.answering_pid = [](const session::DataHome&,
                            std::string_view) -> Result<std::optional<std::uint32_t>> {
    return Error("the recorder is not running");
  };
  auto answered =
      ensure_recorder(f.home, f.record, "vantorque", f.screen, wait::real_clock(), nullptr, launch);
  ASSERT_FALSE(answered.ok());
  EXPECT_NE(answered.error().to_string().find("does not answer"), std::string::npos)
      << answered.error().to_string();
}

}  // namespace
}  // namespace launch_test
}  // namespace vq::start
