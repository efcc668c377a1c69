// Writing a whole buffer to a descriptor, through short writes and signals.
#ifndef TAVIX_DAEMONS_GATEKEEPER_WRITE_ALL_H
#define TAVIX_DAEMONS_GATEKEEPER_WRITE_ALL_H

#include <cstddef>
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

} // namespace tavix::portiqd

#endif
