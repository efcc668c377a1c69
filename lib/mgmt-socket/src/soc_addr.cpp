// Socket addresses as text and host names, and what kind of peer a socket
// has. The reverse lookup on a routing table, gethostbyaddr_rt, lives in the
// system utility library, which this library does not load; it is bound by
// name at run time in the process that loaded both, and a process without it
// gets the dotted address, as after a failed lookup.
#include "mgmt_sock.h"
#include "mgmt_sock_impl.h"
#include "soc_connect.h"

#include "compat.h"
#include "logging.h"
#include "net_sockopt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

namespace {

// Every printer in this file returns a pointer into one of these static buffers, into inet_ntoa's
// buffer or into a hostent, so a result stays valid only until the next call that fills the same
// storage.
constexpr size_t kTextBuf = 256;
// asciif_buf holds soc_satoasciif's "address:port", namef_buf holds soc_satonamef's "name+port",
// and link_buf holds link_text's interface and hardware address.
char asciif_buf[kTextBuf];
char namef_buf[kTextBuf];
char link_buf[kTextBuf];
// soc_remotename's peer address: its AF_UNIX result points into it.
unsigned char remote_addr[kTextBuf];

using gethostbyaddr_rt_fn = struct hostent *(*)(const void *addr, socklen_t len, int af, int rt);

// Looked up again on each call among the symbols already loaded in the process; nullptr when no
// loaded object exports the name, which soc_satoname_rt handles like a failed lookup.
gethostbyaddr_rt_fn find_gethostbyaddr_rt() {
  return reinterpret_cast<gethostbyaddr_rt_fn>(dlsym(RTLD_DEFAULT, "gethostbyaddr_rt"));
}

// The link-level address as "<interface>:xx.xx...." (the interface index when
// it has no name).
const char *link_text(const struct sockaddr_ll *sll) {
  // When the index has no interface name, the decimal index is printed instead, e.g. "3:" rather
  // than "eth0:".
  char ifname[IF_NAMESIZE] = "";
  size_t n;
  if (if_indextoname(static_cast<unsigned>(sll->sll_ifindex), ifname) != nullptr)
    n = static_cast<size_t>(snprintf_safe(link_buf, sizeof link_buf, "%s:", ifname));
  else
    n = static_cast<size_t>(snprintf_safe(link_buf, sizeof link_buf, "%d:", sll->sll_ifindex));
  // Bounded by sll_halen and by the size of sll_addr, so a halen larger than the array is cut
  // short; only the first byte has no leading dot, e.g. halen 6 with bytes 00 11 22 33 44 55 gives
  // "eth0:00.11.22.33.44.55".
  for (unsigned i = 0; i < sll->sll_halen && i < sizeof sll->sll_addr; ++i)
    n += static_cast<size_t>(
        snprintf_safe(link_buf + n, sizeof link_buf - n, i ? ".%02x" : "%02x", sll->sll_addr[i]));
  return link_buf;
}

// Returns a pointer into the caller's own address, not a copy; an unnamed socket, whose path
// starts with NUL, gives nullptr without setting errno.
const char *unix_path(const struct sockaddr *sa) {
  const char *path = reinterpret_cast<const struct sockaddr_un *>(sa)->sun_path;
  return path[0] != '\0' ? path : nullptr;
}

// Logs at debug level; fn and the text of errno e fill the two %s of fmt.
void peername_failed(const char *tag, int index, const char *fmt, const char *fn, int e) {
  logging_event(LOG_DEBUG, tag, tavix::moxet::tags(index), fmt, fn, strerror(e));
}

} // namespace

