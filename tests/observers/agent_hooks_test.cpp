#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_feed.hpp"
#include "observers/agents/claude_code/normalizer.hpp"
#include "observers/agents/codex/normalizer.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"

namespace vq::observers {
namespace {

using json::Value;
using schema::Surface;
using testing::events;
using testing::Feed;

const ClaudeCodeNormalizer kClaude;
const CodexNormalizer kCodex;

std::string hash(std::string_view text) {
  return util::sha256_hex(text);
}

TEST(AgentHooks, TestCallAndResultThroughTheHooks) {
  Feed feed(kClaude, "claude-code");
  Value meta = {{"CLAUDE_CODE_ENTRYPOINT", "cli"}};
  EXPECT_EQ(feed.hook(R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_use_id":"t1",
                          "tool_name":"Bash","tool_input":{"command":"pytest -q"}})",
                      meta),
            events(R"([
    {"kind":"ai.tool_call","data":{"tool_use_id":"t1","name":"Bash","input":{"command":"pytest -q"},
     "category":"work"},"actor":"agent","thread":"s1","client":"cli",
     "refs":{"tool_use_id":"t1"},"dedup_key":"call:t1"},
    {"kind":"test.run","data":{"command":"pytest -q"},"actor":"agent","thread":"s1",
     "client":"cli","refs":{"tool_use_id":"t1"},"dedup_key":"test:t1"}])"));
  const ThreadState& thread = feed.state().thread_state("claude-code/thread:s1");
  EXPECT_EQ(thread.tool_names.at("t1"), "Bash");
  EXPECT_EQ(thread.test_calls.at("t1"), "pytest -q");

  // The client stays the first one seen; the result finds the name of its call.
  const char* post = R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_use_id":"t1",
                         "tool_response":{"stdout":"5 passed","exit_code":0}})";
  const Value want = events(R"([
    {"kind":"ai.tool_result","data":{"tool_use_id":"t1","name":"Bash","ok":true},"actor":"agent",
     "thread":"s1","client":"cli","refs":{"tool_use_id":"t1"},"dedup_key":"result:t1"},
    {"kind":"test.result","data":{"passed":5,"failed":null,"ok":true},"actor":"agent",
     "thread":"s1","client":"cli","refs":{"tool_use_id":"t1"},"dedup_key":"test_result:t1"}])");
  EXPECT_EQ(feed.hook(post, {{"CLAUDE_CODE_ENTRYPOINT", "other"}}), want);
  EXPECT_EQ(feed.hook(post), want);  // a second result gives the same keys again
}

// A thread's tool calls are remembered for their results within a bound: the recent calls
// keep their names and test commands, the oldest are let go.
TEST(AgentHooks, ToolCallStateIsBoundedAndKeepsTheRecentCalls) {
  Feed feed(kClaude, "claude-code");
  const std::size_t calls = kRecentCapacity + 10;
  for (std::size_t i = 0; i < calls; ++i) {
    const Value pre = {{"session_id", "s1"},
                       {"hook_event_name", "PreToolUse"},
                       {"tool_use_id", "t" + std::to_string(i)},
                       {"tool_name", "Bash"},
                       {"tool_input", {{"command", "pytest -q"}}},
                       {"turn_id", "turn" + std::to_string(i)}};
    feed.run(Surface::Hook, pre);
  }
  const ThreadState& thread = feed.state().thread_state("claude-code/thread:s1");
  EXPECT_EQ(thread.tool_names.size(), kRecentCapacity);
  EXPECT_EQ(thread.test_calls.size(), kRecentCapacity);
  EXPECT_EQ(thread.hook_tool_turns.size(), kRecentCapacity);

  auto result = [&](std::size_t i) {
    return feed.run(Surface::Hook, Value{{"session_id", "s1"},
                                         {"hook_event_name", "PostToolUse"},
                                         {"tool_use_id", "t" + std::to_string(i)},
                                         {"tool_response", {{"stdout", "3 passed"}}}});
  };
  const Value recent = result(calls - 1);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["data"]["name"], "Bash");
  EXPECT_EQ(recent[1]["kind"], "test.result");
  const Value oldest = result(1);
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0]["data"].value("name", Value()), Value());
}

