// Queued writer. Each writer keeps a queue of chunks (one chunk per record in
// seqpacket mode, where a record is sent whole or not at all). Every live
// writer, and every writer closed with FWBUF_CLOSE_DRAIN that still has data,
// is on one process-wide list that fwbuf_flush(NULL) walks; the list is
// guarded by a mutex, a single writer is used by one thread.
//
// A write refused for the queue limit leaves a gap in the stream: whatever is
// written after it would reach the peer as if it followed the bytes before
// it. So the first refusal is sticky (FWBUF_REFUSED): every later write is
// refused too, while what was queued before the gap still drains.
//
// Stream writers append small writes to the last chunk of the queue and
// drain it with one writev of up to kIovMax chunks. A held writer
// (FWBUF_HELD) queues every write, so the replies a server produces in one
// pass of its loop reach the peer in one system call instead of one each;
// held bytes count as queued (limit, refusal and fwbuf_queued see them) and go
// out on the next flush, on release of the hold, or as soon as they pass
// kHoldMax. Seqpacket writers never hold: each record is its own send.
#include "fbuf.h"

#include <tavix/base/annotated_mutex.h>
#include <tavix/base/eintr.h>

#include "logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

struct fwbuf {
  int fw_fd = -1;
  bool fw_seqpacket = false;
  bool fw_socket = true;  // cleared after send() says ENOTSOCK
  bool fw_orphan = false; // closed with FWBUF_CLOSE_DRAIN, data still queued
  unsigned fw_status = 0;
  std::deque<std::string> fw_queue;
  size_t fw_front_off = 0; // bytes of the first chunk already written
  size_t fw_queued = 0;
  std::string fw_spare; // a written chunk kept for its capacity
  void *fw_user = nullptr;
  void (*fw_release)(fwbuf *, void *) = nullptr;
  std::string fw_tag;
  unsigned fw_trace = 0;
};

