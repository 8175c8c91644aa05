// The local stream as a Unix domain socket.
#include "platform/local_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

// What sun_path holds, its terminating NUL excluded.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool fill_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.size() > kMaxSocketPath) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Against the user this process is now, read each time: one that changed its user since an
// earlier check (a forked child that dropped its rights) must not trust its old one's peers.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

int remaining_ms(PipeClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
Result<void> wait_for(int fd, short events, PipeClock::time_point deadline) {
  const int wait = remaining_ms(deadline);
  if (wait == 0) return io_error(ETIMEDOUT);
  pollfd p{fd, events, 0};
  if (::poll(&p, 1, wait) < 0 && errno != EINTR) return io_error(errno);
  return ok();
}

void close_fd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// Makes sure `dir` exists as a folder that only this user can reach: created 0700 when
// missing; an existing one must be ours (not a link) and is narrowed to 0700.
Result<void> ensure_private_dir(const fs::path& dir) {
  VQ_TRY(create_private_dirs(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return io_error(errno).context("create " + dir.string());
  if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR).context("create " + dir.string());
  if (st.st_uid != ::geteuid()) {
    auto owner = owner_of(dir);
    const std::string who = owner.ok() ? "user " + owner->name : "another user";
    // The owner is the whole story: no advice about write rights follows.
    return Error::with(IoError{EACCES}, dir.string() + " belongs to " + who + ", not to you");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return io_error(errno).context("chmod " + dir.string());
  }
  return ok();
}

}  // namespace

std::optional<fs::path> user_runtime_folder(const EnvLookup& env) {
  const std::optional<std::string> value = env("XDG_RUNTIME_DIR");
  if (!value || value->empty()) return std::nullopt;
  fs::path dir(*value);
  if (!dir.is_absolute()) return std::nullopt;
  auto why = folder_distrust(dir);
  if (!why.ok() || *why) return std::nullopt;
  return dir;
}

fs::path shared_temp_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec || dir.empty() ? fs::path("/tmp") : dir;
}

bool is_pipe_busy(const Error& error) {
  return io_error_code(error) == EAGAIN;
}

// ---- Streams ----

Result<PipeStream> PipeStream::connect(const std::string& endpoint,
                                       PipeClock::time_point deadline) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(endpoint, addr, len)) return io_error(ENAMETOOLONG);
  PipeStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = static_cast<int>(stream.handle_);
  if (fd < 0) return io_error(errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return io_error(errno);
    // Local sockets connect at once or not at all, but wait properly should one not.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return io_error(n == 0 ? ETIMEDOUT : errno);
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return io_error(errno);
    if (err != 0) return io_error(err);
  }
  if (!peer_is_us(fd)) {
    return io_error(EACCES).context("the socket " + endpoint + " is served by another user");
  }
  return stream;
}

Result<void> PipeStream::write_all(std::string_view bytes, PipeClock::time_point deadline) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    VQ_TRY(wait_for(fd, POLLOUT, deadline));
  }
  return ok();
}

Result<std::size_t> PipeStream::read(char* data, std::size_t size, PipeClock::time_point deadline) {
  const int fd = static_cast<int>(handle_);
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    VQ_TRY(wait_for(fd, POLLIN, deadline));
  }
}

PipeIo PipeStream::read_some(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n > 0) return {PipeIo::kDone, static_cast<std::size_t>(n)};
    if (n == 0) return {PipeIo::kEnd, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {PipeIo::kWouldBlock, 0};
    return {PipeIo::kFailed, 0};
  }
}

PipeIo PipeStream::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n =
        ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return {PipeIo::kDone, static_cast<std::size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {PipeIo::kWouldBlock, 0};
    return {PipeIo::kFailed, 0};
  }
}

bool PipeStream::flushed() const {
  return true;  // a send hands its bytes to the kernel whole
}

void PipeStream::shut_read() {
  ::shutdown(static_cast<int>(handle_), SHUT_RD);
}

bool PipeStream::is_open() const {
  return handle_ >= 0;
}

void PipeStream::close() {
  close_fd(handle_);
}

// ---- Listener ----

struct PipeListener::State {
  std::string path;
  FileLock lock;
  std::intptr_t fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  State(std::string p, FileLock l) : path(std::move(p)), lock(std::move(l)) {}
  ~State() { close_fd(fd); }
};

PipeListener::PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    give_up();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeListener::~PipeListener() {
  give_up();
}

Result<PipeListener> PipeListener::listen(const std::string& endpoint, const fs::path& lock) {
  sockaddr_un addr;
  socklen_t addr_len;
  if (!fill_address(endpoint, addr, addr_len)) return io_error(ENAMETOOLONG);
  VQ_TRY(ensure_private_dir(fs::path(endpoint).parent_path()));

  // The lock decides who serves; only its holder may touch the socket file.
  VQ_ASSIGN(std::optional<FileLock> held, FileLock::try_acquire(lock));
  if (!held) return io_error(EADDRINUSE);
  auto state = std::make_unique<State>(endpoint, std::move(*held));

  struct stat st {};
  if (::lstat(endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(endpoint.c_str());  // left behind by a server that is gone
  }
  state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int fd = static_cast<int>(state->fd);
  if (fd < 0) return io_error(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) return io_error(errno);
  auto fail = [&](int code) {
    ::unlink(endpoint.c_str());
    return io_error(code);
  };
  // Owner-only before anyone can connect; the folder is private already.
  if (::chmod(endpoint.c_str(), 0600) != 0) return fail(errno);
  if (::lstat(endpoint.c_str(), &st) != 0) return fail(errno);
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
  PipeListener listener;
  listener.state_ = std::move(state);
  return listener;
}

std::optional<PipeStream> PipeListener::accept(bool& retry) {
  retry = false;
  while (is_open()) {
    int c = ::accept4(static_cast<int>(state_->fd), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the backlog keeps the peers.
      if (errno != EAGAIN && errno != EWOULDBLOCK) retry = true;
      return std::nullopt;
    }
    PipeStream stream(c);
    if (peer_is_us(c)) return stream;
  }
  return std::nullopt;
}

void PipeListener::stop_connecting() {
  // Connecting fails from now on; the backlog is still ours to read.
  if (is_open()) ::shutdown(static_cast<int>(state_->fd), SHUT_RD);
}

bool PipeListener::is_open() const {
  return state_ && state_->fd >= 0;
}

void PipeListener::close() {
  if (state_) close_fd(state_->fd);
}

void PipeListener::give_up() {
  if (!state_) return;
  close_fd(state_->fd);
  // Nobody else has bound a socket in its place: the lock is still ours until here.
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->dev &&
      st.st_ino == state_->ino) {
    ::unlink(state_->path.c_str());
  }
  state_.reset();
}

