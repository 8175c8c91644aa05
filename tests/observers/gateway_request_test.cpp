// Gateway request reading: injected text cut out of prompts, and the prompt view of the three
// request shapes.
#include "observers/gateway/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::observers::gateway {
namespace {

std::string show(const Stripped& s) {
  json::Value v = {{"kept", s.kept}, {"injected", s.injected}};
  return json::to_compact(v);
}

TEST(StripInjected, MarkersAndReminderBlocks) {
  struct Case {
    std::vector<std::string> pieces;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{"  <environment_context>cwd</environment_context> "},
       R"({"injected":["<environment_context>cwd</environment_context>"],"kept":""})"},
      {{"before <system-reminder>r</system-reminder> after "},
       R"({"injected":["<system-reminder>r</system-reminder>"],"kept":"before  after"})"},
      {{"ask <system-reminder> never closed"},
       R"({"injected":["<system-reminder> never closed"],"kept":"ask"})"},
      {{"# AGENTS.md instructions\nbe nice"},
       R"({"injected":["# AGENTS.md instructions\nbe nice"],"kept":""})"},
      {{"read # AGENTS.md instructions"},
       R"({"injected":[],"kept":"read # AGENTS.md instructions"})"},
      {{"<System-Reminder>x"}, R"({"injected":[],"kept":"<System-Reminder>x"})"},
      {{" one ", "  ", "two"}, R"({"injected":[],"kept":"one\n\ntwo"})"},
      {{"x<system-reminder>a</system-reminder><system-reminder>b</system-reminder>"},
       R"({"injected":["<system-reminder>a</system-reminder>","<system-reminder>b</system-reminder>"],"kept":"x"})"},
      // A piece that opens with the tag is injected whole, later blocks included.
      {{"<system-reminder>a</system-reminder> own"},
       R"({"injected":["<system-reminder>a</system-reminder> own"],"kept":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(strip_injected(c.pieces)), c.result) << c.pieces[0];
}

TEST(ContentTexts, AllowedTypes) {
  json::Value content = json::Value::parse(
      R"([{"type":"text","text":"a"},{"type":"image","text":"b"},{"text":"c"},{"type":5,"text":"d"},
          {"type":"input_text","text":"e"},{"type":"text"},"f"])");
  EXPECT_EQ(content_texts(&content, kAnthropicParts), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(content_texts(&content, kWideParts), (std::vector<std::string>{"a", "c", "d", "e"}));
  json::Value text = "plain";
  EXPECT_EQ(content_texts(&text, kWideParts), (std::vector<std::string>{"plain"}));
  json::Value number = 5;
  EXPECT_TRUE(content_texts(&number, kWideParts).empty());
  EXPECT_TRUE(content_texts(nullptr, kWideParts).empty());
}

std::string view_of(const char* api, const char* request) {
  PromptView v = read_request(api, json::Value::parse(request));
  json::Value out = json::Value::object();
  out["system"] = v.system_texts;
  out["injected"] = v.injected_texts;
  json::Value results = json::Value::array();
  for (const auto& r : v.tool_results) {
    results.push_back({{"id", r.tool_use_id}, {"ok", r.ok}});
    if (r.name) results.back()["name"] = *r.name;
  }
  out["results"] = results;
  if (v.latest) out["latest"] = {{"text", v.latest->text}, {"injected", v.latest->injected}};
  out["turn"] = v.turn;
  return json::to_compact(out);
}

struct Case {
  const char* request;
  const char* view;
};

void check(const char* api, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(view_of(api, c.request), c.view) << c.request;
}

TEST(ReadRequest, Responses) {
  check(
      "openai.responses",
      {
          {R"({"instructions":"be brief","input":"hello"})",
           R"({"injected":[],"latest":{"injected":[],"text":"hello"},"results":[],"system":["be brief"],"turn":1})"},
          {R"({"instructions":"  ","input":[
        {"role":"developer","content":[{"type":"input_text","text":"dev"}]},
        {"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>e</environment_context>"}]},
        {"role":"user","content":"first"},
        {"role":"user","content":[{"type":"input_text","text":"<user_instructions>u</user_instructions>"},{"type":"input_text","text":"second"}]},
        {"role":"system","content":"late system"}]})",
           R"({"injected":["<environment_context>e</environment_context>"],"latest":{"injected":)"
           R"(["<user_instructions>u</user_instructions>"],"text":"second"},"results":[],)"
           R"("system":["dev","late system"],"turn":2})"},
          {R"({"input":[{"role":"user","content":"run it"},
        {"type":"function_call","call_id":"c1","name":"shell"},
        {"type":"custom_tool_call","call_id":"c2"},
        {"type":"function_call_output","call_id":"c1"},
        {"type":"custom_tool_call_output","call_id":"c2"},
        {"type":"function_call_output","call_id":"c9"},
        {"type":"function_call_output"}]})",
           R"({"injected":[],"results":[{"id":"c1","name":"shell","ok":true},{"id":"c2",)"
           R"("name":"custom_tool_call","ok":true},{"id":"c9","ok":true}],"system":[],"turn":0})"},
          {R"({"input":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})",
           R"({"injected":[],"results":[],"system":[],"turn":0})"},
          {R"({"input":5})", R"({"injected":[],"results":[],"system":[],"turn":0})"},
      });
}

