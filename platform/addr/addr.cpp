// Address parsing and formatting: IP addresses and prefixes, MAC addresses,
// delimited byte strings, ESI and ISO identifiers. No parser writes past the
// buffer sizes it is given; texts are bounded by their callers' NULs.
#include "addr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

namespace {

// The format attribute lets the compiler check each call's arguments against its format string.
void msg(char *errbuf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Does nothing without a buffer or with a non-positive size; vsnprintf truncates long messages and
// always ends them with a NUL.
void msg(char *errbuf, int size, const char *fmt, ...) {
  if (!errbuf || size <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(errbuf, size_t(size), fmt, ap);
  va_end(ap);
}

// Returns -1 for a non-hex character, so callers use one call both to test a character and to get
// its value.
int hexval(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool all_digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// Host bits past len set in addr of n bytes?
bool host_bits_set(const uint8_t *a, int n, int len) {
  for (int i = 0; i < n * 8; i++)
    if (i >= len && (a[i / 8] & (0x80 >> (i % 8))))
      return true;
  return false;
}

bool is_martian(int family, const uint8_t *a) {
  if (family == ADDR_AF_INET)
    return a[0] == 0 || a[0] == 127 || a[0] >= 240;
  // Any family other than IPv4 is read as 16 bytes; only :: and ::1 count as martian.
  static const uint8_t zero[16] = {};
  if (memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1))
    return true; // :: and ::1
  return false;
}

bool is_multicast(int family, const uint8_t *a) {
  return family == ADDR_AF_INET ? (a[0] & 0xf0) == 0xe0 : a[0] == 0xff;
}

} // namespace

// Multicast, the all-zero address and (for IPv4) the all-ones address are not unicast. Both
// compared values read the same in either byte order, so copying without conversion is enough.
extern "C" int parse_ipaddr_is_unicast(int family, const void *addr) {
  const uint8_t *a = static_cast<const uint8_t *>(addr);
  if (!a)
    return 0;
  if (is_multicast(family, a))
    return 0;
  if (family == ADDR_AF_INET) {
    uint32_t v;
    memcpy(&v, a, 4);
    return v != 0 && v != 0xffffffffu;
  }
  static const uint8_t zero[16] = {};
  return memcmp(a, zero, 16) != 0;
}

// Returns 0 on success, -1 when the text is not an address of the wanted kind (no message), or -2
// with a message in errbuf. A *family of 0 accepts either family.
extern "C" int parse_ipaddr(int *family, const char *text, uint32_t flags, void *addr,
                            int addr_size, int *has_length, int *length, int *has_mask, void *mask,
                            int mask_size, char *errbuf, int errbuf_size) {
  if (errbuf && errbuf_size > 0)
    errbuf[0] = 0;
  if (has_length)
    *has_length = 0;
  if (has_mask)
    *has_mask = 0;
  if (!text || !family)
    return -1;
  std::string_view t(text);
  std::string_view a = t, l;
  bool slash = false;
  // Splits at the first '/'; everything after it is the length or mask text.
  if (size_t s = t.find('/'); s != std::string_view::npos) {
    a = t.substr(0, s);
    l = t.substr(s + 1);
    slash = true;
  }
  // 45 characters is the longest IPv6 text form, and the bound keeps the copy below within abuf's
  // 64 bytes.
  if (a.empty() || a.size() > 45)
    return -1;
  // The address part needs its own terminated copy only when a length follows.
  char abuf[64];
  // Without a slash the address runs to the text's own NUL, so no copy is needed.
  const char *atext = text;
  if (slash) {
    memcpy(abuf, a.data(), a.size());
    abuf[a.size()] = 0;
    atext = abuf;
  }
  uint8_t bytes[16] = {};
  int fam = 0;
  // The family is chosen by whether the address part holds a colon, which keeps an IPv4 text away
  // from the IPv6 parser.
  bool colon = memchr(atext, ':', a.size()) != nullptr;
  if (!colon && inet_pton(AF_INET, atext, bytes) == 1)
    fam = ADDR_AF_INET;
  else if (colon && inet_pton(AF_INET6, atext, bytes) == 1)
    fam = ADDR_AF_INET6;
  else if ((flags & PIA_AREAID) && all_digits(a) && a.size() <= 10) {
    unsigned long long v = strtoull(atext, nullptr, 10);
    if (v > 0xffffffffull) {
      msg(errbuf, errbuf_size, "invalid area id: %s", text);
      return -2;
    }
    uint32_t n = htonl(uint32_t(v));
    memcpy(bytes, &n, 4);
    fam = ADDR_AF_INET;
  } else
    return -1;
  // A known but different family means "not this kind" (-1); any other requested value is an error
  // with a message.
  if (*family != 0 && *family != fam) {
    if (*family == ADDR_AF_INET6 || *family == ADDR_AF_INET)
      return -1;
    msg(errbuf, errbuf_size, "invalid address family");
    return -2;
  }
  int n = fam == ADDR_AF_INET ? 4 : 16;
  int width = n * 8;
  if (addr_size < n) {
    msg(errbuf, errbuf_size, "address buffer too small");
    return -2;
  }
  // Without a length the prefix covers the whole address (32 or 128 bits). hl and hm record
  // whether a length or a mask was given.
  int len = width, hl = 0, hm = 0;
  uint8_t mbytes[16] = {};
  if (slash) {
    if (!(flags & PIA_PREFIX)) {
      msg(errbuf, errbuf_size, "prefix length not allowed: %s", text);
      return -2;
    }
    char lbuf[64];
    if (l.size() >= sizeof lbuf) {
      msg(errbuf, errbuf_size, "invalid prefix length: %s", text);
      return -2;
    }
    memcpy(lbuf, l.data(), l.size());
    lbuf[l.size()] = 0;
    // Up to three digits are accepted, so "/024" means 24; "/33" on an IPv4 address fails with -2.
    if (all_digits(l) && l.size() <= 3) {
      len = atoi(lbuf);
      if (len > width) {
        msg(errbuf, errbuf_size, "prefix length %d too long: %s", len, text);
        return -2;
      }
      hl = 1;
    } else if (fam == ADDR_AF_INET && (flags & PIA_ALLOW_MASK) &&
               inet_pton(AF_INET, lbuf, mbytes) == 1) {
      if (!mask || mask_size < 4) {
        msg(errbuf, errbuf_size, "mask buffer too small");
        return -2;
      }
      hm = 1;
    } else {
      msg(errbuf, errbuf_size, "invalid prefix length: %s", text);
      return -2;
    }
  } else if ((flags & PIA_LEN_MANDATORY) && !(flags & PIA_LEN_OPTIONAL)) {
    msg(errbuf, errbuf_size, "prefix length required: %s", text);
    return -2;
  }
  // Host bits are checked only when an explicit length was given.
  if ((flags & PIA_PREFIX_ONLY) && hl && host_bits_set(bytes, n, len)) {
    msg(errbuf, errbuf_size, "host bits set in prefix: %s", text);
    return -2;
  }
  if ((flags & PIA_MCAST_ONLY) && !is_multicast(fam, bytes)) {
    msg(errbuf, errbuf_size, "address is not multicast: %s", text);
    return -2;
  }
  if ((flags & PIA_UCAST_ONLY) && !hl && !parse_ipaddr_is_unicast(fam, bytes)) {
    msg(errbuf, errbuf_size, "address is not unicast: %s", text);
    return -2;
  }
  if ((flags & PIA_NO_MARTIANS) && is_martian(fam, bytes)) {
    msg(errbuf, errbuf_size, "martian address: %s", text);
    return -2;
  }
  // Outputs are written only on success; on failure the caller's buffers keep their contents,
  // apart from the flags and errbuf cleared at entry.
  memcpy(addr, bytes, size_t(n));
  if (hm)
    memcpy(mask, mbytes, 4);
  *family = fam;
  if (has_length)
    *has_length = hl;
  if (length)
    *length = len;
  if (has_mask)
    *has_mask = hm;
  return 0;
}

extern "C" int format_ipaddr(int family, const void *addr, int key_form, int has_length, int length,
                             int has_mask, const void *mask, char *dst, int dst_size) {
  if (!addr || !dst || dst_size <= 0)
    return -1;
  const uint8_t *a = static_cast<const uint8_t *>(addr);
  char buf[128];
  int n;
  if (family == ADDR_AF_INET) {
    if (key_form)
      n = snprintf(buf, sizeof buf, "%03u.%03u.%03u.%03u", a[0], a[1], a[2], a[3]);
    else
      n = snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  } else if (family == ADDR_AF_INET6) {
    if (key_form) {
      n = 0;
      for (int i = 0; i < 16; i += 2)
        n += snprintf(buf + n, sizeof buf - size_t(n), "%s%02x%02x", i ? ":" : "", a[i], a[i + 1]);
    } else {
      if (!inet_ntop(AF_INET6, a, buf, sizeof buf))
        return -1;
      n = int(strlen(buf));
    }
  } else
    return -1;
  if (has_mask && mask) {
    const uint8_t *m = static_cast<const uint8_t *>(mask);
    n += snprintf(buf + n, sizeof buf - size_t(n),
                  key_form ? "/%03u.%03u.%03u.%03u" : "/%u.%u.%u.%u", m[0], m[1], m[2], m[3]);
  } else if (has_length) {
    n += snprintf(buf + n, sizeof buf - size_t(n), key_form ? "/%03d" : "/%d", length);
  }
  // Returns the length without the NUL, or -1 (dst untouched) when the text and its NUL do not
  // fit.
  if (n >= dst_size)
    return -1;
  memcpy(dst, buf, size_t(n) + 1);
  return n;
}

// Checks the "atmvpn:" prefix only; the second argument is ignored.
extern "C" int parse_is_atmvpn(const char *text, int) {
  return text && strncmp(text, "atmvpn:", 7) == 0;
}

// Only validates 1 to 16 hex digits after the prefix; nothing is written to the byte buffer
// argument.
extern "C" int parse_atmvpn(const char *text, void *, int, char *errbuf, int errbuf_size) {
  if (!parse_is_atmvpn(text, 0)) {
    msg(errbuf, errbuf_size, "not an atm vpn address");
    return -1;
  }
  const char *p = text + 7;
  size_t n = strlen(p);
  if (n == 0 || n > 16) {
    msg(errbuf, errbuf_size, "invalid atm vpn length");
    return -1;
  }
  for (; *p; p++)
    if (hexval(*p) < 0) {
      msg(errbuf, errbuf_size, "invalid atm vpn digit '%c'", *p);
      return -1;
    }
  return 0;
}

namespace {
// Splits "g1.g2..." into hex groups; returns false on a non-hex character.
bool split_groups(const char *text, std::string_view *groups, int max, int *count) {
  // Empty groups are kept, e.g. "49..0001" gives an empty middle group for the callers' size
  // checks to reject. *count is set only on success.
  std::string_view t(text);
  int n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); i++) {
    if (i == t.size() || t[i] == '.') {
      if (n >= max)
        return false;
      groups[n++] = t.substr(start, i - start);
      start = i + 1;
    } else if (hexval(t[i]) < 0)
      return false;
  }
  *count = n;
  return true;
}
} // namespace

