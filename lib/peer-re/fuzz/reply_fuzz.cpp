// Fuzz target of the reply reader: the program is a host of libdovar (it
// exports the host interface and loads the library by name), the other
// engine is the far end of a socket pair. The first input byte picks the
// reader flags, the rest is what the other engine answers, followed by the
// end of input. Any reply must end in a result (0, 1 or 60) without a crash,
// a leak or a wait.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

#include "dovar.h"
#include "vosd_host.h"

namespace {

// The socket pair's buffer takes the whole answer before the reader runs.
constexpr size_t kMaxAnswer = 64 * 1024;

template <typename F> F sym(void *h, const char *name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

struct Library {
  decltype(&re_send_rpc) send_rpc = nullptr;
  decltype(&clear_other_re_url) clear_url = nullptr;
  Library() {
    setenv("TAVIX_TIME_SCALE", "0.001", 0);
    if (vosd_host_init() != 0)
      std::abort();
    void *h = vosd_host_load_dovar();
    if (h == nullptr)
      std::abort();
    send_rpc = sym<decltype(send_rpc)>(h, "re_send_rpc");
    clear_url = sym<decltype(clear_url)>(h, "clear_other_re_url");
    if (send_rpc == nullptr || clear_url == nullptr)
      std::abort();
  }
};

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = tavix::base::retry_eintr([&] { return write(fd, p, n); });
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Library lib;
  if (size == 0 || size - 1 > kMaxAnswer)
    return 0;
  const int flags = data[0] & (RE_REPLY_ERRORS_ONLY | RE_REPLY_QUIET | RE_REPLY_COMMIT_RESULTS |
                               RE_REPLY_ERRORS_AS_WARNINGS);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return 0;
  int out_fd = dup(sv[0]);
  FILE *in = fdopen(sv[0], "r");
  FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  void *peer = in != nullptr && out != nullptr ? mgmt_peer_create(in, out, "fuzz", 0) : nullptr;
  if (peer == nullptr) {
    if (in != nullptr)
      std::fclose(in);
    else
      close(sv[0]);
    if (out != nullptr)
      std::fclose(out);
    else if (out_fd >= 0)
      close(out_fd);
    close(sv[1]);
    return 0;
  }
  vosd_host_reset();
  if (write_all(sv[1], data + 1, size - 1))
    shutdown(sv[1], SHUT_WR); // the answer ends here
  int rc = lib.send_rpc(nullptr, peer, "<rpc><get-software-information/></rpc>\n", 1, flags);
  if (rc != 0 && rc != 1 && rc != 60)
    std::abort();
  lib.clear_url();
  mgmt_peer_close(peer);
  close(sv[1]);
  return 0;
}
