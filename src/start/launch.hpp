// Bringing up the session's recorder: the one that answers on the session's pipe, whichever
// start of the session began it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "ipc/endpoint.hpp"
#include "platform/process.hpp"
#include "session/paths.hpp"
#include "start/screen.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start {

// What bringing a recorder up asks of the system, so that a test can stand in for the recorder.
struct RecorderLaunch {
  // Starts `exe` as the session's recorder, its standard error on `log`.
  std::function<Result<platform::Process>(
      const std::filesystem::path& exe, std::string_view session, const std::filesystem::path& log)>
      spawn;
  // Whether something listens on the session's pipe.
  std::function<bool(const ipc::Endpoint&)> listening;
  // Pings the session's recorder over its control channel: the process id its answer names
  // (none from a recorder that names none); an error when no recorder answers for the session.
  std::function<Result<std::optional<std::uint32_t>>(const session::DataHome& home,
                                                     std::string_view session)>
      answering_pid;

  // The real recorder, pipe and control channel.
  static RecorderLaunch system();
};

// Makes sure the session's recorder answers on its pipe, starting `exe` as the recorder when
// none does; errors end the command. A recorder counts only once it answers a ping for the
// session: a pid file or a listening pipe alone may be left by one that has ended. The process
// id of the recorder that answered, none when it named none. When this start's own recorder
// answers, `launched` (when given) becomes that process, so that a start that fails afterwards
// can stop it.
Result<std::optional<std::uint32_t>> ensure_recorder(
    const session::DataHome& home, session::SessionRecord& record, const std::filesystem::path& exe,
    Screen& screen, const wait::SteadyClock& clock, platform::Process* launched = nullptr,
    const RecorderLaunch& launch = RecorderLaunch::system());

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
