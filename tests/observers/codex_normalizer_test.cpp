#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_feed.hpp"
#include "observers/agents/codex/normalizer.hpp"
#include "observers/agents/codex/tools.hpp"

namespace vq::observers {
namespace codex_normalizer_test {
namespace {

using json::Value;
using testing::events;
using testing::Feed;

const CodexNormalizer kCodex;

Value file_meta(bool prime = false) {
  Value meta = {{"file", "/c/sessions/2025/01/02/rollout-1.jsonl"}, {"offset", 0}};
  if (prime) meta["prime"] = true;
  return meta;
}

struct Step {
  const char* line;
  const char* want;
  bool prime = false;
};

void run_steps(Feed& feed, const Step* begin, const Step* end) {
  for (const Step* s = begin; s != end; ++s)
    EXPECT_EQ(feed.line(s->line, file_meta(s->prime)), events(s->want)) << s->line;
}

TEST(CodexRollout, NothingBeforeTheSessionIsKnown) {
  Feed feed(kCodex, "codex");
  const Step steps[] = {
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", "[]"},
      {R"({"type":"session_meta","payload":{"session_id":"S","cli_version":"1.2",
           "originator":"codex_cli"}})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"S",
            "client":"codex_cli","refs":{"cli_version":"1.2"},"dedup_key":"session_start"}])"},
      // A later session line keeps the first session id.
      {R"({"type":"session_meta","payload":{"id":"T"}})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"S",
            "client":"codex_cli","dedup_key":"session_start"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
  EXPECT_EQ(
      feed.state().rollout_state("codex/rollout:/c/sessions/2025/01/02/rollout-1.jsonl").session_id,
      "S");
  // Another file has a state of its own.
  EXPECT_EQ(feed.line(R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})",
                      {{"file", "/other.jsonl"}}),
            Value::array());
}

TEST(CodexRollout, PrimingTeachesWithoutReporting) {
  Feed feed(kCodex, "codex");
  const Step steps[] = {
      {R"({"type":"session_meta","payload":{"id":"S","originator":"vscode"}})", "[]", true},
      {R"({"type":"turn_context","payload":{"turn_id":"u1","model":"gpt","approval_policy":"ask"}})",
       "[]", true},
      {R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"u2"}})", "[]", true},
      {R"({"type":"event_msg","timestamp":"2025-01-02T03:04:05.5+01:00",
           "payload":{"type":"user_message","message":"/review  now"}})",
       R"([{"kind":"ai.prompt","data":{"text":"/review  now","injected":false},"actor":"human",
            "thread":"S","client":"vscode","ts":"2025-01-02T02:04:05.500Z",
            "refs":{"turn_id":"u2"},"dedup_key":"u2/prompt:{sha:/review  now}"},
           {"kind":"ai.command","data":{"name":"review","args":"now"},"actor":"human",
            "thread":"S","client":"vscode","ts":"2025-01-02T02:04:05.500Z",
            "refs":{"turn_id":"u2"},"dedup_key":"u2/command:review"}])"},
      // The response item copy of the prompt meets the event copy on its key.
      {R"({"type":"response_item","timestamp":"bad","payload":{"type":"message","role":"user",
           "content":[{"type":"input_text","text":"/review  now"},
                      {"type":"input_text","text":"<environment_context>x"}]}})",
       R"([{"kind":"ai.prompt","data":{"text":"/review  now","injected":false},"actor":"human",
            "thread":"S","client":"vscode","refs":{"turn_id":"u2"},
            "dedup_key":"u2/prompt:{sha:/review  now}"},
           {"kind":"ai.command","data":{"name":"review","args":"now"},"actor":"human",
            "thread":"S","client":"vscode","refs":{"turn_id":"u2"},
            "dedup_key":"u2/command:review"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
  EXPECT_EQ(
      feed.state().rollout_state("codex/rollout:/c/sessions/2025/01/02/rollout-1.jsonl").model,
      "gpt");
}

