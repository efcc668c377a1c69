// The management-socket server: socket naming, bind and listen, accepting
// peers on the event loop, reading them line by line, and draining their
// queued replies whenever the socket is writable.
//
// Every accepted peer has a read watch (its ms_ev_peer_t, freed by the close
// method) and, while replies are queued, one write watch (its ms_ev_write_t,
// the writer's user pointer, freed when the writer closes). Everything runs in
// the event loop's thread; a handler runs to completion before the next line
// of its peer is taken, and replies are queued, never written while blocking.
// One read event serves every request the peer has sent so far, and the
// replies to them are held and leave together in one write at the end of
// that pass (or as soon as 64 KiB is held, or when a handler waits on the
// peer), so a peer that pipelines costs one system call per batch.
//
// Back-pressure: between lines, a peer whose queue holds more than
// MS_PEER_QUEUE_HIGH bytes is paused (read watch off, its own write watch
// on) until the queue is down to MS_PEER_QUEUE_LOW. A peer whose writer
// refused a write (the queue limit) is never written again: what was queued
// before the refusal drains and then the peer is closed, so a reply reaches
// the peer whole or cut off by the close, never with lines missing.
#include "mgmt_sock.h"
#include "mgmt_sock_impl.h"

#include "compat.h"
#include "fbuf.h"
#include "logging.h"
#include "path_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using tavix::moxet::input_pending;
using tavix::moxet::recompute_input_ready;

namespace {

constexpr int kBindBacklog = 64;
constexpr int kEvBacklog = 16;
constexpr int kSockBuf = 65536;
constexpr size_t kPeerAddrMax = 108;

// Server contexts and listen records live as long as the process; they are
// kept here so they stay reachable after their event loop is gone.
std::vector<void *> &server_records() {
  static auto *records = new std::vector<void *>; // never destroyed, like its members
  return *records;
}

bool is_server_peer(const mgmt_sock_t *msp) {
  return msp->ms_private != nullptr && msp->ms_close_method == mgmt_sock_evClose;
}

ms_ev_peer_t *peer_of(mgmt_sock_t *msp) {
  return static_cast<ms_ev_peer_t *>(msp->ms_private);
}

void remove_write_watch(ms_ev_write_t *mew) {
  if (mew->mew_write_id.opaque != nullptr) {
    evDeselectFD(mew->mew_ctx, mew->mew_write_id);
    mew->mew_write_id.opaque = nullptr;
  }
}

void remove_read_watch(ms_ev_peer_t *mep) {
  if (mep->mep_read_id.opaque != nullptr) {
    evDeselectFD(mep->mep_ctx, mep->mep_read_id);
    mep->mep_read_id.opaque = nullptr;
  }
}

// Writer release routine: the write state goes with the writer.
void ms_peer_write_release(fwbuf_t *, void *user) {
  auto *mew = static_cast<ms_ev_write_t *>(user);
  remove_write_watch(mew);
  std::free(mew);
}

void ms_peer_write_ready(evContext ctx, void *uap, int fd, int mask);

// Closes a peer once its queued replies are out (also the write callback
// while they drain; uap is the connection). Reading stops at once: a peer
// that asked to be closed gets no further command run.
void ms_peer_drain_close(evContext ctx, void *uap, int fd, int) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  ms_ev_peer_t *mep = peer_of(msp);
  ms_ev_write_t *mew = mep->mep_write;
  mep->mep_state = MEP_CLOSING;
  remove_read_watch(mep);
  if (fwbuf_queued(mew->mew_fwbp) == 0) {
    fwbuf_clear_status(mew->mew_fwbp, FWBUF_BLOCKED);
    remove_write_watch(mew);
    mgmt_sock_close(msp, MS_CLOSE_DRAIN);
    return;
  }
  int r = fwbuf_flush(mew->mew_fwbp, 0);
  if (r == 0 || r < 0) {
    remove_write_watch(mew);
    mgmt_sock_close(msp, MS_CLOSE_DRAIN);
    return;
  }
  if (mew->mew_write_id.opaque != nullptr)
    return; // this is the draining watch's own callback: wait for the next event
  mew->mew_ctx = ctx;
  if (evSelectFD(ctx, fd, EV_WRITE, ms_peer_drain_close, msp, &mew->mew_write_id) != 0) {
    mew->mew_write_id.opaque = nullptr;
    mgmt_sock_close(msp, MS_CLOSE_DRAIN);
  }
}

