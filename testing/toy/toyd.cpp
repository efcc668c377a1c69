// toyd: a small daemon that exercises the platform stand-ins the real daemons
// run on. Its event loop serves a unix-socket listener that echoes each line,
// fires a one-shot timer, handles SIGHUP from the loop (reg_sig) and stops on
// SIGTERM with status 0. Every event goes out through logging_event, and
// trace lines go to "/var/log/toyd" under the system root.
//
// Usage: toyd [-t timer-ms] [-s socket-path]
//   -t  delay of the one-shot timer in milliseconds (default 100)
//   -s  socket path, a system path resolved under $TAVIX_ROOT
//       (default "/var/run/toyd.sock")
#include "eventlib.h"
#include "fbuf.h"
#include "logging.h"
#include "sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *const toy_fields_none[] = {nullptr};
const char *const toy_fields_socket[] = {"socket-path", "error-message", nullptr};
const char *const toy_fields_request[] = {"descriptor", "text", nullptr};

// Shared with the signal callbacks, which receive no context of their own, and with peer_close;
// main sets it with evCreate before any watch, timer or signal is registered.
evContext toy_ctx;
daemon_trace_ctx_t toy_trace;
// Set only by on_sigterm; main exits 0 only when the loop returned 0 and this is true, so any
// other end of the loop exits 1.
bool toy_stopped_by_sigterm = false;

// One accepted peer: its reader, its writer and its watches.
struct Peer {
  int fd;
  fbuf_t *in;
  fwbuf_t *out;
  // read_id is selected in on_accept and held until peer_close; write_id is selected only while
  // replies are queued.
  evFileID read_id;
  evFileID write_id; // opaque NULL when none
};

// Deletes p, so every caller returns right after. Both watches are dropped before the buffers
// close, so no callback is left holding this peer.
void peer_close(Peer *p) {
  evDeselectFD(toy_ctx, p->read_id);
  if (p->write_id.opaque != nullptr)
    evDeselectFD(toy_ctx, p->write_id);
  logging_event(LOG_INFO, "TOY_PEER_CLOSED", toy_fields_request, "TOY_PEER_CLOSED: peer %d closed",
                p->fd);
  fbuf_close(p->in);
  fwbuf_close(p->out, FWBUF_CLOSE_DRAIN); // what is still queued goes out later
  delete p;
}

void peer_writable(evContext, void *uap, int, int) {
  auto *p = static_cast<Peer *>(uap);
  // A result above 0 keeps the write watch for more output; 0 or less drops it, and peer_readable
  // selects it again when a later reply is queued.
  int r = fwbuf_flush(p->out, 0);
  if (r <= 0 && p->write_id.opaque != nullptr) {
    evDeselectFD(toy_ctx, p->write_id);
    p->write_id.opaque = nullptr;
  }
}

void peer_readable(evContext, void *uap, int, int) {
  auto *p = static_cast<Peer *>(uap);
  // Takes each line the reader has ready; the test's split write "hello\nwor" then "ld\r\n" comes
  // back as "hello\n" and "world\n".
  while (char *line = fbuf_gets(p->in)) {
    size_t len = std::strlen(line);
    // Drops a CRLF line's CR, so "world\r" is echoed as "world" plus the newline added below.
    if (len > 0 && line[len - 1] == '\r')
      line[--len] = '\0';
    logging_event(LOG_INFO, "TOY_REQUEST", toy_fields_request, "TOY_REQUEST: peer %d sent '%s'",
                  p->fd, line);
    daemon_trace(&toy_trace, LOG_INFO, 0, "peer_readable: echo %zu bytes", len);
    std::string reply(line, len);
    reply += '\n';
    // A failed write closes the peer at once, and returning is required because p is gone.
    if (fwbuf_write(p->out, reply.data(), reply.size(), 0) < 0) {
      logging_event(LOG_ERR, "TOY_WRITE_FAILED", toy_fields_request,
                    "TOY_WRITE_FAILED: peer %d: %s", p->fd, strerror(errno));
      peer_close(p);
      return;
    }
  }
  // End of input closes the peer only after the lines already read have been echoed.
  if (fbuf_eof(p->in)) {
    peer_close(p);
    return;
  }
  // Selects writability once, and only while replies remain queued, so write_id is never selected
  // twice.
  if (fwbuf_queued(p->out) > 0 && p->write_id.opaque == nullptr)
    evSelectFD(toy_ctx, p->fd, EV_WRITE, peer_writable, p, &p->write_id);
}

// A negative fd reports a failed accept; it is logged and ignored.
void on_accept(evContext ctx, void *, int fd, const void *, int, const void *, int) {
  if (fd < 0) {
    logging_event(LOG_ERR, "TOY_ACCEPT_FAILED", toy_fields_none, "TOY_ACCEPT_FAILED: accept: %s",
                  strerror(errno));
    return;
  }
  // Nonblocking, so reads and flushes made inside callbacks cannot stall the whole loop.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    close(fd);
    return;
  }
  auto *p = new Peer{fd, fbuf_fdopen(fd, 0), fwbuf_fdopen(fd, 0), {}, {}};
  // When the writer exists, fwbuf_close is left to release the descriptor; otherwise it is closed
  // directly.
  if (p->in == nullptr || p->out == nullptr ||
      evSelectFD(ctx, fd, EV_READ, peer_readable, p, &p->read_id) != 0) {
    fbuf_close(p->in);
    if (p->out != nullptr)
      fwbuf_close(p->out, 0);
    else
      close(fd);
    delete p;
    return;
  }
  logging_event(LOG_INFO, "TOY_PEER_ACCEPTED", toy_fields_request,
                "TOY_PEER_ACCEPTED: peer %d accepted", fd);
}

