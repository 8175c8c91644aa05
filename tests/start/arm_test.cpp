// The observer plan, arming inside the install transaction with the exclude block, the
// verdicts, the undo and the start texts.
#include "start/arm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/json/json_reader.hpp"
#include "browser/native_host/pointer.hpp"
#include "platform/system.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::arm {
namespace {

namespace fs = std::filesystem;
using schema::ObserverSpec;
using session::ObserverState;
using session::ObserverStatus;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

schema::Manifest manifest(std::vector<ObserverSpec> observers,
                          schema::Profile profile = schema::Profile::Local) {
  schema::Manifest m;
  m.schema = 1;
  m.session = "ses_local_0123456789ab";
  m.profile = profile;
  m.time_limit = "30m";
  m.observer = std::move(observers);
  return m;
}

std::vector<std::string> plan_ids(const schema::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& entry : observer_plan(m)) {
    out.push_back(entry.spec.id + (entry.implicit ? "*" : "") + (entry.spec.required ? "!" : ""));
  }
  return out;
}

TEST(ObserverPlan, AddsShellAndMcpOutsideTheBrowserProfile) {
  using V = std::vector<std::string>;
  EXPECT_EQ(plan_ids(manifest({})), (V{"shell*", "mcp*"}));
  EXPECT_EQ(plan_ids(manifest({}, schema::Profile::Browser)), V{});
  EXPECT_EQ(plan_ids(manifest({{"claude-code", false, std::nullopt, nullptr}})),
            (V{"claude-code", "shell*", "mcp*"}));
  EXPECT_EQ(plan_ids(manifest({{"mcp", true, std::nullopt, nullptr},
                               {"vscode", false, std::nullopt, nullptr},
                               {"vscode", false, std::nullopt, nullptr}})),
            (V{"mcp!", "vscode", "vscode", "shell*"}));
  EXPECT_EQ(observer_by_id("mcp")->id(), "mcp");
  for (const char* id : {"MCP", "claude_code", ""}) EXPECT_EQ(observer_by_id(id), nullptr) << id;
}

ObserverState state(std::string id, bool required, std::optional<std::string> group,
                    ObserverStatus status, bool canary = false,
                    std::optional<std::string> detail = std::nullopt) {
  ObserverState s;
  s.id = std::move(id);
  s.required = required;
  s.group = std::move(group);
  s.status = status;
  s.canary = canary;
  s.detail = std::move(detail);
  return s;
}

TEST(EvaluateSelfTests, RequiredObserversAndGroups) {
  using S = ObserverStatus;
  const std::vector<ObserverState> states = {
      state("shell", true, std::nullopt, S::Degraded),
      state("workspace", true, std::nullopt, S::Failed),
      state("claude-code", false, "agents", S::Failed),
      state("codex", false, "agents", S::Failed),
      state("solo", true, "a\"b", S::Failed, false, "install failed: x"),
      state("free", false, std::nullopt, S::Failed),
  };
  EXPECT_EQ(evaluate_self_tests(states, false),
            (std::vector<std::string>{
                "required observer workspace is not working: failed",
                "required observer solo is not working: install failed: x",
                "none of the observers in group \"a\\\"b\" (solo) is working",
                "none of the observers in group \"agents\" (claude-code, codex) is working"}));
  // After the self-test a degraded required observer needs its canary.
  EXPECT_EQ(evaluate_self_tests({state("shell", true, std::nullopt, S::Degraded)}, true),
            (std::vector<std::string>{"required observer shell is not working: self-test failed"}));
  EXPECT_TRUE(evaluate_self_tests({state("shell", true, std::nullopt, S::Degraded, true),
                                   state("codex", false, "agents", S::Armed, true),
                                   state("cursor", false, "agents", S::Failed)},
                                  true)
                  .empty());
}

TEST(StartTexts, DurationsAndExcludePatterns) {
  for (const auto& [secs, text] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "0 min"},
                                                          {59, "0 min"},
                                                          {1800, "30 min"},
                                                          {3600, "1 h"},
                                                          {3660, "1 h 1 min"},
                                                          {5400, "1 h 30 min"},
                                                          {7259, "2 h"},
                                                          {86400, "24 h"}}) {
    EXPECT_EQ(duration_text(secs), text) << secs;
  }
  EXPECT_EQ(exclude_pattern("docs/my notes.txt"), "/docs/my\\ notes.txt");
  // A backslash is a character of a name here and a separator on Windows.
  EXPECT_EQ(exclude_pattern("a!#*?[\\]b"), platform::kOsName == "windows"
                                               ? "/a\\!\\#\\*\\?\\[/\\]b"
                                               : "/a\\!\\#\\*\\?\\[\\\\\\]b");
  EXPECT_EQ(exclude_patterns({"/w/.claude/settings.local.json", "/w/.git/info/exclude",
                              "/home/u/.vantorque/s/shell.sh", "/w2/x", "/w/.mcp.json"},
                             "/w"),
            (std::vector<std::string>{"/.claude/settings.local.json", "/.mcp.json"}));
}

