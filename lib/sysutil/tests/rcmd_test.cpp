// Remote command: the framed and classic requests on the wire, the server-side
// reader, the trust check, and whole connections to loopback servers (the
// internal table's addresses are served on loopback by the network stand-in).
// A process keeps the path of the permissions file it adopted, its own
// "<pid>.perm", for its whole life (session_files.h), so the cases that save
// or send one run their bodies in a forked child (own_process.h): each finds
// the file under its own root, whether the program runs whole or case by case.
#include "rcmd_rt.h"

#include "compat.h"
#include "iri_hosts.h"
#include "net_resolv.h"
#include "net_sockopt.h"
#include "own_process.h"
#include "session_files.h"
#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using tavix::testing::in_own_process;

class Rcmd : public tavix::testing::RootedTest {};

std::string drain(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(RcmdTrust, RemoteUserComparison) {
  struct Case {
    const char *ruser, *luser;
    int want;
  } cases[] = {{"root:anything", "admin", 0}, {"root", "operator", 0}, {"admin:x", "admin", 0},
               {"admin:x", "adm", -1},        {"admin", "admins", -1}, {"rooter", "rooter", 0},
               {"rooter", "root", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ruser) + " as " + c.luser);
    EXPECT_EQ(iruserok_cmp(c.ruser, c.luser), c.want);
  }
}

TEST_F(Rcmd, TrustOfPeersByFamilyAndTable) {
  unsigned char tnp[8] = {};
  reinterpret_cast<struct sockaddr *>(tnp)->sa_family = AF_TNP;
  EXPECT_EQ(tavix_iruserok_sa(tnp, 8, 0, "root", "anyone"), 0);
  EXPECT_EQ(tavix_iruserok_sa(tnp, 200, 0, "root", "anyone"), -1);

  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Not internal: hosts.equiv decides (under the system root).
  EXPECT_EQ(tavix_iruserok_sa(&peer, sizeof peer, 0, "alice", "alice"), -1);
  root_.write_file("/etc/hosts.equiv", "# trusted\n127.0.0.1\n");
  EXPECT_EQ(tavix_iruserok_sa(&peer, sizeof peer, 0, "alice", "alice"), 0);
  EXPECT_EQ(tavix_iruserok_sa(&peer, sizeof peer, 0, "alice", "bob"), -1);
  EXPECT_EQ(tavix_iruserok_sa(&peer, sizeof peer, 1, "root", "root"), -1); // superuser: no equiv

  // A server connection on table 36736 judges by the user names alone.
  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int t = 36736;
    net_setsockopt(s, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &t, sizeof t);
    dup2(s, 0);
    _exit(tavix_iruserok_sa(&peer, sizeof peer, 0, "root", "nobody-special") == 0 &&
                  tavix_iruserok_sa(&peer, sizeof peer, 0, "admin:x", "adm") == -1
              ? 0
              : 1);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Rcmd, FramedRequestOnTheWire) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int n = rcmd_send(sv[0], "alice", "bob", "show version", 1022, 1);
  close(sv[0]);
  std::string got = drain(sv[1]);
  close(sv[1]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), got.size());
  EXPECT_EQ(got.substr(0, 5), "1:0:\0"s);
  EXPECT_EQ(got.substr(5, 9), "P:4:1022\0"s);
  std::string tail = "U:5:alice\0R:3:bob\0C:12:show version\0"s;
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST_F(Rcmd, ClassicRequestOnTheWire) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(rcmd_send(sv[0], "alice", "bob", "ls", 0, 0), 1 + 6 + 4 + 3);
  close(sv[0]);
  EXPECT_EQ(drain(sv[1]), "\0alice\0bob\0ls\0"s);
  close(sv[1]);
}

