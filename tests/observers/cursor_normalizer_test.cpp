#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_feed.hpp"
#include "observers/agents/cursor/normalizer.hpp"

namespace vq::observers {
namespace cursor_normalizer_test {
namespace {

using json::Value;
using testing::Feed;

const CursorNormalizer kCursor;
constexpr const char* kGen = "0123abcd-0000-4000-8000-00000000beef";

// Expected events with "GEN" standing for the generation id.
Value want(std::string text) {
  for (std::size_t at = text.find("GEN"); at != std::string::npos; at = text.find("GEN"))
    text.replace(at, 3, kGen);
  return testing::events(text);
}

// A hook payload with "GEN" standing for the generation id.
Value payload(std::string text) {
  return want(std::move(text));
}

struct Step {
  const char* payload;
  const char* want;
};

void run_steps(Feed& feed, const Step* begin, const Step* end) {
  for (const Step* s = begin; s != end; ++s)
    EXPECT_EQ(feed.run(schema::Surface::Hook, payload(s->payload)), want(s->want)) << s->payload;
}

TEST(CursorHooks, ConversationAndGenerationIds) {
  Feed feed(kCursor, "cursor");
  EXPECT_EQ(feed.hook(R"({"conversation_id":5,"session_id":"s","hook_event_name":"x"})"),
            want(R"([{"kind":"ai.hook","data":{"event":"x"},"actor":"system","thread":"s",
                      "client":"cursor"}])"));
  EXPECT_EQ(feed.hook(R"({"conversation_id":"s"})"),
            want(R"([{"kind":"ai.hook","data":{"event":""},"actor":"system","thread":"s",
                      "client":"cursor"}])"));
  EXPECT_EQ(feed.hook(R"({"hook_event_name":"stop"})"), Value::array());
  EXPECT_EQ(feed.hook(R"("stop")"), Value::array());
  EXPECT_EQ(feed.run(schema::Surface::Transcript, Value{{"conversation_id", "c"}}), Value::array());

