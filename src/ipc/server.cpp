#include "ipc/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "ipc/line_queue_state.hpp"
#include "ipc/protocol.hpp"
#include "platform/files.hpp"

namespace vq::ipc {

struct Server::State {
  Endpoint endpoint;
  Limits limits;
  platform::PipeListener listener;
  platform::PipePoller poller;
  std::shared_ptr<LineQueue::State> queue;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abandon_answers{false};  // stop(): answers not given by now are not awaited
  std::thread loop;
  bool joined = false;

  State(Endpoint e, Limits l, platform::PipeListener lk, platform::PipePoller p)
      : endpoint(std::move(e)), limits(l), listener(std::move(lk)), poller(std::move(p)) {}
};

namespace server_cpp {
namespace {

using Clock = std::chrono::steady_clock;

// Connections carry their accept number, from 1 on.
constexpr std::uint64_t kFirstConnTag = 1;
constexpr std::size_t kReadChunk = 65536;

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Letting go of a connection closes its stream, whoever still holds its lines.
  ~Conn() {
    if (!reply) return;
    std::lock_guard lock(reply->mu);
    reply->close_locked();
  }

  platform::PipeStream& stream() { return reply->stream; }

  std::shared_ptr<Replies> reply;  // its stream, and where its answers go
  std::uint64_t tag = 0;
  Clock::time_point accepted_at;
  bool heard = false;       // it has sent a byte
  std::string pending;      // read, not yet handed over
  std::size_t start = 0;    // where the next line begins in `pending`
  std::size_t scanned = 0;  // `pending` holds no line feed before this
  bool readable = true;     // worth a read (set by the poller, cleared when it would block)
  bool cut = false;         // stopping: our read side is shut, later writes fail
  bool eof = false;
  bool done_reading = false;  // nothing more is read; it stays for the answers it is owed
};

// The event loop of one server. Connections are served in accept order, and after every round
// of accepts each open connection is read again before the new ones: a process opens its next
// connection only after its last one was written and closed, so its lines stay in order.
class Loop {
 public:
  explicit Loop(Server::State& state)
      : state_(state), queue_(*state.queue), poller_(state.poller) {}

  void run() {
    scratch_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
      if (queue_.gone()) break;
      if (state_.stopping.load() && !stopping_) begin_stop();
      bool blocked = !serve_connections();
      if (!blocked && (accept_due_ || stopping_) && accept_pending()) {
        // Whatever an earlier connection still holds was written before the new ones were
        // opened: read it first, so one sender's lines keep their order across connections.
        for (auto& [tag, conn] : conns_) conn.readable = true;
        blocked = !serve_connections();
      }
      close_silent();
      write_answers();
      if (stopping_ && !state_.listener.is_open() && conns_.empty()) break;
      wait(blocked);
    }
    finish();
  }

