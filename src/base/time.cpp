#include "base/time.hpp"

#include <limits>
#include <optional>

#include "base/text/utf8.hpp"

namespace vq::time {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;

// Dates are read within the years -262143..262142, the range other date libraries commonly hold,
// so that every stored timestamp another reader accepted stays readable and nothing beyond it
// sneaks in.
constexpr int64_t kMinYear = -262'143;
constexpr int64_t kMaxYear = 262'142;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// ---- Instants ----

int64_t unix_nanos(Instant t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (t.secs > kMax / kNanosPerSec) return kMax;
  if (t.secs < kMin / kNanosPerSec) return kMin;
  const int64_t base = t.secs * kNanosPerSec;
  if (base > kMax - static_cast<int64_t>(t.nanos)) return kMax;
  return base + t.nanos;
}

Instant from_unix_nanos(int64_t nanos) {
  const int64_t secs = floor_div(nanos, kNanosPerSec);
  return Instant{secs, static_cast<uint32_t>(nanos - secs * kNanosPerSec)};
}

std::optional<Instant> from_unix_millis(int64_t millis) {
  return add_millis(Instant{}, millis);
}

std::optional<Instant> add_millis(Instant t, int64_t millis) {
  // |t.secs| stays far below 2^62 within the supported years, so the sums cannot overflow.
  const int64_t first = days_from_civil(kMinYear, 1, 1) * kSecsPerDay;
  const int64_t last = days_from_civil(kMaxYear, 12, 31) * kSecsPerDay + kSecsPerDay - 1;
  if (t.secs < first || t.secs > last) return std::nullopt;
  const int64_t dsecs = floor_div(millis, 1000);
  int64_t secs = t.secs + dsecs;
  int64_t nanos = static_cast<int64_t>(t.nanos) + (millis - dsecs * 1000) * 1'000'000;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    ++secs;
  }
  if (secs < first || secs > last) return std::nullopt;
  return Instant{secs, static_cast<uint32_t>(nanos)};
}

Instant add(Instant t, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const int64_t dsecs = floor_div(n, kNanosPerSec);
  int64_t nanos = static_cast<int64_t>(t.nanos) + (n - dsecs * kNanosPerSec);
  int64_t carry = nanos >= kNanosPerSec ? 1 : 0;
  nanos -= carry * kNanosPerSec;
  int64_t secs;
  if (__builtin_add_overflow(t.secs, dsecs, &secs) || __builtin_add_overflow(secs, carry, &secs)) {
    return dsecs < 0 ? Instant{std::numeric_limits<int64_t>::min(), 0}
                     : Instant{std::numeric_limits<int64_t>::max(), 999'999'999};
  }
  return Instant{secs, static_cast<uint32_t>(nanos)};
}

int64_t millis_between(Instant from, Instant to) {
  const __int128 nanos = (static_cast<__int128>(to.secs) - from.secs) * kNanosPerSec +
                         (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
  const __int128 ms = nanos / 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return ms > kMax ? kMax : ms < kMin ? kMin : static_cast<int64_t>(ms);
}

std::chrono::nanoseconds diff(Instant a, Instant b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t dsecs;
  if (__builtin_sub_overflow(a.secs, b.secs, &dsecs)) {
    return std::chrono::nanoseconds(a.secs > b.secs ? kMax : kMin);
  }
  const int64_t dnanos = static_cast<int64_t>(a.nanos) - static_cast<int64_t>(b.nanos);
  int64_t out;
  if (__builtin_mul_overflow(dsecs, kNanosPerSec, &out) ||
      __builtin_add_overflow(out, dnanos, &out)) {
    return std::chrono::nanoseconds(dsecs > 0 ? kMax : kMin);
  }
  return std::chrono::nanoseconds(out);
}

Instant from_system(std::chrono::system_clock::time_point tp) {
  return from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Instant now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

Instant FixedClock::now() const {
  std::lock_guard lock(mu_);
  return at_;
}

void FixedClock::set(Instant at) {
  std::lock_guard lock(mu_);
  at_ = at;
}

void FixedClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  at_ = add(at_, d);
}

FloorClock::FloorClock(const Clock& base, Instant floor, const wait::SteadyClock& monotonic)
    : base_(base), floor_(floor), monotonic_(monotonic), made_(monotonic.now()) {}

Instant FloorClock::now() const {
  const Instant wall = base_.now();
  const Instant floor = add(floor_, monotonic_.now() - made_);
  return wall < floor ? floor : wall;
}

// ---- Civil fields ----

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

bool valid_civil(const Civil& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) &&
         c.hour < 24 && c.minute < 60 && c.second < 60 && c.nanos < kNanosPerSec;
}

// Days from civil and back over 400-year eras, valid for every year whose day count fits.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                       // [0, 399]
  const int64_t mp = (static_cast<int64_t>(month) + 9) % 12;               // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // [0, 146096]
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

