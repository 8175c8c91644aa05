// The session pipe: how the program's processes hand one-line messages (envelopes, control
// requests) to the session's running recorder. Here it is a Unix domain socket; clients connect,
// write one line and close, and the server reads every connection line by line into one channel.
// Nothing is ever written back; the transport never looks inside a line.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync.hpp"

namespace vq::ipc {

// Where a session's recorder listens: the path of its socket. Copied by value.
struct Endpoint {
  std::string path;

  const std::string& text() const { return path; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Socket paths must fit the kernel's sun_path (terminating NUL included).
inline constexpr std::size_t kMaxSocketPath = 107;

// The session's pipe name: the id's ASCII letters, digits, "-" and "_" in order (everything else
// dropped), at most the first 24 of them.
std::string pipe_name(std::string_view session_id);

// The session's endpoint: `dir`/"vantorque-{pipe name}.sock" made absolute. When that path is too
// long for a socket, a short stand-in in this user's private temporary folder
// (`default_fallback_dir()`, or `fallback_dir`) is used instead, named by a hash of the long
// path, so every process computes the same one.
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id);
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id,
                       const std::filesystem::path& fallback_dir);

// "/tmp/vantorque-{uid}": the same in every process of this user. Another user may have planted
// it, so the server checks it is a folder of ours and the client checks who serves the socket.
std::filesystem::path default_fallback_dir();

// The lock file whose holder is the endpoint's only server.
std::filesystem::path lock_path(const Endpoint& endpoint);

// Sends `message` and a line feed as one connection: connect, write everything, close. Only a
// busy endpoint (its backlog is full) is retried, after 1, 2, 4, 8, 10, 10 ... ms, until `timeout`;
// any other failure to connect (no recorder) returns at once. The whole delivery, the write
// included, ends by the deadline; a write cut by it leaves the server at most a cut-off prefix,
// never the whole message, so a caller may spool the line without it arriving twice. A socket
// served by another user is refused.
Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout);

// Whether a recorder serves `endpoint` (accepting or busy). Sends nothing; never fails.
bool is_listening(const Endpoint& endpoint);

// A running server of one endpoint: an accept thread and one reader thread per connection, all
// feeding `lines()`. Destroying (or stopping) it ends every thread, removes the socket and gives
// up the endpoint; lines still queued stay receivable.
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Every non-empty line that clients wrote, without its line end, in order per connection.
  sync::Receiver<std::string>& lines() { return lines_; }
  const Endpoint& endpoint() const;

  // Ends the server now; waits for its threads.
  void stop();

  struct State;

 private:
  friend Result<Server> serve(const Endpoint& endpoint);
  Server(std::unique_ptr<State> state, sync::Receiver<std::string> lines);

  std::unique_ptr<State> state_;
  sync::Receiver<std::string> lines_;
};

// Starts serving `endpoint`. Fails when another process (or another Server in this one) already
// serves it, or with the OS error of making the socket; nothing is left running then. A stale
// socket of a server that is gone is replaced.
Result<Server> serve(const Endpoint& endpoint);

}  // namespace vq::ipc
