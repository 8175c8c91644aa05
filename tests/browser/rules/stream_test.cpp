#include "browser/rules/stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/rules/jsonpath.hpp"

namespace vq::browser {
namespace stream_test {
namespace {

using json::Value;

Value chunks_of(std::string_view body) {
  Value out = Value::array();
  for (Value& v : adapter::sse_chunks(body)) out.push_back(std::move(v));
  return out;
}

Value replay(std::string_view chunks_json) {
  const Value chunks = Value::parse(chunks_json);
  return adapter::apply_patch_delta(chunks.get_ref<const Value::array_t&>());
}

TEST(SseChunks, Bodies) {
  const std::pair<const char*, const char*> cases[] = {
      {"data: {\"a\":1}\n\ndata: [DONE]\n\n", R"([{"a":1}])"},
      {"data: {\"a\":1}\ndata: {\"b\":2}", R"(["{\"a\":1}\n{\"b\":2}"])"},
      {"data:x\n\ndata: x\n\ndata:  x", R"(["x","x"," x"])"},
      {"event: message\nid: 7\nretry: 100\n: keep-alive\n\ndata: 1\n\n", "[1]"},
      {"event: message\n\n", "[]"},
      {"data: {\"a\":1}\r\n\r\ndata: 2\r\n", R"([{"a":1},2])"},
      {"data:  [DONE] \n\ndata: [done]\n\n", R"(["[done]"])"},
      {"data: [DONE]\n\ndata: [DONE]", "[]"},
      {"{\"a\":1}\n\nnot json\n[1,2]", R"([{"a":1},[1,2]])"},
      {"data\n{\"a\":1}", R"([{"a":1}])"},
      {"data:\n\n", R"([""])"},
      {"", "[]"},
  };
  for (auto [body, want] : cases) EXPECT_EQ(chunks_of(body), Value::parse(want)) << body;
}

TEST(PatchDelta, Replays) {
  const std::pair<const char*, const char*> cases[] = {
      // The site's usual shape: a whole message, then appends, then short forms.
      {R"([{"p":"","o":"add","v":{"message":{"content":{"parts":["He"]}}}},
           {"p":"/message/content/parts/0","o":"append","v":"llo"},
           {"v":" world"}])",
       R"({"message":{"content":{"parts":["Hello world"]}}})"},
      // A patch list applies both; the next short form repeats the second.
      {R"([{"o":"patch","v":[{"p":"/a","o":"replace","v":"x"},{"p":"/b","o":"append","v":"y"}]},
           {"v":"z"}])",
       R"({"a":"x","b":"yz"})"},
      // Only v, an object: the document; a later one with no previous op after it replaces
      // it through the ("", add) that the first left behind.
      {R"([{"v":{"a":1}},{"v":{"b":2}}])", R"({"b":2})"},
      {R"([{"p":"/a/b","o":"append","v":"t"}])", R"({"a":{"b":"t"}})"},
      {R"([{"p":"/s","o":"add","v":"héllo"},{"p":"/s","o":"truncate","v":3}])", R"({"s":"hél"})"},
      {R"([{"p":"/s","o":"add","v":"ab"},{"p":"/s","o":"truncate","v":3.0},
           {"p":"/t","o":"truncate","v":-1}])",
       R"({"s":"ab","t":null})"},
      {R"([{"p":"/items","o":"add","v":[1,2]},{"p":"/items/1","o":"add","v":9}])",
       R"({"items":[1,9,2]})"},
      {R"([{"p":"/items","o":"add","v":[1,2]},{"p":"/items/5","o":"add","v":9}])",
       R"({"items":[1,2]})"},
      {R"([{"p":"/items","o":"add","v":[1,2]},{"p":"/items/-","o":"add","v":9}])",
       R"({"items":[1,2,9]})"},
      {R"([{"p":"/list","o":"add","v":[]},{"p":"/list/2000","o":"replace","v":1}])",
       R"({"list":[]})"},
      {R"([{"p":"/list","o":"add","v":[]},{"p":"/list/3","o":"replace","v":1}])",
       R"({"list":[null,null,null,1]})"},
      {R"([{"p":"a/b","o":"replace","v":1}])", R"({"b":1})"},
      {R"([{"p":"/a~1b/~0","o":"replace","v":1}])", R"({"a/b":{"~":1}})"},
      {R"([{"p":"/a","o":"add","v":{"x":1,"y":2}},{"p":"/a/x","o":"remove","v":null},
           {"p":"/l","o":"add","v":[1,2,3]},{"p":"/l/+1","o":"remove","v":0}])",
       R"({"a":{"y":2},"l":[1,3]})"},
      {R"([{"p":"/a","o":"append","v":[1]},{"p":"/a","o":"append","v":[2,3]},
           {"p":"/a","o":"append","v":4}])",
       R"({"a":[1,2,3,4]})"},
      {R"([{"p":"/0","o":"replace","v":"x"}])", R"(["x"])"},
      {R"([{"p":"/a","o":"frobnicate","v":1},{"v":2}])", "null"},
      {R"(["text", 5, {"p":"/a"}, {"o":"add"}])", "null"},
      {"[]", "null"},
  };
  for (auto [chunks, want] : cases) EXPECT_EQ(replay(chunks), Value::parse(want)) << chunks;
}

