// The three agent integrations end to end: the observers install the built executable's hook
// command into a workspace that already holds the user's own settings, the fake tools fire each
// hook event through it into a listening pipe server, the envelopes go through the pipeline and
// its normalisers, and rollback gives the user's file back byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/sync.hpp"
#include "base/time.hpp"
#include "binary.hpp"
#include "ipc/transport.hpp"
#include "observers/agents/claude_code/observer.hpp"
#include "observers/agents/codex/observer.hpp"
#include "observers/agents/cursor/observer.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/normalizers/classify.hpp"
#include "pipeline/pipeline.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace agents_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::slurp;
using nlohmann::json;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class AgentsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(e2e::vantorque_binary())) << "vantorque is not built";
    ASSERT_TRUE(fs::exists(testkit::fake_agent_binary())) << "vq-fake-agent is not built";
    testkit::install_fake_agents(bin_);
    for (const fs::path& d : {work_, home_, session_dir_}) fs::create_directories(d);
    ctx_.session = kSession;
    ctx_.workspace = work_;
    ctx_.home = home_;
    ctx_.session_dir = session_dir_;
    ctx_.exe = e2e::vantorque_binary();
    ctx_.machine_root = dir_ / "machine";
    ctx_.recording_start = time::now_utc();
  }

  // The hook command names the data home, so the hook delivers to this test's server wherever
  // the tool runs it.
  Result<void> install(const observers::Observer& observer) {
    const char* old = std::getenv("VANTORQUE_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("VANTORQUE_HOME", root_.c_str(), 1);
    Result<void> r = observer.install(ctx_, txn_);
    if (saved) {
      ::setenv("VANTORQUE_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("VANTORQUE_HOME");
    }
    return r;
  }

  // Runs the fake tool `tool` with `args` in the workspace, the way the candidate's tool runs.
  int run_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {(bin_ / tool).string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=" + bin_.string() + ":/usr/bin:/bin",
                                    "HOME=" + home_.string(),
                                    "CODEX_HOME=" + (home_ / ".codex").string()};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work_.c_str()) != 0) ::_exit(120);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(122);
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << tool << " did not end within 30 s";
        return -1;
      }
      std::this_thread::sleep_for(2ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Fires one hook event through the installed hooks file and waits for its envelope.
  void fire(ipc::Server& server, const std::string& tool, const fs::path& hooks,
            const std::string& event, const json& payload) {
    ASSERT_EQ(run_tool(tool, {"fire", hooks.string(), event, payload.dump()}), 0) << event;
    std::optional<std::string> line = server.lines().recv_for(10s);
    ASSERT_TRUE(line) << "no envelope for " << event;
    auto envelope = schema::Envelope::from_json(*line);
    ASSERT_TRUE(envelope) << *line;
    envelopes_.push_back(std::move(*envelope));
  }

  // Every envelope so far through a fresh pipeline: the events it lets through, shown as
  // "kind actor dedup_key".
  std::vector<std::string> derive() {
    pipeline::PipelineConfig config;
    config.dir = session_dir_ / "pipeline";
    config.session = kSession;
    config.workspace_root = work_;
    auto p = pipeline::Pipeline::open(config);
    EXPECT_TRUE(p) << p.error().to_string();
    std::vector<std::string> shown;
    if (!p) return shown;
    for (const schema::Envelope& e : envelopes_) {
      auto events = p->ingest(e);
      EXPECT_TRUE(events) << events.error().to_string();
      if (!events) continue;
      for (const schema::Event& ev : *events)
        shown.push_back(ev.kind.kind_name() + " " + std::string(schema::name(ev.actor)) + " " +
                        ev.dedup_key.value_or("-"));
    }
    return shown;
  }

  // Starts the observer's running part (its tail) on a thread of its own; `stop_tail` ends it by
  // dropping the receiving end, as the recorder does.
  void start_tail(const std::shared_ptr<observers::Observer>& observer) {
    auto [tx, rx] = sync::make_channel<schema::Envelope>();
    tail_rx_.emplace(std::move(rx));
    observers::ObserverRun run = observer->start(observer, ctx_, std::move(tx));
    tail_thread_ = std::thread([run = std::move(run)] { EXPECT_TRUE(run()); });
  }
  // Waits for `n` envelopes of the tail, then a little longer to see that no more come.
  void take_tail(std::size_t n) {
    std::size_t got = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (got < n && std::chrono::steady_clock::now() < give_up) {
      if (auto e = tail_rx_->recv_for(100ms)) {
        envelopes_.push_back(std::move(*e));
        ++got;
      }
    }
    EXPECT_EQ(got, n) << "envelopes from the tail";
    while (auto e = tail_rx_->recv_for(2500ms)) {
      ADD_FAILURE() << "unexpected tail envelope: " << e->to_json();
    }
  }
  void stop_tail() {
    tail_rx_.reset();
    if (tail_thread_.joinable()) tail_thread_.join();
  }
  void TearDown() override { stop_tail(); }

  // A JSON line written by a tool `seconds_ago` seconds ago (negative: in the future).
  static std::string stamp(int seconds_ago = 0) {
    return time::format_rfc3339(time::add(time::now_utc(), std::chrono::seconds(-seconds_ago)));
  }

  ipc::Endpoint endpoint() const {
    return ipc::Endpoint{
        session::paths::control_endpoint(session::DataHome::with_root(root_), kSession)};
  }

  static constexpr const char* kSession = "ses_agents1";
  testkit::TempDir tmp_{"vq-e2e-agents"};
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "data";
  fs::path bin_ = dir_ / "bin";
  fs::path work_ = dir_ / "work";
  fs::path home_ = dir_ / "home";
  fs::path session_dir_ = dir_ / "session";
  observers::ObserverContext ctx_;
  observers::InstallTxn txn_;
  std::vector<schema::Envelope> envelopes_;
  std::optional<sync::Receiver<schema::Envelope>> tail_rx_;
  std::thread tail_thread_;
};

