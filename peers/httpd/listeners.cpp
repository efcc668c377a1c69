// The stand-in's own listening sockets (see listeners.h).
#include "listeners.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace tavix::httpd {
namespace {

// lighttpd's own default queue length; it keeps a handed socket's queue.
constexpr int kBacklog = 1024;

// "0.0.0.0:80", "[::]:80": the address as the kernel holds it, so that
// "Listen 80" and "Listen 0.0.0.0:80" name one socket.
std::string key_of(const sockaddr_storage &ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string("[").append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
  }
  const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text).append(":").append(std::to_string(ntohs(a.sin_port)));
}

} // namespace

// Zeroing first leaves every field not set below at zero, such as sin6_flowinfo and sin6_scope_id.
// A host containing ':' is taken as IPv6 before any IPv4 parse is tried.
bool endpoint_address(const Endpoint &e, sockaddr_storage *ss, socklen_t *len) {
  std::memset(ss, 0, sizeof *ss);
  if (e.host.find(':') != std::string::npos) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(e.port));
    if (inet_pton(AF_INET6, e.host.c_str(), &a->sin6_addr) != 1)
      return false;
    *len = sizeof *a;
    return true;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(e.port));
  // An empty host binds every IPv4 address; a host such as "localhost" fails inet_pton and gives
  // false.
  if (e.host.empty())
    a->sin_addr.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, e.host.c_str(), &a->sin_addr) != 1)
    return false;
  *len = sizeof *a;
  return true;
}

// A linear search over the held keys. The returned descriptor stays owned by the set.
int ListenerSet::find(const std::string &key) const {
  for (const Held &h : held_)
    if (h.key == key)
      return h.fd.get();
  return -1;
}

int ListenerSet::acquire(const Endpoint &e) {
  sockaddr_storage ss;
  socklen_t len;
  if (!endpoint_address(e, &ss, &len)) {
    errno = EINVAL;
    return -1;
  }
  std::string key = key_of(ss);
  if (int fd = find(key); fd >= 0)
    return fd;
  // On any failure below, fd goes out of scope and the half-made socket is closed.
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return -1;
  int on = 1;
  // The translation disables mapped IPv4 addresses on IPv6 listeners, so
  // "Listen 80" and "Listen [::]:80" live side by side.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (ss.ss_family == AF_INET6 &&
       setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&ss), len) != 0 ||
      ::listen(fd.get(), kBacklog) != 0)
    return -1;
  // The descriptor number is what callers keep. Later push_backs may move the Held entries, but
  // the number does not change.
  held_.push_back({std::move(key), std::move(fd)});
  return held_.back().fd.get();
}

int ListenerSet::acquire_unix(const std::string &path) {
  std::string key = "unix:" + path;
  if (int fd = find(key); fd >= 0)
    return fd;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a path exactly sizeof sun_path long is
  // refused.
  if (path.size() >= sizeof sun.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return -1;
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&sun), sizeof sun) != 0 ||
      ::listen(fd.get(), kBacklog) != 0)
    return -1;
  held_.push_back({std::move(key), std::move(fd)});
  return held_.back().fd.get();
}

// keep holds descriptor numbers as acquire returned them. Each entry not listed is erased, and its
// UniqueFd closes the socket. An empty keep closes them all.
void ListenerSet::retain(const std::vector<int> &keep) {
  std::erase_if(held_, [&](const Held &h) {
    return std::find(keep.begin(), keep.end(), h.fd.get()) == keep.end();
  });
}

} // namespace tavix::httpd
