// Interfaces for the tests of the platform hooks: shim interfaces with a
// device record, logical units and families, built by name, and the
// texts tests compare (IPv4 addresses, MAC addresses, log lines).
#ifndef TAVIX_KERNEL_RE_PLATFORM_TESTS_IFACE_FIXTURE_H
#define TAVIX_KERNEL_RE_PLATFORM_TESTS_IFACE_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>

#include <kern/shim.h>
#include <net/if_pfe.h>

namespace tavix::halvor_test {

// The interface of that name, made (with a device record) when missing.
inline struct ifd_pfe *make_ifd(const char *name) {
  struct ifnet *ifp = ifunit(name);
  if (ifp == nullptr) {
    kern_ifnet_add(name, nullptr, 1500);
    ifp = ifunit(name);
  }
  return ifd_attach(ifp);
}

// Unit `unit` of the interface, made when missing.
inline struct ifl *make_unit(const char *name, uint32_t unit) {
  struct ifd_pfe *ifd = make_ifd(name);
  struct ifl *l = ifl_lookup(ifd, unit);
  return l != nullptr ? l : ifl_add(ifd, unit);
}

// 128.0.0.x etc. as a network-order word.
inline uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  uint8_t bytes[4] = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
  uint32_t v;
  memcpy(&v, bytes, sizeof(v));
  return v;
}

inline std::string ip_text(uint32_t net) {
  const auto *b = reinterpret_cast<const uint8_t *>(&net);
  char s[16];
  snprintf(s, sizeof(s), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return s;
}

inline std::string mac_text(const uint8_t *m) {
  char s[18];
  snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

// The IPv4 addresses of a unit, "a b c" in the order added.
inline std::string addrs(struct ifl *l) {
  std::string s;
  struct iffamily *f = l != nullptr ? ifl_family(l, AF_INET_FAMILY) : nullptr;
  for (int i = 0; f != nullptr && i < f->iff_naddrs; i++) {
    if (!s.empty()) {
      s.append(" ");
    }
    s.append(ip_text(f->iff_addrs[i]));
  }
  return s;
}

inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
    n++;
  }
  return n;
}

} // namespace tavix::halvor_test

#endif