TEST(AgentHooks, PayloadsThatGiveNothingOrAGenericEvent) {
  Feed feed(kClaude, "claude-code");
  EXPECT_EQ(feed.hook(R"({"session_id":"s","hook_event_name":"Stop","conversation_id":"c"})"),
            Value::array());
  EXPECT_EQ(feed.hook(R"({"session_id":"s","hook_event_name":"Stop","cursor_version":null})"),
            Value::array());
  EXPECT_EQ(feed.hook(R"({"session_id":7,"hook_event_name":"Stop"})"), Value::array());
  EXPECT_EQ(feed.hook(R"(["session_id"])"), Value::array());
  EXPECT_EQ(feed.hook(R"({"session_id":"s"})"),
            events(R"([{"kind":"ai.hook","data":{"event":""},"actor":"system","thread":"s"}])"));
  EXPECT_EQ(feed.hook(R"({"session_id":"s","hook_event_name":"Elsewhere","turn_id":"u"})"),
            events(R"([{"kind":"ai.hook","data":{"event":"Elsewhere"},"actor":"system",
                        "thread":"s","refs":{"turn_id":"u"}}])"));
}

TEST(AgentHooks, HookTableOfBothAgents) {
  struct Case {
    const Normalizer& normalizer;
    const char* source;
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {kClaude, "claude-code", R"({"session_id":"s","hook_event_name":"Stop","turn_id":"u"})",
       R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"s","refs":{"turn_id":"u"}}])"},
      {kCodex, "codex", R"({"session_id":"s","hook_event_name":"Stop","turn_id":"u"})",
       R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"s","refs":{"turn_id":"u"},
            "dedup_key":"turn:u"}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"SessionStart","model":"m","source":"resume"})",
       R"([{"kind":"ai.session_start","data":{"model":"m"},"actor":"system","thread":"s",
            "refs":{"start_source":"resume"}}])"},
      {kCodex, "codex", R"({"session_id":"s","hook_event_name":"SessionStart","model":5})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"s",
            "dedup_key":"session_start"}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"SessionEnd","reason":"exit"})",
       R"([{"kind":"ai.session_end","data":{},"actor":"system","thread":"s",
            "refs":{"reason":"exit"}}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"SubagentStop","agent_id":{"a":1}})",
       R"([{"kind":"ai.subagent_stop","data":{"agent_id":{"a":1}},"actor":"agent","thread":"s"}])"},
      {kClaude, "claude-code", R"({"session_id":"s","hook_event_name":"PreCompact"})",
       R"([{"kind":"ai.compact","data":{"trigger":null},"actor":"system","thread":"s"}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"Notification","message":"m",
           "notification_type":"idle"})",
       R"([{"kind":"ai.notification","data":{"message":"m","type":"idle"},"actor":"system",
            "thread":"s"}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"Bash"})",
       R"([{"kind":"ai.permission_request","data":{"tool":"Bash"},"actor":"system",
            "thread":"s"}])"},
      // Codex prompts are keyed by their turn, Claude Code prompts by their count.
      {kCodex, "codex",
       R"({"session_id":"s","hook_event_name":"UserPromptSubmit","turn_id":"u",
           "prompt":"/review src"})",
       R"([{"kind":"ai.prompt","data":{"text":"/review src","injected":false},"actor":"human",
            "thread":"s","refs":{"turn_id":"u"},
            "dedup_key":"u/prompt:{sha:/review src}"},
           {"kind":"ai.command","data":{"name":"review","args":"src"},"actor":"human",
            "thread":"s","refs":{"turn_id":"u"},"dedup_key":"u/command:review"}])"},
      {kClaude, "claude-code",
       R"({"session_id":"s","hook_event_name":"UserPromptSubmit","turn_id":"u",
           "prompt":"/review src"})",
       R"([{"kind":"ai.prompt","data":{"text":"/review src","injected":false},"actor":"human",
            "thread":"s","refs":{"turn_id":"u"},"dedup_key":"prompt:{sha:/review src}#1"},
           {"kind":"ai.command","data":{"name":"review","args":"src"},"actor":"human",
            "thread":"s","refs":{"turn_id":"u"},"dedup_key":"command:review#1"}])"},
      // Codex hooks carry no permission mode of their own.
      {kCodex, "codex",
       R"({"session_id":"s","hook_event_name":"PostToolUseFailure","tool_use_id":"t",
           "tool_name":"shell","permission_mode":"plan"})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t","name":"shell","ok":false},
            "actor":"agent","thread":"s","refs":{"tool_use_id":"t"},"dedup_key":"result:t"}])"},
  };
  for (const Case& c : cases) {
    Feed feed(c.normalizer, c.source);
    EXPECT_EQ(feed.hook(c.payload), events(c.want)) << c.payload;
  }
}

