#include "base/json/json_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace vq::json {

enum class Level { Full, Redacted, Off };
template <>
struct EnumNames<Level> {
  static constexpr std::array<std::string_view, 3> names = {"full", "redacted", "off"};
};
enum class Pair { Left, Right };
template <>
struct EnumNames<Pair> {
  static constexpr std::array<std::string_view, 2> names = {"left", "right"};
};

namespace {

// A small record with every kind of field: required, defaulted and optional members.
struct Spec {
  std::string id;
  bool required = false;
  std::optional<std::string> group;
  Value config;

  static const Record<Spec>& json_record() {
    static const Field<Spec> fields[] = {
        field<&Spec::id>("id"),
        field<&Spec::required>("required", Presence::Defaulted),
        field<&Spec::group>("group", Presence::Optional, WriteRule::OmitEmpty),
        field<&Spec::config>("config", Presence::Defaulted),
    };
    static const Record<Spec> record("Spec", fields);
    return record;
  }
};

struct Numbers {
  std::uint16_t port = 0;
  std::uint32_t lines = 0;
  std::uint64_t size = 0;
  std::int32_t status = 0;
  std::vector<Spec> specs;
  Level level = Level::Full;
  std::map<std::string, std::uint32_t> counts;

  static const Record<Numbers>& json_record() {
    static const Field<Numbers> fields[] = {
        field<&Numbers::port>("port", Presence::Defaulted),
        field<&Numbers::lines>("lines", Presence::Defaulted),
        field<&Numbers::size>("size", Presence::Defaulted),
        field<&Numbers::status>("status", Presence::Defaulted),
        field<&Numbers::specs>("specs", Presence::Defaulted),
        field<&Numbers::level>("level", Presence::Defaulted),
        field<&Numbers::counts>("counts", Presence::Defaulted),
    };
    static const Record<Numbers> record("Numbers", fields);
    return record;
  }
};

// A record that refuses keys it does not know.
struct Strict {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  static const Record<Strict>& json_record() {
    static const Field<Strict> fields[] = {field<&Strict::a>("a"), field<&Strict::b>("b")};
    static const Record<Strict> record("Strict", fields, /*deny_unknown=*/true);
    return record;
  }
};

struct One {
  std::uint64_t seq = 0;
  static const Record<One>& json_record() {
    static const Field<One> fields[] = {field<&One::seq>("seq")};
    static const Record<One> record("One", fields);
    return record;
  }
};

template <class T>
std::string outcome(std::string_view input) {
  auto r = read_json<T>(input);
  if (!r.ok()) return r.error().message();
  return "ok";
}

struct Case {
  std::string input;
  std::string result;
};

TEST(JsonRecord, ObjectAndArrayForms) {
  auto s = read_json<Spec>(R"({"id":"shell"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->id, "shell");
  EXPECT_FALSE(s->required);
  EXPECT_FALSE(s->group);
  EXPECT_TRUE(s->config.is_null());

  auto a = read_json<Spec>(R"(["shell", true])");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->required);

  auto full = read_json<Spec>(
      R"({"config":{"b":1,"a":2,"a":3},"x":[{"y":null}],"group":"g","required":true,"\u0069d":"s","x":1})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->id, "s");
  EXPECT_EQ(full->group, "g");
  EXPECT_EQ(to_compact(full->config), R"({"a":3,"b":1})");

  auto nulls = read_json<Spec>(R"({"id":"s","group":null,"config":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->group);
}

TEST(JsonRecord, Messages) {
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Spec with 4 elements at line 1 column 2"},
      {"[ ]", "invalid length 0, expected struct Spec with 4 elements at line 1 column 3"},
      {"{\"required\":true}", "missing field `id` at line 1 column 17"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"Id\":\"x\"}", "missing field `id` at line 1 column 10"},
      {"{\"id\":\"shell\",\"required\":null}",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {"[\"a\",true,null,null,1]", "trailing characters at line 1 column 21"},
      {"[\"a\",true,null,null,]", "trailing comma at line 1 column 21"},
      {"[\"a\",true,null,null", "EOF while parsing a list at line 1 column 19"},
      {"[\"a\" true]", "expected `,` or `]` at line 1 column 6"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\",\"id\" : null}", "duplicate field `id` at line 1 column 15"},
      {"{\"group\":null,\"id\":\"a\",\"group\":\"g\"}",
       "duplicate field `group` at line 1 column 30"},
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"id\":[1]}", "invalid type: sequence, expected a string at line 1 column 6"},
      {"\"full\"", "invalid type: string \"full\", expected struct Spec at line 1 column 6"},
      {"null", "invalid type: null, expected struct Spec at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Spec at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"{\"id\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\"}", "expected `:` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Spec>(c.input), c.result) << c.input;
}

TEST(JsonRecord, RangeChecks) {
  const Case cases[] = {
      {R"({"port":65535,"lines":4294967295,"size":18446744073709551615,"status":-2147483648})",
       "ok"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"lines":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"lines":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"lines":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"status":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {R"({"status":"1"})", "invalid type: string \"1\", expected i32 at line 1 column 13"},
      {R"({"specs":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"specs":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"specs":[{"id":"a"},[]]})",
       "invalid length 0, expected struct Spec with 4 elements at line 1 column 23"},
      {R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"counts":{"a":1,"a":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Numbers>(c.input), c.result) << c.input;
}

TEST(JsonRecord, UnitVariants) {
  const Case cases[] = {
      {R"({"level":"redacted"})", "ok"},
      {R"({"level":{"off":null}})", "ok"},
      {R"({"level":{ "off" : null }})", "ok"},
      {R"({"level":"Full"})",
       "unknown variant `Full`, expected one of `full`, `redacted`, `off` at line 1 column 15"},
      {R"({"level":{"off":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"level":{"off":null,"full":null}})", "expected value at line 1 column 21"},
      {R"({"level":{)", "EOF while parsing an object at line 1 column 10"},
      {R"({"level":{}})", "expected value at line 1 column 11"},
      {R"({"level":{1:null}})", "key must be a string at line 1 column 11"},
      {R"({"level":null})", "expected value at line 1 column 10"},
      {R"({"level":["off"]})", "expected value at line 1 column 10"},
      {R"({"level":{"off":null)", "EOF while parsing an object at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Numbers>(c.input), c.result) << c.input;
  auto n = read_json<Numbers>(R"({"level":{"off":null}})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->level, Level::Off);

  Reader r("\"middle\"");
  Pair p{};
  EXPECT_FALSE(Codec<Pair>::read(r, p));
  EXPECT_EQ(r.error().message, "unknown variant `middle`, expected `left` or `right`");
  const std::string_view single[] = {"only"};
  EXPECT_EQ(unknown_variant_message("x", single), "unknown variant `x`, expected `only`");
  EXPECT_EQ(unknown_variant_message("x", {}), "unknown variant `x`, there are no variants");
}

TEST(JsonRecord, UnknownFieldsRefused) {
  EXPECT_EQ(outcome<Strict>(R"({"a":1,"b":2})"), "ok");
  EXPECT_EQ(outcome<Strict>(R"({"a":1,"zz" :2})"),
            "unknown field `zz`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(outcome<One>(R"({"seq":1,"zz":2})"), "ok");
}

TEST(JsonRecord, SingularLengthName) {
  EXPECT_EQ(outcome<One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  EXPECT_EQ(outcome<One>("[1,2]"), "trailing characters at line 1 column 4");
  EXPECT_EQ(outcome<One>("[1]"), "ok");
}

TEST(JsonRecord, NestedRecordsShareTheDepthBudget) {
  // The record itself, the list and each entry take one level each; `config` gets the rest.
  auto doc = [](int depth) {
    return R"({"specs":[{"id":"a","config":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]}";
  };
  EXPECT_EQ(outcome<Numbers>(doc(124)), "ok");
  EXPECT_EQ(outcome<Numbers>(doc(125)).substr(0, 24), "recursion limit exceeded");
  // Under an unknown key any depth is skipped.
  std::string deep = R"({"unknown":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(outcome<Numbers>(deep), "ok");
}

TEST(JsonRecord, WriterUsesTheSameTable) {
  Spec s;
  s.id = "shell";
  s.config = nlohmann::json::parse(R"({"b":[1.5],"a":null})");
  EXPECT_EQ(to_json(Spec::json_record(), s),
            R"({"id":"shell","required":false,"config":{"a":null,"b":[1.5]}})");
  s.group = "g";
  std::string text = to_json(Spec::json_record(), s, Writer::Style::Pretty);
  EXPECT_EQ(text,
            "{\n  \"id\": \"shell\",\n  \"required\": false,\n  \"group\": \"g\",\n"
            "  \"config\": {\n    \"a\": null,\n    \"b\": [\n      1.5\n    ]\n  }\n}");
  auto back = read_json<Spec>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_json(Spec::json_record(), *back), to_json(Spec::json_record(), s));

  Numbers n;
  n.level = Level::Redacted;
  n.counts["x"] = 3;
  n.specs.push_back(s);
  std::string compact = to_json(Numbers::json_record(), n);
  auto again = read_json<Numbers>(compact);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(to_json(Numbers::json_record(), *again), compact);
}

}  // namespace
}  // namespace vq::json