 private:
  // Sleeps until a connection, the listener, room in the queue, an answer or a stop wants
  // attention. While the queue is full, readable connections are not waited on (they stay
  // readable). Interest in the listener only while there is room to accept, so a full server
  // leaves new senders in the backlog (and then to their spool) without spinning here.
  void wait(bool blocked) {
    const bool accepting = !blocked && !accept_retry_ && state_.listener.is_open() &&
                           conns_.size() < state_.limits.max_connections;
    // An accept that is due (an idle server took one connection, or a stop reads the backlog
    // out) goes on without a wake from the listener: a Windows listener with its last client
    // taken while stopping has nothing left to wake the loop with.
    const bool ready_now =
        (accepting && (accept_due_ || stopping_)) ||
        (!blocked && std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
          return !c.second.done_reading && (c.second.readable || c.second.eof);
        }));
    int timeout = ready_now ? 0 : -1;
    // Out of descriptors, or an answer the sender's stream had no room for: try again soon.
    if (accept_retry_ || unsent_answers_) timeout = ready_now ? 0 : 5;
    // A silent connection's time runs out.
    if (timeout != 0 && next_silence_end_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*next_silence_end_ - Clock::now()).count();
      const int until = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    platform::PipePoller::Ready ready =
        poller_.wait(timeout, accepting ? &state_.listener : nullptr, !blocked);
    if (accept_retry_ || ready.listener) accept_due_ = true;
    accept_retry_ = false;
    for (std::uint64_t tag : ready.streams) {
      auto it = conns_.find(tag);
      if (it != conns_.end()) it->second.readable = true;
    }
  }

  // Hands over what every connection has, in accept order. False when the queue is full.
  bool serve_connections() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      if (!c.done_reading) {
        switch (pump(c)) {
          case Pumped::Blocked:
            return false;
          case Pumped::Done: {
            c.done_reading = true;
            std::lock_guard lock(c.reply->mu);
            c.reply->reading_done = true;
            // Its end stays readable: out of the poller, so it cannot keep waking the loop
            // while it waits for its answers.
            poller_.remove(c.stream());
            break;
          }
          case Pumped::Waiting:
            break;
        }
      }
      if (settled(c)) {
        erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }

  // Lets go of the connections that have sent nothing within their bound (they owe nothing and
  // are owed nothing), and notes when the next one's bound ends.
  void close_silent() {
    next_silence_end_.reset();
    const Clock::time_point now = Clock::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      if (c.heard || c.done_reading) {
        ++it;
        continue;
      }
      const Clock::time_point end = c.accepted_at + state_.limits.first_byte_within;
      if (end <= now) {
        erase(it);
        continue;
      }
      if (!next_silence_end_ || end < *next_silence_end_) next_silence_end_ = end;
      ++it;
    }
  }

  // A connection that has nothing more to read, to answer or to write.
  bool settled(const Conn& c) const {
    if (!c.done_reading) return false;
    if (state_.abandon_answers.load()) return true;
    std::lock_guard lock(c.reply->mu);
    return c.reply->settled_locked();
  }

  void erase(std::map<std::uint64_t, Conn>::iterator& it) {
    // One that is done reading left the poller then.
    if (!it->second.done_reading) poller_.remove(it->second.stream());
    it = conns_.erase(it);
  }

  // Writes what answers are left (those the server gives itself, and those the consumer left
  // or whose writes found no room), then lets go of the connections that are done.
  void write_answers() {
    unsent_answers_ = false;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      {
        std::lock_guard lock(c.reply->mu);
        if (!c.reply->flush_locked()) unsent_answers_ = true;
      }
      if (settled(c)) {
        erase(it);
      } else {
        ++it;
      }
    }
  }

  // Takes every pending connection there is room for. True when any was taken. An idle server
  // takes one and serves it first: a lone sender (a hook) is answered without waiting for the
  // accept that finds the backlog empty, and a listener with more waiting stays ready, so the
  // rest follow on the next turn.
  bool accept_pending() {
    bool took = false;
    const bool idle = conns_.empty();
    while (state_.listener.is_open() && conns_.size() < state_.limits.max_connections) {
      bool retry = false;
      std::optional<platform::PipeStream> accepted = state_.listener.accept(retry);
      if (!accepted) {
        // Nothing more is taken until the poller reports the listener (or the retry is due).
        accept_due_ = false;
        if (retry) {
          accept_retry_ = true;  // out of descriptors or memory: the backlog keeps them
        } else if (stopping_) {
          // Stopping and the backlog is empty: nobody can queue behind it any more.
          close_listener();
        }
        break;
      }
      const std::uint64_t tag = next_tag_++;
      Conn& conn = conns_[tag];
      conn.reply = std::make_shared<Replies>(std::move(*accepted));
      conn.tag = tag;
      conn.accepted_at = Clock::now();
      poller_.add(conn.stream(), tag);
      took = true;
      if (idle) break;  // accept_due_ stays set
    }
    return took;
  }

  enum class Pumped { Waiting, Blocked, Done };

  // Hands over the connection's complete lines and reads more until the socket has nothing
  // more for now. Done at its end, on a broken or refused line, or a line over the limit.
  Pumped pump(Conn& c) {
    for (;;) {
      // Every complete line first.
      for (std::size_t nl; (nl = c.pending.find('\n', c.scanned)) != std::string::npos;) {
        std::string_view line(c.pending.data() + c.start, nl - c.start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
          if (!utf8::valid(line)) return Pumped::Done;
          std::string owned(line);
          switch (hand_over(c, owned)) {
            case LineQueue::State::Push::Taken:
              break;
            case LineQueue::State::Push::Full:
              c.scanned = c.start;  // this line again once there is room
              compact(c);
              return Pumped::Blocked;
            case LineQueue::State::Push::Gone:
              return Pumped::Done;
          }
        }
        c.start = nl + 1;
        c.scanned = c.start;
      }
      c.scanned = c.pending.size();
      compact(c);
      if (c.eof) {
        // A last line without a line feed counts when the client closed the connection; after
        // our cut it is the piece of a write that failed, whose sender spooled the line.
        std::string rest = std::move(c.pending);
        c.pending.clear();
        if (!rest.empty() && !c.cut && utf8::valid(rest)) {
          switch (hand_over(c, rest)) {
            case LineQueue::State::Push::Full:
              c.pending = std::move(rest);
              c.start = c.scanned = 0;
              c.eof = false;  // the next read sees the end again
              return Pumped::Blocked;
            case LineQueue::State::Push::Taken:
              break;
            case LineQueue::State::Push::Gone:
              break;
          }
        }
        return Pumped::Done;
      }
      if (c.pending.size() > kMaxLine) return Pumped::Done;
      if (!c.readable) return Pumped::Waiting;
      // Into a buffer of the loop's, so only the bytes read are copied (a short line costs no
      // 64 KiB of zeroing).
      const platform::PipeIo got = c.stream().read_some(scratch_.get(), kReadChunk);
      if (got.bytes > 0) {
        c.pending.append(scratch_.get(), got.bytes);
        c.heard = true;
      }
      if (got.status == platform::PipeIo::kWouldBlock) {
        if (stopping_ && !c.cut) {
          // Everything it wrote before the stop is read; shut our side so that what it writes
          // from now on fails at its end, and read what slipped in meanwhile.
          cut(c);
          continue;
        }
        c.readable = false;
        return Pumped::Waiting;
      }
      // A broken connection: its unfinished line is not delivered.
      if (got.status == platform::PipeIo::kFailed) return Pumped::Done;
      if (got.status == platform::PipeIo::kEnd) c.eof = true;
    }
  }

  // Queues one line of `c` (moved from only when taken). A line the consumer answers carries
  // the connection and is owed from before it is queued, since the consumer may take and answer
  // it at once; otherwise the server answers it with its next writes.
  LineQueue::State::Push hand_over(Conn& c, std::string& line) {
    const bool consumer = state_.limits.consumer_answers;
    if (consumer) {
      std::lock_guard lock(c.reply->mu);
      ++c.reply->owed;
    }
    // An idle consumer takes the line here and now; the queue keeps the order otherwise.
    if (consumer && state_.limits.take_at_once && !stopping_ && queue_.empty()) {
      Line offered{std::move(line), c.reply};
      if (state_.limits.take_at_once(offered)) return LineQueue::State::Push::Taken;
      line = std::move(offered.text);
    }
    const LineQueue::State::Push pushed = queue_.push(line, consumer ? c.reply : nullptr);
    std::lock_guard lock(c.reply->mu);
    if (pushed != LineQueue::State::Push::Taken) {
      if (consumer) --c.reply->owed;
    } else if (!consumer) {
      c.reply->out.push_back(kTaken);
      c.reply->out.push_back('\n');
    }
    return pushed;
  }

  static void compact(Conn& c) {
    if (c.start == 0) return;
    c.pending.erase(0, c.start);
    c.scanned -= c.start;
    c.start = 0;
  }

  void cut(Conn& c) {
    c.stream().shut_read();
    c.cut = true;
    c.readable = true;
  }

  void begin_stop() {
    stopping_ = true;
    // Connecting fails from now on (the sender spools); the backlog is still ours to read.
    state_.listener.stop_connecting();
    for (auto& [tag, conn] : conns_) conn.readable = true;
  }

  // The endpoint itself stays ours until stop() gives it up.
  void close_listener() { state_.listener.close(); }

  void finish() {
    close_listener();
    for (auto it = conns_.begin(); it != conns_.end();) erase(it);
    queue_.end();
  }

  Server::State& state_;
  LineQueue::State& queue_;
  platform::PipePoller& poller_;
  std::map<std::uint64_t, Conn> conns_;  // by accept order
  std::unique_ptr<char[]> scratch_;      // what one read takes in
  std::uint64_t next_tag_ = kFirstConnTag;
  bool stopping_ = false;
  bool accept_retry_ = false;
  bool accept_due_ = true;  // the listener may have connections waiting
  bool unsent_answers_ = false;
  std::optional<Clock::time_point> next_silence_end_;  // the first silent connection's bound
};

}  // namespace
}  // namespace server_cpp

