// The command dispatcher: decides, in a fixed order, which handler runs with what.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/ui/styled.hpp"
#include "platform/terminal.hpp"

namespace vq::cli {

// Runs the command line (the words after the program name): `--version`, the internal
// commands through the hand parser, the --color choice, the bare usage text, the argument
// parser, then the handler of the command's record. Errors are returned, never printed here.
Result<int> dispatch(std::span<const std::string> args);

// `--version` and `version`: "vantorque {version}" on standard output; 0.
int print_version();

// `completions SHELL`: the script on standard output; "invalid variant: {}" for another name.
Result<int> print_completions(std::string_view shell);

// The help of `mcp --help`, styled.
ui::Styled mcp_help_text();

// The time-out of `agent --bootstrap`: --timeout as whole seconds (a leading "+" allowed),
// else 300.
std::uint64_t agent_timeout(const OptionText& timeout);

// Turns an error into the report on standard error and gives the exit code.
int report_failure(const Error& error, platform::Terminal& terminal = platform::real_terminal());

}  // namespace vq::cli