TEST(CodexRollout, PromptsRepliesAndTurns) {
  Feed feed(kCodex, "codex");
  const Step steps[] = {
      {R"({"type":"session_meta","payload":{"id":"S"}})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"S",
            "dedup_key":"session_start"}])"},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"\n  # AGENTS.md instructions for /w"}})",
       R"([{"kind":"ai.prompt","data":{"text":"\n  # AGENTS.md instructions for /w","injected":true},
            "actor":"system","thread":"S",
            "dedup_key":"/prompt:{sha:# AGENTS.md instructions for /w}"}])"},
      {R"({"type":"response_item","payload":{"type":"message","role":"user",
           "content":[{"type":"input_text","text":"  <user_instructions>"}]}})",
       "[]"},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"   "}})",
       R"([{"kind":"ai.prompt","data":{"text":"   ","injected":false},"actor":"human",
            "thread":"S","dedup_key":"/prompt:{sha:   }"}])"},
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"done","turn_id":"u3"}})",
       R"([{"kind":"ai.response","data":{"text":"done"},"actor":"agent","thread":"S",
            "refs":{"turn_id":"u3"},"dedup_key":"u3/reply:{sha:done}"}])"},
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant",
           "internal_chat_message_metadata_passthrough":{"turn_id":"u4"},"turn_id":"u3",
           "content":[{"text":"a"},{"text":1},{"text":"b"}]}})",
       R"([{"kind":"ai.response","data":{"text":"a"},"actor":"agent","thread":"S",
            "refs":{"turn_id":"u4"},"dedup_key":"u4/reply:{sha:a}"},
           {"kind":"ai.response","data":{"text":"b"},"actor":"agent","thread":"S",
            "refs":{"turn_id":"u4"},"dedup_key":"u4/reply:{sha:b}"}])"},
      {R"({"type":"response_item","payload":{"type":"message","role":"developer",
           "content":[{"text":"a"}]}})",
       "[]"},
      {R"({"type":"event_msg","payload":{"type":"turn_aborted","turn_id":"u5"}})",
       R"([{"kind":"ai.interrupt","data":{},"actor":"human","thread":"S",
            "refs":{"turn_id":"u5"},"dedup_key":"interrupt:u5"}])"},
      {R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"u6"}})",
       R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"S",
            "refs":{"turn_id":"u6"},"dedup_key":"turn:u6"}])"},
      {R"({"type":"event_msg","payload":{"type":"task_started"}})", "[]"},
      {R"({"type":"compacted","payload":{}})", "[]"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CodexRollout, ModesFromTurnContexts) {
  Feed feed(kCodex, "codex");
  const Step steps[] = {
      {R"({"type":"session_meta","payload":{"id":"S"}})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"S",
            "dedup_key":"session_start"}])"},
      {R"({"type":"turn_context","payload":{"turn_id":"u1","model":"m1","approval_policy":"ask",
           "sandbox_policy":{"type":"box"}}})",
       R"([{"kind":"ai.mode_change","data":{"mode":"ask/box","previous":null},"actor":"system",
            "thread":"S","refs":{"turn_id":"u1"},"dedup_key":"u1/mode"}])"},
      {R"({"type":"turn_context","payload":{"turn_id":"u2","approval_policy":"ask",
           "sandbox_policy":{"mode":"box"}}})",
       "[]"},
      {R"({"type":"turn_context","payload":{"turn_id":"u3","approval_policy":"ask",
           "sandbox_policy":{"other":1}}})",
       R"([{"kind":"ai.mode_change","data":{"mode":"ask","previous":"ask/box"},"actor":"human",
            "thread":"S","refs":{"turn_id":"u3"},"dedup_key":"u3/mode"}])"},
      {R"({"type":"turn_context","payload":{"turn_id":"u4","approval_policy":"never",
           "sandbox_policy":"open"}})",
       R"([{"kind":"ai.mode_change","data":{"mode":"never/open","previous":"ask"},"actor":"human",
            "thread":"S","refs":{"turn_id":"u4"},"dedup_key":"u4/mode"}])"},
      {R"({"type":"turn_context","payload":{"turn_id":"u5","sandbox_policy":"open"}})", "[]"},
      // The model of the turn contexts goes into the next session start.
      {R"({"type":"session_meta","payload":{"id":"S"}})",
       R"([{"kind":"ai.session_start","data":{"model":"m1"},"actor":"system","thread":"S",
            "refs":{"turn_id":"u5"},"dedup_key":"session_start"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CodexRollout, UsageFromTokenCountsUntilUsageRecords) {
  Feed feed(kCodex, "codex");
  const Step steps[] = {
      {R"({"type":"session_meta","payload":{"id":"S"}})",
       R"([{"kind":"ai.session_start","data":{"model":null},"actor":"system","thread":"S",
            "dedup_key":"session_start"}])"},
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":
           {"input_tokens":100,"cached_input_tokens":30,"output_tokens":7}}}})",
       R"([{"kind":"ai.usage","data":{"model":null,"input_tokens":70,"output_tokens":7,
            "cache_read_tokens":30},"actor":"agent","thread":"S"}])"},
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":
           {"input_tokens":0,"output_tokens":0,"cached_input_tokens":4}}}})",
       "[]"},
      {R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", "[]"},
      {R"({"type":"token_usage_record","payload":{"response_id":"R1","usage":
           {"input_tokens":100,"cached_input_tokens":150,"output_tokens":1}}})",
       R"([{"kind":"ai.usage","data":{"model":null,"input_tokens":0,"output_tokens":1,
            "cache_read_tokens":150},"actor":"agent","thread":"S","refs":{"response_id":"R1"},
            "dedup_key":"usage:R1"}])"},
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":
           {"input_tokens":5,"output_tokens":5}}}})",
       "[]"},
      {R"({"type":"token_usage_record","payload":{}})",
       R"([{"kind":"ai.usage","data":{"model":null,"input_tokens":0,"output_tokens":0,
            "cache_read_tokens":0},"actor":"agent","thread":"S"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CodexHooks, NotificationsAndHookPayloads) {
  Feed feed(kCodex, "codex");
  EXPECT_EQ(feed.hook(R"({"type":"agent-turn-complete","turn-id":"t1","thread-id":"S"})"),
            events(R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"S",
                        "refs":{"turn_id":"t1"},"dedup_key":"turn:t1"}])"));
  EXPECT_EQ(feed.hook(R"({"type":"approval-requested"})"),
            events(R"([{"kind":"ai.notify","data":{"type":"approval-requested"},
                        "actor":"system"}])"));
  EXPECT_EQ(feed.hook(R"({"type":5})"), Value::array());
  EXPECT_EQ(feed.hook(R"("agent-turn-complete")"), Value::array());
  // A hook event name wins over a notification type.
  EXPECT_EQ(feed.hook(R"({"hook_event_name":"Stop","type":"agent-turn-complete",
                          "session_id":"S","turn_id":"t1"})"),
            events(R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"S",
                        "refs":{"turn_id":"t1"},"dedup_key":"turn:t1"}])"));
  EXPECT_EQ(feed.run(schema::Surface::Shell, Value{{"type", "x"}}), Value::array());
}

