// What the organisation commands read off the command line (the parser has checked the
// options against the grammar): the argument word, filters and choices, paging, the context, and
// the gate before what can't be undone. Wrong use is a "usage" failure, found before anything is
// sent.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/ui/ui.hpp"
#include "org/context.hpp"
#include "session/paths.hpp"

namespace vq::cli::org {

using ::vq::org::OrgContext;
using ::vq::org::OrgError;
using ::vq::org::OrgResult;
using ::vq::org::QueryPairs;

OrgError usage_failure(std::string message);

// The third positional word; "missing {what}" without it.
OrgResult<std::string> positional(const CliArgs& args, std::string_view what);

// Appends (query name, the option's last value) when the option was given.
void push_filter(QueryPairs& query, const CliArgs& args, std::string_view option,
                 std::string_view name);
// "--{option} {value} is not one of {a, b, c}" unless the value is one of the choices.
OrgResult<void> check_choice(std::string_view option, std::string_view value,
                             std::initializer_list<std::string_view> choices);
// The checked value under the option's own name, when the option was given.
OrgResult<void> push_choice_filter(QueryPairs& query, const CliArgs& args, std::string_view option,
                                   std::initializer_list<std::string_view> choices);

// limit (1 to 100, "--limit must be 1 to 100") and cursor, each when given, in that order.
OrgResult<QueryPairs> paging_query(const CliArgs& args);

// The pieces of --assessments split at "," and trimmed, empty ones dropped; none left is
// "--assessments lists assessment ids: asm_1,asm_2".
OrgResult<nlohmann::json> assessment_ids(std::string_view value);

// "read stdin: {error}".
OrgError stdin_failure(std::string_view error);

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The option's last value even when it is empty; none when not given.
std::optional<std::string> raw_value(const CliArgs& args, std::string_view option);

// The organisation context of the command line, with the terminal's width and glyphs.
OrgResult<OrgContext> open_context(const session::DataHome& home, const CliArgs& args,
                                   platform::Terminal& terminal = platform::real_terminal());
// The printing settings of a context.
Ui ui_of(const OrgContext& context, platform::Terminal& terminal = platform::real_terminal());

// Whether to go ahead with what can't be undone: --dry-run shows the target and stops, --yes
// goes on, no terminal (or --json) refuses, otherwise the question decides ("Nothing
// changed." on a no).
OrgResult<bool> confirm_destructive(const OrgContext& context, const CliArgs& args,
                                    std::string_view question, const nlohmann::json& target,
                                    platform::Terminal& terminal = platform::real_terminal());

}  // namespace vq::cli::org
