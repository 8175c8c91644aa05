// The grammar as the parser applies it, and the CliArgs the handlers get.
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include "cli/ui/text.hpp"

namespace vq::cli {
namespace parser_test {
namespace {

using Kind = ParseResult::Kind;
using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

ParseResult parse(const std::vector<std::string>& words) {
  static const Command root = full_cli();
  return parse_command_line(root, words);
}

TEST(Parser, AcceptedLinesAndTheirCliArgs) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> positionals;
    Options options;
  };
  const std::vector<Case> cases = {
      {{"abort", "-y"}, {"abort"}, {{"yes", {""}}}},
      {{"start"}, {"start"}, {}},
      {{"browser"}, {"browser"}, {}},
      {{"start", "--dir", "-weird"}, {"start"}, {{"dir", {"-weird"}}}},
      {{"status", "--session", "a", "--session", "b"}, {"status"}, {{"session", {"a", "b"}}}},
      {{"status", "--home", "D"}, {"status"}, {{"home", {"D"}}}},
      {{"--home", "D", "status"}, {"status"}, {{"home", {"D"}}}},
      {{"inspect", "-f"}, {"inspect"}, {{"follow", {""}}}},
      {{"inspect", "--follow", "--follow"}, {"inspect"}, {{"follow", {""}}}},
      {{"version"}, {"version"}, {}},
      {{"--color", "never"}, {}, {{"color", {"never"}}}},
      {{"dev", "manifest", "validate", "m.toml", "--json"},
       {"dev", "manifest", "validate", "m.toml"},
       {{"json", {""}}}},
      {{"start", "inv#tok", "-y", "--api=https://x", "--color=always"},
       {"start", "inv#tok"},
       {{"yes", {""}}, {"api", {"https://x"}}, {"color", {"always"}}}},
      {{"invite", "--email", "a@b.c"}, {"invite"}, {{"email", {"a@b.c"}}}},
      {{"invite", "--csv", "-", "--csv", "f.csv"}, {"invite"}, {{"csv", {"-", "f.csv"}}}},
      {{"sessions", "show", "ses_1", "--json"}, {"sessions", "show", "ses_1"}, {{"json", {""}}}},
      {{"jobs", "close", "job_1", "-y"}, {"jobs", "close", "job_1"}, {{"yes", {""}}}},
      {{"candidates", "list", "--limit", "500"}, {"candidates", "list"}, {{"limit", {"500"}}}},
      {{"assessments", "create", "--version", "3"},
       {"assessments", "create"},
       {{"version", {"3"}}}},
      {{"replay", "--", "-b.tgz"}, {"replay", "-b.tgz"}, {}},
      {{"completions", "zsh"}, {"completions", "zsh"}, {}},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    ASSERT_EQ(r.kind, Kind::Matched) << ::testing::PrintToString(c.words) << "\n"
                                     << ui::strip_escapes(r.text.str());
    CliArgs a = to_cli_args(r.matches);
    EXPECT_EQ(a.positionals, c.positionals) << ::testing::PrintToString(c.words);
    EXPECT_EQ(a.options, c.options) << ::testing::PrintToString(c.words);
  }
}

TEST(Parser, RejectedLines) {
  struct Case {
    std::vector<std::string> words;
    std::string message;  // the first line, without styling
  };
  const std::vector<Case> cases = {
      {{"abort", "--upload", "--discard"},
       "error: the argument '--discard' cannot be used with '--upload'"},
      {{"dev"}, "error: 'vantorque dev' requires a subcommand but one was not provided"},
      {{"dev", "manifest"},
       "error: 'vantorque dev manifest' requires a subcommand but one was not provided"},
      {{"jobs"}, "error: 'vantorque jobs' requires a subcommand but one was not provided"},
      {{"review"}, "error: 'vantorque review' requires a subcommand but one was not provided"},
      {{"completions"}, "error: the following required arguments were not provided:"},
      {{"completions", "cmd"}, "error: invalid value 'cmd' for '<SHELL>'"},
      {{"export"}, "error: the following required arguments were not provided:"},
      {{"replay"}, "error: the following required arguments were not provided:"},
      {{"sessions", "show"}, "error: the following required arguments were not provided:"},
      {{"candidates", "search"}, "error: the following required arguments were not provided:"},
      {{"--color", "blue", "status"}, "error: invalid value 'blue' for '--color <WHEN>'"},
      {{"status", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"Hook"}, "error: unrecognized subcommand 'Hook'"},
      {{"--home", "D", "hook"}, "error: unrecognized subcommand 'hook'"},
      {{"status", "--session"},
       "error: a value is required for '--session <ID>' but none was supplied"},
      {{"status", "--json=1"},
       "error: unexpected value '1' for '--json' found; no more were expected"},
      {{"status", "-V"}, "error: unexpected argument '-V' found"},
      {{"jobs", "frob"}, "error: unrecognized subcommand 'frob'"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    ASSERT_EQ(r.kind, Kind::Error) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.exit_code(), 2);
    std::string text = ui::strip_escapes(r.text.str());
    EXPECT_EQ(text.substr(0, text.find('\n')), c.message) << ::testing::PrintToString(c.words);
    EXPECT_NE(text.find("For more information, try '--help'."), std::string::npos);
  }
  std::string shells = ui::strip_escapes(parse({"completions", "cmd"}).text.str());
  EXPECT_NE(shells.find("[possible values: bash, elvish, fish, powershell, zsh]"),
            std::string::npos);
}

TEST(Parser, HelpAndVersionDisplays) {
  ParseResult short_help = parse({"start", "-h"});
  ASSERT_EQ(short_help.kind, Kind::Help);
  EXPECT_EQ(short_help.exit_code(), 0);
  ParseResult long_help = parse({"start", "--help"});
  EXPECT_NE(short_help.text.str(), long_help.text.str());
  EXPECT_EQ(parse({"help", "start"}).text.str(), long_help.text.str());
  // Help wins over what is missing after it, and `help` reaches nested commands.
  EXPECT_EQ(parse({"export", "--help"}).kind, Kind::Help);
  EXPECT_EQ(parse({"help", "dev", "manifest", "validate"}).text.str(),
            parse({"dev", "manifest", "validate", "--help"}).text.str());
  EXPECT_EQ(parse({"help", "nope"}).kind, Kind::Error);
  // The help command's own page.
  const std::string help_page =
      "Print this message or the help of the given subcommand(s)\n\n"
      "Usage: vantorque help [COMMAND]...\n\n"
      "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"help", "help"}, {"help", "-h"}, {"help", "--help"}}) {
    ParseResult r = parse(words);
    EXPECT_EQ(r.kind, Kind::Help) << words[1];
    EXPECT_EQ(ui::strip_escapes(r.text.str()), help_page) << words[1];
  }
  EXPECT_EQ(
      ui::strip_escapes(parse({"dev", "help", "help"}).text.str()).substr(help_page.find("Usage")),
      "Usage: vantorque dev help [COMMAND]...\n\n"
      "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n");
  EXPECT_EQ(parse({"help", "help", "start"}).kind, Kind::Error);
  ParseResult version = parse({"--home", "D", "--version"});
  ASSERT_EQ(version.kind, Kind::Version);
  EXPECT_EQ(version.text.str(), "vantorque 0.22.0\n");
}

