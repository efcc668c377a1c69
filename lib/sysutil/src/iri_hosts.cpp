// Internal host tables, TNP addresses and "/etc/tnp.hosts", guest-domain ids
// and ISO address text. The tables are writable static data: each row's names
// are split in place the first time a search meets the row, and nothing on
// these paths allocates.
#include "iri_hosts.h"

#include "compat.h"
#include "sysctl_store.h"
#include "sysroot.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "iri_hosts_table.inc"

namespace {

// Cached chassis switch. It stays -1 until a sysctl read succeeds with a full int, so a failed
// read is retried on the next call.
int g_virtual_chassis = -1;
// Guest-domain id, valid only once g_psdid_read is set; a failed read leaves both untouched.
int g_psdid;
bool g_psdid_read;
// Result buffers of iso_addr and iso_ntoa. Each call overwrites the previous answer, so callers
// copy what they keep.
struct iso_addr g_iso;
char g_iso_text[64];

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Converts the whole text as an unsigned number in C notation.
bool whole_number(const char *s, unsigned long &v) {
  // Empty text is rejected here because strtoul would return 0 and leave end on the terminator,
  // which would pass the check below. Trailing characters and overflow (errno ERANGE) also fail.
  if (*s == '\0')
    return false;
  char *end;
  errno = 0;
  v = std::strtoul(s, &end, 0);
  return *end == '\0' && errno == 0;
}

// "tnp:" in any case and a number in C notation that begins with a digit and
// fills the rest of the field.
bool tnp_field(const char *f, uint32_t &addr) {
  unsigned long v;
  // Example: "TNP:0x10" gives 16, while "tnp:" alone, "tnp:-1" and "tnp:12ab" fail. Values beyond
  // 32 bits fail before the narrowing below.
  if (strncasecmp(f, "tnp:", 4) != 0 || !std::isdigit(static_cast<unsigned char>(f[4])) ||
      !whole_number(f + 4, v) || v > 0xffffffffUL)
    return false;
  addr = static_cast<uint32_t>(v);
  return true;
}

// The fourteen-byte cluster context the kernel publishes.
unsigned char g_cluster[14];

} // namespace

extern "C" int __nmchassis_is_virtual_chassis(void) {
  // The answer is 1 only when the sysctl reported a positive int; anything else, including a
  // failed read, answers 0.
  if (g_virtual_chassis < 0) {
    int v;
    size_t len = sizeof v;
    if (sysctlbyname("hw.re.mc_virtual_chassis", &v, &len, nullptr, 0) == 0 && len == sizeof v)
      g_virtual_chassis = v;
  }
  return g_virtual_chassis > 0 ? 1 : 0;
}

extern "C" int nmchassis_is_virtual_chassis(void)
    __attribute__((weak, alias("__nmchassis_is_virtual_chassis")));

// Splits the row's blank-separated names in place. The first name becomes ih_name and each
// following one an alias, at most eight alias slots. The list ends with an entry pointing at the
// empty tail of the text, and once ih_name is set the row counts as split.
extern "C" void iri_hostent_init(iri_hostent_t *row) {
  row->ih_name = row->ih_names;
  bool lcc = starts_with(row->ih_names, "lcc");
  bool swapped = false;
  char *p = row->ih_names;
  for (int i = 0;; i++) {
    while (*p != '\0' && !is_blank(*p))
      p++;
    if (is_blank(*p)) {
      *p++ = '\0';
      while (is_blank(*p))
        p++;
    }
    row->ih_aliases[i] = p;
    // In a virtual chassis the member name leads: "lcc3-re0 member3-re0"
    // reads as "member3-re0" with the alias "lcc3-re0".
    if (lcc && !swapped && *p != '\0' && starts_with(p, "member") &&
        nmchassis_is_virtual_chassis() == 1) {
      // The swap happens at most once per row. The lcc name moves into this alias slot, and the
      // next round scans on past the member name.
      row->ih_aliases[i] = row->ih_name;
      row->ih_name = p;
      swapped = true;
    }
    // Example: "a b" gives the name "a" and the aliases "b" and "". The loop also stops after the
    // eighth alias slot.
    if (i == 7 || *p == '\0')
      break;
  }
}

