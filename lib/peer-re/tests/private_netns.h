// A network namespace of the calling process's own, with its loopback up:
// libdovar's tests and benchmark run the other engine on privileged ports
// there, and no connection leaves it. Needs root.
#ifndef TAVIX_LIB_PEER_RE_TESTS_PRIVATE_NETNS_H
#define TAVIX_LIB_PEER_RE_TESTS_PRIVATE_NETNS_H

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavix::dovar_test {

// True when the process is in a namespace of its own with "lo" up.
inline bool enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0)
    return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

} // namespace tavix::dovar_test

#endif