void start_drain_close(evContext ctx, mgmt_sock_t *msp) {
  ms_ev_write_t *mew = peer_of(msp)->mep_write;
  // A plain flush watch drops itself once the queue is empty and the peer
  // would never close: the draining watch takes over.
  remove_write_watch(mew);
  ms_peer_drain_close(ctx, msp, fwbuf_fileno(mew->mew_fwbp), EV_WRITE);
}

bool write_refused(const mgmt_sock_t *msp) {
  return (fwbuf_status(msp->ms_fwbp) & FWBUF_REFUSED) != 0;
}

// The writer refused part of a reply: sending anything after the gap would
// hand the peer a reply with lines missing, so the peer goes once the part
// before the gap is written.
void close_refused(evContext ctx, mgmt_sock_t *msp, int fd) {
  logging(LOG_WARNING,
          "mgmt_sock: peer on descriptor %d: reply passed the output queue limit of %u bytes; "
          "closing the peer once the %zu bytes queued before it are written",
          fd, FWBUF_MAX_QUEUE, fwbuf_queued(msp->ms_fwbp));
  start_drain_close(ctx, msp);
}

// Write watch of a paused peer (uap is the connection): drains the queue and
// takes input again once it is down to the low mark.
void ms_peer_paused_ready(evContext ctx, void *uap, int fd, int) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  ms_ev_peer_t *mep = peer_of(msp);
  ms_ev_write_t *mew = mep->mep_write;
  if (fwbuf_flush(mew->mew_fwbp, 0) < 0) {
    // The peer is gone: none of its queued replies or pending requests matter.
    remove_write_watch(mew);
    mgmt_sock_close(msp, MS_CLOSE_DRAIN);
    return;
  }
  if (fwbuf_queued(mew->mew_fwbp) > MS_PEER_QUEUE_LOW)
    return;
  remove_write_watch(mew);
  mep->mep_state = MEP_READING;
  if (evSelectFD(ctx, fd, EV_READ, ms_peer_readable, msp, &mep->mep_read_id) != 0) {
    mep->mep_read_id.opaque = nullptr;
    start_drain_close(ctx, msp);
    return;
  }
  // Lines already in the reader raise no read event: take them now.
  ms_peer_readable(ctx, msp, fd, EV_READ);
}

// Stops reading the peer until its queue is down to the low mark.
void pause_input(evContext ctx, mgmt_sock_t *msp, int fd) {
  ms_ev_peer_t *mep = peer_of(msp);
  ms_ev_write_t *mew = mep->mep_write;
  remove_read_watch(mep);
  remove_write_watch(mew);
  mep->mep_state = MEP_PAUSED;
  mew->mew_ctx = ctx;
  if (evSelectFD(ctx, fd, EV_WRITE, ms_peer_paused_ready, msp, &mew->mew_write_id) != 0) {
    mew->mew_write_id.opaque = nullptr;
    start_drain_close(ctx, msp);
  }
}