// Resolves a name made of key plus an optional decimal suffix. "node" searches /etc/tnp.hosts for
// "node" with index 0, and "node1" searches for "node" with index 2 (suffix plus one). Any other
// suffix answers 0, and the cluster context read afterwards shapes the answer.
extern "C" uint32_t tnp_hosts_lookup(const char *name, const char *key) {
  size_t klen = std::strlen(key);
  if (std::strncmp(name, key, klen) != 0)
    return 0;
  const char *rest = name + klen;
  unsigned long index = 0;
  if (*rest != '\0') {
    for (const char *q = rest; *q; q++)
      if (!std::isdigit(static_cast<unsigned char>(*q)))
        return 0;
    errno = 0;
    index = std::strtoul(rest, nullptr, 10) + 1;
    if (errno != 0)
      return 0;
  }
  std::string path = tavix::sysroot_path("/etc/tnp.hosts");
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    h_errno = HOST_NOT_FOUND;
    return 0;
  }
  char line[1025];
  uint32_t found = 0;
  bool matched = false;
  // h_errno stays HOST_NOT_FOUND when no line parses. Each parsed line sets 0, and a miss resets
  // it after the loop.
  h_errno = HOST_NOT_FOUND;
  while (!matched && std::fgets(line, sizeof line, f) != nullptr) {
    // A line longer than the buffer continues in the next read; only its
    // first 1024 characters count, so drop the rest.
    if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (char *hash = std::strchr(line, '#'))
      *hash = '\0';
    line[std::strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    char *addr = strtok_r(line, " \t", &save);
    char *host = addr != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (host == nullptr)
      continue;
    // At most three aliases are read per line, stopping early once the names would pass 1024 bytes
    // in all.
    const char *aliases[3] = {};
    size_t used = std::strlen(host) + 1;
    for (int i = 0; i < 3; i++) {
      char *a = strtok_r(nullptr, " \t", &save);
      if (a == nullptr || used + std::strlen(a) + 1 > 1024)
        break;
      used += std::strlen(a) + 1;
      aliases[i] = a;
    }
    uint32_t a;
    // A line whose first field is not a valid tnp: address ends the whole search with 0, even if a
    // later line would match.
    if (!tnp_field(addr, a)) {
      h_errno = HOST_NOT_FOUND;
      std::fclose(f);
      return 0;
    }
    h_errno = 0;
    // Host and aliases compare without regard to case. The first matching line wins, since the
    // loop stops on matched.
    if (strcasecmp(host, key) == 0)
      matched = true;
    for (const char *al : aliases)
      if (al != nullptr && strcasecmp(al, key) == 0)
        matched = true;
    if (matched)
      found = a;
  }
  std::fclose(f);
  if (!matched) {
    h_errno = HOST_NOT_FOUND;
    return 0;
  }
  size_t len = sizeof g_cluster;
  bool ok = sysctlbyname("hw.re.mcluster_context", g_cluster, &len, nullptr, 0) == 0;
  if (!ok) {
    std::memset(g_cluster, 0, sizeof g_cluster);
    g_cluster[5] = 1;
  }
  // Example in a cluster: found 5, index 2 and context byte 0 equal to 3 give 5 | 2<<24 | 3<<20 =
  // 0x02300005. Without an index, the chassis comes from context byte 1, and a chassis above 2
  // answers 0.
  if (ok && g_cluster[0] != 0) {
    unsigned long chassis = index != 0 ? index : g_cluster[1];
    if (chassis > 2)
      return 0;
    return (found & 0x3f) | ((chassis & 0x3f) << 24) | ((g_cluster[0] & 0xfu) << 20);
  }
  // Outside a cluster, or when the context cannot be read, only the bare key answers, with the low
  // six bits of its address.
  return index != 0 ? 0 : found & 0x3f;
}

// Tries three forms in order. First, a whole number starting with a digit is taken as is. Next
// come the "trivd" and "node" names in /etc/tnp.hosts. Last, "pfpcN" or "fpcN" map to N+2 for N up
// to 7, so "fpc3" gives 5 and "fpc8" gives 0.
extern "C" uint32_t gethosttnpbyname(const char *name) {
  unsigned long v;
  if (name == nullptr)
    return 0;
  if (std::isdigit(static_cast<unsigned char>(name[0])) && whole_number(name, v))
    return static_cast<uint32_t>(v);
  for (const char *key : {"trivd", "node"})
    if (uint32_t a = tnp_hosts_lookup(name, key))
      return a;
  for (const char *prefix : {"pfpc", "fpc"}) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) == 0 && std::isdigit(static_cast<unsigned char>(name[n])) &&
        whole_number(name + n, v))
      return v <= 7 ? static_cast<uint32_t>(v + 2) : 0;
  }
  return 0;
}

extern "C" int tnp_ntop(const void *addr, char *buf, size_t size) {
  // Prints only the first byte, as a signed decimal. The return value is snprintf's, the length
  // the text would need.
  return std::snprintf(buf, size, "%d", static_cast<int>(*static_cast<const signed char *>(addr)));
}

extern "C" int get_psdid(void) {
  // Only a successful read is cached. A failed one logs a warning, returns 0 and is retried on the
  // next call; the answer is the low eight bits.
  if (!g_psdid_read) {
    int v;
    size_t len = sizeof v;
    if (sysctlbyname("hw.re.sd_psd_id", &v, &len, nullptr, 0) != 0) {
      syslog(LOG_WARNING, "%s: error (%d)", "tnp_get_psdid_internal", errno);
      return 0;
    }
    g_psdid = v;
    g_psdid_read = true;
  }
  return g_psdid & 0xff;
}

