// The bounded queue of received lines between the server and its one consumer, who answers
// each line through it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/sync/sync.hpp"

namespace vq::ipc {

// The answering side of one connection, shared by the server and the consumer.
struct Replies;

// The bytes of received lines that a server holds across all its connections.
struct LineBudget;

// What one line's bytes count against its server's budget, until the line is let go of: a
// consumer that holds a line keeps the server from reading that much more.
class LineCharge {
 public:
  LineCharge() = default;
  LineCharge(std::shared_ptr<LineBudget> budget, std::size_t bytes);
  LineCharge(LineCharge&& other) noexcept;
  LineCharge& operator=(LineCharge&& other) noexcept;
  LineCharge(const LineCharge&) = delete;
  LineCharge& operator=(const LineCharge&) = delete;
  ~LineCharge();

 private:
  void release();
  std::shared_ptr<LineBudget> budget_;
  std::size_t bytes_ = 0;
};

// One received line and the connection it came on, for the consumer's answer.
struct Line {
  std::string text;
  std::shared_ptr<Replies> reply;  // none: answered already (or nobody to answer)
  LineCharge charge;               // its bytes, until the line is dropped
};

// The bounded queue of received lines between the server and its one consumer. When it is full
// the server stops reading and accepting, so senders meet a full backlog and spool their lines
// instead of growing this process's memory. Its lines count against the server's budget.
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

}  // namespace vq::ipc
