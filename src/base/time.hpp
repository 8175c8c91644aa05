// UTC instants with nanosecond resolution, RFC 3339 text in both directions, civil fields, and
// the clock seams that tests replace.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync/clock.hpp"

namespace vq::time {

// A point in time in UTC: whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
// nanoseconds into that second. `nanos` is always below 1,000,000,000.
struct Instant {
  int64_t secs = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Nanoseconds since the epoch. Saturates at the int64 range (about the years 1677 to 2262).
int64_t unix_nanos(Instant t);
Instant from_unix_nanos(int64_t nanos);
// The instant `millis` milliseconds after the epoch, when it lies within the years that dates
// are read in (-262143..262142); none outside them.
std::optional<Instant> from_unix_millis(int64_t millis);
// `t` moved by `millis` milliseconds (either sign), or none when that leaves those years.
std::optional<Instant> add_millis(Instant t, int64_t millis);

// `t` moved by `d` (either sign); saturates at the ends of the representable range.
Instant add(Instant t, std::chrono::nanoseconds d);
// a - b, saturating at the nanoseconds range.
std::chrono::nanoseconds diff(Instant a, Instant b);
// Whole milliseconds from `from` to `to` (negative when `to` is earlier), truncated toward zero.
// Worked out in 128 bits, so instants centuries apart (receipt times come from outside) give the
// true value; only beyond the int64 range does it saturate.
int64_t millis_between(Instant from, Instant to);

Instant from_system(std::chrono::system_clock::time_point tp);

// The wall clock, now.
Instant now_utc();

// Where code reads the wall time, so tests can pin it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return now_utc(); }
};

// The process-wide real clock, for defaults.
const Clock& system_clock();

// A clock that stands still until told to move. Safe to read and move from several threads.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant at = {}) : at_(at) {}
  Instant now() const override;
  void set(Instant at);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Instant at_;
};

// A clock that never reads earlier than a floor (the last time a session's earlier run knew):
// the base clock's time, or, while that lies behind the floor (the computer's clock was set
// back), the floor plus the monotonic time since this clock was made. So what a session stamps
// after a restart never lies before what it stamped earlier, and its elapsed time is its runs'
// monotonic spans where the wall clock disagrees. Safe to read from several threads.
class FloorClock final : public Clock {
 public:
  FloorClock(const Clock& base, Instant floor,
             const wait::SteadyClock& monotonic = wait::real_clock());
  Instant now() const override;

 private:
  const Clock& base_;
  Instant floor_;
  const wait::SteadyClock& monotonic_;
  wait::TimePoint made_;
};

// Calendar fields of an instant in UTC, proleptic Gregorian. Year 0 is 1 BC.
struct Civil {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  uint32_t nanos = 0;   // 0..999,999,999

  friend bool operator==(const Civil&, const Civil&) = default;
};

Civil to_civil(Instant t);
// The instant of valid civil fields (see `valid_civil`); fields out of range are not checked.
Instant from_civil(const Civil& c);
bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);
// Whether every field lies in its range and the date exists.
bool valid_civil(const Civil& c);

// Days since 1970-01-01 of a date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// "YYYY-MM-DDTHH:MM:SSZ", with ".fff", ".ffffff" or ".fffffffff" before the "Z" when the
// nanoseconds are a multiple of 1 ms, of 1 µs, or neither, and no fraction when they are zero.
// Years outside 0..9999 are written with a sign and at least four digits ("+10000", "-0001").
std::string format_rfc3339(Instant t);
void append_rfc3339(std::string& out, Instant t);

// Reads an RFC 3339 date and time, leniently (lowercase "t" and "z", a space for "T", "UTC",
// white space between fields, U+2212 for the minus sign, fractions beyond nine digits), and
// converts it to UTC. A failure's message is one of the texts below, with no position.
Result<Instant> parse_rfc3339(std::string_view text);

// The failure texts of `parse_rfc3339`.
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kImpossible = "no possible date and time matching input";
inline constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
inline constexpr std::string_view kInvalid = "input contains invalid characters";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kTooLong = "trailing input";

}  // namespace vq::time
