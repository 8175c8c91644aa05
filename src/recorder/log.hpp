// The recorder's log: one line per message on standard error, which the detached recorder sends
// to daemon.log in the session directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vq::recorder {

// "{time} {message}\n" in one write, {time} the UTC time as 2026-12-14T18:37:52.041Z (always
// three digits of milliseconds). Never fails; a line that cannot be written is dropped.
void log_line(std::string_view message);
// While one lives, log lines are appended to the given file instead of standard error: a finish
// that a command runs in its own process logs to the session's daemon.log, as the recorder would,
// never among the command's own lines on the terminal. A file that cannot be opened drops the
// lines. One at a time; standard error again once it ends.
class LogToFile {
 public:
  explicit LogToFile(const std::filesystem::path& path);
  ~LogToFile();
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;
};

// The same line at a given time (what log_line writes, for tests and callers that hold a clock).
std::string format_log_line(time::Instant at, std::string_view message);

// The error followed by each of its causes, joined by ": ", as log lines and answers show it.
inline std::string with_causes(const Error& error) {
  return error.to_string();
}

// The texts joined by `sep`, as the answers list problems and warnings.
inline std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace vq::recorder
