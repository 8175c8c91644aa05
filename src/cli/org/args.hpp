// What the organisation commands make of their options (the parser has checked them against
// the grammar): the argument word, filters and choices, paging, the context, and the gate
// before what can't be undone. Wrong use is a "usage" failure, found before anything is
// sent.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/ui/ui.hpp"
#include "org/context.hpp"
#include "session/paths.hpp"

namespace vq::cli::org {

using ::vq::org::OrgContext;
using ::vq::org::OrgError;
using ::vq::org::OrgResult;
using ::vq::org::QueryPairs;

OrgError usage_failure(std::string message);

// The command's argument word; "missing {what}" without it.
OrgResult<std::string> required_word(const OptionText& word, std::string_view what);

// Appends (query name, the option's value) when the option was given.
void push_filter(QueryPairs& query, const OptionText& value, std::string_view name);
// "--{option} {value} is not one of {a, b, c}" unless the value is one of the choices.
OrgResult<void> check_choice(std::string_view option, std::string_view value,
                             std::initializer_list<std::string_view> choices);
// The checked value under the option's own name, when the option was given.
OrgResult<void> push_choice_filter(QueryPairs& query, std::string_view option,
                                   const OptionText& value,
                                   std::initializer_list<std::string_view> choices);

// limit (1 to 100, "--limit must be 1 to 100") and cursor, each when given, in that order.
OrgResult<QueryPairs> paging_query(const ListOptions& options);

// The pieces of --assessments split at "," and trimmed, empty ones dropped; none left is
// "--assessments lists assessment ids: asm_1,asm_2".
OrgResult<nlohmann::json> assessment_ids(std::string_view value);

// "read stdin: {error}".
OrgError stdin_failure(std::string_view error);

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The organisation context of the options, with the terminal's width and glyphs.
OrgResult<OrgContext> open_context(const session::DataHome& home, const OrgOptions& options,
                                   platform::Terminal& terminal = platform::real_terminal());
// The printing settings of a context.
Ui ui_of(const OrgContext& context, platform::Terminal& terminal = platform::real_terminal());

// Whether to go ahead with what can't be undone: --dry-run shows the target and stops, --yes
// goes on, no terminal (or --json) refuses, otherwise the question decides ("Nothing
// changed." on a no).
OrgResult<bool> confirm_destructive(const OrgContext& context, const ConfirmOptions& options,
                                    std::string_view question, const nlohmann::json& target,
                                    platform::Terminal& terminal = platform::real_terminal());

}  // namespace vq::cli::org
