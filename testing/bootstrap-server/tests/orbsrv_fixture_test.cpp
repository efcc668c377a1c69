// The scripted server's life: it ends with the test process that started it,
// also when that process dies without running the fixture's destructor (an
// abort, a kill at a time-out), and it does not end earlier, when the thread
// that started it ends.
#include "orbsrv_fixture.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using tavix::testing::OrbsrvProcess;

// Plain HTTP: no certificates to make.
const OrbsrvProcess::Options kPlain = {"127.0.0.1", "", ""};
constexpr const char *kScenario = R"({"routes": {"GET /alive": [{"body": "yes"}]}})";
// How long an orphaned server may take to notice and stop (python's exit
// included, on a loaded machine).
constexpr auto kGoneLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int kReadTimeoutSeconds = 10;

// The status code of GET <path> on 127.0.0.1:<port>, or -1 when the server
// does not answer.
int http_get_status(int port, const char *path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  timeval tv = {kReadTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
    std::string req =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // "HTTP/1.1 200 OK"
  size_t sp = answer.find(' ');
  if (answer.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos)
    return -1;
  return std::atoi(answer.c_str() + sp + 1);
}

// Waits, within kGoneLimit, for the exit of a child of this process; true
// when it exited.
bool child_exits(pid_t pid) {
  auto limit = std::chrono::steady_clock::now() + kGoneLimit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid)
      return true;
    if (r < 0) {
      ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= limit)
      return false;
    std::this_thread::sleep_for(kPoll);
  }
}

class OrbsrvLife : public tavix::testing::RootedTest {};

TEST_F(OrbsrvLife, EndsWithATestProcessThatDiesWithoutItsDestructor) {
  // The servers a dying child leaves become this process's children, so
  // their exit is seen with waitpid (not as a zombie of another reaper).
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  struct Case {
    const char *how;
    int sig; // what ends the test process
  } const cases[] = {
      {"aborts", SIGABRT},
      {"is killed", SIGKILL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
      // The test process: starts the server, says which process it is,
      // then dies without the destructor.
      rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      OrbsrvProcess srv(root_.dir(), kPlain, kScenario);
      pid_t server = srv.running() ? srv.pid() : -1;
      if (write(report[1], &server, sizeof server) != sizeof server)
        _exit(1);
      if (c.sig == SIGABRT)
        abort();
      for (;;)
        pause();
    }
    close(report[1]);
    pid_t server = -1;
    ssize_t n = read(report[0], &server, sizeof server);
    close(report[0]);
    if (c.sig == SIGKILL)
      kill(test_process, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(test_process, &st, 0), test_process);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof server)) << "the test process did not report";
    ASSERT_GT(server, 0) << "the server did not start";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << "status " << st;

    bool gone = child_exits(server);
    if (!gone) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    EXPECT_TRUE(gone) << "the server outlived the test process that started it";
  }
}

TEST_F(OrbsrvLife, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<OrbsrvProcess> srv;
  std::thread([&] {
    srv = std::make_unique<OrbsrvProcess>(root_.dir(), kPlain, kScenario);
  }).join();
  ASSERT_TRUE(srv->running());
  EXPECT_EQ(http_get_status(srv->port(), "/alive"), 200);
  auto log = srv->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/alive");
}

} // namespace
