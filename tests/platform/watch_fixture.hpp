// What the watcher tests share: a handler that records notices and lets a test wait for one, a
// fixture with a watcher over a temporary folder, and appending to a file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/watcher.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports and lets a test wait for a notice it expects.
class Recorder {
 public:
  Watcher::Handler handler() {
    return [this](const Result<WatchEvent>& event) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !paused_; });
      if (event.ok()) {
        events_.push_back(*event);
      } else {
        ++errors_;
      }
      cv_.notify_all();
    };
  }

  bool wait_for(WatchKind kind, const fs::path& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_locked(kind, path); });
  }
  bool wait_for_any(std::initializer_list<WatchKind> kinds, const fs::path& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (WatchKind kind : kinds) {
        if (seen_locked(kind, path)) return true;
      }
      return false;
    });
  }
  int count(WatchKind kind, const fs::path& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) {
      for (const auto& p : e.paths) n += e.kind == kind && p == path;
    }
    return n;
  }
  bool seen(WatchKind kind, const fs::path& path) {
    std::lock_guard lock(mu_);
    return seen_locked(kind, path);
  }
  bool wait_for_overflow() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_) {
        if (e.kind == WatchKind::kOverflow && e.paths.empty()) return true;
      }
      return false;
    });
  }
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  int errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  bool seen_locked(WatchKind kind, const fs::path& path) const {
    for (const auto& e : events_) {
      if (e.kind != kind) continue;
      for (const auto& p : e.paths) {
        if (p == path) return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  int errors_ = 0;
  bool paused_ = false;
};

inline void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Watcher::create(recorder_.handler());
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    watcher_ = std::move(*made);
  }
  void TearDown() override {
    recorder_.resume();
    watcher_.reset();
  }

  // After an overflow reported while root/tree/made/deep was made and root/tree/gone removed:
  // the tree's watches were renewed, so the new directories are watched, the gone one no longer
  // counts, and what lands in them is reported.
  void expect_tree_renewed() {
    EXPECT_EQ(recorder_.errors(), 0);
    EXPECT_TRUE(watcher_->watching(root_ / "tree" / "made" / "deep"));
    EXPECT_FALSE(watcher_->watching(root_ / "tree" / "gone"));
    write(root_ / "tree" / "made" / "deep" / "late", "x");
    EXPECT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "tree" / "made" / "deep" / "late"));
  }

  testkit::TempDir tmp_{"vq-watch"};
  fs::path root_ = tmp_.path();
  Recorder recorder_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace vq::platform
