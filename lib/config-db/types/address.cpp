// IP addresses, prefixes and host names. Text types keep the canonical text
// (IPv6 typed as text keeps the user's form, lower-cased, with the length
// appended for prefix types); the IPv4 prefix types keep address and netmask.
// Host names resolve through the C library with a short resolver budget.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <resolv.h>

#include <string>

#include "addr.h"
#include "conv_util.h"

using namespace tavix::varnel;

namespace {

// Merges the node's flags with those of the node it references, then maps them onto parse bits.
// DNF_UNICAST_ONLY replaces everything with 0x800 alone; the others add 0x8, 0x100 or 0x400 to pf.
// For example, pf 0x11 with DNF_ALLOW_MASK gives 0x19.
uint32_t node_parse_flags(const ddl_node_t *node, uint32_t pf) {
  if (!node)
    return pf;
  uint64_t f = node->dn_flags;
  if (node->dn_ref)
    if (const ddl_node_t *r = ddl_node_ref(node))
      f |= r->dn_flags;
  if (f & DNF_UNICAST_ONLY)
    return 0x800;
  if (f & DNF_ALLOW_MASK)
    pf |= 0x8;
  if (f & DNF_MULTICAST_ONLY)
    pf |= 0x100;
  if (f & DNF_DISALLOW_MARTIANS)
    pf |= 0x400;
  return pf;
}

// Accepts letters, digits, '-', '.' and '_' in any order and rejects empty text; this checks
// characters only, not the layout of labels.
bool hostname_chars(const char *t) {
  if (!*t)
    return false;
  for (; *t; t++)
    if (!isalnum(static_cast<unsigned char>(*t)) && *t != '-' && *t != '.' && *t != '_')
      return false;
  return true;
}

// The eight bytes of w with each ASCII capital turned into its small letter;
// every other byte is kept.
inline uint64_t lower8(uint64_t w) {
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  // Each byte's low seven bits plus 0x3f or 0x25 stays below 0x100, so no
  // byte carries into the next.
  uint64_t low7 = w & ~high;
  uint64_t from_a = low7 + ones * (0x80 - 'A'); // high bit: at least 'A'
  uint64_t past_z = low7 + ones * (0x7f - 'Z'); // high bit: beyond 'Z'
  // Worked bytes: 'A' (0x41) gives 0x80 in from_a and 0x66 in past_z, so it is a capital and
  // becomes 0x61. '[' (0x5b) gives 0x80 in past_z and stays. Bytes of 0x80 or more are excluded by
  // ~w.
  uint64_t capital = from_a & ~past_z & ~w & high;
  return w | (capital >> 2); // 0x80 >> 2 is the case bit 0x20
}

// n bytes of src into dst, capitals lower-cased; eight bytes at a time, the
// last eight (overlapping, which lower-casing again leaves alike) for a tail.
void lower_copy(char *dst, const char *src, size_t n) {
  // Short text is handled byte by byte; unsigned(c - 'A') < 26 holds only for 'A' to 'Z'.
  if (n < 8) {
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(src[i]);
      dst[i] = char(unsigned(c - 'A') < 26u ? c + ('a' - 'A') : c);
    }
    return;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    memcpy(&w, src + i, 8);
    w = lower8(w);
    memcpy(dst + i, &w, 8);
  }
  // Tail example: with n = 11 the loop covers bytes 0 to 7 and this step redoes bytes 3 to 10.
  if (n % 8) {
    memcpy(&w, src + n - 8, 8);
    w = lower8(w);
    memcpy(dst + n - 8, &w, 8);
  }
}

