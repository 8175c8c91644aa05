#include "base/toml/toml.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/toml/toml_write.hpp"

namespace vq::toml {
namespace {

Value parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : render(text, r.error()));
  return r.ok() ? std::move(r).value() : Value();
}

// The value at a path of keys; array elements by their index written as a number.
const Value& at(const Value& root, std::initializer_list<std::string_view> path) {
  const Value* v = &root;
  for (std::string_view k : path) {
    if (v->is_array()) {
      v = &v->array().at(static_cast<std::size_t>(std::stoul(std::string(k))));
    } else {
      const Value* next = v->table().find(k);
      if (!next) throw std::runtime_error("no key " + std::string(k));
      v = next;
    }
  }
  return *v;
}

std::string text_of(std::string_view source, Span span) {
  return std::string(source.substr(span.start, span.end - span.start));
}

// ---- valid documents ---------------------------------------------------------------------------

TEST(TomlParse, StringForms) {
  struct Case {
    const char* doc;
    std::string want;
  };
  const Case cases[] = {
      {R"(s = "plain")", "plain"},
      {R"(s = "\b\t\n\f\r\"\\")", "\b\t\n\f\r\"\\"},
      {R"(s = "\e[0m")", "\x1b[0m"},
      {R"(s = "\x41\xe9\x00!")", std::string("A\xc3\xa9\0!", 5)},
      {R"(s = "\u00E9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"s = \"tab\there\"", "tab\there"},
      {R"(s = 'C:\path\*')", R"(C:\path\*)"},
      {"s = \"\"\"\nfirst\nsecond\"\"\"", "first\nsecond"},
      {"s = \"\"\"one \\\n    two \\\n\n  three\"\"\"", "one two three"},
      {"s = \"\"\"quote \"\" inside \"\"\"\"\"", "quote \"\" inside \"\""},
      {"s = '''\nraw \\n ''inside'' '''''", "raw \\n ''inside'' ''"},
      {"s = \"\"\"crlf\r\nkept\"\"\"", "crlf\r\nkept"},
      {"s = \"\"", ""},
      {"s = '''\n'''", ""},
  };
  for (const Case& c : cases) {
    Value root = parse_ok(c.doc);
    ASSERT_TRUE(at(root, {"s"}).is_string()) << c.doc;
    EXPECT_EQ(at(root, {"s"}).string(), c.want) << c.doc;
  }
}

