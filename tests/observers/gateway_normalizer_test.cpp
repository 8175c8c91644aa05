// The gateway's record reader and exchange normaliser: exchanges from records, and the events of
// a call with prompt-side de-duplication through the normaliser state.
#include "observers/gateway/normalizer.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "observers/gateway/record.hpp"
#include "observers/golden.hpp"

namespace vq::observers {
namespace {

std::string exchange(const std::string& payload) {
  auto e = gateway::read_record(json::Value::parse(payload));
  return e ? json::to_compact(*e) : "none";
}

TEST(GatewayRecord, Exchanges) {
  struct Case {
    std::string payload;
    std::string exchange;
  };
  const std::vector<Case> cases = {
      {R"({"type":"log"})", "none"},
      {R"({"type":5})", "none"},
      {R"({"log":{}})", "none"},
      {R"({"type":"cf_aig_log"})",
       R"({"api":"unknown","cost_usd":null,"error":"gateway answered 0","gateway_request_id":null,)"
       R"("latency_ms":null,"model":null,"outcome":"upstream_error","request":null,"response":null,)"
       R"("started_at":null,"status":0,"usage":null})"},
      {R"({"type":"egress_exchange","log":{"provider":"openai","path":"/v1/responses","status_code":200,
           "id":"g1","created_at":"t","duration":12,"cost":0.5},"request":{"model":"req"},
           "response":{"usage":{"input_tokens":1000,"output_tokens":7,"input_tokens_details":{"cached_tokens":1200}}}})",
       R"({"api":"openai.responses","cost_usd":0.5,"error":null,"gateway_request_id":"g1",)"
       R"("latency_ms":12,"model":"req","outcome":"complete","request":{"model":"req"},)"
       R"("response":{"usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":1200},)"
       R"("output_tokens":7}},"started_at":"t","status":200,"usage":{"cache_read_tokens":1200,)"
       R"("cache_write_tokens":0,"input_tokens":0,"output_tokens":7}})"},
      // A cut-off stream: what arrived, outcome incomplete; log.model null wins over the request.
      {R"({"type":"cf_aig_log","log":{"provider":"anthropic","path":"/v1/messages","status_code":200,
           "model":null,"tokens_in":12},"request":{"model":"req"},
           "response":"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"par\"}}\n\n"})",
       R"({"api":"anthropic.messages","cost_usd":null,"error":null,"gateway_request_id":null,)"
       R"("latency_ms":null,"model":null,"outcome":"incomplete","request":{"model":"req"},)"
       R"("response":{"content":[{"text":"par","type":"text"}]},"started_at":null,"status":200,)"
       R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":12,"output_tokens":0}})"},
      {R"({"type":"cf_aig_log","log":{"provider":"openai","path":"/chat/completions","status_code":404},
           "response":{"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}}})",
       R"({"api":"openai.chat_completions","cost_usd":null,"error":"gateway answered 404",)"
       R"("gateway_request_id":null,"latency_ms":null,"model":null,"outcome":"upstream_error",)"
       R"("request":null,"response":{"usage":{"completion_tokens":2,"prompt_tokens":10,)"
       R"("prompt_tokens_details":{"cached_tokens":4}}},"started_at":null,"status":404,)"
       R"("usage":{"cache_read_tokens":4,"cache_write_tokens":0,"input_tokens":6,"output_tokens":2}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.payload), c.exchange) << c.payload;
}

TEST(GatewayRecord, ApiKinds) {
  struct Case {
    json::Value provider;
    json::Value path;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"anthropic", "/v1/messages/count_tokens", "anthropic.count_tokens"},
      {"openai", "/count_tokens", "anthropic.count_tokens"},
      {"openai", "/v1/embeddings", "unknown"},
      {"OpenAI", "/v1/responses", "unknown"},
      {"openai", "/v1/chat/completions", "openai.chat_completions"},
      {"anthropic", "/v1/messages", "anthropic.messages"},
      {"anthropic", 5, "unknown"},
      {nullptr, "/v1/messages", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(gateway::api_kind(&c.provider, &c.path), c.kind);
}

schema::Envelope gateway_envelope(const std::string& payload) {
  return golden::envelope("llm-gateway", schema::Surface::Gateway, payload);
}

std::string run(NormalizerState& state, const std::string& payload) {
  return golden::brief(GatewayNormalizer().normalize(gateway_envelope(payload), state));
}

std::string sha(std::string_view text) {
  return crypto::sha256_hex(text);
}

// An Anthropic record of one call in conversation "s1".
std::string anthropic_record(const std::string& messages, const std::string& response,
                             int status = 200) {
  return R"({"type":"cf_aig_log","log":{"provider":"anthropic","path":"/v1/messages","id":"g1",)"
         R"("status_code":)" +
         std::to_string(status) +
         R"(,"created_at":"2024-01-02T03:04:05Z","duration":1500},"request":{"system":"SYS",)"
         R"("metadata":{"user_id":"user_x_account_y_session_s1"},"messages":)" +
         messages + R"(},"response":)" + response + "}";
}

TEST(GatewayNormalizer, PromptsAreGivenOncePerThread) {
  NormalizerState state;
  const std::string response =
      R"({"id":"msg1","model":"m-1","content":[{"type":"text","text":"Sure"},)"
      R"({"type":"tool_use","id":"t1","name":"mcp__fs__read","input":{"p":1}}],)"
      R"("usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,)"
      R"("cache_creation_input_tokens":6}})";
  const std::string first = anthropic_record(
      R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>r</system-reminder>"},)"
      R"({"type":"text","text":"fix the bug"}]}])",
      response);
  const std::string reminder = "<system-reminder>r</system-reminder>";
  const std::string common = R"("thread":"s1","ts":"2024-01-02T03:04:05Z")";
  const std::string answer_ts = R"("thread":"s1","ts":"2024-01-02T03:04:06.500Z")";
  const std::string prompts =
      R"({"actor":"system","data":{"injected":true,"text":"SYS"},"dedup_key":"gw-injected:)" +
      sha("SYS") +
      R"(","kind":"ai.prompt","refs":{"gateway_request_id":"g1","role":"system","text_sha256":")" +
      sha("SYS") + R"("},)" + common + R"(},{"actor":"system","data":{"injected":true,"text":")" +
      reminder + R"("},"dedup_key":"gw-injected:)" + sha(reminder) +
      R"(","kind":"ai.prompt","refs":{"gateway_request_id":"g1","role":"user","text_sha256":")" +
      sha(reminder) + R"("},)" + common +
      R"(},{"actor":"human","data":{"injected":false,"text":"fix the bug"},)" +
      R"("dedup_key":"gw-prompt:1:)" + sha("fix the bug") +
      R"(","kind":"ai.prompt","refs":{"gateway_request_id":"g1","text_sha256":")" +
      sha("fix the bug") + R"(","turn":"1"},)" + common + "},";
  const std::string answers =
      R"({"actor":"agent","data":{"text":"Sure"},"dedup_key":"response:msg1","kind":"ai.response",)"
      R"("refs":{"gateway_request_id":"g1","message_id":"msg1"},)" +
      answer_ts +
      R"(},{"actor":"agent","data":{"category":"unknown","input":{"p":1},"name":"mcp__fs__read",)"
      R"("tool_use_id":"t1"},"dedup_key":"call:t1","kind":"ai.tool_call","refs":{)"
      R"("gateway_request_id":"g1","message_id":"msg1","tool_use_id":"t1"},)" +
      answer_ts +
      R"(},{"actor":"system","data":{"cache_read_tokens":5,"input_tokens":9,"model":"m-1",)"
      R"("output_tokens":4},"dedup_key":"usage:msg1","kind":"ai.usage","refs":{)"
      R"("gateway_request_id":"g1","message_id":"msg1"},)" +
      answer_ts + "}]";
  EXPECT_EQ(run(state, first), "[" + prompts + answers);
  // The same call logged twice: the prompt side is not given again, the answer side is, with
  // the same keys.
  EXPECT_EQ(run(state, first), "[" + answers);

  // The next request resends everything and adds a tool turn, then a new prompt.
  const std::string tool_turn =
      anthropic_record(R"([{"role":"user","content":"fix the bug"},{"role":"assistant","content":[)"
                       R"({"type":"tool_use","id":"t1","name":"Read"}]},{"role":"user","content":[)"
                       R"({"type":"tool_result","tool_use_id":"t1"}]}])",
                       R"({"content":[]})");
  EXPECT_EQ(run(state, tool_turn),
            R"([{"actor":"agent","data":{"name":"Read","ok":true,"tool_use_id":"t1"},)"
            R"("dedup_key":"result:t1","kind":"ai.tool_result","refs":{"gateway_request_id":"g1",)"
            R"("tool_use_id":"t1"},)" +
                common + "}]");
  const std::string again = anthropic_record(
      R"([{"role":"user","content":"fix the bug"},{"role":"assistant","content":"done"},)"
      R"({"role":"user","content":"fix the bug"}])",
      "null");
  EXPECT_EQ(run(state, again),
            R"([{"actor":"human","data":{"injected":false,"text":"fix the bug"},)"
            R"("dedup_key":"gw-prompt:2:)" +
                sha("fix the bug") +
                R"(","kind":"ai.prompt","refs":{"gateway_request_id":"g1","text_sha256":")" +
                sha("fix the bug") + R"(","turn":"2"},)" + common + "}]");
}

