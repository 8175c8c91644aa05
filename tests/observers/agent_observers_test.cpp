// The three agent observers against a temporary machine: a home, a workspace, a machine root for
// the machine-managed files and a PATH that holds the fake tools (or not).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/text/path_text.hpp"
#include "observers/agents/claude_code/observer.hpp"
#include "observers/agents/codex/observer.hpp"
#include "observers/agents/cursor/observer.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/install_txn.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/env.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using json::Value;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testkit::ScopedEnv;

// A fake tool's file in the test's bin folder.
fs::path tool_file(const fs::path& bin, const std::string& name) {
  return bin / (name + std::string(platform::kExecutableSuffix));
}

class AgentObservers : public ::testing::Test {
 protected:
  AgentObservers()
      : bin_(dir_.path() / "bin"),
        path_("PATH", (dir_.path() / "empty").string()),
        codex_home_("CODEX_HOME", std::nullopt),
        vq_home_("VANTORQUE_HOME", std::nullopt) {
    ctx_.session = "ses_test1";
    ctx_.workspace = dir_.path() / "work";
    ctx_.home = dir_.path() / "home";
    ctx_.session_dir = dir_.path() / "session";
    ctx_.exe = dir_.path() / "my tools" / "vantorque";
    ctx_.machine_root = dir_.path() / "machine";
    fs::create_directories(ctx_.workspace);
    fs::create_directories(ctx_.home);
    fs::create_directories(ctx_.session_dir);
  }

  // Puts the fake tools on PATH.
  void tools_on_path() {
    testkit::install_fake_agents(bin_);
    ASSERT_TRUE(platform::set_env("PATH", bin_.string()));
  }

  // The hook command as the source's tool gets it: for sh, and on Windows for cmd.exe (Claude
  // Code, Codex) or PowerShell (Cursor, with its call operator).
  std::string command(std::string_view source) const {
    const std::string tail = " hook " + std::string(source) + " --session ses_test1";
    switch (util::hook_shell_of(source)) {
      case util::HookShell::kCmd:
        return "\"" + ctx_.exe.string() + "\"" + tail;
      case util::HookShell::kPowerShell:
        return "& '" + ctx_.exe.string() + "'" + tail;
      case util::HookShell::kPosix:
        break;
    }
    return "'" + ctx_.exe.string() + "'" + tail;
  }

  testkit::TempDir dir_;
  fs::path bin_;
  ScopedEnv path_, codex_home_, vq_home_;
  ObserverContext ctx_;
};

TEST_F(AgentObservers, ClaudeCodeDetection) {
  const ClaudeCodeObserver observer;
  const std::string dir = (ctx_.home / ".claude").string();
  Detection d = observer.detect(ctx_);
  EXPECT_EQ(d.notes, (std::vector<std::string>{
                         "`claude` is not on PATH (Claude Desktop's Code tab still works if "
                         "installed)",
                         dir + " does not exist yet; transcripts appear after the first session"}));
  EXPECT_FALSE(d.version);
  EXPECT_FALSE(d.found || d.ready);

  fs::create_directories(ctx_.home / ".claude");
  d = observer.detect(ctx_);
  EXPECT_EQ(d.notes.size(), 1u);
  EXPECT_TRUE(d.found && d.ready);

  fs::remove_all(ctx_.home / ".claude");
  tools_on_path();
  d = observer.detect(ctx_);
  EXPECT_EQ(d.version, "1.0.0 (fake)");
  EXPECT_EQ(d.notes,
            (std::vector<std::string>{dir + " does not exist yet; transcripts appear after the "
                                            "first session"}));
  EXPECT_TRUE(d.found && d.ready);
}