extern "C" int parse_is_iso_addr(const char *text) {
  if (!text)
    return 0;
  std::string_view g[32];
  int n;
  // Needs at least two groups, with a first group of 2 hex digits; 32 groups at most.
  if (!split_groups(text, g, 32, &n) || n < 2 || g[0].size() != 2)
    return 0;
  for (int i = 1; i < n; i++)
    if (g[i].size() != 4 && !(i == n - 1 && g[i].size() == 2))
      return 0;
  return 1;
}

extern "C" int parse_iso_addr(const char *text, int address_not_prefix, uint8_t *bytes, int *count,
                              uint32_t *word1, uint32_t *word2, char *errbuf, int errbuf_size) {
  if (word1)
    *word1 = 0;
  if (word2)
    *word2 = 0;
  if (!parse_is_iso_addr(text)) {
    msg(errbuf, errbuf_size, "invalid iso address: %s", text ? text : "");
    return -1;
  }
  // Hex digits are packed two per byte; the example above gives 20 digits, so 10 bytes.
  uint8_t b[64];
  int nb = 0;
  for (const char *p = text; *p; p++) {
    if (*p == '.')
      continue;
    // The 40-digit cap keeps b within 20 bytes.
    if (nb >= 40) {
      msg(errbuf, errbuf_size, "iso address too long: %s", text);
      return -1;
    }
    // An even digit starts a byte; the next shifts it left by 4 and adds its own value, so "49"
    // becomes 0x4, then 0x49.
    b[nb / 2] = uint8_t(nb % 2 ? (b[nb / 2] << 4) | hexval(*p) : hexval(*p));
    nb++;
  }
  int n = nb / 2;
  // *count is in and out: the caller's capacity on entry and the byte count on return. Without
  // count, only the 20-byte limit applies.
  int cap = count ? *count : 21;
  if (n > 20 || n > cap) {
    msg(errbuf, errbuf_size, "iso address too long: %s", text);
    return -1;
  }
  // A full address, rather than a prefix, needs at least 8 bytes.
  if (address_not_prefix && n < 8) {
    msg(errbuf, errbuf_size, "iso address too short: %s", text);
    return -1;
  }
  if (bytes)
    memcpy(bytes, b, size_t(n));
  if (count)
    *count = n;
  return 0;
}

