// The hand parser of the internal commands and the parsed command line.
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include "cli/spec.hpp"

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

// What a command's options record holds after the words: the last value (an empty one still
// given), a flag as given, an option left out as none, positionals after the command's path.
struct Record : Globals {
  OptionText limit, session, api, word;
  bool json = false;
  std::vector<std::string> rest;
};

Spec<Record> record_spec() {
  return Spec<Record>("x", "", nullptr)
      .opt("limit", "N", "", &Record::limit)
      .opt("session", "ID", "", &Record::session)
      .opt("api", "URL", "", &Record::api)
      .flag("json", "", &Record::json)
      .positional("word", "WORD", "", false, &Record::word)
      .rest("rest", "REST", &Record::rest);
}

TEST(CliArgs, OptionsRecordAndRejectUnknown) {
  CliArgs a = parse({"x", "--limit=", "--session=a", "--session=b", "--json", "w", "r1", "r2"});
  const Record r = record_spec().fill(given_after(a, 1), Globals{OptionText("h"), std::nullopt});
  EXPECT_EQ(r.limit, "");
  EXPECT_EQ(nonempty(r.limit), std::nullopt);
  EXPECT_EQ(r.session, "b");
  EXPECT_TRUE(r.json);
  EXPECT_EQ(r.api, std::nullopt);
  EXPECT_EQ(r.word, "w");
  EXPECT_EQ(r.rest, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(r.home, "h");
  const Record none = record_spec().fill(given_after(parse({"x"}), 1));
  EXPECT_FALSE(none.json);
  EXPECT_EQ(none.word, std::nullopt);
  EXPECT_TRUE(none.rest.empty());

  CliArgs always = parse({"x", "--home", "h", "--help", "--color", "never"});
  EXPECT_TRUE(always.reject_unknown({}).ok());
  auto bad = parse({"x", "--json"}).reject_unknown({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown option --json");
  EXPECT_TRUE(refuse_unknown(a, record_spec().grammar()).ok());
  auto unknown = refuse_unknown(parse({"x", "--zip", "--json"}), record_spec().grammar());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown option --zip");

  CliArgs pairs =
      CliArgs::from_pairs({"status"}, {{"session", "a"}, {"json", ""}, {"session", "b"}});
  EXPECT_EQ(pairs.options.at("session"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record_spec().fill(given_after(pairs, 1)).session, "b");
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
