// Writes status.json away from the recorder's main loop. With a long session the file's text runs
// to megabytes (every review of the summary is in it), and serialising and replacing it once a
// second on the loop's thread would hold up intake for tens of milliseconds each time. The loop
// hands the finished record over and goes on; only the newest record waiting is written, so a
// slow disk costs stale views, never a queue.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "recorder/status/status.hpp"

namespace vq::recorder {

class StatusWriter {
 public:
  using WriteFn = std::function<void(const std::filesystem::path&, const DaemonStatus&)>;

  explicit StatusWriter(WriteFn write = &DaemonStatus::write) : write_(std::move(write)) {}
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;
  // Writes what is still waiting, then stops the thread.
  ~StatusWriter();

  // Hands a record over to be written to `session_dir`; a record still waiting is replaced by
  // it. Returns at once.
  void post(std::filesystem::path session_dir, DaemonStatus status);

  // Returns once every record handed over so far has been written or replaced by a newer one
  // that has been written.
  void flush();

 private:
  void run();

  WriteFn write_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::filesystem::path, DaemonStatus>> waiting_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;  // started by the first post
};

}  // namespace vq::recorder