// Returns 0 with canonical text in dst, or 1 when formatting fails or the result and its
// terminator do not fit. IPv4, key form or a missing source are rebuilt by format_ipaddr, while
// other IPv6 text keeps the user's spelling, lower-cased.
int canonicalize(int family, char *dst, int dst_size, uint32_t flags, const char *source,
                 const uint8_t *addr, const uint8_t *mask, uint32_t pf, int has_length, int length,
                 int has_mask) {
  // A prefix type (pf bit 0x1) with neither length nor mask written gets a length anyway, unless
  // bit 0x40 is set.
  if (!has_length && !has_mask && (pf & 0x1) && !(pf & 0x40))
    has_length = 1;
  char out[160];
  size_t n;
  if (family == ADDR_AF_INET || (flags & DTF_KEY) || !source) {
    int w = format_ipaddr(family, addr, (flags & DTF_KEY) ? 1 : 0, has_length, length, has_mask,
                          mask, out, sizeof out);
    if (w < 0)
      return 1;
    n = size_t(w);
    // Lower-cased in place; lower_copy works with dst equal to src.
    lower_copy(out, out, n);
  } else {
    // The text as written (up to its length when one is added back),
    // lower-cased while it is copied.
    n = strlen(source);
    // A written "/length" is cut off and the parsed length appended instead, so "FE80::1/64"
    // becomes "fe80::1/64".
    if (has_length)
      if (const char *slash = static_cast<const char *>(memchr(source, '/', n)))
        n = size_t(slash - source);
    // Sixteen bytes are kept free for the '/' and the length digits, and longer text is refused
    // with 1.
    if (n >= sizeof out - 16)
      return 1;
    // Without a length to add back or a trace to write, a text that fits
    // goes straight into a destination apart from it.
    uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(source);
    // n < dst_size leaves room for the terminator, and the two range checks reject an overlap in
    // either direction.
    if (!has_length && dst && int(n) < dst_size && !debug_on(kDebugType) &&
        (d + n < s || s + n < d)) {
      lower_copy(dst, source, n);
      dst[n] = 0;
      return 0;
    }
    lower_copy(out, source, n);
    if (has_length)
      n += size_t(snprintf(out + n, sizeof out - n, "%c%lu", '/', (unsigned long)length));
    out[n] = 0;
  }
  if (debug_on(kDebugType))
    tavs_dbgout("%s: %s -> %s", "ddl_canonicalize_ipaddr", source ? source : "", out);
  // The text needs n characters plus the terminator, so n equal to dst_size fails.
  if (!dst || int(n) >= dst_size)
    return 1;
  memcpy(dst, out, n + 1);
  return 0;
}

// gethostbyname2 with the resolver's retransmission budget cut to 1 s x 4.
struct hostent *lookup(const char *name, int family) {
  // res_init runs only when the resolver is not yet initialised. The previous retrans and retry
  // are restored afterwards, so other lookups keep their settings.
  if (!(_res.options & RES_INIT))
    res_init();
  int retrans = _res.retrans, retry = _res.retry;
  _res.retrans = 1;
  _res.retry = 4;
  struct hostent *h = gethostbyname2(name, family == ADDR_AF_INET6 ? AF_INET6 : AF_INET);
  _res.retrans = retrans;
  _res.retry = retry;
  return h;
}

