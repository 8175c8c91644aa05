#include "ipc/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sync/clock.hpp"
#include "base/text/lines.hpp"
#include "base/text/utf8.hpp"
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
  std::shared_ptr<LineBudget> budget;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abandon_answers{false};  // stop(): answers not given by now are not awaited
  std::thread loop;
  bool joined = false;

  State(Endpoint e, Limits l, platform::PipeListener lk, platform::PipePoller p)
      : endpoint(std::move(e)), limits(l), listener(std::move(lk)), poller(std::move(p)) {}
};

namespace server_cpp {
namespace {

// The loop waits in the system's poller, on the machine's clock; a silent connection's bound is
// measured there.
const wait::SteadyClock& machine_clock() {
  return wait::real_clock();
}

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
  wait::TimePoint accepted_at;
  wait::TimePoint heard_at;    // its last byte, or when the budget let it read again
  wait::TimePoint starved_at;  // when it began to wait for room
  bool heard = false;          // it has sent a byte
  lines::LineReader lines{kMaxLine};  // what was read and not yet handed over
  std::size_t charged = 0;            // what `lines` counts against the budget
  bool readable = true;        // worth a read (set by the poller, cleared when it would block)
  bool starved = false;        // waits for room in the budget, out of the poller meanwhile
  bool cut = false;            // stopping: our read side is shut, later writes fail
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
    const bool accepting =
        !blocked && !accept_retry_ && state_.listener.is_open() && room_to_accept();
    // An accept that is due (an idle server took one connection, or a stop reads the backlog
    // out) goes on without a wake from the listener: a Windows listener with its last client
    // taken while stopping has nothing left to wake the loop with.
    const bool ready_now =
        (accepting && (accept_due_ || stopping_)) ||
        (!blocked && std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
          return !c.second.done_reading && !c.second.starved && (c.second.readable || c.second.eof);
        }));
    int timeout = ready_now || room_for_starved() ? 0 : -1;
    // Out of descriptors, or an answer the sender's stream had no room for: try again soon.
    if (accept_retry_ || unsent_answers_) timeout = ready_now ? 0 : 5;
    // A silent connection's time runs out.
    if (timeout != 0 && next_silence_end_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*next_silence_end_ - machine_clock().now())
              .count();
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
      if (c.starved && may_read(c)) {
        c.starved = false;
        poller_.add(c.stream(), it->first);
        c.readable = true;                   // what came meanwhile was not reported
        c.heard_at = machine_clock().now();  // its silence meanwhile was the budget's
      }
      if (!c.done_reading && !c.starved) {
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

  // When `c` is let go unless it sends something: one that has sent nothing since it was
  // accepted, and one that stopped in the middle of a line (with no complete line waiting to be
  // handed over: that silence is the queue's). None for one between lines, one done reading and
  // one waiting for room in the budget (that silence is the budget's; a sender more patient than
  // a hook waits, and one behind a full server takes its place).
  std::optional<wait::TimePoint> silence_end(const Conn& c) const {
    if (c.done_reading || c.starved) return std::nullopt;
    if (!c.heard) return c.accepted_at + state_.limits.first_byte_within;
    if (c.lines.mid_line() && !c.eof) return c.heard_at + state_.limits.next_byte_within;
    return std::nullopt;
  }

  // Lets go of the connections that have been silent past their bound (a silent one owes no
  // answer: a sender that waits for one writes its next line only after it), and notes when the
  // next one's bound ends.
  void close_silent() {
    next_silence_end_.reset();
    const wait::TimePoint now = machine_clock().now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      const std::optional<wait::TimePoint> ends = silence_end(it->second);
      if (!ends) {
        ++it;
        continue;
      }
      const wait::TimePoint end = *ends;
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
    // One that is done reading (or waits for room) left the poller then.
    if (!it->second.done_reading && !it->second.starved) poller_.remove(it->second.stream());
    partial_ -= it->second.charged;
    it = conns_.erase(it);
  }

  // Brings the budget's count of `c` to what its buffer takes now. A buffer left empty gives
  // its memory back, so a connection that carried one long line holds none afterwards.
  void recharge(Conn& c) {
    c.lines.release(kReadChunk);
    partial_ = partial_ - c.charged + c.lines.capacity();
    c.charged = c.lines.capacity();
  }

  std::size_t held() const { return partial_ + state_.budget->out.load(); }

  // Whether `c` may read its next piece: into room its buffer has already, as the first piece
  // of a line, within the budget, or, as the connection whose unfinished line began first,
  // while no complete line is held (none whose letting go would make room).
  bool may_read(const Conn& c) const {
    const LineBudget& budget = *state_.budget;
    const std::size_t need = c.lines.held() + kReadChunk;
    if (c.lines.held() == 0 || need <= c.lines.capacity() || budget.lifted.load()) return true;
    // A string grows to at least twice its size.
    const std::size_t grows_by = std::max(2 * c.lines.capacity(), need) - c.charged;
    if (held() + grows_by <= budget.limit) return true;
    if (budget.out.load() != 0) return false;
    for (const auto& [tag, other] : conns_) {
      if (!other.done_reading && other.lines.held() > 0) return &other == &c;
    }
    return false;
  }

  // Whether a connection that waits for room may read now. Room given back after this look
  // wakes the loop.
  bool room_for_starved() {
    bool any = false;
    for (const auto& [tag, c] : conns_) {
      if (!c.starved) continue;
      if (!any) state_.budget->waiting.store(true);
      any = true;
      if (may_read(c)) return true;
    }
    return false;
  }

  // Leaves `c` unread until the budget has room for it: out of the poller, which would report
  // it readable again and again meanwhile.
  bool starve(Conn& c) {
    // Room given back from here on wakes the loop; room given back before shows below.
    state_.budget->waiting.store(true);
    if (may_read(c)) return false;
    if (!c.starved) {
      poller_.remove(c.stream());
      c.starved = true;
      c.starved_at = machine_clock().now();
    }
    return true;
  }

  bool any_starved() const {
    return std::any_of(conns_.begin(), conns_.end(),
                       [](const auto& c) { return c.second.starved; });
  }

  // Whether another connection may be accepted: below the limit, or at it with one waiting for
  // room, which is let go for the newcomer.
  bool room_to_accept() const {
    return conns_.size() < state_.limits.max_connections || any_starved();
  }

  // Lets go of the connection that has waited longest for room in the budget. Nothing of its
  // line was handed over, so its sender, never answered, spools it.
  void evict_starved() {
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.starved &&
          (oldest == conns_.end() || it->second.starved_at < oldest->second.starved_at)) {
        oldest = it;
      }
    }
    if (oldest != conns_.end()) erase(oldest);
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
    while (state_.listener.is_open() && room_to_accept()) {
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
      if (conns_.size() >= state_.limits.max_connections) evict_starved();
      const std::uint64_t tag = next_tag_++;
      Conn& conn = conns_[tag];
      conn.reply = std::make_shared<Replies>(std::move(*accepted));
      conn.tag = tag;
      conn.accepted_at = machine_clock().now();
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
      while (std::optional<lines::Line> line = c.lines.take(lines::Last::kWait)) {
        if (line->too_long) return Pumped::Done;
        const std::string_view text = lines::without_cr(line->text);
        if (text.empty()) continue;
        if (!utf8::valid(text)) return Pumped::Done;
        if (queue_.full()) {
          c.lines.unread();  // this line again once there is room
          recharge(c);
          return Pumped::Blocked;
        }
        // A long line read whole is handed over without a copy.
        std::string owned = c.lines.take_text(text.size());
        const LineQueue::State::Push pushed = hand_over(c, owned);
        recharge(c);
        if (pushed == LineQueue::State::Push::Gone) return Pumped::Done;
      }
      if (c.lines.skipping()) return Pumped::Done;
      recharge(c);
      if (c.eof) {
        // A last line without a line feed counts when the client closed the connection; after
        // our cut it is the piece of a write that failed, whose sender spooled the line.
        c.lines.end_input();
        if (!c.cut) {
          if (std::optional<lines::Line> last = c.lines.take(lines::Last::kLine);
              last && !last->too_long && utf8::valid(last->text)) {
            if (queue_.full()) {
              c.lines.unread();  // the next pump sees the end again
              return Pumped::Blocked;
            }
            std::string rest = c.lines.take_text(last->text.size());
            (void)hand_over(c, rest);
          }
        }
        c.lines = lines::LineReader(kMaxLine);
        recharge(c);
        return Pumped::Done;
      }
      if (!c.readable) return Pumped::Waiting;
      if (!may_read(c) && starve(c)) return Pumped::Waiting;
      // Into a buffer of the loop's, so only the bytes read are copied (a short line costs no
      // 64 KiB of zeroing).
      const platform::PipeIo got = c.stream().read_some(scratch_.get(), kReadChunk);
      if (got.bytes > 0) {
        c.lines.feed(std::string_view(scratch_.get(), got.bytes));
        recharge(c);
        c.heard = true;
        c.heard_at = machine_clock().now();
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

  // Hands one line of `c` over (the queue has room for it). A line the consumer answers
  // carries the connection and is owed from before it is queued, since the consumer may take
  // and answer it at once; otherwise the server answers it with its next writes. Its bytes
  // count against the budget until the consumer lets go of the line.
  LineQueue::State::Push hand_over(Conn& c, std::string& line) {
    const bool consumer = state_.limits.consumer_answers;
    if (consumer) {
      std::lock_guard lock(c.reply->mu);
      ++c.reply->owed;
    }
    LineCharge charge(state_.budget, line.capacity());
    // An idle consumer takes the line here and now; the queue keeps the order otherwise.
    if (consumer && state_.limits.take_at_once && !stopping_ && queue_.empty()) {
      Line offered{std::move(line), c.reply, std::move(charge)};
      if (state_.limits.take_at_once(offered)) return LineQueue::State::Push::Taken;
      line = std::move(offered.text);
      charge = std::move(offered.charge);
    }
    const LineQueue::State::Push pushed = queue_.push(line, consumer ? c.reply : nullptr, charge);
    std::lock_guard lock(c.reply->mu);
    if (pushed != LineQueue::State::Push::Taken) {
      if (consumer) --c.reply->owed;
    } else if (!consumer) {
      c.reply->out.push_back(kTaken);
      c.reply->out.push_back('\n');
    }
    return pushed;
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
  std::size_t partial_ = 0;              // what their unfinished lines count against the budget
  std::unique_ptr<char[]> scratch_;      // what one read takes in
  std::uint64_t next_tag_ = kFirstConnTag;
  bool stopping_ = false;
  bool accept_retry_ = false;
  bool accept_due_ = true;  // the listener may have connections waiting
  bool unsent_answers_ = false;
  std::optional<wait::TimePoint> next_silence_end_;  // the first silent connection's bound
};

}  // namespace
}  // namespace server_cpp

Result<Server> serve(const Endpoint& endpoint, const Limits& limits) {
  VQ_ASSIGN(platform::PipeListener listener,
            platform::PipeListener::listen(endpoint.path, lock_path(endpoint)));
  VQ_ASSIGN(platform::PipePoller poller, platform::PipePoller::create());
  auto queue = std::make_shared<LineQueue::State>();
  queue->max_lines = std::max<std::size_t>(limits.queue_lines, 1);
  queue->waker = poller.waker();
  auto budget = std::make_shared<LineBudget>();
  budget->limit = limits.line_bytes;
  budget->waker = poller.waker();
  queue->budget = budget;
  auto state =
      std::make_unique<Server::State>(endpoint, limits, std::move(listener), std::move(poller));
  state->queue = queue;
  state->budget = budget;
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
