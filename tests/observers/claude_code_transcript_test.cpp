#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_feed.hpp"
#include "observers/agents/claude_code/normalizer.hpp"

namespace vq::observers {
namespace claude_code_transcript_test {
namespace {

using json::Value;
using testing::events;
using testing::Feed;

const ClaudeCodeNormalizer kClaude;

// Lines fed in order into one state, each with the events it must give.
struct Step {
  const char* line;
  const char* want;
};

void run_steps(const Step* begin, const Step* end) {
  Feed feed(kClaude, "claude-code");
  for (const Step* s = begin; s != end; ++s)
    EXPECT_EQ(feed.line(s->line), events(s->want)) << s->line;
}

TEST(ClaudeCodeTranscript, LinesThatGiveNothing) {
  Feed feed(kClaude, "claude-code");
  const char* lines[] = {
      R"({"type":"summary","sessionId":"s","message":{"content":"x"}})",
      R"({"type":"user","message":{"content":"x"}})",
      R"({"type":"user","sessionId":"s","isSidechain":true,"message":{"content":"x"}})",
      R"({"type":"assistant","sessionId":"s","isSidechain":true,
          "message":{"id":"m","usage":{"output_tokens":5}}})",
      R"({"type":"system","sessionId":"s","subtype":"informational"})",
      R"({"type":"user","sessionId":"s","message":{"content":7}})",
      R"({"type":"user","sessionId":"s","message":{"content":"<local-command-stdout>ok</local-command-stdout>"}})",
      R"({"type":"user","sessionId":"s","message":{"content":"<bash-stdout>x</bash-stdout>"}})",
      R"({"type":"user","sessionId":"s","message":{"content":"This session is being continued."}})",
      R"({"type":"assistant","sessionId":"s","message":{"id":"m","usage":{"output_tokens":0}}})",
      R"({"type":"assistant","sessionId":"s","message":{"content":[{"type":"thinking"}]}})",
      R"([1,2])",
  };
  for (const char* line : lines) EXPECT_EQ(feed.line(line), Value::array()) << line;
  // Only the hook and transcript surfaces are read.
  EXPECT_EQ(feed.run(schema::Surface::Shell, Value::parse(R"({"type":"user","sessionId":"s",
                                                             "message":{"content":"x"}})")),
            Value::array());
}

TEST(ClaudeCodeTranscript, DecorationAndUuidDeduplication) {
  const Step steps[] = {
      {R"({"type":"user","sessionId":"s","uuid":"u1","entrypoint":"cli",
           "timestamp":"2025-01-02T03:04:05.5+01:00","promptId":"p1",
           "message":{"content":"hello"}})",
       R"([{"kind":"ai.prompt","data":{"text":"hello","injected":false},"actor":"human",
            "thread":"s","client":"cli","ts":"2025-01-02T02:04:05.500Z",
            "refs":{"prompt_id":"p1"},"dedup_key":"prompt:{sha:hello}#1"}])"},
      // The same line again (read twice by the tail) gives nothing; the client stays.
      {R"({"type":"user","sessionId":"s","uuid":"u1","message":{"content":"hello"}})", "[]"},
      {R"({"type":"user","sessionId":"s","entrypoint":"sdk","timestamp":"soon",
           "message":{"content":"hello"}})",
       R"([{"kind":"ai.prompt","data":{"text":"hello","injected":false},"actor":"human",
            "thread":"s","client":"cli","dedup_key":"prompt:{sha:hello}#2"}])"},
      {R"({"type":"user","sessionId":"s","message":{"content":"hello"}})",
       R"([{"kind":"ai.prompt","data":{"text":"hello","injected":false},"actor":"human",
            "thread":"s","client":"cli","dedup_key":"prompt:{sha:hello}#3"}])"},
  };
  run_steps(std::begin(steps), std::end(steps));
}

