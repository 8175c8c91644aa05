#include "base/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::json {
namespace {

std::string parse_error(std::string_view input, Input kind = Input::Text) {
  Reader r(input, kind);
  Value v;
  if (r.read_value(v) && r.finish()) return "ok";
  return r.take_error().text();
}

struct ErrorCase {
  std::string input;
  std::string error;  // message with position
};

TEST(JsonReader, SyntaxMessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"  }", "expected value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 6"},
      {"\"\\u1z23\"", "invalid escape at line 1 column 5"},
      {"\"\\uD800\\u00zz\"", "invalid escape at line 1 column 12"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1\n,]", "trailing comma at line 3 column 2"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\n  \"a\": trx\n}", "expected ident at line 2 column 10"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << c.input;
}

TEST(JsonReader, Categories) {
  auto category = [](std::string_view input, Input kind = Input::Text) {
    Reader r(input, kind);
    Value v;
    EXPECT_FALSE(r.read_value(v) && r.finish());
    return r.error().category;
  };
  EXPECT_EQ(category("[1,2"), Category::Eof);
  EXPECT_EQ(category("\"ab"), Category::Eof);
  EXPECT_EQ(category("[1 2]"), Category::Syntax);
  EXPECT_EQ(category("1 2"), Category::Syntax);
  EXPECT_EQ(category("\"\xff\"", Input::Bytes), Category::Syntax);
  EXPECT_EQ(category(std::string(200, '[')), Category::Syntax);
  Reader r("5");
  std::string s;
  EXPECT_FALSE(r.read_string(s));
  EXPECT_EQ(r.error().category, Category::Data);
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = parse(
      "[0, 7, 18446744073709551615, -1, -9223372036854775808, 1.0, -0, 1e2, "
      "18446744073709551616, -9223372036854775809, 1e-400, 0e999999999999]");
  ASSERT_TRUE(v.ok());
  const Value& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_EQ(a[7].get<double>(), 100.0);
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_TRUE(a[9].is_number_float());
  EXPECT_EQ(a[10].get<double>(), 0.0);
  EXPECT_EQ(a[11].get<double>(), 0.0);
  // Correct rounding of long decimals.
  auto p = parse("[2.2250738585072011e-308, 0.1, 9007199254740993]");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ((*p)[1].get<double>(), 0.1);
}

TEST(JsonReader, DuplicateKeysKeepTheLater) {
  auto v = parse(R"({"a":1,"b":2,"a":{"x":1,"x":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"a":{"x":2},"b":2})");
}