namespace {

// A stream chunk takes appended writes up to this size; a chunk no larger is
// kept for re-use once written, so a server answering many short requests
// allocates nothing per reply.
constexpr size_t kChunkMax = 64 * 1024;
// Held bytes beyond this are written at once: a long reply streams out in
// pieces of this size (the size of the management socket's send buffer)
// instead of piling up until the pass ends.
constexpr size_t kHoldMax = 64 * 1024;
// Chunks gathered into one writev.
constexpr int kIovMax = 64;

// The process-wide list of writers (see the top).
struct WriterList {
  tavix::base::Mutex mu;
  std::vector<fwbuf *> all TAVIX_GUARDED_BY(mu);
};

WriterList &writers() {
  static WriterList w;
  return w;
}

void unlist(fwbuf *fw) {
  WriterList &w = writers();
  tavix::base::MutexLock g(w.mu);
  w.all.erase(std::remove(w.all.begin(), w.all.end(), fw), w.all.end());
}

// Sends without SIGPIPE on sockets; plain write on pipes and files.
ssize_t put(fwbuf *fw, const char *p, size_t n) {
  using tavix::base::retry_eintr;
  if (fw->fw_socket) {
    ssize_t r = retry_eintr([&] { return send(fw->fw_fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (r >= 0 || errno != ENOTSOCK)
      return r;
    fw->fw_socket = false;
  }
  return retry_eintr([&] { return write(fw->fw_fd, p, n); });
}

// As put, for several buffers in one call.
ssize_t putv(fwbuf *fw, struct iovec *iov, int count) {
  using tavix::base::retry_eintr;
  if (fw->fw_socket) {
    struct msghdr mh {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t r = retry_eintr([&] { return sendmsg(fw->fw_fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (r >= 0 || errno != ENOTSOCK)
      return r;
    fw->fw_socket = false;
  }
  return retry_eintr([&] { return writev(fw->fw_fd, iov, count); });
}

bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// Drops the written first chunk, keeping a small one for its capacity.
void pop_front(fwbuf *fw) {
  std::string &c = fw->fw_queue.front();
  if (fw->fw_spare.capacity() == 0 && c.capacity() <= kChunkMax) {
    c.clear();
    fw->fw_spare.swap(c);
  }
  fw->fw_queue.pop_front();
  fw->fw_front_off = 0;
}

// Appends len bytes at data to the queue: to the last chunk of a stream
// writer while it has room, else as a new chunk (always for a record).
void enqueue(fwbuf *fw, const char *data, size_t len) {
  fw->fw_queued += len;
  if (!fw->fw_seqpacket && !fw->fw_queue.empty() && fw->fw_queue.back().size() + len <= kChunkMax) {
    fw->fw_queue.back().append(data, len);
    return;
  }
  std::string c;
  c.swap(fw->fw_spare);
  c.assign(data, len);
  fw->fw_queue.push_back(std::move(c));
}

// Refuses this write and, from now on, every later one (see the top).
int refuse(fwbuf *fw) {
  fw->fw_status |= FWBUF_REFUSED;
  errno = ENOBUFS;
  return -1;
}

// Writes one record of a seqpacket writer. 1: blocked, 0: written, -1: error.
int drain_record(fwbuf *fw) {
  std::string &c = fw->fw_queue.front();
  ssize_t r = put(fw, c.data(), c.size());
  if (r < 0)
    return would_block(errno) ? 1 : -1;
  fw->fw_queued -= c.size(); // a record goes whole
  pop_front(fw);
  return 0;
}

// Writes the first chunks of a stream writer in one call. 1: blocked, 0:
// something written, -1: error.
int drain_stream(fwbuf *fw) {
  struct iovec iov[kIovMax];
  int n = 0;
  for (auto it = fw->fw_queue.begin(); it != fw->fw_queue.end() && n < kIovMax; ++it, ++n) {
    size_t off = n == 0 ? fw->fw_front_off : 0;
    iov[n].iov_base = it->data() + off;
    iov[n].iov_len = it->size() - off;
  }
  ssize_t r = n == 1 ? put(fw, static_cast<const char *>(iov[0].iov_base), iov[0].iov_len)
                     : putv(fw, iov, n);
  if (r < 0)
    return would_block(errno) ? 1 : -1;
  auto left = static_cast<size_t>(r);
  fw->fw_queued -= left;
  while (left > 0) {
    size_t rest = fw->fw_queue.front().size() - fw->fw_front_off;
    if (left < rest) {
      fw->fw_front_off += left;
      break;
    }
    left -= rest;
    pop_front(fw);
  }
  return 0;
}

// Writes queued chunks. 1: data left, 0: empty, -1: error.
int drain(fwbuf *fw) {
  while (!fw->fw_queue.empty()) {
    int r = fw->fw_seqpacket ? drain_record(fw) : drain_stream(fw);
    if (r < 0)
      return -1;
    if (r > 0) {
      fw->fw_status |= FWBUF_BLOCKED;
      return 1;
    }
  }
  fw->fw_status &= ~FWBUF_BLOCKED;
  return 0;
}

void destroy(fwbuf *fw) {
  unlist(fw);
  if (fw->fw_fd >= 0)
    close(fw->fw_fd);
  delete fw;
}

// Writes len bytes at data: straight from the caller's buffer when nothing
// is queued and the writer is not held (no copy for the common case of a
// socket that takes it all), and queues what the descriptor does not take.
// A held writer queues everything and writes only past kHoldMax.
int write_chunk(fwbuf *fw, const char *data, size_t len) {
  if (fw->fw_trace != 0)
    logging(LOG_DEBUG, "%s: --> %.*s", fw->fw_tag.c_str(), static_cast<int>(len), data);
  if ((fw->fw_status & FWBUF_REFUSED) != 0 || fw->fw_queued + len > FWBUF_MAX_QUEUE)
    return refuse(fw);
  if (len == 0)
    return 0;
  if ((fw->fw_status & FWBUF_HELD) != 0 && !fw->fw_seqpacket) {
    enqueue(fw, data, len);
    if (fw->fw_queued > kHoldMax && drain(fw) < 0)
      return -1;
    return static_cast<int>(len);
  }
  size_t done = 0;
  if (fw->fw_queue.empty()) {
    ssize_t r = put(fw, data, len);
    if (r < 0 && !would_block(errno))
      return -1;
    if (r >= 0 && (fw->fw_seqpacket || static_cast<size_t>(r) == len))
      return static_cast<int>(len);
    if (r > 0)
      done = static_cast<size_t>(r);
    fw->fw_status |= FWBUF_BLOCKED;
  }
  enqueue(fw, data + done, len - done);
  if (drain(fw) < 0)
    return -1;
  return static_cast<int>(len);
}

} // namespace

extern "C" {

fwbuf_t *fwbuf_fdopen(int fd, unsigned flags) {
  if (fd < 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto *fw = new (std::nothrow) fwbuf;
  if (fw == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  fw->fw_fd = fd;
  fw->fw_seqpacket = (flags & FWBUF_SEQPACKET) != 0;
  WriterList &w = writers();
  tavix::base::MutexLock g(w.mu);
  w.all.push_back(fw);
  return fw;
}

int fwbuf_write(fwbuf_t *fw, const void *buf, size_t len, unsigned) {
  if (fw == nullptr || (buf == nullptr && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (len > FWBUF_MAX_QUEUE)
    return refuse(fw);
  return write_chunk(fw, static_cast<const char *>(buf), len);
}

int fwbuf_writev(fwbuf_t *fw, const struct iovec *iov, int count, unsigned) {
  if (fw == nullptr || count < 0 || (iov == nullptr && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  std::string all;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_base == nullptr && iov[i].iov_len > 0) {
      errno = EINVAL;
      return -1;
    }
    if (all.size() + iov[i].iov_len > FWBUF_MAX_QUEUE)
      return refuse(fw);
    all.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  }
  return write_chunk(fw, all.data(), all.size());
}

int fwbuf_flush(fwbuf_t *fw, unsigned) {
  if (fw != nullptr)
    return drain(fw);
  std::vector<fwbuf *> all;
  {
    WriterList &w = writers();
    tavix::base::MutexLock g(w.mu);
    all = w.all;
  }
  int left = 0;
  for (fwbuf *w : all) {
    int r = drain(w);
    if (w->fw_orphan && r <= 0)
      destroy(w); // written out, or the peer is gone: nothing more will happen
    else if (r > 0)
      left = 1;
  }
  return left;
}

int fwbuf_hold(fwbuf_t *fw, int on) {
  if (fw == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (on != 0) {
    fw->fw_status |= FWBUF_HELD;
    return fw->fw_queued > 0 ? 1 : 0;
  }
  fw->fw_status &= ~FWBUF_HELD;
  return drain(fw);
}

int fwbuf_close(fwbuf_t *fw, unsigned flags) {
  if (fw == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fw->fw_release != nullptr) {
    auto rel = fw->fw_release;
    fw->fw_release = nullptr;
    rel(fw, fw->fw_user);
  }
  if ((flags & FWBUF_CLOSE_DRAIN) && !(flags & FWBUF_CLOSE_ABORT) && drain(fw) > 0) {
    fw->fw_orphan = true;
    return 0;
  }
  // Held bytes are output the caller counts as written: they get the one
  // attempt a write would have made.
  if ((fw->fw_status & FWBUF_HELD) != 0 && !(flags & FWBUF_CLOSE_ABORT))
    drain(fw);
  destroy(fw);
  return 0;
}

int fwbuf_add_crlf(char *text, size_t room, size_t *len, unsigned flags) {
  if (text == nullptr || len == nullptr || *len >= room) {
    errno = EINVAL;
    return -1;
  }
  if (flags & FWBUF_NO_CRLF)
    return 0;
  size_t n = *len;
  if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n')
    return 0;
  if (n >= 1 && text[n - 1] == '\n')
    --n;
  if (n + 3 > room) {
    errno = ENOSPC;
    return -1;
  }
  text[n] = '\r';
  text[n + 1] = '\n';
  text[n + 2] = '\0';
  *len = n + 2;
  return 0;
}

void fwbuf_trace_tagged(fwbuf_t *fw, const char *tag, unsigned opts, unsigned) {
  if (fw == nullptr)
    return;
  fw->fw_tag = tag != nullptr ? tag : "";
  fw->fw_trace = opts;
}

size_t fwbuf_queued(const fwbuf_t *fw) {
  return fw != nullptr ? fw->fw_queued : 0;
}
unsigned fwbuf_status(const fwbuf_t *fw) {
  return fw != nullptr ? fw->fw_status : 0;
}
void fwbuf_clear_status(fwbuf_t *fw, unsigned bits) {
  if (fw != nullptr)
    fw->fw_status &= ~bits;
}
int fwbuf_fileno(const fwbuf_t *fw) {
  return fw != nullptr ? fw->fw_fd : -1;
}

void fwbuf_set_user(fwbuf_t *fw, void *user, void (*release)(fwbuf_t *, void *)) {
  if (fw == nullptr)
    return;
  fw->fw_user = user;
  fw->fw_release = release;
}

void *fwbuf_get_user(const fwbuf_t *fw) {
  return fw != nullptr ? fw->fw_user : nullptr;
}

} // extern "C"