Result<Server> serve(const Endpoint& endpoint, const Limits& limits) {
  VQ_ASSIGN(platform::PipeListener listener,
            platform::PipeListener::listen(endpoint.path, lock_path(endpoint)));
  VQ_ASSIGN(platform::PipePoller poller, platform::PipePoller::create());
  auto queue = std::make_shared<LineQueue::State>();
  queue->max_lines = std::max<std::size_t>(limits.queue_lines, 1);
  queue->max_bytes = limits.queue_bytes;
  queue->waker = poller.waker();
  auto state =
      std::make_unique<Server::State>(endpoint, limits, std::move(listener), std::move(poller));
  state->queue = queue;
  try {
    Server::State* raw = state.get();
    state->loop = std::thread([raw] { server_cpp::Loop(*raw).run(); });
  } catch (const std::system_error& e) {
    return platform::io_error(e.code().value() ? e.code().value() : EAGAIN);
  }
  return Server(std::move(state), LineQueue(std::move(queue)));
}

Server::Server(std::unique_ptr<State> state, LineQueue lines)
    : state_(std::move(state)), lines_(std::move(lines)) {}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    lines_ = std::move(other.lines_);
  }
  return *this;
}

Server::~Server() {
  stop();
}

const Endpoint& Server::endpoint() const {
  return state_->endpoint;
}

void Server::stop_accepting() {
  if (!state_ || state_->joined) return;
  state_->stopping.store(true);
  state_->queue->waker->wake();
}

void Server::stop() {
  if (!state_ || state_->joined) return;
  state_->abandon_answers.store(true);
  stop_accepting();
  state_->queue->lift_bound();
  if (state_->loop.joinable()) state_->loop.join();
  state_->joined = true;
  state_->listener.give_up();
}

}  // namespace vq::ipc