// Prints the first byte alone, then a dot before each odd index, so 10 bytes give
// "49.0001.1921.6800.1001.00". The two word arguments are ignored.
extern "C" int format_iso_addr(const uint8_t *bytes, int count, uint32_t, uint32_t, char *dst,
                               int dst_size) {
  if (!bytes || !dst || dst_size <= 0 || count <= 0)
    return -1;
  std::string s;
  char h[4];
  snprintf(h, sizeof h, "%02x", bytes[0]);
  s = h;
  for (int i = 1; i < count; i++) {
    if (i % 2 == 1)
      s += '.';
    snprintf(h, sizeof h, "%02x", bytes[i]);
    s += h;
  }
  if (int(s.size()) >= dst_size)
    return -1;
  memcpy(dst, s.c_str(), s.size() + 1);
  return int(s.size());
}

extern "C" int parse_is_iso_sysid(const char *text) {
  if (!text)
    return 0;
  // Room for 4 groups, so a fourth group still splits and then fails the count of exactly 3; a
  // fifth fails the split itself.
  std::string_view g[4];
  int n;
  if (!split_groups(text, g, 4, &n) || n != 3)
    return 0;
  for (int i = 0; i < 3; i++)
    if (g[i].size() != 4)
      return 0;
  return 1;
}

