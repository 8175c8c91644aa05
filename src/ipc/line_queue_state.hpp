// What the server's loop and the line queue's consumer share: the answering side of each
// connection and the queue's own state. Only the transport's own sources include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync/sync.hpp"
#include "ipc/line_queue.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {

// What the server's loop and the consumer share of one connection: its stream, and the answers
// the stream had no room for yet. Where any thread may write to a stream, the consumer writes
// its answer itself (no hand-over to the loop, whose wake-up would delay the sender); elsewhere
// it leaves the answer here and wakes the loop. The loop writes its own answers and retries
// what is left. Both write under `mu`, and the loop closes the stream under it, so no answer
// ever goes to a stream that was closed (and whose descriptor perhaps reused since).
struct Replies {
  explicit Replies(platform::PipeStream s) : stream(std::move(s)) {}
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  std::mutex mu;
  platform::PipeStream stream;  // read by the loop alone (without `mu`); closed under `mu`
  bool open = true;             // false once the loop let go of the stream
  std::string out;              // answers not yet written
  std::uint64_t owed = 0;       // lines handed over whose answer the consumer has not given yet
  bool reading_done = false;    // the loop reads nothing more from it
  bool peer_gone = false;       // writing failed: the sender closed its end

  // Writes what `out` holds as far as the stream takes it now. False when some is left (or is
  // still on its way).
  bool flush_locked() {
    while (!out.empty() && !peer_gone && open) {
      const platform::PipeIo n = stream.write_some(out);
      if (n.status == platform::PipeIo::kDone) {
        out.erase(0, n.bytes);
      } else if (n.status == platform::PipeIo::kWouldBlock) {
        return false;  // a sender that does not read its answers
      } else {
        peer_gone = true;
        out.clear();
      }
    }
    return peer_gone || !open || stream.flushed();
  }

  // Nothing is read, answered or written any more.
  bool settled_locked() const {
    return reading_done && owed == 0 && ((out.empty() && stream.flushed()) || peer_gone);
  }

  void close_locked() {
    open = false;
    stream.close();
  }

  // The consumer's answer to one of its lines. True when the loop must look again: something
  // was left unwritten, or the connection has nothing more to do and can go.
  bool answer(char byte) {
    std::lock_guard lock(mu);
    if (!open) return false;  // the server let go of it: nobody reads the answer
    if (owed > 0) --owed;
    if (!peer_gone) {
      out.push_back(byte);
      out.push_back('\n');
    }
    if constexpr (platform::kPipeWritesFromAnyThread) {
      return !flush_locked() || settled_locked();
    } else {
      return true;  // the loop's thread writes it
    }
  }
};

// The server's one budget for line bytes: those its connections hold of lines not yet complete
// (the loop's own count) and those of complete lines that the queue or the consumer still hold
// (`out`, given back from any thread as lines are let go of). A loop that waits for room is
// woken when some is given back.
struct LineBudget {
  std::size_t limit = 0;
  std::atomic<std::size_t> out{0};
  std::atomic<bool> waiting{false};
  // A stopping server reads whatever is left, as the queue takes it.
  std::atomic<bool> lifted{false};
  std::shared_ptr<platform::PipeWaker> waker;

  void give_back(std::size_t bytes) {
    out.fetch_sub(bytes);
    if (waiting.exchange(false) && waker) waker->wake();
  }
};

struct LineQueue::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Line> lines;
  std::size_t max_lines = 0;
  bool unbounded = false;      // a stopping server hands over all it still reads
  bool ended = false;          // the server sends no more
  bool consumer_gone = false;  // close(): nobody takes lines any more
  bool producer_waits = false;
  std::shared_ptr<sync::Signal> signal;
  // Wakes the server when a line was taken while it waited for room, or when an answer left the
  // loop something to do.
  std::shared_ptr<platform::PipeWaker> waker;
  std::shared_ptr<LineBudget> budget;

  enum class Push { Taken, Full, Gone };

  bool empty() const {
    std::lock_guard lock(mu);
    return lines.empty();
  }

  // Whether push() would say Full now; only the consumer changes that, and only to room.
  bool full() const {
    std::lock_guard lock(mu);
    return full_locked();
  }
  bool full_locked() const { return !unbounded && !lines.empty() && lines.size() >= max_lines; }

  // Takes `line` and its charge (moved from only when taken).
  Push push(std::string& line, const std::shared_ptr<Replies>& reply, LineCharge& charge) {
    std::unique_lock lock(mu);
    if (consumer_gone) return Push::Gone;
    if (full_locked()) {
      producer_waits = true;
      return Push::Full;
    }
    lines.push_back(Line{std::move(line), reply, std::move(charge)});
    wake(lock);
    return Push::Taken;
  }

  void end() {
    std::unique_lock lock(mu);
    ended = true;
    wake(lock);
  }

  void lift_bound() {
    std::unique_lock lock(mu);
    unbounded = true;
    if (budget) budget->lifted.store(true);
    lock.unlock();
    poke_producer();
  }

  bool gone() const {
    std::lock_guard lock(mu);
    return consumer_gone;
  }

  std::optional<Line> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (lines.empty()) return std::nullopt;
    std::optional<Line> out(std::move(lines.front()));
    lines.pop_front();
    if (producer_waits) {
      producer_waits = false;
      lock.unlock();
      poke_producer();
    }
    return out;
  }

  // A receiver's bounded wait, in real time as sync::Channel's is: a loop on a handed clock waits
  // through the attached signal instead.
  std::optional<Line> wait_pop(sync::Duration timeout) {
    const sync::TimePoint deadline = wait::real_clock().after(timeout);  // clock: see above
    std::unique_lock lock(mu);
    auto ready = [&] { return !lines.empty() || ended; };
    if (deadline == sync::TimePoint::max()) {
      cv.wait(lock, ready);
    } else {
      cv.wait_until(lock, deadline, ready);  // clock: see above
    }
    return pop_locked(lock);
  }

  void wake(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<sync::Signal> s = signal;
    lock.unlock();
    cv.notify_all();
    if (s) s->notify();
  }

  void poke_producer() const {
    if (waker) waker->wake();
  }
};

}  // namespace vq::ipc
