// Per-socket records of the options Linux lacks, keyed by the socket's
// (device, inode), so every descriptor of one socket (dup, dup2 onto 0) sees
// one table, and a descriptor number reused by a new socket sees none.
// Records of sockets closed without net_close are swept when the table grows
// past a high-water mark: the sweep keeps only the sockets this process still
// has open (from /proc/self/fd). One mutex guards the table; option calls are
// rare.
#include "net_sockopt.h"

#include "compat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <tavix/base/annotated_mutex.h>

namespace {

struct Record {
  int rtbl_v4 = 0;
  int rtbl_v6 = 0;
  std::vector<unsigned char> ipsec_sa; // the internal-IPsec request last set
};

// The internal-IPsec option carries the 64-byte security-association request.
constexpr socklen_t kIpsecRequestSize = 64;
constexpr int kIpsec = -1; // which() result for the internal-IPsec option

using SocketId = std::pair<dev_t, ino_t>;

tavix::base::Mutex g_mu;
std::map<SocketId, Record> g_records TAVIX_GUARDED_BY(g_mu);
size_t g_high_water TAVIX_GUARDED_BY(g_mu) = 256;

// Drops the records of sockets no descriptor of this process refers to.
void sweep() TAVIX_REQUIRES(g_mu) {
  std::set<SocketId> live;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (struct dirent *e = ::readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && ::fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
          S_ISSOCK(st.st_mode))
        live.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(d);
  } else {
    return; // without /proc nothing can be proved dead
  }
  for (auto it = g_records.begin(); it != g_records.end();)
    it = live.count(it->first) ? std::next(it) : g_records.erase(it);
  g_high_water = std::max<size_t>(256, 2 * g_records.size());
}

// Which recorded option a call names, or 0 for one that goes to Linux.
int which(int level, int optname) {
  if (level == IPPROTO_IP && optname == TAVIX_IP_RTBL_INDEX)
    return AF_INET;
  if (level == IPPROTO_IPV6 && optname == TAVIX_IPV6_RTBL_INDEX)
    return AF_INET6;
  if (level == SOL_SOCKET && optname == TAVIX_SO_INTERNAL_IPSEC)
    return kIpsec;
  return 0;
}

// Checks that fd is a socket of the family; fills its identity.
int check_socket(int fd, int family, struct stat &st) {
  if (::fstat(fd, &st) != 0)
    return errno;
  if (!S_ISSOCK(st.st_mode))
    return ENOTSOCK;
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
    return errno;
  if (family == kIpsec)
    return domain == AF_INET || domain == AF_INET6 ? 0 : ENOPROTOOPT;
  return domain == family ? 0 : ENOPROTOOPT;
}

int fail(int e) {
  errno = e;
  return -1;
}

} // namespace

extern "C" int net_setsockopt(int fd, int level, int optname, const void *optval,
                              socklen_t optlen) {
  int family = which(level, optname);
  if (family == 0)
    return ::setsockopt(fd, level, optname, optval, optlen);
  struct stat st;
  if (int e = check_socket(fd, family, st))
    return fail(e);
  if (family == kIpsec) {
    if (optval == nullptr || optlen != kIpsecRequestSize)
      return fail(EINVAL);
    auto *b = static_cast<const unsigned char *>(optval);
    tavix::base::MutexLock lk(g_mu);
    if (g_records.size() >= g_high_water)
      sweep();
    g_records[{st.st_dev, st.st_ino}].ipsec_sa.assign(b, b + optlen);
    return 0;
  }
  int table;
  if (optval == nullptr || optlen < sizeof table)
    return fail(EINVAL);
  std::memcpy(&table, optval, sizeof table);
  if (table < 0)
    return fail(EINVAL);
  tavix::base::MutexLock lk(g_mu);
  if (g_records.size() >= g_high_water)
    sweep();
  Record &r = g_records[{st.st_dev, st.st_ino}];
  (family == AF_INET ? r.rtbl_v4 : r.rtbl_v6) = table;
  return 0;
}

extern "C" int net_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen) {
  int family = which(level, optname);
  if (family == 0)
    return ::getsockopt(fd, level, optname, optval, optlen);
  struct stat st;
  if (int e = check_socket(fd, family, st))
    return fail(e);
  if (family == kIpsec) {
    if (optval == nullptr || optlen == nullptr || *optlen < kIpsecRequestSize)
      return fail(EINVAL);
    tavix::base::MutexLock lk(g_mu);
    auto it = g_records.find({st.st_dev, st.st_ino});
    if (it == g_records.end() || it->second.ipsec_sa.empty())
      return fail(ENOENT); // no association attached
    std::memcpy(optval, it->second.ipsec_sa.data(), kIpsecRequestSize);
    *optlen = kIpsecRequestSize;
    return 0;
  }
  int table = 0;
  if (optval == nullptr || optlen == nullptr || *optlen < sizeof table)
    return fail(EINVAL);
  {
    tavix::base::MutexLock lk(g_mu);
    auto it = g_records.find({st.st_dev, st.st_ino});
    if (it != g_records.end())
      table = family == AF_INET ? it->second.rtbl_v4 : it->second.rtbl_v6;
  }
  std::memcpy(optval, &table, sizeof table);
  *optlen = sizeof table;
  return 0;
}

extern "C" int net_close(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    tavix::base::MutexLock lk(g_mu);
    g_records.erase({st.st_dev, st.st_ino});
  }
  return ::close(fd);
}

namespace {

bool internal_table(int t) {
  return t == 1 || t == 2 || (t >= 36735 && t <= 36737);
}

// The loopback stand-in of an internal IPv4 address, when the socket is on an
// internal table; false when the address goes out unchanged.
bool map_internal(int fd, const struct sockaddr *sa, socklen_t len, struct sockaddr_in &out) {
  if (sa == nullptr || sa->sa_family != AF_INET || len < sizeof(struct sockaddr_in))
    return false;
  int table = 0;
  socklen_t tl = sizeof table;
  if (net_getsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &table, &tl) != 0 ||
      !internal_table(table))
    return false;
  std::memcpy(&out, sa, sizeof out);
  auto *b = reinterpret_cast<unsigned char *>(&out.sin_addr);
  if (b[0] == 127 || out.sin_addr.s_addr == 0)
    return false;
  b[0] = 127;
  return true;
}

} // namespace

extern "C" int net_connect(int fd, const struct sockaddr *sa, socklen_t len) {
  struct sockaddr_in mapped;
  if (map_internal(fd, sa, len, mapped))
    return ::connect(fd, reinterpret_cast<struct sockaddr *>(&mapped), sizeof mapped);
  return ::connect(fd, sa, len);
}

extern "C" int net_bind(int fd, const struct sockaddr *sa, socklen_t len) {
  struct sockaddr_in mapped;
  if (map_internal(fd, sa, len, mapped))
    return ::bind(fd, reinterpret_cast<struct sockaddr *>(&mapped), sizeof mapped);
  return ::bind(fd, sa, len);
}
