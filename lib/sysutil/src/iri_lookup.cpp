// Host names and addresses on routing tables. On an internal table the
// answers come from the built-in host tables; elsewhere from the C library.
// Internal results live in one set of per-process static storage, which every
// internal lookup overwrites (the callers copy what they keep).
#include "iri_hosts.h"

#include "compat.h"
#include "net_resolv.h"
#include "sysctl_store.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

namespace {

// A name matches at most three rows, an address text up to seven; room for
// more keeps every list terminated.
constexpr int kMaxAddrs = 16;

// The single result every internal lookup fills. g_addr_list has one slot more than the store, so
// it stays null-terminated.
struct hostent g_host;
char *g_addr_list[kMaxAddrs + 1];
uint8_t g_addr_store[kMaxAddrs][16];
// Alias list holding one empty name; g_empty_aliases + 1 is an empty list.
char *g_empty_aliases[2] = {const_cast<char *>(""), nullptr};
// Search key of the current lookup, built by build_key and also returned as the name of a TNP
// fallback.
char g_key[256];
char g_name_copy[1025];

// Cached after the first read, including -1 when the model cannot be read.
int g_larkin_id;  // 0: not known yet
int g_chassis_id; // local chassis number
bool g_chassis_read;
char g_local_hostname[256]; // read until a read succeeds
bool g_hostname_read;
// Left at -1 when the model read fails, so the read is tried again on the next call.
int g_is_qora4040 = -1; // -1 until hw.product.model was read
// Cached once even when the read fails, in which case it becomes 0.
int g_sd_mode = -1;     // -1 until hw.re.sd_mode was read

bool read_sysctl(const char *name, void *buf, size_t size, size_t *got = nullptr) {
  size_t len = size;
  if (sysctlbyname(name, buf, &len, nullptr, 0) != 0)
    return false;
  if (got != nullptr)
    *got = len;
  return true;
}

// A model text read into a buffer of the given size, always terminated.
bool read_model(char *buf, size_t size) {
  // Zeroes the buffer and lets the sysctl write at most size - 1 bytes, so the last byte always
  // terminates the text.
  std::memset(buf, 0, size);
  if (!read_sysctl("hw.product.model", buf, size - 1))
    return false;
  buf[size - 1] = '\0';
  return true;
}

bool internal_table(int rt) {
  // Table 1 is always internal; table 36735 is internal only while the larkin instance is some
  // other table.
  return rt == 1 || (rt == 36735 && iri_larkin_instance_id() != 36735);
}

void reset_result() {
  // Presets a miss and clears the address list; each successful path sets h_errno to 0.
  h_errno = HOST_NOT_FOUND;
  std::memset(g_addr_list, 0, sizeof g_addr_list);
  g_host.h_addr_list = g_addr_list;
  g_host.h_aliases = g_empty_aliases;
  g_host.h_name = nullptr;
}

int local_chassis() {
  if (!g_chassis_read) {
    int v;
    if (read_sysctl("net.tnp.tnp_chassis_id", &v, sizeof v)) {
      g_chassis_id = v;
      g_chassis_read = true;
    } else {
      syslog(LOG_WARNING, "%s: error (%d)", "tnp_get_cid_1", errno);
      return 0;
    }
  }
  // Chassis 62 is reported as 0. A failed read logs a warning, returns 0 and is retried next time.
  return g_chassis_id == 62 ? 0 : g_chassis_id;
}

// Rewrites a local-chassis address for this chassis or guest domain.
void local_chassis_rule(uint8_t *a, const char *name) {
  int node = a[3] & 63;
  if (node != 1 && node != 4 && node != 5 && node != 6)
    return;
  int p = get_psdid();
  int c = local_chassis();
  bool guest = p >= 1 && p <= 10 && std::strstr(name, "bsys") == nullptr;
  bool other_chassis = c != 0 && (a[0] & 63) == 0 && nmchassis_is_virtual_chassis() == 0;
  if (!guest && !other_chassis)
    return;
  // A nonzero guest id wins even when only the chassis condition held.
  if (p != 0) {
    a[0] = 190;
    a[1] = 0;
    a[2] = static_cast<uint8_t>(p & 31);
  } else {
    a[0] = static_cast<uint8_t>(128 + (c & 63));
    a[1] = 0;
    a[2] = 0;
  }
  a[3] = static_cast<uint8_t>(node);
}

// The search key of a name: a guest-domain template, a "bsys-" name mapped
// for this model, or the name itself.
int build_key(const char *name) {
  // Returns the guest-domain id when the name is a template, else 0.
  int g = 0;
  if (getpsdprefixfromname(name, g_key, sizeof g_key, &g) == 0)
    return g;
  g = 0;
  if (std::strstr(name, "bsys") == nullptr) {
    strlcpy(g_key, name, sizeof g_key);
    return 0;
  }
  size_t nlen = std::strlen(name);
  const char *rest = name + (nlen < 5 ? nlen : 5); // past "bsys-", never past the end
  char model[17];
  if (!read_model(model, sizeof model)) {
    syslog(LOG_WARNING, "%s: error reading product model (%s)", "gethostbyname_iri",
           std::strerror(errno));
    model[0] = '\0';
  }
  bool re = std::strstr(rest, "re") != nullptr;
  // Examples: "bsys-re0" gives "scc-re0" on a "zorna4" model, "sfc0-re0" on "zornap" and "re0"
  // elsewhere; "bsys-fpc1" gives "sc-fpc1" on "zorna4". An unreadable model falls to the last
  // form.
  if (std::strncmp(model, "zorna4", 6) == 0)
    std::snprintf(g_key, sizeof g_key, "%s-%s", re ? "scc" : "sc", rest);
  else if (std::strncmp(model, "zornap", 6) == 0)
    std::snprintf(g_key, sizeof g_key, "%s-%s", re ? "sfc0" : "sc", rest);
  else
    std::snprintf(g_key, sizeof g_key, "%s", rest);
  return 0;
}

bool row_matches(iri_hostent_t *row, const char *key, bool by_address) {
  // Splits the row on first use. The address text counts only when by_address is set, that is,
  // when the key starts with a digit.
  if (row->ih_name == nullptr)
    iri_hostent_init(row);
  if (std::strcmp(key, row->ih_name) == 0)
    return true;
  for (char **a = row->ih_aliases; *a != nullptr && **a != '\0'; a++)
    if (std::strcmp(key, *a) == 0)
      return true;
  return by_address && std::strcmp(key, row->ih_addr) == 0;
}

} // namespace

