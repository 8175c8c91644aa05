// The three agent observers against a temporary machine: a home, a workspace, a machine root for
// the machine-managed files and a PATH that holds the fake tools (or not).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "e2e/binary.hpp"
#include "observers/agents/claude_code/observer.hpp"
#include "observers/agents/codex/observer.hpp"
#include "observers/agents/cursor/observer.hpp"
#include "observers/install_txn.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using json::Value;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets an environment variable for the life of the value, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ::setenv("PATH", bin_.string().c_str(), 1);
  }

  std::string command(std::string_view source) const {
    return "'" + ctx_.exe.string() + "' hook " + std::string(source) + " --session ses_test1";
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
  const Case cases[] = {
      {std::make_shared<ClaudeCodeObserver>(),
       ctx_.machine_root / "etc/claude-code/managed-settings.json", "claude-codex"},
      {std::make_shared<CodexObserver>(), ctx_.machine_root / "etc/codex/requirements.toml",
       "codexx"},
      {std::make_shared<CursorObserver>(), ctx_.machine_root / "etc/cursor/hooks.json",
       "cursor-agent"},
  };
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
  const Detection codex = CodexObserver().detect(ctx_);
  EXPECT_EQ(codex.notes.at(1),
            "our hooks are provided by the machine's Codex config; no trust prompt");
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

  // A machine-wide install location counts; both names on PATH: cursor-agent wins.
  write(ctx_.machine_root / "opt/Cursor/cursor", "");
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root),
            ctx_.machine_root / "opt/Cursor/cursor");
  tools_on_path();
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root), bin_ / "cursor-agent");
  fs::remove(bin_ / "cursor-agent");
  EXPECT_EQ(cursor::find_cursor_cli(ctx_.home, ctx_.machine_root), bin_ / "cursor");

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
