// The hold of one start on its workspace folder while it arms it: no other start of this data
// home arms the same folder meanwhile, and once the session is armed its record says who
// records there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "platform/files.hpp"
#include "session/paths.hpp"

namespace vq::start {

struct WorkspaceClaim {
  platform::FileLock lock;
};

// A folder as this system compares folders: absolute, its links resolved where it exists,
// without a trailing separator, and on Windows without the \\?\ prefix, its short names or its
// letter case (é as É too).
std::string folder_key(const std::filesystem::path& dir);

// Claims the workspace for session `id`: waits for another start that is preparing it, then
// refuses when another session of this data home is armed or recording in it, naming it.
Result<WorkspaceClaim> claim_workspace(const session::DataHome& home, std::string_view id,
                                       const std::filesystem::path& workspace,
                                       const wait::SteadyClock& clock);

}  // namespace vq::start