extern "C" int iri_larkin_instance_id(void) {
  if (g_larkin_id != 0)
    return g_larkin_id;
  char model[65];
  // A model read failure, or a pvi model whose vrf name cannot be read or is unknown, caches -1,
  // which is not retried.
  if (!read_model(model, sizeof model)) {
    g_larkin_id = -1;
  } else if (std::strcmp(model, "pvi-model") == 0) {
    char vrf[65] = {};
    g_larkin_id = read_sysctl("hw.product.pvi.config.larkin.vrf_name", vrf, sizeof vrf - 1)
                      ? get_irt_instance_id_by_name(vrf)
                      : -1;
  } else if (std::strcmp(model, "vbrelo-27000") == 0) {
    g_larkin_id = 36735;
  } else {
    g_larkin_id = 36736;
  }
  return g_larkin_id;
}

extern "C" struct hostent *gethostbyname_iri(const char *name, int af) {
  reset_result();
  if (name == nullptr)
    return nullptr;
  int g = build_key(name);
  if (af == AF_INET) {
    bool by_address = std::isdigit(static_cast<unsigned char>(g_key[0])) != 0;
    int n = 0;
    for (iri_hostent_t *row = iri_hostents; row->ih_addr != nullptr; row++) {
      // Every matching row adds one address, up to 16. Rows whose address text fails to parse are
      // skipped.
      if (!row_matches(row, g_key, by_address) || n == kMaxAddrs)
        continue;
      uint8_t *a = g_addr_store[n];
      if (inet_pton(AF_INET, row->ih_addr, a) != 1)
        continue;
      // A guest-domain key patches the id into the address and reports the caller's own name.
      // Other rows get the local-chassis rewrite and the row's name. The aliases come from the
      // last row added.
      if (g >= 1 && g <= 10) {
        set_psdid(a, g, AF_INET, 0);
        strlcpy(g_name_copy, name, sizeof g_name_copy);
        g_host.h_name = g_name_copy;
      } else {
        local_chassis_rule(a, name);
        g_host.h_name = row->ih_name;
      }
      g_host.h_aliases = row->ih_aliases;
      g_host.h_addrtype = AF_INET;
      g_host.h_length = 4;
      g_addr_list[n++] = reinterpret_cast<char *>(a);
      h_errno = 0;
    }
    if (n > 0)
      return &g_host;
    // When no row matched, the key's TNP number becomes an address with the top bit set;
    // 0x02300005 gives 130.48.0.5.
    uint32_t t = gethosttnpbyname(g_key);
    if (t == 0) {
      h_errno = HOST_NOT_FOUND;
      return nullptr;
    }
    uint8_t *a = g_addr_store[0];
    a[0] = static_cast<uint8_t>((t >> 24) | 0x80);
    a[1] = static_cast<uint8_t>(t >> 16);
    a[2] = static_cast<uint8_t>(t >> 8);
    a[3] = static_cast<uint8_t>(t);
    g_addr_list[0] = reinterpret_cast<char *>(a);
    g_host.h_name = g_key;
    g_host.h_aliases = g_empty_aliases + 1;
    g_host.h_addrtype = AF_INET;
    g_host.h_length = 4;
    h_errno = 0;
    return &g_host;
  }
  if (af == AF_INET6) {
    // Only the first matching row answers, and if its text fails to parse the lookup ends with
    // nullptr.
    for (iri_hostent_t *row = iri6_hostents; row->ih_addr != nullptr; row++) {
      if (!row_matches(row, g_key, false))
        continue;
      if (inet_pton(AF_INET6, row->ih_addr, g_addr_store[0]) != 1)
        return nullptr;
      g_addr_list[0] = reinterpret_cast<char *>(g_addr_store[0]);
      g_host.h_name = row->ih_name;
      g_host.h_aliases = row->ih_aliases;
      g_host.h_addrtype = AF_INET6;
      g_host.h_length = 16;
      h_errno = 0;
      return &g_host;
    }
    return nullptr;
  }
  return nullptr;
}

