// Tests of the client side: soc_rl_connect in every endpoint form against
// loopback listeners, time limits and retries, mgmt_sock_connect by name,
// mgmt_sock_vosd with a stand-in management daemon under the temporary root,
// and the address printers and predicates.
#include "mgmt_sock.h"
#include "soc_connect.h"

#include "compat.h"
#include "log_capture.h"
#include "mgmt_test_util.h"
#include "net_sockopt.h"
#include "path_table.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The reverse lookup on a routing table is bound by name at run time; this
// test program offers one (it exports its symbols), switched by the tests.
namespace {
// Switches the exported lookup below between failing and answering.
bool lookup_works = false;
// The routing table of the most recent lookup, recorded even when it fails.
int lookup_rt = -1;
struct hostent lookup_result;
char lookup_name[] = "peer.example";
} // namespace

// Exported with default visibility so soc_addr's dlsym(RTLD_DEFAULT) finds it in this program;
// fails with HOST_NOT_FOUND when switched off, for a family other than AF_INET or an address
// length other than 4.
extern "C" __attribute__((visibility("default"))) struct hostent *
gethostbyaddr_rt(const void *, socklen_t len, int af, int rt) {
  lookup_rt = rt;
  if (!lookup_works || af != AF_INET || len != 4) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  lookup_result.h_name = lookup_name;
  return &lookup_result;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const struct timeval kTwoSeconds = {2, 0};

// A listening socket on loopback TCP (ephemeral port) or at a local path.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back with
  // getsockname.
  static Listener tcp(int backlog = 16) {
    Listener l;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l.fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    listen(l.fd, backlog);
    socklen_t len = sizeof sin;
    getsockname(l.fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    l.port = ntohs(sin.sin_port);
    return l;
  }
  // Any leftover file at path is removed first so bind does not fail on it.
  static Listener local(const std::string &path, int backlog = 16) {
    Listener l;
    l.fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    strlcpy(sun.sun_path, path.c_str(), sizeof sun.sun_path);
    unlink(path.c_str());
    bind(l.fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun);
    listen(l.fd, backlog);
    return l;
  }
  // fd set to -1 skips the close, as RefusesWhatItCannotReach does after closing the descriptor
  // itself.
  ~Listener() {
    if (fd >= 0)
      close(fd);
  }
  // The peer's address of the next accepted connection ("" for a local one).
  std::string accept_peer() const {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    int c = accept(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    if (c < 0)
      return "accept failed";
    close(c);
    // Reports "inet" for an AF_INET peer and "local" for every other family; accepting also
    // removes the pending connection before the next case.
    return ss.ss_family == AF_INET ? "inet" : "local";
  }
};

// Reads the routing-table index back with the same option soc_remotename uses.
int routing_table(int fd) {
  int rt = -1;
  socklen_t len = sizeof rt;
  net_getsockopt(fd, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &rt, &len);
  return rt;
}

class Client : public tavix::testing::RootedTest {};

TEST_F(Client, ConnectsInEveryEndpointForm) {
  Listener tcp = Listener::tcp();
  std::string path = root_.path("/var/run/ep.sock");
  Listener loc = Listener::local(path);
  std::string p = std::to_string(tcp.port);
  // A relative path beginning "./" checks the '.' rule in soc_rl_connect_local.
  std::string rel = "./" + fs::relative(path, fs::current_path()).string();
  struct Case {
    std::string endpoint;
    const char *kind;
    int table;
  } cases[] = {
      {path, "local", -1},
      {"unix:" + path, "local", -1},
      {"LOCAL:" + path, "local", -1},
      {rel, "local", -1},
      {"inet://127.0.0.1:" + p, "inet", 0},
      {"HOST://127.0.0.1:" + p, "inet", 0},
      {"inet://5;127.0.0.1:" + p, "inet", 5},
      {"inet://x5;127.0.0.1:" + p, "inet", 0},
      {"inet://-1;127.0.0.1:" + p, "inet", 0},
      {"127.0.0.1:" + p, "inet", 0},   // no local socket of that name: then TCP
      {"7;localhost:" + p, "inet", 7}, // a name from the hosts file
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Each endpoint is tried once without a limit and once with the non-blocking two-second path.
    for (const struct timeval *limit : {static_cast<const struct timeval *>(nullptr),
                                        static_cast<const struct timeval *>(&kTwoSeconds)}) {
      int fd = soc_rl_connect(c.endpoint.c_str(), limit);
      ASSERT_GE(fd, 0) << strerror(errno);
      // The time-limited path must put the descriptor back into blocking mode after connecting.
      EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "blocking mode is restored";
      if (c.table >= 0) {
        EXPECT_EQ(routing_table(fd), c.table);
      }
      // Accepting on the listener of the expected kind checks that the connection reached that
      // listener.
      EXPECT_EQ((c.kind == std::string("inet") ? tcp : loc).accept_peer(), c.kind);
      net_close(fd);
    }
  }
}

TEST_F(Client, RefusesWhatItCannotReach) {
  Listener tcp = Listener::tcp();
  // The port had a listener that is now closed, so connecting to it gets ECONNREFUSED; fd -1 keeps
  // the destructor from closing it again.
  int closed_port = tcp.port;
  close(tcp.fd);
  tcp.fd = -1;
  // 201 characters, more than sun_path holds.
  std::string longpath = "/" + std::string(200, 'p');
  struct Case {
    std::string endpoint;
    int err;
  } cases[] = {
      {"tnp:re1", EPROTONOSUPPORT},
      {"TNP:", EPROTONOSUPPORT},
      {"unix:" + root_.path("/var/run/none"), ENOENT},
      {root_.path("/var/run/none"), ENOENT},
      {longpath, ENAMETOOLONG},
      {"local:" + std::string(200, 'p'), ENAMETOOLONG},
      {std::string(200, 'p'), EINVAL}, // too long to be local, no host either
      {"inet://127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED},
      {"inet://127.0.0.1:notaport", EINVAL},
      {"host://", EHOSTUNREACH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.endpoint);
    for (const struct timeval *limit : {static_cast<const struct timeval *>(nullptr),
                                        static_cast<const struct timeval *>(&kTwoSeconds)}) {
      errno = 0;
      EXPECT_EQ(soc_rl_connect(c.endpoint.c_str(), limit), -1);
      EXPECT_EQ(errno, c.err) << strerror(errno);
    }
  }
  // A null endpoint fails with EINVAL before any parsing.
  EXPECT_EQ(soc_rl_connect(nullptr, nullptr), -1);
}

TEST_F(Client, TimeLimitGivesUpOnAFullBacklog) {
  std::string path = root_.path("/var/run/full.sock");
  // Backlog 0 keeps the queue as short as the kernel allows.
  Listener loc = Listener::local(path, 0);
  std::vector<int> fillers;
  // Fill the listener's queue; nobody accepts.
  for (int i = 0; i < 8; ++i) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    strlcpy(sun.sun_path, path.c_str(), sizeof sun.sun_path);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
      close(s);
      break;
    }
    fillers.push_back(s);
  }
  // Under a second, so the EAGAIN from the full queue is not retried and errno ends as ETIMEDOUT.
  struct timeval half = {0, 500000};
  errno = 0;
  EXPECT_EQ(soc_rl_connect(("unix:" + path).c_str(), &half), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  for (int s : fillers)
    close(s);
}

TEST_F(Client, RetryCountsAttempts) {
  std::string path = root_.path("/var/run/later.sock");
  auto t0 = Clock::now();
  EXPECT_EQ(soc_rl_connect_retry(("unix:" + path).c_str(), 2), -1);
  EXPECT_EQ(errno, ENOENT);
  // Two attempts, each followed by a 1 s pause.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1900));

  // Without a count it keeps trying until the listener appears.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // static keeps the listener open after the thread ends so the retry loop can connect within
    // about a second of its bind.
    static Listener l = Listener::local(path);
  });
  int fd = soc_rl_connect_retry(("unix:" + path).c_str(), 0);
  later.join();
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(Client, ConnectsToADaemonSocketByName) {
  // The prefix joined with "/" before "/var/run/portiqd_mgmt" gives the double slash.
  EXPECT_STREQ(mgmt_sock_name("portiqd"), (root_.dir() + "//var/run/portiqd_mgmt").c_str());
  struct sockaddr_un sun;
  std::string longname(150, 'n');
  ASSERT_EQ(mgmt_sock_addr_by_name(longname.c_str(), &sun), &sun);
  // A 150-character name is cut so the path fits the address.
  EXPECT_EQ(std::strlen(sun.sun_path), 103u);
  EXPECT_EQ(mgmt_sock_addr_by_name("x", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);

  errno = 0;
  EXPECT_EQ(mgmt_sock_connect("nobody"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  int s = mgmt_sock_listen("cli");
  ASSERT_GE(s, 0);
  // A stale socket file is replaced by the next bind.
  int again = mgmt_sock_listen("cli");
  ASSERT_GE(again, 0);
  mgmt_sock_t *msp = mgmt_sock_connect("cli");
  ASSERT_NE(msp, nullptr);
  struct sockaddr_storage peer;
  mgmt_sock_t *acc = mgmt_sock_accept(again, reinterpret_cast<struct sockaddr *>(&peer));
  ASSERT_NE(acc, nullptr);
  mgmt_sock_puts(msp, "hello\n", 0);
  tavix::moxet_test::limit_waits(acc, 5);
  EXPECT_EQ(tavix::moxet_test::next_line(acc).value_or("?"), "hello");
  mgmt_sock_close(acc, 0);
  mgmt_sock_close(msp, 0);
  close(s);
  close(again);

  // Sequenced-packet peers get record mode.
  int sp = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  strlcpy(a.sun_path, root_.path("/var/run/seq").c_str(), sizeof a.sun_path);
  ASSERT_EQ(bind(sp, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(sp, 4), 0);
  int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  mgmt_sock_t *sacc = mgmt_sock_accept(sp, nullptr);
  ASSERT_NE(sacc, nullptr);
  EXPECT_EQ(soc_is_seqpacket(sacc->ms_fd), 1);
  // A sequenced-packet record without a line end still comes back as one line, and the reply ends
  // in "\r\n".
  ASSERT_EQ(send(c, "no line end", 11, 0), 11);
  tavix::moxet_test::limit_waits(sacc, 5);
  EXPECT_EQ(tavix::moxet_test::next_line(sacc).value_or("?"), "no line end");
  ms_peer_send_reply(sacc, 200, 0, "rec");
  char buf[64];
  ssize_t n = recv(c, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "200 rec\r\n");
  mgmt_sock_close(sacc, 0);
  close(c);
  close(sp);
}

// The stand-in management daemon, installed where the daemon-control table
// and the path prefix put it.
class Vosd : public tavix::testing::RootedTest {
protected:
  void install() {
    root_.mkdirs("/usr/sbin");
    fs::copy_file(VOSD_STANDIN_PATH, root_.path("/usr/sbin/vosd"),
                  fs::copy_options::overwrite_existing);
  }
  // Sends cmd as one line and returns the next reply line, or "(none)" when there is none.
  static std::string ask(mgmt_sock_t *msp, const char *cmd) {
    mgmt_sock_printf(msp, MS_WRITE_LINE, "%s", cmd);
    return tavix::moxet_test::next_line(msp).value_or("(none)");
  }
};

TEST_F(Vosd, StartsTalksToAndReapsTheDaemon) {
  install();
  // A descriptor above 63 must not reach the daemon.
  int high = fcntl(0, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  mgmt_sock_t *msp = mgmt_sock_vosd("orben");
  close(high);
  ASSERT_NE(msp, nullptr) << strerror(errno);
  tavix::moxet_test::limit_waits(msp, 10);
  pid_t pid = mgmt_sock_vosd_pid(msp);
  ASSERT_GT(pid, 0);
  std::string prefix = path_veltrin_prefix();
  // The program path is the prefix, "/" and "/usr/sbin/vosd", hence the double slash, and "-p"
  // passes the same prefix on.
  EXPECT_EQ(ask(msp, "args"), prefix + "//usr/sbin/vosd -A -E orben -p " + prefix);
  EXPECT_EQ(ask(msp, "fds"), "none");
  mgmt_sock_close(msp, 0); // end of input: the daemon exits and is reaped
  // ECHILD shows that closing the socket ran the destroy hook and reaped the child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Vosd, PrefersTheRunningInstancesProgram) {
  // A running instance holds the pid file; no program is installed.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t holder = fork();
  if (holder == 0) {
    dup2(out[1], 1);
    // Started with "-L" and the pid file, so this process counts as the running instance.
    execl(VOSD_STANDIN_PATH, VOSD_STANDIN_PATH, "-L", "/var/run/vosd.pid", nullptr);
    _exit(127);
  }
  close(out[1]);
  char ready[8] = "";
  // Blocks until the holder writes, so the pid file exists before mgmt_sock_vosd looks for a
  // running instance.
  ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
  close(out[0]);
  mgmt_sock_t *msp = mgmt_sock_vosd("orben");
  ASSERT_NE(msp, nullptr) << strerror(errno);
  tavix::moxet_test::limit_waits(msp, 10);
  std::string args = ask(msp, "args");
  EXPECT_EQ(args.substr(args.find(' ')), " -A -E orben -p " + std::string(path_veltrin_prefix()));
  // The program taken from the running instance is a path under "/proc/", not the installed one.
  EXPECT_EQ(args.substr(0, 6), "/proc/");
  mgmt_sock_close(msp, 0);
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
}

TEST_F(Vosd, RefusesWithoutProgramNameOrPrivilege) {
  EXPECT_EQ(mgmt_sock_vosd(nullptr), nullptr);
  // Nothing is installed yet, so the executable check fails.
  EXPECT_EQ(mgmt_sock_vosd("orben"), nullptr) << "no program installed";
  EXPECT_EQ(mgmt_sock_vosd_pid(nullptr), -1);
  install();
  // Not root and no path prefix: refused without forking.
  pid_t pid = fork();
  if (pid == 0) {
    path_set_veltrin_prefix("/");
    if (setuid(65534) != 0 && getuid() == 0)
      _exit(3);
    mgmt_sock_t *msp = mgmt_sock_vosd("orben");
    // waitpid(-1) failing with ECHILD means this process has no children, so mgmt_sock_vosd never
    // forked.
    bool forked = waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
    _exit(msp == nullptr && !forked ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Addresses, PrintersAndNames) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(80);
  inet_aton("10.1.2.3", &sin.sin_addr);
  auto *sa = reinterpret_cast<struct sockaddr *>(&sin);
  EXPECT_STREQ(soc_satoascii(sa), "10.1.2.3");
  EXPECT_STREQ(soc_satoasciif(sa), "10.1.2.3:80");

  {
    tavix::testing::LogCapture cap;
    lookup_works = false;
    // The failed lookup falls back to the dotted address and logs exactly one debug event with two
    // fields.
    EXPECT_STREQ(soc_satonamef(sa), "10.1.2.3+80");
    auto ev = cap.with_tag("LIBQVT_GETHOSTBYADDR_FAILED");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, std::string("LIBQVT_GETHOSTBYADDR_FAILED: soc_satoname_rt/"
                                         "gethostbyaddr_rt: ") +
                                 hstrerror(HOST_NOT_FOUND));
    EXPECT_EQ(ev[0].fields, (std::vector<std::string>{"function-name", "error-message"}));
  }
  lookup_works = true;
  EXPECT_STREQ(soc_satonamef(sa), "peer.example+80");
  // The routing table 9 reaches the exported lookup unchanged.
  EXPECT_STREQ(soc_satoname_rt(sa, 9), "peer.example");
  EXPECT_EQ(lookup_rt, 9);
  lookup_works = false;

  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  // An empty path counts as an unnamed socket and gives nullptr.
  EXPECT_EQ(soc_satoascii(reinterpret_cast<struct sockaddr *>(&sun)), nullptr);
  std::strcpy(sun.sun_path, "/var/run/x");
  EXPECT_STREQ(soc_satoname(reinterpret_cast<struct sockaddr *>(&sun)), "/var/run/x");
  struct sockaddr_in6 six {};
  six.sin6_family = AF_INET6;
  errno = 0;
  EXPECT_EQ(soc_satoascii(reinterpret_cast<struct sockaddr *>(&six)), nullptr);
  EXPECT_EQ(errno, EPROTONOSUPPORT);
}

TEST(Addresses, PeerPredicates) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(soc_islocal(sv[0]), 1);
  EXPECT_EQ(soc_istnp(sv[0]), 0);
  EXPECT_EQ(soc_is_seqpacket(sv[0]), 0);
  close(sv[0]);
  close(sv[1]);
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  tavix::testing::LogCapture cap;
  // A pipe fails getpeername with ENOTSOCK, which soc_islocal and soc_is_seqpacket both treat
  // quietly.
  EXPECT_EQ(soc_islocal(pfd[0]), 1);      // not a socket: local, quietly
  EXPECT_EQ(soc_is_seqpacket(pfd[0]), 0); // likewise
  EXPECT_TRUE(cap.events().empty());
  close(pfd[0]);
  close(pfd[1]);

  Listener tcp = Listener::tcp();
  std::string ep = "inet://3;127.0.0.1:" + std::to_string(tcp.port);
  // The table 3 set here is read back by soc_remotename and passed to the lookup.
  int fd = soc_rl_connect(ep.c_str(), nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(soc_islocal(fd), 0);
  lookup_works = true;
  EXPECT_STREQ(soc_remotename(fd), "peer.example");
  EXPECT_EQ(lookup_rt, 3);
  lookup_works = false;
  EXPECT_STREQ(soc_remotename(fd), "127.0.0.1");
  net_close(fd);
  // An invalid descriptor fails with EBADF rather than ENOTSOCK, so it is logged but still counts
  // as local.
  EXPECT_EQ(soc_islocal(-1), 1);
  EXPECT_FALSE(cap.with_tag("LIBQVT_GETPEERNAME_LOCAL_FAILED").empty());
}

} // namespace
