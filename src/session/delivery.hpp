// Delivering envelopes to a session: the line is offered to the session's recorder over its pipe
// for at most 250 ms, and counts as delivered only once the recorder answers that it has it where
// a restart reads it; otherwise it is appended to the session's spool file, which the recorder
// drains. Every envelope goes with a delivery id of its own (the same in both places), so a line
// whose answer came too late is journalled once all the same. The hook, the native-messaging
// host, the MCP server and the self-test of `start` all deliver this way.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/clock.hpp"
#include "ipc/transport.hpp"
#include "schema/envelope.hpp"
#include "session/paths.hpp"

namespace vq::session {

// How long a delivery may wait for the recorder, the write of the line included.
inline constexpr std::chrono::milliseconds kDeliveryTimeout{250};

// How long a writer waits for the spool file's lock, while its holder adds nothing to the file,
// before it gives the line up; and so how long a whole drain of the recorder waits for each
// writer that holds a file's lock: one bargain, kept by both sides.
inline constexpr std::chrono::milliseconds kSpoolLockWait{500};

// Where one session's envelopes go: its recorder's endpoint, else its spool file; a line that
// reaches neither leaves a trace in the data home's log.
struct DeliveryRoute {
  ipc::Endpoint endpoint;
  std::filesystem::path spool_dir;
  std::filesystem::path spool_file;
  std::filesystem::path log_file;
  std::string session;
  std::filesystem::path state_file;  // the session's record, which says whether it has ended
};

// The route of a session. Only ids in the session-id form and "dev" (the id of local
// observation) get one; any other is refused (none) before a path is built from it, so a route
// is safe to use as it is.
std::optional<DeliveryRoute> delivery_route(const DataHome& home, std::string_view session_id);

// Gives the envelope a delivery id (kDeliveryIdKey in its meta) unless it has one: 16 random
// lowercase hexadecimal characters.
void stamp_delivery_id(schema::Envelope& envelope);

// Offers `line` to the route's recorder for `kDeliveryTimeout`, else appends it to the spool
// file. True when the recorder answered that it has it; false when it was spooled or could not
// be written, and then one line in the data home's log says so (never the envelope itself). A
// session whose recording is over (its bundle made, or aborted) spools nothing: no recorder
// will take the line in, and a tool that goes on firing hooks would grow the file unbounded.
bool deliver_line(const DeliveryRoute& route, std::string_view line);
// The same after the live attempt was made elsewhere (on a held connection): `live` is its
// outcome.
bool deliver_line(const DeliveryRoute& route, std::string_view line, const Result<void>& live,
                  const wait::SteadyClock& clock = wait::real_clock());

// A fresh name for a file of spooled lines that the recorder drains, beside `spool_file`: its
// extension replaced by "draining{pid}-{8 hex}". The recorder takes the spool file over under
// such a name; a writer that waited out the spool file's lock writes its line to one of its own.
std::filesystem::path draining_name(const std::filesystem::path& spool_file);

// Appends `line` and a line feed to the spool file with one write (after a line feed when another
// writer left the file's last line without one), creating the spool folder
// (0700) and the file (0600) when missing; the file's lock is waited for `kSpoolLockWait`, and
// on for a few seconds while the holder keeps appending, on `clock`. A writer that waited that
// out does not give its line up: it writes it to a spool file of its own (draining_name),
// whole under a name the recorder does not take and then renamed into place. True when the
// whole line was written.
bool spool_line(const DeliveryRoute& route, std::string_view line,
                const wait::SteadyClock& clock = wait::real_clock());

// deliver_line of the envelope's JSON line, stamped with a delivery id first.
bool deliver_envelope(const DeliveryRoute& route, schema::Envelope envelope);
// The same on the session's route; false for a refused id.
bool deliver_envelope(const DataHome& home, std::string_view session_id, schema::Envelope envelope);

// One long-lived sender's delivery over one connection held open for its life, so that what it
// delivers one after another reaches the recorder in that order; each line waits for its answer.
// A line the connection does not take (the recorder stopped, restarted or is busy) goes to a
// fresh connection while time is left, else to the spool file, as deliver_line does. Safe to
// share between threads.
class HeldDelivery {
 public:
  explicit HeldDelivery(DeliveryRoute route) : route_(std::move(route)) {}
  bool deliver(std::string_view line);
  bool deliver(schema::Envelope envelope);

 private:
  DeliveryRoute route_;
  std::mutex mu_;
  std::optional<ipc::Connection> conn_;
};

// spool_line on the session's route; false for a refused id.
bool spool_line(const DataHome& home, std::string_view session_id, std::string_view line,
                const wait::SteadyClock& clock = wait::real_clock());

}  // namespace vq::session