TEST(CodexTools, CallsAndOutputsMeetOnTheCallId) {
  Feed feed(kCodex, "codex");
  feed.line(R"({"type":"session_meta","payload":{"id":"S"}})", file_meta());
  feed.line(R"({"type":"turn_context","payload":{"turn_id":"u1"}})", file_meta());
  const Step steps[] = {
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell",
           "call_id":"c1","arguments":"{\"command\":[\"bash\",\"-lc\",\"pytest -q\"]}"}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"c1","name":"shell",
            "input":{"command":["bash","-lc","pytest -q"]},"category":"work"},"actor":"agent",
            "thread":"S","refs":{"tool_use_id":"c1","turn_id":"u1"},"dedup_key":"call:c1"},
           {"kind":"test.run","data":{"command":"pytest -q"},"actor":"agent","thread":"S",
            "refs":{"tool_use_id":"c1","turn_id":"u1"},"dedup_key":"test:c1"}])"},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1",
           "output":"{\"output\":\"2 passed\",\"metadata\":{\"exit_code\":0}}"}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"c1","name":"shell","ok":true},
            "actor":"agent","thread":"S","refs":{"tool_use_id":"c1","turn_id":"u1"},
            "dedup_key":"result:c1"},
           {"kind":"test.result","data":{"passed":2,"failed":null,"ok":true},"actor":"agent",
            "thread":"S","refs":{"tool_use_id":"c1","turn_id":"u1"},
            "dedup_key":"test_result:c1"}])"},
      {R"({"type":"response_item","payload":{"type":"local_shell_call","call_id":"c2",
           "action":{"command":["powershell","-c","dir"]}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"c2","name":"local_shell_call",
            "input":{"command":["powershell","-c","dir"]},"category":"work"},"actor":"agent",
            "thread":"S","refs":{"tool_use_id":"c2","turn_id":"u1"},"dedup_key":"call:c2"}])"},
      {R"({"type":"response_item","payload":{"type":"local_shell_call_output","call_id":"c3",
           "output":"Error: no such file"}})",
       R"([{"kind":"ai.tool_result","data":{"tool_use_id":"c3","name":null,"ok":false},
            "actor":"agent","thread":"S","refs":{"tool_use_id":"c3","turn_id":"u1"},
            "dedup_key":"result:c3"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CodexTools, CodeModeCalls) {
  Feed feed(kCodex, "codex");
  feed.line(R"({"type":"session_meta","payload":{"id":"S"}})", file_meta());
  // A hook saw a tool call in this turn.
  feed.hook(R"({"hook_event_name":"PreToolUse","session_id":"S","turn_id":"u1",
                "tool_name":"exec_command","tool_input":{}})");
  Value code =
      R"(await tools.exec_command({cmd: "ls"}); tools.apply_patch("*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch"); tools.exec_command({}); tools.x (1); tools.();)";
  Value line = {{"type", "response_item"},
                {"payload",
                 {{"type", "custom_tool_call"},
                  {"name", "exec"},
                  {"call_id", "k1"},
                  {"turn_id", "u1"},
                  {"input", code}}}};
  Value got = feed.run(schema::Surface::Transcript, line, file_meta());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"]["name"], "exec_command+apply_patch");
  EXPECT_EQ(
      got[0]["data"]["input"],
      (Value{{"code", code}, {"tools", {"exec_command", "apply_patch"}}, {"files", {"a.txt"}}}));
  EXPECT_EQ(got[0]["refs"], (Value{{"container", "code_mode"},
                                   {"hook_tools", "true"},
                                   {"tool_use_id", "k1"},
                                   {"turn_id", "u1"}}));
  got = feed.line(R"({"type":"response_item","payload":{"type":"custom_tool_call_output",
                      "call_id":"k1","output":"Script failed: boom"}})",
                  file_meta());
  EXPECT_EQ(got, events(R"([{"kind":"ai.tool_result","data":{"tool_use_id":"k1",
      "name":"exec_command+apply_patch","ok":false},"actor":"agent","thread":"S",
      "refs":{"container":"code_mode","tool_use_id":"k1"},"dedup_key":"result:k1"}])"));

  // Code without tool calls or a patch keeps the name "exec"; a parsed object input is no code.
  EXPECT_EQ(
      codex::tool_call_of(Value{{"name", "exec"}, {"input", "1 + 1;"}}, "custom_tool_call").name,
      "exec");
  const codex::ToolCall object_call = codex::tool_call_of(
      Value{{"name", "exec"}, {"arguments", R"({"code":"x"})"}}, "function_call");
  EXPECT_FALSE(object_call.code_mode);
  EXPECT_EQ(object_call.input, (Value{{"code", "x"}}));
}