extern "C" int parse_iso_sysid(const char *text, uint8_t *bytes, int size, char *errbuf,
                               int errbuf_size) {
  // The output needs 6 bytes: three groups of 4 hex digits.
  if (!parse_is_iso_sysid(text) || size < 6) {
    msg(errbuf, errbuf_size, "invalid iso system id: %s", text ? text : "");
    return -1;
  }
  int nb = 0;
  uint8_t b[6] = {};
  for (const char *p = text; *p; p++) {
    if (*p == '.')
      continue;
    b[nb / 2] = uint8_t(nb % 2 ? (b[nb / 2] << 4) | hexval(*p) : hexval(*p));
    nb++;
  }
  if (bytes)
    memcpy(bytes, b, 6);
  return 0;
}

extern "C" int format_iso_sysid(const uint8_t *b, char *dst, int dst_size) {
  // 14 characters plus the NUL need 15 bytes; the return value is snprintf's 14.
  if (!b || !dst || dst_size < 15)
    return -1;
  return snprintf(dst, size_t(dst_size), "%02x%02x.%02x%02x.%02x%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
}

// Accepts "xxxx.xxxx.xxxx", or six groups separated by ':' (1 or 2 hex digits each) or '-'
// (exactly 2). Bit 0 of kind permits "/len"; kinds 2 and 3 require unicast and kinds 4 and 5
// multicast.
extern "C" int parse_mac_addr(const char *text, int kind, uint8_t *addr, int *prefix_len,
                              uint8_t *flag, char *errbuf, int errbuf_size) {
  if (flag)
    *flag = 0;
  if (prefix_len)
    *prefix_len = 48;
  if (!text) {
    msg(errbuf, errbuf_size, "invalid mac address");
    return -1;
  }
  std::string_view t(text), l;
  bool has_len = false;
  if (size_t s = t.find('/'); s != std::string_view::npos) {
    l = t.substr(s + 1);
    t = t.substr(0, s);
    has_len = true;
  }
  uint8_t b[6] = {};
  bool ok = false;
  if (t.size() == 14 && t[4] == '.' && t[9] == '.') {
    ok = true;
    int nb = 0;
    for (size_t i = 0; i < t.size() && ok; i++) {
      if (i == 4 || i == 9)
        continue;
      int v = hexval(t[i]);
      if (v < 0)
        ok = false;
      else
        b[nb / 2] = uint8_t(nb % 2 ? (b[nb / 2] << 4) | v : v), nb++;
    }
  } else {
    // The separator is ':' when one appears anywhere, otherwise '-'; so "0:1:2:a:b:c" and
    // "00-11-22-33-44-55" both parse.
    char sep = t.find(':') != std::string_view::npos ? ':' : '-';
    int nb = 0;
    size_t i = 0;
    ok = true;
    while (ok && nb < 6) {
      int digits = 0, v = 0;
      // Up to three digits are read so that a 3-digit group is rejected rather than split across
      // two bytes.
      while (i < t.size() && hexval(t[i]) >= 0 && digits < 3)
        v = v * 16 + hexval(t[i++]), digits++;
      if (digits == 0 || digits > 2 || (sep == '-' && digits != 2)) {
        ok = false;
        break;
      }
      b[nb++] = uint8_t(v);
      if (nb < 6) {
        if (i >= t.size() || t[i] != sep) {
          ok = false;
          break;
        }
        i++;
      }
    }
    // Anything left after the sixth byte makes the address invalid.
    if (i != t.size())
      ok = false;
  }
  if (!ok) {
    msg(errbuf, errbuf_size, "invalid mac address '%s'", text);
    return -1;
  }
  int plen = 48;
  if (has_len) {
    // The length must be at most two digits and no more than 48; short-circuit evaluation means
    // atoi runs only after the text checks pass.
    if (!(kind & 1) || !all_digits(l) || l.size() > 2 ||
        (plen = atoi(std::string(l).c_str())) > 48) {
      msg(errbuf, errbuf_size, "invalid mac address prefix length '%s'", text);
      return -1;
    }
  }
  // The low bit of the first octet is the group bit of a MAC address.
  bool mcast = b[0] & 1;
  if ((kind == 2 || kind == 3) && mcast) {
    msg(errbuf, errbuf_size, "not a unicast mac address '%s'", text);
    return -1;
  }
  if ((kind == 4 || kind == 5) && !mcast) {
    msg(errbuf, errbuf_size, "not a multicast mac address '%s'", text);
    return -1;
  }
  if (addr)
    memcpy(addr, b, 6);
  if (prefix_len)
    *prefix_len = plen;
  if (flag)
    *flag = has_len;
  return 0;
}

extern "C" int format_mac_addr(char *dst, int dst_size, const uint8_t *a, int prefix_len,
                               uint8_t flag) {
  if (!dst || !a || dst_size <= 0)
    return -1;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                   a[5]);
  // "/len" is appended only when flag is set, mirroring what parse_mac_addr reports.
  if (flag)
    n += snprintf(buf + n, sizeof buf - size_t(n), "/%d", prefix_len);
  if (n >= dst_size)
    return -1;
  memcpy(dst, buf, size_t(n) + 1);
  return n;
}

