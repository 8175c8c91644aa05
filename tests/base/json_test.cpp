#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/json/json_reader.hpp"

namespace vq::json {
namespace {

TEST(JsonFloat, Layout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1e21, "1e21"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.234e33, "1.234e33"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {5e-7, "5e-7"},
      {-5e-7, "-5e-7"},
      {1.23e-5, "0.0000123"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// Every finite double written by format_f64 reads back to the same bits.
TEST(JsonFloat, ShortestFormReadsBack) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_f64(d);
    double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&d, &back, sizeof d), 0) << text;
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  write_string("q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9", out);
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9\"");
}

// Plain text is passed over a word at a time: a byte to escape is found wherever it falls.
TEST(JsonWrite, StringEscapesAtEveryPlaceInAWord) {
  auto one_by_one = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        char esc[7];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = special;
      text[19 - at] = '\xc3';  // bytes of other characters are never escaped
      if (at + 1 < 20) text[at + 1] = '\x7f';
      std::string out;
      write_string(text, out);
      EXPECT_EQ(out, one_by_one(text)) << int(special) << " at " << at;
    }
  }
}

TEST(JsonWrite, CompactSortsKeysAndKeepsIntegerKinds) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({std::uint64_t{18446744073709551615u},
                         std::int64_t{-9223372036854775807LL - 1}, 1.5, 100.0, nullptr, true});
  v["\xc3\xa9"] = "x";
  v["A"] = Value::object();
  EXPECT_EQ(to_compact(v),
            "{\"A\":{},\"a\":[18446744073709551615,-9223372036854775808,1.5,100.0,null,true],"
            "\"b\":1,\"\xc3\xa9\":\"x\"}");
}

TEST(JsonWrite, PiecesMakeTheCompactTextAndStayNearTheirSize) {
  Value v = Value::object();
  v["text"] = std::string(5000, 'a') + "\"\n\x01\xc3\xa9" + std::string(3000, '\\');
  v[std::string(700, 'k') + "\t"] = Value::array({1, "x", nullptr, std::uint64_t{7}});
  v["numbers"] = Value::array();
  for (int i = 0; i < 2000; ++i) v["numbers"].push_back(i * 1000003);
  const std::string whole = to_compact(v);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
    std::string joined;
    std::size_t largest = 0;
    EXPECT_TRUE(write_compact_pieces(v, piece, [&](std::string_view p) {
      joined += p;
      largest = std::max(largest, p.size());
      return true;
    }));
    EXPECT_EQ(joined, whole) << "pieces of " << piece;
    // An escape may make one byte six.
    EXPECT_LE(largest, std::min(whole.size(), piece * 7 + 32)) << "pieces of " << piece;
  }
  // A refused piece ends the writing.
  int offered = 0;
  EXPECT_FALSE(write_compact_pieces(v, 64, [&](std::string_view) { return ++offered < 2; }));
  EXPECT_EQ(offered, 2);
}

TEST(JsonWrite, Pretty) {
  Value v = nlohmann::json::parse(R"({"b":{},"a":[1,{"y":[],"x":"s"}],"c":[]})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"s\",\n"
            "      \"y\": []\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value(1.0)), "1.0");
}

TEST(JsonWrite, StreamingWriterKeepsFieldOrder) {
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("z");
    w.u64(1);
    w.key("a");
    w.value(nlohmann::json::parse(R"({"y":1,"x":[]})"));
    w.key("list");
    w.begin_array();
    w.i64(-2);
    w.string("s");
    w.f64(2.0);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("n");
    w.null();
    w.end_object();
  };
  std::string compact;
  Writer c(compact);
  build(c);
  EXPECT_EQ(compact, R"({"z":1,"a":{"x":[],"y":1},"list":[-2,"s",2.0,{}],"empty":[],"n":null})");

  std::string pretty;
  Writer p(pretty, Writer::Style::Pretty);
  build(p);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": {\n"
            "    \"x\": [],\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"list\": [\n"
            "    -2,\n"
            "    \"s\",\n"
            "    2.0,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"n\": null\n"
            "}");
}

TEST(JsonDescribe, Values) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(false)), "boolean `false`");
  EXPECT_EQ(describe(Value(std::uint64_t{5})), "integer `5`");
  EXPECT_EQ(describe(Value(5)), "integer `5`");
  EXPECT_EQ(describe(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(Value("a\"b\\c\n\x01")), "string \"a\\\"b\\\\c\\n\\u{1}\"");
  // NUL, tab, CR, DEL and C1 controls are escaped; quotes, "/" and other text are not.
  EXPECT_EQ(describe(Value(std::string("\0\t\r\x7f\xc2\x85'/\xc3\xa9", 10))),
            "string \"\\0\\t\\r\\u{7f}\\u{85}'/\xc3\xa9\"");
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe(Value(1e16)), "floating point `1e16`");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

// Reading a payload and writing it twice gives the same bytes, and the first write already has
// the canonical form.
TEST(JsonRoundTrip, TrickyPayloads) {
  struct Case {
    std::string in;
    std::string canonical;
  };
  std::string deep_in, deep_out;
  for (int i = 0; i < 63; ++i) deep_in += "[ {\"k\" : ";
  deep_in += "0.5";
  for (int i = 0; i < 63; ++i) deep_in += "} ]";
  for (int i = 0; i < 63; ++i) deep_out += "[{\"k\":";
  deep_out += "0.5";
  for (int i = 0; i < 63; ++i) deep_out += "}]";
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [ 1.50, 1e2 ] })", R"({"a":[1.5,100.0],"b":1})"},
      {"[0.1, 1e16, 1E-7, -0, -0.0, 5e-324, 1.7976931348623157e308, 123456789012345678901]",
       "[0.1,1e16,1e-7,-0.0,-0.0,5e-324,1.7976931348623157e308,1.2345678901234568e20]"},
      {"[18446744073709551615, 18446744073709551616, -9223372036854775808, "
       "-9223372036854775809, 0, -1]",
       "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
       "-9.223372036854776e18,0,-1]"},
      {R"(["\u00e9/\t\u001F", "\ud83d\ude00", "\"\\\/\b\f\n\r"])",
       "[\"\xc3\xa9/\\t\\u001f\",\"\xf0\x9f\x98\x80\",\"\\\"\\\\/\\b\\f\\n\\r\"]"},
      {R"({"a":1,"a":2,"b":{"c":1,"c":[true,false,null]}})",
       R"({"a":2,"b":{"c":[true,false,null]}})"},
      {R"({"\u0000":"\u007f","":{}})", "{\"\":{},\"\\u0000\":\"\x7f\"}"},
      {deep_in, deep_out},
      {" \"plain\" \r\n", "\"plain\""},
  };
  for (const auto& c : cases) {
    auto first = parse(c.in);
    ASSERT_TRUE(first.ok()) << c.in << ": " << first.error().message();
    std::string once = to_compact(*first);
    EXPECT_EQ(once, c.canonical);
    auto second = parse(once);
    ASSERT_TRUE(second.ok()) << once;
    EXPECT_EQ(to_compact(*second), once);
  }
}

}  // namespace
}  // namespace vq::json
