// Retry of a system call interrupted by a signal: repeats fn() while it fails
// with EINTR and returns its last result (errno as the call left it). With
// the common retried calls (flock, a blocking waitpid) ready-made.
#ifndef TAVIX_BASE_EINTR_H
#define TAVIX_BASE_EINTR_H

#include <cerrno>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>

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

// waitpid(2) that waits through signals: pid (status filled when not null),
// or -1 with errno (ECHILD: no such child). Async-signal-safe.
inline pid_t waitpid_retry(pid_t pid, int *status, int options = 0) {
  return retry_eintr([&] { return ::waitpid(pid, status, options); });
}

} // namespace tavix::base

#endif
