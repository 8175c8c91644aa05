#include "recorder/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vq::recorder {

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
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vq::recorder