// Resolves the name and checks only its first address against the multicast (0x100) or unicast
// (0x800) demand. It then formats the address from its bytes with the full width as length, so a
// prefix type without bit 0x40 gets "/32" or "/128" appended.
int resolve(char *dst, int dst_size, uint32_t flags, int family, const char *name, uint32_t pf,
            char *errbuf, int errbuf_size) {
  if (!name || !*name) {
    errf(errbuf, errbuf_size, "no name provided");
    return 1;
  }
  struct hostent *h = lookup(name, family);
  if (!h) {
    // With DTF_KEEP_NAME a name that does not resolve is stored as typed instead of failing.
    if (flags & DTF_KEEP_NAME)
      return copy_text(dst, dst_size, name, errbuf, errbuf_size);
    errf(errbuf, errbuf_size, "could not resolve name: %s", name);
    return 1;
  }
  if (!h->h_addr_list || !h->h_addr_list[0]) {
    errf(errbuf, errbuf_size, "no address information available for %s", name);
    return 1;
  }
  const uint8_t *a = reinterpret_cast<const uint8_t *>(h->h_addr_list[0]);
  int fam = h->h_addrtype == AF_INET6 ? ADDR_AF_INET6 : h->h_addrtype == AF_INET ? ADDR_AF_INET : 0;
  // IPv6 multicast addresses start with 0xff; IPv4 multicast has a first byte from 0xe0 to 0xef.
  if (fam == ADDR_AF_INET6 && (pf & 0x100) && a[0] != 0xff) {
    errf(errbuf, errbuf_size, "resolved IPv6 address not multicast for: %s", name);
    return 1;
  }
  if (fam == ADDR_AF_INET && (pf & 0x100) && (a[0] & 0xf0) != 0xe0) {
    errf(errbuf, errbuf_size, "resolved address not multicast for: %s", name);
    return 1;
  }
  if ((pf & 0x800) && !parse_ipaddr_is_unicast(fam, a)) {
    errf(errbuf, errbuf_size, "resolved address not unicast for: %s", name);
    return 1;
  }
  int len = fam == ADDR_AF_INET6 ? 128 : fam == ADDR_AF_INET ? 32 : 0;
  return canonicalize(fam, dst, dst_size, flags, nullptr, a, nullptr, pf, 0, len, 0);
}

// Tries the forms in order: ATM VPN, ISO system id and ISO address or prefix (each stored as
// typed), then IP text, then an interface name when allowed, then a host name kept or resolved.
// Returns 0 on success, 1 otherwise.
int address_parse(ddl_node_t *node, void *dst, int dst_size, uint32_t *flagp, const char *text,
                  char *errbuf, int errbuf_size, int family, uint32_t pf, uint32_t if_pf,
                  bool if_allowed) {
  errclear(errbuf, errbuf_size);
  if (!text)
    return 1;
  uint32_t flags = flagp ? *flagp : 0;
  pf = node_parse_flags(node, pf);
  char *d = static_cast<char *>(dst);
  if (node_has(node, DNF_ALLOW_ATMVPN) &&
      parse_is_atmvpn(text, ddl_node_flag(node, DNF_MULTICAST_ONLY) ? 0x100 : 0)) {
    if (!errbuf)
      return 1;
    if (parse_atmvpn(text, nullptr, 0, errbuf, errbuf_size)) {
      errf(errbuf, errbuf_size, "invalid atm vpn address: %s", text);
      return 1;
    }
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  }
  if (node_has(node, DNF_ALLOW_ISO_SYSID) && parse_is_iso_sysid(text)) {
    if (parse_iso_sysid(text, nullptr, 6, errbuf, errbuf_size))
      return 1;
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  }
  if (node_has(node, DNF_ALLOW_ISO_ADDR | DNF_ALLOW_ISO_PREFIX) && parse_is_iso_addr(text)) {
    if (parse_iso_addr(text, ddl_node_flag(node, DNF_ALLOW_ISO_ADDR), nullptr, nullptr, nullptr,
                       nullptr, errbuf, errbuf_size))
      return 1;
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  }
  int fam = family, hl = 0, len = 0, hm = 0;
  uint8_t a[16], m[16];
  // 0 means parsed and -2 a definite failure; any other value lets the text be tried as an
  // interface or a host name, and only -1 gets the generic message below.
  int rc = parse_ipaddr(&fam, text, pf, a, 16, &hl, &len, &hm, m, 16, errbuf, errbuf_size);
  if (rc == -2)
    return 1;
  if (rc == 0) {
    if (canonicalize(fam, d, dst_size, flags, text, a, m, pf, hl, len, hm)) {
      errf(errbuf, errbuf_size, "value does not fit its destination");
      return 1;
    }
    return 0;
  }
  if (if_allowed &&
      ddl_type_interface(node, d, dst_size, flagp, text, errbuf, errbuf_size, if_pf, 0) == 0)
    return 0;
  // With pf bit 0x2 or 0x80 the text must be an address; no name is tried. Those bits appear in
  // the mandatory and only variants.
  if (pf & (0x2 | 0x80))
    return 1;
  if (!hostname_chars(text)) {
    if (rc == -1)
      errf(errbuf, errbuf_size,
           if_allowed ? "invalid ip address, interface name or hostname: %s"
                      : "invalid ip address or hostname: %s",
           text);
    return 1;
  }
  if (family == ADDR_AF_INET6) {
    int f4 = ADDR_AF_INET;
    if (parse_ipaddr(&f4, text, 0, a, 16, &hl, &len, &hm, m, 16, nullptr, 0) == 0) {
      errf(errbuf, errbuf_size, "invalid ipv6 address : %s", text);
      return 1;
    }
  }
  // Under DTF_NO_RESOLVE a name is only checked for length and stored as typed.
  if (flags & DTF_NO_RESOLVE) {
    if (ddl_type_check_length(node, text, errbuf, errbuf_size))
      return 1;
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  }
  // Family 0 tries IPv4 first and IPv6 only if that fails; a fixed family tries just its own.
  int rfam = family ? family : ADDR_AF_INET;
  rc = resolve(d, dst_size, flags, rfam, text, pf, errbuf, errbuf_size);
  if (rc && family == 0)
    rc = resolve(d, dst_size, flags, ADDR_AF_INET6, text, pf, errbuf, errbuf_size);
  return rc;
}

