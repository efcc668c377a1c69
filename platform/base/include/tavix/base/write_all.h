// Writing a whole buffer to a descriptor or a socket, through short writes
// and signals. Async-signal-safe (no allocation), so a forked child may use it.
#ifndef TAVIX_BASE_WRITE_ALL_H
#define TAVIX_BASE_WRITE_ALL_H

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <unistd.h>

#include "tavix/base/eintr.h"

namespace tavix::base {

// Writes all n bytes at buf to fd. True when all were written; false on an
// error (errno set; EIO when the descriptor takes no more bytes). After a
// failure an unknown prefix of the buffer may have been written.
inline bool write_all(int fd, const void *buf, std::size_t n) noexcept {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = retry_eintr([&] { return ::write(fd, p, n); });
    if (w < 0)
      return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The same for a socket whose peer may be gone: the send fails with EPIPE
// instead of raising SIGPIPE.
inline bool send_all(int fd, const void *buf, std::size_t n) noexcept {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = retry_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL); });
    if (w < 0)
      return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

} // namespace tavix::base

#endif