TEST(AgentHooks, PromptCountsPerSurfaceMeetAcrossHookAndTranscript) {
  Feed feed(kClaude, "claude-code");
  const std::string key = "prompt:" + hash("fix it");
  const char* prompt =
      R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"fix it"})";
  EXPECT_EQ(feed.hook(prompt)[0]["dedup_key"], key + "#1");
  EXPECT_EQ(feed.hook(prompt)[0]["dedup_key"], key + "#2");
  const char* line = R"({"type":"user","sessionId":"s","message":{"content":"fix it"}})";
  EXPECT_EQ(feed.line(line)[0]["dedup_key"], key + "#1");
  EXPECT_EQ(feed.line(line)[0]["dedup_key"], key + "#2");
}

TEST(AgentHooks, ReminderOnlyPromptIsInjectedAndKeepsItsText) {
  Feed feed(kClaude, "claude-code");
  const std::string text = "  <system-reminder>be brief</system-reminder>\n";
  Value payload = {{"session_id", "s"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", text}};
  Value got = feed.run(Surface::Hook, payload);
  ASSERT_EQ(got.size(), 1u);  // no command from an injected text
  EXPECT_EQ(got[0]["data"], (Value{{"text", text}, {"injected", true}}));
  EXPECT_EQ(got[0]["actor"], "system");
  EXPECT_EQ(got[0]["refs"], (Value{{"context_stripped", "system-reminder"}}));
  EXPECT_EQ(got[0]["dedup_key"], "prompt:" + hash(text) + "#1");

  // After the reminder the typed text is the prompt.
  payload["prompt"] = "<system-reminder>x</system-reminder> <system-reminder>y</system-reminder>go";
  got = feed.run(Surface::Hook, payload);
  EXPECT_EQ(got[0]["data"], (Value{{"text", "go"}, {"injected", false}}));
  EXPECT_EQ(got[0]["actor"], "human");
}

TEST(AgentSteps, StrippingAndInjectedTexts) {
  struct Case {
    std::string_view text;
    std::string_view rest;
    bool stripped;
    bool injected;
  };
  const Case cases[] = {
      {"", "", false, true},
      {" \u00a0 hello", "hello", false, false},
      {"<system-reminder>a</system-reminder>\n\nhello", "hello", true, false},
      {"<system-reminder>unclosed", "<system-reminder>unclosed", false, true},
      {"<system-reminder>a</system-reminder><system-reminder>b", "<system-reminder>b", true, true},
      {"<task-notification>done", "<task-notification>done", false, true},
      {"Another Claude session said", "Another Claude session said", false, true},
      {"Base directory for this skill: /x", "Base directory for this skill: /x", false, true},
      {"<b>bold</b>", "<b>bold</b>", false, false},
  };
  for (const Case& c : cases) {
    const claude_code::Stripped s = claude_code::strip_system_reminders(c.text);
    EXPECT_EQ(s.rest, c.rest) << c.text;
    EXPECT_EQ(s.stripped, c.stripped) << c.text;
    EXPECT_EQ(claude_code::looks_injected(s.rest), c.injected) << c.text;
  }
}

TEST(AgentSteps, SlashCommands) {
  using claude_code::SlashCommand;
  struct Case {
    std::string_view text;
    std::optional<SlashCommand> want;
  };
  const std::string long_name = "/" + std::string(65, 'a');
  const std::string longest = "/" + std::string(64, 'a');
  const Case cases[] = {
      {"/review  fix the tests ", SlashCommand{"review", "fix the tests"}},
      {"  /x  ", SlashCommand{"x", std::nullopt}},
      {"/mcp:tool_1.a-b arg", SlashCommand{"mcp:tool_1.a-b", "arg"}},
      {"/a\u3000b", SlashCommand{"a", "b"}},
      {"/9lives", std::nullopt},
      {"/", std::nullopt},
      {"/ review", std::nullopt},
      {"review", std::nullopt},
      {"/re/view", std::nullopt},
      {long_name, std::nullopt},
      {longest, SlashCommand{std::string(64, 'a'), std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_code::parse_slash_command(c.text), c.want) << c.text;
}

TEST(AgentSteps, ToolResponseFailure) {
  struct Case {
    const char* response;
    bool failed;
  };
  const Case cases[] = {
      {R"({"exit_code":2})", true},
      {R"({"exit_code":"2"})", false},
      {R"({"exit_code":0,"exitCode":3})", false},
      {R"({"exitCode":-1})", true},
      {R"({"exit_code":1.5})", false},
      {R"({"exit_code":18446744073709551615})", false},
      {R"({"exit_code":null,"exitCode":3})", false},
      {R"({"is_error":true,"exit_code":0})", true},
      {R"({"interrupted":true})", true},
      {R"({"success":false})", true},
      {R"({"success":"false","is_error":"true"})", false},
      {R"("failed")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_code::tool_response_failed(Value::parse(c.response)), c.failed) << c.response;
  }

  // Through the hook: the output text holds the streams and the error.
  Feed feed(kClaude, "claude-code");
  feed.hook(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_use_id":"t",
                "tool_name":"Bash","tool_input":{"command":"pytest"}})");
  Value got = feed.hook(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_use_id":"t",
                            "tool_response":{"stdout":"1 passed","stderr":"2 failed",
                            "exit_code":2}})");
  EXPECT_EQ(got[0]["data"]["ok"], false);
  EXPECT_EQ(got[1]["data"], (Value{{"passed", 1}, {"failed", 2}, {"ok", false}}));
  got = feed.hook(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_use_id":"t"})");
  EXPECT_EQ(got[0]["data"]["ok"], true);  // no response: success, but no counts to judge by
}

TEST(AgentSteps, TestResultsFromOutcomeAndCounts) {
  struct Case {
    const char* command;
    bool ok;
    const char* output;
    const char* want;  // the test.result data, or null when none is given
  };
  const Case cases[] = {
      {"pytest -q && echo done", true, "", R"({"passed":null,"failed":null,"ok":true})"},
      {"pytest -q; echo done", true, "", "null"},
      {"pytest -q; echo done", true, "3 passed, 0 failed", R"({"passed":3,"failed":0,"ok":true})"},
      {"pytest -q; echo done", true, "0 failed", R"({"passed":null,"failed":0,"ok":false})"},
      {"pytest -q", true, "4 passed, 1 failed", R"({"passed":4,"failed":1,"ok":false})"},
      {"pytest -q", false, "", R"({"passed":null,"failed":null,"ok":false})"},
  };
  for (const Case& c : cases) {
    Feed feed(kClaude, "claude-code");
    Value call = {{"session_id", "s"},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_use_id", "t"},
                  {"tool_name", "Bash"},
                  {"tool_input", {{"command", c.command}}}};
    feed.run(Surface::Hook, call);
    Value result = {{"session_id", "s"},
                    {"hook_event_name", c.ok ? "PostToolUse" : "PostToolUseFailure"},
                    {"tool_use_id", "t"},
                    {"tool_response", {{"stdout", c.output}}}};
    Value got = feed.run(Surface::Hook, result);
    const Value want = Value::parse(c.want);
    if (want.is_null()) {
      EXPECT_EQ(got.size(), 1u) << c.command << " / " << c.output;
    } else {
      ASSERT_EQ(got.size(), 2u) << c.command << " / " << c.output;
      EXPECT_EQ(got[1]["kind"], "test.result");
      EXPECT_EQ(got[1]["data"], want) << c.command << " / " << c.output;
    }
  }
}

TEST(AgentSteps, CheckCallsAndResults) {
  Feed feed(kCodex, "codex");
  Value got = feed.hook(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_use_id":"c1",
                            "tool_name":"exec_command","tool_input":{"cmd":"cargo clippy"}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], events(R"({"kind":"check.run","data":{"kind":"lint","command":"cargo clippy"},
                               "actor":"agent","thread":"s","refs":{"tool_use_id":"c1"},
                               "dedup_key":"check:c1"})"));
  got = feed.hook(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_use_id":"c1",
                      "tool_response":{"exit_code":1}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["data"]["name"], "exec_command");
  EXPECT_EQ(got[1], events(R"({"kind":"check.result","data":{"kind":"lint","ok":false},
                               "actor":"agent","thread":"s","refs":{"tool_use_id":"c1"},
                               "dedup_key":"check_result:c1"})"));

  // Without an id nothing is remembered and the result stands alone.
  got = feed.hook(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash",
                      "tool_input":{"command":"cargo clippy"}})");
  EXPECT_EQ(got[1].count("dedup_key"), 0u);
  got = feed.hook(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})");
  EXPECT_EQ(got, events(R"([{"kind":"ai.tool_result","data":{"tool_use_id":null,"name":"Bash",
                              "ok":true},"actor":"agent","thread":"s"}])"));
}

