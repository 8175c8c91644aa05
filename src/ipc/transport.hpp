// The session pipe: how the program's processes hand one-line messages (envelopes, control
// requests) to the session's running recorder, and how the recorder tells a sender that it has
// a line. Here it is a Unix domain socket; on Windows the same bytes travel over a named pipe in
// byte mode. The transport never looks inside a line.
//
// The protocol is bytes on one bidirectional stream per connection; it needs nothing beyond
// reading and writing that stream and closing it (no half-close, no passing of descriptors or
// credentials):
//
//   sender -> recorder  lines: UTF-8 text ended by LF (a CR just before the LF is dropped; an
//                       empty line is skipped). A sender may write any number of lines on one
//                       connection. A last line without LF counts when the sender closes the
//                       connection after it. There is no length prefix; a line longer than
//                       kMaxLine ends the connection.
//   recorder -> sender  one answer for every line it read, in the order of the lines, each two
//                       bytes: "+" LF when the recorder has the line where a restart reads it
//                       (or has decided it must not be recorded: the sender is done with it),
//                       "-" LF when it cannot keep the line now (the sender keeps it itself,
//                       in the session's spool file).
//
// A sender that delivers an envelope writes its line and reads until it has the answer or its
// deadline passes; anything but "+" by the deadline (a "-", the end of the stream, an error, the
// time) means "not delivered", and the sender appends the same line to the spool file. A line
// whose answer came too late may so reach the recorder twice: every envelope line carries a
// delivery id that its sender made (the member `schema::kDeliveryIdKey`, "vq_delivery", of its
// `meta`: 16 lowercase hexadecimal characters from the operating system's random source), the
// same in the line it delivers and the line it spools, and the recorder journals one id once,
// across restarts. A sender that holds one connection for many lines (the MCP server) writes
// the next line only after the answer to the last; after a failure it opens a new connection.
// A sender closes its connection when it has every answer it waits for, or gives up; the
// recorder drops answers to a connection that is gone, and closes a connection once it has read
// its end and written every answer it owes. Control requests are sent the same way but their
// senders need not wait for the answer (the outcome comes in a reply file).
//
// The recorder's side: a server reads every connection line by line into one bounded queue;
// the consumer takes each line and answers it once it has settled it (or the server answers
// "+" as soon as the line is queued, for consumers that keep nothing). Where the system lets any
// thread write to the stream (POSIX), the consumer writes its answer to the connection itself,
// so a sender waits for one thread of the recorder, not two.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {

// Where a session's recorder listens: the path of its socket, or the name of its named pipe.
// Copied by value.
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
// path, so every process computes the same one. Where pipes are no files (Windows) the folders
// play no part: the endpoint is the named pipe "\\.\pipe\vantorque-{pipe name}".
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id);
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id,
                       const std::filesystem::path& fallback_dir);

// "/tmp/vantorque-{uid}": the same in every process of this user. Another user may have planted
// it, so the server checks it is a folder of ours and the client checks who serves the socket.
std::filesystem::path default_fallback_dir();

// The lock file whose holder is the endpoint's only server; empty where pipes are no files
// (Windows: the pipe's name itself admits one server).
std::filesystem::path lock_path(const Endpoint& endpoint);

// The longest line a sender may send (40 MiB: a hook's 32 MiB of input and its envelope). The
// server holds at most this much of one connection's unfinished line; a longer one ends the
// connection, so the client refuses it up front (EMSGSIZE) and the caller spools it instead.
inline constexpr std::size_t kMaxLine = 40u << 20;

// The longest line (with its line feed) that a sender awaiting its answer writes in one piece.
inline constexpr std::size_t kOneWrite = 16u << 10;

// The two answers, each followed by a line feed.
inline constexpr char kTaken = '+';
inline constexpr char kRefused = '-';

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

// The answering side of one connection, shared by the server and the consumer.
struct Replies;

// One received line and the connection it came on, for the consumer's answer.
struct Line {
  std::string text;
  std::shared_ptr<Replies> reply;  // none: answered already (or nobody to answer)
};

// The bounded queue of received lines between the server and its one consumer. When it is full
// the server stops reading and accepting, so senders meet a full backlog and spool their lines
// instead of growing this process's memory.
class LineQueue {
 public:
  // The next line if one is queued; a line that waits for the consumer's answer is answered
  // "+" as it is taken.
  std::optional<std::string> try_recv();
  // The next line, waiting at most `timeout` (or as long as it takes); nothing on time-out or
  // once the server has ended and everything was taken (tell them apart with is_closed()).
  std::optional<std::string> recv_for(sync::Duration timeout);
  std::optional<std::string> recv();
  // The same, leaving the answer to the caller (`answer`).
  std::optional<Line> try_take();
  std::optional<Line> take();
  // Answers one taken line: "+" when `taken`, else "-", written to its connection at once
  // where the system allows (what the stream has no room for, and every answer elsewhere, the
  // server's thread writes). Each line is answered once;
  // answers to one connection go out in the order of its lines, so a consumer answers in the
  // order it took them.
  void answer(const Line& line, bool taken);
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

// What one server may hold, and who answers. The defaults serve a session; tests make them
// small.
struct Limits {
  std::size_t max_connections = 128;    // open at once; the rest wait in the backlog
  std::size_t queue_lines = 4096;       // received lines not yet taken by the consumer
  std::size_t queue_bytes = 64u << 20;  // their bytes (one longer line still fits alone)
  // The consumer answers every line (LineQueue::take and answer); otherwise the server answers
  // "+" as soon as a line is queued.
  bool consumer_answers = false;
  // With consumer_answers: offered each line first, on the server's thread, while no earlier
  // line waits in the queue. Returning true takes it (it has been answered through
  // LineQueue::answer, or will be); false queues it as usual. A consumer that is idle takes a
  // line this way without a hand-over between threads, which its sender would wait for. A line
  // the consumer has taken from the queue but not handled yet does not wait there: to keep the
  // order, the taker refuses while the consumer is between taking a line and handling it (a
  // lock the consumer holds from before it takes until it is done).
  std::function<bool(Line&)> take_at_once = nullptr;
  // A connection that has sent nothing this long after it was accepted is closed, so that
  // connections nobody writes to cannot hold every place while senders wait behind them. Far
  // longer than a sender takes between connecting and its first byte.
  std::chrono::milliseconds first_byte_within = std::chrono::seconds(5);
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
  // accepted or queued to the end of what was written by now; later writes fail. A connection
  // stays open until each of its lines is answered. `lines()` then closes after the last line.
  // Returns at once; the consumer keeps taking and answering lines meanwhile.
  void stop_accepting();
  // stop_accepting(), and waits for the loop to end with the queue's bound lifted (what is left
  // is what the kernel already held for the backlog), so every line stays receivable; answers
  // that were not given by now are not sent. Removes the socket and gives up the endpoint.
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