TEST_F(AgentObservers, VersionProbeVariants) {
  tools_on_path();
  const ClaudeCodeObserver observer;
  struct Case {
    const char* mode;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"empty", std::nullopt},
      {"blank-first", std::nullopt},
      {"crlf", "3.0.0 (fake)"},
      {"hang", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("VQ_FAKE_AGENT_VERSION", c.mode);
    const Detection d = observer.detect(ctx_);
    EXPECT_EQ(d.version, c.version) << c.mode;
    EXPECT_TRUE(d.found) << c.mode;  // found on PATH whatever it answers
  }
  ScopedEnv mode("VQ_FAKE_AGENT_VERSION", "huge");
  const Detection d = observer.detect(ctx_);
  if (d.version) {
    EXPECT_EQ(d.version->find_first_not_of('v'), std::string::npos);
  }
}

TEST_F(AgentObservers, ClaudeCodeInstallMergesAndRollbackRestoresTheUsersFile) {
  const fs::path settings = ctx_.workspace / ".claude" / "settings.local.json";
  const std::string mine =
      "{\n    \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n    \"hooks\": {\"Stop\": "
      "[{\"hooks\": "
      "[{\"type\": \"command\", \"command\": \"say done\"}]}]}\n}\n";
  write(settings, mine);
  const ClaudeCodeObserver observer;
  InstallTxn txn;
  ASSERT_TRUE(observer.install(ctx_, txn));
  ASSERT_TRUE(observer.install(ctx_, txn));  // a second install adds nothing

  const Value got = Value::parse(slurp(settings));
  EXPECT_EQ(got["permissions"], Value::parse(R"J({"allow":["Bash(ls)"]})J"));
  for (const util::HookEvent& e : claude_code::hook_events()) {
    int ours = 0;
    for (const Value& entry : got["hooks"][e.name]) {
      for (const Value& hook : entry["hooks"]) {
        if (hook["command"] == command("claude-code")) {
          ++ours;
          EXPECT_EQ(entry.contains("matcher"), e.matcher) << e.name;
        }
      }
    }
    EXPECT_EQ(ours, 1) << e.name;
  }
  EXPECT_EQ(got["hooks"]["Stop"].size(), 2u);  // the user's own hook stays

  EXPECT_TRUE(txn.rollback({std::make_shared<ClaudeCodeObserver>()}).empty());
  EXPECT_EQ(slurp(settings), mine);
}

TEST_F(AgentObservers, ClaudeCodeInstallLeavesAWorkspaceWithoutSettingsAsItWas) {
  const ClaudeCodeObserver observer;
  InstallTxn txn;
  ASSERT_TRUE(observer.install(ctx_, txn));
  EXPECT_TRUE(fs::exists(ctx_.workspace / ".claude" / "settings.local.json"));
  EXPECT_TRUE(txn.rollback({std::make_shared<ClaudeCodeObserver>()}).empty());
  EXPECT_FALSE(fs::exists(ctx_.workspace / ".claude"));
}

