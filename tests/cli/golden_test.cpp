// The executable's help, usage, version and usage-error texts, byte for byte, and how the
// colour choice is honoured.
#include <gtest/gtest.h>

#include "cli/support.hpp"
#include "cli/ui/text.hpp"

namespace vq::cli::testing {
namespace {

constexpr std::string_view kUsageBody = R"(Records how you work with AI tools during an assessment.

Usage: vantorque <command> [options]

Taking an assessment
  start <invite>        Review what is recorded, then start (or resume)
  status                Time left, observer health, what has been captured
  inspect               Every captured event [--follow]
  shell                 Open a recorded shell in the workspace
  browser [url]         Open the session's recorded browser window
  submit                Upload, remove every hook, print your receipt
  record                A link to your record and scorecard
  abort                 Stop and remove hooks [--upload | --discard]
  cleanup               Remove anything a crashed session left behind

This machine
  doctor                Check tools, trust prompts, connectivity
  update                Update to the newest release [--check]
  uninstall             Remove all hooks and local data
  completions <shell>   Shell completions (bash, elvish, fish, powershell, zsh)

Org members
  login                 Sign in through the browser [--device]
  candidates            list, search, show
  invite                To an assessment or a job stage; --csv for many
  jobs                  list, show, create, update, close
  assessments           list, show, create (from a scenario or template)
  sessions              list, show, cancel, decide
  scorecard show        A session's scorecard
  review list           Your review queue
  members list          Who is in the org
  mcp                   The org tools for Claude Code and other agents
  whoami / logout       Who you are signed in as; sign out
  export <session>      Pull a session's events as NDJSON
  replay <bundle>       Re-derive events and summary from a bundle
  dev observe           Record without a session and print events
  dev manifest validate Lint a manifest

Run `vantorque <command> --help` for a command's options. Most session commands take --session ID.
Environment: VANTORQUE_HOME, VANTORQUE_API, VANTORQUE_RELEASE_BASE, NO_COLOR, CLICOLOR_FORCE, VANTORQUE_ASCII.
Exit codes: 0 ok, 1 error, 2 usage, 3 auth (not logged in, key rejected or missing a scope), 4 not found (no session), 5 the API failed, 6 checks failed (doctor, observer self-test), 7 consent declined.
)";

constexpr std::string_view kStartOptions = R"(Usage: vantorque start [OPTIONS] [SESSION]

Arguments:
  [SESSION]           Invite link, id#token, or manifest.toml; a session id or
                      nothing resumes

Options:
  -y, --yes           Accept the consent screen without asking
      --api <URL>     Backend URL (default: VANTORQUE_API or config.toml)
      --dir <DIR>     Create the workspace in DIR (default: the current
                      directory)
      --verbose       Show the backend's error codes too
      --json          Print JSON for scripts (stable; no colour, no spinners)
      --color <WHEN>  Colour: auto (default; honours NO_COLOR and
                      CLICOLOR_FORCE), always, never [possible values: auto,
                      always, never]
)";

constexpr std::string_view kStartLong =
    "Show exactly what will be recorded and ask for your consent, then open your invite, prepare "
    "the workspace, install the observers, self-test them and start recording. Saying no, or a "
    "setup step that fails, leaves your invite usable: run the same command again.\n\n"
    "SESSION is the invite link from your email, `<id>#<token>`, or a local manifest.toml. With a "
    "session id alone, or with nothing, it resumes a session already on this computer.\n\n";

std::string usage_with_banner(bool unicode) {
  return std::string(unicode ? "▁▃▅▇ vantorque 0.22.0\n" : "vantorque 0.22.0\n") +
         std::string(kUsageBody);
}

const std::map<std::string, std::string> kTerm = {{"TERM", "xterm"}};

TEST(Golden, BareUsageTextForEveryBareForm) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"-h"},
                                                                {"--help"},
                                                                {"help"},
                                                                {"--home", "/nowhere"},
                                                                {"--color=never", "help"},
                                                                {"--color", "never"}}) {
    RunResult r = run_vantorque(args, kTerm);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage_with_banner(true)) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  RunResult ascii = run_vantorque({}, {});  // no terminal variable: ASCII banner
  EXPECT_EQ(ascii.out, usage_with_banner(false));
  RunResult forced = run_vantorque({}, {{"TERM", "xterm"}, {"VANTORQUE_ASCII", "1"}});
  EXPECT_EQ(forced.out, usage_with_banner(false));
}