class ArmTest : public ::testing::Test {
 protected:
  ArmContext context(std::vector<ObserverSpec> observers) {
    ArmContext ctx;
    ctx.session = "ses_local_0123456789ab";
    ctx.workspace = ws_;
    ctx.home = dir_.path() / "home";
    ctx.session_dir = sdir_;
    ctx.exe = "/opt/vq/vantorque";
    ctx.manifest = std::make_shared<const schema::Manifest>(manifest(std::move(observers)));
    return ctx;
  }
  testkit::TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  fs::path sdir_ = dir_.path() / "data" / "sessions" / "s";
};

TEST_F(ArmTest, UnknownObserversFailWithoutUndoSteps) {
  fs::create_directories(ws_);
  auto states = arm_observers(
      context({{"llm-gateway", false, std::nullopt, nullptr}, {"vscode", true, "ed", nullptr}}));
  ASSERT_TRUE(states.ok()) << states.error().to_string();
  ASSERT_GE(states->size(), 2u);
  EXPECT_EQ((*states)[0].status, ObserverStatus::Failed);
  EXPECT_EQ((*states)[0].detail, "the LLM gateway runs on the backend; nothing to arm locally");
  EXPECT_EQ((*states)[1].detail, "observer \"vscode\" is not supported by this CLI version");
  EXPECT_TRUE((*states)[1].required);
  EXPECT_EQ((*states)[1].group, "ed");
  EXPECT_TRUE(fs::exists(sdir_ / "install.json"));
  EXPECT_FALSE(fs::exists(ws_ / ".git"));  // no exclude file without a repository
}

TEST_F(ArmTest, ExcludeBlockIsAppendedOnceAndUndone) {
  write(ws_ / ".git" / "info" / "exclude", "*.o");  // no line feed at the end
  ASSERT_TRUE(arm_observers(context({})).ok());
  const std::string header =
      "# vantorque: files this session added (removed again when the session ends)\n";
  EXPECT_EQ(read(ws_ / ".git" / "info" / "exclude"), "*.o\n" + header + "/.mcp.json\n");
  const auto steps = install_steps(sdir_).value_or(0);
  EXPECT_GE(steps, 2u);
  // Arming again adds no line and leaves the file alone.
  ASSERT_TRUE(arm_observers(context({})).ok());
  EXPECT_EQ(read(ws_ / ".git" / "info" / "exclude"), "*.o\n" + header + "/.mcp.json\n");
  const auto paths = installed_paths(sdir_);
  EXPECT_NE(std::find(paths.begin(), paths.end(), ws_ / ".mcp.json"), paths.end());

  auto problems = uninstall(sdir_);
  ASSERT_TRUE(problems.ok());
  EXPECT_EQ(*problems, std::vector<std::string>{});
  EXPECT_EQ(read(ws_ / ".git" / "info" / "exclude"), "*.o");
  EXPECT_FALSE(fs::exists(ws_ / ".mcp.json"));
  EXPECT_EQ(install_steps(sdir_).value_or(0), 0u);
}

TEST_F(ArmTest, AGitFileIsNoRepositoryForTheExcludeBlock) {
  write(ws_ / ".git", "gitdir: /elsewhere\n");
  ASSERT_TRUE(arm_observers(context({})).ok());
  EXPECT_EQ(read(ws_ / ".git"), "gitdir: /elsewhere\n");
}

// The workspace's files are named in the system's own form: one separator throughout.
TEST(StartTexts, TheConsentTextNamesWorkspaceFilesInTheSystemsForm) {
  schema::Manifest m;
  const fs::path workspace = fs::path("tasks") / "sub/dir";
  const std::string text = session_consent_text(
      m, {{"claude-code", false, std::nullopt, nullptr}, {"mcp", false, std::nullopt, nullptr}},
      workspace, std::nullopt, false, std::nullopt);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string shown = "tasks" + sep + "sub" + sep + "dir";
  EXPECT_NE(text.find(shown + sep + ".claude" + sep + "settings.local.json"), std::string::npos)
      << text;
  EXPECT_NE(text.find(shown + sep + ".mcp.json"), std::string::npos) << text;
  if (sep != "/") {
    EXPECT_EQ(text.find('/'), std::string::npos) << text;
  }
}