namespace {
int parse_delim(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size, int count,
                int base, char sep) {
  if (!text || count <= 0 || count > 64) {
    msg(errbuf, errbuf_size, "invalid address");
    return -1;
  }
  const char *p = text;
  for (int i = 0; i < count; i++) {
    int digits = 0;
    unsigned v = 0;
    // Up to 4 digits are read so that an overlong group is caught; hexval also gives the value of
    // decimal digits.
    while (*p && (base == 10 ? isdigit(static_cast<unsigned char>(*p)) : hexval(*p) >= 0) &&
           digits < 4) {
      v = v * unsigned(base) + unsigned(hexval(*p));
      p++, digits++;
    }
    // Decimal groups allow 1 to 3 digits up to 255; hex groups allow 1 or 2 digits.
    if (digits == 0 || v > 255 || (base == 16 && digits > 2) || (base == 10 && digits > 3)) {
      msg(errbuf, errbuf_size, "invalid address '%s'", text);
      return -1;
    }
    bytes[i] = uint8_t(v);
    if (i < count - 1) {
      if (*p != sep) {
        msg(errbuf, errbuf_size, "invalid address '%s'", text);
        return -1;
      }
      p++;
    }
  }
  if (*p) {
    msg(errbuf, errbuf_size, "invalid address '%s'", text);
    return -1;
  }
  return 0;
}
} // namespace

extern "C" int parse_delim_dec_addr(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size,
                                    int count) {
  return parse_delim(text, bytes, errbuf, errbuf_size, count, 10, '.');
}
extern "C" int parse_delim_hex_addr(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size,
                                    int count) {
  return parse_delim(text, bytes, errbuf, errbuf_size, count, 16, ':');
}

extern "C" int format_delim_addr(char *dst, int dst_size, const uint8_t *bytes, int delim,
                                 int count, int fmt) {
  if (!dst || !bytes || dst_size <= 0)
    return -1;
  std::string s;
  char b[8];
  for (int i = 0; i < count; i++) {
    if (i)
      s += char(delim);
    // fmt 'x' prints two hex digits per byte, any other value prints decimal. A count of 0 or less
    // gives "" and returns 0.
    snprintf(b, sizeof b, fmt == 'x' ? "%02x" : "%u", bytes[i]);
    s += b;
  }
  if (int(s.size()) >= dst_size)
    return -1;
  memcpy(dst, s.c_str(), s.size() + 1);
  return int(s.size());
}

extern "C" int parse_esi(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size, int) {
  // An ESI is 10 colon-separated hex bytes; the last argument is ignored.
  return parse_delim(text, bytes, errbuf, errbuf_size, 10, 16, ':');
}

extern "C" int format_esi(char *dst, int dst_size, const uint8_t *bytes) {
  return format_delim_addr(dst, dst_size, bytes, ':', 10, 'x');
}
