// The routing-table option on real sockets: recorded and answered, kept away
// from Linux (where IPv6 option 67 is the traffic class), forgotten on close
// and never inherited by a reused descriptor number.
#include "compat.h"
#include "net_sockopt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the recorded table, or -100 minus errno when the call fails (ENOPROTOOPT, 92 on Linux,
// gives -192), or -99 when the returned length is not sizeof(int).
int get_table(int fd, int level = IPPROTO_IP, int opt = TAVIX_IP_RTBL_INDEX) {
  int v = -1;
  socklen_t len = sizeof v;
  if (net_getsockopt(fd, level, opt, &v, &len) != 0)
    return -100 - errno;
  return len == sizeof v ? v : -99;
}

TEST(NetSockopt, RecordsAndAnswersTheRoutingTable) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_table(fd), 0) << "a fresh socket is on the default table";
  int t = 36735;
  ASSERT_EQ(net_setsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), 0);
  EXPECT_EQ(get_table(fd), 36735);
  // The FreeBSD number means nothing to Linux: a direct call is refused.
  EXPECT_EQ(setsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), -1);

  // Other options pass through to the real call.
  int one = 1;
  // SO_KEEPALIVE is not a recorded option, so it is read back with the plain getsockopt to show
  // that it reached Linux.
  ASSERT_EQ(net_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
  int ka = 0;
  socklen_t len = sizeof ka;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len), 0);
  EXPECT_EQ(ka, 1);
  ASSERT_EQ(net_close(fd), 0);
}

TEST(NetSockopt, Ipv6TableNeverSetsTheTrafficClass) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0)
    GTEST_SKIP() << "no IPv6 here";
  int t = 5;
  ASSERT_EQ(net_setsockopt(fd, IPPROTO_IPV6, TAVIX_IPV6_RTBL_INDEX, &t, sizeof t), 0);
  EXPECT_EQ(get_table(fd, IPPROTO_IPV6, TAVIX_IPV6_RTBL_INDEX), 5);
  int tclass = -1;
  socklen_t len = sizeof tclass;
  // The plain getsockopt reads Linux's own option 67. A value of 0 shows that the 5 stayed in the
  // table and was never sent down.
  ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, TAVIX_IPV6_RTBL_INDEX, &tclass, &len), 0);
  EXPECT_EQ(tclass, 0) << "Linux's option 67 was changed";
  net_close(fd);
}

TEST(NetSockopt, ForgottenOnCloseAndNotInheritedByReuse) {
  int t = 7;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(net_setsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), 0);
  ASSERT_EQ(net_close(fd), 0);
  int fd2 = socket(AF_INET, SOCK_STREAM, 0);
  // The closed number is expected back because socket returns the lowest free descriptor.
  ASSERT_EQ(fd2, fd);
  EXPECT_EQ(get_table(fd2), 0);

  ASSERT_EQ(net_setsockopt(fd2, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), 0);
  // Skipping net_close leaves the record behind. fd3 is a new socket with another inode, so it
  // finds none.
  close(fd2); // closed behind the helper's back
  int fd3 = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(fd3, fd);
  EXPECT_EQ(get_table(fd3), 0) << "stale record inherited";
  net_close(fd3);
}

TEST(NetSockopt, BadCalls) {
  int in4 = socket(AF_INET, SOCK_STREAM, 0);
  int in6 = socket(AF_INET6, SOCK_STREAM, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int good = 1, neg = -1;
  short small = 1;
  struct Case {
    const char *what;
    int fd;
    int level, opt;
    const void *val;
    socklen_t len;
    int err;
  } cases[] = {
      {"not a socket", pipefd[0], IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &good, sizeof good, ENOTSOCK},
      {"closed descriptor", 1000, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &good, sizeof good, EBADF},
      {"unix socket", sv[0], IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &good, sizeof good, ENOPROTOOPT},
      {"v6 option on v4", in4, IPPROTO_IPV6, TAVIX_IPV6_RTBL_INDEX, &good, sizeof good,
       ENOPROTOOPT},
      {"short value", in4, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &small, sizeof small, EINVAL},
      {"negative table", in4, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &neg, sizeof neg, EINVAL},
  };
  // Each case must fail with exactly its errno; errno is cleared first so a stale value cannot
  // pass. Descriptor 1000 is taken to be unopened, so fstat gives EBADF.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(net_setsockopt(c.fd, c.level, c.opt, c.val, c.len), -1);
    EXPECT_EQ(errno, c.err);
  }
  if (in6 >= 0) {
    // in6 is asked for the IPv4 option, and its domain is AF_INET6, so check_socket refuses it
    // with ENOPROTOOPT.
    EXPECT_EQ(get_table(in6), -100 - ENOPROTOOPT);
    net_close(in6);
  }
  int v;
  // A 2-byte length is below sizeof(int), so the read fails with EINVAL before any lookup.
  socklen_t len = 2;
  EXPECT_EQ(net_getsockopt(in4, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &v, &len), -1);
  EXPECT_EQ(errno, EINVAL);
  net_close(in4);
  close(sv[0]);
  close(sv[1]);
  close(pipefd[0]);
  close(pipefd[1]);
}

} // namespace

namespace {

TEST(NetSockopt, EveryDescriptorOfASocketSeesItsTable) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int t = 36736;
  ASSERT_EQ(net_setsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), 0);
  int copy = dup(fd);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(get_table(copy), 36736);
  // A plain close removes only one descriptor; the dup keeps the socket, its inode and so its
  // record.
  close(fd);
  EXPECT_EQ(get_table(copy), 36736) << "the socket lives on through its copy";
  net_close(copy);
}

TEST(NetSockopt, ManySocketsClosedBehindItsBackAreSwept) {
  int keep = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(keep, 0);
  int t = 9;
  ASSERT_EQ(net_setsockopt(keep, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t), 0);
  // This makes 2000 records of sockets closed without net_close. The mark starts at 256 and is
  // reset after each sweep to max(256, twice the survivors), so the table is swept several times.
  // Each sweep keeps the record of keep, which is still open.
  for (int i = 0; i < 2000; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int v = i + 1;
    ASSERT_EQ(net_setsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &v, sizeof v), 0);
    ASSERT_EQ(get_table(fd), i + 1);
    close(fd);
  }
  EXPECT_EQ(get_table(keep), 9) << "a live socket's table survived the sweeps";
  net_close(keep);
}

} // namespace
