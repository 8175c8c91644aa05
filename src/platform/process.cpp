#include "platform/process.hpp"

namespace vq::platform {

// Ownership moves whole: the moved-from object names no child (release() is each system's own).

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      signal_(std::exchange(other.signal_, 0)),
      handle_(std::exchange(other.handle_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    signal_ = std::exchange(other.signal_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

Process::~Process() {
  release();
}

}  // namespace vq::platform
