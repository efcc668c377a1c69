// Fuzz target of the line reader under a server peer: the input arrives on a
// socket, is read line by line with mgmt_sock_input and every line goes
// through the server's dispatch (envelope, prefixes, tables). The first byte
// picks the reader's longest line, so over-long lines are exercised too.
#include "mgmt_sock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int echo(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  ms_peer_send_reply(msp, 200, 0, "%s", rest != nullptr ? rest : "");
  return 0;
}

int quit(mgmt_sock_t *, ms_parse_state_t *, char *) {
  return 1;
}

const ms_parse_entry_t sub[] = {
    {"version", "Version", 1, nullptr, echo},
    {nullptr, nullptr, 9, nullptr, echo},
};
const ms_parse_entry_t root[] = {
    {"show", "Show", 2, sub, nullptr},
    {"echo", "Echo", 3, nullptr, echo},
    {"quit", nullptr, 4, nullptr, quit},
    {nullptr, nullptr, 0, nullptr, nullptr},
};
ms_context_t server = {root, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  mgmt_sock_t *msp = mgmt_sock_fdopen(sv[0], 0);
  if (msp == nullptr) {
    close(sv[1]);
    return 0;
  }
  fbuf_set_max_line(msp->ms_fbp, 16 + data[0] * 16u);
  ssize_t w = write(sv[1], data + 1, size - 1);
  (void)w;
  shutdown(sv[1], SHUT_WR);
  msp->ms_flags |= MSF_TIMEOUT; // zero ms_timeout: never wait
  for (int lines = 0; lines < 100000; ++lines) {
    char *line = mgmt_sock_input(msp, 0);
    if (line == nullptr) {
      if (mgmt_sock_eof(msp))
        break;
      continue;
    }
    if (ms_line_dispatch(msp, line, &server) < 0)
      break;
  }
  mgmt_sock_close(msp, MS_CLOSE_REFUSED);
  close(sv[1]);
  return 0;
}
