// The session pipe: how the program's processes hand one-line messages (envelopes, control
// requests) to the session's running recorder. Here it is a Unix domain socket; clients connect,
// write one line and close (or hold one connection for many lines), and the server reads every
// connection line by line into one bounded queue.
// Nothing is ever written back; the transport never looks inside a line.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

// The longest line a sender may send (40 MiB: a hook's 32 MiB of input and its envelope). The
// server holds at most this much of one connection's unfinished line; a longer one ends the
// connection, so the client refuses it up front (EMSGSIZE) and the caller spools it instead.
inline constexpr std::size_t kMaxLine = 40u << 20;

// One connection to a server that stays open for many lines, in the order they are written.
// A line counts as sent once all of it, line feed included, is in the server's socket: at a
// stop the server reads what was written to the end and refuses later writes (EPIPE), so a
// sent line is never dropped, and a refused one can be spooled without arriving twice.
class Connection {
 public:
  // Connects; only a busy endpoint (its backlog is full) is retried, after 1, 2, 4, 8, 10, 10 ...
  // ms, until `timeout`; any other failure (no recorder) returns at once. A socket served by
  // another user is refused.
  static Result<Connection> open(const Endpoint& endpoint, std::chrono::milliseconds timeout);

  // Writes `message` and a line feed before the deadline. A write cut by it leaves the server at
  // most a prefix without the line feed, never the whole line. After any failure the connection
  // is spent (a torn line may sit in it): open a new one.
  Result<void> send(std::string_view message, std::chrono::milliseconds timeout);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Sends `message` and a line feed as one connection: connect, write everything, close, all by
// the deadline (see Connection).
Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout);

// Whether a recorder serves `endpoint` (accepting or busy). Sends nothing; never fails.
bool is_listening(const Endpoint& endpoint);

// The bounded queue of received lines between the server and its one consumer. When it is full
// the server stops reading and accepting, so senders meet a full backlog and spool their lines
// instead of growing this process's memory.
class LineQueue {
 public:
  // The next line if one is queued.
  std::optional<std::string> try_recv();
  // The next line, waiting at most `timeout` (or as long as it takes); nothing on time-out or
  // once the server has ended and everything was taken (tell them apart with is_closed()).
  std::optional<std::string> recv_for(sync::Duration timeout);
  std::optional<std::string> recv();
  // True once the server has ended and nothing is left to receive.
  bool is_closed() const;
  // Routes future wake-ups (lines and the end) to `signal` as well.
  void attach(std::shared_ptr<sync::Signal> signal);
  // The consumer gives up: the server ends at once and what is queued or unread is dropped.
  void close();

  struct State;
  explicit LineQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// What one server may hold. The defaults serve a session; tests make them small.
struct Limits {
  std::size_t max_connections = 128;    // open at once; the rest wait in the backlog
  std::size_t queue_lines = 4096;       // received lines not yet taken by the consumer
  std::size_t queue_bytes = 64u << 20;  // their bytes (one longer line still fits alone)
};

// A running server of one endpoint: one thread with one event loop that accepts every pending
// connection each round and reads lines as they arrive, in accept order, into `lines()`.
// Destroying it is stop().
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Every non-empty line that clients wrote, without its line end: the lines of one connection
  // in order, and those of connections that one process opened one after another in that order.
  LineQueue& lines() { return lines_; }
  const Endpoint& endpoint() const;

  // Refuses new senders (they fail at once and spool) and reads every connection already
  // accepted or queued to the end of what was written by now; later writes fail. `lines()` then
  // closes after the last line. Returns at once; the consumer keeps taking lines meanwhile.
  void stop_accepting();
  // stop_accepting(), and waits for the loop to end with the queue's bound lifted (what is left
  // is what the kernel already held for the backlog), so every line stays receivable. Removes
  // the socket and gives up the endpoint.
  void stop();

  struct State;

 private:
  friend Result<Server> serve(const Endpoint& endpoint, const Limits& limits);
  Server(std::unique_ptr<State> state, LineQueue lines);

  std::unique_ptr<State> state_;
  LineQueue lines_;
};

// Starts serving `endpoint`. Fails when another process (or another Server in this one) already
// serves it, or with the OS error of making the socket; nothing is left running then. A stale
// socket of a server that is gone is replaced.
Result<Server> serve(const Endpoint& endpoint, const Limits& limits = {});

}  // namespace vq::ipc