TEST_F(Rcmd, ReaderTakesFieldsInAnyOrderAndSavesPermissions) {
  in_own_process([&] {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string req = "1:0:\0L:3:ops\0X:13:allow=\"show\"\n\0U:5:alice\0R:3:bob\0C:2:ls\0"s;
    ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[64];
    EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(rcmd_read(sv[1], 'R', buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "bob");
    EXPECT_EQ(rcmd_read(sv[1], 'U', buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(rcmd_read(sv[1], 'L', buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ops");
    EXPECT_EQ(rcmd_read(sv[1], 'C', buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ls");
    EXPECT_EQ(rcmd_read(sv[1], 'X', buf, sizeof buf), 0);
    std::string perm = root_.path("/var/run/" + std::to_string(getpid()) + ".perm");
    EXPECT_EQ(root_.read_file("/var/run/" + std::to_string(getpid()) + ".perm"),
              "allow=\"show\"\n");
    struct stat st;
    ASSERT_EQ(stat(perm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(sv[0]);
    close(sv[1]);
  });
}

TEST_F(Rcmd, ReaderRefusesBadLengthsAndOversizedPermissions) {
  // The scan for the first field already meets the bad one.
  const std::string cases[] = {
      "1:0:\0C:-1:ls\0"s,                       // a sign is no length
      "1:0:\0C: 2:ls\0"s,                       // nor a blank
      "1:0:\0X:4096:"s + std::string(100, 'x'), // more than one buffer
  };
  for (const auto &req : cases) {
    SCOPED_TRACE(req.substr(5, 8));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    close(sv[0]);
    char buf[64];
    EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), -1);
    close(sv[1]);
  }
  // Nothing was written to a permission file.
  EXPECT_EQ(root_.read_file("/var/run/" + std::to_string(getpid()) + ".perm"), "");
}

TEST_F(Rcmd, ReaderOfClassicRequests) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string req = "1021\0alice\0bob\0ls -l\0"s;
  ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[64], tiny[3];
  EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "1021");
  EXPECT_EQ(rcmd_read(sv[1], 'L', buf, sizeof buf), 0);
  EXPECT_EQ(rcmd_read(sv[1], 'U', buf, sizeof buf), 5);
  EXPECT_EQ(rcmd_read(sv[1], 'R', tiny, sizeof tiny), -1); // does not fit
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Rcmd, ReaderValueLongerThanOneChunk) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string big(1500, 'c');
  std::string req = "1:0:\0C:1500:"s + big + "\0"s;
  pid_t w = fork();
  if (w == 0) {
    (void)!write(sv[0], req.data(), req.size());
    _exit(0);
  }
  char buf[2048];
  EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
  EXPECT_EQ(rcmd_read(sv[1], 'C', buf, sizeof buf), 1500);
  EXPECT_EQ(std::string(buf), big);
  waitpid(w, nullptr, 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Rcmd, ReaderHeadersCutByReads) {
  // Each piece arrives as one read (a record of a sequenced-packet socket),
  // so a header can be cut at any byte, also more than once.
  const std::string req = "1:0:\0U:5:alice\0R:12:abcdefghijkl\0C:2:ls\0"s;
  struct Case {
    const char *name;
    std::vector<size_t> cuts; // offsets where a new read starts
  } cases[] = {
      {"one read", {}},
      {"first header", {2}},
      {"first header twice", {2, 3}},
      {"header thrice", {15, 17, 18}},
      {"after a type byte", {15, 16}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    size_t from = 0;
    std::vector<size_t> ends = c.cuts;
    ends.push_back(req.size());
    for (size_t to : ends) {
      ASSERT_EQ(write(sv[0], req.data() + from, to - from), static_cast<ssize_t>(to - from));
      from = to;
    }
    close(sv[0]);
    char buf[64];
    EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
    EXPECT_EQ(rcmd_read(sv[1], 'U', buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(rcmd_read(sv[1], 'R', buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "abcdefghijkl");
    EXPECT_EQ(rcmd_read(sv[1], 'C', buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ls");
    close(sv[1]);
  }
}

TEST_F(Rcmd, ReaderFailsAtOnceOnAMalformedHeaderWhileThePeerWaits) {
  // The peer keeps the connection open, as a client waiting for the status
  // byte does. A malformed header at the start of a fresh read fails without
  // waiting for more; a wait would end in the receive timeout instead.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  struct timeval tv = {1, 0};
  ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  for (const std::string &piece : {"1:0:\0U:5:alice\0"s, "Qxjunk\0"s})
    ASSERT_EQ(write(sv[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  char buf[64];
  EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
  EXPECT_EQ(rcmd_read(sv[1], 'U', buf, sizeof buf), 5);
  errno = 0;
  EXPECT_EQ(rcmd_read(sv[1], 'R', buf, sizeof buf), -1);
  EXPECT_NE(errno, EAGAIN) << "the reader waited for more";
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Rcmd, ReaderCutsALongValueToWhatIsAtHand) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string req = "1:0:\0C:20:abc"s; // the rest of the value has not come yet
  ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[8];
  EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(rcmd_read(sv[1], 'C', buf, sizeof buf), 20);
  EXPECT_EQ(std::string(buf, strnlen(buf, sizeof buf)), "abc");
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Rcmd, ReaderTakesTheRestOfPermissionsItCannotStore) {
  in_own_process([&] {
    // The permission data runs past the first read; the fields after it are
    // found whether or not the permission file can be written.
    const std::string perm(1020, 'x');
    const std::string req = "1:0:\0X:1020:"s + perm + "\0U:5:alice\0R:3:bob\0"s;
    const std::string file = "/var/run/" + std::to_string(getpid()) + ".perm";
    for (bool storable : {true, false}) {
      SCOPED_TRACE(storable ? "file written" : "file cannot be opened");
      if (!storable) {
        unlink(root_.path(file).c_str());
        root_.mkdirs(file); // a directory where the file would go
      }
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
      close(sv[0]);
      char buf[64];
      EXPECT_EQ(rcmd_read(sv[1], 'P', buf, sizeof buf), 0);
      EXPECT_EQ(rcmd_read(sv[1], 'U', buf, sizeof buf), 5);
      EXPECT_STREQ(buf, "alice");
      EXPECT_EQ(rcmd_read(sv[1], 'R', buf, sizeof buf), 3);
      EXPECT_STREQ(buf, "bob");
      if (storable) {
        EXPECT_EQ(root_.read_file(file), perm);
      }
      close(sv[1]);
    }
  });
}

// A one-connection remote-shell server on addr:port in a child process. It
// reads a request and answers with status, returning what it read through a
// pipe; with check_framed it reads the request with rcmd_read.
struct Server {
  pid_t pid = -1;
  int port = 0;
  int out = -1;
};

Server serve(const char *addr, bool framed_reader, const std::string &answer, int connections) {
  Server sv;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin.sin_addr);
  if (bind(ls, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(ls, 4) != 0)
    return sv;
  socklen_t len = sizeof sin;
  getsockname(ls, reinterpret_cast<struct sockaddr *>(&sin), &len);
  sv.port = ntohs(sin.sin_port);
  int p[2];
  if (pipe(p) != 0)
    return sv;
  sv.pid = fork();
  if (sv.pid == 0) {
    close(p[0]);
    std::string report;
    for (int i = 0; i < connections; i++) {
      struct pollfd pfd = {ls, POLLIN, 0};
      if (poll(&pfd, 1, i == 0 ? 10000 : 300) != 1)
        break;
      int c = accept(ls, nullptr, nullptr);
      struct sockaddr_in peer;
      socklen_t pl = sizeof peer;
      getpeername(c, reinterpret_cast<struct sockaddr *>(&peer), &pl);
      report += "from=" + std::to_string(ntohs(peer.sin_port) < 1024) + ";";
      if (framed_reader) {
        char buf[256];
        for (int t : {'P', 'U', 'R', 'C'}) {
          int n = rcmd_read(c, t, buf, sizeof buf);
          report += static_cast<char>(t) + std::string("=") + (n >= 0 ? buf : "?") + ";";
        }
        std::string perm = get_perm_file(getpid());
        struct stat st;
        if (!perm.empty() && stat(perm.c_str(), &st) == 0)
          report += "perm=" + std::to_string(st.st_mode & 0777) + ";";
      } else {
        std::string req;
        char ch;
        int nuls = 0;
        while (nuls < 4 && read(c, &ch, 1) == 1) {
          req.push_back(ch);
          nuls += ch == '\0';
        }
        report += req;
      }
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
    (void)!write(p[1], report.data(), report.size());
    _exit(0);
  }
  close(p[1]);
  close(ls);
  sv.out = p[0];
  return sv;
}

std::string finish(Server &sv) {
  std::string r = drain(sv.out);
  close(sv.out);
  waitpid(sv.pid, nullptr, 0);
  return r;
}

TEST_F(Rcmd, ClassicRequestMatchesTheCLibrary) {
  if (geteuid() != 0)
    GTEST_SKIP() << "reserved ports need root";
  std::string ours, libc;
  for (int round = 0; round < 2; round++) {
    Server sv = serve("127.0.0.1", false, "\0"s, 1);
    ASSERT_GT(sv.pid, 0);
    char host[] = "127.0.0.1";
    char *h = host;
    int fd = round == 0 ? rcmd_rt(&h, htons(static_cast<uint16_t>(sv.port)), "alice", "bob",
                                  "show version", nullptr, AF_INET, 0)
                        : rcmd_af(&h, htons(static_cast<uint16_t>(sv.port)), "alice", "bob",
                                  "show version", nullptr, AF_INET);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
      close(fd);
    (round == 0 ? ours : libc) = finish(sv);
  }
  EXPECT_EQ(ours, "from=1;\0alice\0bob\0show version\0"s);
  EXPECT_EQ(ours, libc);
}

TEST_F(Rcmd, FramedRequestOnTheInternalTableCarriesPermissions) {
  in_own_process([&] {
    if (geteuid() != 0)
      GTEST_SKIP() << "reserved ports need root";
    uint32_t local = inet_addr("128.0.0.1");
    ASSERT_EQ(sysctl_store_set("net.inet.iri_ipv4_local_addr", SYSCTL_KIND_OPAQUE, &local, 4, 0),
              0);
    root_.write_file("/var/run/" + std::to_string(getpid()) + ".perm", "allow-commands=\"show\"\n");
    Server sv = serve("127.0.0.4", true, "\0"s, 1); // re0's loopback stand-in
    ASSERT_GT(sv.pid, 0);
    char host[] = "re0";
    char *h = host;
    int fd = rcmd_rt(&h, htons(static_cast<uint16_t>(sv.port)), "alice", "bob", "show version",
                     nullptr, AF_INET, 1);
    EXPECT_GE(fd, 0);
    EXPECT_STREQ(h, "re0");
    if (fd >= 0)
      net_close(fd);
    EXPECT_EQ(finish(sv), "from=1;P=;U=alice;R=bob;C=show version;perm=384;");
  });
}

TEST_F(Rcmd, RefusedFramedRequestIsNotRetriedClassic) {
  if (geteuid() != 0)
    GTEST_SKIP() << "reserved ports need root";
  uint32_t local = inet_addr("128.0.0.1");
  ASSERT_EQ(sysctl_store_set("net.inet.iri_ipv4_local_addr", SYSCTL_KIND_OPAQUE, &local, 4, 0), 0);
  Server sv = serve("127.0.0.5", true, "\1permission denied\n"s, 2);
  ASSERT_GT(sv.pid, 0);
  char host[] = "re1";
  char *h = host;
  EXPECT_EQ(
      rcmd_rt(&h, htons(static_cast<uint16_t>(sv.port)), "alice", "bob", "ls", nullptr, AF_INET, 1),
      -1);
  std::string r = finish(sv);
  EXPECT_EQ(r.find("from=", 1), std::string::npos) << r; // one connection only
}

TEST_F(Rcmd, RefusedAddressesAreReportedOnlyBeforeTheNextOne) {
  if (geteuid() != 0)
    GTEST_SKIP() << "reserved ports need root";
  uint32_t local = inet_addr("128.0.0.1");
  ASSERT_EQ(sysctl_store_set("net.inet.iri_ipv4_local_addr", SYSCTL_KIND_OPAQUE, &local, 4, 0), 0);
  // re0 has two internal addresses, both served on 127.0.0.4. Nothing listens
  // during the first pass; the server starts listening once the client has
  // moved on to the second address, well before the pass after the pause.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.4", &sin.sin_addr);
  ASSERT_EQ(bind(probe, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
  socklen_t sl = sizeof sin;
  getsockname(probe, reinterpret_cast<struct sockaddr *>(&sin), &sl);
  close(probe);
  char errpath[] = "/tmp/rcmd-stderr-XXXXXX";
  int errfd = mkstemp(errpath);
  ASSERT_GE(errfd, 0);
  unlink(errpath);
  auto read_err = [errfd] {
    std::string err(4096, '\0');
    err.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(errfd, err.data(), err.size(), 0))));
    return err;
  };
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 1000 && read_err().find("Trying") == std::string::npos; i++)
      usleep(10 * 1000);
    usleep(100 * 1000);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(ls, 1) != 0)
      _exit(1);
    int c = accept(ls, nullptr, nullptr);
    char ch;
    for (int nuls = 0; nuls < 4 && read(c, &ch, 1) == 1;)
      nuls += ch == '\0';
    (void)!write(c, "", 1);
    _exit(0);
  }
  fflush(stderr);
  int saved = dup(2);
  dup2(errfd, 2);
  char host[] = "re0";
  char *h = host;
  int fd = rcmd_proto(&h, sin.sin_port, "alice", "bob", "ls", nullptr, AF_INET, 1, 0);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    net_close(fd);
  EXPECT_EQ(read_err(), "connect to address 128.0.0.4: Connection refused\nTrying 10.0.0.4...\n");
  close(errfd);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      n++;
    closedir(d);
  }
  return n;
}

TEST_F(Rcmd, FailedRequestWriteClosesTheSecondChannel) {
  if (geteuid() != 0)
    GTEST_SKIP() << "reserved ports need root";
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t sl = sizeof sin;
  getsockname(ls, reinterpret_cast<struct sockaddr *>(&sin), &sl);
  pid_t child = fork();
  if (child == 0) {
    // Reads the second channel's port, connects to it from a reserved port,
    // then resets the connection while the client is still writing.
    int c = accept(ls, nullptr, nullptr);
    std::string port;
    char ch;
    while (read(c, &ch, 1) == 1 && ch != '\0')
      port.push_back(ch);
    int s2 = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bindresvport_sa(s2, reinterpret_cast<struct sockaddr *>(&me));
    struct sockaddr_in back = me;
    back.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    if (connect(s2, reinterpret_cast<struct sockaddr *>(&back), sizeof back) != 0)
      _exit(1);
    struct linger lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    usleep(200 * 1000);
    close(c);
    usleep(200 * 1000);
    _exit(0);
  }
  close(ls);
  // A client name far larger than the socket buffers: its write is still
  // under way when the server resets the connection.
  std::string huge(64 << 20, 'u');
  char host[] = "127.0.0.1";
  char *h = host;
  int fd2 = -1;
  size_t before = open_descriptors();
  EXPECT_EQ(rcmd_rt(&h, sin.sin_port, huge.c_str(), "bob", "ls", &fd2, AF_INET, 0), -1);
  EXPECT_EQ(open_descriptors(), before);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Rcmd, ReservedPortsOnTables) {
  int port = 0;
  EXPECT_EQ(rresvport_rt(&port, AF_TNP, 1), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(rresvport_rt(&port, AF_UNIX, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  // Table 1 needs the routing engine's internal address, all four bytes of it.
  EXPECT_EQ(rresvport_rt(&port, AF_INET, 1), -1);
  const uint8_t short_addr[2] = {128, 0};
  ASSERT_EQ(sysctl_store_set("net.inet.iri_ipv4_local_addr", SYSCTL_KIND_OPAQUE, short_addr, 2, 0),
            0);
  EXPECT_EQ(rresvport_rt(&port, AF_INET, 1), -1);
  if (geteuid() != 0)
    return;
  int s = rresvport_rt(&port, AF_INET6, 7);
  ASSERT_GE(s, 0);
  EXPECT_GE(port, 512);
  EXPECT_LT(port, 1024);
  int table = 0;
  socklen_t len = sizeof table;
  EXPECT_EQ(net_getsockopt(s, IPPROTO_IPV6, 67, &table, &len), 0);
  EXPECT_EQ(table, 7);
  net_close(s);
}

} // namespace
