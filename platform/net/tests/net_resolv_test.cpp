// The hosts.equiv check judges a peer by its address: an entry matches the
// address text or a name that resolves to it, never the peer's claimed name.
#include "net_resolv.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class NetResolv : public tavix::testing::RootedTest {};

TEST_F(NetResolv, HostsEquivMatchesThePeersAddress) {
  root_.write_file("/etc/hosts.equiv", "127.0.0.3\nlocalhost\n");
  struct Case {
    const char *rhost, *raddr;
    int want;
  } cases[] = {
      {"anything", "127.0.0.3", 0},   // the address itself
      {"localhost", "127.0.0.1", 0},  // a name that resolves to the peer
      {"localhost", "127.0.0.2", -1}, // a reverse name the peer claims
      {"127.0.0.3", "127.0.0.4", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.rhost) + " at " + c.raddr);
    EXPECT_EQ(ruserok_files(c.rhost, c.raddr, 0, "nobody-here", "nobody-here"), c.want);
  }
}

} // namespace