// Writes a guest-domain id into an address of the family, in place. Id 0 is applied only when
// force is nonzero, and it then clears the id.
extern "C" void set_psdid(void *addr, int id, int family, int force) {
  if (id == 0 && force == 0)
    return;
  auto *b = static_cast<uint8_t *>(addr);
  switch (family) {
  case AF_TNP: {
    uint32_t a;
    std::memcpy(&a, addr, 4);
    uint32_t c = (a & 0x3f000000u) == 0x1f000000u ? 0x1f000000u : 0x3e000000u;
    // Keeps bits 16-23 and the low six bits, puts the id's low five bits at bits 8-12 and adds the
    // chosen top prefix. Example: 0x1f230005 with id 3 becomes 0x1f230305.
    a = (a & 0x00ff0000u) | ((static_cast<uint32_t>(id) & 0x1f) << 8) | (a & 0x3f) | c;
    std::memcpy(addr, &a, 4);
    break;
  }
  case AF_INET:
    if ((b[0] & 63) == 62) {
      b[0] = 190;
      b[1] = 0;
      b[2] = static_cast<uint8_t>(id & 31);
      b[3] &= 63;
    }
    break;
  case AF_INET6:
    // The same rule applies to bytes 11 to 14 of an IPv6 address.
    if ((b[11] & 63) == 62) {
      b[11] = 190;
      b[12] = 0;
      b[13] = static_cast<uint8_t>(id & 31);
      b[14] &= 63;
    }
    break;
  default:
    break;
  }
}

// Turns a guest-domain name into a template: "gnf2-re0" gives dst "gnf%d-re0", *idp 2 and return
// 0. The number after the first three characters must lie in 1..10; any other name returns 1 with
// *idp left 0. A "gnf" name without room in dst also returns 1.
extern "C" int getpsdprefixfromname(const char *name, char *dst, size_t size, int *idp) {
  if (idp == nullptr)
    return 1;
  *idp = 0;
  if (name == nullptr)
    return 1;
  const char *prefix;
  if (std::strstr(name, "gnf") != nullptr) {
    if (dst == nullptr || size == 0)
      return 1;
    prefix = "gnf";
  } else if (std::strstr(name, "vsd") != nullptr && dst != nullptr && size != 0) {
    prefix = "vsd";
  } else {
    return 1;
  }
  if (std::strlen(name) < 3)
    return 1;
  const char *num = name + 3;
  char *end;
  unsigned long v = std::strtoul(num, &end, 0);
  if (end == num || static_cast<int>(v) < 0 || v < 1 || v > 10)
    return 1;
  std::snprintf(dst, size, "%s%s%s", prefix, "%d", end);
  *idp = static_cast<int>(v);
  return 0;
}

// Parses hex text into the shared result. "47.0005" gives 47 00 05 with length 3, and "4.7" gives
// 04 07, since a lone digit before a separator makes its own byte. At most 20 bytes are kept.
extern "C" struct iso_addr *iso_addr(const char *text) {
  // Hex digit pairs; any other character ends the current byte.
  std::memset(&g_iso, 0, sizeof g_iso);
  int n = 0, half = 0, byte = 0;
  for (const char *p = text; *p != '\0' && n < 20; p++) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else {
      if (half) {
        g_iso.isoa_genaddr[n++] = static_cast<uint8_t>(byte);
        half = 0;
      }
      byte = 0;
      continue;
    }
    byte = byte * 16 + d;
    if (++half == 2) {
      g_iso.isoa_genaddr[n++] = static_cast<uint8_t>(byte);
      half = 0;
      byte = 0;
    }
  }
  if (half && n < 20)
    g_iso.isoa_genaddr[n++] = static_cast<uint8_t>(byte);
  g_iso.isoa_len = static_cast<uint8_t>(n);
  return &g_iso;
}

// Writes up to 20 bytes as hex, with a dot after each odd-numbered byte but the last, so 47 00 05
// reads "47.0005". That is fifty characters at most, within the 64-byte buffer.
extern "C" char *iso_ntoa(const struct iso_addr *addr) {
  static const char kHex[] = "0123456789abcdef";
  char *o = g_iso_text;
  int len = addr->isoa_len > 20 ? 20 : addr->isoa_len;
  for (int i = 1; i <= len; i++) {
    uint8_t b = addr->isoa_genaddr[i - 1];
    *o++ = kHex[b >> 4];
    *o++ = kHex[b & 15];
    if ((i & 1) && i != len)
      *o++ = '.';
  }
  *o = '\0';
  return g_iso_text;
}
