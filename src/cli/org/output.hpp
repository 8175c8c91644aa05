// The shapes an organisation command answers in: a paged list as a table, one record as
// labelled lines with sub-tables, and the preview of a request a dry run would send. With
// --json they print the backend's answer unchanged as pretty JSON and nothing else.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli::org {

// One table column: its title, where a row keeps the cell, and the most characters a cell
// shows.
struct OrgColumn {
  std::string header;
  std::string pointer;
  std::size_t max_chars = 30;
};

// The text of one cell: "-" for nothing or null, the date of an RFC 3339 timestamp, a string
// as it is, a float with one decimal, anything else as compact JSON; longer than `max_chars`
// characters it is cut to max_chars - 1 and "…". Control characters from the backend, line
// feed and tab among them, are replaced, so a cell can neither restyle the terminal nor split
// the row or shift the columns.
std::string cell_text(const nlohmann::json* value, std::size_t max_chars);

// The text member `key` of `value` for one line of the screen (control characters, line feed
// and tab replaced), or `fallback` when it holds no text.
std::string text_member(const nlohmann::json& value, const char* key, std::string fallback);

// The cells joined by two blanks, each but the last padded to its column's width; no
// trailing blanks.
ui::Styled table_row(const std::vector<ui::Styled>& cells, const std::vector<std::size_t>& widths);

// The header line (dim) and one line per row, each ending in a line feed.
ui::Styled render_table(const std::vector<const nlohmann::json*>& rows,
                        const std::vector<OrgColumn>& columns);

// A list answer: with `json` the whole answer; otherwise the table of its "data" with the
// "More: add --cursor {cursor}" hint, or "Nothing here." when there are no rows. Returns 0.
// The settings' json flag is --json; text goes to the settings' terminal.
int print_list(const Ui& ui, const nlohmann::json& answer, const std::vector<OrgColumn>& columns);

// One record as labelled lines: scalars by key, an object's scalar members as
// "{key}.{member}", arrays of objects as titled sub-tables after the lines.
ui::Styled render_record(const nlohmann::json& value);
int print_record(const Ui& ui, const nlohmann::json& value);

// What a dry run would send: {"dry_run": true, "request": ...} with --json, else
// "· Would {what}:" and the request as a record. Sends nothing; returns 0.
// `as_json` is the command's own --json: a dry run needs no context.
int print_dry_run(const Ui& ui, bool as_json, std::string_view what, const nlohmann::json& request);

// How many of the items are objects with an "error" member, whatever its value.
std::size_t count_failed(const std::vector<nlohmann::json>& items);

}  // namespace vq::cli::org
