// The recorder daemon, `vantorque daemon --session ID`: the start-up, the one main loop that
// waits on all its sources at once, and the shut-down, with the finish between the loop's end and
// the shut-down when the session is to be finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "ipc/transport.hpp"
#include "recorder/services.hpp"
#include "recorder/state.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"

namespace vq::recorder {

// What the main loop ends with when the session is to be finished.
struct EndRequest {
  std::string reason;
  bool upload = true;
  std::optional<std::string> reply_id;  // set for submit and abort requests
};

// One wait of the main loop, in the fixed source order the wait starts its round from.
struct DaemonEvent {
  struct Line {
    std::optional<ipc::Line> line;  // none: every sender of the line channel is gone
  };
  struct ObserverEnvelope {
    schema::Envelope envelope;
  };
  struct ObserverEnd {
    ObserverEnded ended;
  };
  struct StopRequested {
    std::string reason;
  };
  struct FlushTick {};
  struct HousekeepingTick {};
  struct Signal {};
  // The spool drain has work, and no other source is ready.
  struct DrainStep {};

  std::variant<Line, ObserverEnvelope, ObserverEnd, StopRequested, FlushTick, HousekeepingTick,
               Signal, DrainStep>
      value;
};

// The daemon's whole life for one session; returns when the session was finished, Ctrl-C (or
// SIGTERM) stopped the recording, or the pipe's listener went away ("listener stopped").
// Errors before the loop: the record's load error, "session {id} has ended ({phase})", "listen
// on {endpoint}" and "open journal".
Result<void> daemon_main(const session::DataHome& home, std::string_view session_id,
                         Services services = Services::real());

// The work of the internal command `daemon --session ID`.
Result<void> run_daemon(const session::DataHome& home, std::string_view session_id);

// The text of daemon.pid: the process id in decimal, then a blank and the process's start time
// (platform::process_start_time) in decimal where the system tells it; no line feed.
inline constexpr std::string_view kPidFileName = "daemon.pid";

}  // namespace vq::recorder
