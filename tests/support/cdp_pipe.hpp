// A small DevTools-protocol driver for tests: starts headless chromium with
// --remote-debugging-pipe (commands on fd 3, replies and events on fd 4, each message one JSON
// text ended by a NUL byte), sends commands and waits for their replies, and keeps the events
// for the test to read. Only what the page-script tests need; the recorder's own client is
// elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vq::testkit {

class CdpPipe {
 public:
  // The browser's path, or none when it is not installed.
  static std::optional<std::filesystem::path> find_browser();

  // Starts the browser with a fresh profile under `profile_dir`; a failure fails the test.
  CdpPipe(const std::filesystem::path& browser, const std::filesystem::path& profile_dir);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // Sends one command and waits for its reply: the "result", or the whole reply when the
  // browser refused it (it then holds "error"). Gives up after `timeout` with a test failure.
  nlohmann::json call(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                      const std::optional<std::string>& session = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Reads messages until `done()` holds over the events so far, or `timeout` passes.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::milliseconds timeout);

  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  // Reads one message, waiting at most `timeout`; false when none came.
  bool read_one(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  long next_id_ = 1;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> replies_;
};

}  // namespace vq::testkit
