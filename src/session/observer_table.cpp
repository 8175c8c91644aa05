#include "session/observer_table.hpp"

#include "session/disclosure.hpp"

namespace vq::session {

namespace observer_table_cpp {
namespace {

using Kind = ObserverKind;
using Stop = ObserverStop;
using Transcripts = ObserverTranscripts;
namespace lines = disclosure::lines;

constexpr std::array<ObserverRow, 7> kRows = {{
    {.id = "claude-code",
     .kind = Kind::kAgent,
     .name = "Claude Code",
     .command = "claude",
     .transcripts = Transcripts::kProjectFolders,
     .synthetic_canary = false,
     .stop = Stop::kDegraded,
     .hooks_in_powershell = false,
     .disclosure = lines::claude_code,
     .label = "Claude Code",
     .implicit = false},
    {.id = "codex",
     .kind = Kind::kAgent,
     .name = "Codex",
     .command = "codex",
     .transcripts = Transcripts::kRolloutFiles,
     .synthetic_canary = false,
     .stop = Stop::kDegraded,
     .hooks_in_powershell = false,
     .disclosure = lines::codex,
     .label = "Codex",
     .implicit = false},
    {.id = "cursor",
     .kind = Kind::kAgent,
     .name = "Cursor",
     .command = "cursor",
     .transcripts = Transcripts::kNone,
     .synthetic_canary = false,
     .stop = Stop::kNothing,
     .hooks_in_powershell = true,
     .disclosure = lines::cursor,
     .label = "Cursor",
     .implicit = false},
    {.id = "workspace",
     .kind = Kind::kWorkspace,
     .name = "Workspace files",
     .command = "",
     .transcripts = Transcripts::kNone,
     .synthetic_canary = true,
     .stop = Stop::kDegraded,
     .hooks_in_powershell = false,
     .disclosure = lines::workspace,
     .label = "The file watcher",
     .implicit = false},
    {.id = "shell",
     .kind = Kind::kShell,
     .name = "Shell",
     .command = "",
     .transcripts = Transcripts::kNone,
     .synthetic_canary = false,
     .stop = Stop::kNothing,
     .hooks_in_powershell = false,
     .disclosure = lines::shell,
     .label = "The shell recorder",
     .implicit = true},
    {.id = "browser",
     .kind = Kind::kBrowser,
     .name = "Browser",
     .command = "",
     .transcripts = Transcripts::kNone,
     .synthetic_canary = true,
     .stop = Stop::kClosed,
     .hooks_in_powershell = false,
     .disclosure = lines::browser,
     .label = "The browser recorder",
     .implicit = false},
    {.id = "mcp",
     .kind = Kind::kMcp,
     .name = "MCP",
     .command = "",
     .transcripts = Transcripts::kNone,
     .synthetic_canary = false,
     .stop = Stop::kNothing,
     .hooks_in_powershell = false,
     .disclosure = lines::mcp,
     .label = "The MCP recorder",
     .implicit = true},
}};

constexpr ObserverRow kGateway = {.id = "llm-gateway",
                                  .kind = Kind::kGateway,
                                  .name = "Model gateway",
                                  .command = "",
                                  .transcripts = Transcripts::kNone,
                                  .synthetic_canary = false,
                                  .stop = Stop::kNothing,
                                  .hooks_in_powershell = false,
                                  .disclosure = lines::llm_gateway,
                                  .label = "The model gateway",
                                  .implicit = false};

}  // namespace
}  // namespace observer_table_cpp

const std::array<ObserverRow, 7>& observer_rows() {
  return observer_table_cpp::kRows;
}

const ObserverRow* observer_row(std::string_view id) {
  for (const ObserverRow& row : observer_table_cpp::kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const ObserverRow* known_observer_row(std::string_view id) {
  if (id == observer_table_cpp::kGateway.id) return &observer_table_cpp::kGateway;
  return observer_row(id);
}

bool is_observer_kind(std::string_view id, ObserverKind kind) {
  const ObserverRow* row = known_observer_row(id);
  return row != nullptr && row->kind == kind;
}

}  // namespace vq::session