TEST(Help, HomeIsHiddenEverywhereAndValueNamesShow) {
  const Command root = full_cli();
  std::vector<std::vector<const Command*>> paths = {{&root}};
  // Every command's help, short and long.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto path = paths[i];
    for (bool long_form : {false, true}) {
      std::string text = ui::strip_escapes(render_help(path, long_form).str());
      EXPECT_EQ(text.find("--home"), std::string::npos);
      EXPECT_NE(text.find("--color <WHEN>"), std::string::npos);
    }
    for (const auto& sub : path.back()->subcommands) {
      auto next = path;
      next.push_back(&sub);
      paths.push_back(next);
    }
  }
  EXPECT_GT(paths.size(), 40u);
  std::string jobs_create = ui::strip_escapes(parse({"jobs", "create", "-h"}).text.str());
  EXPECT_NE(jobs_create.find("--assessments <ASM,…>"), std::string::npos);
  std::string completions = ui::strip_escapes(parse({"completions", "--help"}).text.str());
  EXPECT_NE(
      completions.find("\nzsh:        vantorque completions zsh > \"${fpath[1]}/_vantorque\"\n"),
      std::string::npos);
  EXPECT_NE(completions.find("\nPowerShell: vantorque completions powershell >> $PROFILE\n"),
            std::string::npos);
}

