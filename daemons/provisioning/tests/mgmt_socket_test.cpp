// orben's management socket as an operator's client sees it: the socket
// "<root>/var/run/orben_mgmt", "show version" at its three levels (the
// version record of this test program stands in for the daemon's), the
// hidden test command with an activation code, and lines the table does
// not know.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "mgmt_line_client.h"
#include "orbend_mgmt_socket.h"
#include "temp_root.h"

using namespace tavix::orben;

namespace {

using tavix::testing::LogCapture;

using Client = tavix::testing::MgmtLineClient;

// The account a stranger's process runs under.
constexpr uid_t kNobody = 65534;

// The XML helpers' last line ends the reply (CRLF-terminated).
constexpr const char *kVersionEnd = "</software-information>\r\n";

class UiMgmt : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    orbend_init();
    root_.mkdirs("/var/run");
    // Started as under a careless caller: the socket's mode must not follow
    // the umask.
    mode_t old = umask(0);
    ASSERT_EQ(orbend_ui_mgmt_init(), 1);
    umask(old);
  }
  // The thread must not serve a closing peer while the process exits.
  void TearDown() override { orbend_ui_mgmt_cleanup(); }
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(root_.path("/var/run/orben_mgmt"));
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->until("\r\n").substr(0, 4), "220 ");
    return c;
  }
};

TEST_F(UiMgmt, ShowVersionLevels) {
  auto c = client();
  std::string brief = c->ask("show version brief", kVersionEnd);
  EXPECT_NE(brief.find("<name>ORBENUITEST</name>"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("<build-host>"), std::string::npos) << brief;
  std::string detail = c->ask("show version detail", kVersionEnd);
  std::string extensive = c->ask("SHOW Version extensive", kVersionEnd);
  EXPECT_NE(detail.find("<build-host>"), std::string::npos) << detail;
  EXPECT_EQ(detail, extensive);
  // Unlisted: "help" shows nothing, so the next reply comes first.
  std::string next = c->ask("help\nshow version brief", kVersionEnd);
  EXPECT_EQ(next, brief);
  for (const char *line : {"show version", "show", "show version full", "test orben"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(c->ask(line, "\r\n"), "500 Unrecognized command\r\n");
  }
}

TEST_F(UiMgmt, TestCommandPostsTheCode) {
  auto c = client();
  LogCapture log;
  const std::string code(40, 'k');
  std::string r = c->ask("test orben server-authentication-code " + code, "<success/>");
  EXPECT_NE(r.find("<success/>"), std::string::npos) << r;
  EXPECT_TRUE(log.contains("Enqueueing stuff qork queue ev:7"));
  EXPECT_TRUE(log.contains("orbend_ui_auth_code_by_cli: Recvd <code>, posted"));
  // The code's characters reach no log line.
  EXPECT_FALSE(log.contains("kkkk"));
  // Without a code: an empty one is posted, and the answer is the same.
  log.clear();
  r = c->ask("test orben server-authentication-code", "<success/>");
  EXPECT_NE(r.find("<success/>"), std::string::npos) << r;
  EXPECT_TRUE(log.contains("Enqueueing stuff qork queue ev:7"));
}

// What a process under another user gets from the socket: "signon" when the
// sign-on line came, "refused" when the connection ended without one,
// "no-connect" when it could not connect at all.
std::string as_other_user(const std::string &path) {
  int pipefd[2];
  if (pipe(pipefd) != 0)
    return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    const char *r = "no-connect";
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0) {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16] = "";
        ssize_t n = recv(fd, buf, 4, MSG_WAITALL);
        r = n == 4 && std::memcmp(buf, "220 ", 4) == 0 ? "signon" : "refused";
      }
    } else {
      r = "setuid";
    }
    (void)!write(pipefd[1], r, std::strlen(r));
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[32];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// An activation code entered on the socket becomes the device's password:
// the socket file is root's alone though the daemon started under umask 0
// (see SetUp), and a peer of another user is refused even where the file lets it connect.
TEST_F(UiMgmt, OnlyRootMaySpeak) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  std::string path = root_.path("/var/run/orben_mgmt");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The way down to the socket is open to everybody.
  for (std::string dir : {root_.dir(), root_.path("/var"), root_.path("/var/run")})
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  EXPECT_EQ(as_other_user(path), "no-connect");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  LogCapture log;
  EXPECT_EQ(as_other_user(path), "refused");
  EXPECT_TRUE(log.contains("management peer refused: uid 65534"));
  // Root still gets its sign-on.
  client();
}

} // namespace