Civil to_civil(Instant t) {
  Civil c;
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  const int64_t sod = t.secs - days * kSecsPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod % 3600 / 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = t.nanos;
  return c;
}

Instant from_civil(const Civil& c) {
  const int64_t days = days_from_civil(c.year, c.month, c.day);
  return Instant{days * kSecsPerDay + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

// ---- Writing ----

namespace {

// `value` in exactly `width` decimal digits (it has no more).
char* put_digits(char* p, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

// Formatted by hand: journal checks write the time of every record they read.
void append_rfc3339(std::string& out, Instant t) {
  const Civil c = to_civil(t);
  char buf[64];
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    p = put_digits(p, static_cast<uint64_t>(c.year), 4);
  } else {
    *p++ = c.year < 0 ? '-' : '+';
    const uint64_t y =
        c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
    int width = 4;
    for (uint64_t rest = y / 10000; rest != 0; rest /= 10) ++width;
    p = put_digits(p, y, width);
  }
  *p++ = '-';
  p = put_digits(p, c.month, 2);
  *p++ = '-';
  p = put_digits(p, c.day, 2);
  *p++ = 'T';
  p = put_digits(p, c.hour, 2);
  *p++ = ':';
  p = put_digits(p, c.minute, 2);
  *p++ = ':';
  p = put_digits(p, c.second, 2);
  const uint32_t ns = c.nanos;
  if (ns != 0) {
    *p++ = '.';
    if (ns % 1'000'000 == 0) {
      p = put_digits(p, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      p = put_digits(p, ns / 1'000, 6);
    } else {
      p = put_digits(p, ns, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string format_rfc3339(Instant t) {
  std::string out;
  out.reserve(32);
  append_rfc3339(out, t);
  return out;
}

// ---- Reading ----

namespace {

enum class Fault { none, out_of_range, impossible, invalid, too_short, too_long };

Error fault_error(Fault f) {
  switch (f) {
    case Fault::out_of_range:
      return Error(std::string(kOutOfRange));
    case Fault::impossible:
      return Error(std::string(kImpossible));
    case Fault::invalid:
      return Error(std::string(kInvalid));
    case Fault::too_short:
      return Error(std::string(kTooShort));
    case Fault::too_long:
      return Error(std::string(kTooLong));
    case Fault::none:
      break;
  }
  return Error(std::string(kNotEnough));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The lenient reader: a cursor over the text and the fields found so far. Each step either
// moves on or records the first fault, which decides the message.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::string_view rest() const { return s_; }
  void skip_space() { s_ = utf8::trim_start(s_); }

  // At least `min` and at most `max` ASCII digits. Fewer than `min` bytes left is a premature
  // end; a non-digit among the first `min` is an invalid character.
  Fault number(std::size_t min, std::size_t max, int64_t& out) {
    if (s_.size() < min) return Fault::too_short;
    int64_t n = 0;
    std::size_t i = 0;
    for (; i < s_.size() && i < max; ++i) {
      const char c = s_[i];
      if (!is_digit(c)) {
        if (i < min) return Fault::invalid;
        break;
      }
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
        return Fault::out_of_range;
      }
    }
    s_.remove_prefix(i);
    out = n;
    return Fault::none;
  }

  // An unsigned field of one or two digits (after optional white space) that must lie in range.
  Fault field(int64_t lo, int64_t hi, int64_t& out) {
    skip_space();
    if (Fault f = number(1, 2, out); f != Fault::none) return f;
    return out < lo || out > hi ? Fault::out_of_range : Fault::none;
  }

  // The year: up to four digits, or a sign and any number of digits.
  Fault year(int64_t& out) {
    skip_space();
    if (!s_.empty() && (s_[0] == '-' || s_[0] == '+')) {
      const bool negative = s_[0] == '-';
      s_.remove_prefix(1);
      if (Fault f = number(1, std::numeric_limits<std::size_t>::max(), out); f != Fault::none) {
        return f;
      }
      if (negative) out = -out;
    } else if (Fault f = number(1, 4, out); f != Fault::none) {
      return f;
    }
    if (out < std::numeric_limits<int32_t>::min() || out > std::numeric_limits<int32_t>::max()) {
      return Fault::out_of_range;
    }
    return Fault::none;
  }

  Fault literal(char c) {
    if (s_.empty()) return Fault::too_short;
    if (s_[0] != c) return Fault::invalid;
    s_.remove_prefix(1);
    return Fault::none;
  }

  // "." and at least one digit; the first nine digits count, the rest are dropped.
  Fault fraction(int64_t& nanos) {
    nanos = 0;
    if (s_.empty() || s_[0] != '.') return Fault::none;
    s_.remove_prefix(1);
    const std::size_t before = s_.size();
    int64_t v = 0;
    if (Fault f = number(1, 9, v); f != Fault::none) return f;
    static constexpr int64_t kScale[] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                         10'000, 1'000,       100,        10,        1};
    nanos = v * kScale[before - s_.size()];
    while (!s_.empty() && is_digit(s_[0])) s_.remove_prefix(1);
    return Fault::none;
  }

  // "Z", "z", "UTC" in any case, or a sign (also U+2212), two hour digits, any run of ":" and
  // white space, and two minute digits.
  Fault offset(int64_t& seconds) {
    seconds = 0;
    if (!s_.empty() && (s_[0] == 'Z' || s_[0] == 'z')) {
      s_.remove_prefix(1);
      return Fault::none;
    }
    if (s_.size() >= 3 && (s_[0] | 0x20) == 'u' && (s_[1] | 0x20) == 't' && (s_[2] | 0x20) == 'c') {
      s_.remove_prefix(3);
      return Fault::none;
    }
    bool negative;
    if (s_.empty()) return Fault::too_short;
    if (s_[0] == '+') {
      negative = false;
      s_.remove_prefix(1);
    } else if (s_[0] == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      s_.remove_prefix(3);
    } else {
      return Fault::invalid;
    }
    if (s_.size() < 2) return Fault::too_short;
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return Fault::invalid;
    const int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    for (;;) {
      if (!s_.empty() && s_[0] == ':') {
        s_.remove_prefix(1);
        continue;
      }
      utf8::Decoded d = utf8::decode(s_);
      if (d.valid && utf8::is_whitespace(d.scalar)) {
        s_.remove_prefix(d.length);
        continue;
      }
      break;
    }
    if (s_.size() < 2) return Fault::too_short;
    if (!is_digit(s_[1]) || !is_digit(s_[0])) return Fault::invalid;
    if (s_[0] > '5') return Fault::out_of_range;
    const int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return Fault::none;
  }

 private:
  std::string_view s_;
};

Fault read_fields(Reader& r, Civil& c, bool& leap, int64_t& offset) {
  Fault f;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if ((f = r.year(year)) != Fault::none) return f;
  r.skip_space();
  if ((f = r.literal('-')) != Fault::none) return f;
  if ((f = r.field(1, 12, month)) != Fault::none) return f;
  r.skip_space();
  if ((f = r.literal('-')) != Fault::none) return f;
  if ((f = r.field(1, 31, day)) != Fault::none) return f;

  std::string_view rest = r.rest();
  if (rest.empty()) return Fault::too_short;
  if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return Fault::invalid;
  r = Reader(rest.substr(1));

  if ((f = r.field(0, 23, hour)) != Fault::none) return f;
  r.skip_space();
  if ((f = r.literal(':')) != Fault::none) return f;
  if ((f = r.field(0, 59, minute)) != Fault::none) return f;
  r.skip_space();
  if ((f = r.literal(':')) != Fault::none) return f;
  if ((f = r.field(0, 60, second)) != Fault::none) return f;  // 60: a leap second
  if ((f = r.fraction(nanos)) != Fault::none) return f;
  r.skip_space();
  if ((f = r.offset(offset)) != Fault::none) return f;
  r.skip_space();
  if (!r.rest().empty()) return Fault::too_long;

  leap = second == 60;
  c.year = year;
  c.month = static_cast<unsigned>(month);
  c.day = static_cast<unsigned>(day);
  c.hour = static_cast<unsigned>(hour);
  c.minute = static_cast<unsigned>(minute);
  c.second = static_cast<unsigned>(leap ? 59 : second);
  c.nanos = static_cast<uint32_t>(nanos);
  return Fault::none;
}

}  // namespace

Result<Instant> parse_rfc3339(std::string_view text) {
  Reader r(text);
  Civil c;
  bool leap = false;
  int64_t offset = 0;
  if (Fault f = read_fields(r, c, leap, offset); f != Fault::none) return fault_error(f);

  // The date must exist within the supported years, then the offset must be under a day.
  if (c.year < kMinYear || c.year > kMaxYear || c.day > days_in_month(c.year, c.month)) {
    return fault_error(Fault::out_of_range);
  }
  if (offset <= -kSecsPerDay || offset >= kSecsPerDay) return fault_error(Fault::out_of_range);

  Instant local = from_civil(c);
  Instant utc{local.secs - offset, local.nanos};
  const int64_t first = days_from_civil(kMinYear, 1, 1) * kSecsPerDay;
  const int64_t last = days_from_civil(kMaxYear, 12, 31) * kSecsPerDay + kSecsPerDay - 1;
  if (utc.secs < first || utc.secs > last) return fault_error(Fault::impossible);
  // A leap second has no instant of its own here: it folds into the first second after it.
  if (leap) utc.secs += 1;
  return utc;
}

}  // namespace vq::time
