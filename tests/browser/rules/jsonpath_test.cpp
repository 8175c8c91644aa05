#include "browser/rules/jsonpath.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"

namespace vq::browser {
namespace {

std::optional<std::string> text_of(std::string_view path, std::string_view doc) {
  auto p = jsonpath::parse(path);
  EXPECT_TRUE(p.ok()) << path;
  const json::Value root = json::parse(doc).value();
  return jsonpath::join_text(jsonpath::select(*p, root));
}

TEST(JsonPath, Compiles) {
  EXPECT_TRUE(jsonpath::parse("$")->segments.empty());
  EXPECT_EQ(jsonpath::parse("  $.a  ")->source, "$.a");
  const auto p = jsonpath::parse("$.body.messages[-1][ 'a b' ][\"\"].*[*][+3][007]").value();
  const std::vector<PathSegment> want = {
      PathKey{"body"}, PathKey{"messages"}, PathIndex{-1}, PathKey{"a b"}, PathKey{""},
      PathWildcard{},  PathWildcard{},      PathIndex{3},  PathIndex{7}};
  EXPECT_EQ(p.segments, want);
  EXPECT_EQ(jsonpath::parse("$[-9223372036854775808]")->segments,
            std::vector<PathSegment>{PathIndex{INT64_MIN}});
  EXPECT_EQ(jsonpath::parse("$.a b")->segments, std::vector<PathSegment>{PathKey{"a b"}});
  EXPECT_EQ(jsonpath::parse("$.a]*\"")->segments, std::vector<PathSegment>{PathKey{"a]*\""}});
}

TEST(JsonPath, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"$ .a", R"(unexpected ' ' in json path "$ .a")"},
      {"a.b", R"(json path "a.b" must start with $)"},
      {"", R"(json path "" must start with $)"},
      {" x\t", R"(json path " x\t" must start with $)"},
      {"$.", R"(empty name in json path "$.")"},
      {"$.a..b", R"(empty name in json path "$.a..b")"},
      {"$.a.[0]", R"(empty name in json path "$.a.[0]")"},
      {"$.a[", R"(unclosed [ in json path "$.a[")"},
      {"$[]", R"(bad index "" in json path "$[]")"},
      {"$[ ]", R"(bad index "" in json path "$[ ]")"},
      {"$[x]", R"(bad index "x" in json path "$[x]")"},
      {"$[+]", R"(bad index "+" in json path "$[+]")"},
      {"$['a\"]", R"(bad index "'a\"" in json path "$['a\"]")"},
      {"$[9223372036854775808]",
       R"(bad index "9223372036854775808" in json path "$[9223372036854775808]")"},
      {"$x", R"(unexpected 'x' in json path "$x")"},
      {"$'", R"(unexpected '\'' in json path "$'")"},
      {"\n$ x", R"(unexpected ' ' in json path "\n$ x")"},
      // Printable non-ASCII stays; a combining mark, which does not show alone, is escaped.
      {"é\xcc\x81", R"(json path "é\u{301}" must start with $)"},
  };
  for (auto [text, message] : cases) {
    auto r = jsonpath::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(JsonPath, SelectsAndJoins) {
  struct Case {
    const char* path;
    const char* doc;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"$", R"({"b":1, "a":[true, 5.0]})", R"({"a":[true,5.0],"b":1})"},
      {"$.*", R"({"b":1,"a":2})", "21"},
      {"$[*]", R"({"b":1,"a":2})", "21"},
      {"$['a b']", R"({"a b":"x"})", "x"},
      {"$['']", R"({"":"empty"})", "empty"},
      {"$[-1]", "[]", std::nullopt},
      {"$[5]", "[1,2,3]", std::nullopt},
      {"$[-3]", "[1,2,3]", "1"},
      {"$.name", R"([{"name":1}])", std::nullopt},
      {"$[0]", R"({"0":1})", std::nullopt},
      {"$.chunks[*].delta", R"({"chunks":[{"delta":"Hel"},{"delta":"lo"},{"delta":null}]})",
       "Hello"},
      {"$.chunks[*].delta", R"({"chunks":[{},{}]})", std::nullopt},
      {"$[*]", "[null,null]", std::nullopt},
      {"$[*]", R"(["",null])", ""},
      {"$[*]", R"([1,"a",{"k":true}])", R"(1a{"k":true})"},
      {"$.s", R"({"s":"q\"\n"})", "q\"\n"},
      {"$[*]", R"([["a\"b"]])", R"(["a\"b"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.path, c.doc), c.want) << c.path << " " << c.doc;
}

}  // namespace
}  // namespace vq::browser
