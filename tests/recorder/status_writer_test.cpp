#include "recorder/status/status_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace vq::recorder {
namespace {

DaemonStatus numbered(std::uint64_t n) {
  DaemonStatus s;
  s.session = "s";
  s.head_seq = n;
  return s;
}

// A writer whose first write waits until the test lets it go, so records can be handed over
// while one is in flight.
struct HeldWrites {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<void> first_started;
  std::atomic<bool> started{false};
  std::mutex mu;
  std::vector<std::uint64_t> written;

  StatusWriter::WriteFn fn() {
    return [this](const std::filesystem::path&, const DaemonStatus& s) {
      if (!started.exchange(true)) {
        first_started.set_value();
        released.wait();
      }
      std::lock_guard lock(mu);
      written.push_back(s.head_seq);
    };
  }
};

TEST(StatusWriter, PostReturnsWhileAWriteIsInFlightAndOnlyTheNewestWaitingIsWritten) {
  HeldWrites held;
  StatusWriter writer(held.fn());
  writer.post("d", numbered(1));
  held.first_started.get_future().wait();
  // The loop goes on while record 1 is being written; 2 is replaced by 3 before its turn.
  writer.post("d", numbered(2));
  writer.post("d", numbered(3));
  auto flushed = std::async(std::launch::async, [&] { writer.flush(); });
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.go.set_value();
  flushed.get();
  std::lock_guard lock(held.mu);
  EXPECT_EQ(held.written, (std::vector<std::uint64_t>{1, 3}));
}

TEST(StatusWriter, WhatWaitsIsWrittenBeforeTheWriterGoes) {
  HeldWrites held;
  {
    StatusWriter writer(held.fn());
    writer.post("d", numbered(1));
    held.first_started.get_future().wait();
    writer.post("d", numbered(2));
    held.go.set_value();
  }
  EXPECT_EQ(held.written, (std::vector<std::uint64_t>{1, 2}));
  // A writer that was never handed anything starts no thread and ends at once.
  StatusWriter idle(held.fn());
  idle.flush();
}

}  // namespace
}  // namespace vq::recorder
