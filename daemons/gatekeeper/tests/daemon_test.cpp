// portiqd as a running process, in real time: gatekeeper clients of the web
// server's account that connect and then say nothing delay neither the
// management socket nor other requests, and a signal the daemon handles that
// comes before its handlers are in place is held until they are, then
// handled once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon_config.h"
#include "daemon_harness.h"
#include "empty_config.h"
#include "gk_request.h"
#include "mgmt_line_client.h"
#include "portiqd.h"
#include "temp_root.h"

extern char **environ;

namespace {

using namespace tavix::portiqd_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DaemonTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    // Every wait of the daemon at its real length.
    unsetenv("TAVIX_TIME_SCALE");
    for (const char *d :
         {"/dev", "/var/log", "/var/run", "/jail/var/etc", "/jail/html", "/usr/sbin"})
      root_.mkdirs(d);
    ASSERT_EQ(symlink("/dev/urandom", root_.path("/dev/urandom").c_str()), 0);
    ASSERT_EQ(symlink(PORTIQD_HTTPD, root_.path("/usr/sbin/httpd").c_str()), 0);
    // An empty configuration, committed and pending.
    std::string err;
    ASSERT_TRUE(write_empty_configuration(root_, &err)) << err;
  }
  void TearDown() override {
    for (pid_t c : clients_) {
      kill(c, SIGKILL);
      wait_exit(c);
    }
    stop();
  }
  // Stops the daemon: SIGTERM, and when that does not end it SIGKILL to it
  // and to the web server it started.
  void stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    if (wait_exit(pid_, 5s) < 0) {
      std::vector<pid_t> tree = {pid_};
      for (size_t i = 0; i < tree.size(); i++)
        for (pid_t c : children(tree[i]))
          tree.push_back(c);
      for (pid_t p : tree)
        kill(p, SIGKILL);
      wait_exit(pid_);
    }
    pid_ = 0;
  }

  // Starts portiqd with the signals in blocked already blocked, as a parent
  // that blocked them would leave it; posix_spawn returns once the program
  // runs.
  void start(std::vector<int> blocked = {}) {
    for (const char *sock : {"/var/run/portiqd_mgmt", "/jail/var/run/vosd_gk"})
      unlink(root_.path(sock).c_str());
    posix_spawnattr_t attr;
    ASSERT_EQ(posix_spawnattr_init(&attr), 0);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : blocked)
      sigaddset(&mask, s);
    ASSERT_EQ(posix_spawnattr_setsigmask(&attr, &mask), 0);
    ASSERT_EQ(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK), 0);
    char a0[] = "portiqd", a1[] = "-N";
    char *argv[] = {a0, a1, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, PORTIQD_BIN, nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  bool running() const {
    return access(root_.path("/var/run/portiqd_mgmt").c_str(), F_OK) == 0 &&
           access(gk_path().c_str(), F_OK) == 0;
  }
  std::string gk_path() const { return root_.path("/jail/var/run/vosd_gk"); }
  size_t traced(const std::string &what) const {
    std::string t = root_.read_file(PQ_TRACE_PATH);
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
      n++;
    return n;
  }

  // A client of the gatekeeper socket running as uid: it connects, sends the
  // first bytes of a request and then nothing, until it is killed.
  void idle_client(uid_t uid, gid_t gid) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(10);
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un sun {};
      sun.sun_family = AF_UNIX;
      std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", gk_path().c_str());
      if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0)
        _exit(11);
      char head[8] = {};
      if (write(s, head, sizeof head) != static_cast<ssize_t>(sizeof head))
        _exit(12);
      char ok = 1;
      if (write(ready[1], &ok, 1) != 1)
        _exit(13);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1) << "idle client could not connect";
    close(ready[0]);
    clients_.push_back(pid);
  }

  pid_t pid_ = 0;
  std::vector<pid_t> clients_;
};

// Lets other accounts reach a socket inside the temporary root.
void open_path_to(const std::string &path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path();
       p = p.parent_path())
    chmod(p.c_str(), 0755);
}

// Sends a type-1 request as root and returns the reply's type (0 for none).
uint32_t ask_gatekeeper(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  gk_request_t r{};
  r.gk_type = htonl(GK_TYPE_WEBAUTH_IP);
  gk_request_t reply{};
  bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) == 0 &&
            write(s, &r, sizeof r) == static_cast<ssize_t>(sizeof r) &&
            recv(s, &reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
  close(s);
  return ok ? ntohl(reply.gk_type) : 0;
}

TEST_F(DaemonTest, IdleGatekeeperClientsDelayNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as the web server's account";
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  start();
  ASSERT_TRUE(wait_for([&] { return running(); }));
  open_path_to(gk_path());
  // Each would hold a daemon that waits for its request for 5 seconds.
  for (int i = 0; i < 4; i++)
    idle_client(nobody->pw_uid, nobody->pw_gid);
  std::this_thread::sleep_for(300ms); // the daemon has accepted them

  auto start_time = Clock::now();
  tavix::testing::MgmtLineClient c(root_.path("/var/run/portiqd_mgmt"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.until("\r\n").substr(0, 4), "220 ");
  c.send("show version brief");
  EXPECT_NE(c.until("</software-information>").find("<name>portiqd</name>"), std::string::npos);
  EXPECT_LT(Clock::now() - start_time, 2s);

  start_time = Clock::now();
  EXPECT_EQ(ask_gatekeeper(gk_path()), static_cast<uint32_t>(GK_TYPE_WEBAUTH_IP));
  EXPECT_LT(Clock::now() - start_time, 2s);
  EXPECT_TRUE(alive(pid_));
}

TEST_F(DaemonTest, SignalBeforeTheHandlersIsHandledOnceTheyAreIn) {
  // SIGHUP: one re-read of the configuration, however often it came, and the
  // daemon runs on; SIGTERM: the daemon stops as its handler says.
  struct Case {
    int signo;
    int count;
  } cases[] = {{SIGHUP, 3}, {SIGTERM, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(strsignal(k.signo));
    unlink(root_.path(PQ_TRACE_PATH).c_str());
    start({k.signo});
    for (int i = 0; i < k.count; i++)
      ASSERT_EQ(kill(pid_, k.signo), 0);
    if (k.signo == SIGTERM) {
      int status = wait_exit(pid_, 10s);
      EXPECT_EQ(status, 0);
      if (status >= 0)
        pid_ = 0;
      EXPECT_EQ(traced("SIGTERM issued to portiqd"), 1u);
      stop();
      continue;
    }
    ASSERT_TRUE(wait_for([&] { return running(); }));
    EXPECT_TRUE(wait_for([&] { return traced("CLI CONFIG CHANGED") >= 1; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(traced("CLI CONFIG CHANGED"), 1u);
    EXPECT_TRUE(alive(pid_));
    // Handled as usual from then on.
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
    EXPECT_TRUE(wait_for([&] { return traced("CLI CONFIG CHANGED") == 2; }, 10s));
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(pid_), 0);
    pid_ = 0;
  }
}

} // namespace