extern "C" struct hostent *gethostbyname_rt(const char *name, int af, int rt) {
  if (!internal_table(rt))
    return gethostbyname2(name, af);
  return gethostbyname_iri(name, af);
}

extern "C" struct hostent *gethostbyaddr_rt(const void *addr, socklen_t len, int af, int rt) {
  if (!internal_table(rt))
    return gethostbyaddr(addr, len, af);
  reset_result();
  if (addr == nullptr)
    return nullptr;
  static char name[1025];
  if (af == AF_INET) {
    if (len < 4)
      return nullptr;
    uint8_t copy[4];
    std::memcpy(copy, addr, 4);
    bool guest = (copy[0] & 63) == 62;
    if (guest)
      set_psdid(copy, 0, AF_INET, 1);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, copy, text, sizeof text) == nullptr) {
      h_errno = NETDB_INTERNAL;
      return nullptr;
    }
    iri_hostent_t *row = iri_hostents;
    while (row->ih_addr != nullptr && std::strcmp(row->ih_addr, text) != 0)
      row++;
    if (row->ih_addr == nullptr)
      return nullptr;
    if (row->ih_name == nullptr)
      iri_hostent_init(row);
    if (guest) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The guest-domain rows hold a "%d" template for the domain id.
      int n = std::snprintf(name, sizeof name, row->ih_name, static_cast<const uint8_t *>(addr)[2]);
