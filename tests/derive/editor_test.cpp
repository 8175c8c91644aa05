#include "derive/editor.hpp"

#include <gtest/gtest.h>

namespace vq::derive {
namespace {

TEST(EditorPaths, PathsMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"src/a.rs", "src/a.rs", true},
      {"./src/a.rs", "src/a.rs", true},
      {"././src/a.rs", "src/a.rs", true},
      {"/w/proj/src/a.rs", "src/a.rs", true},
      {"src/a.rs", "/w/proj/src/a.rs", true},
      {"/w/proj/xsrc/a.rs", "src/a.rs", false},  // the ending starts inside a component
      {"../src/a.rs", "src/a.rs", true},         // ends with it at a slash
      {"../a.rs", "./a.rs", true},
      {"Src/a.rs", "src/a.rs", false},
      {"src\\a.rs", "src/a.rs", false},
      {"a/", "", true},  // an empty text matches only a text ending in a slash
      {"a", "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editor::paths_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  }
}

TEST(EditorPaths, NormalizePath) {
  struct Case {
    const char* path;
    std::optional<std::string_view> root;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\work\\proj\\src\\a.rs", "C:/work/proj", "src/a.rs"},
      {"./src/a.rs", "C:/work/proj", "src/a.rs"},
      {"C:/work/proj", "C:/work/proj", "C:/work/proj"},
      {"/src/a.rs", "", "src/a.rs"},
      {"/src/a.rs", std::nullopt, "/src/a.rs"},
      {"././", std::nullopt, std::nullopt},
      {"C:/work/proj/", "C:/work/proj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::normalize_path(c.path, c.root), c.want) << c.path;
}

}  // namespace
}  // namespace vq::derive
