// Descriptor passing with SCM_RIGHTS on unix sockets; see fdpass.h.
#include "fdpass.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

extern "C" int fdpass_send_fd(int sock, int fd) {
  if (fd < 0 || sock < 0) {
    errno = EBADF;
    return -1;
  }
  char byte = 0;
  struct iovec iov = {&byte, 1};
  // alignas lets the cmsghdr be written into the char buffer through CMSG_FIRSTHDR, and zeroing
  // keeps the padding bytes defined.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and retry_eintr repeats the
  // call when a signal interrupts it. Success requires that the single data byte was sent.
  ssize_t n = tavix::base::retry_eintr([&] { return sendmsg(sock, &msg, MSG_NOSIGNAL); });
  return n == 1 ? 0 : -1;
}

extern "C" int fdpass_recv_fd(int sock) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  // Room for a few descriptors, so that extra ones are seen and closed.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it is installed.
  ssize_t n = tavix::base::retry_eintr([&] { return recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
  if (n < 0)
    return -1;
  int got = -1;
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
      continue;
    // The count follows from the header length: CMSG_LEN(0) is the bare header, so a cmsg_len of
    // CMSG_LEN(8) gives 2 descriptors.
    size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
      // The first descriptor is returned, and each later one is closed so none stays open in the
      // caller.
      if (got < 0)
        got = fd;
      else
        close(fd);
    }
  }
  // n == 0 means the peer closed with nothing sent; a byte that arrived without a descriptor gives
  // EBADMSG.
  if (got < 0)
    errno = n == 0 ? ECONNRESET : EBADMSG;
  return got;
}