// Steps undone for a session that goes on are marked so, and arming again clears the mark.
TEST_F(ArmTest, StepsUndoneForAResumeAreMarkedUntilArmedAgain) {
  fs::create_directories(ws_);
  auto nothing = undo_for_resume(sdir_);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(steps_undone(sdir_));  // nothing was installed: nothing to put back
  const ArmContext ctx = context({{"shell", false, std::nullopt, nullptr}});
  ASSERT_TRUE(arm_observers(ctx).ok());
  ASSERT_GT(install_steps(sdir_).value_or(0), 0u);
  auto undone = undo_for_resume(sdir_);
  ASSERT_TRUE(undone.ok());
  EXPECT_TRUE(undone->empty());
  EXPECT_EQ(install_steps(sdir_).value_or(0), 0u);
  EXPECT_TRUE(steps_undone(sdir_));
  ASSERT_TRUE(arm_observers(ctx).ok());
  EXPECT_GT(install_steps(sdir_).value_or(0), 0u);
  EXPECT_FALSE(steps_undone(sdir_));
  // The finish's own rollback leaves no mark.
  ASSERT_TRUE(uninstall(sdir_).ok());
  EXPECT_FALSE(steps_undone(sdir_));
}

TEST_F(ArmTest, UninstallTellsNothingToUndoFromUnreadable) {
  auto nothing = uninstall(sdir_);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(fs::exists(sdir_));  // looking creates nothing

  write(sdir_ / "install.json", "{\"steps\": 5}");
  EXPECT_EQ(install_steps(sdir_).value_or(0), 0u);
  EXPECT_FALSE(uninstall(sdir_).ok());  // a transaction that does not parse is not "empty"
  EXPECT_TRUE(installed_paths(sdir_).empty());

  // A folder where the file should be cannot be read, for root too and on every system.
  fs::remove(sdir_ / "install.json");
  fs::create_directories(sdir_ / "install.json" / "inside");
  auto unreadable = uninstall(sdir_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + (sdir_ / "install.json").string());
}

}  // namespace
}  // namespace vq::start::arm

namespace vq::start::arm {
namespace {

// The browser's arming step completes the pointer its install wrote with the session's
// endpoint and spool file, and leaves a pointer of another session alone.
class ArmBrowser : public ArmTest {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    const fs::path chrome = dir_.path() / "bin" / "chromium";
    fs::create_directories(chrome.parent_path());
    std::ofstream(chrome) << "#!/bin/sh\n";
    chrome_env_.emplace("VANTORQUE_CHROME", chrome.string());
  }
  void TearDown() override { chrome_env_.reset(); }
  std::optional<testkit::ScopedEnv> chrome_env_;

  ArmContext browser_context(std::string_view config) {
    ArmContext ctx = context({{"browser", true, std::nullopt, *json::parse(config)}});
    ctx.socket = "/run/vq.sock";
    ctx.spool = dir_.path() / "data" / "spool" / "s.ndjson";
    return ctx;
  }
  fs::path pointer() const { return dir_.path() / "home" / ".vantorque" / "active-browser.json"; }
};

TEST_F(ArmBrowser, ThePointerGetsTheSessionsEndpointAndSpool) {
  auto states = arm_observers(browser_context(R"({"extension":true,"origins":["a.test"]})"));
  ASSERT_TRUE(states.ok());
  ASSERT_GE(states->size(), 1u);  // then the shell and mcp every such session gets
  EXPECT_EQ((*states)[0].id, "browser");
  EXPECT_EQ((*states)[0].status, ObserverStatus::Armed) << (*states)[0].detail.value_or("");
  auto active = browser::native_host::read_active_session(dir_.path() / "home");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->socket, fs::path("/run/vq.sock"));
  EXPECT_EQ(active->spool, dir_.path() / "data" / "spool" / "s.ndjson");
  EXPECT_EQ(active->origins, std::vector<std::string>{"a.test"});
  auto problems = uninstall(sdir_);
  ASSERT_TRUE(problems.ok());
  EXPECT_EQ(*problems, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(pointer()));
}

// A pattern the capture could not use fails the observer at arming, naming the pattern and why,
// before anything of it is installed.
TEST_F(ArmBrowser, AnOriginPatternItCannotUseFailsItNamingThePattern) {
  auto states =
      arm_observers(browser_context(R"({"extension":true,"origins":["a.test","exa mple.com"]})"));
  ASSERT_TRUE(states.ok());
  ASSERT_GE(states->size(), 1u);
  EXPECT_EQ((*states)[0].id, "browser");
  EXPECT_EQ((*states)[0].status, ObserverStatus::Failed);
  EXPECT_EQ((*states)[0].detail, "config: bad host in origin exa mple.com");
  EXPECT_FALSE(fs::exists(pointer()));
}

TEST_F(ArmBrowser, APointerOfAnotherSessionStays) {
  fs::create_directories(pointer().parent_path());
  const std::string other = R"({"session": "ses_other"})";
  std::ofstream(pointer()) << other;
  auto states = arm_observers(browser_context("null"));
  ASSERT_TRUE(states.ok());
  EXPECT_EQ((*states)[0].status, ObserverStatus::Armed);
  std::ifstream in(pointer());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other);
}

}  // namespace
}  // namespace vq::start::arm