TEST(ClaudeCodeTranscript, AssistantResponsesAndUsage) {
  const Step steps[] = {
      {R"({"type":"assistant","sessionId":"s","uuid":"a1","requestId":"r1",
           "message":{"id":"m1","model":"mod","content":[{"type":"text","text":"one"}],
                      "usage":{"input_tokens":10,"cache_creation_input_tokens":5,
                               "output_tokens":3}}})",
       R"([{"kind":"ai.response","data":{"text":"one"},"actor":"agent","thread":"s",
            "refs":{"message_id":"m1"},"dedup_key":"response:m1"},
           {"kind":"ai.usage","data":{"model":"mod","input_tokens":15,"output_tokens":3,
            "cache_read_tokens":0},"actor":"agent","thread":"s",
            "refs":{"message_id":"m1","request_id":"r1"},"dedup_key":"usage:m1"}])"},
      // The same message continues on further lines: later blocks are counted, its usage
      // reported once.
      {R"({"type":"assistant","sessionId":"s","uuid":"a2",
           "message":{"id":"m1","content":[{"type":"text","text":"two"},
                      {"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[]}}],
                      "usage":{"output_tokens":9}}})",
       R"([{"kind":"ai.response","data":{"text":"two"},"actor":"agent","thread":"s",
            "refs":{"message_id":"m1"},"dedup_key":"response:m1#2"},
           {"kind":"ai.tool_call","data":{"tool_use_id":"t1","name":"TodoWrite",
            "input":{"todos":[]},"category":"host"},"actor":"agent","thread":"s",
            "refs":{"tool_use_id":"t1"},"dedup_key":"call:t1"}])"},
      {R"({"type":"assistant","sessionId":"s","uuid":"a3",
           "message":{"id":"m1","content":[{"type":"text"}]}})",
       R"([{"kind":"ai.response","data":{"text":""},"actor":"agent","thread":"s",
            "refs":{"message_id":"m1"},"dedup_key":"response:m1#3"}])"},
      // Without a message id: replies keyed by line and block, usage by the request id.
      {R"({"type":"assistant","sessionId":"s","uuid":"a4","requestId":"r2",
           "message":{"content":[{"type":"tool_use"},{"type":"text","text":"x"}],
                      "usage":{"output_tokens":2,"cache_read_input_tokens":7}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":null,"name":"","input":null,
            "category":"unknown"},"actor":"agent","thread":"s"},
           {"kind":"ai.response","data":{"text":"x"},"actor":"agent","thread":"s",
            "dedup_key":"reply:a4:1"},
           {"kind":"ai.usage","data":{"model":null,"input_tokens":0,"output_tokens":2,
            "cache_read_tokens":7},"actor":"agent","thread":"s","refs":{"request_id":"r2"},
            "dedup_key":"usage:r2"}])"},
      {R"({"type":"assistant","sessionId":"s","requestId":"r2",
           "message":{"usage":{"output_tokens":2}}})",
       "[]"},
      // Neither id: every line with output tokens counts.
      {R"({"type":"assistant","sessionId":"s","message":{"content":[{"type":"text","text":"y"}],
           "usage":{"output_tokens":1}}})",
       R"([{"kind":"ai.response","data":{"text":"y"},"actor":"agent","thread":"s",
            "dedup_key":"reply::0"},
           {"kind":"ai.usage","data":{"model":null,"input_tokens":0,"output_tokens":1,
            "cache_read_tokens":0},"actor":"agent","thread":"s"}])"},
      {R"({"type":"assistant","sessionId":"s","message":{"usage":{"output_tokens":1}}})",
       R"([{"kind":"ai.usage","data":{"model":null,"input_tokens":0,"output_tokens":1,
            "cache_read_tokens":0},"actor":"agent","thread":"s"}])"},
      {R"({"type":"assistant","sessionId":"s","message":{"model":"<synthetic>","id":"m9",
           "content":[{"type":"text","text":"API down"}],"usage":{"output_tokens":4}}})",
       R"([{"kind":"ai.error","data":{"text":"API down"},"actor":"system","thread":"s"}])"},
  };
  run_steps(std::begin(steps), std::end(steps));
}