TEST_F(AgentObservers, ManagedSettingsThatRunTheHookAlreadyMeanNoInstall) {
  struct Case {
    std::shared_ptr<Observer> observer;
    fs::path managed;
    const char* other_source;  // a text naming a source that only begins like ours
  };
  // The files are the system's own: on Windows Claude Code's in %ProgramData%, and none for
  // Codex, which keeps its requirements on Unix systems only.
  std::vector<Case> cases = {
      {std::make_shared<ClaudeCodeObserver>(),
       ctx_.machine_root / path_from_text(platform::kClaudeManagedSettings), "claude-codex"},
      {std::make_shared<CursorObserver>(), cursor::machine_hooks_path(ctx_.machine_root),
       "cursor-agent"},
  };
  if (!platform::kCodexRequirements.empty()) {
    cases.push_back({std::make_shared<CodexObserver>(),
                     ctx_.machine_root / path_from_text(platform::kCodexRequirements), "codexx"});
  }
  for (const Case& c : cases) {
    const std::string id(c.observer->id());
    write(c.managed,
          "x = \"/usr/bin/vantorque hook " + std::string(c.other_source) + " --session s\"\n");
    InstallTxn txn;
    ASSERT_TRUE(c.observer->install(ctx_, txn)) << id;
    EXPECT_FALSE(txn.steps().empty()) << id;
    EXPECT_TRUE(txn.rollback({c.observer}).empty()) << id;

    write(c.managed, "x = \"/usr/bin/vantorque hook " + id + " --session s\"\n");
    InstallTxn managed_txn;
    ASSERT_TRUE(c.observer->install(ctx_, managed_txn)) << id;
    EXPECT_TRUE(managed_txn.steps().empty()) << id;
    for (const char* dir : {".claude", ".codex", ".cursor"})
      EXPECT_FALSE(fs::exists(ctx_.workspace / dir)) << id << " " << dir;
  }
  if (!platform::kCodexRequirements.empty()) {
    const Detection codex = CodexObserver().detect(ctx_);
    EXPECT_EQ(codex.notes.at(1),
              "our hooks are provided by the machine's Codex config; no trust prompt");
  }
  const Detection cursor = CursorObserver().detect(ctx_);
  EXPECT_EQ(cursor.notes.at(1), "our hooks are provided by this machine's Cursor enterprise hooks");
}

TEST_F(AgentObservers, CodexTrustNotesAndCodexHome) {
  const CodexObserver observer;
  const std::string hooks = (ctx_.workspace / ".codex" / "hooks.json").string();
  const std::string ask = "Codex asks to trust " + hooks +
                          " before running it; until then tool calls come from rollout files only";
  Detection d = observer.detect(ctx_);
  EXPECT_EQ(d.notes, (std::vector<std::string>{"`codex` is not on PATH", ask}));
  EXPECT_FALSE(d.version || d.found || d.ready);

  // CODEX_HOME moves the configuration, the user's hooks and the rollouts away from ~/.codex.
  const fs::path codex_home = dir_.path() / "codex-home";
  ScopedEnv env("CODEX_HOME", codex_home.string());
  write(ctx_.home / ".codex" / "config.toml", "[projects.\"" + hooks + "\"]\ntrusted = true\n");
  fs::create_directories(ctx_.home / ".codex" / "sessions");
  d = observer.detect(ctx_);
  EXPECT_EQ(d.notes.at(1), ask);
  EXPECT_FALSE(d.found);

  fs::create_directories(codex_home / "sessions");
  write(codex_home / "config.toml", "[hooks]\ntrusted = [\"" + hooks + "\"]\n");
  d = observer.detect(ctx_);
  EXPECT_EQ(d.notes.at(1),
            "hooks for this workspace were trusted before; installing changes them, so Codex "
            "asks again");
  EXPECT_TRUE(d.found && d.ready);

  write(codex_home / "hooks.json",
        R"({"hooks":{"Stop":[{"hooks":[{"command":"vantorque hook codex --session x"}]}]}})");
  InstallTxn txn;
  ASSERT_TRUE(observer.install(ctx_, txn));
  EXPECT_TRUE(txn.steps().empty());
  EXPECT_EQ(observer.detect(ctx_).notes.at(1),
            "our hooks are provided by the machine's Codex config; no trust prompt");

  tools_on_path();
  d = observer.detect(ctx_);
  EXPECT_EQ(d.version, "1.0.0 (fake)");
  EXPECT_EQ(d.notes.size(), 1u);
}

