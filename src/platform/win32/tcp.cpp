#include "platform/tcp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/win32/win.hpp"

namespace vq::platform {

namespace {

// Windows Sockets must be started once per process before any other call.
bool sockets_started() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error socket_error(std::string_view what) {
  return win32::system_error(static_cast<DWORD>(::WSAGetLastError())).context(std::string(what));
}

SOCKET sock(int fd) {
  return static_cast<SOCKET>(fd);
}

Result<void> set_nonblocking_socket(int fd, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(sock(fd), FIONBIO, &mode) != 0) return socket_error("ioctlsocket");
  return ok();
}

// A TCP socket that child processes do not inherit.
Result<SOCKET> new_socket() {
  if (!sockets_started()) return socket_error("socket");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socket_error("socket");
  return s;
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
  if (fd_ >= 0) ::closesocket(sock(fd_));
}

Result<void> TcpConnection::set_blocking(bool on) {
  return set_nonblocking_socket(fd_, !on);
}

Result<void> TcpConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  if (::setsockopt(sock(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0) {
    return socket_error("set the read time-out");
  }
  return ok();
}

Result<std::size_t> TcpConnection::read(char* into, std::size_t capacity) {
  const int n =
      ::recv(sock(fd_), into, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return socket_error("read");
}

Result<std::optional<std::size_t>> TcpConnection::read_ready(char* into, std::size_t capacity) {
  const int n =
      ::recv(sock(fd_), into, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return socket_error("read");
}

Result<void> TcpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(sock(fd_), bytes.data(),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
    if (n < 0) return socket_error("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<TcpConnection> TcpConnection::connect_loopback(std::uint16_t port) {
  VQ_ASSIGN(const SOCKET s, new_socket());
  TcpConnection connection(static_cast<int>(s));
  const sockaddr_in address = loopback_address(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return socket_error("connect 127.0.0.1");
  }
  return connection;
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  VQ_ASSIGN(const SOCKET s, new_socket());
  TcpListener listener(static_cast<int>(s));
  // Another program may not take over the port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  const sockaddr_in address = loopback_address(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return socket_error("bind 127.0.0.1");
  }
  if (::listen(s, 16) != 0) return socket_error("listen");
  return listener;
}

void TcpListener::close() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
  fd_ = -1;
}

std::optional<std::uint16_t> TcpListener::port() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

Result<void> TcpListener::set_nonblocking() {
  return set_nonblocking_socket(fd_, true);
}

Result<std::optional<TcpConnection>> TcpListener::accept() {
  const SOCKET s = ::accept(sock(fd_), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket inherits the listener's non-blocking mode; a connection reads blocking
    // until it is told otherwise, as on other systems.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    return std::optional<TcpConnection>(TcpConnection(static_cast<int>(s)));
  }
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<TcpConnection>{};
  return socket_error("accept");
}

}  // namespace vq::platform