TEST(ClaudeCodeTranscript, UserTextsAreClassified) {
  const Step steps[] = {
      {R"({"type":"user","sessionId":"s","uuid":"i1",
           "message":{"content":"[Request interrupted by user]"}})",
       R"([{"kind":"ai.interrupt","data":{},"actor":"human","thread":"s",
            "dedup_key":"interrupt:i1"}])"},
      {R"({"type":"user","sessionId":"s","cwd":"/w",
           "message":{"content":"<bash-input> ls -la </bash-input>"}})",
       R"([{"kind":"shell.command","data":{"command":" ls -la ","cwd":"/w"},"actor":"human",
            "thread":"s","refs":{"via":"claude-bash-mode"}}])"},
      {R"({"type":"user","sessionId":"s","message":{"content":"<bash-input>make"}})",
       R"([{"kind":"shell.command","data":{"command":"make","cwd":null},"actor":"human",
            "thread":"s","refs":{"via":"claude-bash-mode"}}])"},
      {R"({"type":"user","sessionId":"s","message":{"content":
           "<command-message>review is running</command-message><command-name>/review</command-name><command-args>src</command-args>"}})",
       R"([{"kind":"ai.command","data":{"name":"review","args":"src"},"actor":"human",
            "thread":"s","dedup_key":"command:review#1"}])"},
      {R"({"type":"user","sessionId":"s","message":{"content":[{"type":"text",
           "text":"<command-name>review</command-name>"}]}})",
       R"([{"kind":"ai.command","data":{"name":"review","args":null},"actor":"human",
            "thread":"s","dedup_key":"command:review#2"}])"},
      {R"({"type":"user","sessionId":"s","message":{"content":
           "<command-name>9x</command-name>"}})",
       "[]"},
      {R"({"type":"user","sessionId":"s","isMeta":true,"message":{"content":"plain words"}})",
       R"([{"kind":"ai.prompt","data":{"text":"plain words","injected":true},"actor":"system",
            "thread":"s","dedup_key":"prompt:{sha:plain words}#1"}])"},
  };
  run_steps(std::begin(steps), std::end(steps));
}

TEST(ClaudeCodeTranscript, PromptOriginsForceInjected) {
  struct Case {
    const char* extra;
    bool injected;
  };
  const Case cases[] = {
      {R"("origin":{"kind":"human"})", false},
      {R"("origin":{"kind":"human"},"isMeta":true)", true},
      {R"("origin":{"kind":"task"})", true},
      {R"("origin":{"kind":"human"},"promptSource":"system")", true},
      {R"("turnOrigin":"peer")", true},
      {R"("turnOrigin":"auto_continuation")", true},
      {R"("turnOrigin":"task_notification")", true},
      {R"("turnOrigin":"host_synthetic")", true},
      {R"("turnOrigin":"user","origin":{"kind":5})", false},
  };
  for (const Case& c : cases) {
    Feed feed(kClaude, "claude-code");
    const std::string line = std::string(R"({"type":"user","sessionId":"s",)") + c.extra +
                             R"(,"message":{"content":"go on"}})";
    const Value got = feed.line(line.c_str());
    ASSERT_EQ(got.size(), 1u) << c.extra;
    EXPECT_EQ(got[0]["data"]["injected"], c.injected) << c.extra;
    EXPECT_EQ(got[0]["actor"], c.injected ? "system" : "human") << c.extra;
  }
}

