// Internal routing instances, the internal-network socket, and IPsec on the
// internal network: the kernel's switches and the security-association
// request attached to internal connections.
#include "iri_hosts.h"

#include "compat.h"
#include "fips_mode.h"
#include "net_sockopt.h"
#include "sysctl_store.h"
#include "sysroot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

namespace {

// Names of internal routing instances and their table indices; lookups compare names exactly.
struct Instance {
  const char *name;
  int index;
};
constexpr Instance kInstances[] = {
    {"__veltrin_private1__", 1},     {"__veltrin_private2__", 2},
    {"__veltrin_private3__", 36735}, {"__veltrin_private4__", 36736},
    {"__veltrin_private5__", 36737}, {"mgmt_tavix", 36738},
};

// Both caches keep the first answer of read_int, so a failed read stays 0 for the life of the
// process.
int g_shared_sa = -1; // -1 until read once
int g_fpc_fips = -1;

// Answers 0 when the sysctl fails or its value is not exactly an int.
int read_int(const char *name) {
  int v = 0;
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0 || len != sizeof v)
    return 0;
  return v;
}

int read_once(int &cache, const char *name) {
  if (cache < 0)
    cache = read_int(name);
  return cache;
}

// Any value other than 0 or 1, including a failed read, counts as off.
int vc_switch(const char *name) {
  int v = read_int(name);
  return v == 0 || v == 1 ? v : 0;
}

// An IPv4 peer listed in "/etc/iri_sa_exclude" gets no association.
bool excluded(const struct in_addr &peer) {
  // A missing file excludes nothing. Each line, newline removed, is compared only when it is a
  // dotted IPv4 address of at most 15 characters; other lines are skipped.
  std::string path = tavix::sysroot_path("/etc/iri_sa_exclude");
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr)
    return false;
  char line[64];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    struct in_addr a;
    if (std::strlen(line) <= 15 && inet_pton(AF_INET, line, &a) == 1 && a.s_addr == peer.s_addr)
      found = true;
  }
  std::fclose(f);
  return found;
}

} // namespace

extern "C" int get_irt_instance_id_by_name(const char *name) {
  if (name == nullptr)
    return -1;
  for (const auto &i : kInstances)
    if (std::strcmp(name, i.name) == 0)
      return i.index;
  return -1;
}

// Copies "mgmt_tavix" and its terminator, zeroes the rest of buf and returns the management table
// index. A buffer under 12 bytes gets EOVERFLOW and is left untouched.
extern "C" int vrf_get_index_for_management(char *buf, size_t size) {
  if (buf == nullptr || size < 12)
    return EOVERFLOW;
  std::memcpy(buf, "mgmt_tavix", 11);
  std::memset(buf + 11, 0, size - 11);
  return 36738;
}

extern "C" int iri_socket(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return -1;
  int one = 1;
  // Binds the socket to the internal table and turns on keepalive. If either option fails, the
  // socket is closed and -1 returned.
  if (net_setsockopt(s, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &one, sizeof one) != 0 ||
      net_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    net_close(s);
    return -1;
  }
  return s;
}

extern "C" uint32_t iri_gethostbyname(const char *name) {
  // Answers the first IPv4 address found on table 1, in network order, or 0 when none is found.
  struct hostent *h = gethostbyname_rt(name, AF_INET, 1);
  if (h == nullptr || h->h_addr_list[0] == nullptr)
    return 0;
  uint32_t a;
  std::memcpy(&a, h->h_addr_list[0], 4);
  return a;
}

extern "C" void iri6_gethostbyname(void *addr6, const char *name) {
  struct hostent *h = gethostbyname_rt(name, AF_INET6, 1);
  // Unknown names yield the unspecified address rather than an error.
  if (h == nullptr || h->h_addr_list[0] == nullptr)
    std::memcpy(addr6, &in6addr_any, 16);
  else
    std::memcpy(addr6, h->h_addr_list[0], 16);
}

extern "C" int is_iri_ipsec_shared_sa(void) {
  return read_once(g_shared_sa, "tavix.kern.iri_ipsec_shared_sa");
}
extern "C" int is_fpc_fips(void) {
  return read_once(g_fpc_fips, "tavix.kern.fpc_fips");
}
// Read on every call, unlike the two cached switches above.
extern "C" int is_iri_iked_enc_enable(void) {
  return read_int("tavix.kern.iri_iked_enc_enable");
}
extern "C" int is_fips_boundary_chassis(void) {
  return read_int("hw.product.fips_boundary");
}

extern "C" int set_fips_boundary_chassis(int value) {
  return sysctlbyname("hw.product.fips_boundary", nullptr, nullptr, &value, sizeof value);
}

// The kernel's switch decides unless the crypto mode is 2 and the chassis is not a FIPS boundary.
// In that case a standalone chassis always requires IPsec. A virtual chassis requires it once its
// presence bitmap shows two or more members, e.g. bits 0b101.
extern "C" int is_iri_ipsec_required(void) {
  int kernel = read_int("tavix.kern.iri_ipsec_required");
  if (qeks_support_is() != 2 || read_int("hw.product.fips_boundary") != 0)
    return kernel;
  int vc = vc_switch("hw.vc.enabled");
  int vc_large = vc_switch("hw.vc.enabled_large");
  if (vc == 0 && vc_large == 0)
    return 1; // a FIPS chassis that is not a virtual chassis always protects
  uint64_t bits = 0;
  size_t len = sizeof bits;
  const char *map =
      vc_large == 1 ? "hw.vc.member_presence_bitmap_large" : "hw.vc.member_presence_bitmap";
  if (sysctlbyname(map, &bits, &len, nullptr, 0) == 0 && len <= sizeof bits &&
      __builtin_popcountll(bits) >= 2)
    return 1;
  return kernel;
}

// Attaches the internal security-association request to sock. An excluded IPv4 peer returns 0 with
// nothing set. Without shared mode, the peer address goes into the request, and families other
// than IPv4 and IPv6 return -1.
extern "C" int iri_set_sa(int sock, const struct sockaddr *peer) {
  if (peer == nullptr)
    return -1;
  if (peer->sa_family == AF_INET &&
      excluded(reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr))
    return 0;
  iri_sa_request_t req;
  std::memset(&req, 0, sizeof req);
  req.sr_one = 1;
  std::memcpy(req.sr_name, "__veltrin_internal_ipsec_sa__", 30);
  if (!is_iri_ipsec_shared_sa()) {
    if (peer->sa_family == AF_INET6)
      std::memcpy(req.sr_addr, &reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr, 16);
    else if (peer->sa_family == AF_INET)
      std::memcpy(req.sr_addr, &reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr, 4);
    else
      return -1;
  }
  static const uint8_t zero[4] = {};
  // The form follows the first four address bytes. All zero, as in shared mode where nothing was
  // copied, selects kind 2 with the shared flag; anything else selects kind 12.
  bool shared_form = std::memcmp(req.sr_addr, zero, 4) == 0;
  req.sr_kind = shared_form ? 2 : 12;
  req.sr_shared = shared_form ? 1 : 0;
  return net_setsockopt(sock, SOL_SOCKET, TAVIX_SO_INTERNAL_IPSEC, &req, sizeof req);
}
