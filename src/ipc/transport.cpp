#include "ipc/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"

namespace vq::ipc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static_assert(sizeof(sockaddr_un::sun_path) == kMaxSocketPath + 1);

namespace {

constexpr std::size_t kPipeNameMax = 24;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error os_error(int code) {
  return platform::io_error(code);
}

bool fill_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.size() > kMaxSocketPath) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// The uid of the process on the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool peer_is_us(int fd) {
  std::optional<uid_t> uid = peer_uid(fd);
  return uid && *uid == ::geteuid();
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// One non-blocking connection attempt. Returns the connected socket, or the errno of the failure
// (EAGAIN when the endpoint's backlog is full).
Result<Fd> connect_once(const Endpoint& endpoint, Clock::time_point deadline) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(endpoint.path, addr, len)) return os_error(ENAMETOOLONG);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return os_error(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    // Local sockets connect at once or not at all, but wait properly should one not.
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return os_error(n == 0 ? ETIMEDOUT : errno);
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  return fd;
}

Error not_our_server(const Endpoint& endpoint) {
  return os_error(EACCES).context("the socket " + endpoint.path + " is served by another user");
}

// Writes every byte before the deadline; the socket is non-blocking.
Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    int wait = remaining_ms(deadline);
    if (wait == 0) return os_error(ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return os_error(errno);
  }
  return ok();
}

// Makes sure `dir` exists as a folder that only this user can reach: created 0700 when
// missing; an existing one must be ours (not a link) and is narrowed to 0700.
Result<void> ensure_private_dir(const fs::path& dir) {
  VQ_TRY(platform::create_private_dirs(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno).context("create " + dir.string());
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR).context("create " + dir.string());
  if (st.st_uid != ::geteuid()) {
    return os_error(EACCES).context(dir.string() + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return os_error(errno).context("chmod " + dir.string());
  }
  return ok();
}

}  // namespace

// ---- Endpoint ----

std::string pipe_name(std::string_view session_id) {
  std::string name;
  for (char c : session_id) {
    if (name.size() == kPipeNameMax) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  return name;
}

fs::path default_fallback_dir() {
  return "/tmp/vantorque-" + std::to_string(::geteuid());
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id) {
  return endpoint_path(dir, session_id, default_fallback_dir());
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id,
                       const fs::path& fallback_dir) {
  fs::path full = dir / ("vantorque-" + pipe_name(session_id) + ".sock");
  std::error_code ec;
  fs::path absolute = fs::absolute(full, ec);
  if (!ec) full = std::move(absolute);
  std::string text = full.native();
  if (text.size() <= kMaxSocketPath) return Endpoint{std::move(text)};
  // Too long for sun_path: a stand-in named by the long path, the same in every process.
  std::string hash = crypto::sha256_hex(text).substr(0, 32);
  return Endpoint{(fallback_dir / (hash + ".sock")).native()};
}

fs::path lock_path(const Endpoint& endpoint) {
  return fs::path(endpoint.path + ".lock");
}

// ---- Client ----

Result<Connection> Connection::open(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    Result<Fd> conn = connect_once(endpoint, deadline);
    if (conn) {
      if (!peer_is_us(conn->get())) return not_our_server(endpoint);
      return Connection(conn->release());
    }
    // Only a full backlog means "busy"; a missing or refused socket has no recorder behind it.
    if (platform::io_error_code(conn.error()) != EAGAIN) return std::move(conn).error();
    if (Clock::now() + delay >= deadline) return std::move(conn).error();
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(10));
  }
}

Result<void> Connection::send(std::string_view message, std::chrono::milliseconds timeout) {
  return write_line(message, timeout, false);
}

