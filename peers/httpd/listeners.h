// Listening sockets the stand-in binds itself and hands to every lighttpd it
// starts (lighttpd's socket activation: the sockets as descriptors 3.., their
// count in LISTEN_FDS). An old and a new lighttpd then accept on the same
// socket while a reload takes effect: an address both configurations name
// never stops listening, a new one listens before the new lighttpd has even
// started (connections wait in its queue), and a removed one closes when the
// old lighttpd finishes and the set lets it go.
#ifndef TAVIX_PEERS_HTTPD_LISTENERS_H
#define TAVIX_PEERS_HTTPD_LISTENERS_H

#include <string>
#include <sys/socket.h>
#include <vector>

#include "directives.h"
#include <tavix/base/unique_fd.h>

namespace tavix::httpd {

// The socket address of a listening endpoint, as the translation names it:
// host "" is every IPv4 address, a host with ':' an IPv6 literal, anything
// else an IPv4 literal. False when the host is no numeric address (a name,
// which lighttpd resolves itself).
bool endpoint_address(const Endpoint &e, sockaddr_storage *ss, socklen_t *len);

// The sockets of the running configuration, one per distinct address. Every
// descriptor is close-on-exec: a program started by the stand-in gets only
// the ones handed to it.
class ListenerSet {
public:
  // The held socket for e (bound, listening; an IPv6 one takes IPv6 only),
  // made when not held yet. -1 with errno when it cannot be made (EINVAL:
  // the host is no numeric address). The set keeps ownership.
  int acquire(const Endpoint &e);
  // The same for a unix stream socket at path (a stale file there is
  // removed first).
  int acquire_unix(const std::string &path);
  // Closes every held socket whose descriptor is not in keep.
  void retain(const std::vector<int> &keep);
  size_t size() const { return held_.size(); }

private:
  struct Held {
    std::string key; // address text, "unix:" + path for a unix socket
    base::UniqueFd fd;
  };
  int find(const std::string &key) const;
  std::vector<Held> held_;
};

} // namespace tavix::httpd

#endif
