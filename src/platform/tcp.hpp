// A TCP listener on the IPv4 loopback address and its accepted connections: what the browser
// login's callback needs; and a connection to such a listener, as the browser makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace vq::platform {

class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  // Connects to 127.0.0.1 at `port`, blocking.
  static Result<TcpConnection> connect_loopback(std::uint16_t port);
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  ~TcpConnection();

  Result<void> set_blocking(bool on);
  // A read that waits longer than this fails.
  Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  // Up to `capacity` bytes; 0 at the end of the stream. Interrupted reads are retried.
  Result<std::size_t> read(char* into, std::size_t capacity);
  // As read on a non-blocking connection: none when nothing has arrived yet.
  Result<std::optional<std::size_t>> read_ready(char* into, std::size_t capacity);
  Result<void> write_all(std::string_view bytes);

 private:
  int fd_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1 at `port` (0: one the system picks).
  static Result<TcpListener> bind_loopback(std::uint16_t port = 0);

  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();

  // The port of the listener's own address; none when it cannot be read.
  std::optional<std::uint16_t> port() const;
  Result<void> set_nonblocking();
  // A pending connection, or none when nothing waits (non-blocking listener).
  Result<std::optional<TcpConnection>> accept();
  void close();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vq::platform