// Gives the destination length: base, raised to the text length plus its terminator when the name
// will be stored unresolved. With base 32, a 40-character name under DTF_NO_RESOLVE gives 41.
int text_from_length(const char *text, uint32_t *flags, int *len, int base) {
  if (!len)
    return 1;
  int l = base;
  if (text && flags && (*flags & DTF_NO_RESOLVE) && int(strlen(text)) + 1 > l)
    l = int(strlen(text)) + 1;
  *len = l;
  return 0;
}

} // namespace

// Defines a length entry and a parse entry for each address type; all of them pass 0x220 as the
// interface parse flags.
#define ADDR_CONV(sfx, FAM, PF, LEN, IFOK)                                                         \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *text, uint32_t *flags,       \
                                            int *len) {                                            \
    return text_from_length(text, flags, len, LEN);                                                \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *node, void *dst, int dst_size,             \
                                            uint32_t *flags, const char *text, char *errbuf,       \
                                            int errbuf_size) {                                     \
    return address_parse(node, dst, dst_size, flags, text, errbuf, errbuf_size, FAM, PF, 0x220,    \
                         IFOK);                                                                    \
  }
// In PF, bit 0x1 appends a length when none is typed, 0x40 suppresses that, and 0x2 or 0x80 rule
// out host names.
ADDR_CONV(ipv4addr, ADDR_AF_INET, 0x0, 32, false)
ADDR_CONV(areaid, ADDR_AF_INET, 0x20, 32, false)
ADDR_CONV(ipv6addr, ADDR_AF_INET6, 0x0, 92, false)
ADDR_CONV(ipv6prefix, ADDR_AF_INET6, 0x11, 92, false)
ADDR_CONV(ipv6prefix_mandatory, ADDR_AF_INET6, 0x13, 92, false)
ADDR_CONV(ipv6prefix_optional, ADDR_AF_INET6, 0x51, 92, false)
ADDR_CONV(ipv6prefix_only, ADDR_AF_INET6, 0x91, 92, false)
ADDR_CONV(ipaddr, 0, 0x0, 92, false)
ADDR_CONV(ipprefix, 0, 0x11, 92, false)
ADDR_CONV(ipprefix_mandatory, 0, 0x13, 92, false)
ADDR_CONV(ipprefix_optional, 0, 0x51, 92, false)
ADDR_CONV(ipprefix_only, 0, 0x91, 92, false)
ADDR_CONV(ipv6addr_or_interface, ADDR_AF_INET6, 0x0, 92, true)
ADDR_CONV(ipaddr_or_interface, 0, 0x0, 92, true)

