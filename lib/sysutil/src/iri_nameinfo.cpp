// getnameinfo on a routing table (with the internal TNP family added), and the
// "real host name" checks that confirm a reverse lookup with a forward one.
#include "iri_hosts.h"

#include "compat.h"
#include "net_resolv.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// Per-family layout that getnameinfo_rt relies on: addrlen is the number of address bytes, salen
// the only sockaddr length accepted, and offset where the address bytes start inside the sockaddr.
// For example, the AF_INET entry reads 4 bytes at offset 4, after the 2-byte family and 2-byte
// port of a 16-byte sockaddr_in.
struct Family {
  int af;
  socklen_t addrlen;
  socklen_t salen;
  size_t offset;
};
// getnameinfo_rt picks the entry whose af equals sa_family. The families are distinct, so at most
// one entry matches, and a family not listed gives EAI_FAMILY.
constexpr Family kFamilies[] = {
    {AF_INET6, 16, 28, 8},
    {AF_INET, 4, 16, 4},
    {AF_TNP, 4, 8, 4},
};

// Writes the numeric text of addr into host, all or nothing. It returns EAI_OVERFLOW when the text
// plus its NUL does not fit in hostlen, and EAI_SYSTEM when inet_ntop fails.
int numeric_host(const Family &fam, const struct sockaddr *sa, const uint8_t *addr, char *host,
                 size_t hostlen, int flags) {
  // Room for the longest IPv6 text, a '%' and an interface name, plus the NUL.
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (fam.af == AF_TNP) {
    // TNP shows only the first address byte, read as signed and printed in decimal, so the byte
    // 0xFF gives "-1".
    std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int8_t>(addr[0])));
  } else if (inet_ntop(fam.af, addr, text, sizeof text) == nullptr) {
    return EAI_SYSTEM;
  } else if (fam.af == AF_INET6) {
    auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    // A scope is appended only when the scope id is nonzero. Link-local unicast or multicast
    // addresses whose index resolves get the interface name; all others get the decimal index, as
    // in "fe80::1%3".
    if (sin6->sin6_scope_id != 0) {
      char scope[IF_NAMESIZE + 12];
      char ifname[IF_NAMESIZE];
      bool link =
          IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&sin6->sin6_addr);
      (void)flags;
      if (link && if_indextoname(sin6->sin6_scope_id, ifname))
        std::snprintf(scope, sizeof scope, "%%%s", ifname);
      else
        std::snprintf(scope, sizeof scope, "%%%u", sin6->sin6_scope_id);
      strlcat(text, scope, sizeof text);
    }
  }
  // No partial copy: a text that would be cut fails instead.
  if (std::strlen(text) + 1 > hostlen)
    return EAI_OVERFLOW;
  strlcpy(host, text, hostlen);
  return 0;
}

} // namespace