// Flush: write what is queued; keep a write watch while something stays.
// While the peer is paused or closing, its own watch does that.
void ms_peer_write_ready(evContext ctx, void *uap, int fd, int) {
  auto *mew = static_cast<ms_ev_write_t *>(uap);
  mgmt_sock_t *msp = mew->mew_msp;
  if (msp != nullptr && is_server_peer(msp) && peer_of(msp)->mep_state != MEP_READING) {
    fwbuf_flush(mew->mew_fwbp, 0);
    return;
  }
  if (fwbuf_queued(mew->mew_fwbp) == 0) {
    fwbuf_clear_status(mew->mew_fwbp, FWBUF_BLOCKED);
    remove_write_watch(mew);
    return;
  }
  int r = fwbuf_flush(mew->mew_fwbp, 0);
  if (r > 0) {
    if (mew->mew_write_id.opaque == nullptr) {
      mew->mew_ctx = ctx;
      if (evSelectFD(ctx, fd, EV_WRITE, ms_peer_write_ready, mew, &mew->mew_write_id) != 0)
        mew->mew_write_id.opaque = nullptr;
    }
    return;
  }
  // All written, or failed: the next read event sees the end of the peer.
  remove_write_watch(mew);
}

void ms_accept_peer(evContext ctx, void *uap, int fd, const void *, int, const void *ra,
                    int ralen) {
  if (fd < 0)
    return;
  auto *msl = static_cast<ms_listen_t *>(uap);
  if (msl == nullptr) {
    close(fd);
    return;
  }
  mgmt_sock_t *msp = mgmt_sock_fdopen(fd, 0);
  if (msp == nullptr)
    return;
  ++mgmt_non_listener_socks;
  msp->ms_flags |= MSF_LISTENER_PEER;
  msp->ms_goodbye = msl->msl_goodbye;

  auto *mep = static_cast<ms_ev_peer_t *>(std::calloc(1, sizeof(ms_ev_peer_t)));
  auto *mew = static_cast<ms_ev_write_t *>(std::calloc(1, sizeof(ms_ev_write_t)));
  if (mep == nullptr || mew == nullptr) {
    std::free(mep);
    std::free(mew);
    mgmt_sock_close(msp, MS_CLOSE_REFUSED);
    return;
  }
  mep->mep_ctx = ctx;
  mep->mep_write = mew;
  mep->mep_handler = msl->msl_handler;
  mep->mep_arg = msl->msl_arg;
  msp->ms_private = mep;
  msp->ms_close_method = mgmt_sock_evClose;
  mew->mew_fwbp = msp->ms_fwbp;
  mew->mew_msp = msp;
  fwbuf_set_user(msp->ms_fwbp, mew, ms_peer_write_release);

  if (msl->msl_hello != nullptr) {
    struct sockaddr_storage copy;
    const struct sockaddr *peer = nullptr;
    if (ra != nullptr && ralen > 0 && static_cast<size_t>(ralen) < kPeerAddrMax &&
        static_cast<size_t>(ralen) <= sizeof copy) {
      std::memset(&copy, 0, sizeof copy);
      std::memcpy(&copy, ra, static_cast<size_t>(ralen));
      peer = reinterpret_cast<const struct sockaddr *>(&copy);
    }
    if (msl->msl_hello(msp, peer) < 0) {
      mgmt_sock_close(msp, MS_CLOSE_REFUSED);
      return;
    }
  }
  evFileFunc cb = msl->msl_read_callback != nullptr ? msl->msl_read_callback : ms_peer_readable;
  if (evSelectFD(ctx, fd, EV_READ, cb, msp, &mep->mep_read_id) != 0) {
    mep->mep_read_id.opaque = nullptr;
    mgmt_sock_close(msp, MS_CLOSE_REFUSED);
  }
}

const char *const tags_err[] = {"error-message", nullptr};