Result<void> Connection::write_line(std::string_view message, std::chrono::milliseconds timeout,
                                    bool answered) {
  if (fd_ < 0) return os_error(ENOTCONN);
  if (message.size() >= kMaxLine) return os_error(EMSGSIZE);
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string bytes;
  bytes.reserve(message.size() + 1);
  bytes.append(message);
  bytes.push_back('\n');
  // The reader takes an unterminated last piece as a line when the connection closes. So the
  // server must never hold the whole message without its line feed: the message's last byte
  // and the line feed go in one small send, which a local stream socket takes whole or not at
  // all. A send cut by the deadline (or refused by a stopping server) therefore leaves at most
  // a cut-off prefix, which never reads as the message.
  std::string_view rest(bytes);
  if (answered && bytes.size() <= kOneWrite) {
    // A short line whose answer is awaited goes in one write, which the socket (empty: every
    // earlier line was answered, so read) takes in one piece, and the server wakes once for it.
    // Should the system take less, the rest follows as below; only a cut after everything but
    // the line feed could then leave the message whole, and an awaited line carries its
    // delivery id, which keeps a line that arrives twice journalled once.
    ssize_t n;
    do {
      n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int code = errno;
      spend();
      return os_error(code);
    }
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    if (rest.empty()) return ok();
  }
  const std::size_t split = rest.size() > 2 ? rest.size() - 2 : 0;
  Result<void> sent = write_all(fd_, rest.substr(0, split), deadline);
  if (sent) sent = write_all(fd_, rest.substr(split), deadline);
  if (!sent) spend();
  return sent;
}

Result<void> Connection::deliver(std::string_view message, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  VQ_TRY(write_line(message, timeout, true));
  return await_answer(deadline);
}

Result<void> Connection::await_answer(Clock::time_point deadline) {
  // One answer is two bytes; read them one call at a time so nothing of a later answer is
  // taken with it.
  char got[2];
  std::size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = ::recv(fd_, got + have, sizeof got - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      spend();
      return os_error(ECONNRESET).context("the recorder closed the connection before answering");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int code = errno;
      spend();
      return os_error(code);
    }
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      spend();
      return os_error(ETIMEDOUT).context("no answer from the recorder in time");
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      const int code = errno;
      spend();
      return os_error(code);
    }
  }
  if (got[1] == '\n' && got[0] == kTaken) return ok();
  spend();
  if (got[1] == '\n' && got[0] == kRefused) return Error("the recorder could not keep the line");
  return Error("the recorder gave an answer this program does not know");
}

void Connection::spend() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Connection::Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    spend();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  spend();
}

namespace {

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace

namespace {

// One line on a connection of its own, sent and, when `answered`, its answer awaited.
Result<void> one_line(const Endpoint& endpoint, std::string_view message,
                      std::chrono::milliseconds timeout, bool answered) {
  if (message.size() >= kMaxLine) return os_error(EMSGSIZE);
  const Clock::time_point deadline = Clock::now() + timeout;
  VQ_ASSIGN(Connection conn, Connection::open(endpoint, timeout));
  return answered ? conn.deliver(message, left_until(deadline))
                  : conn.send(message, left_until(deadline));
}

}  // namespace

Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout) {
  return one_line(endpoint, message, timeout, false);
}

Result<void> deliver_line(const Endpoint& endpoint, std::string_view message,
                          std::chrono::milliseconds timeout) {
  return one_line(endpoint, message, timeout, true);
}

bool is_listening(const Endpoint& endpoint) {
  Result<Fd> conn = connect_once(endpoint, Clock::now() + std::chrono::milliseconds(100));
  if (conn) return peer_is_us(conn->get());
  return platform::io_error_code(conn.error()) == EAGAIN;
}

// ---- Line queue ----

// What the server's loop and the consumer share of one connection: its socket, on which both
// write answers, and what the socket had no room for yet. The consumer writes its answer itself
// (no hand-over to the loop, whose wake-up would delay the sender); the loop writes its own
// answers and retries what is left. Both write under `mu`, and the loop closes the socket under
// it, so no answer ever goes to a descriptor that was closed (and perhaps reused since).
struct Replies {
  explicit Replies(int socket) : fd(socket) {}
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;
  ~Replies() { close_locked(); }

