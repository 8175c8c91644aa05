// What the listener does the same way on every system.
#include "platform/tcp.hpp"

namespace vq::platform {

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
}

}  // namespace vq::platform