  struct Case {
    std::string id;
    std::string want;
  };
  const std::string g = kGen;
  const Case cases[] = {
      {g + "-12-abc9", g},
      {g + "-1x-abc", g + "-1x-abc"},
      {g + "-12", g + "-12"},
      {g + "-12-", g + "-12-"},
      {g + "-12-a_b", g + "-12-a_b"},
      {g + "-12-a-b", g + "-12-a-b"},
      {"0123abcg-0000-4000-8000-00000000beef-1-a", "0123abcg-0000-4000-8000-00000000beef-1-a"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor::generation_of(c.id), c.want) << c.id;
}

TEST(CursorHooks, SessionsPromptsResponsesAndTurns) {
  Feed feed(kCursor, "cursor");
  const Step steps[] = {
      {R"({"conversation_id":"c","hook_event_name":"sessionStart","composer_mode":"agent",
           "model":"m","cursor_version":"2.0","is_background_agent":true})",
       R"([{"kind":"ai.mode_change","data":{"mode":"agent","previous":null},"actor":"system",
            "thread":"c","client":"cursor-background","dedup_key":"session_start/mode"},
           {"kind":"ai.session_start","data":{"model":"m"},"actor":"system","thread":"c",
            "client":"cursor-background","refs":{"cursor_version":"2.0"},
            "dedup_key":"session_start"}])"},
      {R"({"conversation_id":"c","hook_event_name":"beforeSubmitPrompt",
           "generation_id":"GEN-3-x","prompt":"/fix  the bug",
           "attachments":[{"file_path":"a.rs"},{"x":1},{"file_path":"b.rs"}]})",
       R"([{"kind":"ai.prompt","data":{"text":"/fix  the bug","injected":false},"actor":"human",
            "thread":"c","client":"cursor-background",
            "refs":{"attachments":"a.rs\nb.rs","turn_id":"GEN"},
            "dedup_key":"GEN/prompt:{sha:/fix  the bug}"},
           {"kind":"ai.command","data":{"name":"fix","args":"the bug"},"actor":"human",
            "thread":"c","client":"cursor-background","refs":{"turn_id":"GEN"},
            "dedup_key":"GEN/command:fix"}])"},
      {R"({"conversation_id":"c","hook_event_name":"beforeSubmitPrompt",
           "prompt":"<system-reminder>r</system-reminder>"})",
       R"([{"kind":"ai.prompt","data":{"text":"<system-reminder>r</system-reminder>",
            "injected":true},"actor":"system","thread":"c","client":"cursor-background",
            "refs":{"context_stripped":"system-reminder"},
            "dedup_key":"prompt:{sha:<system-reminder>r</system-reminder>}"}])"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentResponse","generation_id":"GEN",
           "text":"done","model_id":"mi","model":"m","input_tokens":100,
           "cache_read_tokens":150,"cache_write_tokens":20,"output_tokens":5})",
       R"([{"kind":"ai.response","data":{"text":"done"},"actor":"agent","thread":"c",
            "client":"cursor-background","refs":{"turn_id":"GEN"},
            "dedup_key":"GEN/reply:{sha:done}"},
           {"kind":"ai.usage","data":{"model":"mi","input_tokens":20,"output_tokens":5,
            "cache_read_tokens":150},"actor":"agent","thread":"c","client":"cursor-background",
            "refs":{"turn_id":"GEN"},"dedup_key":"usage:GEN"}])"},
      // The generation's usage was reported: its stop gives none.
      {R"({"conversation_id":"c","hook_event_name":"stop","generation_id":"GEN",
           "status":"aborted","output_tokens":9})",
       R"([{"kind":"ai.interrupt","data":{},"actor":"human","thread":"c",
            "client":"cursor-background","refs":{"turn_id":"GEN"},"dedup_key":"GEN/interrupt"},
           {"kind":"ai.turn_end","data":{},"actor":"agent","thread":"c",
            "client":"cursor-background","refs":{"status":"aborted","turn_id":"GEN"},
            "dedup_key":"turn:GEN"}])"},
      {R"({"conversation_id":"c","hook_event_name":"stop","status":"","output_tokens":0,
           "input_tokens":0,"model":"m"})",
       R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"c",
            "client":"cursor-background"}])"},
      {R"({"conversation_id":"c","hook_event_name":"stop","output_tokens":2,"model":"m"})",
       R"([{"kind":"ai.usage","data":{"model":"m","input_tokens":0,"output_tokens":2,
            "cache_read_tokens":0},"actor":"agent","thread":"c","client":"cursor-background"},
           {"kind":"ai.turn_end","data":{},"actor":"agent","thread":"c",
            "client":"cursor-background"}])"},
      {R"({"conversation_id":"c","hook_event_name":"sessionEnd","reason":"closed"})",
       R"([{"kind":"ai.session_end","data":{},"actor":"system","thread":"c",
            "client":"cursor-background","refs":{"reason":"closed"},"dedup_key":"session_end"}])"},
      {R"({"conversation_id":"c","hook_event_name":"subagentStop","status":"ok",
           "modified_files":["a"]})",
       R"([{"kind":"ai.subagent_stop","data":{"subagent_type":null,"status":"ok",
            "modified_files":["a"]},"actor":"agent","thread":"c","client":"cursor-background"}])"},
      {R"({"conversation_id":"c","hook_event_name":"preCompact","trigger":"auto"})",
       R"([{"kind":"ai.compact","data":{"trigger":"auto"},"actor":"system","thread":"c",
            "client":"cursor-background"}])"},
      {R"({"conversation_id":"c","hook_event_name":"afterShellExecution"})", "[]"},
      {R"({"conversation_id":"c","hook_event_name":"afterMCPExecution"})", "[]"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CursorHooks, UsageOncePerGenerationEvenWhenTheFirstHadNone) {
  Feed feed(kCursor, "cursor");
  const Step steps[] = {
      {R"({"conversation_id":"c","hook_event_name":"afterAgentResponse","generation_id":"g1",
           "text":"x"})",
       R"([{"kind":"ai.response","data":{"text":"x"},"actor":"agent","thread":"c",
            "client":"cursor","refs":{"turn_id":"g1"},"dedup_key":"g1/reply:{sha:x}"}])"},
      {R"({"conversation_id":"c","hook_event_name":"stop","generation_id":"g1",
           "output_tokens":4,"is_background_agent":true})",
       R"([{"kind":"ai.turn_end","data":{},"actor":"agent","thread":"c","client":"cursor",
            "refs":{"turn_id":"g1"},"dedup_key":"turn:g1"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CursorHooks, ThoughtsSeenOncePerDuration) {
  Feed feed(kCursor, "cursor");
  const Step steps[] = {
      {R"({"conversation_id":"c","hook_event_name":"afterAgentThought","text":"hmm",
           "duration_ms":2.5})",
       R"([{"kind":"ai.thought","data":{"text":"hmm","duration_ms":3},"actor":"agent",
            "thread":"c","client":"cursor","dedup_key":"thought:{sha:hmm}@3"}])"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentThought","text":"hmm",
           "duration_ms":3})",
       "[]"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentThought","text":"hmm",
           "duration_ms":-1})",
       R"([{"kind":"ai.thought","data":{"text":"hmm","duration_ms":null},"actor":"agent",
            "thread":"c","client":"cursor","dedup_key":"thought:{sha:hmm}@"}])"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentThought","text":"hmm",
           "duration_ms":1e30})",
       R"([{"kind":"ai.thought","data":{"text":"hmm","duration_ms":18446744073709551615},
            "actor":"agent","thread":"c","client":"cursor",
            "dedup_key":"thought:{sha:hmm}@18446744073709551615"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));
}

