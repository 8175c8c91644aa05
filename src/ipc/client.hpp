// The sending side of the session pipe: a connection for many lines, and one line on a
// connection of its own.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "ipc/endpoint.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {

// One connection to a server that stays open for many lines, in the order they are written.
class Connection {
 public:
  // Connects; only a busy endpoint (its backlog is full) is retried, after 1, 2, 4, 8, 10, 10 ...
  // ms, until `timeout`; any other failure (no recorder) returns at once. A socket served by
  // another user is refused.
  static Result<Connection> open(const Endpoint& endpoint, std::chrono::milliseconds timeout);

  // Writes `message` and a line feed before the deadline, without waiting for the answer. A
  // write cut by the deadline leaves the server at most a prefix without the line feed, never
  // the whole line. After any failure the connection is spent: open a new one.
  Result<void> send(std::string_view message, std::chrono::milliseconds timeout);

  // send(), then waits for the server's answer to this line until the deadline: success only
  // for "+". A "-" ("the recorder could not keep the line"), the end of the stream, an error or
  // the deadline fail it, and the connection is spent.
  Result<void> deliver(std::string_view message, std::chrono::milliseconds timeout);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

 private:
  explicit Connection(platform::PipeStream stream) : stream_(std::move(stream)) {}
  // send(); a short line that `answered` waits for goes in one write.
  Result<void> write_line(std::string_view message, std::chrono::milliseconds timeout,
                          bool answered);
  Result<void> await_answer(std::chrono::steady_clock::time_point deadline);
  void spend();
  platform::PipeStream stream_;
};

// Sends `message` and a line feed as one connection: connect, write everything, close, all by
// the deadline, without waiting for an answer (control requests).
Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout);

// Delivers `message` as one connection: connect, write, wait for the "+" answer, close, all by
// the deadline (see Connection::deliver).
Result<void> deliver_line(const Endpoint& endpoint, std::string_view message,
                          std::chrono::milliseconds timeout);

// Whether a recorder serves `endpoint` (accepting or busy). Sends nothing; never fails.
bool is_listening(const Endpoint& endpoint);

}  // namespace vq::ipc