  std::mutex mu;
  int fd;                     // -1 once closed
  std::string out;            // answers not yet written
  std::uint64_t owed = 0;     // lines handed over whose answer the consumer has not given yet
  bool reading_done = false;  // the loop reads nothing more from it
  bool peer_gone = false;     // writing failed: the sender closed its end

  // Writes what `out` holds as far as the socket takes it now. False when some is left.
  bool flush_locked() {
    while (!out.empty() && !peer_gone && fd >= 0) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;  // a sender that does not read its answers
      } else {
        peer_gone = true;
        out.clear();
      }
    }
    return true;
  }

  // Nothing is read, answered or written any more.
  bool settled_locked() const { return reading_done && owed == 0 && (out.empty() || peer_gone); }

  void close_locked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The consumer's answer to one of its lines. True when the loop must look again: something
  // was left unwritten, or the connection has nothing more to do and can go.
  bool answer(char byte) {
    std::lock_guard lock(mu);
    if (fd < 0) return false;  // the server let go of it: nobody reads the answer
    if (owed > 0) --owed;
    if (!peer_gone) {
      out.push_back(byte);
      out.push_back('\n');
    }
    return !flush_locked() || settled_locked();
  }
};

struct LineQueue::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Line> lines;
  std::size_t bytes = 0;
  std::size_t max_lines = 0;
  std::size_t max_bytes = 0;
  bool unbounded = false;      // a stopping server hands over all it still reads
  bool ended = false;          // the server sends no more
  bool consumer_gone = false;  // close(): nobody takes lines any more
  bool producer_waits = false;
  std::shared_ptr<sync::Signal> signal;
  // Readable when a line was taken while the server waited for room, or when an answer left the
  // loop something to do.
  Fd space_read;
  Fd space_write;

  enum class Push { Taken, Full, Gone };

  bool empty() const {
    std::lock_guard lock(mu);
    return lines.empty();
  }

  // Takes `line` (moved from only when taken).
  Push push(std::string& line, const std::shared_ptr<Replies>& reply) {
    std::unique_lock lock(mu);
    if (consumer_gone) return Push::Gone;
    if (!unbounded && !lines.empty() &&
        (lines.size() >= max_lines || bytes + line.size() > max_bytes)) {
      producer_waits = true;
      return Push::Full;
    }
    bytes += line.size();
    lines.push_back(Line{std::move(line), reply});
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
    bytes -= out->text.size();
    if (producer_waits) {
      producer_waits = false;
      lock.unlock();
      poke_producer();
    }
    return out;
  }

  std::optional<Line> wait_pop(sync::Duration timeout) {
    const sync::TimePoint deadline = sync::deadline_after(timeout);
    std::unique_lock lock(mu);
    auto ready = [&] { return !lines.empty() || ended; };
    if (deadline == sync::TimePoint::max()) {
      cv.wait(lock, ready);
    } else {
      cv.wait_until(lock, deadline, ready);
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
    std::uint64_t one = 1;
    while (::write(space_write.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

namespace {

// A line handed to a consumer that does not answer: it is taken as it is handed over.
std::optional<std::string> answered(LineQueue& queue, std::optional<Line> line) {
  if (!line) return std::nullopt;
  if (line->reply) queue.answer(*line, true);
  return std::move(line->text);
}

}  // namespace

std::optional<Line> LineQueue::try_take() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  return state_->pop_locked(lock);
}

std::optional<Line> LineQueue::take() {
  if (!state_) return std::nullopt;
  return state_->wait_pop(sync::Duration::max());
}

void LineQueue::answer(const Line& line, bool taken) {
  if (!state_ || !line.reply) return;
  if (line.reply->answer(taken ? kTaken : kRefused)) state_->poke_producer();
}

std::optional<std::string> LineQueue::try_recv() {
  return answered(*this, try_take());
}

std::optional<std::string> LineQueue::recv_for(sync::Duration timeout) {
  if (!state_) return std::nullopt;
  return answered(*this, state_->wait_pop(timeout));
}

std::optional<std::string> LineQueue::recv() {
  return recv_for(sync::Duration::max());
}

bool LineQueue::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->ended && state_->lines.empty();
}

void LineQueue::attach(std::shared_ptr<sync::Signal> signal) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->signal = std::move(signal);
}

void LineQueue::close() {
  if (!state_) return;
  std::deque<Line> dropped;  // freed outside the lock
  {
    std::lock_guard lock(state_->mu);
    state_->consumer_gone = true;
    dropped.swap(state_->lines);
    state_->bytes = 0;
  }
  state_->poke_producer();
}

// ---- Server ----

struct Server::State {
  Endpoint endpoint;
  Limits limits;
  platform::FileLock lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  std::shared_ptr<LineQueue::State> queue;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abandon_answers{false};  // stop(): answers not given by now are not awaited
  std::thread loop;
  bool joined = false;

  State(Endpoint e, Limits l, platform::FileLock lk)
      : endpoint(std::move(e)), limits(l), lock(std::move(lk)) {}

  // Removes the socket file if it is still the one this server bound.
  void remove_socket() const {
    struct stat st {};
    if (::lstat(endpoint.path.c_str(), &st) == 0 && st.st_dev == socket_dev &&
        st.st_ino == socket_ino) {
      ::unlink(endpoint.path.c_str());
    }
  }
};

namespace {

// Tags of the loop's descriptors in epoll; connections carry their accept number from 4 on.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kSpaceTag = 1;
constexpr std::uint64_t kListenTag = 2;
constexpr std::uint64_t kConnsTag = 3;
constexpr std::uint64_t kFirstConnTag = 4;
constexpr std::size_t kReadChunk = 65536;
constexpr int kMaxEvents = 64;

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Letting go of a connection closes its socket, whoever still holds its lines.
  ~Conn() {
    if (!reply) return;
    std::lock_guard lock(reply->mu);
    reply->close_locked();
  }

  int fd = -1;                     // the socket, read by the loop alone; closed through `reply`
  std::shared_ptr<Replies> reply;  // where its answers go
  std::uint64_t tag = 0;
  std::string pending;      // read, not yet handed over
  std::size_t start = 0;    // where the next line begins in `pending`
  std::size_t scanned = 0;  // `pending` holds no line feed before this
  bool readable = true;     // worth a read (set by epoll, cleared at EAGAIN)
  bool cut = false;         // stopping: our read side is shut, later writes fail
  bool eof = false;
  bool done_reading = false;  // nothing more is read; it stays for the answers it is owed
};

// The event loop of one server. Connections are served in accept order, and after every round
// of accepts each open connection is read again before the new ones: a process opens its next
// connection only after its last one was written and closed, so its lines stay in order.
class Loop {
 public:
  explicit Loop(Server::State& state) : state_(state), queue_(*state.queue) {}

  void run() {
    scratch_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    // The connections have an epoll set of their own, itself watched only while the queue has
    // room: a full queue leaves them readable without waking the loop.
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    conns_epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.ok() || !conns_epoll_.ok()) return finish();
    add(epoll_, state_.wake_read.get(), kWakeTag);
    add(epoll_, queue_.space_read.get(), kSpaceTag);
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
      write_answers();
      if (stopping_ && !state_.listener.ok() && conns_.empty()) break;
      // Interest in the listener only while there is room to accept, so a full server leaves
      // new senders in the backlog (and then to their spool) without spinning here.
      arm(listener_armed_, state_.listener.get(), kListenTag,
          !blocked && !accept_retry_ && state_.listener.ok() &&
              conns_.size() < state_.limits.max_connections);
      arm(conns_armed_, conns_epoll_.get(), kConnsTag, !blocked);
      wait(blocked);
    }
    finish();
  }

 private:
  static void add(const Fd& set, int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  // Watches `fd` in the loop's set while `on`.
  void arm(bool& armed, int fd, std::uint64_t tag, bool on) {
    if (on == armed || fd < 0) return;
    if (on) {
      add(epoll_, fd, tag);
    } else {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    armed = on;
  }

  // Sleeps until a connection, the listener, room in the queue, an answer or a stop wants
  // attention. While the queue is full, readable connections are not waited on (they stay
  // readable).
  void wait(bool blocked) {
    const bool ready_now = !blocked && std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
      return !c.second.done_reading && (c.second.readable || c.second.eof);
    });
    int timeout = ready_now ? 0 : -1;
    // Out of descriptors, or an answer the sender's socket had no room for: try again soon.
    if (accept_retry_ || unsent_answers_) timeout = ready_now ? 0 : 5;
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (accept_retry_) accept_due_ = true;
    accept_retry_ = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        accept_due_ = true;
      } else if (tag == kWakeTag || tag == kSpaceTag) {
        std::uint64_t drained;
        const int fd = tag == kWakeTag ? state_.wake_read.get() : queue_.space_read.get();
        (void)!::read(fd, &drained, sizeof drained);
      } else if (tag == kConnsTag) {
        epoll_event ready[kMaxEvents];
        int m;
        while ((m = ::epoll_wait(conns_epoll_.get(), ready, kMaxEvents, 0)) > 0) {
          for (int k = 0; k < m; ++k) {
            auto it = conns_.find(ready[k].data.u64);
            if (it != conns_.end()) it->second.readable = true;
          }
          if (m < kMaxEvents) break;
        }
      }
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
            // Its end stays readable: out of the set, so it cannot keep waking the loop while
            // it waits for its answers.
            ::epoll_ctl(conns_epoll_.get(), EPOLL_CTL_DEL, c.fd, nullptr);
            break;
          }
          case Pumped::Waiting:
            break;
        }
      }
      if (settled(c)) {
        it = conns_.erase(it);  // closing the socket takes it out of epoll
      } else {
        ++it;
      }
    }
    return true;
  }

  // A connection that has nothing more to read, to answer or to write.
  bool settled(const Conn& c) const {
    if (!c.done_reading) return false;
    if (state_.abandon_answers.load()) return true;
    std::lock_guard lock(c.reply->mu);
    return c.reply->settled_locked();
  }

  // Writes what answers are left (those the server gives itself, and those the consumer's
  // writes found no room for), then lets go of the connections that are done.
  void write_answers() {
    unsent_answers_ = false;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      {
        std::lock_guard lock(c.reply->mu);
        if (!c.reply->flush_locked()) unsent_answers_ = true;
      }
      if (settled(c)) {
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Takes every pending connection there is room for. True when any was taken.
  bool accept_pending() {
    bool took = false;
    while (state_.listener.ok() && conns_.size() < state_.limits.max_connections) {
      int c = ::accept4(state_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Nothing more is taken until epoll reports the listener again (or the retry is due).
        accept_due_ = false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Stopping and the backlog is empty: nobody can queue behind it any more.
          if (stopping_) close_listener();
        } else {
          accept_retry_ = true;  // out of descriptors or memory: the backlog keeps them
        }
        break;
      }
      Fd fd(c);
      if (!peer_is_us(fd.get())) continue;
      const std::uint64_t tag = next_tag_++;
      add(conns_epoll_, fd.get(), tag);
      Conn& conn = conns_[tag];
      conn.reply = std::make_shared<Replies>(fd.get());
      conn.fd = fd.release();
      conn.tag = tag;
      took = true;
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
      ssize_t got = ::read(c.fd, scratch_.get(), kReadChunk);
      if (got > 0) c.pending.append(scratch_.get(), static_cast<std::size_t>(got));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (stopping_ && !c.cut) {
            // Everything it wrote before the stop is read; shut our side so that what it writes
            // from now on fails at its end, and read what slipped in meanwhile.
            cut(c);
            continue;
          }
          c.readable = false;
          return Pumped::Waiting;
        }
        return Pumped::Done;  // a broken connection: its unfinished line is not delivered
      }
      if (got == 0) c.eof = true;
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
    ::shutdown(c.fd, SHUT_RD);
    c.cut = true;
    c.readable = true;
  }

  void begin_stop() {
    stopping_ = true;
    // Connecting fails from now on (the sender spools); the backlog is still ours to read.
    if (state_.listener.ok()) ::shutdown(state_.listener.get(), SHUT_RD);
    for (auto& [tag, conn] : conns_) conn.readable = true;
  }

  void close_listener() {
    arm(listener_armed_, state_.listener.get(), kListenTag, false);
    state_.listener.reset();
  }

  void finish() {
    close_listener();
    conns_.clear();
    queue_.end();
  }

  Server::State& state_;
  LineQueue::State& queue_;
  Fd epoll_;
  Fd conns_epoll_;
  std::map<std::uint64_t, Conn> conns_;  // by accept order
  std::unique_ptr<char[]> scratch_;      // what one read takes in
  std::uint64_t next_tag_ = kFirstConnTag;
  bool listener_armed_ = false;
  bool conns_armed_ = false;
  bool stopping_ = false;
  bool accept_retry_ = false;
  bool accept_due_ = true;  // the listener may have connections waiting
  bool unsent_answers_ = false;
};

}  // namespace

