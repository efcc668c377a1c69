// The management-socket connection: one object per peer, line input through a
// buffered reader, output queued on a non-blocking writer, waits on several
// connections at once (poll, so any descriptor number works), shutdown, close
// and release, the exit flush, and the rolling buffer slots.
//
// Invariant: between mgmt_sock_fdopen and mgmt_sock_close a connection owns
// its reader and writer, and the writer owns the descriptor; release runs the
// hooks in the fixed order goodbye, close method, reader, writer, destroy.
#include "mgmt_sock.h"
#include "mgmt_sock_impl.h"

#include "fbuf.h"
#include "logging.h"

#include <tavix/base/eintr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using tavix::moxet::check_reader;
using tavix::moxet::recompute_input_ready;

namespace {

const char *const tags_none[] = {nullptr};
const char *const tags_fn_err[] = {"function-name", "error-message", nullptr};
const char *const tags_err[] = {"error-message", nullptr};
const char *const tags_op_err[] = {"operation", "error-message", nullptr};

constexpr int kRollingSlots = 32;
void *rolling_slots[kRollingSlots];
int rolling_next;

// Exit flush: 60000 tries of 1 ms each.
constexpr int kExitFlushTries = 60000;

// Frees the object after running its hooks in the fixed order.
void release(mgmt_sock_t *msp, unsigned flags) {
  if (msp->ms_goodbye != nullptr)
    msp->ms_goodbye(msp);
  if (msp->ms_close_method != nullptr)
    msp->ms_close_method(msp, msp->ms_private);
  fbuf_close(msp->ms_fbp);
  msp->ms_fbp = nullptr;
  if (msp->ms_fwbp != nullptr)
    fwbuf_close(msp->ms_fwbp, flags & MS_WRITE_OPTIONS);
  else if (msp->ms_fd >= 0)
    close(msp->ms_fd);
  msp->ms_fwbp = nullptr;
  if (msp->ms_destroy != nullptr)
    msp->ms_destroy(msp);
  std::free(msp);
}

struct WaitEntry {
  mgmt_sock_t *msp;
  bool write;
};

// Adds the live connections of one list to the poll set; counts those with
// buffered input as ready (except `partial`, whose buffered bytes are known to
// hold no complete line). Returns -1 with errno EINVAL for a NULL entry.
int fill_list(mgmt_sock_t **list, int count, bool write, const mgmt_sock_t *partial,
              std::vector<pollfd> &pfds, std::vector<WaitEntry> &entries, int &ready,
              int &waiting) {
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    mgmt_sock_t *msp = list[i];
    if (msp == nullptr) {
      errno = EINVAL;
      rc = -1;
      continue;
    }
    check_reader(msp);
    // A server holds a peer's replies while it serves the peer's pipelined
    // requests; a handler that now waits on the peer must not keep back
    // what the peer may be waiting for.
    if (tavix::moxet::output_held(msp))
      fwbuf_flush(msp->ms_fwbp, 0);
    if (fbuf_eof(msp->ms_fbp))
      continue;
    if (!write && msp != partial && tavix::moxet::input_pending(msp)) {
      msp->ms_flags |= MSF_INPUT_READY;
      ++ready;
    } else {
      msp->ms_flags &= write ? ~MSF_WRITE_READY : ~MSF_INPUT_READY;
      ++waiting;
    }
    pfds.push_back(pollfd{msp->ms_fd, static_cast<short>(write ? POLLOUT : POLLIN), 0});
    entries.push_back(WaitEntry{msp, write});
  }
  return rc;
}

