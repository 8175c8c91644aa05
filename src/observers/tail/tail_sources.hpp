// Where the tails look: the Claude Code transcript folders of the session's workspace, and the
// test of whether a path an AI tool reports lies in the workspace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "observers/tail/tail.hpp"

namespace vq::observers {

namespace codex {

// Whether `path` (a "file://" prefix allowed) lies in `workspace` (the workspace itself
// included): compared as written, then with the path made canonical, then with both canonical.
bool path_in_workspace(std::string_view path, const std::filesystem::path& workspace);

}  // namespace codex

namespace claude_code {

struct ClaudeTailConfig {
  std::filesystem::path projects_root;  // <home>/.claude/projects
  std::string project_name;             // the workspace path as Claude Code names its folder
  std::filesystem::path workspace;
};

// The configuration for a workspace: the project name is the workspace path with every
// character other than an ASCII letter or digit replaced by "-", cut to 200 bytes.
ClaudeTailConfig project_dir(std::filesystem::path projects_root,
                             const std::filesystem::path& workspace);

// The real directories in the projects folder named after the project, or after it followed by
// "-" and more, sorted by path.
std::vector<std::filesystem::path> matching_project_dirs(const ClaudeTailConfig& config);
// The "jsonl" files below those directories, directory by directory.
std::vector<std::filesystem::path> transcript_files(const ClaudeTailConfig& config);

// The tail source "claude-code": a transcript belongs to the session when its first line with a
// "cwd" text names a path in the workspace. No priming lines.
tail::TailSource transcript_source(const ClaudeTailConfig& config);

}  // namespace claude_code
}  // namespace vq::observers
