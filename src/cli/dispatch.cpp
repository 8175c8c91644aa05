#include "cli/dispatch.hpp"

#include <array>

#include "base/decimal.hpp"
#include "base/path_text.hpp"
#include "base/version.hpp"
#include "browser/host.hpp"
#include "cli/cmds/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/completions.hpp"
#include "cli/errors.hpp"
#include "cli/grammar.hpp"
#include "cli/mcp/session_server.hpp"
#include "cli/parser.hpp"
#include "cli/report.hpp"
#include "cli/ui/ui.hpp"
#include "cli/usage.hpp"
#include "recorder/daemon.hpp"
#include "session/paths.hpp"

namespace vq::cli {
namespace {

using platform::Stream;
namespace st = ui::styles;

// "hook" never gets here: main sends it down the fast path before the dispatcher.
constexpr std::array<std::string_view, 5> kInternalCommands = {
    "mcp", "agent", "daemon", "shell-init", "native-host",
};

std::string version_line() {
  return "vantorque " + std::string(kVersion) + "\n";
}

session::DataHome data_home(const CliArgs& args) {
  if (auto dir = args.value("home")) return session::DataHome::with_root(path_from_text(*dir));
  return session::DataHome::from_env();
}

Result<void> check_options(const CliArgs& args, std::initializer_list<std::string_view> allowed) {
  auto checked = args.reject_unknown(allowed);
  if (!checked.ok()) return UsageError::make(checked.error().message());
  return ok();
}

Result<int> code_of(Result<void> served) {
  if (!served.ok()) return std::move(served).error();
  return 0;
}

Result<int> run_internal(std::span<const std::string> args) {
  auto parsed = parse_args_by_hand(args);
  if (!parsed.ok()) return UsageError::make(parsed.error().message());
  const CliArgs& cli = *parsed;
  const session::DataHome home = data_home(cli);
  const std::string& word = cli.positionals.front();

  if (word == "mcp") {
    if (cli.has("help")) {
      ui::write_text(Stream::Out, mcp_help_text());
      return 0;
    }
    if (auto session_id = cli.value("session")) {
      VQ_TRY(check_options(cli, {"session"}));
      return code_of(mcp::run_session_server(home, *session_id));
    }
    VQ_TRY(check_options(cli, {"api", "token", "org"}));
    if (platform::real_terminal().is_terminal(Stream::In)) {
      ui::write_text(Stream::Err,
                     "vantorque mcp is a stdio MCP server for an agent to start, not a command to "
                     "run by hand; it is now waiting for JSON-RPC on stdin (Ctrl-C to quit). Set "
                     "it up with: claude mcp add vantorque -- vantorque mcp\n");
    }
    return mcp::run_org_server(home, cli);
  }
  if (word == "agent") {
    VQ_TRY(check_options(cli, {"bootstrap", "api", "timeout"}));
    if (!cli.has("bootstrap")) return UsageError::make("usage: vantorque agent --bootstrap");
    return start::agent_bootstrap(home, cli.value("api"), agent_timeout(cli));
  }
  if (word == "daemon") {
    VQ_TRY(check_options(cli, {"session"}));
    auto session_id = cli.value("session");
    if (!session_id) return UsageError::make("daemon needs --session");
    return code_of(recorder::run_daemon(home, *session_id));
  }
  if (word == "shell-init") return cmds::cmd_shell_init(home, cli);
  if (word == "native-host") {
    // One reading of the pointer, under the user home the rest of the program uses, gives
    // the host every session fact it works with.
    const std::span<const std::string> rest(cli.positionals.begin() + 1, cli.positionals.end());
    return browser::native_host::run_command(
        home, browser::native_host::read_active_session(home.user_home), rest);
  }
  return UsageError::make("unknown command " + word);
}

// The --color choice: "--color WHEN" or "--color=WHEN"; later occurrences win, other values
// are left to the argument parser to refuse.
void apply_color_args(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view value;
    if (args[i] == "--color") {
      if (i + 1 >= args.size()) return;
      value = args[++i];
    } else if (args[i].rfind("--color=", 0) == 0) {
      value = std::string_view(args[i]).substr(8);
    } else {
      continue;
    }
    if (auto choice = ui::parse_color_choice(value)) ui::set_color_choice(*choice);
  }
}

int print_usage() {
  ui::write_text(Stream::Out, usage_text(Ui::detect()));
  return 0;
}

Result<int> run_dev(const session::DataHome& home, const CliArgs& cli) {
  const auto& words = cli.positionals;
  if (words.size() >= 2 && words[1] == "observe") return observe::cmd_dev_observe(home, cli);
  if (words.size() >= 3 && words[1] == "manifest" && words[2] == "validate")
    return cmds::cmd_manifest_validate(cli);
  return UsageError::make("usage: vantorque dev observe | dev manifest validate FILE");
}

Result<int> run_user_command(const session::DataHome& home, const CliArgs& cli) {
  const std::string& word = cli.positionals.front();
  if (word == "start") {
    VQ_TRY(check_options(cli, {"yes", "api", "dir", "json", "verbose"}));
    StartOptions options;
    if (cli.positionals.size() >= 2) options.session = cli.positionals[1];
    options.api = cli.value("api");
    if (auto dir = cli.value("dir")) options.dir = path_from_text(*dir);
    options.yes = cli.has("yes");
    options.json = cli.has("json");
    options.verbose = cli.has("verbose");
    return start::run(home, options);
  }
  using Handler = Result<int> (*)(const session::DataHome&, const CliArgs&);
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"status", cmds::cmd_status},
      {"inspect", cmds::cmd_inspect},
      {"export", cmds::cmd_export},
      {"record", cmds::cmd_record},
      {"submit", cmds::cmd_submit},
      {"abort", cmds::cmd_abort},
      {"cleanup", cmds::cmd_cleanup},
      {"uninstall", cmds::cmd_uninstall},
      {"shell", cmds::cmd_shell},
      {"browser", cmds::cmd_browser},
      {"dev", run_dev},
      {"doctor", doctor::cmd_doctor},
      {"update", update::cmd_update},
      {"login", login::run_login},
      {"whoami", login::run_whoami},
      {"logout", login::run_logout},
      {"assessments", org::run_org_command},
      {"candidates", org::run_org_command},
      {"invite", org::run_org_command},
      {"jobs", org::run_org_command},
      {"sessions", org::run_org_command},
      {"scorecard", org::run_org_command},
      {"review", org::run_org_command},
      {"members", org::run_org_command},
  };
  for (const auto& [name, handler] : kHandlers) {
    if (word == name) return handler(home, cli);
  }
  if (word == "replay") return cmds::cmd_replay(cli);
  if (word == "completions")
    return print_completions(cli.positionals.size() >= 2 ? cli.positionals[1] : "");
  if (word == "version") {
    ui::write_text(Stream::Out, version_line());
    return 0;
  }
  return UsageError::make("unknown command " + word);
}

}  // namespace

