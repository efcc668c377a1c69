// Gatekeeper requests from the fuzzer, fed to the broker over a socket pair
// (the write side shut, so a short request ends at once instead of waiting
// out the receive time-out). No peer daemon runs under the private root:
// every relay fails quickly, and the broker must answer or close cleanly.
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gatekeeper.h"
#include "portiqd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    char tmpl[] = "/tmp/gk-fuzz-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      setenv("TAVIX_ROOT", tmpl, 1);
    setenv("TAVIX_TIME_SCALE", "0.001", 1);
    return evCreate(&portiqd_state.pst_ev) == 0;
  }();
  if (!ready || size > GK_REQUEST_MAX + 64)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  if (size > 0 && write(sv[0], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[0], SHUT_WR);
  portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, sv[1], nullptr, 0, nullptr, 0);
  char buf[4096];
  while (read(sv[0], buf, sizeof buf) > 0) {
  }
  close(sv[0]);
  webauth_reset();
  return 0;
}