TEST(ClaudeCodeTranscript, ToolResultsAndPermissionDecisions) {
  const Step steps[] = {
      {R"({"type":"assistant","sessionId":"s","message":{"content":[
           {"type":"tool_use","id":"t1","name":"Edit","input":{}},
           {"type":"tool_use","id":"t2","name":"Bash","input":{"command":"rm -rf x"}}]}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"t1","name":"Edit","input":{},
            "category":"work"},"actor":"agent","thread":"s","refs":{"tool_use_id":"t1"},
            "dedup_key":"call:t1"},
           {"kind":"ai.tool_call","data":{"tool_use_id":"t2","name":"Bash",
            "input":{"command":"rm -rf x"},"category":"work"},"actor":"agent","thread":"s",
            "refs":{"tool_use_id":"t2"},"dedup_key":"call:t2"}])"},
      {R"({"type":"user","sessionId":"s","toolDenialKind":"user-rejected","message":{"content":[
           {"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"no"}]}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t1","name":"Edit","ok":false},
            "actor":"agent","thread":"s","refs":{"tool_use_id":"t1"},"dedup_key":"result:t1"},
           {"kind":"ai.permission_decision","data":{"tool":"Edit","allowed":false},
            "actor":"human","thread":"s","refs":{"denial":"user-rejected","tool_use_id":"t1"},
            "dedup_key":"perm:t1"}])"},
      {R"({"type":"user","sessionId":"s","permissionDecision":{"decision":"accept",
           "source":"config"},"message":{"content":[
           {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"ok"}]}]}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t2","name":"Bash","ok":true},
            "actor":"agent","thread":"s","refs":{"tool_use_id":"t2"},"dedup_key":"result:t2"}])"},
      {R"({"type":"user","sessionId":"s","permissionDecision":{"decision":"accept",
           "source":"user_once"},"message":{"content":[{"type":"tool_result","tool_use_id":"t2"}]}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t2","name":"Bash","ok":true},
            "actor":"agent","thread":"s","refs":{"tool_use_id":"t2"},"dedup_key":"result:t2"},
           {"kind":"ai.permission_decision","data":{"tool":"Bash","allowed":true},
            "actor":"human","thread":"s","refs":{"tool_use_id":"t2"},"dedup_key":"perm:t2"}])"},
      {R"({"type":"user","sessionId":"s","permissionDecision":{"decision":"reject",
           "source":"policy"},"message":{"content":[{"type":"tool_result","tool_use_id":"t9"}]}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t9","name":null,"ok":true},
            "actor":"agent","thread":"s","refs":{"tool_use_id":"t9"},"dedup_key":"result:t9"},
           {"kind":"ai.permission_decision","data":{"tool":"","allowed":false},
            "actor":"system","thread":"s","refs":{"tool_use_id":"t9"},"dedup_key":"perm:t9"}])"},
  };
  run_steps(std::begin(steps), std::end(steps));
}

TEST(ClaudeCodeTranscript, SystemLines) {
  const Step steps[] = {
      {R"({"type":"system","sessionId":"s","subtype":"api_error","level":"error"})",
       R"([{"kind":"ai.api_error","data":{"level":"error"},"actor":"system","thread":"s"}])"},
      {R"({"type":"system","sessionId":"s","subtype":"compact_boundary",
           "compactMetadata":{"trigger":"auto","preTokens":123456789012345678901234}})",
       R"([{"kind":"ai.compact","data":{"trigger":"auto","pre_tokens":1.2345678901234568e23},
            "actor":"system","thread":"s"}])"},
      {R"({"type":"system","sessionId":"s","subtype":"turn_duration"})",
       R"([{"kind":"ai.turn_duration","data":{"duration_ms":null},"actor":"system",
            "thread":"s"}])"},
  };
  run_steps(std::begin(steps), std::end(steps));
}

TEST(ClaudeCodeTranscript, HookAndTranscriptCopiesOfOneSessionShareTheThread) {
  Feed feed(kClaude, "claude-code");
  feed.hook(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_use_id":"t",
                "tool_name":"Bash","tool_input":{"command":"pytest"}})",
            {{"CLAUDE_CODE_ENTRYPOINT", "vscode"}});
  // The transcript's result finds the call the hook saw: its name, its test and its client.
  EXPECT_EQ(feed.line(R"({"type":"user","sessionId":"s","entrypoint":"cli","message":{"content":[
                           {"type":"tool_result","tool_use_id":"t","content":"3 passed"}]}})"),
            events(R"([{"kind":"ai.tool_result","data":{"tool_use_id":"t","name":"Bash","ok":true},
                        "actor":"agent","thread":"s","client":"vscode",
                        "refs":{"tool_use_id":"t"},"dedup_key":"result:t"},
                       {"kind":"test.result","data":{"passed":3,"failed":null,"ok":true},
                        "actor":"agent","thread":"s","client":"vscode",
                        "refs":{"tool_use_id":"t"},"dedup_key":"test_result:t"}])"));
}

}  // namespace
}  // namespace claude_code_transcript_test
}  // namespace vq::observers