TEST(Golden, StartShortAndLongHelp) {
  RunResult short_help = run_vantorque({"start", "-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_EQ(short_help.out,
            "Show what is recorded, open your invite, prepare the workspace, start recording\n\n" +
                std::string(kStartOptions) +
                "  -h, --help          Print help (see more with '--help')\n");

  const std::string long_text = std::string(kStartLong) + std::string(kStartOptions) +
                                "  -h, --help          Print help (see a summary with '-h')\n";
  RunResult long_help = run_vantorque({"start", "--help"});
  EXPECT_EQ(long_help.code, 0);
  EXPECT_EQ(long_help.out, long_text);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help", "start"},
                                             {"help", "start", "--color", "never"},
                                             {"help", "--home=/x", "start"}}) {
    RunResult help_start = run_vantorque(args);
    EXPECT_EQ(help_start.code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(help_start.out, long_text) << ::testing::PrintToString(args);
    EXPECT_EQ(help_start.err, "");
  }
  RunResult bad_colour = run_vantorque({"help", "start", "--color", "blue"});
  EXPECT_EQ(bad_colour.code, 2);
  EXPECT_NE(bad_colour.err.find("invalid value 'blue'"), std::string::npos);
}

TEST(Golden, VersionForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"version"}, {"--home", "/x", "-V"}}) {
    RunResult r = run_vantorque(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "vantorque 0.22.0\n") << ::testing::PrintToString(args);
  }
  // Next to another argument --version is the parser's, and --json is no root option.
  RunResult r = run_vantorque({"--json", "-V"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

TEST(Golden, UsageErrorReportHasTheHintLine) {
  RunResult r = run_vantorque({"daemon"}, kTerm);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ daemon needs --session\n  caused by: Run `vantorque --help` for usage.\n");

  RunResult ascii = run_vantorque({"agent"});
  EXPECT_EQ(ascii.code, 2);
  EXPECT_EQ(
      ascii.err,
      "x usage: vantorque agent --bootstrap\n  caused by: Run `vantorque --help` for usage.\n");

  RunResult unknown = run_vantorque({"daemon", "--session", "ses_abcde", "--json"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err,
            "x unknown option --json\n  caused by: Run `vantorque --help` for usage.\n");
}

TEST(Golden, ParserRejectionPrintsItsOwnText) {
  RunResult r = run_vantorque({"abort", "--upload", "--discard"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the argument '--discard' cannot be used with '--upload'\n\n"
            "Usage: vantorque abort [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
  RunResult bad = run_vantorque({"completions", "cmd"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "error: invalid value 'cmd' for '<SHELL>'\n"
            "  [possible values: bash, elvish, fish, powershell, zsh]\n\n"
            "Usage: vantorque completions [OPTIONS] <SHELL>\n\n"
            "For more information, try '--help'.\n");
}

TEST(Golden, McpHelp) {
  RunResult r = run_vantorque({"mcp", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"(Vantorque's org tools for an agent, over MCP on stdin and stdout.

Usage: vantorque mcp [options]

Set up
  An MCP client starts it; you don't run it by hand. For Claude Code:
  vantorque login
  claude mcp add vantorque -- vantorque mcp

Options
  --api URL       Backend URL (default: VANTORQUE_API or config.toml)
  --token TOKEN   Use this API key (default: VANTORQUE_TOKEN, else the stored login)
  --org ORG       Which logged-in org (id or name; default: the last one logged in to)
  -h, --help      Print this help

Exits 3 when there is no org API key: run `vantorque login` or set VANTORQUE_TOKEN.
)");
}

// ---- colour ----

constexpr std::string_view kColouredBanner =
    "\x1b[38;5;216m▁▃▅▇ \x1b[0m\x1b[1;38;5;216mvantorque\x1b[0m \x1b[2m0.22.0\x1b[0m\n";

TEST(Golden, ColourChoiceIsHonoured) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {{}, {{"TERM", "xterm"}}, false},  // not a terminal
      {{}, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}}, true},
      {{}, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "0"}}, false},
      {{}, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
      {{"--color", "always"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true},
      {{"--color=always", "help"}, {{"TERM", "xterm"}}, true},
      {{"--color", "never"}, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}}, false},
      {{"--color=always", "--color=never"}, {{"TERM", "xterm"}}, false},  // the last one wins
      {{"--color", "auto"}, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}}, true},
  };
  for (const auto& c : cases) {
    RunResult r = run_vantorque(c.args, c.env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(has_escape(r.out), c.coloured) << ::testing::PrintToString(c.args);
    if (c.coloured) {
      EXPECT_EQ(r.out.substr(0, kColouredBanner.size()), kColouredBanner);
    } else {
      EXPECT_EQ(r.out, usage_with_banner(true));
    }
  }
}

