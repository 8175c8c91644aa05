#include "cli/dispatch.hpp"

#include "base/text/decimal.hpp"
#include "base/text/path_text.hpp"
#include "base/version.hpp"
#include "cli/command_table.hpp"
#include "cli/completions.hpp"
#include "cli/errors.hpp"
#include "cli/grammar.hpp"
#include "cli/parser.hpp"
#include "cli/report.hpp"
#include "cli/ui/ui.hpp"
#include "cli/usage.hpp"
#include "platform/env.hpp"
#include "session/paths.hpp"

namespace vq::cli {
namespace {

using platform::Stream;
namespace st = ui::styles;

std::string version_line() {
  return "vantorque " + std::string(kVersion) + "\n";
}

// The data home, refused before any command takes it when it is given in a form of a path that
// names no folder.
Result<session::DataHome> data_home(const Globals& globals) {
  if (auto dir = nonempty(globals.home)) {
    const std::filesystem::path given = path_from_text(*dir);
    VQ_TRY(session::paths::check_folder_form(given, "--home"));
    return session::DataHome::with_root(given);
  }
  if (auto env = platform::process_env()("VANTORQUE_HOME"); env && !env->empty()) {
    VQ_TRY(session::paths::check_folder_form(path_from_text(*env), "VANTORQUE_HOME"));
  }
  return session::DataHome::from_env();
}

Result<int> run_internal(const CommandRecord& record, std::span<const std::string> args) {
  auto parsed = parse_args_by_hand(args);
  if (!parsed.ok()) return UsageError::make(parsed.error().message());
  const Globals globals = read_globals(*parsed);
  VQ_ASSIGN(session::DataHome home, data_home(globals));
  return record.grammar.run(home, globals, *parsed, 1);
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

int print_usage(const std::vector<CommandRecord>& records) {
  ui::write_text(Stream::Out, usage_text(Ui::detect(), records));
  return 0;
}

}  // namespace

Result<int> dispatch(std::span<const std::string> args) {
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) return print_version();
  const std::vector<CommandRecord> records = command_records();
  if (!args.empty()) {
    const CommandRecord* record = find_record(records, args[0]);
    if (record != nullptr && record->internal) return run_internal(*record, args);
  }
  apply_color_args(args);
  const std::vector<std::string> rest = strip_color_args(args);
  if (rest.empty() ||
      (rest.size() == 1 && (rest[0] == "-h" || rest[0] == "--help" || rest[0] == "help")))
    return print_usage(records);

  const Command root = full_cli(records);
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
  const Globals globals = read_globals(cli);
  VQ_ASSIGN(const session::DataHome home, data_home(globals));
  if (cli.positionals.empty()) return print_usage(records);
  // The parser has checked the options against the command's grammar; the words that name the
  // command lead its positionals.
  const Matches* level = &parsed.matches;
  std::size_t path_words = 0;
  while (level->sub != nullptr) {
    level = level->sub.get();
    ++path_words;
  }
  if (!level->command->run) return UsageError::make("unknown command " + cli.positionals.front());
  return level->command->run(home, globals, cli, path_words);
}

int print_version() {
  ui::write_text(Stream::Out, version_line());
  return 0;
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

std::uint64_t agent_timeout(const OptionText& timeout) {
  constexpr std::uint64_t kDefault = 300;
  auto text = nonempty(timeout);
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
