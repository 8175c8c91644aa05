// Every command as one record: its grammar (name, help, options, subcommands), its rows in the
// overview of a bare `vantorque`, and (on each command without subcommands) the run that fills
// its options record and calls its handler. The parser, the help texts, the completion
// scripts, the overview and the dispatcher are all derived from these records, so adding a
// command is adding one record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/grammar.hpp"
#include "cli/spec.hpp"
#include "session/paths.hpp"

namespace vq::cli {

// The sections of the overview, in the order it shows them.
enum class UsageSection { Assessment, Machine, Org };

// One row of the overview: a command text and its description, placed by `rank` within its
// section.
struct UsageRow {
  UsageSection section = UsageSection::Assessment;
  int rank = 0;
  std::string text;     // "start <invite>"
  std::string summary;  // "Review what is recorded, then start (or resume)"
};

struct CommandRecord {
  // The grammar node; an internal command's is for the hand parser.
  Command grammar;
  std::vector<UsageRow> usage;  // none, one or several rows
  bool internal = false;        // not in the parser's grammar, help or completions
};

// Every command, the user commands in the order the parser, its help and the completions list
// them; built fresh for each use.
std::vector<CommandRecord> command_records();

// The root of the parser's grammar: the global options and every user command's grammar.
Command full_cli(const std::vector<CommandRecord>& records);

// The global options given anywhere on the line.
Globals read_globals(const CliArgs& cli);

// The record of the command word; none for an unknown word.
const CommandRecord* find_record(const std::vector<CommandRecord>& records, std::string_view word);

}  // namespace vq::cli