int context_listen(evContext ctx, const char *who, const char *name, int sock,
                   const ms_parse_entry_t *table, void *arg, ms_hello_t hello,
                   ms_goodbye_t goodbye) {
  auto *mscp = static_cast<ms_context_t *>(std::calloc(1, sizeof(ms_context_t)));
  if (mscp == nullptr) {
    insist_failed("ms_io", name != nullptr ? 109 : 141, "mscp != NULL");
    errno = ENOMEM;
    logging(LOG_EMERG, "%s: evListen: %s", who, strerror(errno));
    return -1;
  }
  mscp->msc_table = table;
  mscp->msc_arg = arg;
  server_records().push_back(mscp);
  int r = name != nullptr ? mgmt_sock_evListen(ctx, name, hello != nullptr ? hello : ms_hello,
                                               goodbye != nullptr ? goodbye : ms_goodbye,
                                               ms_line_dispatch, nullptr, mscp)
                          : mgmt_sock_evListenOn(ctx, sock, hello != nullptr ? hello : ms_hello,
                                                 goodbye != nullptr ? goodbye : ms_goodbye,
                                                 ms_line_dispatch, nullptr, mscp);
  if (r == -1) {
    int e = errno;
    logging(LOG_EMERG, "%s: evListen: %s", who, strerror(e));
    server_records().pop_back();
    std::free(mscp);
    errno = e;
    return -1;
  }
  return r;
}

char name_buf[1024];

} // namespace