int timeval_ms(const struct timeval *t) {
  if (t == nullptr)
    return -1;
  if (t->tv_sec < 0 || (t->tv_sec == 0 && t->tv_usec <= 0))
    return 0;
  long long ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int select_impl(mgmt_sock_t **rd, int nrd, mgmt_sock_t **wr, int nwr, const struct timeval *limit,
                const mgmt_sock_t *partial) {
  std::vector<pollfd> pfds;
  std::vector<WaitEntry> entries;
  int ready = 0, waiting = 0;
  fill_list(rd, nrd, false, partial, pfds, entries, ready, waiting);
  fill_list(wr, nwr, true, partial, pfds, entries, ready, waiting);
  if (waiting == 0)
    return ready;
  // A wait without limit goes on through signals; a limited one returns them.
  auto wait = [&] { return poll(pfds.data(), pfds.size(), ready > 0 ? 0 : timeval_ms(limit)); };
  int n = limit == nullptr ? tavix::base::retry_eintr(wait) : wait();
  if (n == 0) {
    if (ready == 0) {
      fwbuf_flush(nullptr, 0);
      return 0;
    }
    return ready;
  }
  if (n < 0)
    return n;
  for (size_t i = 0; i < pfds.size(); ++i) {
    short ev = pfds[i].revents;
    if (ev == 0)
      continue;
    // Hang-up and errors count as ready, so the caller sees the end or the error.
    if (entries[i].write)
      entries[i].msp->ms_flags |= MSF_WRITE_READY;
    else
      entries[i].msp->ms_flags |= MSF_INPUT_READY;
  }
  return n;
}

// True (and the unsolicited connection marked) when it has input for the caller.
bool unsolicited_ready(const mgmt_sock_t *msp, unsigned f) {
  mgmt_sock_t *u = unsolicited_msp;
  if (u == nullptr || u == msp || (f & MSF_NO_UNSOLICITED) != 0)
    return false;
  if (tavix::moxet::input_pending(u)) {
    u->ms_flags |= MSF_INPUT_READY;
    return true;
  }
  return false;
}

bool watch_unsolicited(const mgmt_sock_t *msp, unsigned f) {
  return unsolicited_msp != nullptr && unsolicited_msp != msp && (f & MSF_NO_UNSOLICITED) == 0;
}

// The time left until deadline (CLOCK_MONOTONIC), never negative.
struct timeval remaining(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                 (deadline.tv_nsec - now.tv_nsec);
  struct timeval t {};
  if (ns > 0) {
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
  }
  return t;
}

struct timespec deadline_after(const struct timeval &t) {
  struct timespec d;
  clock_gettime(CLOCK_MONOTONIC, &d);
  d.tv_sec += t.tv_sec;
  d.tv_nsec += static_cast<long>(t.tv_usec) * 1000;
  if (d.tv_nsec >= 1000000000) {
    d.tv_sec += 1;
    d.tv_nsec -= 1000000000;
  }
  return d;
}

// The wait of mgmt_sock_write / mgmt_sock_writev. Returns 1 to write, 0 when
// the unsolicited connection has input, or the negative wait result.
int wait_writable(mgmt_sock_t *msp, unsigned f) {
  if (unsolicited_ready(msp, f))
    return 0;
  mgmt_sock_t *rd[1] = {unsolicited_msp};
  mgmt_sock_t *wr[1] = {msp};
  struct timeval limit = msp->ms_timeout;
  int r = select_impl(rd, watch_unsolicited(msp, f) ? 1 : 0, wr, 1,
                      (f & MSF_TIMEOUT) != 0 ? &limit : nullptr, nullptr);
  if (r < 0)
    return r;
  if (unsolicited_ready(msp, f))
    return 0;
  return 1;
}

// True when nothing the descriptor refused is queued: the queue is empty or
// holds only output held back by the server's pass.
bool nothing_blocked(const mgmt_sock_t *msp) {
  return fwbuf_queued(msp->ms_fwbp) == 0 ||
         (tavix::moxet::output_held(msp) && (fwbuf_status(msp->ms_fwbp) & FWBUF_BLOCKED) == 0);
}

// True when the wait before a write can be skipped: the connection's time
// limit is zero, so the wait is a poll that never holds the write back, no
// unsolicited connection takes part in it, and nothing is queued that the
// socket refused. What that poll still decided (whether every writer is
// flushed, the MSF_WRITE_READY bit) follows from the write itself in
// finish_unwaited_write. This spares the server one system call per reply
// line.
bool write_needs_no_wait(const mgmt_sock_t *msp, unsigned f) {
  if ((f & MSF_TIMEOUT) == 0 || timeval_ms(&msp->ms_timeout) != 0 || watch_unsolicited(msp, f))
    return false;
  check_reader(msp); // as the wait would
  return msp->ms_fwbp != nullptr && nothing_blocked(msp);
}

// After a write that skipped its zero-limit wait: a socket that did not take
// everything is one the poll would have found not writable, and that poll's
// time-out flushes every queued writer of the process. Output merely held
// was not refused: the socket still counts as writable.
// (A connection at end of input takes no part in waits: nothing changes.)
int finish_unwaited_write(mgmt_sock_t *msp, int r) {
  if (fbuf_eof(msp->ms_fbp))
    return r;
  if (!nothing_blocked(msp)) {
    msp->ms_flags &= ~MSF_WRITE_READY;
    fwbuf_flush(nullptr, 0);
  } else if (r >= 0) {
    msp->ms_flags |= MSF_WRITE_READY;
  }
  return r;
}

} // namespace