#pragma GCC diagnostic pop
      if (n <= 0) {
        h_errno = NETDB_INTERNAL;
        return nullptr;
      }
    } else {
      strlcpy(name, row->ih_name, sizeof name);
    }
    h_errno = 0;
    // The reply is the forward lookup of the found name. Its addresses come from the rows again
    // and overwrite the shared result, while the name stays in this function's own static buffer.
    return gethostbyname_iri(name, AF_INET);
  }
  if (af == AF_INET6) {
    // The rows hold the addresses in text; compare them as addresses. A
    // guest-domain address (byte 11 is 62) has its id in byte 13, cleared to
    // find the template row and formatted into the row's name.
    if (len < 16)
      return nullptr;
    uint8_t copy[16];
    std::memcpy(copy, addr, 16);
    bool guest = (copy[11] & 63) == 62;
    int id = copy[13];
    if (guest)
      copy[13] = 0;
    for (iri_hostent_t *row = iri6_hostents; row->ih_addr != nullptr; row++) {
      uint8_t a[16];
      if (inet_pton(AF_INET6, row->ih_addr, a) != 1 || std::memcmp(a, copy, 16) != 0)
        continue;
      if (row->ih_name == nullptr)
        iri_hostent_init(row);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      if (guest ? std::snprintf(name, sizeof name, row->ih_name, id) <= 0
                : (strlcpy(name, row->ih_name, sizeof name), false)) {
#pragma GCC diagnostic pop
        h_errno = NETDB_INTERNAL;
        return nullptr;
      }
      // The caller's address is returned as given, guest id included, rather than the row's.
      std::memcpy(g_addr_store[0], addr, 16);
      g_addr_list[0] = reinterpret_cast<char *>(g_addr_store[0]);
      g_host.h_name = name;
      g_host.h_aliases = row->ih_aliases;
      g_host.h_addrtype = AF_INET6;
      g_host.h_length = 16;
      h_errno = 0;
      return &g_host;
    }
    return nullptr;
  }
  return nullptr;
}

// out must hold 256 bytes and gets "" when nothing is found. Returns 1 when a host was found.
extern "C" int gethostbyaddr_rt_disp_name(const void *addr, socklen_t len, int af, int rt,
                                          char *out) {
  if (!g_hostname_read) {
    std::memset(g_local_hostname, 0, sizeof g_local_hostname);
    g_hostname_read =
        read_sysctl("kern.tavix_hostname", g_local_hostname, sizeof g_local_hostname - 1);
  }
  // On a node whose host name starts with "gnf", the names master, backup, re0 and re1 are shown
  // with a "bsys-" prefix.
  bool guest_node = g_hostname_read && strnlen(g_local_hostname, 256) < 256 &&
                    std::strncmp(g_local_hostname, "gnf", 3) == 0;
  struct hostent *h = gethostbyaddr_rt(addr, len, af, rt);
  out[0] = '\0';
  if (h != nullptr && h->h_name != nullptr) {
    const char *n = h->h_name;
    if (guest_node && (std::strcmp(n, "master") == 0 || std::strcmp(n, "backup") == 0 ||
                       std::strcmp(n, "re0") == 0 || std::strcmp(n, "re1") == 0))
      std::snprintf(out, 256, "bsys-%s", n);
    else
      strlcpy(out, n, 256);
  }
  if (g_is_qora4040 < 0) {
    char model[65];
    if (read_model(model, sizeof model))
      g_is_qora4040 = std::strcmp(model, "qora4040") == 0;
  }
  if (g_is_qora4040 == 1) {
    if (g_sd_mode < 0) {
      int v = 0;
      g_sd_mode = read_sysctl("hw.re.sd_mode", &v, sizeof v) ? v : 0;
    }
    // On a "qora4040" model in sd mode, "feb0" to "feb3" are shown as "fpc16" to "fpc19".
    if (g_sd_mode != 0 && std::strncmp(out, "feb", 3) == 0 && out[3] >= '0' && out[3] <= '3' &&
        out[4] == '\0')
      std::snprintf(out, 256, "fpc%d", 16 + (out[3] - '0'));
  }
  return h != nullptr ? 1 : 0;
}

