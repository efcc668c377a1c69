// The one time seam of the tree: every daemon sleep and timer wait is scaled
// through it. TAVIX_TIME_SCALE (read with secure_getenv, so a set-id program
// never takes it from its caller) is a positive factor applied to each wait:
// "0.01" makes a 30 s wait last 0.3 s in a test. Unset, empty or invalid: real
// time (factor 1). The factor is read once per process.
#ifndef TAVIX_BASE_TIME_SEAM_H
#define TAVIX_BASE_TIME_SEAM_H

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

namespace tavix::base {

inline constexpr const char *kTimeScaleEnv = "TAVIX_TIME_SCALE";

inline double time_scale() noexcept {
  static const double scale = [] {
    const char *s = secure_getenv(kTimeScaleEnv);
    if (s == nullptr || *s == '\0')
      return 1.0;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v) || v <= 0)
      return 1.0;
    return v;
  }();
  return scale;
}

// A wait of d, scaled.
template <class Rep, class Period>
std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) noexcept {
  double ns = std::chrono::duration<double, std::nano>(d).count() * time_scale();
  return std::chrono::nanoseconds(static_cast<long long>(ns));
}

// Scaled milliseconds, for poll(2) time-outs (-1 stays -1: wait for ever).
inline int scaled_ms(int ms) noexcept {
  if (ms < 0)
    return ms;
  double v = ms * time_scale();
  if (v >= 2147483647.0)
    return 2147483647;
  // Rounded up by hand: clang compiles std::ceil to a call into the math
  // library, which the libraries that name only the C library must not need.
  int whole = static_cast<int>(v);
  return whole < v ? whole + 1 : whole;
}

// A socket time-out (SO_RCVTIMEO, SO_SNDTIMEO) of d scaled: at least 1 ms,
// as a zero time-out would mean none at all.
template <class Rep, class Period>
timeval scaled_timeval(std::chrono::duration<Rep, Period> d) noexcept {
  auto ns = scaled(d).count();
  timeval tv{static_cast<time_t>(ns / 1000000000),
             static_cast<suseconds_t>(ns % 1000000000 / 1000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0)
    tv.tv_usec = 1000;
  return tv;
}

// Sleeps for d scaled, through signals (the full time is slept).
template <class Rep, class Period> void seam_sleep(std::chrono::duration<Rep, Period> d) noexcept {
  auto ns = scaled(d).count();
  if (ns <= 0)
    return;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

inline void seam_sleep_seconds(double s) noexcept {
  seam_sleep(std::chrono::duration<double>(s));
}

} // namespace tavix::base

#endif
