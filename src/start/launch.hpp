// Bringing up the session's recorder: the one that answers on the session's pipe, whichever
// start of the session began it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "platform/process.hpp"
#include "session/paths.hpp"
#include "start/screen.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start {

// Makes sure the session's recorder answers on its pipe, starting `exe` as the recorder when
// none does; errors end the command. The process id of the recorder that answers, when this
// start (or another start of the session at the same time) brought it up; none when one
// answered already. When this start's own recorder answers, `launched` (when given) becomes
// that process, so that a start that fails afterwards can stop it.
Result<std::optional<std::uint32_t>> ensure_recorder(const session::DataHome& home,
                                                     session::SessionRecord& record,
                                                     const std::filesystem::path& exe,
                                                     Screen& screen,
                                                     const wait::SteadyClock& clock,
                                                     platform::Process* launched = nullptr);

// After a start failed: the recorder it launched is stopped when the session has ended
// meanwhile (another process finished it), once it has had a moment to end by itself.
void stop_launched_recorder(const session::DataHome& home, const std::string& session_id,
                            platform::Process& launched, const wait::SteadyClock& clock);

// A recording session whose recorder answers: says so, and true. A recorder that no longer
// answers is stopping: false once it is gone, an Exit when it is still there after a while.
Result<bool> answered_as_recording(const session::DataHome& home,
                                   const session::SessionRecord& record, Screen& screen,
                                   const wait::SteadyClock& clock);

}  // namespace vq::start
