// Which of the assessment's AI coding tools are installed on this computer, asked of each tool's
// observer before the candidate agrees to record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq::start::arm {

// One probed tool.
struct ToolProbe {
  std::string id;  // "claude-code", "codex" or "cursor"
  std::optional<std::string> version;
  std::string display_name;  // "Claude Code"
  std::string command;       // the program looked for on PATH
  bool installed = false;

  friend bool operator==(const ToolProbe&, const ToolProbe&) = default;
};

// One row per distinct id among "claude-code", "codex" and "cursor", in list order; other ids
// give none. Each tool's observer detects it in a context that belongs to no session.
std::vector<ToolProbe> probe_agent_tools(const std::filesystem::path& home,
                                         const std::vector<std::string>& ids);

}  // namespace vq::start::arm