// A string cut inside a character by a writer that counts UTF-16 units ends in half a pair; the
// half stands for U+FFFD and the rest of the text is kept. Where a text is written back, a half
// is refused instead, so nothing in it changes.
TEST(JsonReader, LoneSurrogates) {
  struct Case {
    std::string input;
    std::string replaced;  // the string read
    std::string refused;   // the message when halves are refused
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("cut \ud83d")", "cut " + fffd, "unexpected end of hex escape at line 1 column 12"},
      {R"("\uDC00 x")", fffd + " x", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\n")", fffd + "\n", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", fffd + "A", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDE00\uD83D")", fffd + fffd, "lone leading surrogate in hex escape at line 1 column 7"},
      // A leading half before a whole pair, and a whole pair.
      {R"("\uD800\uD83D\uDE00")", fffd + "\xf0\x9f\x98\x80",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (Input kind : {Input::Text, Input::Bytes}) {
      auto read = parse("[" + c.input + "]", kind);
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ((*read)[0].get<std::string>(), c.replaced);
      EXPECT_TRUE(scan(c.input, kind).ok());
    }
    Reader strict(c.input, Input::Bytes, LoneSurrogate::Refuse);
    Value v;
    const bool ok = strict.read_value(v) && strict.finish();
    EXPECT_EQ(ok ? "" : strict.take_error().text(), c.refused);
    auto rewritten = parse_for_rewrite(c.input);
    EXPECT_EQ(rewritten.ok(), c.refused.empty());
  }
}

TEST(JsonReader, LongEscapedStringsReadWhole) {
  // Long enough to leave the reader's buffer for the value; the string after it decodes anew.
  const std::string first = std::string(100000, 'a') + "\n\"" + std::string(100000, 'b');
  const std::string second = "c\u00e9" + std::string(70000, 'd') + "\t";
  std::string doc = "[";
  for (const std::string* text : {&first, &second}) {
    if (doc.size() > 1) doc += ',';
    write_string(*text, doc);
  }
  doc += R"(,"e\nf"])";
  auto parsed = parse(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, (Value::array({first, second, "e\nf"})));
}

TEST(JsonReader, DepthBudget) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(128, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// Skipping is iterative and spends no budget, but the skipped text must still be well-formed;
// its few syntax messages differ from the building reader's.
TEST(JsonReader, SkipValue) {
  auto skip = [](std::string_view input) {
    Reader r(input);
    if (r.skip_value() && r.finish()) return std::string("ok");
    return r.take_error().text();
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[{\"k\":";
  deep += "\"x\"";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  EXPECT_EQ(skip(deep), "ok");
  EXPECT_EQ(skip(R"({"a":[1,-2.5e3,"s\u0041\n",true,false,null,{}],"b":{"c":[]}})"), "ok");
  EXPECT_EQ(skip("\"\\uDC00\""), "ok");  // surrogates are not looked at in skipped strings
  const ErrorCase cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[}", "expected value at line 1 column 2"},
      {"{]", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "ok"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"\\u0g00\"", "invalid escape at line 1 column 5"},
      {"\"a\x02\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip(c.input), c.error) << c.input;
}

TEST(JsonReader, ByteInputChecksDecodedStrings) {
  // Valid multi-byte text passes in both forms.
  EXPECT_EQ(parse_error("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", Input::Bytes), "ok");
  // A string is checked once complete: the fault stands just past its closing quote.
  const ErrorCase cases[] = {
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xff\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},   // cut by an escape
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // a surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
      {"\"\xf5\x80\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.input, Input::Bytes), c.error) << c.input;
    EXPECT_EQ(parse_error(c.input, Input::Text), "ok") << c.input;
  }
  // Any other fault in the same string is reported first, where it is found.
  const ErrorCase first[] = {
      {"\"\xff\x01",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\n\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\\x", "invalid escape at line 1 column 4"},
      {"\"\xff\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\\ud800\\q\"", "invalid escape at line 1 column 10"},
      {"\"\xc3\\udc00", "EOF while parsing a string at line 1 column 8"},
  };
  for (const auto& c : first) EXPECT_EQ(parse_error(c.input, Input::Bytes), c.error) << c.input;
  // Skipped strings are only scanned.
  Reader r("[\"\xff\"]", Input::Bytes);
  EXPECT_TRUE(r.skip_value() && r.finish());
}

// Strings are searched a word at a time: a quote, escape, control character or bad sequence
// must be found at every offset, within the first word or past it.
TEST(JsonReader, StringFaultsAtEveryOffset) {
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string pad(k, 'x');
    const std::string col = std::to_string(k + 3);
    auto string_value = [](const std::string& input) {
      auto v = parse(input, Input::Bytes);
      return v ? v->get<std::string>() : v.error().message();
    };
    EXPECT_EQ(string_value("\"" + pad + "\\\"y\""), pad + "\"y");
    EXPECT_EQ(string_value("\"" + pad + "\xc3\xa9" + pad + "\""), pad + "\xc3\xa9" + pad);
    EXPECT_EQ(parse_error("\"" + pad + "\xff\"", Input::Bytes),
              "invalid unicode code point at line 1 column " + col);
    EXPECT_EQ(parse_error("\"" + pad + "\xff\"", Input::Text), "ok");
    EXPECT_EQ(parse_error("\"" + pad + "\x01\"", Input::Bytes),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
              "column " +
                  std::to_string(k + 2));
    EXPECT_EQ(parse_error("\"" + pad, Input::Bytes),
              "EOF while parsing a string at line 1 column " + std::to_string(k + 1));
  }
}

// The scan spends the depth budget and reads strings and numbers as the building reader does:
// it refuses what parse refuses, and names depth, string and number faults as parse does.
TEST(JsonReader, ScanDecidesAsParseDoes) {
  auto scan_error = [](std::string_view input, Input kind) {
    auto r = scan(input, kind);
    return r ? std::string("ok") : r.error().message();
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  auto arrays = [&](int n, std::string_view inner = "") {
    return repeat("[", n) + std::string(inner) + repeat("]", n);
  };
  auto objects = [&](int n, std::string_view key = "a") {
    return repeat("{\"" + std::string(key) + "\":", n) + "1" + repeat("}", n);
  };
  struct Case {
    std::string input;
    std::string error;         // from parse of byte input
    bool same_message = true;  // a few syntax faults are named as skip_value names them
  };
  const Case cases[] = {
      {arrays(127), "ok"},
      {arrays(128), "recursion limit exceeded at line 1 column 128"},
      {objects(127), "ok"},
      {objects(128), "recursion limit exceeded at line 1 column 636"},
      {repeat("[{\"k\":", 63) + "[]" + repeat("}]", 63), "ok"},
      {repeat("[{\"k\":", 63) + "[[]]" + repeat("}]", 63),
       "recursion limit exceeded at line 1 column 380"},
      // Brackets and quotes inside strings are text, at the deepest level and in keys.
      {arrays(127, R"("[[[{{{")"), "ok"},
      {arrays(127, R"("\"[[[\"")"), "ok"},
      {arrays(126, R"("a\\",[])"), "ok"},
      {arrays(127, R"("a\\",[])"), "recursion limit exceeded at line 1 column 134"},
      {objects(127, "[[[\\\"{"), "ok"},
      {"[\"]\"", "EOF while parsing a list at line 1 column 4"},
      // Escapes and numbers are read, not only scanned.
      {R"("\uD83D\uDE00")", "ok"},
      {R"("\uD83Dx\uDE00")", "ok"},
      {R"("\uD83D\uDE0")", "invalid escape at line 1 column 13"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e-400, 18446744073709551616, -0]", "ok"},
      {"\"ab\xff\"", "invalid unicode code point at line 1 column 5"},
      {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4", false},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(parse_error(c.input, Input::Bytes), c.error);
    for (Input kind : {Input::Bytes, Input::Text}) {
      std::string parsed = parse_error(c.input, kind);
      if (c.same_message) {
        EXPECT_EQ(scan_error(c.input, kind), parsed);
      } else {
        EXPECT_EQ(scan_error(c.input, kind) == "ok", parsed == "ok");
      }
    }
  }
}

TEST(JsonReader, TypedScalars) {
  struct Case {
    std::string input;
    std::string result;
  };
  auto u32 = [](std::string_view in) {
    Reader r(in);
    std::uint64_t n = 0;
    if (r.read_unsigned(n, 4294967295u, "u32") && r.finish()) return std::to_string(n);
    return r.take_error().text();
  };
  const Case u32_cases[] = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(u32(c.input), c.result) << c.input;

  auto i32 = [](std::string_view in) {
    Reader r(in);
    std::int64_t n = 0;
    if (r.read_signed(n, -2147483648LL, 2147483647LL, "i32") && r.finish()) {
      return std::to_string(n);
    }
    return r.take_error().text();
  };
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  EXPECT_EQ(i32("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(i32("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");

  Reader s(R"("a\"b\\c\u0001")");
  bool flag = false;
  EXPECT_FALSE(s.read_bool(flag));
  EXPECT_EQ(s.error().text(),
            "invalid type: string \"a\\\"b\\\\c\\u{1}\", expected a boolean at line 1 column 15");
}

TEST(JsonReader, ErrorText) {
  ReadError e{"trailing characters", 3, 7, Category::Syntax};
  EXPECT_EQ(e.text(), "trailing characters at line 3 column 7");
  Error err = e.to_error();
  EXPECT_EQ(err.message(), "trailing characters at line 3 column 7");
  ASSERT_NE(err.find<ReadError>(), nullptr);
  EXPECT_EQ(err.find<ReadError>()->column, 7u);
  EXPECT_EQ(category_name(Category::Eof), "Eof");
}

}  // namespace
}  // namespace vq::json