extern "C" {

mgmt_sock_t *unsolicited_msp = nullptr;
int mgmt_non_listener_socks = 0;

const char *const *const errmsg_moxet_tags[9] = {
    tags_none,   // 0
    tags_fn_err, // LIBQVT_GETHOSTBYADDR_FAILED
    tags_fn_err, // LIBQVT_GETPEERNAME_FAILED
    tags_fn_err, // LIBQVT_GETPEERNAME_LOCAL_FAILED
    tags_err,    // LIBQVT_GETSOCKOPT_RT_TBL_INDEX
    tags_err,    // LIBQVT_SOCKET_BUFF_ERROR
    tags_op_err, // LIBQVT_SOCKET_FAILURE
    tags_err,    // LIBQVT_SOCKET_FLUSH_TIMEOUT
    tags_none,   // 8
};

mgmt_sock_t *mgmt_sock_fdopen(int fd, unsigned flags) {
  auto *msp = static_cast<mgmt_sock_t *>(std::calloc(1, sizeof(mgmt_sock_t)));
  if (msp == nullptr)
    return nullptr;
  msp->ms_fd = fd;
  msp->ms_flags = MSF_OPENING;
  msp->ms_type = 0;
  bool seq = (flags & MS_FDOPEN_SEQPACKET) != 0;
  msp->ms_fbp = fbuf_fdopen(fd, seq ? FBUF_RECORD : 0);
  if (msp->ms_fbp != nullptr)
    msp->ms_fwbp = fwbuf_fdopen(fd, flags & MS_FDOPEN_SEQPACKET);
  if (msp->ms_fbp == nullptr || msp->ms_fwbp == nullptr) {
    int e = errno;
    release(msp, 0);
    errno = e;
    return nullptr;
  }
  mgmt_sock_nblockio(msp, 1);
  msp->ms_flags &= ~MSF_OPENING;
  return msp;
}

void mgmt_sock_close(mgmt_sock_t *msp, unsigned flags) {
  if (msp == nullptr) {
    errno = EINVAL;
    return;
  }
  // Only connections a listener accepted were counted up; counting client
  // connections down too would free the rolling slots under live peers.
  if ((msp->ms_flags & MSF_LISTENER_PEER) != 0)
    mgmt_cleanup_rolling_buffers();
  release(msp, flags);
}

char *mgmt_sock_input(mgmt_sock_t *msp, unsigned flags) {
  if (msp == nullptr)
    return nullptr;
  check_reader(msp);
  unsigned f = flags | msp->ms_flags;
  bool limited = (f & MSF_TIMEOUT) != 0;
  struct timespec deadline {};
  if (limited)
    deadline = deadline_after(msp->ms_timeout);
  const mgmt_sock_t *partial = nullptr;
  for (;;) {
    if (unsolicited_ready(msp, f))
      return nullptr;
    if (!fbuf_eof(msp->ms_fbp)) {
      mgmt_sock_t *rd[2] = {msp, unsolicited_msp};
      struct timeval left {};
      if (limited)
        left = remaining(deadline);
      int r = select_impl(rd, watch_unsolicited(msp, f) ? 2 : 1, nullptr, 0,
                          limited ? &left : nullptr, partial);
      if (r <= 0)
        return nullptr;
      if (unsolicited_ready(msp, f))
        return nullptr;
    }
    char *line = fbuf_gets(msp->ms_fbp);
    recompute_input_ready(msp);
    if (line != nullptr || fbuf_eof(msp->ms_fbp))
      return line;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return nullptr;
    // Part of a line only: wait for the descriptor itself, not the buffer.
    partial = msp;
    if (limited && remaining(deadline).tv_sec == 0 && remaining(deadline).tv_usec == 0)
      return nullptr;
  }
}

int mgmt_sock_write(mgmt_sock_t *msp, const void *buf, size_t len, unsigned flags) {
  if (msp == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (write_needs_no_wait(msp, flags | msp->ms_flags))
    return finish_unwaited_write(msp,
                                 fwbuf_write(msp->ms_fwbp, buf, len, flags & MS_WRITE_OPTIONS));
  int w = wait_writable(msp, flags | msp->ms_flags);
  if (w <= 0)
    return w;
  return fwbuf_write(msp->ms_fwbp, buf, len, flags & MS_WRITE_OPTIONS);
}

int mgmt_sock_writev(mgmt_sock_t *msp, const struct iovec *iov, int count, unsigned flags) {
  if (msp == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (write_needs_no_wait(msp, flags | msp->ms_flags))
    return finish_unwaited_write(msp,
                                 fwbuf_writev(msp->ms_fwbp, iov, count, flags & MS_WRITE_OPTIONS));
  int w = wait_writable(msp, flags | msp->ms_flags);
  if (w <= 0)
    return w;
  return fwbuf_writev(msp->ms_fwbp, iov, count, flags & MS_WRITE_OPTIONS);
}

int mgmt_sock_puts(mgmt_sock_t *msp, const char *s, unsigned flags) {
  if (s == nullptr)
    return 0;
  if (*s == '\0')
    return mgmt_sock_write(msp, "\n", 1, flags | MS_WRITE_PUTS);
  return mgmt_sock_write(msp, s, std::strlen(s), flags | MS_WRITE_PUTS);
}

int mgmt_sock_select(mgmt_sock_t **rd, int nrd, mgmt_sock_t **wr, int nwr, struct timeval *limit) {
  return select_impl(rd, nrd, wr, nwr, limit, nullptr);
}

int mgmt_sock_select_info(mgmt_sock_t **list, int count, unsigned bit, fd_set *set, int *ready,
                          int *waiting) {
  int max = -1;
  for (int i = 0; i < count; ++i) {
    mgmt_sock_t *msp = list != nullptr ? list[i] : nullptr;
    if (msp == nullptr) {
      errno = EINVAL;
      continue;
    }
    check_reader(msp);
    if (fbuf_eof(msp->ms_fbp))
      continue;
    if (msp->ms_fd < 0 || msp->ms_fd >= FD_SETSIZE) {
      errno = EINVAL; // FD_SET beyond the set would write outside it
      return -1;
    }
    if (bit == MSF_INPUT_READY && tavix::moxet::input_pending(msp)) {
      msp->ms_flags |= bit;
      if (ready != nullptr)
        ++*ready;
    } else {
      msp->ms_flags &= ~bit;
      if (waiting != nullptr)
        ++*waiting;
    }
    if (set != nullptr)
      FD_SET(msp->ms_fd, set);
    max = std::max(max, msp->ms_fd);
  }
  return max;
}

int mgmt_sock_nblockio(mgmt_sock_t *msp, int on) {
  if (msp == nullptr) {
    errno = EBADF;
    return -1;
  }
  bool nblock = (msp->ms_flags & MSF_NONBLOCK) != 0;
  if ((on != 0) == nblock)
    return nblock ? 1 : 0;
  int mode = fcntl(msp->ms_fd, F_GETFL);
  if (mode < 0)
    return -1;
  if ((msp->ms_flags & MSF_OPENING) == 0 && nblock != ((mode & O_NONBLOCK) != 0))
    insist_failed("mgmt_sock_nblockio", 36, "nblock == ((mode & O_NONBLOCK) != 0)");
  int nmode = on != 0 ? (mode | O_NONBLOCK) : (mode & ~O_NONBLOCK);
  if (fcntl(msp->ms_fd, F_SETFL, nmode) < 0)
    return -1;
  if (on != 0)
    msp->ms_flags |= MSF_NONBLOCK;
  else
    msp->ms_flags &= ~MSF_NONBLOCK;
  return nblock ? 1 : 0;
}

int mgmt_sock_shutdown(mgmt_sock_t *msp, int how) {
  if (msp == nullptr) {
    errno = EBADF;
    return -1;
  }
  check_reader(msp);
  if (how == SHUT_WR || how == SHUT_RDWR)
    fwbuf_flush(msp->ms_fwbp, MS_CLOSE_DRAIN);
  if (how == SHUT_RD || how == SHUT_RDWR)
    fbuf_drop_input(msp->ms_fbp);
  return shutdown(msp->ms_fd, how);
}

int mgmt_sock_eof(mgmt_sock_t *msp) {
  if (msp == nullptr) {
    errno = EINVAL;
    return 1;
  }
  check_reader(msp);
  return fbuf_eof(msp->ms_fbp);
}

int mgmt_sock_xml_eof(mgmt_sock_t *msp) {
  return mgmt_sock_eof(msp);
}

int mgmt_sock_get_xml_namespace(mgmt_sock_t *msp, int *type, const char *ns, char **text,
                                char **rest) {
  if (msp == nullptr) {
    errno = EINVAL;
    return 0;
  }
  check_reader(msp);
  int r = fbuf_get_xml_namespace(msp->ms_fbp, type, ns, text, rest);
  recompute_input_ready(msp);
  return r;
}

int mgmt_sock_get_xml(mgmt_sock_t *msp, int *type, char **text, char **rest) {
  return mgmt_sock_get_xml_namespace(msp, type, nullptr, text, rest);
}

const char *mgmt_sock_record_data(mgmt_sock_t *msp, size_t *len) {
  if (msp == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  check_reader(msp);
  return fbuf_record_data(msp->ms_fbp, len);
}

void mgmt_sock_trace_tagged(mgmt_sock_t *msp, const char *tag, unsigned read_opts,
                            unsigned write_opts) {
  if (msp == nullptr) {
    errno = EINVAL;
    return;
  }
  if (read_opts != 0)
    fbuf_trace_tagged(msp->ms_fbp, tag, read_opts, write_opts);
  if (write_opts != 0)
    fwbuf_trace_tagged(msp->ms_fwbp, tag, write_opts, write_opts);
}

pid_t mgmt_sock_fork_process(mgmt_sock_t *msp, struct trace_file **trace_cell, void (*err)(int)) {
  if (msp == nullptr || trace_cell == nullptr)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    trace_file_close(*trace_cell);
    *trace_cell = nullptr;
    return 0;
  }
  if (pid < 0 && err != nullptr)
    err(errno);
  return pid;
}

void mgmt_sock_exit_process(mgmt_sock_t *msp) {
  if (msp == nullptr)
    std::exit(0);
  mgmt_sock_close(msp, MS_CLOSE_DRAIN);
  int left = fwbuf_flush(nullptr, MS_CLOSE_DRAIN);
  for (int i = 0; left > 0 && i < kExitFlushTries; ++i) {
    usleep(1000);
    left = fwbuf_flush(nullptr, MS_CLOSE_DRAIN);
  }
  if (left > 0)
    logging_event(LOG_ERR, "LIBQVT_SOCKET_FLUSH_TIMEOUT", tags_err,
                  "LIBQVT_SOCKET_FLUSH_TIMEOUT: exit flush timeout %m");
  std::exit(0);
}

int get_mgmt_interface_type(const void *obj) {
  if (obj == nullptr)
    return 2;
  uint32_t t;
  std::memcpy(&t, obj, sizeof t); // the first word of either kind of object
  return static_cast<int>(t);
}

void mgmt_sock_set_drend_cookie(mgmt_sock_t *msp, void *cookie) {
  msp->ms_drend_cookie = cookie;
}
void *mgmt_sock_get_drend_cookie(mgmt_sock_t *msp) {
  return msp->ms_drend_cookie;
}
void mgmt_sock_set_drend_close_method(mgmt_sock_t *msp, void *method) {
  msp->ms_drend_close_method = method;
}

void **mgmt_get_rolling_buffer(void) {
  void **slot = &rolling_slots[rolling_next];
  rolling_next = (rolling_next + 1) % kRollingSlots;
  return slot;
}

void mgmt_cleanup_rolling_buffers(void) {
  if (mgmt_non_listener_socks-- != 1)
    return;
  for (void *&slot : rolling_slots) {
    std::free(slot);
    slot = nullptr;
  }
  rolling_next = 0;
}

} // extern "C"