void on_timer(evContext, void *, struct timespec, struct timespec) {
  logging_event(LOG_INFO, "TOY_TIMER", toy_fields_none, "TOY_TIMER: one-shot timer fired");
  daemon_trace(&toy_trace, LOG_INFO, 0, "on_timer: fired");
}

// Registered through reg_sig, so it runs from the event loop, not in signal context, and may log
// and trace.
void on_sighup(int) {
  logging_event(LOG_NOTICE, "TOY_SIGHUP", toy_fields_none,
                "TOY_SIGHUP: Received update notification");
  daemon_trace(&toy_trace, LOG_INFO, 0, "on_sighup: handled in the loop");
}

// evStop makes evMainLoopSyncSighdl return; the flag tells main that the stop was asked for.
void on_sigterm(int) {
  logging_event(LOG_NOTICE, "TOY_SIGTERM", toy_fields_none, "TOY_SIGTERM: stopping");
  toy_stopped_by_sigterm = true;
  evStop(toy_ctx);
}

int listen_on(const std::string &path) {
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=; the check comes before socket so
  // nothing needs closing.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // A leftover socket file would make bind fail; a missing one is fine.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    // errno is saved around close so the caller logs the error of the step that failed.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // Bound but not yet listening; main hands it to evListen with backlog 16.
  return fd;
}

} // namespace

int main(int argc, char **argv) {
  long timer_ms = 100;
  const char *sock_path = "/var/run/toyd.sock";
  int opt;
  while ((opt = getopt(argc, argv, "t:s:")) != -1) {
    switch (opt) {
    case 't': {
      char *end = nullptr;
      errno = 0;
      timer_ms = std::strtol(optarg, &end, 10);
      // Rejects trailing text ("150x"), words ("soon"), overflow, and values outside 0..86400000
      // ms, with status 1.
      if (errno != 0 || end == optarg || *end != '\0' || timer_ms < 0 || timer_ms > 86400000) {
        fprintf(stderr, "toyd: bad timer delay '%s' (0..86400000 ms)\n", optarg);
        return 1;
      }
      break;
    }
    case 's':
      sock_path = optarg;
      break;
    default:
      fprintf(stderr, "usage: %s [-t timer-ms] [-s socket-path]\n", argv[0]);
      return 1;
    }
  }

  logging_set_mode(LOGGING_MODE_SYSLOG);
  event_open("toyd", LOG_PID, LOG_DAEMON);
  if (daemon_trace_initialize(&toy_trace, "/var/log/toyd") != 0)
    fprintf(stderr, "toyd: no trace file: %s\n", strerror(errno));

  if (evCreate(&toy_ctx) != 0) {
    logging_event(LOG_ERR, "TOY_EVENTLIB_INIT", toy_fields_none,
                  "TOY_EVENTLIB_INIT: Unable to initialize event library: %s", strerror(errno));
    return 1;
  }
  // A peer that disconnects before its echo goes out would otherwise kill the daemon; writes fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  if (reg_sig(SIGHUP, on_sighup) != 0 || reg_sig(SIGTERM, on_sigterm) != 0) {
    logging_event(LOG_ERR, "TOY_SIGNALS", toy_fields_none, "TOY_SIGNALS: reg_sig: %s",
                  strerror(errno));
    return 1;
  }

  // The socket path lives under the system root, so the default becomes
  // $TAVIX_ROOT/var/run/toyd.sock.
  std::string path = tavix::sysroot_path(sock_path);
  int lfd = listen_on(path);
  if (lfd < 0 || evListen(toy_ctx, lfd, 16, on_accept, nullptr, nullptr) != 0) {
    logging_event(LOG_ERR, "TOY_LISTEN_FAILED", toy_fields_socket,
                  "TOY_LISTEN_FAILED: cannot listen on %s: %s", path.c_str(), strerror(errno));
    return 1;
  }
  // Splits milliseconds into seconds and nanoseconds: 150 gives (0, 150000000), 2500 gives (2,
  // 500000000).
  struct timespec due =
      evAddTime(evNowTime(), evConsTime(timer_ms / 1000, (timer_ms % 1000) * 1000000));
  // A zero interval leaves the timer one-shot.
  if (evSetTimer(toy_ctx, on_timer, nullptr, due, evConsTime(0, 0), nullptr) != 0) {
    logging_event(LOG_ERR, "TOY_TIMER_FAILED", toy_fields_none, "TOY_TIMER_FAILED: %s",
                  strerror(errno));
    return 1;
  }

  logging_event(LOG_INFO, "TOY_STARTED", toy_fields_socket, "TOY_STARTED: toyd %d listening on %s",
                static_cast<int>(getpid()), path.c_str());
  daemon_trace(&toy_trace, LOG_NOTICE, 0, "toyd %d main loop started", static_cast<int>(getpid()));
  int r = evMainLoopSyncSighdl(toy_ctx);
  fwbuf_flush(nullptr, FWBUF_CLOSE_DRAIN);
  // Removes the socket file so the next start finds no leftover one.
  unlink(path.c_str());
  if (r == 0 && toy_stopped_by_sigterm) {
    logging_event(LOG_NOTICE, "TOY_EXITED", toy_fields_none, "TOY_EXITED: stopped by SIGTERM");
    return 0;
  }
  logging_event(LOG_ERR, "TOY_EXITED", toy_fields_none,
                "TOY_EXITED: toyd exited unexpectedly from main loop");
  return 1;
}
