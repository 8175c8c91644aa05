#include "schema/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"

namespace vq::schema {
namespace {

// 2024-05-01T12:00:00Z
constexpr std::int64_t kNoon = 1714564800;

Envelope sample() {
  Envelope e;
  e.source = "claude-code";
  e.surface = Surface::Hook;
  e.received_at = time::Instant{kNoon, 0};
  e.payload = nlohmann::json::parse(R"({"tool":"Bash","n":1})");
  return e;
}

std::string outcome(std::string_view text) {
  auto e = Envelope::from_json_text(text);
  return e.ok() ? std::string("ok") : e.error().message();
}

// The minimal valid line, with `extra` spliced in before "payload".
std::string line_with(std::string_view extra, std::string_view payload = "null") {
  return std::string(
             R"({"v":1,"source":"s","surface":"hook","received_at":"2024-05-01T12:00:00Z",)") +
         std::string(extra) + R"("payload":)" + std::string(payload) + "}";
}

TEST(Envelope, CompactFormOfABuilderEnvelope) {
  EXPECT_EQ(sample().to_json(),
            R"({"v":1,"seq":0,"source":"claude-code","surface":"hook",)"
            R"("received_at":"2024-05-01T12:00:00Z","payload":{"n":1,"tool":"Bash"}})");
}

TEST(Envelope, CompactFormWithSessionAndMeta) {
  Envelope e = sample();
  e.session = "ses_abc";
  e.seq = 9;
  e.surface = Surface::Sandbox;
  e.meta["file"] = "/tmp/x.jsonl";
  std::string out = "prefix:";
  e.write_json(out);
  EXPECT_EQ(out, R"(prefix:{"v":1,"seq":9,"session":"ses_abc","source":"claude-code",)"
                 R"("surface":"sandbox","received_at":"2024-05-01T12:00:00Z",)"
                 R"("meta":{"file":"/tmp/x.jsonl"},"payload":{"n":1,"tool":"Bash"}})");
}

TEST(Envelope, PayloadIsWrittenCanonically) {
  auto e = Envelope::from_json_text(line_with("", R"({ "b" : 1, "a" : [ 1.50, 1e2 ] })"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(json::to_compact(e->payload), R"({"a":[1.5,100.0],"b":1})");

  Envelope t = sample();
  t.payload = "\xc3\xa9/\t\x1f";
  std::string text = t.to_json();
  EXPECT_NE(text.find("\"payload\":\"\xc3\xa9/\\t\\u001f\""), std::string::npos) << text;
}

TEST(Envelope, ReceivedAtFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* tail;
  };
  const Case cases[] = {
      {0, "T12:00:00Z"},
      {120000000, "T12:00:00.120Z"},
      {1000, "T12:00:00.000001Z"},
      {100, "T12:00:00.000000100Z"},
  };
  for (const auto& c : cases) {
    Envelope e = sample();
    e.received_at.nanos = c.nanos;
    std::string text = e.to_json();
    std::string want = std::string("\"received_at\":\"2024-05-01") + c.tail + "\"";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    auto back = Envelope::from_json_text(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->received_at, e.received_at);
  }
}

TEST(Envelope, WriteReadWriteGivesTheSameBytes) {
  const char* payloads[] = {
      "null",
      "[1.5, 100, -0.0, 1e16, 5e-324, 0.30000000000000004, 18446744073709551615, "
      "-9223372036854775808, 18446744073709551616]",
      R"({"z":{"y":[{}],"x":""},"a":"\"\\\/\b\f\n\r\t\u0000\u001f\u007f\u00e9\ud83d\ude00"})",
      R"({"dup":1,"dup":{"k":true,"k":false}})",
      R"("text")",
      "12345678901234567890123",
  };
  for (const char* p : payloads) {
    for (bool with_extras : {false, true}) {
      auto parsed = json::parse(p);
      ASSERT_TRUE(parsed.ok()) << p;
      Envelope e = sample();
      e.payload = *parsed;
      e.received_at.nanos = 123456789;
      if (with_extras) {
        e.session = "ses_\"odd\"\n";
        e.seq = 18446744073709551615u;
        e.v = 4294967295u;
        e.meta = *json::parse(R"({"b":[1.25],"a":{"c":null}})");
        e.surface = Surface::Extension;
      }
      std::string once = e.to_json();
      for (auto read : {&Envelope::from_json_text, &Envelope::from_json_bytes}) {
        auto back = read(once);
        ASSERT_TRUE(back.ok()) << once << ": " << back.error().message();
        EXPECT_EQ(back->to_json(), once);
        EXPECT_EQ(*back, e);
      }
    }
  }
}

TEST(Envelope, MetaStr) {
  Envelope e = sample();
  e.meta = *json::parse(R"({"file":"5","num":5,"nul":null,"obj":{},"arr":["x"]})");
  EXPECT_EQ(e.meta_str("file"), "5");
  EXPECT_EQ(e.meta_str("num"), std::nullopt);
  EXPECT_EQ(e.meta_str("nul"), std::nullopt);
  EXPECT_EQ(e.meta_str("obj"), std::nullopt);
  EXPECT_EQ(e.meta_str("arr"), std::nullopt);
  EXPECT_EQ(e.meta_str("File"), std::nullopt);
  EXPECT_EQ(e.meta_str("missing"), std::nullopt);
}

TEST(Envelope, ReadingFields) {
  auto minimal = Envelope::from_json_text(line_with(""));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->seq, 0u);
  EXPECT_FALSE(minimal->session);
  EXPECT_TRUE(minimal->meta.empty());
  EXPECT_TRUE(minimal->payload.is_null());

