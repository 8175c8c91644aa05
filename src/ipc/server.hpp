// The recorder's side of the session pipe: one thread that accepts connections and reads their
// lines into a LineQueue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/line_queue.hpp"

namespace vq::ipc {

// What one server may hold, and who answers. The defaults serve a session; tests make them
// small.
struct Limits {
  // Open at once; the rest wait in the backlog. A sender behind a full server still gets in
  // when a connection waits for room in the budget: that one is let go for it (its sender
  // spools), so those nobody reads cannot keep out a control request.
  std::size_t max_connections = 128;
  std::size_t queue_lines = 4096;  // received lines not yet taken by the consumer
  // One budget for the bytes of lines across every connection: what their unfinished lines take
  // and the complete lines that the queue or the consumer still hold. A connection whose line
  // would need more is not read until there is room (its sender waits, and spools once its time
  // is up); a connection's first piece of a line is always read, and the line begun first goes
  // on past the budget while no complete line is held, so a line of any length up to kMaxLine
  // gets through.
  std::size_t line_bytes = 64u << 20;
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
  // A connection in the middle of a line that sends nothing more this long is let go too: one
  // that stalls would otherwise hold its place and the bytes it sent for ever. A connection
  // between lines keeps its place, and so does one the server does not read while it waits for
  // room in the budget.
  std::chrono::milliseconds next_byte_within = std::chrono::seconds(5);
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