Result<int> dispatch(std::span<const std::string> args) {
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    ui::write_text(Stream::Out, version_line());
    return 0;
  }
  if (!args.empty()) {
    for (auto name : kInternalCommands) {
      if (args[0] == name) return run_internal(args);
    }
  }
  apply_color_args(args);
  const std::vector<std::string> rest = strip_color_args(args);
  if (rest.empty() ||
      (rest.size() == 1 && (rest[0] == "-h" || rest[0] == "--help" || rest[0] == "help")))
    return print_usage();

  const Command root = full_cli();
  ParseResult parsed = parse_command_line(root, args, Ui::detect().width);
  switch (parsed.kind) {
    case ParseResult::Kind::Help:
    case ParseResult::Kind::Version:
      ui::write_text(Stream::Out, parsed.text);
      return 0;
    case ParseResult::Kind::Error:
      ui::write_text(Stream::Err, parsed.text);
      return exit_code::kUsage;
    case ParseResult::Kind::Matched:
      break;
  }
  const CliArgs cli = to_cli_args(parsed.matches);
  const session::DataHome home = data_home(cli);
  if (cli.positionals.empty()) return print_usage();
  return run_user_command(home, cli);
}

Result<int> print_completions(std::string_view shell) {
  VQ_ASSIGN(std::string script, completion_script(full_cli(), shell));
  ui::write_text(Stream::Out, script);
  return 0;
}

ui::Styled mcp_help_text() {
  ui::Styled out =
      ui::paint(st::dim, "Vantorque's org tools for an agent, over MCP on stdin and stdout.") +
      "\n\n";
  out += ui::paint(st::accent_heading, "Usage:") + " vantorque mcp " +
         ui::paint(st::dim, "[options]") + "\n\n";
  out += ui::paint(st::accent_heading, "Set up") + "\n";
  out += "  An MCP client starts it; you don't run it by hand. For Claude Code:\n";
  out += "  " + ui::paint(st::code, "vantorque login") + "\n";
  out += "  " + ui::paint(st::code, "claude mcp add vantorque -- vantorque mcp") + "\n\n";
  out += ui::paint(st::accent_heading, "Options") + "\n";
  constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"--api URL", "Backend URL (default: VANTORQUE_API or config.toml)"},
      {"--token TOKEN", "Use this API key (default: VANTORQUE_TOKEN, else the stored login)"},
      {"--org ORG", "Which logged-in org (id or name; default: the last one logged in to)"},
      {"-h, --help", "Print this help"},
  };
  for (const auto& [option, description] : kRows) {
    out +=
        "  " + ui::pad_right(ui::paint(st::emphasis, option), 16) + std::string(description) + "\n";
  }
  out += "\n" +
         ui::paint(st::dim,
                   "Exits 3 when there is no org API key: run `vantorque login` or set "
                   "VANTORQUE_TOKEN.") +
         "\n";
  return out;
}

std::uint64_t agent_timeout(const CliArgs& args) {
  constexpr std::uint64_t kDefault = 300;
  auto text = args.value("timeout");
  if (!text) return kDefault;
  return decimal::parse_unsigned(*text).value_or(kDefault);
}

int report_failure(const Error& error, platform::Terminal& terminal) {
  ErrorOutcome outcome = classify_error(error);
  const Ui ui = Ui::detect(terminal);
  ui::write_text(Stream::Err, ui::report_error(ui, outcome.headline, outcome.causes), terminal);
  return outcome.code;
}

}  // namespace vq::cli
