// Streamed gateway answers: the event-stream reader and the rebuild of the three answer shapes.
#include "observers/gateway/sse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::observers::gateway {
namespace {

std::string types(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "<" + e.type + ">" + json::to_compact(e.data);
  return out;
}

// Blocks joined by blank lines.
std::string stream(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b + "\n\n";
  return out;
}

TEST(ParseSse, Blocks) {
  struct Case {
    std::string body;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"data:{\"a\":1}\n\ndata: {\"a\":2}\n\n", R"(<>{"a":1}<>{"a":2})"},
      {"data:  \"x\"", R"(<>"x")"},  // the last block needs no blank line after it
      {"Data: {\"a\":1}", ""},
      {"event: ping", ""},
      {"event: ping\n\ndata: [DONE]\n\n", "<[DONE]>null"},
      {"event:  delta \ndata: {\"type\":\"real\"}", R"(<real>{"type":"real"})"},
      {"event: first\nevent: second\ndata: {}", "<second>{}"},
      {"event: e\ndata: {\"a\":\ndata: 1}", R"(<e>{"a":1})"},
      {": comment\nid: 4\nretry: 10\ndata: 5", "<>5"},
      {"data: {bad}\n\ndata: 6", "<>6"},
      {"data: 1\r\n\r\ndata: 2\r\n", "<>1<>2"},
      {"data: 1\rdata: 2\r", ""},    // lone CRs: one line, not JSON
      {"data: 1\r\r\ndata: 2", ""},  // "1\r\n2" after the CR LF pair is read as LF
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(types(parse_sse(c.body)), c.events) << c.body;
  // CR LF endings read exactly like LF endings.
  const std::string lf = "event: a\ndata: {\"x\":1}\n\ndata: [DONE]\n\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(types(parse_sse(crlf)), types(parse_sse(lf)));
}

TEST(ParseSse, OneEventsDataIsBounded) {
  std::string body = "data: \"" + std::string(kMaxEventData, 'x') + "\"\n\ndata: 7\n\n";
  EXPECT_EQ(types(parse_sse(body)), "<>7");
  // Nesting beyond the reader's depth budget drops the block instead of recursing.
  std::string deep = "data: " + std::string(100000, '[') + "\n\ndata: 8";
  EXPECT_EQ(types(parse_sse(deep)), "<>8");
}

struct Rebuild {
  std::string api;
  std::string body;
  std::string result;  // compact JSON, or "none"
  bool complete;
};

void check(const std::vector<Rebuild>& cases) {
  for (const Rebuild& c : cases) {
    auto got = reassemble_stream(c.api, c.body);
    EXPECT_EQ(got ? json::to_compact(*got) : "none", c.result) << c.api << "\n" << c.body;
    EXPECT_EQ(stream_complete(c.api, c.body), c.complete) << c.api << "\n" << c.body;
  }
}

TEST(ReassembleStream, AnthropicMessages) {
  const std::string api = "anthropic.messages";
  check({
      {api,
       stream(
           {R"(data: {"type":"message_start","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":1}}})",
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
            R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Edit","input":{}}})",
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" 1}"}})",
            R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
            R"(data: {"type":"message_stop"})"}),
       R"({"content":[{"text":"Hello","type":"text"},{"id":"t1","input":{"a":1},"name":"Edit",)"
       R"("type":"tool_use"}],"id":"m1","stop_reason":"end_turn","usage":{"input_tokens":5,)"
       R"("output_tokens":9}})",
       true},
      // Cut off: text so far, an unclosed tool input kept as its pieces, no terminal event.
      {api,
       stream(
           {R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}})",
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{"k":2}}})",
            R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use"}})",
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
            R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use"}})",
            R"(data: {"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"  "}})"}),
       R"({"content":[{"input":{"k":2},"type":"tool_use"},{"input":{"_partial_json":"{\"a\""},)"
       R"("type":"tool_use"},{"text":"","thinking":"hm","type":"text"},{"input":{},"type":"tool_use"}]})",
       false},
      {api,
       stream({R"(data: {"type":"message_delta","delta":{"stop_reason":"x"},"usage":{"a":1}})"}),
       R"({"content":[],"stop_reason":"x","usage":{"a":1}})", false},
      {api, "", "none", false},
      {api, "data: [DONE]", "none", false},
  });
}

TEST(ReassembleStream, ChatCompletions) {
  const std::string api = "openai.chat_completions";
  check({
      {api,
       stream(
           {R"(data: {"id":"c1","model":"m","choices":[{"delta":{"content":"Hi"}}]})",
            R"(data: {"id":"c1","choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}]}}]})",
            R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"one","arguments":"{\"x\""}}]}}]})",
            R"(data: {"choices":[{"delta":{"content":" there","tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
            "data: [DONE]"}),
       R"({"choices":[{"index":0,"message":{"content":"Hi there","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"x\":1}","name":"one"},"id":"a","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"two"},"id":"b","type":"function"}]}}],"id":"c1",)"
       R"("model":"m","object":"chat.completion"})",
       true},
      {api, stream({R"(data: {"choices":[],"usage":{"prompt_tokens":3}})"}),
       R"({"choices":[{"index":0,"message":{"content":"","role":"assistant"}}],)"
       R"("object":"chat.completion","usage":{"prompt_tokens":3}})",
       false},
      {api, "data: [DONE]\n\n", "none", true},
      {api, "", "none", false},
  });
}

TEST(ReassembleStream, Responses) {
  const std::string api = "openai.responses";
  const std::string created =
      R"(data: {"type":"response.created","response":{"id":"r1","output":[]}})";
  const std::string added =
      R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","status":"in_progress"}})";
  const std::string done =
      R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"message","status":"completed"}})";
  const std::string call =
      R"(data: {"type":"response.output_item.done","output_index":1,"item":{"type":"function_call"}})";
  check({
      {api,
       stream(
           {created, added, R"(data: {"type":"response.output_text.delta","delta":"x"})", done,
            call,
            R"(data: {"type":"response.completed","response":{"id":"r1","output":[],"usage":{"input_tokens":1}}})"}),
       R"({"id":"r1","output":[{"status":"completed","type":"message"},{"type":"function_call"}],)"
       R"("usage":{"input_tokens":1}})",
       true},
      {api,
       stream(
           {created, added,
            R"(data: {"type":"response.completed","response":{"id":"r2","output":[{"full":true}]}})"}),
       R"({"id":"r2","output":[{"full":true}]})", true},
      {api, stream({created, added, R"(data: {"type":"response.failed"})"}), "none", true},
      {api, stream({created, added}),
       R"({"id":"r1","output":[{"status":"in_progress","type":"message"}]})", false},
      {api, "", "none", false},
  });
}

TEST(ReassembleStream, OtherKindsAreNotRebuilt) {
  for (const char* api : {"anthropic.count_tokens", "unknown", ""}) {
    EXPECT_FALSE(reassemble_stream(api, "data: {\"type\":\"message_stop\"}"));
    EXPECT_TRUE(stream_complete(api, ""));
  }
}

}  // namespace
}  // namespace vq::observers::gateway