TEST(AgentSteps, ShellCommandOfAToolCall) {
  struct Case {
    const char* tool;
    const char* input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Bash", R"({"command":"ls -la"})", "ls -la"},
      {"exec_command", R"({"cmd":"make"})", "make"},
      {"shell", R"({"command":["bash","-lc","pytest -q"]})", "pytest -q"},
      {"local_shell_call", R"({"command":["powershell","-c","dir"]})", "dir"},
      {"shell", R"({"command":["git","status"]})", "git status"},
      {"shell", R"({"command":["git",1,"status"]})", "git status"},
      {"shell", R"({"command":["sh","-x","a"]})", "sh -x a"},
      {"Shell", R"({"command":7,"cmd":"ignored"})", std::nullopt},
      {"bash", R"({})", std::nullopt},
      {"Read", R"({"command":"ls"})", std::nullopt},
      {"local_shell", R"("ls")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::shell_command_of(c.tool, Value::parse(c.input)), c.want) << c.input;
  }
}

TEST(AgentSteps, PermissionModeChanges) {
  Feed feed(kClaude, "claude-code");
  Value got =
      feed.hook(R"({"session_id":"s","hook_event_name":"Stop","permission_mode":"default"})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], events(R"({"kind":"ai.mode_change","data":{"mode":"default","previous":null},
                               "actor":"system","thread":"s"})"));
  EXPECT_EQ(got[1]["kind"], "ai.turn_end");
  EXPECT_EQ(feed.hook(R"({"session_id":"s","hook_event_name":"Stop","permission_mode":"default"})")
                .size(),
            1u);
  EXPECT_EQ(feed.hook(R"({"session_id":"s","hook_event_name":"Stop","permission_mode":""})").size(),
            1u);
  got = feed.hook(R"({"session_id":"s","hook_event_name":"Stop","permission_mode":"plan"})");
  EXPECT_EQ(got[0], events(R"({"kind":"ai.mode_change","data":{"mode":"plan","previous":"default"},
                               "actor":"human","thread":"s"})"));
}

}  // namespace
}  // namespace vq::observers
