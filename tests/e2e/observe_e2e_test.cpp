// `dev observe` through the built executable in a temporary folder: a Claude Code transcript that
// grows, a hook line delivered to its pipe, a file written, then SIGINT; its event lines and
// summary, and its work folder removed (kept with --keep).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "binary.hpp"
#include "ipc/transport.hpp"
#include "session/paths.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace observe_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A running `dev observe` with its standard output and error in files of their own.
struct Observing {
  pid_t pid = -1;
  fs::path out, err;
};

class ObserveE2E : public ::testing::Test {
 protected:
  ObserveE2E() {
    fs::create_directories(work_);
    fs::create_directories(user_);
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", user_.string()},
            {"VANTORQUE_HOME", data_.string()},
            {"NO_COLOR", "1"}};
  }
  ~ObserveE2E() override {
    for (pid_t pid : started_) {
      if (!wait_exit(pid, 0s)) {
        ::kill(pid, SIGKILL);
        (void)wait_exit(pid, 10s);
      }
    }
  }

  Observing start(std::vector<std::string> more, const std::string& name = "run") {
    Observing o{-1, tmp_.path() / (name + ".out"), tmp_.path() / (name + ".err")};
    std::vector<std::string> words = {vantorque_binary().string(), "dev", "observe"};
    words.insert(words.end(), more.begin(), more.end());
    o.pid = spawn(words, env_entries(env_), {.cwd = tmp_.path(), .out = o.out, .err = o.err});
    EXPECT_GT(o.pid, 0);
    started_.push_back(o.pid);
    return o;
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  static bool shows(const fs::path& file, const std::string& text) {
    return wait_for([&] { return slurp(file).find(text) != std::string::npos; });
  }

  // Stops the run with Ctrl-C; its exit code.
  std::optional<int> interrupt(const Observing& o) {
    ::kill(o.pid, SIGINT);
    return wait_exit(o.pid, 30s);
  }

  // The work folders of the runs under the data home.
  std::vector<fs::path> work_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_ / "dev", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  // The transcript line Claude Code writes for `message` in conversation cc1.
  std::string transcript_line(const std::string& type, const std::string& uuid,
                              const json& message) const {
    return json{{"type", type},
                {"uuid", uuid},
                {"sessionId", "cc1"},
                {"cwd", work_.string()},
                {"timestamp", time::format_rfc3339(time::now_utc())},
                {"message", message}}
        .dump();
  }

  // Feeds the tools' activity to a run and waits for each event line.
  void feed(const Observing& o, bool as_json) {
    // The workspace observer starts last; its first snapshot shows that every observer has
    // taken its start time, so what the tools write from now on is recorded.
    ASSERT_TRUE(shows(o.out, "vcs.snapshot")) << slurp(o.out) << slurp(o.err);
    const fs::path transcript = testkit::transcript_file(user_, work_.string(), "cc1");
    testkit::append_line(transcript,
                         transcript_line("user", "u1", {{"role", "user"}, {"content", "fix it"}}));
    ASSERT_TRUE(shows(o.out, as_json ? "\"kind\":\"ai.prompt\"" : "ai.prompt")) << slurp(o.out);
    testkit::append_line(transcript,
                         transcript_line("assistant", "u2",
                                         {{"id", "m1"},
                                          {"role", "assistant"},
                                          {"content", {{{"type", "text"}, {"text", "Done."}}}}}));
    ASSERT_TRUE(shows(o.out, as_json ? "\"kind\":\"ai.response\"" : "ai.response")) << slurp(o.out);

    // A line that is no envelope is passed over; the hook's envelope after it is taken.
    const ipc::Endpoint endpoint{session::paths::control_endpoint(home(), "dev")};
    ASSERT_TRUE(ipc::send_line(endpoint, "this is not an envelope", 5s).ok());
    const json hook = {{"hook_event_name", "PreToolUse"},
                       {"session_id", "cc1"},
                       {"cwd", work_.string()},
                       {"tool_use_id", "t1"},
                       {"tool_name", "Bash"},
                       {"tool_input", {{"command", "pytest -q"}}}};
    Ran r = run_program(
        {vantorque_binary().string(), "hook", "claude-code", hook.dump(), "--session", "dev"},
        env_);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(shows(o.out, "pytest -q")) << slurp(o.out);

    std::ofstream(work_ / "hello.txt") << "hello\n";
    ASSERT_TRUE(shows(o.out, as_json ? "\"kind\":\"fs.change\"" : "fs.change")) << slurp(o.out);
  }

  // The lines before the summary, and the summary.
  static std::pair<std::vector<std::string>, json> split(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line, rest;
    bool summary = false;
    while (std::getline(in, line)) {
      if (!summary && line == "{") summary = true;
      if (summary) {
        rest += line + "\n";
      } else {
        lines.push_back(line);
      }
    }
    return {lines, json::parse(rest, nullptr, false)};
  }

  session::DataHome home() const { return session::DataHome::with_root(data_); }

  testkit::TempDir tmp_;
  fs::path work_ = tmp_.path() / "work";
  fs::path user_ = tmp_.path() / "user";
  fs::path data_ = tmp_.path() / "data";
  std::map<std::string, std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(ObserveE2E, PrintsEachEventAndTheSummaryThenRemovesItsFolder) {
  // A relative --cwd, against the current folder of the run.
  Observing o = start({"--cwd", "work"});
  ASSERT_TRUE(shows(o.err, "observing " + fs::canonical(work_).string() + " (hooks: `"))
      << slurp(o.err);
  EXPECT_NE(slurp(o.err).find(" hook <source> --session dev`); Ctrl-C to stop\n"),
            std::string::npos);
  ASSERT_EQ(work_dirs().size(), 1u);
  const std::string dir_name = work_dirs()[0].filename().string();
  EXPECT_EQ(dir_name.size(), std::string("observe-").size() + 8) << dir_name;
  EXPECT_EQ(dir_name.rfind("observe-", 0), 0u) << dir_name;

  feed(o, false);
  EXPECT_EQ(interrupt(o), 0) << slurp(o.err);

  auto [lines, summary] = split(slurp(o.out));
  ASSERT_TRUE(summary.is_object()) << slurp(o.out);
  EXPECT_EQ(summary["prompts"], 1);
  EXPECT_EQ(summary["responses"], 1);
  EXPECT_EQ(summary["files_touched"], json::array({"hello.txt"})) << summary.dump();
  // The summary's fields in their own order, not sorted.
  EXPECT_LT(slurp(o.out).find("\"prompts\""), slurp(o.out).find("\"extra\""));
  bool prompt = false, call = false;
  for (const std::string& line : lines) {
    prompt |=
        line.find("ai.prompt") != std::string::npos && line.find("fix it") != std::string::npos;
    call |= line.find("ai.tool_call") != std::string::npos;
  }
  EXPECT_TRUE(prompt && call) << slurp(o.out);
  // The closing empty line goes to standard error, nothing after it without --keep.
  const std::string err = slurp(o.err);
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n") << err;
  EXPECT_TRUE(work_dirs().empty());
  // No session record, no current pointer, and nothing left of its endpoint.
  EXPECT_FALSE(fs::exists(data_ / "sessions"));
  EXPECT_FALSE(fs::exists(data_ / "current"));
  const std::string endpoint = session::paths::control_endpoint(home(), "dev");
  EXPECT_FALSE(fs::exists(endpoint));
  EXPECT_FALSE(fs::exists(endpoint + ".lock"));
}

TEST_F(ObserveE2E, KeepAndJson) {
  Observing o = start({"--cwd", work_.string(), "--keep", "--json"});
  ASSERT_TRUE(shows(o.err, "Ctrl-C to stop")) << slurp(o.err);
  feed(o, true);
  EXPECT_EQ(interrupt(o), 0) << slurp(o.err);

  auto [lines, summary] = split(slurp(o.out));
  ASSERT_TRUE(summary.is_object()) << slurp(o.out);
  EXPECT_EQ(summary["prompts"], 1);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_EQ(event["session"], "dev") << line;
  }
  ASSERT_EQ(work_dirs().size(), 1u);
  const fs::path kept = work_dirs()[0];
  EXPECT_NE(slurp(o.err).find("\njournal kept in " + kept.string() + "\n"), std::string::npos)
      << slurp(o.err);
  // The journal holds what was printed; the hook's envelope came without a session and got "dev".
  std::istringstream journal(slurp(kept / "journal.ndjson"));
  std::size_t records = 0;
  bool hook = false;
  for (std::string line; std::getline(journal, line); ++records) {
    const json record = json::parse(line);
    EXPECT_EQ(record["envelope"]["session"], "dev");
    hook |= record["envelope"]["surface"] == "hook";
  }
  EXPECT_GE(records, 4u);
  EXPECT_TRUE(hook);
}