// Every row of every help page fits the width it is laid out for, its description continuing
// in its own column (or under the row where that column leaves too little room), and
// `help COMMAND...` gives the page of `COMMAND... --help`.
TEST(Help, RowsWrapToTheWidthAndHelpCommandMatchesLongHelp) {
  const Command root = full_cli();
  std::vector<std::vector<std::string>> names = {{}};
  std::vector<const Command*> commands = {&root};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const auto& sub : commands[i]->subcommands) {
      names.push_back(names[i]);
      names.back().push_back(sub.name);
      commands.push_back(&sub);
    }
  }
  for (std::size_t width : {40u, 60u, 80u, 100u}) {
    for (const auto& words : names) {
      std::vector<std::string> help_words = {"help"};
      help_words.insert(help_words.end(), words.begin(), words.end());
      std::vector<std::string> long_words = words;
      long_words.push_back("--help");
      ParseResult by_command = parse_command_line(root, help_words, width);
      ParseResult by_flag = parse_command_line(root, long_words, width);
      const std::string where = ::testing::PrintToString(words) + " at " + std::to_string(width);
      ASSERT_EQ(by_command.kind, Kind::Help) << where;
      EXPECT_EQ(by_command.text.str(), by_flag.text.str()) << where;
      const std::string text = ui::strip_escapes(by_flag.text.str());
      // The rows follow the usage line.
      for (std::size_t at = text.find("\n", text.find("\nUsage:") + 1) + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        EXPECT_LE(ui::display_width(line), width) << where << ": " << line;
        at = end + 1;
      }
    }
  }
  const std::vector<std::string> jobs_create = {"jobs", "create", "-h"};
  const std::string narrow =
      ui::strip_escapes(parse_command_line(root, jobs_create, 40).text.str());
  EXPECT_NE(narrow.find("      --org <ORG>\n"
                        "          Which logged-in org (id or\n"
                        "          name; default: the last one\n"
                        "          logged in to)\n"),
            std::string::npos)
      << narrow;
}

TEST(Grammar, CommandOrderAndSharedOptions) {
  const Command root = full_cli();
  std::vector<std::string> names;
  for (const auto& c : root.subcommands) names.push_back(c.name);
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "start",  "status",     "inspect", "shell",    "browser",     "submit",  "record",
          "abort",  "cleanup",    "doctor",  "update",   "uninstall",   "login",   "whoami",
          "logout", "export",     "replay",  "dev",      "completions", "version", "assessments",
          "jobs",   "candidates", "invite",  "sessions", "scorecard",   "review",  "members"}));
  const Command* list = root.find_sub("review")->find_sub("list");
  std::vector<std::string> ids;
  for (const auto& a : list->args) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"json", "org", "api", "token", "limit", "cursor", "job",
                                           "stage", "all"}));
  EXPECT_FALSE(root.find_sub("invite")->subcommand_required);
  EXPECT_TRUE(root.find_sub("sessions")->subcommand_required);
}

}  // namespace
}  // namespace parser_test
}  // namespace vq::cli
