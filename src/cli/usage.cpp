#include "cli/usage.hpp"

#include <algorithm>
#include <vector>

#include "base/version.hpp"
#include "cli/command_table.hpp"
#include "cli/grammar.hpp"

namespace vq::cli {
namespace {

// The rows of one section, by rank.
std::vector<const UsageRow*> rows_of(const std::vector<CommandRecord>& records,
                                     UsageSection section) {
  std::vector<const UsageRow*> rows;
  for (const auto& record : records) {
    for (const auto& row : record.usage) {
      if (row.section == section) rows.push_back(&row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const UsageRow* a, const UsageRow* b) { return a->rank < b->rank; });
  return rows;
}

void section(ui::Styled& out, std::string_view title, const std::vector<CommandRecord>& records,
             UsageSection which) {
  out += ui::paint(ui::styles::accent_heading, title) + "\n";
  for (const UsageRow* row : rows_of(records, which)) out += usage_row(row->text, row->summary);
  out += "\n";
}

}  // namespace

ui::Styled usage_row(std::string_view command, std::string_view description) {
  return "  " + ui::pad_right(ui::paint(ui::styles::emphasis, command), 22) +
         std::string(description) + "\n";
}

ui::Styled usage_text(const Ui& ui, const std::vector<CommandRecord>& records) {
  namespace st = ui::styles;
  ui::Styled out = ui::banner(ui, kVersion) + "\n";
  out += ui::paint(st::dim, std::string(kAbout) + ".") + "\n";
  out += "\n";
  out += ui::paint(st::accent_heading, "Usage:") + " vantorque " + ui::paint(st::dim, "<command>") +
         " " + ui::paint(st::dim, "[options]") + "\n";
  out += "\n";
  section(out, "Taking an assessment", records, UsageSection::Assessment);
  section(out, "This machine", records, UsageSection::Machine);
  section(out, "Org members", records, UsageSection::Org);
  for (std::string_view line : {
           "Run `vantorque <command> --help` for a command's options. Most session commands take "
           "--session ID.",
           "Environment: VANTORQUE_HOME, VANTORQUE_API, VANTORQUE_RELEASE_BASE, NO_COLOR, "
           "CLICOLOR_FORCE, VANTORQUE_ASCII.",
           "Exit codes: 0 ok, 1 error, 2 usage, 3 auth (not logged in, key rejected or missing a "
           "scope), 4 not found (no session), 5 the API failed, 6 checks failed (doctor, observer "
           "self-test), 7 consent declined.",
       }) {
    out += ui::paint(st::dim, line) + "\n";
  }
  return out;
}

}  // namespace vq::cli