// ---- Poller ----

struct PipeWaker::State {
  std::intptr_t fd = -1;  // an eventfd
  ~State() { close_fd(fd); }
};

PipeWaker::PipeWaker(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeWaker::~PipeWaker() = default;

void PipeWaker::wake() {
  std::uint64_t one = 1;
  while (::write(static_cast<int>(state_->fd), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

namespace {

constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenTag = 1;
constexpr std::uint64_t kStreamsTag = 2;
constexpr int kMaxEvents = 64;

void watch(int set, int fd, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

// The streams have an epoll set of their own, itself watched only while the caller wants
// streams: a caller that cannot take more leaves them readable without being woken.
// A stream added joins the set at the next wait: one that has said all it has to say and
// closed by then (a hook's one line) never costs the set an entry, and the answer to a line
// read straight after the accept waits for no set.
struct PipePoller::State {
  std::intptr_t epoll = -1;
  std::intptr_t streams = -1;
  int armed_listener = -1;
  bool streams_armed = false;
  std::vector<std::pair<int, std::uint64_t>> joining;  // added, not yet in the set

  ~State() {
    close_fd(streams);
    close_fd(epoll);
  }
};

PipePoller::PipePoller() = default;
PipePoller::PipePoller(PipePoller&&) noexcept = default;
PipePoller& PipePoller::operator=(PipePoller&&) noexcept = default;
PipePoller::~PipePoller() = default;

Result<PipePoller> PipePoller::create() {
  auto state = std::make_unique<State>();
  auto waker = std::make_unique<PipeWaker::State>();
  state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0) return io_error(errno);
  state->streams = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->streams < 0) return io_error(errno);
  waker->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (waker->fd < 0) return io_error(errno);
  watch(static_cast<int>(state->epoll), static_cast<int>(waker->fd), kWakeTag);
  PipePoller poller;
  poller.state_ = std::move(state);
  poller.waker_ = std::make_shared<PipeWaker>(std::move(waker));
  return poller;
}

void PipePoller::add(PipeStream& stream, std::uint64_t tag) {
  state_->joining.emplace_back(static_cast<int>(stream.handle_), tag);
}

void PipePoller::remove(PipeStream& stream) {
  if (!stream.is_open()) return;
  const int fd = static_cast<int>(stream.handle_);
  auto& joining = state_->joining;
  auto it =
      std::find_if(joining.begin(), joining.end(), [fd](const auto& j) { return j.first == fd; });
  if (it != joining.end()) {
    joining.erase(it);
    return;
  }
  ::epoll_ctl(static_cast<int>(state_->streams), EPOLL_CTL_DEL, fd, nullptr);
}

PipePoller::Ready PipePoller::wait(int timeout_ms, PipeListener* listener, bool streams) {
  State& s = *state_;
  const int epoll = static_cast<int>(s.epoll);
  const int listen_fd =
      listener != nullptr && listener->is_open() ? static_cast<int>(listener->state_->fd) : -1;
  if (s.armed_listener != listen_fd) {
    // A closed listener has left the set by itself; the call then fails harmlessly.
    if (s.armed_listener >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, s.armed_listener, nullptr);
    if (listen_fd >= 0) watch(epoll, listen_fd, kListenTag);
    s.armed_listener = listen_fd;
  }
  if (streams != s.streams_armed) {
    if (streams) {
      watch(epoll, static_cast<int>(s.streams), kStreamsTag);
    } else {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, static_cast<int>(s.streams), nullptr);
    }
    s.streams_armed = streams;
  }
  for (const auto& [fd, tag] : s.joining) watch(static_cast<int>(s.streams), fd, tag);
  s.joining.clear();
  Ready ready;
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epoll, events, kMaxEvents, timeout_ms);
  for (int i = 0; i < n; ++i) {
    switch (events[i].data.u64) {
      case kWakeTag: {
        std::uint64_t drained;
        (void)!::read(static_cast<int>(waker_->state_->fd), &drained, sizeof drained);
        break;
      }
      case kListenTag:
        ready.listener = true;
        break;
      case kStreamsTag: {
        // One batch: the set is level-triggered, so asking again before the caller has read
        // would only report the same streams again. Those left out stay ready, and a level-
        // triggered set hands them out first next time (it reports ready streams in turn).
        epoll_event got[kMaxEvents];
        const int m = ::epoll_wait(static_cast<int>(s.streams), got, kMaxEvents, 0);
        for (int k = 0; k < m; ++k) ready.streams.push_back(got[k].data.u64);
        break;
      }
    }
  }
  return ready;
}

}  // namespace vq::platform