TEST_F(AgentsE2e, ClaudeCodeHooksAndTranscript) {
  const fs::path settings = work_ / ".claude" / "settings.local.json";
  const std::string mine = "{\"model\": \"opus\", \"hooks\": {}}\n";
  write(settings, mine);
  const auto observer = std::make_shared<observers::ClaudeCodeObserver>();
  ASSERT_TRUE(install(*observer));
  auto server = ipc::serve(endpoint());
  ASSERT_TRUE(server) << server.error().to_string();

  const json base = {{"session_id", "cc1"}, {"cwd", work_.string()}};
  auto payload = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  const std::pair<const char*, json> events[] = {
      {"SessionStart", payload({{"source", "startup"}, {"model", "m1"}})},
      {"UserPromptSubmit", payload({{"prompt", "fix the failing test"}})},
      {"PreToolUse", payload({{"tool_use_id", "t1"},
                              {"tool_name", "Bash"},
                              {"tool_input", {{"command", "pytest -q"}}}})},
      {"PostToolUse", payload({{"tool_use_id", "t1"},
                               {"tool_name", "Bash"},
                               {"tool_response", {{"stdout", "3 passed"}, {"exit_code", 0}}}})},
      {"PostToolUseFailure", payload({{"tool_use_id", "t2"}, {"tool_name", "Read"}})},
      {"Notification", payload({{"message", "waiting"}, {"notification_type", "idle"}})},
      {"SubagentStop", payload({{"agent_id", "a1"}})},
      {"PreCompact", payload({{"trigger", "manual"}})},
      {"Stop", payload(json::object())},
      {"SessionEnd", payload({{"reason", "exit"}})},
  };
  for (const auto& [event, p] : events) fire(*server, "claude", settings, event, p);

  // The fake tool tells its hooks the front end, as the tool does.
  EXPECT_EQ(envelopes_[0].meta.value("CLAUDE_CODE_ENTRYPOINT", ""), "cli");

  // The transcript of the same session tells the same prompt and tool call again, and the reply.
  start_tail(observer);
  const std::string ts = stamp();
  auto line = [&](json l) {
    l.update({{"sessionId", "cc1"}, {"cwd", work_.string()}, {"timestamp", ts}});
    return l.dump();
  };
  const std::string lines[] = {
      line({{"type", "user"},
            {"uuid", "u1"},
            {"message", {{"role", "user"}, {"content", "fix the failing test"}}}}),
      line({{"type", "assistant"},
            {"uuid", "u2"},
            {"message",
             {{"id", "m1"},
              {"content",
               {{{"type", "tool_use"},
                 {"id", "t1"},
                 {"name", "Bash"},
                 {"input", {{"command", "pytest -q"}}}}}}}}}),
      line({{"type", "user"},
            {"uuid", "u3"},
            {"message",
             {{"content",
               {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "3 passed"}}}}}}}),
      line({{"type", "assistant"},
            {"uuid", "u4"},
            {"message",
             {{"id", "m2"},
              {"model", "m1"},
              {"content", {{{"type", "text"}, {"text", "Fixed."}}}},
              {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}}}),
  };
  for (const std::string& l : lines) ASSERT_EQ(run_tool("claude", {"transcript", "cc1", l}), 0);
  // A line the tool is still writing is not read yet.
  ASSERT_EQ(run_tool("claude",
                     {"transcript", "cc1",
                      line({{"type", "user"}, {"uuid", "u5"}, {"message", {{"content", "half"}}}}),
                      "--partial"}),
            0);
  // A session of another folder whose transcript folder name begins like the workspace's.
  const fs::path other = dir_ / "work-other";
  write(testkit::transcript_file(home_, other.string(), "cc2"),
        json({{"type", "user"},
              {"sessionId", "cc2"},
              {"cwd", other.string()},
              {"timestamp", ts},
              {"message", {{"content", "not ours"}}}})
                .dump() +
            "\n");
  take_tail(4);
  stop_tail();

  EXPECT_EQ(
      derive(),
      (std::vector<std::string>{
          "ai.session_start system -",
          "ai.prompt human prompt:" + observers::util::sha256_hex("fix the failing test") + "#1",
          "ai.tool_call agent call:t1",
          "test.run agent test:t1",
          "ai.tool_result agent result:t1",
          "test.result agent test_result:t1",
          "ai.tool_result agent result:t2",
          "ai.notification system -",
          "ai.subagent_stop agent -",
          "ai.compact system -",
          "ai.turn_end agent -",
          "ai.session_end system -",
          "ai.response agent response:m2",
          "ai.usage agent usage:m2",
      }));

  EXPECT_TRUE(txn_.rollback({observer}).empty());
  EXPECT_EQ(slurp(settings), mine);
}