// A long conversation: the prompts emitted are remembered within a bound, and the system
// prompt every request repeats stays remembered however many prompts came since.
TEST(GatewayNormalizer, EmittedPromptsStayBoundedAndTheRepeatedOnesKnown) {
  NormalizerState state;
  const std::string system_key = "gw-injected:" + sha("SYS");
  std::size_t system_prompts = 0;
  const std::size_t turns = kRecentCapacity + 500;
  for (std::size_t i = 0; i < turns; ++i) {
    const std::string text = "change " + std::to_string(i);
    const std::string out =
        run(state, anthropic_record(R"([{"role":"user","content":")" + text + R"("}])", "null"));
    for (std::size_t at = out.find(system_key); at != std::string::npos;
         at = out.find(system_key, at + 1)) {
      ++system_prompts;
    }
    ASSERT_NE(out.find(sha(text)), std::string::npos) << i;
  }
  EXPECT_EQ(system_prompts, 1u);
  EXPECT_LE(state.gw_state("llm-gateway/emitted").emitted.size(), kRecentCapacity);
}

TEST(GatewayNormalizer, ThreadsKeepTheirOwnPrompts) {
  NormalizerState state;
  auto record = [](const std::string& metadata) {
    return R"({"type":"cf_aig_log","log":{"provider":"anthropic","path":"/v1/messages",)"
           R"("status_code":200},"request":{"system":"S",)" +
           metadata + R"("messages":[{"role":"assistant","content":"a"}]}})";
  };
  auto thread = [&](const std::string& metadata) {
    auto events = GatewayNormalizer().normalize(gateway_envelope(record(metadata)), state);
    return events.empty() ? std::string("no event") : events[0].thread.value_or("none");
  };
  EXPECT_EQ(thread(R"("metadata":{"user_id":"{\"session_id\":\"json-s\"}"},)"), "json-s");
  EXPECT_EQ(thread(R"("metadata":{"user_id":"a_session_b_session_c"},)"), "c");
  EXPECT_EQ(thread(R"("prompt_cache_key":"cache-k",)"), "cache-k");
  // No thread at all: the empty thread key, shared by every such exchange.
  EXPECT_EQ(thread(R"("metadata":{"user_id":"ends_session_"},)"), "none");
  EXPECT_EQ(thread(""), "no event");
  EXPECT_EQ(thread(R"("prompt_cache_key":"cache-k",)"), "no event");
}

TEST(GatewayNormalizer, AnswerShapesAndFailures) {
  NormalizerState state;
  // Chat completions: an answer of only white space gives no response, the calls still come.
  EXPECT_EQ(
      run(state,
          R"({"type":"cf_aig_log","log":{"provider":"openai","path":"/v1/chat/completions",
              "status_code":200,"duration":1.5,"cost":2},"response":{"choices":[{"message":{
              "content":"  ","tool_calls":[{"id":"c1","function":{"name":"mcp_x","arguments":"{\"a\":1}"}},
              {"function":{"arguments":"not json"}}]}}],"usage":{"prompt_tokens":1}}})"),
      R"([{"actor":"agent","data":{"category":"work","input":{"a":1},"name":"mcp_x","tool_use_id":"c1"},)"
      R"("dedup_key":"call:c1","kind":"ai.tool_call","refs":{"tool_use_id":"c1"}},)"
      R"({"actor":"agent","data":{"category":"work","input":"not json","name":"","tool_use_id":null},)"
      R"("kind":"ai.tool_call"},{"actor":"system","data":{"cache_read_tokens":0,"input_tokens":1,)"
      R"("model":null,"output_tokens":0},"kind":"ai.usage","refs":{"cost_usd":"2.000000"}}])");

  // Responses: a streamed answer cut off before its end is marked incomplete.
  const std::string stream =
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n"
      "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":"
      "\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"a\"},{\"type\":\"refusal\","
      "\"text\":\"x\"},{\"type\":\"text\",\"text\":\"b\"}]}}\n\n"
      "data: {\"type\":\"response.output_item.done\",\"output_index\":1,\"item\":{\"type\":"
      "\"web_search_call\",\"id\":\"w1\",\"action\":{\"q\":1}}}\n\n";
  json::Value payload = {
      {"type", "cf_aig_log"},
      {"log",
       {{"provider", "openai"}, {"path", "/v1/responses"}, {"status_code", 200}, {"id", "g7"}}},
      {"response", stream}};
  EXPECT_EQ(
      run(state, json::to_compact(payload)),
      R"([{"actor":"agent","data":{"text":"a\nb"},"dedup_key":"response:r1","kind":"ai.response",)"
      R"("refs":{"gateway_request_id":"g7","incomplete":"true","message_id":"r1"}},)"
      R"({"actor":"agent","data":{"category":"work","input":{"q":1},"name":"web_search",)"
      R"("tool_use_id":"w1"},"dedup_key":"call:w1","kind":"ai.tool_call","refs":{)"
      R"("gateway_request_id":"g7","incomplete":"true","message_id":"r1","tool_use_id":"w1"}}])");

  // A 500: the prompt side and one gateway.error, no answer side.
  EXPECT_EQ(run(state,
                R"({"type":"cf_aig_log","log":{"provider":"openai","path":"/v1/chat/completions",
              "status_code":500},"request":{"messages":[{"role":"user","content":"hi"}]},
              "response":{"error":{"message":"boom"},"choices":[{"message":{"content":"x"}}]}})"),
            R"([{"actor":"human","data":{"injected":false,"text":"hi"},"dedup_key":"gw-prompt:1:)" +
                sha("hi") + R"(","kind":"ai.prompt","refs":{"text_sha256":")" + sha("hi") +
                R"(","turn":"1"}},{"actor":"system","data":{"api":"openai.chat_completions",)"
                R"("error":"gateway answered 500","outcome":"upstream_error","status":500,)"
                R"("upstream_error":{"message":"boom"}},"kind":"gateway.error"}])");

  // Token counting gives nothing, failed or not.
  EXPECT_EQ(run(state, R"({"type":"cf_aig_log","log":{"provider":"anthropic",
                           "path":"/v1/messages/count_tokens","status_code":500}})"),
            "[]");
}

