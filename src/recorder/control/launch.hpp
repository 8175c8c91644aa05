// Starting the recorder daemon of a session in the background.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace vq::recorder {

// Runs `{exe} daemon --session {id}` detached: its own session and process group, standard
// input and output on /dev/null, standard error appended to `log_path` (created 0600 when
// missing), and none of the caller's descriptors. Fails with "open {}" when the log cannot be
// opened (nothing starts) and "start the recorder daemon" when the process cannot be created.
Result<platform::Process> spawn_recorder_daemon(const std::filesystem::path& exe,
                                                std::string_view session_id,
                                                const std::filesystem::path& log_path);

// Whether another process holds the session's journal now: a recorder coming up (or a finish).
// The lock is taken and let go at once when it is free.
bool journal_held_elsewhere(const std::filesystem::path& session_dir);

}  // namespace vq::recorder