TEST(CursorHooks, FileEditsAreCountedPerGeneration) {
  Feed feed(kCursor, "cursor");
  auto edit = [&](const char* hook, const char* generation) {
    Value p = {{"conversation_id", "c"}, {"hook_event_name", hook}, {"file_path", "a.rs"}};
    if (generation != nullptr) p["generation_id"] = generation;
    return feed.run(schema::Surface::Hook, p);
  };
  EXPECT_EQ(edit("afterFileEdit", "G"), testing::events(R"([
      {"kind":"ai.tool_call","data":{"tool_use_id":"G/edit#1","name":"Edit",
       "input":{"file_path":"a.rs","edits":[]},"category":"work"},"actor":"agent","thread":"c",
       "client":"cursor","refs":{"tool_use_id":"G/edit#1","turn_id":"G"},
       "dedup_key":"call:G/edit#1"},
      {"kind":"ai.tool_result","data":{"tool_use_id":"G/edit#1","name":"Edit","ok":true},
       "actor":"agent","thread":"c","client":"cursor",
       "refs":{"tool_use_id":"G/edit#1","turn_id":"G"},"dedup_key":"result:G/edit#1"}])"));
  EXPECT_EQ(edit("afterFileEdit", "G")[0]["data"]["tool_use_id"], "G/edit#2");
  EXPECT_EQ(edit("afterFileEdit", "G")[0]["data"]["tool_use_id"], "G/edit#3");
  EXPECT_EQ(edit("afterFileEdit", "H")[0]["data"]["tool_use_id"], "H/edit#1");
  EXPECT_EQ(edit("afterFileEdit", nullptr)[0]["data"]["tool_use_id"], "edit#1");
  EXPECT_EQ(edit("afterFileEdit", nullptr)[0]["data"]["tool_use_id"], "edit#2");
  const Value tab = edit("afterTabFileEdit", nullptr);
  ASSERT_EQ(tab.size(), 2u);
  EXPECT_EQ(tab[0]["data"]["tool_use_id"], "tab#1");
  EXPECT_EQ(tab[0]["data"]["name"], "Tab");
  EXPECT_EQ(tab[0]["actor"], "human");
  EXPECT_EQ(tab[1]["actor"], "human");
}