Result<Server> serve(const Endpoint& endpoint, const Limits& limits) {
  const fs::path socket_path(endpoint.path);
  sockaddr_un addr;
  socklen_t addr_len;
  if (!fill_address(endpoint.path, addr, addr_len)) return os_error(ENAMETOOLONG);
  VQ_TRY(ensure_private_dir(socket_path.parent_path()));

  // The lock decides who serves; only its holder may touch the socket file.
  VQ_ASSIGN(std::optional<platform::FileLock> lock,
            platform::FileLock::try_acquire(lock_path(endpoint)));
  if (!lock) return os_error(EADDRINUSE);
  auto state = std::make_unique<Server::State>(endpoint, limits, std::move(*lock));

  struct stat st {};
  if (::lstat(endpoint.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(endpoint.path.c_str());  // left behind by a server that is gone
  }

  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener.ok()) return os_error(errno);
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return os_error(errno);
  }
  auto fail = [&](int code) {
    ::unlink(endpoint.path.c_str());
    return os_error(code);
  };
  // Owner-only before anyone can connect; the folder is private already.
  if (::chmod(endpoint.path.c_str(), 0600) != 0) return fail(errno);
  if (::lstat(endpoint.path.c_str(), &st) != 0) return fail(errno);
  state->socket_dev = st.st_dev;
  state->socket_ino = st.st_ino;
  if (::listen(state->listener.get(), SOMAXCONN) != 0) return fail(errno);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno);
  state->wake_read = Fd(wake);
  state->wake_write = Fd(::dup(wake));
  auto queue = std::make_shared<LineQueue::State>();
  queue->max_lines = std::max<std::size_t>(limits.queue_lines, 1);
  queue->max_bytes = limits.queue_bytes;
  int space = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (space < 0 || !state->wake_write.ok()) return fail(errno);
  queue->space_read = Fd(space);
  queue->space_write = Fd(::dup(space));
  if (!queue->space_write.ok()) return fail(errno);
  state->queue = queue;

  try {
    Server::State* raw = state.get();
    state->loop = std::thread([raw] { Loop(*raw).run(); });
  } catch (const std::system_error& e) {
    return fail(e.code().value() ? e.code().value() : EAGAIN);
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
  std::uint64_t one = 1;
  while (::write(state_->wake_write.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Server::stop() {
  if (!state_ || state_->joined) return;
  state_->abandon_answers.store(true);
  stop_accepting();
  state_->queue->lift_bound();
  if (state_->loop.joinable()) state_->loop.join();
  state_->joined = true;
  // Nobody else has bound a socket in its place: the lock is still ours until here.
  state_->remove_socket();
  state_->lock.release();
}

}  // namespace vq::ipc
