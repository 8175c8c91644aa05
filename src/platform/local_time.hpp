// The civil time of the user's time zone, for the few texts that show a local clock or day.
#pragma once

#include <cstdint>
#include <optional>

namespace vq::platform {

struct LocalTime {
  int year = 0;
  unsigned month = 0;    // 1 to 12
  unsigned day = 0;      // 1 to 31
  unsigned weekday = 0;  // 0 Sunday to 6 Saturday
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The local civil time of the instant `unix_seconds` after the epoch; none when the system
// cannot convert it.
std::optional<LocalTime> local_time(std::int64_t unix_seconds);

}  // namespace vq::platform