TEST(CursorHooks, ToolResults) {
  Feed feed(kCursor, "cursor");
  const Step steps[] = {
      {R"({"conversation_id":"c","hook_event_name":"postToolUse","tool_name":"Write"})", "[]"},
      {R"({"conversation_id":"c","hook_event_name":"postToolUseFailure","tool_name":"Write",
           "tool_use_id":"w","error_message":"denied","failure_type":"permission_denied",
           "duration":12.5,"is_interrupt":true})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"w","name":"Write","input":null,
            "category":"work"},"actor":"agent","thread":"c","client":"cursor",
            "refs":{"tool_use_id":"w"},"dedup_key":"call:w"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"w","name":"Write","ok":false},
            "actor":"agent","thread":"c","client":"cursor",
            "refs":{"duration_ms":"13","failure_type":"permission_denied","tool_use_id":"w"},
            "dedup_key":"result:w"},
           {"kind":"ai.permission_decision","data":{"tool":"Write","allowed":false},
            "actor":"human","thread":"c","client":"cursor"},
           {"kind":"ai.interrupt","data":{},"actor":"human","thread":"c","client":"cursor",
            "dedup_key":"interrupt"}])"},
      {R"({"conversation_id":"c","hook_event_name":"postToolUse","tool_name":"Shell",
           "tool_use_id":"t","tool_input":"{\"command\":\"pytest\"}",
           "tool_output":"{\"exitCode\":0,\"success\":false,\"stdout\":\"\",\"stderr\":\"e\"}"})",
       R"([{"kind":"ai.tool_call","data":{"tool_use_id":"t","name":"Shell",
            "input":{"command":"pytest"},"category":"work"},"actor":"agent","thread":"c",
            "client":"cursor","refs":{"tool_use_id":"t"},"dedup_key":"call:t"},
           {"kind":"test.run","data":{"command":"pytest"},"actor":"agent","thread":"c",
            "client":"cursor","refs":{"tool_use_id":"t"},"dedup_key":"test:t"},
           {"kind":"ai.tool_result","data":{"tool_use_id":"t","name":"Shell","ok":false},
            "actor":"agent","thread":"c","client":"cursor","refs":{"tool_use_id":"t"},
            "dedup_key":"result:t"},
           {"kind":"test.result","data":{"passed":null,"failed":null,"ok":false},
            "actor":"agent","thread":"c","client":"cursor","refs":{"tool_use_id":"t"},
            "dedup_key":"test_result:t"}])"},
  };
  run_steps(feed, std::begin(steps), std::end(steps));

  struct Case {
    const char* output;
    bool ok;
  };
  const Case cases[] = {
      {R"({"exitCode":2})", false},
      {R"({"exitCode":0,"exit_code":2})", true},
      {R"({"exit_code":2})", false},
      {R"({"exitCode":18446744073709551615})", true},
      {R"({"exitCode":0,"isError":true})", false},
      {R"({"exitCode":"2","success":true})", true},
      {R"("plain text")", true},
  };
  for (const Case& c : cases) {
    Value p = {{"conversation_id", "c"},
               {"hook_event_name", "postToolUse"},
               {"tool_name", "Read"},
               {"tool_output", c.output}};
    const Value got = feed.run(schema::Surface::Hook, p);
    ASSERT_EQ(got.size(), 2u) << c.output;
    EXPECT_EQ(got[1]["data"]["ok"], c.ok) << c.output;
  }
}

TEST(CursorHooks, OutputTextOfAToolResult) {
  // The output text shows in the test counts of a test call's result.
  struct Case {
    const char* output;
    std::optional<std::uint32_t> passed;
  };
  const Case cases[] = {
      {R"({"stdout":"","stderr":"","output":"4 passed"})", 4},
      {R"({"result":" 5 passed"})", 5},  // the compact JSON of an object without streams
      {R"("6 passed")", 6},
      {R"([" 7 passed"])", 7},
  };
  for (const Case& c : cases) {
    Feed feed(kCursor, "cursor");
    Value p = {{"conversation_id", "c"},
               {"hook_event_name", "postToolUse"},
               {"tool_name", "Shell"},
               {"tool_use_id", "t"},
               {"tool_input", {{"command", "pytest"}}},
               {"tool_output", Value::parse(c.output)}};
    const Value got = feed.run(schema::Surface::Hook, p);
    ASSERT_EQ(got.size(), 4u) << c.output;
    EXPECT_EQ(got[3]["data"]["passed"], c.passed ? Value(*c.passed) : Value()) << c.output;
  }
}

}  // namespace
}  // namespace cursor_normalizer_test
}  // namespace vq::observers
