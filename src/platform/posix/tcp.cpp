#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace vq::platform {

namespace {

Error os_error(std::string_view what) {
  return Error(std::string(what) + ": " + ::strerror(errno));
}

Result<void> set_flag(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_error("fcntl");
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) < 0) return os_error("fcntl");
  return ok();
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> TcpConnection::set_blocking(bool on) {
  return set_flag(fd_, !on);
}

Result<void> TcpConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return os_error("set the read time-out");
  }
  return ok();
}

Result<std::size_t> TcpConnection::read(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into, capacity, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return os_error("read");
  }
}

Result<std::optional<std::size_t>> TcpConnection::read_ready(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into, capacity, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return os_error("read");
  }
}

Result<void> TcpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<TcpConnection> TcpConnection::connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  TcpConnection connection(fd);
  const sockaddr_in address = loopback_address(port);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return os_error("connect 127.0.0.1");
  }
  return connection;
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  TcpListener listener(fd);
  const sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os_error("bind 127.0.0.1");
  }
  if (::listen(fd, 16) != 0) return os_error("listen");
  return listener;
}

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint16_t> TcpListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

Result<void> TcpListener::set_nonblocking() {
  return set_flag(fd_, true);
}

Result<std::optional<TcpConnection>> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<TcpConnection>(TcpConnection(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConnection>{};
    return os_error("accept");
  }
}

}  // namespace vq::platform