TEST_F(AgentsE2e, CodexHooksAndRollout) {
  const fs::path hooks = work_ / ".codex" / "hooks.json";
  const std::string mine =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"command\": \"true\",\n            \"type\": \"command\"\n          }\n"
      "        ]\n      }\n    ]\n  }\n}\n";
  write(hooks, mine);
  const auto observer = std::make_shared<observers::CodexObserver>();
  ASSERT_TRUE(install(*observer));
  auto server = ipc::serve(endpoint());
  ASSERT_TRUE(server) << server.error().to_string();

  auto payload = [&](json extra) {
    json p = {{"session_id", "cx1"}, {"cwd", work_.string()}, {"turn_id", "u1"}};
    p.update(extra);
    return p;
  };
  const std::pair<const char*, json> events[] = {
      {"SessionStart", payload({{"model", "gpt"}})},
      {"UserPromptSubmit", payload({{"prompt", "/review src"}})},
      {"PreToolUse", payload({{"tool_use_id", "c1"},
                              {"tool_name", "shell"},
                              {"tool_input", {{"command", {"bash", "-lc", "cargo clippy"}}}}})},
      {"PostToolUse", payload({{"tool_use_id", "c1"}, {"tool_response", {{"exit_code", 1}}}})},
      {"Stop", payload(json::object())},
      {"SessionEnd", payload(json::object())},
  };
  for (const auto& [event, p] : events) fire(*server, "codex", hooks, event, p);

  // The rollout of the same session: its context written before the recording started primes
  // the normaliser; what follows tells the prompt, the call and the turn's end again.
  start_tail(observer);
  auto rollout = [&](int ago, const char* type, json payload, const char* session = "cx1") {
    const std::string l =
        json({{"timestamp", stamp(ago)}, {"type", type}, {"payload", payload}}).dump();
    ASSERT_EQ(run_tool("codex", {"rollout", session, l}), 0);
  };
  rollout(3600, "session_meta",
          {{"id", "cx1"}, {"cwd", work_.string()}, {"originator", "codex_cli"}});
  rollout(3600, "turn_context", {{"turn_id", "u1"}, {"model", "gpt"}});
  rollout(3600, "event_msg", {{"type", "user_message"}, {"message", "older prompt"}});
  rollout(0, "event_msg", {{"type", "user_message"}, {"message", "/review src"}});
  rollout(0, "response_item",
          {{"type", "message"},
           {"role", "user"},
           {"content", {{{"type", "input_text"}, {"text", "/review src"}}}}});
  rollout(0, "response_item",
          {{"type", "function_call"},
           {"name", "shell"},
           {"call_id", "c1"},
           {"arguments", R"({"command":["bash","-lc","cargo clippy"]})"}});
  rollout(0, "response_item",
          {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "Exit code: 1"}});
  rollout(0, "event_msg", {{"type", "agent_message"}, {"message", "done"}});
  rollout(0, "event_msg", {{"type", "task_complete"}, {"turn_id", "u1"}});
  // Another folder's session in the same day folder stays out.
  rollout(0, "session_meta", {{"id", "cx2"}, {"cwd", (dir_ / "elsewhere").string()}}, "cx2");
  rollout(0, "event_msg", {{"type", "user_message"}, {"message", "not ours"}}, "cx2");
  take_tail(8);  // two priming lines and six of the recording
  stop_tail();

  const std::string h = observers::util::sha256_hex("/review src");
  EXPECT_EQ(derive(), (std::vector<std::string>{
                          "ai.session_start system session_start",
                          "ai.prompt human u1/prompt:" + h,
                          "ai.command human u1/command:review",
                          "ai.tool_call agent call:c1",
                          "check.run agent check:c1",
                          "ai.tool_result agent result:c1",
                          "check.result agent check_result:c1",
                          "ai.turn_end agent turn:u1",
                          "ai.session_end system -",
                          "ai.response agent u1/reply:" + observers::util::sha256_hex("done"),
                      }));
  EXPECT_TRUE(txn_.rollback({observer}).empty());
  EXPECT_EQ(slurp(hooks), mine);
}

