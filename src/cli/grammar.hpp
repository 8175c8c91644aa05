// The grammar of the command line: the options and positionals of a command and its
// subcommands, from which come the parser, the short and long help, `help COMMAND` and the
// shells' completion scripts. The commands themselves are in cli/command_table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/paths.hpp"

namespace vq::cli {

struct CliArgs;
struct Globals;

// The program's one-line description (the usage text adds a full stop).
inline constexpr std::string_view kAbout =
    "Records how you work with AI tools during an assessment";

struct Arg {
  enum class Kind { Flag, Value, Positional };
  Kind kind = Kind::Flag;
  std::string id;          // for options also the long name
  std::string value_name;  // options and positionals
  std::string help;
  char short_name = 0;
  bool required = false;  // positionals
  bool hidden = false;    // left out of help and completions
  bool global = false;    // accepted at every level, recorded at the root
  std::vector<std::string> possible_values;
  std::vector<std::string> conflicts_with;

  bool takes_value() const { return kind != Kind::Flag; }
  bool is_option() const { return kind != Kind::Positional; }

  Arg&& with_short(char c) && {
    short_name = c;
    return std::move(*this);
  }
  Arg&& hide() && {
    hidden = true;
    return std::move(*this);
  }
  Arg&& make_global() && {
    global = true;
    return std::move(*this);
  }
  Arg&& values(std::vector<std::string> v) && {
    possible_values = std::move(v);
    return std::move(*this);
  }
  Arg&& conflicts(std::string other) && {
    conflicts_with.push_back(std::move(other));
    return std::move(*this);
  }
};

// Runs a command that takes no subcommand: fills its options record from the words after the
// `path_words` that name it, and calls its handler (cli/spec.hpp builds it).
using Run = std::function<Result<int>(const session::DataHome& home, const Globals& globals,
                                      const CliArgs& cli, std::size_t path_words)>;

struct Command {
  std::string name;
  std::string about;       // short help
  std::string long_about;  // long help; empty when the command has none
  std::string version;     // the root only
  bool subcommand_required = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  Run run;  // none for a group

  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& sub(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  const Command* find_sub(std::string_view word) const;
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
};

// `main::flag`: --NAME without a value.
Arg flag(std::string name, std::string help);
// `main::opt`: --NAME VALUE, one value per occurrence (a value may begin with a hyphen),
// repeatable.
Arg opt(std::string name, std::string value_name, std::string help);
Arg positional(std::string id, std::string value_name, std::string help, bool required);

// The root with every user command and organisation group, derived from the command records
// (cli/command_table.hpp): what the parser and `completions` use.
Command full_cli();

}  // namespace vq::cli
