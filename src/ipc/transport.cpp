#include "ipc/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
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

// How long a stopping server keeps reading connections that are already open, so that lines a
// client was told were sent still reach the channel.
constexpr auto kStopGrace = std::chrono::milliseconds(250);
// Pause before retrying a failed accept (out of descriptors, for example).
constexpr auto kAcceptRetry = std::chrono::milliseconds(5);
constexpr std::size_t kReadBuffer = 8192;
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

void sleep_or_wake(int wake_fd, std::chrono::milliseconds pause) {
  pollfd p{wake_fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(pause.count()));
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

Result<void> send_line(const Endpoint& endpoint, std::string_view message,
                       std::chrono::milliseconds timeout) {
  std::string bytes;
  bytes.reserve(message.size() + 1);
  bytes.append(message);
  bytes.push_back('\n');

  const Clock::time_point deadline = Clock::now() + timeout;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    Result<Fd> conn = connect_once(endpoint, deadline);
    if (conn) {
      if (!peer_is_us(conn->get())) return not_our_server(endpoint);
      // The reader takes an unterminated last piece as a line when the connection closes, and
      // a send that gives up goes to the spool instead. So the server must never hold the
      // whole message without its line feed: the message's last byte and the line feed go in
      // one small send, which a local stream socket takes whole or not at all. A send cut by
      // the deadline therefore leaves at most a cut-off prefix, never a second copy. (A local
      // socket cannot be reset from this end to mark the piece as aborted: SO_LINGER does
      // nothing for it.)
      const std::size_t split = bytes.size() > 2 ? bytes.size() - 2 : 0;
      const std::string_view all(bytes);
      VQ_TRY(write_all(conn->get(), all.substr(0, split), deadline));
      return write_all(conn->get(), all.substr(split), deadline);
    }
    // Only a full backlog means "busy"; a missing or refused socket has no recorder behind it.
    if (platform::io_error_code(conn.error()) != EAGAIN) return std::move(conn).error();
    if (Clock::now() + delay >= deadline) return std::move(conn).error();
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(10));
  }
}

bool is_listening(const Endpoint& endpoint) {
  Result<Fd> conn = connect_once(endpoint, Clock::now() + std::chrono::milliseconds(100));
  if (conn) return peer_is_us(conn->get());
  return platform::io_error_code(conn.error()) == EAGAIN;
}

// ---- Server ----

struct Server::State {
  Endpoint endpoint;
  platform::FileLock lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  // Set by stop(): readers keep reading open connections until then.
  std::atomic<Clock::rep> grace_until{0};
  std::thread acceptor;
  bool stopped = false;

