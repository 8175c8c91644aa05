#include "recorder/status/status_writer.hpp"

namespace vq::recorder {

StatusWriter::~StatusWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusWriter::post(std::filesystem::path session_dir, DaemonStatus status) {
  {
    std::lock_guard lock(mu_);
    waiting_.emplace(std::move(session_dir), std::move(status));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void StatusWriter::flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !waiting_ && !writing_; });
}

void StatusWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return waiting_ || stop_; });
    if (!waiting_) return;  // stopping with nothing left to write
    auto [dir, status] = std::move(*waiting_);
    waiting_.reset();
    writing_ = true;
    lock.unlock();
    write_(dir, status);
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace vq::recorder