extern "C" int getaddrinfo_rt(const char *node, const char *service, const struct addrinfo *hints,
                              struct addrinfo **res, int rt) {
  if (!internal_table(rt))
    return getaddrinfo(node, service, hints, res);
  if (node == nullptr)
    return EAI_NONAME;
  // The family defaults to AF_INET when hints are absent or leave it unspecified.
  int af = hints != nullptr && hints->ai_family != 0 ? hints->ai_family : AF_INET;
  if (af != AF_INET && af != AF_INET6)
    return EAI_FAMILY;
  struct hostent *h = gethostbyname_iri(node, af);
  uint8_t numeric[16];
  // With AI_NUMERICHOST, a name missing from the tables is parsed as an address and looked up in
  // reverse. If it is still unknown, it is returned as a bare record named by the text. An IPv4
  // text must start with a digit.
  if (h == nullptr && hints != nullptr && (hints->ai_flags & AI_NUMERICHOST)) {
    if ((af == AF_INET && !std::isdigit(static_cast<unsigned char>(node[0]))) ||
        inet_pton(af, node, numeric) != 1)
      return EAI_NONAME;
    h = gethostbyaddr_rt(numeric, af == AF_INET ? 4 : 16, af, rt);
    if (h == nullptr) {
      reset_result();
      std::memcpy(g_addr_store[0], numeric, 16);
      g_addr_list[0] = reinterpret_cast<char *>(g_addr_store[0]);
      strlcpy(g_name_copy, node, sizeof g_name_copy);
      g_host.h_name = g_name_copy;
      g_host.h_aliases = g_empty_aliases + 1;
      g_host.h_addrtype = af;
      g_host.h_length = af == AF_INET ? 4 : 16;
      h = &g_host;
    }
  }
  if (h == nullptr)
    return EAI_NONAME;
  in_port_t port = 0;
  // A known tcp service gives its port. Anything else is read as a decimal number, so an unknown
  // service name gives port 0.
  if (service != nullptr) {
    struct servent se, *sp = nullptr;
    char buf[1024];
    if (getservbyname_r(service, "tcp", &se, buf, sizeof buf, &sp) == 0 && sp != nullptr)
      port = static_cast<in_port_t>(sp->s_port);
    else
      port = htons(static_cast<uint16_t>(std::atoi(service)));
  }
  // Each record carries its own socket address in the same allocation, so
  // the C library's freeaddrinfo releases it and records survive later lookups.
  auto make = [&](const uint8_t *addr) -> struct addrinfo * {
    size_t salen = af == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    auto *ai = static_cast<struct addrinfo *>(std::calloc(1, sizeof(struct addrinfo) + salen));
    if (ai == nullptr)
      return nullptr;
    // Records are always stream sockets with AI_CANONNAME set, whatever the hints ask.
    ai->ai_flags = AI_CANONNAME;
    ai->ai_family = af;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_protocol = 0;
    ai->ai_addrlen = static_cast<socklen_t>(salen);
    ai->ai_addr = reinterpret_cast<struct sockaddr *>(ai + 1);
    if (af == AF_INET) {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
      sin->sin_family = AF_INET;
      sin->sin_port = port;
      std::memcpy(&sin->sin_addr, addr, 4);
    } else {
      auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = port;
      std::memcpy(&sin6->sin6_addr, addr, 16);
    }
    ai->ai_canonname = h->h_name != nullptr ? strdup(h->h_name) : nullptr;
    // A failed copy of the name drops the record, which the caller reports as EAI_NONAME.
    if (h->h_name != nullptr && ai->ai_canonname == nullptr) {
      std::free(ai);
      return nullptr;
    }
    return ai;
  };
  struct addrinfo *first = make(reinterpret_cast<const uint8_t *>(h->h_addr_list[0]));
  if (first == nullptr)
    return EAI_NONAME;
  // At most two records are made. A second IPv4 address is added unless it is all zero, and IPv6
  // answers give one.
  if (af == AF_INET && h->h_addr_list[1] != nullptr) {
    static const uint8_t zero[4] = {};
    if (std::memcmp(h->h_addr_list[1], zero, 4) != 0) {
      first->ai_next = make(reinterpret_cast<const uint8_t *>(h->h_addr_list[1]));
      if (first->ai_next == nullptr) {
        // freeaddrinfo also releases the first record's name and its embedded address.
        freeaddrinfo(first);
        return EAI_NONAME;
      }
    }
  }
  *res = first;
  return 0;
}