TEST(TomlParse, Integers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::string decimal;
  };
  const Case cases[] = {
      {"0", 0, 0, "0"},
      {"+17", 17, 17, "17"},
      {"-17", -17, std::nullopt, "-17"},
      {"-0", 0, 0, "0"},
      {"1_000_000", 1000000, 1000000, "1000000"},
      {"0xDEAD_beef", 0xdeadbeef, 0xdeadbeef, "3735928559"},
      {"0o755", 0755, 0755, "493"},
      {"0b1101", 13, 13, "13"},
      {"9223372036854775807", INT64_MAX, INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", INT64_MIN, std::nullopt, "-9223372036854775808"},
      {"18446744073709551615", std::nullopt, UINT64_MAX, "18446744073709551615"},
      {"0xffffffffffffffff", std::nullopt, UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", std::nullopt, std::nullopt, "18446744073709551616"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("n = ") + c.text;
    Value root = parse_ok(doc);
    const Value& v = at(root, {"n"});
    ASSERT_TRUE(v.is_integer()) << c.text;
    EXPECT_EQ(v.integer().text, c.text);
    EXPECT_EQ(v.integer().to_i64(), c.i64) << c.text;
    EXPECT_EQ(v.integer().to_u64(), c.u64) << c.text;
    EXPECT_EQ(v.integer().decimal(), c.decimal) << c.text;
    EXPECT_FALSE(v.integer().overflow);
  }
  // Past the 128-bit ranges the parse still succeeds; readers report the overflow.
  for (const char* big :
       {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
        "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
    Value root = parse_ok(std::string("n = ") + big);
    EXPECT_TRUE(at(root, {"n"}).integer().overflow) << big;
  }
  Value root = parse_ok(
      "a = 340282366920938463463374607431768211455\nb = -170141183460469231731687303715884105728");
  EXPECT_FALSE(at(root, {"a"}).integer().overflow);
  EXPECT_FALSE(at(root, {"b"}).integer().overflow);
}

TEST(TomlParse, Floats) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"1.5", 1.5},       {"-0.0", -0.0},
      {"+1e10", 1e10},    {"6.626e-34", 6.626e-34},
      {"1E+0_2", 100.0},  {"3_1.4_1", 31.41},
      {"5e-324", 5e-324}, {"1e-400", 0.0},
      {"0e5", 0.0},       {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    Value root = parse_ok(std::string("f = ") + c.text);
    const Value& v = at(root, {"f"});
    ASSERT_TRUE(v.is_float()) << c.text;
    EXPECT_EQ(v.floating().value, c.want) << c.text;
    EXPECT_EQ(std::signbit(v.floating().value), std::signbit(c.want)) << c.text;
    EXPECT_FALSE(v.floating().overflow) << c.text;
  }
  Value root = parse_ok("a = inf\nb = -inf\nc = nan\nd = +nan\ne = 1e400\nf = -1.5e309");
  EXPECT_EQ(at(root, {"a"}).floating().value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(at(root, {"b"}).floating().value, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(at(root, {"c"}).floating().value));
  EXPECT_TRUE(std::isnan(at(root, {"d"}).floating().value));
  EXPECT_FALSE(at(root, {"a"}).floating().overflow);
  EXPECT_TRUE(at(root, {"e"}).floating().overflow);
  EXPECT_TRUE(at(root, {"f"}).floating().overflow);
}

TEST(TomlParse, DateTimes) {
  struct Case {
    const char* text;
    bool date, time, offset;
    const char* normal;
  };
  const Case cases[] = {
      {"1979-05-27T07:32:00Z", true, true, true, "1979-05-27T07:32:00Z"},
      {"1979-05-27t07:32:00z", true, true, true, "1979-05-27T07:32:00Z"},
      {"1979-05-27 00:32:00.999999-07:00", true, true, true, "1979-05-27T00:32:00.999999-07:00"},
      {"1979-05-27T07:32:00.1234567891+05:30", true, true, true,
       "1979-05-27T07:32:00.123456789+05:30"},
      {"1979-05-27T07:32Z", true, true, true, "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00", true, true, false, "1979-05-27T07:32:00"},
      {"1979-05-27T07:32", true, true, false, "1979-05-27T07:32:00"},
      {"1979-05-27", true, false, false, "1979-05-27"},
      {"2024-02-29", true, false, false, "2024-02-29"},
      {"07:32:00", false, true, false, "07:32:00"},
      {"07:32", false, true, false, "07:32:00"},
      {"00:32:00.500", false, true, false, "00:32:00.5"},
      {"23:59:60", false, true, false, "23:59:60"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("d = ") + c.text + " # note";
    Value root = parse_ok(doc);
    const Value& v = at(root, {"d"});
    ASSERT_TRUE(v.is_datetime()) << c.text;
    EXPECT_EQ(v.datetime().date.has_value(), c.date) << c.text;
    EXPECT_EQ(v.datetime().time.has_value(), c.time) << c.text;
    EXPECT_EQ(v.datetime().offset.has_value(), c.offset) << c.text;
    EXPECT_EQ(v.datetime().to_string(), c.normal) << c.text;
    EXPECT_EQ(text_of(doc, v.span()), c.text);
  }
  // A date followed by a blank and no time is a date alone.
  Value root = parse_ok("d = [1979-05-27 , 1979-05-28]");
  EXPECT_EQ(at(root, {"d", "1"}).datetime().to_string(), "1979-05-28");
}

TEST(TomlParse, TablesKeysAndArrays) {
  const std::string doc = R"(# top
title = "x"
"quoted key" = 1
'lit.key' = 2
site."google.com".up = true
a.b.c = 3
a.b.d = 4
bool = false

[server]
ip = "10.0.0.1"
[server.limits.cpu]
max = 2

[[fruit]]
name = "apple"
[fruit.physical]
color = "red"
[[fruit.variety]]
name = "red delicious"
[[fruit.variety]]
name = "granny smith"

[[fruit]]
name = "banana"

[dotted]
x.y = 1
[dotted.x.z]
w = 2
)";
  Value root = parse_ok(doc);
  EXPECT_EQ(at(root, {"quoted key"}).integer().decimal(), "1");
  EXPECT_EQ(at(root, {"lit.key"}).integer().decimal(), "2");
  EXPECT_TRUE(at(root, {"site", "google.com", "up"}).boolean());
  EXPECT_EQ(at(root, {"a", "b", "d"}).integer().decimal(), "4");
  EXPECT_EQ(at(root, {"server", "limits", "cpu", "max"}).integer().decimal(), "2");
  EXPECT_EQ(at(root, {"fruit"}).array().size(), 2u);
  EXPECT_EQ(at(root, {"fruit", "0", "physical", "color"}).string(), "red");
  EXPECT_EQ(at(root, {"fruit", "0", "variety", "1", "name"}).string(), "granny smith");
  EXPECT_EQ(at(root, {"fruit", "1", "name"}).string(), "banana");
  EXPECT_EQ(at(root, {"dotted", "x", "z", "w"}).integer().decimal(), "2");

  // Document order and ascending byte order of keys.
  std::vector<std::string> doc_order, byte_order;
  for (const Entry& e : root.table().entries()) doc_order.push_back(e.key);
  for (const Entry* e : root.table().sorted()) byte_order.push_back(e->key);
  EXPECT_EQ(doc_order, (std::vector<std::string>{"title", "quoted key", "lit.key", "site", "a",
                                                 "bool", "server", "fruit", "dotted"}));
  EXPECT_EQ(byte_order, (std::vector<std::string>{"a", "bool", "dotted", "fruit", "lit.key",
                                                  "quoted key", "server", "site", "title"}));

  // Spans: keys and values by their text, header tables by their header, the root empty at 0.
  EXPECT_EQ(root.span(), (Span{0, 0}));
  EXPECT_EQ(text_of(doc, root.table().find_entry("quoted key")->key_span), "\"quoted key\"");
  EXPECT_EQ(text_of(doc, at(root, {"title"}).span()), "\"x\"");
  EXPECT_EQ(text_of(doc, at(root, {"server"}).span()), "[server]");
  EXPECT_EQ(text_of(doc, at(root, {"fruit", "1"}).span()), "[[fruit]]");
  EXPECT_EQ(text_of(doc, at(root, {"fruit"}).span()), "[[fruit]]");
  EXPECT_EQ(text_of(doc, at(root, {"fruit", "0", "physical"}).span()), "[fruit.physical]");
}

TEST(TomlParse, InlineTablesAndArraysAcrossLines) {
  const std::string doc =
      "point = { x = 1, y = 2 }\n"
      "multi = {\n"
      "  # a comment\n"
      "  a = 1,\n"
      "  b.c = \"two\",\n"
      "  nested = { deep = [1, [2, 3]] },\n"
      "}\n"
      "empty = {}\n"
      "arr = [\n  1, # one\n  'two',\n  { k = 3 },\n]\n"
      "mixed = [ [ ], [1.5, true], \"s\" ]\n";
  Value root = parse_ok(doc);
  EXPECT_EQ(at(root, {"point", "y"}).integer().decimal(), "2");
  EXPECT_EQ(at(root, {"multi", "b", "c"}).string(), "two");
  EXPECT_EQ(at(root, {"multi", "nested", "deep", "1", "1"}).integer().decimal(), "3");
  EXPECT_TRUE(at(root, {"empty"}).table().empty());
  EXPECT_EQ(at(root, {"arr"}).array().size(), 3u);
  EXPECT_EQ(at(root, {"arr", "2", "k"}).integer().decimal(), "3");
  EXPECT_TRUE(at(root, {"mixed", "0"}).array().empty());
  EXPECT_EQ(text_of(doc, at(root, {"point"}).span()), "{ x = 1, y = 2 }");
  EXPECT_EQ(text_of(doc, at(root, {"mixed", "1"}).span()), "[1.5, true]");
}

TEST(TomlParse, LeadingByteOrderMarkAndCrlf) {
  Value root = parse_ok("\xEF\xBB\xBFkey = 1\r\n[t]\r\nx = 'y' # c\r\n");
  EXPECT_EQ(at(root, {"t", "x"}).string(), "y");
}

// ---- invalid documents -------------------------------------------------------------------------

TEST(TomlParse, SyntaxErrors) {
  struct Case {
    std::string doc;
    std::string message;
    std::string at;  // the text the span covers
  };
  const std::vector<Case> cases = {
      {"a = 1\na = 2", "duplicate key", "a"},
      {"a.b = 1\na.b = 2", "duplicate key", "b"},
      {"a = 1\na.b = 2", "duplicate key", "a"},
      {"[t]\nx = 1\n[t]", "duplicate key", "t"},
      {"a.b = 1\n[a]", "duplicate key", "a"},
      {"[a.b]\n[a]\nb.c = 1", "duplicate key", "b"},
      {"[a]\n[[a]]", "duplicate key", "a"},
      {"[[a]]\n[a]", "duplicate key", "a"},
      {"a = []\n[[a]]", "duplicate key", "a"},
      {"a = {}\n[a]", "duplicate key", "a"},
      {"a = { b = 1 }\na.c = 2", "duplicate key", "a"},
      {"a = { b = 1, b = 2 }", "duplicate key", "b"},
      {"[a]\nb = { c = 1 }\n[a.b.d]", "duplicate key", "b"},
      {"s = \"bad \\q escape\"", "invalid escape sequence", "\\q"},
      {"s = \"\\x4\"", "invalid escape sequence, expected 2 hexadecimal digits after `\\x`",
       "\\x4\""},
      {"s = \"\\uD800\"", "invalid unicode scalar value in escape sequence", "\\uD800"},
      {"s = \"\\U00110000\"", "invalid unicode scalar value in escape sequence", "\\U00110000"},
      {"s = \"open\nx = 1", "unterminated string, expected `\"`", "\"open"},
      {"s = 'open", "unterminated literal string, expected `'`", "'open"},
      {"s = \"\"\"never closed", "unterminated multi-line string, expected `\"\"\"`", "\"\"\""},
      {"s = \"a\x01"
       "b\"",
       "invalid control character U+0001 in string", "\x01"},
      {"s = \"a\x7f\"", "invalid control character U+007F in string", "\x7f"},
      {"# bell \x07\n", "invalid control character U+0007 in comment", "\x07"},
      {"\"\"\"k\"\"\" = 1", "multi-line strings are not allowed as keys", "\""},
      {"n = 012", "invalid integer `012`, leading zeros are not allowed", "012"},
      {"n = 1__0", "invalid integer `1__0`", "1__0"},
      {"n = 0x", "invalid integer `0x`", "0x"},
      {"n = +0x10", "invalid integer `+0x10`", "+0x10"},
      {"f = 1.", "invalid float `1.`", "1."},
      {"f = .5", "unexpected `.`, expected a value", "."},
      {"f = 1e", "invalid float `1e`", "1e"},
      {"f = infinity", "invalid value `infinity`", "infinity"},
      {"b = truth", "invalid value `truth`", "truth"},
      {"d = 2021-02-29", "invalid date `2021-02-29`", "2021-02-29"},
      {"d = 1979-13-01", "invalid date `1979-13-01`", "1979-13-01"},
      {"d = 24:00:00", "invalid time `24:00:00`", "24:00:00"},
      {"d = 07:32:00Z", "invalid time `07:32:00Z`", "07:32:00Z"},
      {"d = 1979-05-27T07:32:00+25:00", "invalid date-time `1979-05-27T07:32:00+25:00`",
       "1979-05-27T07:32:00+25:00"},
      {"key value", "unexpected `v`, expected `=`", "v"},
      {"key = ", "unexpected end of input, expected a value", ""},
      {"key =\nother = 1", "unexpected newline, expected a value", "\n"},
      {"a = 1 b = 2", "unexpected `b`, expected newline or end of input", "b"},
      {"= 1", "unexpected `=`, expected a key", "="},
      {"[table", "unexpected end of input, expected `]`", ""},
      {"[[aot]\n", "unexpected `]`, expected `]]`", "]"},
      {"a = [1, 2", "unclosed array, expected `]`", "["},
      {"a = [1 2]", "unexpected `2`, expected `,` or `]`", "2"},
      {"a = { x = 1 y = 2 }", "unexpected `y`, expected `,` or `}`", "y"},
      {"a = { x = 1", "unclosed inline table, expected `}`", "{"},
      {"a = 1\rb = 2", "unexpected control character U+000D, expected newline or end of input",
       "\r"},
      {"k = \"\xff\"", "invalid UTF-8", "\xff"},
      {"k = \"\xed\xa0\x80\"", "invalid UTF-8", "\xed"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    const Fault* f = fault_of(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message, c.message) << c.doc;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(text_of(c.doc, f->span), c.at) << c.doc;
  }
}

TEST(TomlParse, DuplicateKeyPointsAtTheSecondDefinition) {
  const std::string doc = "name = \"a\"\n[x]\nname = 1\nname = 2\n";
  auto r = parse(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fault_of(r.error())->span, (Span{24, 28}));
}

TEST(TomlParse, NestingLimit) {
  auto nested = [](std::size_t n, char open, char close, std::string inner) {
    std::string s = "a = ";
    for (std::size_t i = 0; i < n; ++i) s += open == '{' ? "{ b = " : std::string(1, open);
    s += inner;
    for (std::size_t i = 0; i < n; ++i) s += open == '{' ? " }" : std::string(1, close);
    return s;
  };
  // The root is level 0; a value's containers may reach level 128.
  EXPECT_TRUE(parse(nested(kMaxDepth, '[', ']', "1")).ok());
  EXPECT_TRUE(parse(nested(kMaxDepth, '{', '}', "1")).ok());
  for (const std::string& doc :
       {nested(kMaxDepth + 1, '[', ']', "1"), nested(kMaxDepth + 1, '{', '}', "1"),
        std::string(200000, '['), "a = " + std::string(200000, '['),
        nested(100000, '{', '}', "1")}) {
    auto r = parse(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message() == "nesting deeper than 128 levels" ||
                r.error().message().rfind("unexpected", 0) == 0)
        << r.error().message();
  }
  auto r = parse("a = " + std::string(100000, '['));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nesting deeper than 128 levels");

  std::string dotted, header = "[";
  for (std::size_t i = 0; i < 200; ++i) {
    dotted += (i ? ".k" : "k");
    header += (i ? ".k" : "k");
  }
  for (const std::string& doc : {dotted + " = 1", header + "]", "[" + header + "]]"}) {
    auto e = parse(doc);
    ASSERT_FALSE(e.ok()) << doc.substr(0, 20);
    EXPECT_EQ(e.error().message(), "nesting deeper than 128 levels");
  }
}

// ---- rendering ---------------------------------------------------------------------------------

TEST(TomlRender, FiveLines) {
  struct Case {
    std::string source;
    Span span;
    std::string want;
  };
  std::string ten_lines;
  for (int i = 1; i < 10; ++i)
    ten_lines += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  ten_lines += "schema = \"1\"\n";
  const std::vector<Case> cases = {
      // An empty text: line 1, column 1, an empty source line and a single caret.
      {"", Span{0, 0}, "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmsg\n"},
      // A missing field in the document points at the empty span at offset 0.
      {"session = \"s\"\n", Span{0, 0},
       "TOML parse error at line 1, column 1\n  |\n1 | session = \"s\"\n  | ^\nmsg\n"},
      {"schema = -1\n", Span{9, 11},
       "TOML parse error at line 1, column 10\n  |\n1 | schema = -1\n  |          ^^\nmsg\n"},
      // Two-digit line numbers widen the gutter.
      {ten_lines, Span{ten_lines.size() - 4, ten_lines.size() - 1},
       "TOML parse error at line 10, column 10\n   |\n10 | schema = \"1\"\n   |          "
       "^^^\nmsg\n"},
      // Carets stop at the end of the line the span starts in.
      {"s = \"\"\"a\nb\"\"\"\n", Span{4, 13},
       "TOML parse error at line 1, column 5\n  |\n1 | s = \"\"\"a\n  |     ^^^^\nmsg\n"},
      // Columns count characters before the span.
      {"k\xc3\xa9y = [1]\n", Span{7, 10},
       "TOML parse error at line 1, column 7\n  |\n1 | k\xc3\xa9y = [1]\n  |       ^^^\nmsg\n"},
      // A span starting at a character of several bytes counts bytes instead.
      {"k = \"x\" \xc3\xa9\n", Span{8, 10},
       "TOML parse error at line 1, column 9\n  |\n1 | k = \"x\" \xc3\xa9\n  |         ^^\nmsg\n"},
      // Carets count bytes even where the column counts characters.
      {"a = [\"\xc3\xa9\", \"\"\"x\ny\"\"\"]\n", Span{11, 25},
       "TOML parse error at line 1, column 11\n  |\n1 | a = [\"\xc3\xa9\", \"\"\"x\n  |"
       "           ^^^^\nmsg\n"},
      // A CR LF line end is not part of the line: not shown, not underlined.
      {"a = 1\r\nb = x\r\n", Span{9, 13},
       "TOML parse error at line 2, column 3\n  |\n2 | b = x\n  |   ^^^\nmsg\n"},
      // A CR that ends no line stays.
      {"a = \r", Span{4, 5},
       "TOML parse error at line 1, column 5\n  |\n1 | a = \r\n  |     ^\nmsg\n"},
      // At the end of a text ending in a line feed: still its last line.
      {"a = \n", Span{5, 5},
       "TOML parse error at line 1, column 6\n  |\n1 | a = \n  |      ^\nmsg\n"},
      {"x = 1\ny = ", Span{10, 10},
       "TOML parse error at line 2, column 5\n  |\n2 | y = \n  |     ^\nmsg\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source, c.span, "msg"), c.want) << c.source;
}

TEST(TomlRender, ParserErrorRendersWithItsSpan) {
  const std::string doc = "[observer]\nid = \"x\"\nid = \"y\"\n";
  auto r = parse(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(render(doc, r.error()),
            "TOML parse error at line 3, column 1\n  |\n3 | id = \"y\"\n  | ^^\nduplicate key\n");
  EXPECT_EQ(render(doc, Error("plain")), "plain\n");
}

// ---- typed reading -----------------------------------------------------------------------------

TEST(TomlRead, Describe) {
  struct Case {
    const char* value;
    const char* found;
  };
  const Case cases[] = {
      {R"("full")", R"(string "full")"},
      {R"("q\"b\\c\td\n\u0001\u009f")", R"(string "q\"b\\c\td\n\u{1}\u{9f}")"},
      {"-1", "integer `-1`"},
      {"0xff", "integer `255`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1180591620717411303424", "integer `1180591620717411303424` as i128"},
      {"-9223372036854775809", "integer `-9223372036854775809` as i128"},
      {"170141183460469231731687303715884105728",
       "integer `170141183460469231731687303715884105728` as u128"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-2.5e-3", "floating point `-0.0025`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"0.1", "floating point `0.1`"},
      {"-0.0", "floating point `-0.0`"},
      {"inf", "floating point `inf`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `NaN`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {"07:32:00", "map"},
  };
  for (const Case& c : cases) {
    Value root = parse_ok(std::string("v = ") + c.value);
    EXPECT_EQ(describe(at(root, {"v"})), c.found) << c.value;
  }
}

TEST(TomlRead, ScalarReaders) {
  struct Case {
    const char* kind;  // u32, u64, i64, bool, string
    const char* value;
    std::string message;  // empty when the read succeeds
  };
  const std::vector<Case> cases = {
      {"u32", "4294967295", ""},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "1180591620717411303424",
       "invalid value: integer `1180591620717411303424` as i128, expected u32"},
      {"u32", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"u32", "\"1\"", "invalid type: string \"1\", expected u32"},
      {"u32", "1979-05-27", "invalid type: map, expected u32"},
      {"u32", "1234567890123456789012345678901234567890", "integer number overflowed"},
      {"u32", "1e400", "floating-point number overflowed"},
      {"u64", "18446744073709551615", ""},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "18446744073709551616",
       "invalid value: integer `18446744073709551616` as i128, expected u64"},
      {"bool", "true", ""},
      {"bool", "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"string", "'x'", ""},
      {"string", "07:32:00", "invalid type: map, expected a string"},
      {"string", "[\"a\"]", "invalid type: sequence, expected a string"},
      {"string", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("v = ") + c.value;
    Value root = parse_ok(doc);
    const Value& v = at(root, {"v"});
    std::string kind = c.kind;
    std::optional<Error> err;
    if (kind == "u32") {
      auto r = read_u32(v);
      if (!r.ok())
        err = r.error();
      else
        EXPECT_EQ(std::to_string(*r), c.value);
    } else if (kind == "u64") {
      auto r = read_u64(v);
      if (!r.ok())
        err = r.error();
      else
        EXPECT_EQ(std::to_string(*r), c.value);
    } else if (kind == "bool") {
      auto r = read_bool(v);
      if (!r.ok())
        err = r.error();
      else
        EXPECT_TRUE(*r);
    } else {
      auto r = read_string(v);
      if (!r.ok())
        err = r.error();
      else
        EXPECT_EQ(*r, "x");
    }
    if (c.message.empty()) {
      EXPECT_FALSE(err.has_value()) << c.value << ": " << (err ? err->message() : "");
    } else {
      ASSERT_TRUE(err.has_value()) << c.value;
      EXPECT_EQ(err->message(), c.message);
      EXPECT_EQ(fault_of(*err)->span, v.span()) << c.value;
    }
  }
  Value root = parse_ok("f = 2\ng = 2.5");
  EXPECT_EQ(*read_f64(at(root, {"f"})), 2.0);
  EXPECT_EQ(*read_f64(at(root, {"g"})), 2.5);
}

TEST(TomlRead, CheckNumbersWalksSkippedValues) {
  const std::string doc =
      "[skip]\nz = 1e400\na = [1, { b = 1234567890123456789012345678901234567890 }]\n";
  Value root = parse_ok(doc);
  auto r = check_numbers(root);
  ASSERT_FALSE(r.ok());
  // Keys in ascending order: "a" is walked before "z".
  EXPECT_EQ(r.error().message(), "integer number overflowed");
  EXPECT_EQ(text_of(doc, fault_of(r.error())->span), "1234567890123456789012345678901234567890");
  EXPECT_TRUE(check_numbers(parse_ok("a = [1, 2.5, inf, 18446744073709551615]")).ok());
}

TEST(TomlRead, UnitEnum) {
  const std::string_view names[] = {"local", "vm", "browser"};
  struct Case {
    const char* value;
    std::string message;  // empty: reads as vm
    const char* at;
  };
  const std::vector<Case> cases = {
      {"\"vm\"", "", ""},
      {"{ vm = {} }", "", ""},
      {"{ vm = [] }", "", ""},
      {"\"Local\"", "unknown variant `Local`, expected one of `local`, `vm`, `browser`",
       "\"Local\""},
      {"{ Vm = {} }", "unknown variant `Vm`, expected one of `local`, `vm`, `browser`", "Vm"},
      {"{}", "wanted exactly 1 element, found 0 elements", "{}"},
      {"{ vm = {}, local = {} }", "wanted exactly 1 element, more than 1 element",
       "{ vm = {}, local = {} }"},
      {"{ Nope = 1, vm = {} }", "wanted exactly 1 element, more than 1 element",
       "{ Nope = 1, vm = {} }"},
      {"{ vm = { x = 1 } }", "expected empty table", "{ x = 1 }"},
      {"{ vm = [1] }", "expected empty array", "[1]"},
      {"{ vm = \"s\" }", "expected table, found string", "\"s\""},
      {"{ vm = 1 }", "expected table, found integer", "1"},
      {"{ vm = 1.5 }", "expected table, found float", "1.5"},
      {"{ vm = true }", "expected table, found boolean", "true"},
      {"{ vm = 1979-05-27 }", "expected table, found datetime", "1979-05-27"},
      {"1", "wanted string or table", "1"},
      {"true", "wanted string or table", "true"},
      {"[]", "wanted string or table", "[]"},
      {"07:32:00", "wanted string or table", "07:32:00"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("v = ") + c.value;
    Value root = parse_ok(doc);
    auto r = read_unit_enum(at(root, {"v"}), names);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, 1u);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(text_of(doc, fault_of(r.error())->span), c.at) << c.value;
    }
  }
  // The table of a variant that exists only through headers spans the first header naming it.
  const std::string doc = "[source.git]\nurl = 'u'\n[source.path]\npath = 'p'\n";
  Value root = parse_ok(doc);
  auto r = single_entry(at(root, {"source"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text_of(doc, fault_of(r.error())->span), "[source.git]");
}

TEST(TomlRead, MessagesForRecords) {
  const std::string_view one[] = {"match"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view four[] = {"match", "emit", "extract", "decode"};
  EXPECT_EQ(one_of(one), "`match`");
  EXPECT_EQ(one_of(two), "`a` or `b`");
  EXPECT_EQ(one_of(four), "one of `match`, `emit`, `extract`, `decode`");
  EXPECT_EQ(unknown_field(Span{}, "Emit", four).message(),
            "unknown field `Emit`, expected one of `match`, `emit`, `extract`, `decode`");
  EXPECT_EQ(unknown_variant(Span{}, "x", {}).message(),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(missing_field(Span{3, 4}, "id").message(), "missing field `id`");
  EXPECT_EQ(fault_of(missing_field(Span{3, 4}, "id"))->span, (Span{3, 4}));
  EXPECT_EQ(invalid_length(Span{}, 0, "struct ObserverSpec with 4 elements").message(),
            "invalid length 0, expected struct ObserverSpec with 4 elements");
  Value root = parse_ok("[observer]\nid = 'x'");
  EXPECT_EQ(invalid_type(at(root, {"observer"}), "a sequence").message(),
            "invalid type: map, expected a sequence");
}

TEST(TomlRead, ToJson) {
  const std::string doc = R"(b = "x"
a = 1
big = 18446744073709551615
neg = -5
f = 2.5
pinf = inf
nan = nan
t = true
when = 1979-05-27T07:32:00-08:00
arr = [1, "two", [3]]
[tab]
z = 1
y = { q = 07:32 }
)";
  Value root = parse_ok(doc);
  auto j = to_json(root);
  ASSERT_TRUE(j.ok()) << j.error().message();
  nlohmann::json want = nlohmann::json::parse(R"({
    "a": 1, "arr": [1, "two", [3]], "b": "x", "big": 18446744073709551615, "f": 2.5,
    "nan": null, "neg": -5, "pinf": null, "t": true,
    "tab": {"y": {"q": {"$__toml_private_datetime": "07:32:00"}}, "z": 1},
    "when": {"$__toml_private_datetime": "1979-05-27T07:32:00-08:00"}})");
  EXPECT_EQ(*j, want);
  EXPECT_TRUE(j->at("big").is_number_unsigned());
  EXPECT_TRUE(j->at("neg").is_number_integer());
  EXPECT_EQ(j->dump(), want.dump());  // keys in byte order

  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"v = 18446744073709551616", "JSON number out of range"},
           {"v = -9223372036854775809", "JSON number out of range"},
           {"v = [1, 1e400]", "floating-point number overflowed"},
           {"v = { a = 1234567890123456789012345678901234567890 }", "integer number overflowed"}}) {
    auto r = to_json(at(parse_ok(text), {"v"}));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

// ---- writing -----------------------------------------------------------------------------------

TEST(TomlWrite, StringFormsReadBack) {
  struct Case {
    std::string text;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"tab\tinside", "\"tab\tinside\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"C:\\dir", "'C:\\dir'"},
      {"it's \"x\"", "\"\"\"\nit's \"x\"\"\"\""},
      {"line one\nline two", "\"\"\"\nline one\nline two\"\"\""},
      {"\nstarts with a newline", "\"\"\"\n\nstarts with a newline\"\"\""},
      {"ends in quotes \"\"", "'ends in quotes \"\"'"},
      {"both ' and \"\"", "\"\"\"\nboth ' and \"\"\"\"\""},
      {"back\\slash\nand newline", "'''\nback\\slash\nand newline'''"},
      {"three \"\"\" quotes\nand '", "'''\nthree \"\"\" quotes\nand ''''"},
      {"bell\x07", "\"bell\\u0007\""},
      {"esc\x1b[0m and 'q' \"d\"", "\"esc\\u001B[0m and 'q' \\\"d\\\"\""},
      {"crlf\r\nline", "\"\"\"\ncrlf\\r\nline\"\"\""},
      {"cr\ronly", "\"cr\\ronly\""},
      {"ml\nwith \\ and ''' and \"\"\"", "\"\"\"\nml\nwith \\\\ and ''' and \\\"\\\"\\\"\"\"\""},
      {"del\x7f", "\"del\\u007F\""},
      {"unicode \xc3\xa9\xe2\x82\xac", "\"unicode \xc3\xa9\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    std::string form = write_string(c.text);
    EXPECT_EQ(form, c.form) << c.text;
    Value root = parse_ok("s = " + form);
    EXPECT_EQ(at(root, {"s"}).string(), c.text) << form;
    // As array elements and inline-table members too.
    Value again =
        parse_ok("a = " + write_array({form, form}) + "\nt = " + write_inline_table({{"k", form}}));
    EXPECT_EQ(at(again, {"a", "1"}).string(), c.text);
    EXPECT_EQ(at(again, {"t", "k"}).string(), c.text);
  }
}

TEST(TomlWrite, KeysReadBack) {
  struct Case {
    std::string key;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"plain_key-1", "plain_key-1"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"dotted.key", "\"dotted.key\""},
      {"$__toml_private_datetime", "\"$__toml_private_datetime\""},
      {"say \"x\"", "'say \"x\"'"},
      {"both ' \"", "\"both ' \\\"\""},
      {"new\nline", "\"new\\nline\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_key(c.key), c.form);
    Value root = parse_ok(write_key_path({"outer", c.key}) + " = 1");
    EXPECT_NE(root.table().find("outer")->table().find(c.key), nullptr) << c.form;
  }
}

TEST(TomlWrite, FloatsReadBack) {
  struct Case {
    double value;
    const char* form;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {1e-7, "1e-07"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_float(c.value), c.form);
    Value root = parse_ok(std::string("f = ") + write_float(c.value));
    EXPECT_EQ(at(root, {"f"}).floating().value, c.value);
    EXPECT_EQ(std::signbit(at(root, {"f"}).floating().value), std::signbit(c.value));
  }
  EXPECT_EQ(write_float(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(TomlWrite, ArraysAndInlineTables) {
  EXPECT_EQ(write_array({}), "[]");
  EXPECT_EQ(write_array({"\"a\""}), "[\"a\"]");
  EXPECT_EQ(write_array({"\"a\"", "\"b\""}), "[\n    \"a\",\n    \"b\",\n]");
  // Four spaces at any depth of nesting.
  EXPECT_EQ(write_array({write_array({"1", "2"}), "3"}), "[\n    [\n    1,\n    2,\n],\n    3,\n]");
  EXPECT_EQ(write_inline_table({}), "{}");
  EXPECT_EQ(write_inline_table({{"a", "1"}, {"b c", "\"x\""}}), "{ a = 1, \"b c\" = \"x\" }");
}

TEST(TomlWrite, DocumentLayout) {
  DocumentWriter w;
  w.line("schema", "1");
  w.line("session", write_string("probe"));
  w.array_table({"observer"});
  w.line("id", write_string("claude-code"));
  w.table({"observer", "config"});
  w.line("a key", "true");
  w.table({"sink"});
  EXPECT_EQ(w.text(),
            "schema = 1\nsession = \"probe\"\n\n[[observer]]\nid = \"claude-code\"\n\n"
            "[observer.config]\n\"a key\" = true\n\n[sink]\n");
  Value root = parse_ok(w.text());
  EXPECT_TRUE(at(root, {"observer", "0", "config", "a key"}).boolean());
  EXPECT_TRUE(at(root, {"sink"}).table().empty());

  DocumentWriter only_table;
  only_table.table({"login"});
  only_table.line("api", write_string("https://x"));
  EXPECT_EQ(only_table.take(), "[login]\napi = \"https://x\"\n");
  EXPECT_EQ(DocumentWriter().text(), "");
}

}  // namespace
}  // namespace vq::toml