TEST_F(AgentsE2e, CursorHooks) {
  const fs::path hooks = work_ / ".cursor" / "hooks.json";
  const std::string mine = "{\"version\":1,\"hooks\":{\"stop\":[{\"command\":\"true\"}]}}";
  write(hooks, mine);
  const auto observer = std::make_shared<observers::CursorObserver>();
  ASSERT_TRUE(install(*observer));
  // Commands stand as POSIX shell words, without PowerShell's call operator.
  const json installed = json::parse(slurp(hooks));
  EXPECT_EQ(installed["hooks"]["stop"][1]["command"].get<std::string>().rfind("& ", 0),
            std::string::npos);
  auto server = ipc::serve(endpoint());
  ASSERT_TRUE(server) << server.error().to_string();

  auto payload = [&](json extra) {
    json p = {{"conversation_id", "k1"},
              {"generation_id", "g1"},
              {"workspace_roots", {work_.string()}},
              {"cursor_version", "1.0"}};
    p.update(extra);
    return p;
  };
  const std::pair<const char*, json> events[] = {
      {"sessionStart", payload({{"composer_mode", "agent"}})},
      {"beforeSubmitPrompt", payload({{"prompt", "add a test"}})},
      {"afterAgentThought", payload({{"text", "thinking"}, {"duration_ms", 5}})},
      {"postToolUse",
       payload(
           {{"tool_use_id", "r1"}, {"tool_name", "Read"}, {"tool_output", "{\"exitCode\":0}"}})},
      {"postToolUseFailure", payload({{"tool_use_id", "r2"}, {"tool_name", "Shell"}})},
      {"afterFileEdit", payload({{"file_path", (work_ / "a.py").string()}})},
      {"afterTabFileEdit", payload({{"file_path", (work_ / "a.py").string()}})},
      {"afterAgentResponse", payload({{"text", "done"}, {"output_tokens", 4}})},
      {"subagentStop", payload(json::object())},
      {"preCompact", payload({{"trigger", "auto"}})},
      {"stop", payload({{"status", "completed"}})},
      {"sessionEnd", payload(json::object())},
  };
  for (const auto& [event, p] : events) fire(*server, "cursor-agent", hooks, event, p);

  EXPECT_EQ(derive(),
            (std::vector<std::string>{
                "ai.mode_change system session_start/mode",
                "ai.session_start system session_start",
                "ai.prompt human g1/prompt:" + observers::util::sha256_hex("add a test"),
                "ai.thought agent g1/thought:" + observers::util::sha256_hex("thinking") + "@5",
                "ai.tool_call agent call:r1",
                "ai.tool_result agent result:r1",
                "ai.tool_call agent call:r2",
                "ai.tool_result agent result:r2",
                "ai.tool_call agent call:g1/edit#1",
                "ai.tool_result agent result:g1/edit#1",
                "ai.tool_call human call:g1/tab#1",
                "ai.tool_result human result:g1/tab#1",
                "ai.response agent g1/reply:" + observers::util::sha256_hex("done"),
                "ai.usage agent usage:g1",
                "ai.subagent_stop agent -",
                "ai.compact system -",
                "ai.turn_end agent turn:g1",
                "ai.session_end system session_end",
            }));
  EXPECT_TRUE(txn_.rollback({observer}).empty());
  EXPECT_EQ(slurp(hooks), mine);
}

}  // namespace
}  // namespace agents_e2e_test
}  // namespace vq
