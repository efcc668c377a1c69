// Fuzz target of the relay of forwarded replies: the program is a host of
// libdovar, the other engine is the far end of a socket pair, and the reply
// is relayed with the package reader (relay, token callback and the stack of
// open elements). Any answer must end in a result (1, 60 or a package result)
// without a crash, a leak or a wait.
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

// The socket pair's buffer takes the whole answer before the relay runs.
constexpr size_t kMaxAnswer = 64 * 1024;

struct Library {
  decltype(&re_package_read_reply) read_reply = nullptr;
  Library() {
    setenv("TAVIX_TIME_SCALE", "0.001", 0);
    if (vosd_host_init() != 0)
      std::abort();
    void *h = vosd_host_load_dovar();
    if (h == nullptr)
      std::abort();
    read_reply = reinterpret_cast<decltype(read_reply)>(dlsym(h, "re_package_read_reply"));
    if (read_reply == nullptr)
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
  if (size > kMaxAnswer)
    return 0;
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
  if (write_all(sv[1], data, size))
    shutdown(sv[1], SHUT_WR); // the answer ends here
  lib.read_reply(nullptr, peer);
  mgmt_peer_close(peer);
  close(sv[1]);
  return 0;
}