TEST(PatchDelta, Pointers) {
  EXPECT_TRUE(adapter::parse_json_pointer("").empty());
  EXPECT_EQ(adapter::parse_json_pointer("/"), std::vector<std::string>{""});
  EXPECT_EQ(adapter::parse_json_pointer("/~01"), std::vector<std::string>{"~1"});
}

// A stream built to exhaust memory or the stack leaves a bounded document and returns.
TEST(PatchDelta, CraftedStreamsAreBounded) {
  // Pointers far deeper than the JSON reader reads are refused.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/a";
  Value chunks = Value::array();
  chunks.push_back({{"p", deep}, {"o", "replace"}, {"v", 1}});
  EXPECT_TRUE(adapter::apply_patch_delta(chunks.get_ref<const Value::array_t&>()).is_null());

  // Nesting by writes of deep values at deep places stays within the reader's limit.
  std::string nested_pointer;
  for (int i = 0; i < 100; ++i) nested_pointer += "/n";
  Value nested = 1;
  for (int i = 0; i < 100; ++i) nested = Value::array({nested});
  Value nesting = Value::array();
  nesting.push_back({{"p", nested_pointer}, {"o", "replace"}, {"v", nested}});
  nesting.push_back({{"p", "/shallow"}, {"o", "replace"}, {"v", nested}});
  const Value doc = adapter::apply_patch_delta(nesting.get_ref<const Value::array_t&>());
  EXPECT_TRUE(doc.contains("shallow"));
  EXPECT_TRUE(adapter::parse_json_pointer(nested_pointer).size() + 100 > adapter::kMaxReplayDepth);
  const Value* cur = &doc["n"];
  std::size_t depth = 1;
  while (cur->is_object() && cur->contains("n")) {
    cur = &(*cur)["n"];
    ++depth;
  }
  EXPECT_TRUE(cur->is_null()) << "the deep write must be refused";

  // Padding an array 1024 places at a time would grow without end; the node cap stops it.
  Value pad = Value::array();
  pad.push_back({{"p", "/l"}, {"o", "replace"}, {"v", Value::array()}});
  for (int i = 0; i < 4000; ++i) pad.push_back({{"p", "/l/-"}, {"o", "replace"}, {"v", 0}});
  // Each write lands 1024 places past the end: 1025 new values for a payload of a few bytes.
  for (int i = 0; i < 4000; ++i) {
    pad.push_back({{"p", "/l/" + std::to_string(4000 + 1025 * (i + 1) - 1)}, {"v", 0}});
  }
  const Value padded = adapter::apply_patch_delta(pad.get_ref<const Value::array_t&>());
  EXPECT_LE(padded["l"].size(), adapter::kMaxReplayNodes);
  EXPECT_GE(padded["l"].size(), adapter::kMaxReplayNodes / 2);
}

}  // namespace
}  // namespace stream_test
}  // namespace vq::browser
