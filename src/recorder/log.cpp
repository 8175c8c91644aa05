#include "recorder/log.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "platform/std_streams.hpp"

namespace vq::recorder {
namespace log_cpp {
namespace {

struct Target {
  std::mutex mutex;
  bool to_file = false;
  std::optional<platform::File> file;  // empty while to_file: the lines are dropped
};

Target& target() {
  static Target t;
  return t;
}

}  // namespace
}  // namespace log_cpp

LogToFile::LogToFile(const std::filesystem::path& path) {
  auto opened = platform::real_file_ops().open(path, platform::OpenMode::kAppendShared);
  log_cpp::Target& t = log_cpp::target();
  const std::lock_guard<std::mutex> held(t.mutex);
  t.to_file = true;
  t.file.reset();
  if (opened) t.file.emplace(std::move(*opened));
}

LogToFile::~LogToFile() {
  log_cpp::Target& t = log_cpp::target();
  const std::lock_guard<std::mutex> held(t.mutex);
  t.to_file = false;
  t.file.reset();
}

std::string format_log_line(time::Instant at, std::string_view message) {
  const time::Civil c = time::to_civil(at);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos / 1'000'000);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void log_line(std::string_view message) {
  const std::string line = format_log_line(time::now_utc(), message);
  log_cpp::Target& t = log_cpp::target();
  {
    const std::lock_guard<std::mutex> held(t.mutex);
    if (t.to_file) {
      // A log that cannot be written has nowhere to say so.
      if (t.file) (void)platform::write_all(platform::real_file_ops(), *t.file, line);
      return;
    }
  }
  (void)platform::write_standard(platform::Stream::Err, line);
}

}  // namespace vq::recorder
