#include "platform/local_time.hpp"

#include <ctime>

namespace vq::platform {

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  std::tm tm{};
  // The C libraries' thread-safe forms differ only in name and order. The zone is read again
  // each time, so a changed TZ counts.
#if defined(_WIN32)
  ::_tzset();
  const __time64_t secs = static_cast<__time64_t>(unix_seconds);
  if (::_localtime64_s(&tm, &secs) != 0) return std::nullopt;
#else
  ::tzset();
  const std::time_t secs = static_cast<std::time_t>(unix_seconds);
  if (::localtime_r(&secs, &tm) == nullptr) return std::nullopt;
#endif
  return LocalTime{tm.tm_year + 1900,
                   static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday),
                   static_cast<unsigned>(tm.tm_wday),
                   static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min),
                   static_cast<unsigned>(tm.tm_sec)};
}

}  // namespace vq::platform
