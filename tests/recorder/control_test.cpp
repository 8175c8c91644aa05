#include "recorder/control/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/sync/clock.hpp"
#include "fixture.hpp"
#include "ipc/transport.hpp"
#include "platform/process.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

TEST(ControlOp, WrittenWithTheTagFirst) {
  const std::pair<ControlOp, std::string> cases[] = {
      {ControlOp::submit(), R"({"op":"submit"})"},
      {ControlOp::abort(false), R"({"op":"abort","upload":false})"},
      {ControlOp::abort(true), R"({"op":"abort","upload":true})"},
      {ControlOp::browser(std::nullopt), R"({"op":"browser","url":null})"},
      {ControlOp::browser("https://x.test/a"), R"({"op":"browser","url":"https://x.test/a"})"},
      {ControlOp::ping(), R"({"op":"ping"})"},
  };
  for (const auto& [op, text] : cases) {
    EXPECT_EQ(op.to_json(), text);
    auto back = ControlOp::from_json(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, op) << text;
  }
}

TEST(ControlOp, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<ControlOp> read;  // none: not an operation
  };
  const Case cases[] = {
      {R"({"op":"browser"})", ControlOp::browser(std::nullopt)},
      {R"({"url":"u","op":"browser","extra":[1]})", ControlOp::browser("u")},
      {R"({"op":"submit","upload":"ignored"})", ControlOp::submit()},
      {R"({"op":"abort"})", std::nullopt},
      {R"({"op":"abort","upload":"yes"})", std::nullopt},
      {R"({"op":"browser","url":5})", std::nullopt},
      {R"({"op":"reboot"})", std::nullopt},
      {R"({"upload":true})", std::nullopt},
      {R"({"op":"ping","op":"ping"})", std::nullopt},
      {R"(["ping"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = ControlOp::from_json(c.text);
    EXPECT_EQ(read.ok(), c.read.has_value()) << c.text;
    if (read.ok() && c.read) {
      EXPECT_EQ(*read, *c.read) << c.text;
    }
  }
}

TEST(ControlMsg, OneLineNamingItsSessionAndReadOnlyWhole) {
  ControlMsg msg{ControlOp::abort(true), "00ff00ff00ff00ff", "ses_a1"};
  const std::string line = msg.to_json();
  EXPECT_EQ(
      line,
      R"({"vq_control":{"op":"abort","upload":true},"id":"00ff00ff00ff00ff","session":"ses_a1"})");
  EXPECT_TRUE(control::has_marker(line));
  auto back = ControlMsg::from_json(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, msg);

  // A request that does not name its session is not a request.
  EXPECT_FALSE(ControlMsg::from_json(R"({"vq_control":{"op":"ping"},"id":"1"})").ok());
  // Written with an escape or other spacing, the marker is not seen.
  EXPECT_FALSE(control::has_marker(R"({"vq\u005fcontrol":{"op":"ping"}})"));
  EXPECT_FALSE(control::has_marker(R"({"vq_control ":{"op":"ping"}})"));
}

TEST(ControlResult, PrettyWithEveryKeyAndLenientOnTheOptionalOnes) {
  ControlResult r{"abc", true, "line 1\nline 2", std::nullopt, Value{{"b", 1}, {"a", nullptr}}};
  EXPECT_EQ(r.to_json(),
            "{\n  \"id\": \"abc\",\n  \"ok\": true,\n  \"message\": \"line 1\\nline 2\",\n"
            "  \"receipt\": null,\n  \"data\": {\n    \"a\": null,\n    \"b\": 1\n  }\n}");
  auto back = ControlResult::from_json(r.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);

  auto bare = ControlResult::from_json(R"({"id":"x","ok":false,"message":"m","more":1})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->receipt);
  EXPECT_TRUE(bare->data.is_null());
  EXPECT_FALSE(ControlResult::from_json(R"({"id":"x","ok":false})").ok());
}

class ControlRequest : public testing::SessionFixture {
 protected:
  ipc::Endpoint endpoint() const {
    return ipc::Endpoint{session::paths::control_endpoint(home, id)};
  }
};

TEST_F(ControlRequest, WithoutARecorderFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto r = control::request(home, id, ControlOp::ping(), 120s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the recorder for ses_test1 is not running");
  EXPECT_GE(r.error().chain().size(), 2u);  // the pipe's error beneath
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ControlRequest, TheAnswerIsReadAndItsFileRemoved) {
  auto server = ipc::serve(endpoint());
  ASSERT_TRUE(server.ok());
  std::string seen;
  std::thread recorder([&] {
    auto line = server->lines().recv_for(10s);
    ASSERT_TRUE(line);
    seen = *line;
    auto msg = ControlMsg::from_json(*line);
    ASSERT_TRUE(msg.ok());
    control::write_reply(session_dir(), {msg->id, true, "recording", std::nullopt, nullptr});
  });
  auto r = control::request(home, id, ControlOp::ping(), 10s);
  recorder.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "recording");
  auto msg = ControlMsg::from_json(seen);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->session, id);
  EXPECT_EQ(msg->id.size(), 16u);
  EXPECT_FALSE(fs::exists(control::reply_path(session_dir(), msg->id)));
  EXPECT_TRUE(fs::is_empty(session_dir() / "control"));
}

// A pid file names one process by its id and start: once the system gives the id to another
// process, the recorder counts as gone. Ids are reused at will only by the system, so the reuse
// is shown on the seam.
TEST(PidFile, AReusedIdIsNotTheRecorder) {
  control::ProcessProbe probe;
  probe.running = [](int pid) { return pid == 4242; };
  probe.start_time = [](int pid) {
    return pid == 4242 ? std::optional<std::uint64_t>(900) : std::nullopt;
  };
  const std::pair<const char*, bool> cases[] = {
      {"4242 900", true},                // the recorder itself
      {"4242 100", false},               // another process given the recorder's id
      {"4242", true},                    // an older recorder's file: the id alone
      {"77 900", false},                 // nothing runs under the id
      {"77", false},       {"x", true},  // no form of ours says nothing
      {"4242 9x", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(control::pid_file_names_running(text, probe), want) << text;
  }
  // The system's own answer for this process.
  const int self = platform::current_process_id();
  const auto start = platform::process_start_time(self);
  ASSERT_TRUE(start);
  EXPECT_TRUE(control::pid_file_names_running(std::to_string(self) + " " + std::to_string(*start),
                                              control::system_process_probe()));
  EXPECT_FALSE(control::pid_file_names_running(
      std::to_string(self) + " " + std::to_string(*start + 1), control::system_process_probe()));
}

TEST_F(ControlRequest, NoAnswerNamesTheTimeOutInWholeSeconds) {
  auto server = ipc::serve(endpoint());
  ASSERT_TRUE(server.ok());
  testing::write_file(session_dir() / "daemon.pid", std::to_string(platform::current_process_id()));
  // An unreadable reply is not an answer; the requester keeps polling until its deadline.
  std::thread recorder([&] {
    auto line = server->lines().recv_for(10s);
    ASSERT_TRUE(line);
    auto msg = ControlMsg::from_json(*line);
    ASSERT_TRUE(msg.ok());
    testing::write_file(control::reply_path(session_dir(), msg->id), "{\"id\":");
  });
  auto r = control::request(home, id, ControlOp::browser(std::nullopt), 1500ms);
  recorder.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from the recorder within 1s");
}

// A recorder that ends without writing its reply (it could not: a full disk) is not waited for
// until the deadline.
TEST_F(ControlRequest, ARecorderThatEndsWithoutAReplyIsNotWaitedFor) {
  // The pid file of one that was killed stays behind, naming a process that has ended.
  platform::Spawn quick;
  quick.program = platform::current_executable().value_or("");
  quick.args = {"--gtest_filter=-*"};
  auto ended = platform::start(quick);
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  ASSERT_TRUE(ended->wait().ok());
  const std::string live = std::to_string(platform::current_process_id());
  const std::string dead = std::to_string(ended->pid());
  struct Case {
    const char* what;
    std::optional<std::string> pid_at_start;  // none: no pid file
    std::optional<std::string> pid_later;     // written 300 ms after the line came; none removes
  };
  const Case cases[] = {
      {"ends and removes its pid file", live, std::nullopt},
      {"is killed, its pid file left", live, dead},
      {"had ended already, its pid file left", dead, dead},
      {"had ended already, its pid file gone", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = ipc::serve(endpoint());
    ASSERT_TRUE(server.ok());
    fs::remove(session_dir() / "daemon.pid");
    if (c.pid_at_start) testing::write_file(session_dir() / "daemon.pid", *c.pid_at_start);
    wait::ManualClock clock;
    std::atomic<bool> answered{false};
    std::thread recorder([&] {
      auto line = server->lines().recv_for(10s);
      ASSERT_TRUE(line);
      // The request has looked at the pid file once and waits to look again.
      const std::optional<wait::Duration> pause = clock.next_wait();
      ASSERT_TRUE(pause);
      if (c.pid_later) {
        testing::write_file(session_dir() / "daemon.pid", *c.pid_later);
      } else {
        fs::remove(session_dir() / "daemon.pid");
      }
      clock.advance(*pause);
      // Time goes on, as far as the request waits, until it gives its outcome.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!answered.load() && std::chrono::steady_clock::now() < give_up) {
        if (auto next = clock.next_wait(10ms)) clock.advance(*next);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = control::request(home, id, ControlOp::submit(), 600s, clock);
    answered = true;
    recorder.join();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(r.error().message(), "the recorder ended without answering; its log is " +
                                       (session_dir() / "daemon.log").string());
  }
}

}  // namespace
}  // namespace vq::recorder
