#include "derive/edited_paths.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::derive::summary {
namespace edited_paths_test {
namespace {

using Paths = std::vector<std::string>;
using nlohmann::json;

TEST(EditedPaths, EditTools) {
  struct Case {
    const char* tool;
    json input;
    Paths want;
  } cases[] = {
      {"Edit", {{"file_path", "a.rs"}}, {"a.rs"}},
      {"Write", {{"file_path", "a.rs"}, {"notebook_path", "n.ipynb"}}, {"a.rs", "n.ipynb"}},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, {"n.ipynb"}},
      {"MultiEdit",
       {{"file_path", "a.rs"},
        {"edits", {{{"file_path", "a.rs"}}, {{"file_path", "a.rs"}}, {{"file_path", "a.rs"}}}}},
       {"a.rs"}},
      {"MultiEdit",
       {{"edits", {{{"file_path", "a.rs"}}, {{"file_path", "b.rs"}}, {{"file_path", "a.rs"}}}}},
       {"a.rs", "b.rs", "a.rs"}},
      {"Tab", {{"file_path", 5}, {"edits", {"x", {{"file_path", nullptr}}}}}, {}},
      {"Edit", json::array({"a.rs"}), {}},
      // Lower case is no edit tool: only patch texts count, and there are none.
      {"edit", {{"file_path", "a.rs"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(edited_paths(c.tool, c.input), c.want) << c.tool;
}

TEST(EditedPaths, PatchTexts) {
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/old.rs\n*** Move to: src/new.rs\n@@\n-x\n+y\n"
      "*** Add File:    \n*** Delete File: gone.rs\n*** End Patch";
  struct Case {
    const char* tool;
    json input;
    Paths want;
  } cases[] = {
      {"apply_patch", {{"input", patch}}, {"src/old.rs", "gone.rs", "src/new.rs"}},
      {"apply_patch", {{"input", "no headers here"}}, {}},
      // Any tool, once some text of its input opens a patch.
      {"Bash",
       {{"command", "cat <<'EOF' | apply\n*** Begin Patch\n*** Add File: web/app.ts\nEOF"}},
       {"web/app.ts"}},
      {"Bash", {{"command", "*** Add File: x.rs"}}, {}},
      {"shell+apply_patch,x", {{"a", "*** Add File: x.rs\n"}}, {"x.rs"}},
      // The same file in two headers and two texts comes once, at its first place; strings
      // are visited depth first, members in key order.
      {"apply_patch",
       {{"b", "*** Update File: a.rs\n*** Delete File: a.rs"},
        {"a", json::array({"*** Add File: q.rs\" x", "*** Update File: a.rs"})}},
       {"q.rs", "a.rs"}},
      {"apply_patch", {{"p", "*** Update File: `src/lib.rs` and more"}}, {}},
      {"apply_patch",
       {{"p", "*** Update File: src/lib.rs\\n*** Add File: b.rs"}},
       {"b.rs", "src/lib.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(edited_paths(c.tool, c.input), c.want) << c.input.dump();
}

// The patch texts are read depth first, members in key order; a path is trimmed of Unicode
// white space and named once.
TEST(EditedPaths, PatchTextsInTheirOrderAndPathsTrimmed) {
  const auto add = [](const char* path) { return std::string("*** Add File: ") + path; };
  EXPECT_EQ(
      edited_paths("apply_patch", json{{"b", {1, add("x"), {{"d", add("y")}, {"c", add("z")}}}},
                                       {"a", add("w")},
                                       {"k", true}}),
      (Paths{"w", "x", "z", "y"}));
  EXPECT_EQ(edited_paths("apply_patch", json(add("s"))), (Paths{"s"}));
  EXPECT_TRUE(edited_paths("apply_patch", json(nullptr)).empty());
  EXPECT_EQ(
      edited_paths("apply_patch", json("*** Add File: \u00a0a.rs\u2003\r\n*** Add File: a.rs'")),
      (Paths{"a.rs"}));
}

TEST(EditedPaths, BackToBackHeadersWithoutLineEnds) {
  // Headers back to back without any line end: each path runs to the end of the text. The
  // text stays small enough that the paths themselves are cheap to build.
  std::string text;
  for (int i = 0; i < 500; ++i) text += "*** Delete File: f";
  auto paths = edited_paths("apply_patch", json(text));
  ASSERT_EQ(paths.size(), 500u);
  EXPECT_EQ(paths.back(), "f");
}

}  // namespace
}  // namespace edited_paths_test
}  // namespace vq::derive::summary
