#include "cli/hook.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::cli {
namespace {

TEST(HookArgs, ReadLeftToRight) {
  using Words = std::vector<std::string_view>;
  struct Case {
    Words words;
    std::string source;
    std::optional<std::string> payload, session, home;
  } cases[] = {
      {{"claude-code", "--session", "ses_a"}, "claude-code", {}, "ses_a", {}},
      {{"claude-code", R"({"a":1})", "--session=ses_b"}, "claude-code", R"({"a":1})", "ses_b", {}},
      {{"codex", R"({"a":1})", "[2]", "--session", "ses_c"}, "codex", "[2]", "ses_c", {}},
      {{"--home", "/d", "shell", "--session", "ses_d"}, "shell", {}, "ses_d", "/d"},
      {{"shell", "--home=/d", "--session", "ses_e"}, "shell", {}, "ses_e", {}},
      {{"shell", "--session"}, "shell", {}, {}, {}},
      {{"shell", "--home"}, "shell", {}, {}, {}},
      {{"--session", "--home", "x"}, "x", {}, "--home", {}},
      {{"--", "--verbose", "-", "x"}, "-", "x", {}, {}},
      {{}, "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    HookArgs a = parse_hook_args(c.words);
    std::string label = c.words.empty() ? "(none)" : std::string(c.words[0]);
    EXPECT_EQ(a.source, c.source) << label;
    EXPECT_EQ(a.payload, c.payload) << label;
    EXPECT_EQ(a.session, c.session) << label;
    EXPECT_EQ(a.home, c.home) << label;
  }
}

}  // namespace
}  // namespace vq::cli
