// Feeds peer input to the line reader and the XML tokenizer in chunks: the
// first byte picks the chunk size and the line limit, so lines split across
// reads and over-long lines are both explored.
#include "fbuf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 32768)
    return 0;
  size_t chunk = 1 + (data[0] & 0x3f);
  size_t max_line = 16 + (data[0] >> 6) * 64;
  bool xml = (data[0] & 0x40) != 0;
  ++data;
  --size;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  int bufsz = 65536;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  fbuf_t *fb = fbuf_fdopen(sv[0], 0);
  fbuf_set_max_line(fb, max_line);
  for (size_t off = 0; off <= size; off += chunk) {
    size_t n = off + chunk > size ? size - off : chunk;
    if (n > 0 && write(sv[1], data + off, n) != static_cast<ssize_t>(n))
      break;
    if (off + chunk > size) {
      close(sv[1]);
      sv[1] = -1;
    }
    if (xml) {
      int type;
      char *text, *rest;
      while (fbuf_get_xml_namespace(fb, &type, "ns", &text, &rest) == 1)
        if (std::strlen(text) > size)
          __builtin_trap();
    } else {
      while (char *line = fbuf_gets(fb))
        if (std::strlen(line) > max_line)
          __builtin_trap(); // an over-long line must never be returned
    }
    if (sv[1] < 0)
      break;
  }
  fbuf_close(fb);
  close(sv[0]);
  if (sv[1] >= 0)
    close(sv[1]);
  return 0;
}
