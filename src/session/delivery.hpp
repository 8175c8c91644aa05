// Delivering envelopes to a session: the line is offered to the session's recorder over its pipe
// for at most 250 ms, else appended to the session's spool file, which the recorder drains. The
// hook, the native-messaging host, the MCP server and the self-test of `start` all deliver this
// way.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ipc/transport.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"

namespace vq::session {

// How long a delivery may wait for the recorder, the write of the line included.
inline constexpr std::chrono::milliseconds kDeliveryTimeout{250};

// Where one session's envelopes go: its recorder's endpoint, else its spool file.
struct DeliveryRoute {
  ipc::Endpoint endpoint;
  std::filesystem::path spool_dir;
  std::filesystem::path spool_file;
};

// The route of a session. Only ids in the session-id form and "dev" (the id of local
// observation) get one; any other is refused (none) before a path is built from it, so a route
// is safe to use as it is.
std::optional<DeliveryRoute> delivery_route(const DataHome& home, std::string_view session_id);

// Offers `line` to the route's recorder for `kDeliveryTimeout`, else appends it to the spool
// file. True when the recorder took it live; false when it was spooled or could not be written.
bool deliver_line(const DeliveryRoute& route, std::string_view line);

// Appends `line` and a line feed to the spool file with one write, creating the spool folder
// (0700) and the file (0600) when missing. True when the whole line was written.
bool spool_line(const DeliveryRoute& route, std::string_view line);

// deliver_line of the envelope's JSON line.
bool deliver_envelope(const DeliveryRoute& route, const schema::Envelope& envelope);
// The same on the session's route; false for a refused id.
bool deliver_envelope(const DataHome& home, std::string_view session_id,
                      const schema::Envelope& envelope);

// spool_line on the session's route; false for a refused id.
bool spool_line(const DataHome& home, std::string_view session_id, std::string_view line);

}  // namespace vq::session
