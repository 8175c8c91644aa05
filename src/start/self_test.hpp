// The self-test of a started session: each armed observer's real hook command is run with a
// canary on its standard input, and the recorder's status file tells which canaries arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "platform/process.hpp"
#include "session/paths.hpp"
#include "start/screen.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start::self_test {

// How long one hook command may run, and how long the answers are awaited.
inline constexpr std::chrono::seconds kHookTimeout{5};
inline constexpr std::chrono::seconds kAnswerTimeout{10};

// The canary: {"cwd": workspace, "hook_event_name": "VantorqueCanary", "session_id":
// "vantorque-canary", "vantorque_canary": nonce}, compact, keys sorted.
std::string canary_payload(const std::filesystem::path& workspace, std::string_view nonce);

// The process that takes the canary the way the observer's tool would: the program's own hook
// for `shell` and `mcp`; for the agents, through the shell, the hook command line that the
// tool's hooks file holds as the session's install transaction (in `session_dir`) put it there
// (an error when the file no longer runs it or the hooks were taken back; the command line
// this program would install when the transaction never held hooks of the agent); none for
// observers without a hook (`workspace`, `browser`). Started in the workspace.
Result<std::optional<platform::RunCommand>> hook_process(std::string_view id,
                                                         const std::filesystem::path& exe,
                                                         std::string_view session,
                                                         const std::filesystem::path& workspace,
                                                         const std::filesystem::path& session_dir);

// Runs the process with the payload on standard input and its output discarded. Any exit
// counts as run; "hook command timed out" when it is still running after `timeout` (it is
// killed), "run hook command" around a failure to start it.
Result<void> run_hook(platform::RunCommand command, std::string payload,
                      std::chrono::milliseconds timeout = kHookTimeout);

// Reads status.json in the session directory at once and then every 100 ms until every id has
// answered or `timeout` has passed (one read when `ids` is empty); the ids that answered. An
// observer whose canary the recorder makes itself answers once it is among the canaries; any
// other once a canary carrying `nonce` was journalled. With `recorder_pid`, only a status written
// by that process counts: one left by an earlier recorder lists canaries nobody sent to this one.
std::set<std::string> wait_for_canaries(const std::filesystem::path& session_dir,
                                        const std::vector<std::string>& ids, std::string_view nonce,
                                        std::optional<std::uint32_t> recorder_pid = std::nullopt,
                                        std::chrono::milliseconds timeout = kAnswerTimeout,
                                        const wait::SteadyClock& clock = wait::real_clock());

// Runs each armed observer's hook with a canary and marks those whose canary did not arrive;
// an observer that an earlier self-test marked so is armed again once its canary arrives. The
// record is saved, and it moves to recording when every observer passed. `recorder_pid`: the
// recorder this start began, whose status alone counts. `resumed`: the session had begun
// recording before this start, so failures leave it recording; otherwise a failure stops the
// recorder. Failures are Exits with code 6.
Result<void> check_observers(const session::DataHome& home, session::SessionRecord& record,
                             Screen& screen, std::optional<std::uint32_t> recorder_pid,
                             bool resumed, const wait::SteadyClock& clock);

// "Self-test failed:" and the lines under it.
std::string failed_text(const std::vector<std::string>& lines);

}  // namespace vq::start::self_test
