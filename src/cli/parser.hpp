// The argument parser of the user commands, driven by the command table: it validates a
// command line, or gives the help, version or error text to print instead.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/grammar.hpp"
#include "cli/ui/styled.hpp"

namespace vq::cli {

// What one command level of the line gave: values by argument id in the order given (a flag
// records one empty value per occurrence), and the chosen subcommand. Global options are
// recorded at the root whatever level they were given at.
struct Matches {
  const Command* command = nullptr;
  std::map<std::string, std::vector<std::string>> values;
  std::string sub_name;
  std::unique_ptr<Matches> sub;
};

struct ParseResult {
  enum class Kind { Matched, Help, Version, Error };
  Kind kind = Kind::Error;
  Matches matches;  // Matched
  ui::Styled text;  // Help and Version: for standard output; Error: for standard error
  int exit_code() const { return kind == Kind::Error ? 2 : 0; }
};

// Help rows are wrapped to this many columns unless the caller knows the terminal's width.
inline constexpr std::size_t kDefaultHelpWidth = 80;

// Parses the words after the program name against the root; a help page it gives is laid out
// for `width` columns.
ParseResult parse_command_line(const Command& root, std::span<const std::string> words,
                               std::size_t width = kDefaultHelpWidth);

// The parse result as the handlers get it: level by level from the root, the arguments given
// in definition order (positionals appended to the words, a set flag as one empty value, an
// option with all its values), then the chosen subcommand's name and its level.
CliArgs to_cli_args(const Matches& root);

// The help page of the command at the end of `path` (root first): the short form for -h, the
// long form (long description) for --help and `help COMMAND`. Each row's description is wrapped
// to `width` columns in its own column.
ui::Styled render_help(const std::vector<const Command*>& path, bool long_form,
                       std::size_t width = kDefaultHelpWidth);

}  // namespace vq::cli
