#include "ipc/client.hpp"

#include <algorithm>
#include <cerrno>

#include "base/sync/wait.hpp"
#include "ipc/protocol.hpp"
#include "platform/files.hpp"

namespace vq::ipc {

namespace client_cpp {
namespace {

// The transport's waits are the operating system's, on the machine's clock; its deadlines are
// taken there.
const wait::SteadyClock& machine_clock() {
  return wait::real_clock();
}

// A failed wait for the answer; off the road of a delivery that goes well.
[[gnu::cold]] Error no_answer(int code, std::string what) {
  return platform::io_error(code).context(std::move(what));
}

std::chrono::milliseconds left_until(wait::TimePoint deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - machine_clock().now()),
                  std::chrono::milliseconds(0));
}

// One line on a connection of its own, sent and, when `answered`, its answer awaited.
Result<void> one_line(const Endpoint& endpoint, std::string_view message,
                      std::chrono::milliseconds timeout, bool answered) {
  if (message.size() >= kMaxLine) return platform::io_error(EMSGSIZE);
  const wait::TimePoint deadline = machine_clock().after(timeout);
  VQ_ASSIGN(Connection conn, Connection::open(endpoint, timeout));
  return answered ? conn.deliver(message, left_until(deadline))
                  : conn.send(message, left_until(deadline));
}

}  // namespace
}  // namespace client_cpp

Result<Connection> Connection::open(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  const wait::TimePoint deadline = client_cpp::machine_clock().after(timeout);
  std::optional<Result<platform::PipeStream>> last;
  wait::poll_until(
      client_cpp::machine_clock(), deadline,
      wait::Backoff::doubling(std::chrono::milliseconds(1), std::chrono::milliseconds(10)), [&] {
        last.emplace(platform::PipeStream::connect(endpoint.path, deadline));
        // Only a full backlog means "busy"; a missing or refused socket has no
        // recorder behind it.
        return last->ok() || !platform::is_pipe_busy(last->error());
      });
  if (!last->ok()) return std::move(*last).error();
  return Connection(std::move(**last));
}

Result<void> Connection::send(std::string_view message, std::chrono::milliseconds timeout) {
  return write_line(message, timeout, false);
}

Result<void> Connection::write_line(std::string_view message, std::chrono::milliseconds timeout,
                                    bool answered) {
  if (!stream_.is_open()) return platform::io_error(ENOTCONN);
  if (message.size() >= kMaxLine) return platform::io_error(EMSGSIZE);
  const wait::TimePoint deadline = client_cpp::machine_clock().after(timeout);
  std::string bytes;
  bytes.reserve(message.size() + 1);
  bytes.append(message);
  bytes.push_back('\n');
  // The reader takes an unterminated last piece as a line when the connection closes. So the
  // server must never hold the whole message without its line feed: the message's last byte
  // and the line feed go in one small write, which a local stream takes whole or not at all.
  // A write cut by the deadline (or refused by a stopping server) therefore leaves at most a
  // cut-off prefix, which never reads as the message.
  const std::string_view all(bytes);
  Result<void> sent = ok();
  if (answered && bytes.size() <= kOneWrite) {
    // A short line whose answer is awaited goes in one write, which the stream (empty: every
    // earlier line was answered, so read) takes in one piece, and the server wakes once for it.
    // Should the system take less, the rest follows; only a cut after everything but the line
    // feed could then leave the message whole, and an awaited line carries its delivery id,
    // which keeps a line that arrives twice journalled once.
    sent = stream_.write_all(all, deadline);
  } else {
    const std::size_t split = bytes.size() > 2 ? bytes.size() - 2 : 0;
    sent = stream_.write_all(all.substr(0, split), deadline);
    if (sent) sent = stream_.write_all(all.substr(split), deadline);
  }
  if (!sent) spend();
  return sent;
}

Result<void> Connection::deliver(std::string_view message, std::chrono::milliseconds timeout) {
  const wait::TimePoint deadline = client_cpp::machine_clock().after(timeout);
  VQ_TRY(write_line(message, timeout, true));
  return await_answer(deadline);
}

Result<void> Connection::await_answer(wait::TimePoint deadline) {
  // One answer is two bytes; read no more than what is missing, so nothing of a later answer
  // is taken with it.
  char got[2];
  std::size_t have = 0;
  while (have < sizeof got) {
    Result<std::size_t> n = stream_.read(got + have, sizeof got - have, deadline);
    if (!n) {
      spend();
      const int code = platform::io_error_code(n.error());
      if (code == ETIMEDOUT)
        return client_cpp::no_answer(code, "no answer from the recorder in time");
      return std::move(n).error();
    }
    if (*n == 0) {
      spend();
      return client_cpp::no_answer(ECONNRESET,
                                   "the recorder closed the connection before answering");
    }
    have += *n;
  }
  if (got[1] == '\n' && got[0] == kTaken) return ok();
  spend();
  if (got[1] == '\n' && got[0] == kRefused) return Error("the recorder could not keep the line");
  return Error("the recorder gave an answer this program does not know");
}

void Connection::spend() {
  stream_.close();
}

Connection::Connection(Connection&& o) noexcept : stream_(std::move(o.stream_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) stream_ = std::move(o.stream_);
  return *this;
}

Connection::~Connection() = default;

Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout) {
  return client_cpp::one_line(endpoint, message, timeout, false);
}

Result<void> deliver_line(const Endpoint& endpoint, std::string_view message,
                          std::chrono::milliseconds timeout) {
  return client_cpp::one_line(endpoint, message, timeout, true);
}

bool is_listening(const Endpoint& endpoint) {
  Result<platform::PipeStream> conn = platform::PipeStream::connect(
      endpoint.path, client_cpp::machine_clock().after(std::chrono::milliseconds(100)));
  return conn || platform::is_pipe_busy(conn.error());
}

}  // namespace vq::ipc
