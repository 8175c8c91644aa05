// What a lock file promises a waiter, checked the same on both systems.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.hpp"

namespace vq::platform {

// `held` is the lock of `path`. A waiter on another thread asks for the lock again and again, as
// every waiter of the program does, and gets it once the holder lets go, never before. The
// holder lets go only once the waiter has been refused, so a lock that makes no one wait is
// caught on every run however the threads are scheduled; one that never lets go leaves the
// waiter without it (it gives up after 20 s).
inline void check_lock_waits_for_its_holder(const std::filesystem::path& path, FileLock& held) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable changed;
  bool refused = false, released = false, got = false, got_while_held = false;
  std::string error;
  std::thread waiter([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto lock = FileLock::try_acquire(path);
      {
        std::lock_guard hold(mu);
        bool done = true;
        if (!lock.ok()) {
          error = lock.error().to_string();
        } else if (lock->has_value()) {
          got = true;
          got_while_held = !released;
        } else {
          refused = true;
          done = std::chrono::steady_clock::now() >= give_up;
        }
        if (done) break;
      }
      changed.notify_all();
      std::this_thread::sleep_for(1ms);
    }
    changed.notify_all();
  });
  {
    std::unique_lock hold(mu);
    changed.wait_for(hold, 20s, [&] { return refused || got || !error.empty(); });
    released = true;
  }
  held.release();
  waiter.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(refused) << "the waiter was never refused while the lock was held";
  EXPECT_FALSE(got_while_held) << "the waiter got the lock while it was held";
  EXPECT_TRUE(got) << "the waiter never got the lock once it was let go";
}

}  // namespace vq::platform