// Never below 60: the interface alternative needs room for a long name.
extern "C" int ddl_type_from_length_ipv4addr_or_interface(ddl_node_t *, const char *text,
                                                          uint32_t *flags, int *len) {
  return text_from_length(text, flags, len, 60);
}
extern "C" int ddl_type_from_string_ipv4addr_or_interface(ddl_node_t *node, void *dst, int dst_size,
                                                          uint32_t *flags, const char *text,
                                                          char *errbuf, int errbuf_size) {
  return address_parse(node, dst, dst_size, flags, text, errbuf, errbuf_size, ADDR_AF_INET, 0,
                       0x220, true);
}

// Under ddl_nores_is_set the length is exactly the text plus its terminator, or 0 without text.
extern "C" int ddl_type_from_length_hostname(ddl_node_t *, const char *text, uint32_t *flags,
                                             int *len) {
  if (!len)
    return 1;
  if (ddl_nores_is_set()) {
    *len = text ? int(strlen(text)) + 1 : 0;
    return 0;
  }
  return text_from_length(text, flags, len, 92);
}

extern "C" int ddl_type_from_string_hostname(ddl_node_t *node, void *dst, int dst_size,
                                             uint32_t *flags, const char *text, char *errbuf,
                                             int errbuf_size) {
  // Under ddl_nores_is_set a host name is only length-checked and copied, never parsed or
  // resolved.
  if (ddl_nores_is_set()) {
    if (!text || ddl_type_check_length(node, text, errbuf, errbuf_size))
      return 1;
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  }
  return address_parse(node, dst, dst_size, flags, text, errbuf, errbuf_size, 0, 0, 0, false);
}

// ---- IPv4 prefixes kept as address and netmask ---------------------------

namespace {
// Host-order netmask with len leading ones: 24 gives 0xffffff00, 0 or less gives 0, and 32 or more
// gives all ones, which also keeps the shift below 32.
uint32_t mask_of(int len) {
  return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~0u << (32 - len);
}

// Writes an 8-byte ddl_ipprefix_t of address and mask rather than text, and an out_size below 8
// fails.
int ipv4prefix_parse(ddl_node_t *node, void *out, int out_size, uint32_t *flagp, const char *text,
                     char *errbuf, int errbuf_size, uint32_t pf) {
  if (out_size < 8 || !out || !text)
    return 1;
  errclear(errbuf, errbuf_size);
  uint32_t flags = flagp ? *flagp : 0;
  pf = node_parse_flags(node, pf);
  int fam = ADDR_AF_INET, hl = 0, len = 0, hm = 0;
  uint8_t a[16], m[16];
  ddl_ipprefix_t v = {0, 0};
  int rc = parse_ipaddr(&fam, text, pf, a, 16, &hl, &len, &hm, m, 16, errbuf, errbuf_size);
  if (rc == -2)
    return 1;
  if (rc != 0) {
    if (pf & (0x2 | 0x80))
      return 1;
    if (!hostname_chars(text)) {
      if (rc == -1)
        errf(errbuf, errbuf_size, "invalid ip address or hostname: %s", text);
      return 1;
    }
    // Under DTF_NO_RESOLVE a valid name is accepted but stored as address 0 with mask 0.
    if (!(flags & DTF_NO_RESOLVE)) {
      struct hostent *h = lookup(text, ADDR_AF_INET);
      if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
        errf(errbuf, errbuf_size, "could not resolve name: %s", text);
        return 1;
      }
      // The first resolved address is taken, with a full host mask.
      memcpy(&v.ip_addr, h->h_addr_list[0], 4);
      v.ip_mask = 0xffffffffu;
    }
    memcpy(out, &v, 8);
    return 0;
  }
  memcpy(&v.ip_addr, a, 4);
  if (!hl && !hm && (pf & 0x1) && !(pf & 0x40))
    hl = 1;
  if (hm)
    memcpy(&v.ip_mask, m, 4);
  else if (hl) {
    // A multicast-only node refuses lengths of 3 bits or fewer.
    if (ddl_node_flag(node, DNF_MULTICAST_ONLY) && len <= 3) {
      errf(errbuf, errbuf_size, "multicast prefix length must be at least %d bits: %s", 4, text);
      return 1;
    }
    // htonl puts the mask in network order like the address, so /24 stores the bytes ff ff ff 00.
    v.ip_mask = htonl(mask_of(len));
  } else
    v.ip_mask = 0xffffffffu;
  memcpy(out, &v, 8);
  return 0;
}
} // namespace