TEST(CodexTools, PatchFilesAndFreeformPatches) {
  const std::string patch =
      "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: src/b.rs\n*** Move to: "
      "src/c.rs\n*** End Patch";
  const codex::ToolCall call =
      codex::tool_call_of(Value{{"name", "apply_patch"}, {"input", patch}}, "custom_tool_call");
  EXPECT_EQ(call.input, (Value{{"patch", patch}, {"files", {"a.txt", "src/b.rs", "src/c.rs"}}}));
  EXPECT_FALSE(call.code_mode);

  struct Case {
    std::string text;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"*** Delete File: z\n*** Add File:  y \n*** Add File: y\n", {"y", "z"}},
      {R"(tools.apply_patch("*** Add File: p.txt\n+1"))", {"p.txt"}},
      {"*** Add File: \n*** Update File: 'q'", {}},
      {"nothing here", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(codex::patch_files(c.text), c.files) << c.text;
}

TEST(CodexTools, ExitStatusOfOutputs) {
  struct Case {
    Value output;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"Exit code: 0\nWall time: 1s\nOutput:\nfine", true,
       "Exit code: 0\nWall time: 1s\nOutput:\nfine"},
      {"Process exited with code 2", false, "Process exited with code 2"},
      {"exit code -1", false, "exit code -1"},
      {"Exit code: x", true, "Exit code: x"},
      {"Exit code: --1 then exit code 3", false, "Exit code: --1 then exit code 3"},
      {"Exit code: 99999999999999999999", true, "Exit code: 99999999999999999999"},
      {"Error: no such file", false, "Error: no such file"},
      {"Script failed", false, "Script failed"},
      {"", true, ""},
      {R"({"output":"done","metadata":{"exit_code":1}})", false, "done"},
      {R"({"output":7,"metadata":{"exit_code":0}})", true,
       R"({"output":7,"metadata":{"exit_code":0}})"},
      {R"({"metadata":{"exit_code":1.5}})", true, R"({"metadata":{"exit_code":1.5}})"},
      {R"({"metadata":{"exit_code":1}} Exit code: 0)", true,
       R"({"metadata":{"exit_code":1}} Exit code: 0)"},
      {Value::parse(R"([{"type":"input_text","text":"Exit code: 4"},{"text":"more"}])"), false,
       "Exit code: 4\nmore"},
      {Value(), true, ""},
  };
  for (const Case& c : cases) {
    const codex::ExecOutput got = codex::exec_output(c.output);
    EXPECT_EQ(got.ok, c.ok) << c.output.dump();
    EXPECT_EQ(got.text, c.text) << c.output.dump();
  }
}