// getnameinfo_rt works like getnameinfo, but reverse lookups use routing table rt when rt is
// nonzero. It checks the family and exact length, fills serv, decides whether the host must be
// numeric, and then fills host. An error in serv returns before host is touched.
extern "C" int getnameinfo_rt(const struct sockaddr *sa, socklen_t salen, char *host,
                              size_t hostlen, char *serv, size_t servlen, int flags, int rt) {
  if (sa == nullptr)
    return EAI_FAIL;
  const Family *fam = nullptr;
  for (const auto &f : kFamilies)
    if (f.af == sa->sa_family)
      fam = &f;
  if (fam == nullptr)
    return EAI_FAMILY;
  if (salen != fam->salen)
    return EAI_FAIL;
  in_port_t port;
  // The port sits at byte offset 2 in every listed family and stays in network order. memcpy
  // avoids any alignment assumption about sa.
  std::memcpy(&port, reinterpret_cast<const char *>(sa) + 2, sizeof port);
  const auto *addr = reinterpret_cast<const uint8_t *>(sa) + fam->offset;

  // The service name comes from the services database for "udp" under NI_DGRAM and "tcp"
  // otherwise. Without an entry, or under NI_NUMERICSERV, the decimal port is used, e.g. 514 gives
  // "514".
  if (serv != nullptr && servlen > 0) {
    char numserv[8];
    const char *s = numserv;
    std::snprintf(numserv, sizeof numserv, "%u", ntohs(port));
    struct servent se, *sp = nullptr;
    char buf[1024];
    if (!(flags & NI_NUMERICSERV) &&
        getservbyport_r(port, (flags & NI_DGRAM) ? "udp" : "tcp", &se, buf, sizeof buf, &sp) == 0 &&
        sp != nullptr)
      s = sp->s_name;
    if (std::strlen(s) + 1 > servlen)
      return EAI_OVERFLOW;
    strlcpy(serv, s, servlen);
  }

  // Some addresses never get a name lookup. For IPv4 these are multicast, experimental and any
  // address whose top byte is 0, such as 0.1.2.3.
  if (fam->af == AF_INET) {
    uint32_t v4 =
        (uint32_t{addr[0]} << 24) | (uint32_t{addr[1]} << 16) | (uint32_t{addr[2]} << 8) | addr[3];
    if (IN_MULTICAST(v4) || IN_EXPERIMENTAL(v4) || (v4 >> IN_CLASSA_NSHIFT) == 0)
      flags |= NI_NUMERICHOST;
  } else if (fam->af == AF_INET6) {
    auto *a6 = reinterpret_cast<const struct in6_addr *>(addr);
    // IPv6 addresses starting with a zero byte are numeric unless they are v4-mapped or loopback,
    // so "::" gets no lookup. Link-local and multicast addresses are numeric too.
    if (addr[0] == 0x00) {
      if (!IN6_IS_ADDR_V4MAPPED(a6) && !IN6_IS_ADDR_LOOPBACK(a6))
        flags |= NI_NUMERICHOST;
    } else if (IN6_IS_ADDR_LINKLOCAL(a6) || IN6_IS_ADDR_MULTICAST(a6)) {
      flags |= NI_NUMERICHOST;
    }
  }
  // Without a host buffer, only the service work is done and 0 is returned.
  if (host == nullptr || hostlen == 0)
    return 0;
  if (flags & NI_NUMERICHOST)
    return numeric_host(*fam, sa, addr, host, hostlen, flags);

  const char *name = nullptr;
  char namebuf[1025];
  // With a table, the reverse lookup goes through gethostbyaddr_rt. Without one, the system
  // resolver is used, except for TNP, which then gets no lookup and falls to the numeric form or
  // EAI_NONAME.
  if (rt != 0) {
    struct hostent *hp = gethostbyaddr_rt(addr, fam->addrlen, fam->af, rt);
    if (hp != nullptr && hp->h_name != nullptr) {
      // The name is copied into namebuf because NI_NOFQDN cuts it in place below.
      strlcpy(namebuf, hp->h_name, sizeof namebuf);
      name = namebuf;
    }
  } else if (fam->af != AF_TNP) {
    struct hostent he, *hp = nullptr;
    char buf[4096];
    int herr;
    if (gethostbyaddr_r(addr, fam->addrlen, fam->af, &he, buf, sizeof buf, &hp, &herr) == 0 &&
        hp != nullptr && hp->h_name != nullptr) {
      strlcpy(namebuf, hp->h_name, sizeof namebuf);
      name = namebuf;
    }
  }
  // A failed lookup is an error only under NI_NAMEREQD; otherwise the numeric form is returned.
  if (name == nullptr) {
    if (flags & NI_NAMEREQD)
      return EAI_NONAME;
    return numeric_host(*fam, sa, addr, host, hostlen, flags);
  }
  // Cuts at the first dot: "host.example.net" becomes "host".
  if (flags & NI_NOFQDN)
    namebuf[std::strcspn(namebuf, ".")] = '\0';
  if (std::strlen(namebuf) + 1 > hostlen)
    return EAI_OVERFLOW;
  strlcpy(host, namebuf, hostlen);
  return 0;
}

