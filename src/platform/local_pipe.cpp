// What the local stream's two sides share.
#include "platform/local_pipe.hpp"

#include <utility>

namespace vq::platform {

PipeStream::PipeStream(PipeStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), served_(std::exchange(other.served_, nullptr)) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    served_ = std::exchange(other.served_, nullptr);
  }
  return *this;
}

PipeStream::~PipeStream() {
  close();
}

}  // namespace vq::platform
