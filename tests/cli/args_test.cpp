// The hand parser of the internal commands and the parsed command line.
#include "cli/args.hpp"

#include <gtest/gtest.h>

namespace vq::cli {
namespace {

CliArgs parse(std::vector<std::string> words) {
  auto r = parse_args_by_hand(words);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : CliArgs{};
}

using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

TEST(HandParser, Cases) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> positionals;
    Options options;
  };
  const std::vector<Case> cases = {
      {{"shell-init", "bash", "--session", "s1"}, {"shell-init", "bash"}, {{"session", {"s1"}}}},
      {{"daemon", "--session", "--json"}, {"daemon"}, {{"session", {"--json"}}}},
      {{"x", "--session=a", "--session=b"}, {"x"}, {{"session", {"a", "b"}}}},
      {{"x", "-f", "--follow", "-y", "-q"},
       {"x"},
       {{"follow", {"", ""}}, {"yes", {""}}, {"q", {""}}}},
      {{"x", "-h"}, {"x"}, {{"help", {""}}}},
      {{"x", "--", "--json", "-"}, {"x", "--json", "-"}, {}},
      {{"x", "-", "a"}, {"x", "-", "a"}, {}},
      {{"x", "---json", "-json"}, {"x"}, {{"json", {"", ""}}}},
      {{"x", "--limit="}, {"x"}, {{"limit", {""}}}},
      {{"x", "--json=false"}, {"x"}, {{"json", {"false"}}}},
      {{"x", "-y=1", "--a=b=c"}, {"x"}, {{"yes", {"1"}}, {"a", {"b=c"}}}},
      {{"x", "---"}, {"x"}, {{"", {""}}}},
      {{"x", "--after-seq", "12", "--timeout", "+5"},
       {"x"},
       {{"after-seq", {"12"}}, {"timeout", {"+5"}}}},
  };
  for (const auto& c : cases) {
    CliArgs a = parse(c.words);
    EXPECT_EQ(a.positionals, c.positionals) << ::testing::PrintToString(c.words);
    EXPECT_EQ(a.options, c.options) << ::testing::PrintToString(c.words);
  }
}

TEST(HandParser, ValueMissing) {
  auto r = parse_args_by_hand(std::vector<std::string>{"daemon", "--session"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "--session needs a value");
  auto h = parse_args_by_hand(std::vector<std::string>{"mcp", "--home"});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "--home needs a value");
}

TEST(CliArgs, ValueHasAndRejectUnknown) {
  CliArgs a = parse({"x", "--limit=", "--session=a", "--session=b", "--json"});
  EXPECT_TRUE(a.has("limit"));
  EXPECT_EQ(a.value("limit"), std::nullopt);
  EXPECT_EQ(a.value("session"), "b");
  EXPECT_TRUE(a.has("json"));
  EXPECT_EQ(a.value("json"), std::nullopt);
  EXPECT_FALSE(a.has("api"));

  CliArgs always = parse({"x", "--home", "h", "--help", "--color", "never"});
  EXPECT_TRUE(always.reject_unknown({}).ok());
  auto bad = parse({"x", "--json"}).reject_unknown({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown option --json");
  EXPECT_TRUE(a.reject_unknown({"limit", "session", "json"}).ok());

  CliArgs pairs =
      CliArgs::from_pairs({"status"}, {{"session", "a"}, {"json", ""}, {"session", "b"}});
  EXPECT_EQ(pairs.options.at("session"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pairs.value("session"), "b");
}

TEST(StripColor, RemovesColourWordsOnly) {
  EXPECT_EQ(strip_color_args(std::vector<std::string>{"status", "--color", "never"}),
            (std::vector<std::string>{"status", "never"}));
  EXPECT_EQ(strip_color_args(std::vector<std::string>{"--color=never", "--help"}),
            (std::vector<std::string>{"--help"}));
  EXPECT_EQ(strip_color_args(std::vector<std::string>{"--colorful", "-color"}),
            (std::vector<std::string>{"-color"}));
}

}  // namespace
}  // namespace vq::cli
