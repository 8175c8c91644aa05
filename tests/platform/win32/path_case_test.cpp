// The Windows compare key against the system's own upper-casing, the one its file system and
// its ordinal case-insensitive comparison use: every letter the key folds, it folds to the form
// Windows gives, so the key never takes two names for one that Windows keeps apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/path_rules.hpp"
#include "base/text/utf8.hpp"
#include "platform/win32/win.hpp"

namespace path_case_test {
namespace {

using vq::PathRules;

wchar_t system_upper(wchar_t c) {
  wchar_t out = c;
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &c, 1, &out, 1, nullptr, nullptr,
                      0) != 1) {
    return c;
  }
  return out;
}

TEST(PathCase, EveryLetterTheKeyFoldsWindowsFoldsTheSameWay) {
  std::vector<std::string> wrong;
  int folded = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = vq::utf8::encode(c);
    const std::string key = vq::path_compare_key(text, PathRules::kWindows);
    if (key == text) continue;
    ++folded;
    const char32_t upper = system_upper(static_cast<wchar_t>(c));
    if (key != vq::utf8::encode(upper)) wrong.push_back(text + " -> " + key);
  }
  EXPECT_GT(folded, 500);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " letters folded otherwise: " << testing::PrintToString(wrong);
}

}  // namespace
}  // namespace path_case_test
