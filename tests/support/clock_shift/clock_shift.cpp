// A preloaded library that sets a process's wall clock off by whole seconds, as a computer whose
// clock was set forward or back: CLOCK_REALTIME (and gettimeofday and time) read the system's
// time plus VQ_TEST_CLOCK_SHIFT_SECS, inherited by every child. The monotonic clock is left as
// it is. End-to-end tests preload it into the built program (LD_PRELOAD), which knows nothing
// of it.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

long long shift_secs() {
  static const long long shift = [] {
    const char* text = std::getenv("VQ_TEST_CLOCK_SHIFT_SECS");
    return text ? std::atoll(text) : 0LL;
  }();
  return shift;
}

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) {
  const int rc = real_clock_gettime()(clock, ts);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += shift_secs();
  }
  return rc;
}

int gettimeofday(timeval* tv, void*) {
  timespec ts{};
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