extern "C" {

const char *(*mgmt_sock_name_ptr)(const char *name) = mgmt_sock_name_default;

const char *mgmt_sock_name_default(const char *name) {
  std::snprintf(name_buf, sizeof name_buf, "%s%s%s_mgmt", path_veltrin_prefix(), "/var/run/",
                name != nullptr ? name : "");
  return name_buf;
}

const char *mgmt_sock_name(const char *name) {
  return mgmt_sock_name_ptr != nullptr ? mgmt_sock_name_ptr(name) : mgmt_sock_name_default(name);
}

struct sockaddr_un *mgmt_sock_addr_by_name(const char *name, struct sockaddr_un *sun) {
  if (sun == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  const char *path = mgmt_sock_name(name);
  if (path != nullptr)
    strlcpy(sun->sun_path, path, MGMT_SOCK_ADDR_LEN - 2); // 103 characters and the NUL
  return sun;
}

int mgmt_sock_bind(const char *name) {
  struct sockaddr_un sun;
  mgmt_sock_addr_by_name(name, &sun);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0)
    return -1;
  int size = kSockBuf;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    logging_event(LOG_ERR, "LIBQVT_SOCKET_BUFF_ERROR", tags_err,
                  "LIBQVT_SOCKET_BUFF_ERROR: Socket buffer error - '%s':", strerror(errno));
  if (unlink(sun.sun_path) != 0 && errno != ENOENT)
    logging(LOG_ERR, "unlink socket file failure - %s", strerror(errno));
  if (bind(s, reinterpret_cast<struct sockaddr *>(&sun), MGMT_SOCK_ADDR_LEN) != 0) {
    int e = errno;
    close(s);
    logging(LOG_ERR, "mgmt_sock bind failure - %s", strerror(e));
    errno = e;
    return -1;
  }
  return s;
}

int mgmt_sock_listen(const char *name) {
  int s = mgmt_sock_bind(name);
  if (s < 0)
    return -1;
  if (listen(s, kBindBacklog) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

mgmt_sock_t *mgmt_sock_accept(int sock, struct sockaddr *peer) {
  socklen_t len = kPeerAddrMax;
  int fd = accept(sock, peer, peer != nullptr ? &len : nullptr);
  if (fd < 1) {
    if (fd == 0)
      close(fd);
    return nullptr;
  }
  return mgmt_sock_fdopen(fd, soc_is_seqpacket(fd) ? MS_FDOPEN_SEQPACKET : 0);
}

int ms_init(evContext ctx, const char *name, const ms_parse_entry_t *table, void *arg) {
  return ms_init_ex(ctx, name, table, arg, nullptr, nullptr);
}

int ms_init_ex(evContext ctx, const char *name, const ms_parse_entry_t *table, void *arg,
               ms_hello_t hello, ms_goodbye_t goodbye) {
  if (name == nullptr) {
    errno = EINVAL;
    logging(LOG_EMERG, "%s: evListen: %s", "ms_init_ex", strerror(errno));
    return -1;
  }
  return context_listen(ctx, "ms_init_ex", name, -1, table, arg, hello, goodbye);
}

int ms_add_socket(evContext ctx, int sock, const ms_parse_entry_t *table, void *arg) {
  return ms_add_socket_ex(ctx, sock, table, arg, nullptr, nullptr);
}

int ms_add_socket_ex(evContext ctx, int sock, const ms_parse_entry_t *table, void *arg,
                     ms_hello_t hello, ms_goodbye_t goodbye) {
  if (sock < 0) {
    insist_failed("ms_io", 142, "sock >= 0");
    errno = EINVAL;
    logging(LOG_EMERG, "%s: evListen: %s", "ms_add_socket_ex", strerror(errno));
    return -1;
  }
  return context_listen(ctx, "ms_add_socket_ex", nullptr, sock, table, arg, hello, goodbye);
}

int ms_hello(mgmt_sock_t *msp, const struct sockaddr *) {
  if (msp != nullptr) {
    msp->ms_timeout.tv_sec = 0;
    msp->ms_timeout.tv_usec = 0;
    msp->ms_flags |= MSF_TIMEOUT;
  } else {
    errno = EINVAL;
  }
  ms_peer_signon(msp);
  return 0;
}

void ms_goodbye(mgmt_sock_t *) {}

int ms_line_dispatch(mgmt_sock_t *msp, char *line, void *arg) {
  auto *mscp = static_cast<ms_context_t *>(arg);
  char session_id[CMD_PASS_ID_SIZE];
  char data_format[CMD_PASS_ID_SIZE];
  int keyval = 0;
  session_id[0] = data_format[0] = '\0';
  cmd_pass_parse_ex(msp, line, session_id, &keyval, data_format);
  strip_trail(line);
  int r = ms_parse_line_ex(msp, line, mscp != nullptr ? mscp->msc_table : nullptr,
                           mscp != nullptr ? mscp->msc_arg : nullptr, session_id, keyval);
  return r != 0 ? -1 : 0;
}

int mgmt_sock_evListen(evContext ctx, const char *name, ms_hello_t hello, ms_goodbye_t goodbye,
                       ms_line_handler_t handler, evFileFunc read_cb, void *arg) {
  if (handler == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int s = mgmt_sock_bind(name);
  if (s < 0)
    return s;
  int r = mgmt_sock_evListenOn(ctx, s, hello, goodbye, handler, read_cb, arg);
  // The socket is ours: when the event loop did not take it, close it (unless
  // the listen record could not be allocated, which closed it already).
  if (r != 0 && fcntl(s, F_GETFD) >= 0) {
    int e = errno;
    close(s);
    errno = e;
  }
  return r;
}

int mgmt_sock_evListenOn(evContext ctx, int sock, ms_hello_t hello, ms_goodbye_t goodbye,
                         ms_line_handler_t handler, evFileFunc read_cb, void *arg) {
  if (sock < 0 || handler == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto *msl = static_cast<ms_listen_t *>(std::calloc(1, sizeof(ms_listen_t)));
  if (msl == nullptr) {
    int e = ENOMEM;
    close(sock);
    errno = e;
    return -1;
  }
  msl->msl_hello = hello;
  msl->msl_handler = handler;
  msl->msl_read_callback = read_cb;
  msl->msl_arg = arg;
  msl->msl_goodbye = goodbye;
  int r = evListen(ctx, sock, kEvBacklog, ms_accept_peer, msl, nullptr);
  if (r != 0) {
    int e = errno;
    std::free(msl);
    errno = e;
    return r;
  }
  server_records().push_back(msl);
  return r;
}

void mgmt_sock_evClose(mgmt_sock_t *, void *priv) {
  auto *mep = static_cast<ms_ev_peer_t *>(priv);
  if (mep == nullptr)
    return;
  remove_read_watch(mep);
  std::free(mep);
}

int ms_peer_flush(mgmt_sock_t *msp) {
  if (msp == nullptr || !is_server_peer(msp))
    return 0;
  if (fwbuf_queued(msp->ms_fwbp) == 0) {
    fwbuf_clear_status(msp->ms_fwbp, FWBUF_BLOCKED);
    return 0;
  }
  return mgmt_sock_ev_flush(peer_of(msp)->mep_ctx, msp);
}

int mgmt_sock_ev_flush(evContext ctx, mgmt_sock_t *msp) {
  if (msp == nullptr || !is_server_peer(msp)) {
    errno = EINVAL;
    return -1;
  }
  ms_peer_write_ready(ctx, peer_of(msp)->mep_write, fwbuf_fileno(msp->ms_fwbp), EV_WRITE);
  return fwbuf_queued(msp->ms_fwbp) > 0 ? 1 : 0;
}

void ms_peer_readable(evContext ctx, void *uap, int fd, int) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  ms_ev_peer_t *mep = peer_of(msp);
  // Replies to every request the peer has sent are held and leave in one
  // write when the pass ends (ms_peer_write_ready); every path that stops
  // reading lets go of the hold, and the flush or drain it starts writes
  // what is held.
  fwbuf_hold(msp->ms_fwbp, 1);
  auto end_hold = [msp] { fwbuf_clear_status(msp->ms_fwbp, FWBUF_HELD); };
  for (;;) {
    if (write_refused(msp)) {
      end_hold();
      close_refused(ctx, msp, fd);
      return;
    }
    if (fwbuf_queued(msp->ms_fwbp) > MS_PEER_QUEUE_HIGH) {
      end_hold();
      pause_input(ctx, msp, fd);
      return;
    }
    errno = 0;
    char *line = fbuf_gets(msp->ms_fbp);
    int read_errno = errno;
    recompute_input_ready(msp);
    if (fbuf_dropped_lines(msp->ms_fbp) > 0) {
      // A line beyond the reader's limit: the peer is out of step with the
      // protocol; what was answered so far still goes out.
      logging(LOG_WARNING, "mgmt_sock: peer on descriptor %d sent an over-long line; closing", fd);
      end_hold();
      start_drain_close(ctx, msp);
      return;
    }
    if (line == nullptr) {
      end_hold();
      bool failed = read_errno != 0 && read_errno != EAGAIN && read_errno != EWOULDBLOCK &&
                    read_errno != EINTR;
      if (fbuf_eof(msp->ms_fbp) || failed) {
        // The peer is done sending (or its socket failed, which would keep
        // the read watch firing); its replies still go out to a peer that
        // shut down only its sending side.
        start_drain_close(ctx, msp);
        return;
      }
      ms_peer_write_ready(ctx, mep->mep_write, fd, EV_WRITE);
      return;
    }
    int handled = mep->mep_handler(msp, line, mep->mep_arg);
    if (write_refused(msp)) {
      end_hold();
      close_refused(ctx, msp, fd);
      return;
    }
    if (handled < 0) {
      end_hold();
      start_drain_close(ctx, msp);
      return;
    }
    if (!input_pending(msp)) {
      end_hold();
      ms_peer_write_ready(ctx, mep->mep_write, fd, EV_WRITE);
      return;
    }
  }
}

void msev_passthru(evContext, void *uap, int, int) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  for (;;) {
    ms_ev_peer_t *mep = peer_of(msp);
    size_t before = fbuf_buffered(msp->ms_fbp);
    int r = mep->mep_handler(msp, nullptr, mep->mep_arg);
    if (r == 0 || r == 2 || r == -1) {
      mgmt_sock_close(msp, MS_CLOSE_DRAIN);
      return;
    }
    if (r == 1) {
      if (!input_pending(msp)) {
        remove_read_watch(mep);
        std::free(mep);
        msp->ms_private = nullptr;
        msp->ms_close_method = nullptr;
        return;
      }
      msp->ms_flags |= MSF_INPUT_READY;
    }
    // Repeat while input is pending and the handler consumed some of it, so
    // a handler that leaves its input alone cannot spin the loop.
    if (!input_pending(msp) || fbuf_buffered(msp->ms_fbp) == before)
      return;
  }
}

} // extern "C"
