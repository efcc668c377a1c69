// Retry of a system call interrupted by a signal: repeats fn() while it fails
// with EINTR and returns its last result (errno as the call left it).
#ifndef TAVIX_BASE_EINTR_H
#define TAVIX_BASE_EINTR_H

#include <cerrno>
#include <sys/file.h>

namespace tavix::base {

template <class Fn> auto retry_eintr(Fn &&fn) -> decltype(fn()) {
  decltype(fn()) r;
  do
    r = fn();
  while (r == -1 && errno == EINTR);
  return r;
}

// flock(2) that waits through signals: 0, or -1 with errno.
inline int flock_retry(int fd, int how) {
  return retry_eintr([&] { return ::flock(fd, how); });
}

} // namespace tavix::base

#endif
