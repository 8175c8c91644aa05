#include "recorder/log.hpp"

#include <cstdio>

#include "platform/std_streams.hpp"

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
  // A log that cannot be written has nowhere to say so.
  (void)platform::write_standard(platform::Stream::Err, format_log_line(time::now_utc(), message));
}

}  // namespace vq::recorder
