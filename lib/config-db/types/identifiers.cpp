// MAC, Fibre Channel, WWN, ESI and ISO identifiers, kept as the canonical
// text the parsing library writes back; TYPE_SYSID is parsed here.
#include <ctype.h>

#include "addr.h"
#include "conv_util.h"

using namespace tavix::varnel;

namespace {
// Announces a fixed stored size; a null len is the only failure.
int fixed_len(int *len, int n) {
  if (!len)
    return 1;
  *len = n;
  return 0;
}

// Writes the canonical text, failing (without overrunning) when dst is short.
int put_text(void *dst, int dst_size, const char *text, char *errbuf, int errbuf_size) {
  // Unlike copy_text, this refuses a short destination instead of cutting the text. A 17-character
  // text needs 18 bytes, so dst_size 17 fails.
  size_t n = strlen(text);
  if (!dst || dst_size <= int(n)) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", int(n) + 1, dst_size);
    return 1;
  }
  memcpy(dst, text, n + 1);
  return 0;
}

int mac(void *dst, int dst_size, const char *text, int kind, char *errbuf, int errbuf_size) {
  // The parser fills the six bytes, a length and a flag; all three are passed back to the
  // formatter to build the canonical text.
  uint8_t a[6];
  int plen;
  uint8_t flag;
  // A null text fails without writing any message.
  if (!text || parse_mac_addr(text, kind, a, &plen, &flag, errbuf, errbuf_size))
    return 1;
  // The 21-byte buffer matches the size that the macro-generated length function announces.
  char out[21];
  // A formatting failure returns 1 and writes no error message.
  if (format_mac_addr(out, sizeof out, a, plen, flag) < 0)
    return 1;
  return put_text(dst, dst_size, out, errbuf, errbuf_size);
}
} // namespace

// Each use of this macro defines a length function and a parse function for one suffix. The pair
// differs only in the kind value passed to parse_mac_addr.
#define MAC_CONV(sfx, kind)                                                                        \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *len) {    \
    return fixed_len(len, 21);                                                                     \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *, void *dst, int dst_size, uint32_t *,     \
                                            const char *text, char *errbuf, int errbuf_size) {     \
    return mac(dst, dst_size, text, kind, errbuf, errbuf_size);                                    \
  }
// The six kinds are numbered 0 to 5. Each is handed unchanged to the parsing library, which
// decides what the kind accepts.
MAC_CONV(mac_addr, 0)
MAC_CONV(mac_addr_prefix, 1)
MAC_CONV(mac_unicast, 2)
MAC_CONV(mac_unicast_prefix, 3)
MAC_CONV(mac_multicast, 4)
MAC_CONV(mac_multicast_prefix, 5)

extern "C" int ddl_type_from_length_fc_addr(ddl_node_t *, const char *, uint32_t *, int *len) {
  // The 12 bytes match the output buffer used by the parse function below.
  return fixed_len(len, 12);
}
extern "C" int ddl_type_from_string_fc_addr(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                            const char *text, char *errbuf, int errbuf_size) {
  // Three bytes are parsed as decimal and written back as dot-separated decimal.
  uint8_t b[3];
  char out[12];
  if (!text || parse_delim_dec_addr(text, b, errbuf, errbuf_size, 3) ||
      format_delim_addr(out, sizeof out, b, '.', 3, 'd') < 0)
    return 1;
  return put_text(dst, dst_size, out, errbuf, errbuf_size);
}

extern "C" int ddl_type_from_length_wwn(ddl_node_t *, const char *, uint32_t *, int *len) {
  return fixed_len(len, 24);
}
extern "C" int ddl_type_from_string_wwn(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                        const char *text, char *errbuf, int errbuf_size) {
  // Eight hex bytes are written back joined by ':'. The 24-byte buffer matches the length
  // announced above.
  uint8_t b[8];
  char out[24];
  if (!text || parse_delim_hex_addr(text, b, errbuf, errbuf_size, 8) ||
      format_delim_addr(out, sizeof out, b, ':', 8, 'x') < 0)
    return 1;
  return put_text(dst, dst_size, out, errbuf, errbuf_size);
}

extern "C" int ddl_type_from_length_esi(ddl_node_t *, const char *, uint32_t *, int *len) {
  return fixed_len(len, 30);
}
extern "C" int ddl_type_from_string_esi(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                        const char *text, char *errbuf, int errbuf_size) {
  // The ten ESI bytes are rendered into 30 bytes, the same size announced for the stored value.
  uint8_t b[10];
  char out[30];
  if (!text || parse_esi(text, b, errbuf, errbuf_size, 0) || format_esi(out, sizeof out, b) < 0)
    return 1;
  return put_text(dst, dst_size, out, errbuf, errbuf_size);
}