// Reverse-looks up ip through table rt, then confirms the name with a forward lookup.
// HOSTNAME_FOUND leaves the trimmed name in host. Every other outcome leaves the dotted quad and
// returns INVALIDADDR (no reverse name), INVALIDNAME (forward lookup failed) or INCORRECTNAME (ip
// is not among the forward addresses).
extern "C" int realhostname_rt(char *host, size_t hsize, const struct in_addr *ip, int rt) {
  int result = HOSTNAME_INVALIDADDR;
  if (host == nullptr || hsize == 0 || ip == nullptr)
    return result;
  struct hostent *hp = gethostbyaddr_rt(ip, 4, AF_INET, rt);
  if (hp != nullptr && hp->h_name != nullptr) {
    char trimmed[1025];
    strlcpy(trimmed, hp->h_name, sizeof trimmed);
    // Only the copy returned to the caller is trimmed; the forward lookup uses the full name.
    trimdomain(trimmed, static_cast<int>(std::strlen(trimmed)));
    struct hostent he, *fp = nullptr;
    char buf[8192];
    int herr;
    char lookup[1025];
    strlcpy(lookup, hp->h_name, sizeof lookup);
    if (gethostbyname_r(lookup, &he, buf, sizeof buf, &fp, &herr) != 0 || fp == nullptr) {
      result = HOSTNAME_INVALIDNAME;
    } else {
      // Only 4-byte address entries can match ip.
      for (char **a = fp->h_addr_list; *a != nullptr; a++)
        if (fp->h_length == 4 && std::memcmp(*a, ip, 4) == 0) {
          strlcpy(host, trimmed, hsize);
          return HOSTNAME_FOUND;
        }
      result = HOSTNAME_INCORRECTNAME;
    }
  }
  // Reached on every failure, so host always receives the dotted quad.
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip, dotted, sizeof dotted);
  strlcpy(host, dotted, hsize);
  return result;
}

// Works like realhostname_rt for a sockaddr. A reverse lookup with NI_NAMEREQD through rt is
// confirmed by getaddrinfo_rt on the same table, and host receives the trimmed canonical name or,
// on failure, the numeric address.
extern "C" int realhostname_sart(char *host, size_t hsize, struct sockaddr *addr, int addrlen,
                                 int rt) {
  if (host == nullptr || hsize == 0 || addr == nullptr)
    return HOSTNAME_INVALIDADDR;
  struct sockaddr_in lsin;
  struct sockaddr *sa = addr;
  int salen = addrlen;
  // An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
  if (addr->sa_family == AF_INET6 && addrlen == sizeof(struct sockaddr_in6)) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      std::memset(&lsin, 0, sizeof lsin);
      lsin.sin_family = AF_INET;
      lsin.sin_port = sin6->sin6_port;
      std::memcpy(&lsin.sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
      sa = reinterpret_cast<struct sockaddr *>(&lsin);
      salen = sizeof lsin;
    }
  }
  char buf[1025];
  int result = HOSTNAME_INVALIDADDR;
  if (getnameinfo_rt(sa, static_cast<socklen_t>(salen), buf, sizeof buf, nullptr, 0, NI_NAMEREQD,
                     rt) == 0) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 asks only for IPv4 results; other families take every family, and the loop compares
    // only results of the same family.
    hints.ai_family = sa->sa_family == AF_INET ? AF_INET : AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo_rt(buf, nullptr, &hints, &res, rt) != 0) {
      result = HOSTNAME_INVALIDNAME;
    } else {
      // A forward lookup that succeeds but matches no address stays INCORRECTNAME.
      result = HOSTNAME_INCORRECTNAME;
      for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        bool same = false;
        if (ai->ai_family == AF_INET && sa->sa_family == AF_INET)
          same = std::memcmp(&reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr,
                             &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr, 4) == 0;
        else if (ai->ai_family == AF_INET6 && sa->sa_family == AF_INET6)
          same = std::memcmp(&reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr,
                             &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr, 16) == 0;
        if (same) {
          // The canonical name is preferred over the reverse-lookup name when getaddrinfo returned
          // one.
          const char *n = ai->ai_canonname != nullptr ? ai->ai_canonname : buf;
          char trimmed[1025];
          strlcpy(trimmed, n, sizeof trimmed);
          trimdomain(trimmed, static_cast<int>(std::strlen(trimmed)));
          strlcpy(host, trimmed, hsize);
          freeaddrinfo(res);
          return HOSTNAME_FOUND;
        }
      }
      freeaddrinfo(res);
    }
  }
  // Failure path. A family getnameinfo_rt does not know fails here as well and leaves host empty.
  if (getnameinfo_rt(sa, static_cast<socklen_t>(salen), buf, sizeof buf, nullptr, 0, NI_NUMERICHOST,
                     rt) == 0)
    strlcpy(host, buf, hsize);
  else
    host[0] = '\0';
  return result;
}