TEST(GatewayNormalizer, UsageKeyStaysWithTheRequestId) {
  NormalizerState state;
  auto usage_key = [&](const std::string& response) {
    auto events = GatewayNormalizer().normalize(
        gateway_envelope(R"({"type":"cf_aig_log","log":{"provider":"anthropic",
            "path":"/v1/messages","status_code":200,"id":"g9"},"response":)" +
                         response + "}"),
        state);
    return events.back().dedup_key.value_or("none");
  };
  EXPECT_EQ(usage_key(R"({"usage":{"input_tokens":1}})"), "usage:g9");
  EXPECT_EQ(usage_key(R"({"id":"m2","usage":{"input_tokens":1}})"), "usage:g9");
}

TEST(GatewayNormalizer, TimesFallBackToReceipt) {
  struct Case {
    std::string log;
    std::string start;
    std::string end;
  };
  const std::vector<Case> cases = {
      {R"("created_at":"2024-01-02 03:04:05 utc ","duration":-1000)", "2024-01-02T03:04:05Z",
       "2024-01-02T03:04:04Z"},
      {R"("created_at":"nope","duration":1000)", "2023-11-14T22:13:20Z", "2023-11-14T22:13:21Z"},
      {R"("created_at":"2024-01-02T03:04:05Z","duration":1.5)", "2024-01-02T03:04:05Z",
       "2023-11-14T22:13:20Z"},
      {R"("created_at":"2024-01-02T03:04:05Z","duration":-9223372036854775808)",
       "2024-01-02T03:04:05Z", "2023-11-14T22:13:20Z"},
      {R"("created_at":"2024-01-02T03:04:05Z","duration":18446744073709551615)",
       "2024-01-02T03:04:05Z", "2023-11-14T22:13:20Z"},
      {R"("created_at":"2024-01-02T03:04:05Z","duration":9223372036854775807)",
       "2024-01-02T03:04:05Z", "2023-11-14T22:13:20Z"},
  };
  for (const Case& c : cases) {
    NormalizerState state;
    auto events = GatewayNormalizer().normalize(
        gateway_envelope(R"({"type":"cf_aig_log","log":{"provider":"anthropic",
            "path":"/v1/messages","status_code":200,)" +
                         c.log + R"(},"request":{"messages":[
            {"role":"user","content":"p"}]},"response":{"content":[{"type":"text","text":"r"}]}})"),
        state);
    ASSERT_EQ(events.size(), 2u) << c.log;
    EXPECT_EQ(time::format_rfc3339(events[0].ts), c.start) << c.log;
    EXPECT_EQ(time::format_rfc3339(events[1].ts), c.end) << c.log;
    EXPECT_FALSE(events[0].client || events[1].client);
  }
}

}  // namespace
}  // namespace vq::observers
