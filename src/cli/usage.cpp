#include "cli/usage.hpp"

#include <span>
#include <utility>

#include "base/version.hpp"
#include "cli/grammar.hpp"

namespace vq::cli {
namespace {

using Row = std::pair<std::string_view, std::string_view>;
using Rows = std::span<const Row>;

constexpr Row kAssessmentRows[] = {
    {"start <invite>", "Review what is recorded, then start (or resume)"},
    {"status", "Time left, observer health, what has been captured"},
    {"inspect", "Every captured event [--follow]"},
    {"shell", "Open a recorded shell in the workspace"},
    {"browser [url]", "Open the session's recorded browser window"},
    {"submit", "Upload, remove every hook, print your receipt"},
    {"record", "A link to your record and scorecard"},
    {"abort", "Stop and remove hooks [--upload | --discard]"},
    {"cleanup", "Remove anything a crashed session left behind"},
};

constexpr Row kMachineRows[] = {
    {"doctor", "Check tools, trust prompts, connectivity"},
    {"update", "Update to the newest release [--check]"},
    {"uninstall", "Remove all hooks and local data"},
    {"completions <shell>", "Shell completions (bash, zsh, fish, powershell)"},
};

constexpr Row kOrgRows[] = {
    {"login", "Sign in through the browser [--device]"},
    {"candidates", "list, search, show"},
    {"invite", "To an assessment or a job stage; --csv for many"},
    {"jobs", "list, show, create, update, close"},
    {"assessments", "list, show, create (from a scenario or template)"},
    {"sessions", "list, show, cancel, decide"},
    {"scorecard show", "A session's scorecard"},
    {"review list", "Your review queue"},
    {"members list", "Who is in the org"},
    {"mcp", "The org tools for Claude Code and other agents"},
    {"whoami / logout", "Who you are signed in as; sign out"},
    {"export <session>", "Pull a session's events as NDJSON"},
    {"replay <bundle>", "Re-derive events and summary from a bundle"},
    {"dev observe", "Record without a session and print events"},
    {"dev manifest validate", "Lint a manifest"},
};

void section(ui::Styled& out, std::string_view title, Rows rows) {
  out += ui::paint(ui::styles::accent_heading, title) + "\n";
  for (const auto& [command, description] : rows) out += usage_row(command, description);
  out += "\n";
}

}  // namespace

ui::Styled usage_row(std::string_view command, std::string_view description) {
  return "  " + ui::pad_right(ui::paint(ui::styles::emphasis, command), 22) +
         std::string(description) + "\n";
}

ui::Styled usage_text(const Ui& ui) {
  namespace st = ui::styles;
  ui::Styled out = ui::banner(ui, kVersion) + "\n";
  out += ui::paint(st::dim, std::string(kAbout) + ".") + "\n";
  out += "\n";
  out += ui::paint(st::accent_heading, "Usage:") + " vantorque " + ui::paint(st::dim, "<command>") +
         " " + ui::paint(st::dim, "[options]") + "\n";
  out += "\n";
  section(out, "Taking an assessment", kAssessmentRows);
  section(out, "This machine", kMachineRows);
  section(out, "Org members", kOrgRows);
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