// Every golden text under every colour setting: styled exactly when colour is allowed, and
// the same text once the styling is taken out.
TEST(Golden, EveryFormUnderEveryColourSetting) {
  const std::string short_help =
      "Show what is recorded, open your invite, prepare the workspace, start recording\n\n" +
      std::string(kStartOptions) + "  -h, --help          Print help (see more with '--help')\n";
  const std::string long_help = std::string(kStartLong) + std::string(kStartOptions) +
                                "  -h, --help          Print help (see a summary with '-h')\n";
  struct Form {
    std::vector<std::string> args;
    bool internal;  // the colour choice is not applied to internal commands
    bool styled;    // the text has styles at all
    bool on_stderr;
    int code;
    std::string plain;
  };
  const std::vector<Form> forms = {
      {{"--help"}, false, true, false, 0, usage_with_banner(true)},
      {{"start", "-h"}, false, true, false, 0, short_help},
      {{"help", "start"}, false, true, false, 0, long_help},
      {{"daemon"},
       true,
       true,
       true,
       2,
       "✗ daemon needs --session\n  caused by: Run `vantorque --help` for usage.\n"},
      {{"--version"}, false, false, false, 0, "vantorque 0.22.0\n"},
  };
  struct Setting {
    std::map<std::string, std::string> env;
    std::string color_arg;  // empty: none
    bool on_user, on_internal;
  };
  const std::vector<Setting> settings = {
      {{}, "", false, false},  // not a terminal
      {{{"NO_COLOR", "1"}}, "", false, false},
      {{{"CLICOLOR_FORCE", "1"}}, "", true, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, "", false, false},
      {{{"NO_COLOR", "1"}}, "--color=always", true, false},
      {{{"CLICOLOR_FORCE", "1"}}, "--color=never", false, true},
  };
  for (const auto& f : forms) {
    for (const auto& set : settings) {
      std::vector<std::string> args = f.args;
      if (!set.color_arg.empty()) {
        if (f.internal) {
          args.push_back(set.color_arg);
        } else {
          args.insert(args.begin(), set.color_arg);
        }
      }
      auto env = set.env;
      env["TERM"] = "xterm";
      RunResult r = run_vantorque(args, env);
      const std::string where =
          ::testing::PrintToString(args) + " " + ::testing::PrintToString(set.env);
      EXPECT_EQ(r.code, f.code) << where;
      const std::string& text = f.on_stderr ? r.err : r.out;
      EXPECT_EQ(f.on_stderr ? r.out : r.err, "") << where;
      const bool on = f.styled && (f.internal ? set.on_internal : set.on_user);
      EXPECT_EQ(text.find('\x1b') != std::string::npos, on) << where;
      EXPECT_EQ(ui::strip_escapes(text), f.plain) << where;
    }
  }
}

TEST(Golden, ColourReachesErrorsAndHelpOnlyWhenAllowed) {
  RunResult coloured = run_vantorque({"daemon", "--color", "always"});
  // Internal commands come before the colour choice: auto, not a terminal.
  EXPECT_FALSE(has_escape(coloured.err));
  RunResult forced = run_vantorque({"daemon"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced.err,
            "\x1b[1;31mx\x1b[0m \x1b[1mdaemon needs --session\x1b[0m\n"
            "  \x1b[2mcaused by:\x1b[0m Run `vantorque --help` for usage.\n");
  RunResult help = run_vantorque({"--color", "always", "status", "-h"});
  EXPECT_NE(help.out.find("\x1b[1;38;5;216mUsage:\x1b[0m \x1b[1mvantorque status\x1b[0m"),
            std::string::npos);
  EXPECT_NE(help.out.find("\x1b[36mauto\x1b[0m"), std::string::npos);
  RunResult rejected = run_vantorque({"--color", "always", "status", "--bogus"});
  EXPECT_EQ(rejected.code, 2);
  EXPECT_EQ(rejected.err.rfind(
                "\x1b[1;31merror:\x1b[0m unexpected argument '\x1b[33m--bogus\x1b[0m' found\n", 0),
            0u);
  RunResult blue = run_vantorque({"--color", "blue", "status"});
  EXPECT_EQ(blue.code, 2);
  EXPECT_FALSE(has_escape(blue.err));
}

}  // namespace
}  // namespace vq::cli::testing