extern "C" {

// An AF_UNIX address yields its path, AF_INET its dotted quad, AF_PACKET its link text; every
// other family, AF_INET6 included, fails with EPROTONOSUPPORT.
const char *soc_satoascii(const struct sockaddr *sa) {
  if (sa == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  switch (sa->sa_family) {
  case AF_UNIX:
    return unix_path(sa);
  case AF_INET:
    return inet_ntoa(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
  case AF_PACKET:
    return link_text(reinterpret_cast<const struct sockaddr_ll *>(sa));
  default:
    errno = EPROTONOSUPPORT;
    return nullptr;
  }
}

const char *soc_satoasciif(const struct sockaddr *sa) {
  if (sa == nullptr || sa->sa_family != AF_INET)
    return soc_satoascii(sa);
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
  std::snprintf(asciif_buf, sizeof asciif_buf, "%s:%d", inet_ntoa(sin->sin_addr),
                ntohs(sin->sin_port));
  return asciif_buf;
}

const char *soc_satoname_rt(const struct sockaddr *sa, int rt) {
  if (sa == nullptr || sa->sa_family != AF_INET)
    return soc_satoascii(sa);
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
  struct hostent *he = nullptr;
  // The routing table rt is passed through to the lookup unchanged.
  if (gethostbyaddr_rt_fn fn = find_gethostbyaddr_rt())
    he = fn(&sin->sin_addr, sizeof sin->sin_addr, AF_INET, rt);
  else
    h_errno = NO_RECOVERY; // the lookup is not available in this process
  if (he != nullptr && he->h_name != nullptr)
    return he->h_name;
  logging_event(LOG_DEBUG, "LIBQVT_GETHOSTBYADDR_FAILED",
                tavix::moxet::tags(MOXET_EV_GETHOSTBYADDR_FAILED),
                "LIBQVT_GETHOSTBYADDR_FAILED: %s/gethostbyaddr_rt: %s", "soc_satoname_rt",
                hstrerror(h_errno));
  // After any failed lookup the caller still gets the dotted address, never nullptr, for an
  // AF_INET address.
  return inet_ntoa(sin->sin_addr);
}

const char *soc_satoname(const struct sockaddr *sa) {
  // Routing table 0.
  return soc_satoname_rt(sa, 0);
}

const char *soc_satonamef(const struct sockaddr *sa) {
  const char *name = soc_satoname(sa);
  // A nullptr name returns before sa is read, so a null sa never reaches the family check.
  if (name == nullptr || sa->sa_family != AF_INET)
    return name;
  // The port is joined with "+", not ":" as in soc_satoasciif, e.g. "peer.example+80".
  std::snprintf(namef_buf, sizeof namef_buf, "%s+%d", name,
                ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port));
  return namef_buf;
}

const char *soc_remotename(int fd) {
  int rt = 0;
  socklen_t rtlen = sizeof rt;
  // The socket's routing table is read first so the reverse lookup uses the table the connection
  // was made on; if it cannot be read, the peer is never looked at.
  if (net_getsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &rt, &rtlen) != 0) {
    logging_event(LOG_DEBUG, "LIBQVT_GETSOCKOPT_RT_TBL_INDEX",
                  tavix::moxet::tags(MOXET_EV_GETSOCKOPT_RT_TBL_INDEX),
                  "LIBQVT_GETSOCKOPT_RT_TBL_INDEX: getsockopt(IP_RTBL_INDEX) failed: %s",
                  strerror(errno));
    return nullptr;
  }
  // Zeroed so an AF_UNIX peer path shorter than the buffer ends in NUL; for such a peer the
  // returned string points into remote_addr.
  std::memset(remote_addr, 0, sizeof remote_addr);
  socklen_t len = sizeof remote_addr;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(remote_addr), &len) != 0) {
    if (errno != ENOTSOCK)
      peername_failed("LIBQVT_GETPEERNAME_FAILED", MOXET_EV_GETPEERNAME_FAILED,
                      "LIBQVT_GETPEERNAME_FAILED: %s/getpeername: %s", "soc_remotename", errno);
    return nullptr;
  }
  return soc_satoname_rt(reinterpret_cast<struct sockaddr *>(remote_addr), rt);
}

int soc_islocal(int fd) {
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    if (errno != ENOTSOCK)
      peername_failed("LIBQVT_GETPEERNAME_LOCAL_FAILED", MOXET_EV_GETPEERNAME_LOCAL_FAILED,
                      "LIBQVT_GETPEERNAME_LOCAL_FAILED: %s: getpeername failed: %s", "soc_islocal",
                      errno);
    // Any getpeername failure, including a descriptor that is not a socket, counts as local; only
    // failures other than ENOTSOCK are logged.
    return 1;
  }
  // A zero-length peer address also counts as local; every other family gives 0.
  return len == 0 || ss.ss_family == AF_UNIX ? 1 : 0;
}

int soc_istnp(int fd) {
  // Only the family at the start is read; getpeername truncates a longer address but still fills
  // that field.
  unsigned char buf[16];
  std::memset(buf, 0, sizeof buf);
  socklen_t len = sizeof buf;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(buf), &len) != 0) {
    if (errno != ENOTSOCK)
      peername_failed("LIBQVT_GETPEERNAME_FAILED", MOXET_EV_GETPEERNAME_FAILED,
                      "LIBQVT_GETPEERNAME_FAILED: %s/getpeername: %s", "soc_istnp", errno);
    return 0;
  }
  sa_family_t family;
  // Copied out of the byte buffer so the family is read without an unaligned or type-punned
  // access.
  std::memcpy(&family, buf, sizeof family);
  // The length check rejects a peer address too short to hold a family.
  return len >= sizeof family && family == TAVIX_AF_TNP ? 1 : 0;
}

int soc_is_seqpacket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // Any failure gives 0; only errors other than ENOTSOCK are logged, at emergency level.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    if (errno != ENOTSOCK)
      logging_event(LOG_EMERG, "LIBQVT_SOCKET_FAILURE", tavix::moxet::tags(MOXET_EV_SOCKET_FAILURE),
                    "LIBQVT_SOCKET_FAILURE: %s: %s", "getsockopt", strerror(errno));
    return 0;
  }
  return type == SOCK_SEQPACKET ? 1 : 0;
}

} // extern "C"
