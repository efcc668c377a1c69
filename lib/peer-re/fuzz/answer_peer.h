// What the fuzz targets of libdovar share: the program is a host of the
// library (it exports the host interface and loads the library by name), and
// the other engine is the far end of a socket pair that is written with the
// whole answer and then closed for writing.
#ifndef TAVIX_LIB_PEER_RE_FUZZ_ANSWER_PEER_H
#define TAVIX_LIB_PEER_RE_FUZZ_ANSWER_PEER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

#include "dovar.h"
#include "vosd_host.h"

namespace tavix::dovar_fuzz {

// The socket pair's buffer takes the whole answer before the library reads.
constexpr size_t kMaxAnswer = 64 * 1024;

// Sets up the host (waits scaled down) and loads the library; aborts when
// either fails, since then no input can be tried.
inline void *load_library() {
  setenv("TAVIX_TIME_SCALE", "0.001", 0);
  if (vosd_host_init() != 0)
    std::abort();
  void *h = vosd_host_load_dovar();
  if (h == nullptr)
    std::abort();
  return h;
}

// The library's function name of type F; aborts when it is missing.
template <typename F> F symbol(void *h, const char *name) {
  auto f = reinterpret_cast<F>(dlsym(h, name));
  if (f == nullptr)
    std::abort();
  return f;
}

// A management peer reading from one end of a socket pair; peer() is NULL
// when it could not be made.
class AnswerPeer {
public:
  AnswerPeer() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) {
      sv_[0] = sv_[1] = -1;
      return;
    }
    int out_fd = dup(sv_[0]);
    FILE *in = fdopen(sv_[0], "r");
    FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    peer_ = in != nullptr && out != nullptr ? mgmt_peer_create(in, out, "fuzz", 0) : nullptr;
    if (peer_ == nullptr) {
      if (in != nullptr)
        std::fclose(in);
      else
        close(sv_[0]);
      if (out != nullptr)
        std::fclose(out);
      else if (out_fd >= 0)
        close(out_fd);
    }
  }
  ~AnswerPeer() {
    if (peer_ != nullptr)
      mgmt_peer_close(peer_);
    if (sv_[1] >= 0)
      close(sv_[1]);
  }
  AnswerPeer(const AnswerPeer &) = delete;
  AnswerPeer &operator=(const AnswerPeer &) = delete;

  void *peer() const { return peer_; }

  // Writes the answer and ends the input after it.
  void answer(const uint8_t *p, size_t n) {
    while (n > 0) {
      ssize_t w = tavix::base::retry_eintr([&] { return write(sv_[1], p, n); });
      if (w <= 0)
        return;
      p += w;
      n -= static_cast<size_t>(w);
    }
    shutdown(sv_[1], SHUT_WR);
  }

private:
  int sv_[2] = {-1, -1};
  void *peer_ = nullptr;
};

} // namespace tavix::dovar_fuzz

#endif