TEST_F(ObserveE2E, SecondRunFailsOnThePipeAndStopAtOnceGivesAnEmptySummary) {
  Observing first = start({"--cwd", work_.string()}, "first");
  ASSERT_TRUE(shows(first.err, "Ctrl-C to stop")) << slurp(first.err);
  Observing second = start({"--cwd", work_.string()}, "second");
  EXPECT_EQ(wait_exit(second.pid, 30s), 1);
  const std::string endpoint = session::paths::control_endpoint(home(), "dev");
  EXPECT_NE(slurp(second.err).find("listen on " + endpoint), std::string::npos)
      << slurp(second.err);
  EXPECT_EQ(slurp(second.out), "");
  // The second run's own folder stays; the first one's is removed at its end.
  EXPECT_EQ(work_dirs().size(), 2u);

  EXPECT_EQ(interrupt(first), 0) << slurp(first.err);
  auto [lines, summary] = split(slurp(first.out));
  ASSERT_TRUE(summary.is_object()) << slurp(first.out);
  EXPECT_EQ(summary["prompts"], 0);
  EXPECT_EQ(summary["files_touched"], json::array());
  EXPECT_EQ(work_dirs().size(), 1u);
  EXPECT_FALSE(fs::exists(endpoint + ".lock"));
}

TEST_F(ObserveE2E, RefusedBeforeAnythingIsMade) {
  Ran r =
      run_program({vantorque_binary().string(), "dev", "observe", "--session", "ses_abcde"}, env_);
  EXPECT_EQ(r.code, 2) << r.err;
  r = run_program(
      {vantorque_binary().string(), "dev", "observe", "--cwd", (tmp_.path() / "missing").string()},
      env_);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("is not a directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data_ / "dev"));
}

}  // namespace
}  // namespace observe_e2e_test
}  // namespace vq::e2e