namespace {
// A text that does not parse gives length 0 and success, leaving the error to the parse step. This
// parse uses mode 0 and no error buffer.
int iso_len(const char *text, int *len) {
  if (!len)
    return 1;
  uint8_t b[21];
  int count = 21;
  uint32_t w1, w2;
  if (!text || parse_iso_addr(text, 0, b, &count, &w1, &w2, nullptr, 0)) {
    *len = 0;
    return 0;
  }
  *len = 3 * count + (w1 ? 4 : 0);
  return 0;
}
// The address argument selects the parse_iso_addr mode: 1 for isoaddr and 0 for isoprefix.
int iso(void *dst, int dst_size, const char *text, int address, char *errbuf, int errbuf_size) {
  uint8_t b[21];
  int count = 21;
  uint32_t w1, w2;
  if (!text || parse_iso_addr(text, address, b, &count, &w1, &w2, errbuf, errbuf_size))
    return 1;
  // The text is formatted straight into dst, and a negative return means it did not fit.
  if (!dst || format_iso_addr(b, count, w1, w2, static_cast<char *>(dst), dst_size) < 0) {
    errf(errbuf, errbuf_size, "value does not fit its destination");
    return 1;
  }
  return 0;
}
} // namespace

extern "C" int ddl_type_from_length_isoaddr(ddl_node_t *, const char *text, uint32_t *, int *len) {
  return iso_len(text, len);
}
extern "C" int ddl_type_from_string_isoaddr(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                            const char *text, char *errbuf, int errbuf_size) {
  return iso(dst, dst_size, text, 1, errbuf, errbuf_size);
}
extern "C" int ddl_type_from_length_isoprefix(ddl_node_t *, const char *text, uint32_t *,
                                              int *len) {
  return iso_len(text, len);
}
extern "C" int ddl_type_from_string_isoprefix(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                              const char *text, char *errbuf, int errbuf_size) {
  return iso(dst, dst_size, text, 0, errbuf, errbuf_size);
}

extern "C" int ddl_type_from_length_isosysid(ddl_node_t *, const char *, uint32_t *, int *len) {
  // This is the fixed size of the formatted sysid written by the parse function below.
  return fixed_len(len, 15);
}
extern "C" int ddl_type_from_string_isosysid(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                             const char *text, char *errbuf, int errbuf_size) {
  uint8_t b[6];
  // Six bytes are parsed, then formatted directly into dst.
  if (!text || parse_iso_sysid(text, b, 6, errbuf, errbuf_size))
    return 1;
  if (!dst || format_iso_sysid(b, static_cast<char *>(dst), dst_size) < 0) {
    errf(errbuf, errbuf_size, "value does not fit its destination");
    return 1;
  }
  return 0;
}

extern "C" int ddl_type_from_length_sysid(ddl_node_t *, const char *text, uint32_t *, int *len) {
  if (!len)
    return 1;
  // The size is at least 16 bytes, which holds "xxxx.xxxx.xxxx" and its terminator in 15. A longer
  // text gets its own length, so "1:2:3" gets 16.
  int l = text ? int(strlen(text)) + 1 : 0;
  *len = l > 16 ? l : 16;
  return 0;
}

// Three hex groups separated by ":" or "."; other characters inside a group
// are skipped. A group stops accumulating once it passes 0xffff, so a long
// digit run is refused instead of wrapping the 32-bit value.
extern "C" int ddl_type_from_string_sysid(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                          const char *text, char *errbuf, int errbuf_size) {
  if (!text)
    return 1;
  unsigned long g[3] = {0, 0, 0};
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    const char *start = p;
    // A group runs up to a ':' or a '.', and any non-hex character inside it is skipped, so "12g4"
    // reads as 0x124.
    while (*p && *p != ':' && *p != '.') {
      int c = *p;
      // Accumulation stops once the group passes 0xffff. The largest value that can be stored is
      // 0xfffff, so the group stays over the limit and is refused.
      if (isxdigit(c) && g[i] <= 0xffff)
        g[i] = g[i] * 16 + unsigned(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
      p++;
    }
    if (g[i] > 0xffff) {
      errf(errbuf, errbuf_size, "invalid value '%lx' in sysid '%s'", g[i], text);
      return 1;
    }
    // The first two groups must each end at a separator; running out of text before the third
    // group fails.
    if (i < 2) {
      if (!*p) {
        errf(errbuf, errbuf_size, "invalid sysid: %s", text);
        return 1;
      }
      p++;
    } else if (*p || p == start) {
      errf(errbuf, errbuf_size, "invalid sysid: %s", text);
      return 1;
    }
  }
  char out[24];
  // Separators may be mixed, and each group is padded to four digits, so "12:abcd.3" becomes
  // "0012.abcd.0003".
  snprintf(out, sizeof out, "%04lx.%04lx.%04lx", g[0], g[1], g[2]);
  // A destination that is too short gets a cut copy and a message, but the call still succeeds.
  return copy_text(dst, dst_size, out, errbuf, errbuf_size);
}
