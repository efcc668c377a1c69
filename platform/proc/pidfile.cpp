// Pid files locked with flock(2). The lock, not the file's content, says
// whether a daemon runs: it dies with the holder, so a crash never leaves a
// live-looking pid file behind.
#include "pidfile.h"

#include "sysroot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int pid_lock(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p = tavix::sysroot_path(path);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0)
    return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    errno = e == EWOULDBLOCK ? EWOULDBLOCK : e;
    return -1;
  }
  return fd;
}

extern "C" int pid_update(int fd) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(::getpid()));
  if (::ftruncate(fd, 0) != 0)
    return -1;
  if (::pwrite(fd, buf, static_cast<size_t>(n), 0) != n) {
    if (errno == 0)
      errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

extern "C" pid_t pid_get_process(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p = tavix::sysroot_path(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  // A shared lock granted means nobody holds the exclusive one: stale file.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    errno = ESRCH;
    return -1;
  }
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) {
    errno = EINVAL;
    return -1;
  }
  buf[n] = '\0';
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(buf, &end, 10);
  if (errno != 0 || end == buf || (*end != '\n' && *end != '\0') || v <= 0 || v > INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (::kill(static_cast<pid_t>(v), 0) != 0 && errno == ESRCH)
    return -1;
  return static_cast<pid_t>(v);
}