TEST(CodexTools, CompletionRecords) {
  Feed feed(kCodex, "codex");
  feed.line(R"({"type":"session_meta","payload":{"id":"S"}})", file_meta());
  const Step steps[] = {
      {R"({"type":"event_msg","timestamp":"2025-01-01T00:00:00Z","payload":{"type":"item_completed",
           "started_at_ms":1700000000000,"completed_at_ms":1700000001500,
           "item":{"id":"x1","type":"CommandExecution","status":"failed","exit_code":0,
                   "command":["bash","-lc","make"],"cwd":"file:///w","aggregated_output":"out"}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"x1","name":"Bash",
            "input":{"command":"make","cwd":"/w"},"category":"work"},"actor":"agent",
            "thread":"S","ts":"2023-11-14T22:13:20Z","refs":{"tool_use_id":"x1"},
            "dedup_key":"call:x1"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"x1","name":"Bash","ok":false},
            "actor":"agent","thread":"S","ts":"2023-11-14T22:13:21.500Z",
            "refs":{"tool_use_id":"x1"},"dedup_key":"result:x1"}])"},
      {R"({"type":"event_msg","payload":{"type":"item_completed","started_at_ms":"soon",
           "item":{"id":"x2","type":"CommandExecution","status":"completed"}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"x2","name":"Bash",
            "input":{"command":"","cwd":null},"category":"work"},"actor":"agent",
            "thread":"S","refs":{"tool_use_id":"x2"},"dedup_key":"call:x2"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"x2","name":"Bash","ok":true},
            "actor":"agent","thread":"S","refs":{"tool_use_id":"x2"},"dedup_key":"result:x2"}])"},
      {R"({"type":"event_msg","payload":{"type":"item_completed",
           "item":{"id":"x3","type":"CommandExecution","exit_code":3}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"x3","name":"Bash",
            "input":{"command":"","cwd":null},"category":"work"},"actor":"agent",
            "thread":"S","refs":{"tool_use_id":"x3"},"dedup_key":"call:x3"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"x3","name":"Bash","ok":false},
            "actor":"agent","thread":"S","refs":{"tool_use_id":"x3"},"dedup_key":"result:x3"}])"},
      {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"id":"f1",
           "type":"FileChange","status":"completed","changes":{"b.txt":{},"a.txt":{}}}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"f1","name":"apply_patch",
            "input":{"files":["a.txt","b.txt"],"changes":{"b.txt":{},"a.txt":{}}},
            "category":"work"},"actor":"agent","thread":"S","refs":{"tool_use_id":"f1"},
            "dedup_key":"call:f1"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"f1","name":"apply_patch","ok":true},
            "actor":"agent","thread":"S","refs":{"tool_use_id":"f1"},"dedup_key":"result:f1"}])"},
      {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"FileChange",
           "status":"declined"}}})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":null,"name":"apply_patch",
            "input":{"files":[],"changes":null},"category":"work"},"actor":"agent","thread":"S"},
           {"kind":"ai.tool_result","data":{"tool_use_id":null,"name":"apply_patch","ok":false},
            "actor":"agent","thread":"S"}])"},
      {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"Reasoning"}}})",
       "[]"},
      {R"({"type":"event_msg","payload":{"type":"item_completed"}})", "[]"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

}  // namespace
}  // namespace codex_normalizer_test
}  // namespace vq::observers
