// Feeds arbitrary text to the IP address parser under every flag set the
// converters use, and formats whatever parses.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  static const uint32_t flags[] = {0,     0x11,  0x13,       0x51,  0x91,  0x20, 0x211,
                                   0x251, 0x291, 0x8 | 0x11, 0x100, 0x400, 0x800};
  uint32_t f = flags[data[0] % (sizeof flags / sizeof flags[0])];
  int fam = (data[1] % 3) == 0 ? 0 : (data[1] % 3) == 1 ? ADDR_AF_INET : ADDR_AF_INET6;
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  uint8_t a[16], m[16];
  int hl, len, hm;
  char err[64], out[96];
  if (parse_ipaddr(&fam, text.c_str(), f, a, sizeof a, &hl, &len, &hm, m, sizeof m, err,
                   sizeof err) == 0) {
    format_ipaddr(fam, a, 0, 1, len, hm, m, out, sizeof out);
    format_ipaddr(fam, a, 1, hl, len, hm, m, out, sizeof out);
  }
  return 0;
}