  State(Endpoint e, platform::FileLock l) : endpoint(std::move(e)), lock(std::move(l)) {}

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

// Reads one connection line by line into the channel; ends at the end of the stream, on a read
// error, on a line that is not UTF-8, when the receiver is gone, or once a stopping server's
// grace period is over.
void read_lines(Fd conn, sync::Sender<std::string> tx, const Server::State& state) {
  std::string pending;
  std::size_t scanned = 0;
  char buf[kReadBuffer];
  bool stopping = false;

  auto deliver = [&](std::string_view line) {
    if (line.empty()) return true;
    if (!utf8::valid(line)) return false;
    return tx.send(std::string(line));
  };

  for (;;) {
    pollfd p[2] = {{conn.get(), POLLIN, 0}, {state.wake_read.get(), POLLIN, 0}};
    int timeout = -1;
    if (stopping) {
      timeout = remaining_ms(Clock::time_point(Clock::duration(state.grace_until.load())));
      if (timeout == 0) return;
    }
    int n = ::poll(p, stopping ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;  // the grace period is over
    if (!stopping && (p[1].revents & POLLIN)) {
      stopping = true;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    ssize_t got = ::read(conn.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // a broken connection: its unfinished line is not delivered
    }
    if (got == 0) {
      // A last line without a line feed still counts when the client closes.
      if (!pending.empty()) deliver(pending);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!deliver(line)) return;
      start = nl + 1;
      scanned = start;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
}

struct Reader {
  std::thread thread;
  std::atomic<bool> done{false};
};

void join_finished(std::list<Reader>& readers, bool all) {
  for (auto it = readers.begin(); it != readers.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = readers.erase(it);
    } else {
      ++it;
    }
  }
}

void start_reader(std::list<Reader>& readers, Fd conn, const sync::Sender<std::string>& tx,
                  const Server::State& state) {
  Reader& r = readers.emplace_back();
  try {
    r.thread = std::thread([&r, &state, conn = std::move(conn), tx]() mutable {
      read_lines(std::move(conn), std::move(tx), state);
      r.done.store(true);
    });
  } catch (...) {
    // No thread to be had: this connection is dropped, the server goes on.
    readers.pop_back();
  }
}

// Takes one pending connection, refusing other users. False when nothing was pending.
bool accept_one(const Server::State& state, std::list<Reader>& readers,
                const sync::Sender<std::string>& tx, bool& failed) {
  failed = false;
  int c = ::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR && errno != ECONNABORTED) failed = true;
    return !failed;
  }
  Fd conn(c);
  if (!peer_is_us(conn.get())) return true;
  start_reader(readers, std::move(conn), tx, state);
  return true;
}

void accept_loop(Server::State& state, sync::Sender<std::string> tx) {
  std::list<Reader> readers;
  for (;;) {
    pollfd p[2] = {{state.listener.get(), POLLIN, 0}, {state.wake_read.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno != EINTR) sleep_or_wake(state.wake_read.get(), kAcceptRetry);
      continue;
    }
    if (p[1].revents & POLLIN) {
      // Stopping: the socket is already unlinked, so take what is still queued, then close.
      bool failed = false;
      while (accept_one(state, readers, tx, failed)) {
      }
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    join_finished(readers, false);
    if (tx.is_closed()) break;  // nobody reads the lines any more
    bool failed = false;
    accept_one(state, readers, tx, failed);
    if (failed) sleep_or_wake(state.wake_read.get(), kAcceptRetry);
  }
  // Refuse further clients at once, so they fall back instead of queueing unread.
  state.listener.reset();
  join_finished(readers, true);
}

}  // namespace

Result<Server> serve(const Endpoint& endpoint) {
  const fs::path socket_path(endpoint.path);
  sockaddr_un addr;
  socklen_t addr_len;
  if (!fill_address(endpoint.path, addr, addr_len)) return os_error(ENAMETOOLONG);
  VQ_TRY(ensure_private_dir(socket_path.parent_path()));

  // The lock decides who serves; only its holder may touch the socket file.
  VQ_ASSIGN(std::optional<platform::FileLock> lock,
            platform::FileLock::try_acquire(lock_path(endpoint)));
  if (!lock) return os_error(EADDRINUSE);
  auto state = std::make_unique<Server::State>(endpoint, std::move(*lock));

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

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(errno);
  state->wake_read = Fd(wake[0]);
  state->wake_write = Fd(wake[1]);

  auto [tx, rx] = sync::make_channel<std::string>();
  try {
    Server::State* raw = state.get();
    state->acceptor =
        std::thread([raw, tx = std::move(tx)]() mutable { accept_loop(*raw, std::move(tx)); });
  } catch (const std::system_error& e) {
    return fail(e.code().value() ? e.code().value() : EAGAIN);
  }
  return Server(std::move(state), std::move(rx));
}

Server::Server(std::unique_ptr<State> state, sync::Receiver<std::string> lines)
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

void Server::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  // New clients now find no socket and fall back; the lock is still ours, so nobody else has
  // bound a new one in its place.
  state_->remove_socket();
  state_->grace_until.store((Clock::now() + kStopGrace).time_since_epoch().count());
  char byte = 1;
  while (::write(state_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (state_->acceptor.joinable()) state_->acceptor.join();
  state_->lock.release();
}

}  // namespace vq::ipc
