// Writing a whole buffer to a descriptor or a socket, through short writes
// and signals.
#ifndef TAVIX_DAEMONS_GATEKEEPER_WRITE_ALL_H
#define TAVIX_DAEMONS_GATEKEEPER_WRITE_ALL_H

#include <cstddef>
#include <sys/socket.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

namespace tavix::portiqd {

// True when all n bytes were written; false on an error (errno set), or when
// the file takes no more bytes (a file-size limit).
inline bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = tavix::base::retry_eintr([&] { return ::write(fd, p, n); });
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The same for a socket whose peer may be gone: the write fails with EPIPE
// instead of raising SIGPIPE.
inline bool send_all(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = tavix::base::retry_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL); });
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

} // namespace tavix::portiqd

#endif
