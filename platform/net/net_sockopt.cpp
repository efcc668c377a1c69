// Per-socket records of the options Linux lacks. The table is keyed by
// descriptor number and checked against the socket's (device, inode) on every
// use, so a stale record of a reused number is dropped rather than inherited.
// One mutex guards the table; option calls are rare.
#include "net_sockopt.h"

#include "compat.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct Record {
  dev_t dev;
  ino_t ino;
  int rtbl_v4 = 0;
  int rtbl_v6 = 0;
};

std::mutex g_mu;
std::unordered_map<int, Record> g_records; // guarded by g_mu

// Which recorded option a call names, or 0 for one that goes to Linux.
int which(int level, int optname) {
  if (level == IPPROTO_IP && optname == TAVIX_IP_RTBL_INDEX)
    return AF_INET;
  if (level == IPPROTO_IPV6 && optname == TAVIX_IPV6_RTBL_INDEX)
    return AF_INET6;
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
  int table;
  if (optval == nullptr || optlen < sizeof table)
    return fail(EINVAL);
  std::memcpy(&table, optval, sizeof table);
  if (table < 0)
    return fail(EINVAL);
  std::lock_guard<std::mutex> lk(g_mu);
  Record &r = g_records[fd];
  if (r.dev != st.st_dev || r.ino != st.st_ino)
    r = Record{st.st_dev, st.st_ino};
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
  int table = 0;
  if (optval == nullptr || optlen == nullptr || *optlen < sizeof table)
    return fail(EINVAL);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_records.find(fd);
    if (it != g_records.end()) {
      if (it->second.dev == st.st_dev && it->second.ino == st.st_ino)
        table = family == AF_INET ? it->second.rtbl_v4 : it->second.rtbl_v6;
      else
        g_records.erase(it); // a new socket took a number closed without net_close
    }
  }
  std::memcpy(optval, &table, sizeof table);
  *optlen = sizeof table;
  return 0;
}

extern "C" int net_close(int fd) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_records.erase(fd);
  }
  return ::close(fd);
}