TEST(ReadRequest, AnthropicMessages) {
  check(
      "anthropic.messages",
      {
          {R"({"system":[{"type":"text","text":" "},{"text":""}],"messages":[
        {"role":"user","content":"<system-reminder>r</system-reminder>"},
        {"role":"assistant","content":"ok"},
        {"role":"user","content":[{"type":"text","text":"fix it"}]},
        {"role":"user","content":"again"}]})",
           R"({"injected":[],"latest":{"injected":[],"text":"again"},"results":[],"system":[" \n\n"],"turn":2})"},
          {R"({"system":"sys","messages":[
        {"role":"system","content":[{"type":"text","text":"s1"},{"type":"text","text":"s2"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Old"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Edit"},{"id":"t2"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true},
                                  {"type":"tool_result","tool_use_id":"t2","is_error":"yes"},
                                  {"type":"tool_result","tool_use_id":"t3"},
                                  {"type":"text","text":"also this"}]}]})",
           R"({"injected":[],"latest":{"injected":["also this"],"text":""},"results":[{"id":"t1",)"
           R"("name":"Edit","ok":false},{"id":"t2","ok":true},{"id":"t3","ok":true}],)"
           R"("system":["sys","s1","s2"],"turn":0})"},
          {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})",
           R"({"injected":[],"results":[{"id":"t1","ok":true}],"system":[],"turn":0})"},
          {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})",
           R"({"injected":[],"results":[],"system":[],"turn":0})"},
      });
}

TEST(ReadRequest, ChatCompletions) {
  check(
      "openai.chat_completions",
      {
          {R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"a"},
        {"role":"user","content":"<command-name>x</command-name>"},{"role":"user","content":"b"}]})",
           R"({"injected":[],"latest":{"injected":[],"text":"b"},"results":[],"system":["s"],"turn":2})"},
          {R"({"messages":[{"role":"user","content":"a"},
        {"role":"assistant","tool_calls":[{"id":"x","function":{"name":"grep"}},{"id":"y"}]},
        {"role":"tool","tool_call_id":"x"},{"role":"tool","tool_call_id":"y"},{"role":"tool"}]})",
           R"({"injected":[],"results":[{"id":"x","name":"grep","ok":true},{"id":"y","ok":true}],)"
           R"("system":[],"turn":0})"},
          {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
           R"({"injected":[],"results":[],"system":[],"turn":0})"},
      });
  EXPECT_EQ(view_of("unknown", R"({"messages":[{"role":"user","content":"a"}]})"),
            R"({"injected":[],"results":[],"system":[],"turn":0})");
}

}  // namespace
}  // namespace vq::observers::gateway