TEST_F(AgentObservers, CodexInstallKeepsTheUsersHooks) {
  const fs::path hooks = ctx_.workspace / ".codex" / "hooks.json";
  const std::string mine =
      R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit"}]}]}})";
  write(hooks, mine);
  const CodexObserver observer;
  InstallTxn txn;
  ASSERT_TRUE(observer.install(ctx_, txn));
  ASSERT_TRUE(observer.install(ctx_, txn));
  const Value got = Value::parse(slurp(hooks));
  EXPECT_EQ(got["hooks"].size(), 6u);
  EXPECT_EQ(got["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(
      got["hooks"]["PreToolUse"][1],
      (Value{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", command("codex")}}}}}));
  EXPECT_EQ(got["hooks"]["Stop"][0],
            (Value{{"hooks", {{{"type", "command"}, {"command", command("codex")}}}}}));
  EXPECT_TRUE(txn.rollback({std::make_shared<CodexObserver>()}).empty());
  EXPECT_EQ(slurp(hooks), mine);

  // A file that is not JSON is refused and left alone.
  write(hooks, "{not json");
  InstallTxn bad;
  const Result<void> refused = observer.install(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(hooks.string() +
                                             " is not valid JSON; refusing to overwrite it"),
            std::string::npos);
  EXPECT_EQ(slurp(hooks), "{not json");
}

TEST_F(AgentObservers, CursorDetectionAndTheFlatHooksFile) {
  const CursorObserver observer;
  const std::string project = (ctx_.workspace / ".cursor" / "hooks.json").string();
  const std::string added = "hooks are added to " + project +
                            "; Cursor runs project hooks once the workspace is trusted and "
                            "reloads them without a restart";
  Detection d = observer.detect(ctx_);
  EXPECT_EQ(d.notes,
            (std::vector<std::string>{
                "Cursor is not installed (no `cursor` or `cursor-agent` on PATH)", added}));
  EXPECT_FALSE(d.found);
  fs::create_directories(ctx_.home / ".cursor");
  write(ctx_.home / ".cursor" / "hooks.json", "{}");
  d = observer.detect(ctx_);
  EXPECT_EQ(d.notes.at(2), (ctx_.home / ".cursor" / "hooks.json").string() +
                               " also has hooks; they run alongside ours");
  EXPECT_TRUE(d.found && d.ready);

  // A known install location counts; both names on PATH: cursor-agent wins.
  const fs::path installed =
      platform::kOsName == "windows"
          ? ctx_.home / "AppData" / "Local" / "cursor-agent" / "cursor-agent.cmd"
          : ctx_.machine_root / "opt" / "Cursor" / "cursor";
  write(installed, "");
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root), installed);
  tools_on_path();
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root), tool_file(bin_, "cursor-agent"));
  fs::remove(tool_file(bin_, "cursor-agent"));
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root), tool_file(bin_, "cursor"));

  const fs::path hooks = ctx_.workspace / ".cursor" / "hooks.json";
  write(hooks, R"({"version": 2, "hooks": {"stop": [{"command": "notify"}]}, "x": 1})");
  InstallTxn txn;
  ASSERT_TRUE(observer.install(ctx_, txn));
  ASSERT_TRUE(observer.install(ctx_, txn));
  Value got = Value::parse(slurp(hooks));
  EXPECT_EQ(got["version"], 2);
  EXPECT_EQ(got["x"], 1);
  EXPECT_EQ(got["hooks"].size(), 12u);
  EXPECT_EQ(got["hooks"]["stop"],
            (Value{{{"command", "notify"}}, {{"command", command("cursor")}}}));
  EXPECT_TRUE(txn.rollback({std::make_shared<CursorObserver>()}).empty());

  fs::remove_all(ctx_.workspace / ".cursor");
  InstallTxn fresh;
  ASSERT_TRUE(observer.install(ctx_, fresh));
  got = Value::parse(slurp(hooks));
  EXPECT_EQ(got["version"], 1);
  EXPECT_EQ(got["hooks"]["sessionStart"], (Value{{{"command", command("cursor")}}}));
  ASSERT_EQ(fresh.steps().size(), 2u);  // the .cursor folder, then the hooks file
  const auto* step = std::get_if<CustomStep>(&fresh.steps()[1]);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->data["added_version"], true);
  EXPECT_TRUE(fresh.rollback({std::make_shared<CursorObserver>()}).empty());
  EXPECT_FALSE(fs::exists(ctx_.workspace / ".cursor"));
}

