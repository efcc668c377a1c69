// Test main of libdovar's tests: the program moves into a network namespace
// of its own before any test runs, so the peer's ports (38, 33190, 514) and
// every connection stay inside it; the loopback interface is brought up
// there. Time limits are scaled down through the time seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dovar_fixture.h"

namespace {

bool loopback_up() {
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

} // namespace

int main(int argc, char **argv) {
  setenv("TAVIX_TIME_SCALE", "0.1", 0); // 10 s handshake: 1 s, loaded CI too
  ::testing::InitGoogleTest(&argc, argv);
  dovartest::g_have_netns = unshare(CLONE_NEWNET) == 0 && loopback_up();
  return RUN_ALL_TESTS();
}
