// The workspace watcher's last known state of the candidate's files, kept in the session
// directory, so that a recorder started again can tell what changed while none was running.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "observers/workspace/index.hpp"

namespace vq::observers::workspace {

// The file's name in the session directory.
inline constexpr std::string_view kIndexFileName = "workspace-index.ndjson";
// A longer line is no line of this file.
inline constexpr std::size_t kMaxIndexLine = 64 * 1024;

// One line per indexed file, compact JSON in path order: {"modified": nanoseconds or null,
// "path": relative path text, "sha256": lowercase hex or null, "size": bytes}, then the end
// {"files": how many lines came before}. Written whole and atomically, so a reader sees one
// complete state.
Result<void> save_index(const std::map<std::string, FileState>& files,
                        const std::filesystem::path& file);

// The files of a saved state, read line by line; none when there is no file. A line that is not
// such a record, or longer than kMaxIndexLine, an end whose count differs, a line past the end
// or a file without one fails the whole read ("{file}: line {n} ..."): a state that is not whole
// is no state to compare with.
Result<std::optional<std::map<std::string, FileState>>> load_index(
    const std::filesystem::path& file);

}  // namespace vq::observers::workspace