  auto reversed = Envelope::from_json_text(
      R"({"payload":null,"received_at":"2024-05-01T12:00:00Z","surface":"hook","source":"s","v":1})");
  ASSERT_TRUE(reversed.ok());
  EXPECT_EQ(*reversed, *minimal);

  auto extra = Envelope::from_json_text(line_with(R"("x":[{"deep":[1,2]}],"x":3,"session":null,)"));
  ASSERT_TRUE(extra.ok());
  EXPECT_FALSE(extra->session);
  EXPECT_EQ(extra->to_json(), minimal->to_json());

  auto meta = Envelope::from_json_text(line_with(R"("meta":{"k":1,"k":"two"},)"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->meta_str("k"), "two");

  // Keys and surface names are matched after their escapes are decoded.
  auto escaped = Envelope::from_json_text(
      R"({"v":1,"source":"s","surface":"h\u006fok","received_at":"2024-05-01T12:00:00Z","p\u0061yload":2})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
  EXPECT_EQ(escaped->surface, Surface::Hook);
  EXPECT_EQ(escaped->payload, 2);

  auto cdp = Envelope::from_json_text(
      R"({"v":1,"source":"s","surface":{"cdp":null},"received_at":"2024-05-01T12:00:00Z","payload":1})");
  ASSERT_TRUE(cdp.ok());
  EXPECT_EQ(cdp->surface, Surface::Cdp);

  auto offset = Envelope::from_json_text(
      R"({"v":1,"source":"s","surface":"mcp","received_at":"2024-05-01 14:00:00.5+02:00","payload":1})");
  ASSERT_TRUE(offset.ok()) << offset.error().message();
  EXPECT_EQ(offset->received_at, (time::Instant{kNoon, 500000000}));
}

TEST(Envelope, ReadingFailures) {
  const std::string kUnknown =
      "unknown variant `Hook`, expected one of `hook`, `transcript`, `watcher`, `shell`, "
      "`gateway`, `cdp`, `extension`, `mcp`, `system`, `sandbox`";
  struct Case {
    std::string text;
    std::string message;  // the message without its position, or with it where it is given
  };
  const std::string rest = R"("received_at":"2024-05-01T12:00:00Z","payload":1})";
  const Case cases[] = {
      {R"({"v":1,"source":"s","surface":"hook","received_at":"2024-05-01T12:00:00Z"})",
       "missing field `payload`"},
      {R"({"surface":"hook","received_at":"2024-05-01T12:00:00Z","payload":1})",
       "missing field `v`"},
      {"{}", "missing field `v` at line 1 column 2"},
      {line_with(R"("meta":null,)"), "invalid type: null, expected a map"},
      {line_with(R"("meta":[],)"), "invalid type: sequence, expected a map"},
      {line_with(R"("session":null,"session":"a",)"), "duplicate field `session`"},
      {line_with(R"("session":5,)"), "invalid type: integer `5`, expected a string"},
      {R"({"v":1,"source":null,"surface":"hook",)" + rest, "invalid type: null, expected a string"},
      {R"({"v":1,"source":"s","surface":"Hook",)" + rest, kUnknown + " at line 1 column 36"},
      {R"({"v":1,"source":"s","surface":{"hook":1},)" + rest,
       "invalid type: integer `1`, expected unit"},
      {R"({"v":1,"source":"s","surface":{"hook":null,"cdp":null},)" + rest, "expected value"},
      {R"({"v":1,"source":"s","surface":null,)" + rest, "expected value"},
      {R"({"v":1,"source":"s","surface":3,)" + rest, "expected value"},
      {R"({"v":4294967296,"source":"s","surface":"hook",)" + rest,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":-1,"source":"s","surface":"hook",)" + rest,
       "invalid value: integer `-1`, expected u32"},
      {R"({"v":1.0,"source":"s","surface":"hook",)" + rest,
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":"1","source":"s","surface":"hook",)" + rest,
       "invalid type: string \"1\", expected u32"},
      {R"({"v":1,"seq":-1,"source":"s","surface":"hook",)" + rest,
       "invalid value: integer `-1`, expected u64"},
      {R"({"v":1,"source":"s","surface":"hook","received_at":"2024-05-01T12:00:00","payload":1})",
       "premature end of input at line 1 column 72"},
      {R"({"v":1,"source":"s","surface":"hook","received_at":"2024-05-01T12:00:00Zx","payload":1})",
       "trailing input"},
      {R"({"v":1,"source":"s","surface":"hook","received_at":"2024-13-01T12:00:00Z","payload":1})",
       "input is out of range"},
      {R"({"v":1,"source":"s","surface":"hook","received_at":5,"payload":1})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"[]", "invalid length 0, expected struct Envelope with 8 elements at line 1 column 2"},
      {"[1]", "invalid length 3, expected struct Envelope with 8 elements"},
      {R"([1,0,null,"s","hook","2024-05-01T12:00:00Z",{}])",
       "invalid length 7, expected struct Envelope with 8 elements"},
      {R"([1,0,null,"s","hook","2024-05-01T12:00:00Z",{},null,1])", "trailing characters"},
      {R"([1,0,null,"s","hook","2024-05-01T12:00:00Z",{},null,])", "trailing comma"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {line_with("") + " x", "trailing characters"},
      {line_with("", "1e400"), "number out of range at line 1 column 89"},
      {line_with("", "[1,]"), "trailing comma at line 1 column 88"},
      {"{\"v\":1,\"v\" :2}", "duplicate field `v` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.text);
    if (c.message.find(" at line ") == std::string::npos) {
      EXPECT_EQ(got.substr(0, got.find(" at line ")), c.message) << c.text;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(Envelope, ArrayForm) {
  auto arr = Envelope::from_json_text(R"([1,0,null,"s","hook","2024-05-01T12:00:00Z",{},null])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  auto obj = Envelope::from_json_text(line_with(""));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*arr, *obj);
}

TEST(Envelope, WhiteSpaceAroundTheLine) {
  EXPECT_EQ(outcome(" \t" + line_with("") + " \t\r\n"), "ok");
}

TEST(Envelope, DepthBudget) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(outcome(line_with("", nested(126))), "ok");
  std::string deep = outcome(line_with("", nested(127)));
  EXPECT_EQ(deep.substr(0, deep.find(" at line ")), "recursion limit exceeded");
  EXPECT_EQ(outcome(line_with(R"("x":)" + nested(1000) + ",", "1")), "ok");
}

TEST(Envelope, ByteInputChecksStrings) {
  std::string bad_source =
      R"({"v":1,"source":"s)"
      "\xff"
      R"(","surface":"hook","received_at":"2024-05-01T12:00:00Z","payload":1})";
  auto bytes = Envelope::from_json_bytes(bad_source);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "invalid unicode code point at line 1 column 20");
  EXPECT_EQ(bytes.error().find<json::ReadError>()->category, json::Category::Syntax);
  EXPECT_TRUE(Envelope::from_json_text(bad_source).ok());
  EXPECT_TRUE(Envelope::from_json_bytes(line_with("\"x\":\"\xff\",")).ok());
}

TEST(Envelope, ReadErrorsCarryTheirCategory) {
  auto e = Envelope::from_json_text("{\"v\":1,");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().find<json::ReadError>()->category, json::Category::Eof);
  auto d = Envelope::from_json_text("{}");
  EXPECT_EQ(d.error().find<json::ReadError>()->category, json::Category::Data);
}

TEST(Envelope, ReadJsonLeavesTheReaderAfterTheRecord) {
  std::string text = "[" + line_with("") + ",7]";
  json::Reader r(text);
  ASSERT_TRUE(r.begin_array("a sequence"));
  bool first = true, has = false;
  ASSERT_TRUE(r.next_element(first, has));
  auto e = Envelope::read_json(r);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(r.input().substr(r.offset()), ",7]");
}

TEST(Surface, NamesAndValues) {
  const char* names[] = {"hook", "transcript", "watcher", "shell",  "gateway",
                         "cdp",  "extension",  "mcp",     "system", "sandbox"};
  for (std::size_t i = 0; i < kSurfaceCount; ++i) {
    auto s = static_cast<Surface>(i);
    EXPECT_EQ(name(s), names[i]);
    EXPECT_EQ(surface_from_name(names[i]).value(), s);
    EXPECT_EQ(json::to_compact(to_value(s)), std::string("\"") + names[i] + "\"");
  }
  for (const char* bad : {"Hook", " hook", "", "hooks"}) {
    auto r = surface_from_name(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string("unknown variant `") + bad +
                  "`, expected one of `hook`, `transcript`, `watcher`, `shell`, `gateway`, "
                  "`cdp`, `extension`, `mcp`, `system`, `sandbox`");
  }
}

}  // namespace
}  // namespace vq::schema
