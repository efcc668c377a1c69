// The two reactions to signals that outlive the start-up: SIGCHLD (run from
// the event loop) reaps children and arms the 3-second restart timer when the
// web server died; SIGTERM (run in signal context, at any point of the
// daemon's work) stops the web server and exits.
//
// sigterm_handler may only use async-signal-safe means: it formats its trace
// line by hand into a stack buffer and writes it with write(2) to a
// descriptor of the trace file opened at start-up.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "portiqd.h"
#include "pxut.h"
#include "sysroot.h"
#include <tavix/base/time_seam.h>

namespace {

constexpr auto kRestartDelay = std::chrono::seconds(3);
volatile int g_sigterm_fd = -1;

// Appends text to buf at *at (bounded by size); async-signal-safe.
void put(char *buf, size_t size, size_t *at, const char *text) {
  while (*text != '\0' && *at + 1 < size)
    buf[(*at)++] = *text++;
}
void put_int(char *buf, size_t size, size_t *at, long v) {
  char digits[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do
    digits[n++] = static_cast<char>('0' + u % 10);
  while ((u /= 10) != 0 && n < 22);
  if (neg)
    digits[n++] = '-';
  while (n > 0 && *at + 1 < size)
    buf[(*at)++] = digits[--n];
}

} // namespace

extern "C" void portiqd_sigterm_trace_open(void) {
  std::string path = tavix::sysroot_path(PQ_TRACE_PATH);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  g_sigterm_fd = fd;
}

extern "C" void sigterm_handler(int) {
  int saved = errno;
  pid_t pid = portiqd_state.pst_httpd_pid;
  int fd = g_sigterm_fd;
  if (fd >= 0) {
    char buf[160];
    size_t at = 0;
    put(buf, sizeof buf, &at, "sigterm_handler: SIGTERM issued to portiqd : httpd pid ");
    put_int(buf, sizeof buf, &at, pid);
    buf[at++] = '\n';
    ssize_t w = write(fd, buf, at);
    (void)w;
  }
  if (pid > 0)
    kill(pid, SIGTERM);
  errno = saved;
  _exit(0);
}

extern "C" void sigchild_handler(int) {
  const char *fn = "sigchild_handler";
  for (;;) {
    int status = 0;
    pid_t r = waitpid(-1, &status, WNOHANG);
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: loop waitpid : httpd pid %d", fn, portiqd_state.pst_httpd_pid);
    if (r > 0) {
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid > 0 : httpd pid %d", fn, portiqd_state.pst_httpd_pid);
      if (r == portiqd_state.pst_httpd_pid) {
        PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Set restart timer : httpd pid %d", fn,
                 portiqd_state.pst_httpd_pid);
        auto ns = tavix::base::scaled(kRestartDelay).count();
        struct timespec due = evAddTime(
            evNowTime(), evConsTime(static_cast<time_t>(ns / 1000000000), ns % 1000000000));
        evSetTimer(portiqd_state.pst_ev, restart_appweb, nullptr, due, evConsTime(0, 0), nullptr);
        portiqd_state.pst_httpd_pid = 0;
      }
      if (pxut_notify_sigchld(r, status) != 0)
        PQ_TRACE(PQ_TRACE_DEFAULT, "%s: don't need to clean up : httpd pid %d", fn,
                 portiqd_state.pst_httpd_pid);
      continue;
    }
    if (r == 0) {
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid == 0 : httpd pid %d", fn,
               portiqd_state.pst_httpd_pid);
      return;
    }
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid < 0 : httpd pid %d", fn, portiqd_state.pst_httpd_pid);
    if (errno == EINTR)
      continue;
    if (errno != ECHILD)
      logging_event(LOG_ERR, "WEB_CHILD_STATE", nullptr,
                    "WEB_CHILD_STATE: Unable to retrieve child state: %s", strerror(errno));
    return;
  }
}