// The installed hook commands, run by the fake tools the way the real ones run them (sh; on
// Windows cmd.exe, or PowerShell for Cursor), reach the program with every word and the payload
// intact, from a program path and a data home that both need quoting.
class InstalledHooksRun : public AgentObservers {
 protected:
  void SetUp() override {
    tools_on_path();
    ctx_.exe = ctx_.exe.parent_path() / ("vantorque" + std::string(platform::kExecutableSuffix));
    fs::create_directories(ctx_.exe.parent_path());
    fs::copy_file(testkit::fake_agent_binary(), ctx_.exe);
  }

  // Installs the observer's hooks, fires `event` through `tool` and gives what each hook
  // command handed the program.
  std::vector<Value> fire(const Observer& observer, const std::string& tool, const fs::path& hooks,
                          const std::string& event) {
    fs::remove(log_);
    InstallTxn txn;
    EXPECT_TRUE(observer.install(ctx_, txn));
    platform::RunCommand run;
    run.program = tool_file(bin_, tool).string();
    run.args = {"fire", hooks.string(), event, R"({"session_id":"s1"})"};
    run.cwd = ctx_.workspace;
    run.set_env = {{"VQ_FAKE_AGENT_HOOK_LOG", log_.string()}};
    run.timeout = std::chrono::seconds(60);
    auto ran = platform::run(run);
    EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error().to_string());
    std::vector<Value> calls;
    std::istringstream lines(slurp(log_));
    for (std::string line; std::getline(lines, line);) calls.push_back(Value::parse(line));
    EXPECT_TRUE(
        txn.rollback({std::make_shared<ClaudeCodeObserver>(), std::make_shared<CodexObserver>(),
                      std::make_shared<CursorObserver>()})
            .empty());
    return calls;
  }

  void expect_one_call(const std::vector<Value>& calls, std::string_view source,
                       const std::string& event) {
    ASSERT_EQ(calls.size(), 1u) << source;
    EXPECT_EQ(calls[0]["args"], (Value{"hook", std::string(source), "--session", "ses_test1",
                                       "--home", home_.string()}))
        << source;
    const Value payload = Value::parse(calls[0]["input"].get<std::string>());
    EXPECT_EQ(payload["hook_event_name"], event) << source;
    EXPECT_EQ(payload["session_id"], "s1") << source;
  }

  fs::path log_ = dir_.path() / "hooks.log";
  fs::path home_ = dir_.path() / "it's a home";
  ScopedEnv home_env_{"VANTORQUE_HOME", home_.string()};
};

TEST_F(InstalledHooksRun, ClaudeCodeAndCodex) {
  expect_one_call(fire(ClaudeCodeObserver(), "claude",
                       ctx_.workspace / ".claude" / "settings.local.json", "Stop"),
                  "claude-code", "Stop");
  expect_one_call(fire(CodexObserver(), "codex", ctx_.workspace / ".codex" / "hooks.json", "Stop"),
                  "codex", "Stop");
}

TEST_F(InstalledHooksRun, Cursor) {
  expect_one_call(
      fire(CursorObserver(), "cursor-agent", ctx_.workspace / ".cursor" / "hooks.json", "stop"),
      "cursor", "stop");
}

TEST(CursorHookInvocation, CallOperatorOnlyForPowerShell) {
  EXPECT_EQ(cursor::hook_invocation("\"C:\\x\\vq.exe\" hook cursor", true),
            "& \"C:\\x\\vq.exe\" hook cursor");
  EXPECT_EQ(cursor::hook_invocation("\"C:\\x\\vq.exe\" hook cursor", false),
            "\"C:\\x\\vq.exe\" hook cursor");
  EXPECT_EQ(cursor::hook_invocation("vq hook cursor", true), "vq hook cursor");
  EXPECT_EQ(cursor::hook_invocation("", true), "");
}

}  // namespace
}  // namespace vq::observers
