#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::utf8 {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF
      {"\xEE\x80\x80", true},          // U+E000
      {std::string("a\0b", 3), true},  // NUL is a scalar value
      {"\x80", false},                 // lone continuation
      {"\xC0\xAF", false},             // overlong "/"
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xF0\x80\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"caf\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"\xE2\x82x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, InvalidAtIsTheStartOfTheFirstBadSequence) {
  const std::string npos_text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(invalid_at(npos_text), std::string_view::npos);
  EXPECT_EQ(invalid_at("caf\xC3\xA9\xFF"), 5u);
  EXPECT_EQ(invalid_at("ab\xE2\x82x\x80"), 2u);       // truncated: its lead byte
  EXPECT_EQ(invalid_at("\xC3\xA9\xED\xA0\x80"), 2u);  // surrogate
  EXPECT_EQ(invalid_at("x\xE2\x82"), 1u);             // cut at the end
  // Plain ASCII is passed over a word at a time: a bad byte is found wherever it falls.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(invalid_at(text), at);
    text[at] = '\xC3';  // a lead byte whose sequence the ASCII after it breaks
    EXPECT_EQ(invalid_at(text), at);
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"hello", "hello"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80"
       "b",
       "a" + kFffd + "b"},
      // A truncated three-byte sequence is one subpart.
      {"\xE2\x82"
       "a",
       kFffd + "a"},
      // Each byte of an overlong or surrogate form is its own subpart.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      // The standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80\xF0", "\xF0\x9F\x98\x80" + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(valid(lossy(c.in)));
    EXPECT_EQ(count_scalars(c.in), count_scalars(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeAndCount) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z";
  std::vector<char32_t> got;
  std::size_t pos = 0;
  char32_t c;
  while (next(s, pos, c)) got.push_back(c);
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, kReplacement, U'z'}));
  EXPECT_EQ(count_scalars(s), 6u);
  EXPECT_EQ(count_scalars(""), 0u);

  Decoded d = decode("\xE2\x82\xAC!");
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.scalar, 0x20ACu);
  EXPECT_EQ(d.length, 3u);
  d = decode("\xE2\x82!");
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 2u);
  EXPECT_EQ(decode("").length, 0u);
}

TEST(Utf8, AppendEncodes) {
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    const std::string s = encode(c);
    Decoded d = decode(s);
    EXPECT_TRUE(d.valid) << static_cast<uint32_t>(c);
    EXPECT_EQ(d.scalar, c);
    EXPECT_EQ(d.length, s.size());
  }
  EXPECT_EQ(encode(0xD800), kFffd);
  EXPECT_EQ(encode(0x110000), kFffd);
  std::string out = "x";
  append(out, 0xE9);
  EXPECT_EQ(out, "x\xC3\xA9");
}

TEST(Utf8, WhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c :
       {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x41}) {
    EXPECT_FALSE(is_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(trim(" \t\xE3\x80\x80hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(trim_start("\xE2\x80\x83x "), "x ");
  EXPECT_EQ(trim_end(" x\xE2\x80\xA8"), " x");
  EXPECT_EQ(trim_end("x\x80"), "x\x80");  // an invalid tail is not white space
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, FirstScalarsCutsBetweenCharacters) {
  EXPECT_EQ(first_scalars("a\xC3\xA9"
                          "b",
                          2),
            "a\xC3\xA9");
  EXPECT_EQ(first_scalars("\x80xy", 2), "\x80x");  // an invalid byte counts as one
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(Utf8ReplaceControls, OneLinePlacesGetABlankForTabAndLineFeed) {
  EXPECT_EQ(replace_controls_one_line("Eve\nMallory\tx"), "Eve Mallory x");
  EXPECT_EQ(replace_controls_one_line("AB\r\nCD"), "AB\xef\xbf\xbd CD");
  EXPECT_EQ(replace_controls_one_line("\xc2\x85é"), "\xef\xbf\xbdé");
  // Escaped where recorded text must not pass for the report's own lines.
  EXPECT_EQ(escape_controls("x.py\nok\t\r\x1b[2J\xc2\x85é\xff"),
            "x.py\\nok\\t\\r\\u{1b}[2J\\u{85}é\xef\xbf\xbd");
}

}  // namespace
}  // namespace vq::utf8

namespace vq::utf8 {
namespace {

TEST(Utf8ReplaceControls, KeepsTabAndLineFeedOnly) {
  EXPECT_EQ(replace_controls("a\tb\nc"), "a\tb\nc");
  EXPECT_EQ(replace_controls("\x1b[31mred\r\x7f"), "\xef\xbf\xbd[31mred\xef\xbf\xbd\xef\xbf\xbd");
  // C1 controls (U+0085, U+009B) and bytes that are not UTF-8.
  EXPECT_EQ(replace_controls("\xc2\x85\xc2\x9b\xff é"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd é");
}

}  // namespace
}  // namespace vq::utf8