extern "C" int ddl_type_from_length_ipv4prefix(ddl_node_t *, const char *, uint32_t *, int *len) {
  if (!len)
    return 1;
  *len = 8;
  return 0;
}

#define V4PREFIX(sfx, PF)                                                                          \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *node, void *dst, int dst_size,             \
                                            uint32_t *flags, const char *text, char *errbuf,       \
                                            int errbuf_size) {                                     \
    return ipv4prefix_parse(node, dst, dst_size, flags, text, errbuf, errbuf_size, PF);            \
  }
V4PREFIX(ipv4prefix, 0x211)
V4PREFIX(ipv4prefix_mandatory, 0x13)
V4PREFIX(ipv4prefix_optional, 0x251)
V4PREFIX(ipv4prefix_only, 0x291)

extern "C" int ddl_type_to_length_ipv4prefix(ddl_node_t *, const void *value, int *len, uint32_t) {
  if (!value || !len)
    return 1;
  *len = 32;
  return 0;
}

extern "C" int ddl_type_to_string_ipv4prefix(ddl_node_t *, const void *value, char *dst,
                                             int dst_size, uint32_t flags) {
  if (!value || !dst || dst_size <= 0)
    return 1;
  ddl_ipprefix_t v;
  memcpy(&v, value, 8);
  uint32_t m = ntohl(v.ip_mask);
  int ones = 0;
  // Counts the leading ones, and the mask is contiguous only if it equals mask_of of that count.
  // 0xffffff00 gives 24 and prints as a length; 0xff00ff00 gives 8, differs from 0xff000000 and
  // prints as a mask.
  while (ones < 32 && (m & (0x80000000u >> ones)))
    ones++;
  bool contiguous = mask_of(ones) == m;
  return format_ipaddr(ADDR_AF_INET, &v.ip_addr, (flags & DTF_KEY) ? 1 : 0, contiguous, ones,
                       !contiguous, &v.ip_mask, dst, dst_size) < 0;
}

// For the listed type numbers, rewrites text in place as its network prefix: host bits past the
// length are cleared, and the full width is used when no length was given. Returns 0 after a
// rewrite, and the type unchanged when it is not listed, does not parse or does not fit.
extern "C" int ddl_ip2ipprefix(int type, char *text, int size) {
  static const int kTypes[] = {18, 26, 27, 43, 44, 45, 49, 50, 51};
  bool ok = false;
  for (int t : kTypes)
    ok |= t == type;
  if (!ok || !text)
    return type;
  int fam = 0, hl = 0, len = 0, hm = 0;
  uint8_t a[16], m[16];
  char err[128];
  if (parse_ipaddr(&fam, text, 0x1, a, 16, &hl, &len, &hm, m, 16, err, sizeof err))
    return type ? type : 1;
  int width = fam == ADDR_AF_INET ? 32 : 128;
  if (!hl)
    len = width;
  // Clears bit i counted from the top of byte 0: i = 12 clears 0x08 in a[1].
  for (int i = len; i < width; i++)
    a[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  char out[128];
  // The result and its terminator must fit in size; otherwise text is left as it was.
  if (format_ipaddr(fam, a, 0, 1, len, 0, nullptr, out, sizeof out) < 0 || int(strlen(out)) >= size)
    return type;
  memcpy(text, out, strlen(out) + 1);
  return 0;
}
