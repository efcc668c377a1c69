// Helpers of the tests that use EIO sockets as the system-call layer would:
// open (optionally high priority), bind to an interface name, send a
// frame, and take the next record without waiting.
#ifndef TAVIX_KERNEL_BRIDGE_TESTS_EIO_TEST_UTIL_H
#define TAVIX_KERNEL_BRIDGE_TESTS_EIO_TEST_UTIL_H

#include <cstring>
#include <string>
#include <vector>

#include <kern/socketvar.h>

#include "kelvo_eio.h"
#include "kelvo_test_util.h"

namespace tavix::kelvo_test {

inline struct socket *open_eio(int *err, bool high = false) {
  struct socket *so = nullptr;
  *err = socreate(EIO_FAMILY, &so, SOCK_DGRAM, 0, nullptr, nullptr);
  if (*err == 0 && high) {
    int one = 1;
    struct sockopt o = {SOPT_SET, SOL_SOCKET, SO_QSR_HIPRIO, &one, sizeof(one), nullptr};
    *err = sosetopt(so, &o);
  }
  return so;
}

// A bind address of the given total length holding name from byte 2.
inline std::vector<char> eio_addr(const std::string &name, size_t len) {
  std::vector<char> a(len > 16 ? len : 16, '\0');
  a[0] = (char)len;
  a[1] = (char)EIO_FAMILY;
  memcpy(a.data() + 2, name.data(), name.size() < a.size() - 2 ? name.size() : a.size() - 2);
  return a;
}

inline int bind_to(struct socket *so, const std::string &name) {
  std::vector<char> a = eio_addr(name, 16);
  return sobind(so, reinterpret_cast<struct sockaddr *>(a.data()), nullptr);
}

inline int send_bytes(struct socket *so, const Bytes &b) {
  struct kiovec iov = {const_cast<uint8_t *>(b.data()), b.size()};
  struct uio u = {&iov, 1, 0, (ssize_t)b.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
  return sosend(so, nullptr, &u, nullptr, nullptr, 0, nullptr);
}

// The next record without waiting; empty with *err EWOULDBLOCK (35) when none.
inline Bytes recv_bytes(struct socket *so, int *err) {
  Bytes buf(4096);
  struct kiovec iov = {buf.data(), buf.size()};
  struct uio u = {&iov, 1, 0, (ssize_t)buf.size(), UIO_SYSSPACE, UIO_READ, nullptr};
  int flags = MSG_DONTWAIT;
  *err = soreceive(so, nullptr, &u, nullptr, nullptr, &flags);
  buf.resize(buf.size() - (size_t)u.uio_resid);
  return buf;
}

} // namespace tavix::kelvo_test

#endif
