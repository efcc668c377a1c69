// The hosts.equiv check judges a peer by its address: an entry matches the
// address text or a name that resolves to it, never the peer's claimed name.
#include "net_resolv.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(NetTrimdomain, RemovesThisHostsDomainWithinTheGivenLength) {
  if (geteuid() != 0)
    GTEST_SKIP() << "setting a host name needs root";
  // In a child with its own host name, so the test sets the domain.
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("me.example.com", 14) != 0)
      _exit(77);
    struct {
      const char *name;
      const char *want;
    } cases[] = {
        {"peer.example.com", "peer"},     {"peer.EXAMPLE.com", "peer"},
        {"peer.example.com:0", "peer:0"}, {"peer.example.org", "peer.example.org"},
        {"example.com", "example.com"},
    };
    int bad = 0;
    for (const auto &c : cases) {
      // Exactly the name's characters, with no NUL after them: the length
      // given bounds what is read.
      size_t n = std::strlen(c.name);
      std::unique_ptr<char[]> buf(new char[n]);
      std::memcpy(buf.get(), c.name, n);
      trimdomain(buf.get(), static_cast<int>(n));
      std::string got(buf.get(), strnlen(buf.get(), n));
      bad += got != c.want;
    }
    _exit(bad);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by a signal";
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no host name namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
