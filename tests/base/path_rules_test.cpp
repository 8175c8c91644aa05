#include "base/text/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vq {
namespace {

constexpr PathRules kWin = PathRules::kWindows;
constexpr PathRules kPosix = PathRules::kPosix;

TEST(PathRules, CompareKeyReducesWindowsFormsToOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Work\\Proj", "c:/work/proj"},
      {"c:/work/proj", "c:/work/proj"},
      {"\\\\?\\C:\\Work", "c:/work"},
      {"//?/c:/work", "c:/work"},
      {"/?/C:/work", "c:/work"},  // the extended-length prefix once repeated slashes are merged
      {"\\\\.\\C:\\work", "c:/work"},
      {"\\\\?\\UNC\\Host\\Share\\x", "//host/share/x"},
      {"\\\\host\\share\\x", "//host/share/x"},
      {"Café", "cafÉ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_compare_key(in, kWin), want) << in;
  EXPECT_EQ(path_compare_key("C:\\Work", kPosix), "C:\\Work");
}

// Letters of other alphabets are one in either case, as Windows takes them; what Windows might
// not fold (the dotless i, a full stop, another script) keeps two names apart.
TEST(PathRules, CompareKeyFoldsTheCaseOfEuropeanLetters) {
  const std::pair<const char*, const char*> same[] = {
      {"C:/Éval/x", "c:/éval/X"},
      {"Ÿ", "ÿ"},
      {"ĳ", "Ĳ"},
      {"Ж/Ё", "ж/ё"},
      {"ΩΣ", "ωσ"},
      {"Ẁ", "ẁ"},
      {"Ａ", "ａ"},
      {"Ա", "ա"},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(path_compare_key(a, kWin), path_compare_key(b, kWin)) << a << " / " << b;
  }
  const std::pair<const char*, const char*> apart[] = {
      {"ı", "i"}, {"ſ", "s"}, {"ß", "SS"}, {"ς", "Σ"}, {"ǅ", "Ǆ"}, {"日本", "日夲"}, {"é", "e"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(path_compare_key(a, kWin), path_compare_key(b, kWin)) << a << " / " << b;
  }
  EXPECT_NE(path_compare_key("É", kPosix), path_compare_key("é", kPosix));
  // Bytes that are no UTF-8 are kept, not merged into one replacement character.
  EXPECT_EQ(path_compare_key("a\xff\xfe", kWin), "a\xff\xfe");
}

TEST(PathRules, UnderRootGivesTheOffsetInThePathAsWritten) {
  struct Case {
    const char* path;
    const char* root;
    PathRules rules;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"/ws/a", "/ws", kPosix, 4},
      {"/ws", "/ws", kPosix, 3},
      {"/WS/a", "/ws", kPosix, std::nullopt},
      {"/ws2/a", "/ws", kPosix, std::nullopt},
      {"/src/a.rs", "", kPosix, 1},
      {"z:/tmp/ws/lower_drive.py", "Z:/tmp/ws", kWin, 10},
      {"C:\\ws\\a", "c:/ws", kWin, 6},
      {"\\\\?\\C:\\ws\\a", "C:/ws", kWin, 10},
      {"C:/ws/a", "/?/C:/ws", kWin, 6},
      {"C:/x", "C:/", kWin, 3},
      {"C:/ws2", "C:/ws", kWin, std::nullopt},
      {"D:/ws/a", "C:/ws", kWin, std::nullopt},
      {"C:/éval/a.py", "C:/Éval", kWin, 9},
      {"C:/ÉVAL", "c:/éval", kWin, 8},
      {"C:/Évalx/a", "C:/Éval", kWin, std::nullopt},
      {"C:/éval/a", "C:/Éval", kPosix, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_under_root(c.path, c.root, c.rules), c.want) << c.path << " under " << c.root;
  }
}

TEST(PathRules, AbsoluteByTheSystemsForms) {
  const std::tuple<const char*, PathRules, bool> cases[] = {
      {"/a", kPosix, true},  {"C:/a", kPosix, false}, {"a/b", kPosix, false},
      {"C:\\a", kWin, true}, {"c:/a", kWin, true},    {"\\\\?\\C:\\a", kWin, true},
      {"/a", kWin, true},    {"a/b", kWin, false},    {"", kWin, false},
      {"1:/a", kWin, false},
  };
  for (const auto& [text, rules, want] : cases) {
    EXPECT_EQ(path_text_is_absolute(text, rules), want) << text;
  }
  EXPECT_EQ(path_rules_of_platform("windows-x86_64"), kWin);
  EXPECT_EQ(path_rules_of_platform("linux-x86_64"), kPosix);
}

TEST(PathRules, TrimNameEndsAsWindowsDoes) {
  const std::tuple<const char*, PathRules, const char*> cases[] = {
      {"C:\\work2.", kWin, "C:\\work2"},
      {"C:\\new \\ws", kWin, "C:\\new\\ws"},
      {"C:/a. ./b.txt", kWin, "C:/a/b.txt"},
      {"C:\\a\\..\\.\\b", kWin, "C:\\a\\..\\.\\b"},
      {"C:\\a\\", kWin, "C:\\a\\"},
      {"\\\\?\\C:\\work2.", kWin, "\\\\?\\C:\\work2."},
      {"/work2./new ", kPosix, "/work2./new "},
  };
  for (const auto& [text, rules, want] : cases) {
    EXPECT_EQ(path_trim_name_ends(text, rules), want) << text;
  }
}

// The short (8.3) names Windows makes (six letters and "~1") and Wine makes (four letters and
// "~" with three more) fit the long names they were made from, and nothing else.
TEST(PathRules, ShortNamesFitTheLongNamesTheyWereMadeFrom) {
  const struct {
    const char* short_name;
    const char* long_name;
    bool fits;
  } cases[] = {
      {"PROGRA~1", "Program Files", true},
      {"LONG~5R1.TXT", "long file name.txt", true},
      {"long~5r1.txt", "Long File Name.TXT", true},
      {"VQ-W~K2X", "vq-wine-27vakd", true},
      {"READ~1.MD", "Read me first.md", false},  // Windows keeps six letters: README~1.MD
      {"README~1.MD", "Read me first.md", true},
      {"AB~1.TXT", "a b.txt", true},
      {"A_BPLU~1", "a+b plus", true},
      {"LONGFI~1.HTM", "long file.html", true},
      {"LONGFI~1.HTM", "long file.txt", false},
      {"LONGFI~1", "long file.txt", false},
      {"MY~FILE.TXT", "my long file.txt", false},
      {"OTHER~1.TXT", "long file name.txt", false},
      {"notshort.txt", "not short.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_name_fits(c.short_name, c.long_name), c.fits)
        << c.short_name << " for " << c.long_name;
  }
  for (const char* name : {"PROGRA~1", "LONG~5R1.TXT", "A~1"}) EXPECT_TRUE(is_short_name(name));
  for (const char* name : {"~1", "A~", "LONGNAME~1", "A~1.TEXT", "A B~1", "A~1.", "plain.txt"}) {
    EXPECT_FALSE(is_short_name(name)) << name;
  }
}

}  // namespace
}  // namespace vq
