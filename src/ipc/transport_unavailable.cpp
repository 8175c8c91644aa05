// The session pipe of a build that has no transport for its system yet (Windows, until its named
// pipe comes): the endpoint has the named pipe's name, so records and messages already show
// it, but nothing connects or serves. Every send fails at once, so deliveries go to the spool
// file; no recorder is ever seen listening; a server never starts. The build uses this file in
// place of transport.cpp (cmake/windows_pending.cmake).
#include "ipc/transport.hpp"

#include "base/error.hpp"

namespace vq::ipc {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPipeNameMax = 24;

Error unavailable() {
  return Error("the session pipe is not available on this system yet");
}

}  // namespace

std::string pipe_name(std::string_view session_id) {
  std::string name;
  for (char c : session_id) {
    if (name.size() == kPipeNameMax) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  return name;
}

fs::path default_fallback_dir() {
  return fs::temp_directory_path();
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id) {
  return endpoint_path(dir, session_id, default_fallback_dir());
}

Endpoint endpoint_path(const fs::path&, std::string_view session_id, const fs::path&) {
  return Endpoint{R"(\\.\pipe\vantorque-)" + pipe_name(session_id)};
}

fs::path lock_path(const Endpoint&) {
  return fs::path();
}

Result<Connection> Connection::open(const Endpoint&, std::chrono::milliseconds) {
  return unavailable();
}

Result<void> Connection::send(std::string_view, std::chrono::milliseconds) {
  return unavailable();
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

Connection::~Connection() = default;

Result<void> send_line(const Endpoint&, std::string_view, std::chrono::milliseconds) {
  return unavailable();
}

bool is_listening(const Endpoint&) {
  return false;
}

// No server ever fills a queue: every one is empty and closed.
struct LineQueue::State {};

std::optional<std::string> LineQueue::try_recv() {
  return std::nullopt;
}

std::optional<std::string> LineQueue::recv_for(sync::Duration) {
  return std::nullopt;
}

std::optional<std::string> LineQueue::recv() {
  return std::nullopt;
}

bool LineQueue::is_closed() const {
  return true;
}

void LineQueue::attach(std::shared_ptr<sync::Signal>) {}

void LineQueue::close() {}

struct Server::State {
  Endpoint endpoint;
};

Server::Server(std::unique_ptr<State> state, LineQueue lines)
    : state_(std::move(state)), lines_(std::move(lines)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

const Endpoint& Server::endpoint() const {
  return state_->endpoint;
}

void Server::stop_accepting() {}

void Server::stop() {}

Result<Server> serve(const Endpoint&, const Limits&) {
  return unavailable();
}

}  // namespace vq::ipc
