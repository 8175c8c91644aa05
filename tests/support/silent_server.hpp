// A server on loopback that takes every connection and never answers (nothing accepts them: the
// system completes each one into the listener's queue), as a server that hangs looks to a client.
#pragma once

#include <string>
#include <string_view>

#include "platform/tcp.hpp"

namespace vq::testkit {

class SilentServer {
 public:
  SilentServer() : listener_(platform::TcpListener::bind_loopback()) {}

  bool ok() const { return listener_.ok(); }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const {
    const auto port = listener_.ok() ? listener_->port() : std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port.value_or(0)) + std::string(path);
  }

 private:
  Result<platform::TcpListener> listener_;
};

}  // namespace vq::testkit
