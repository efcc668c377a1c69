// orben's management socket as an operator's client sees it: the socket
// "<root>/var/run/orben_mgmt", "show version" at its three levels (the
// version record of this test program stands in for the daemon's), the
// hidden test command with an activation code, and lines the table does
// not know.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log_capture.h"
#include "orbend.h"
#include "temp_root.h"

namespace {

using tavix::testing::LogCapture;

class Client {
public:
  explicit Client(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends line and reads until the text holds end (or 10 s pass).
  std::string ask(const std::string &line, const std::string &end) {
    std::string l = line + "\n";
    EXPECT_EQ(send(fd_, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    return until(end);
  }
  std::string until(const std::string &want) {
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buf_.find(want) == std::string::npos && std::chrono::steady_clock::now() < stop) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0)
        continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        break;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    size_t at = buf_.find(want);
    std::string out = at == std::string::npos ? buf_ : buf_.substr(0, at + want.size());
    buf_.erase(0, out.size());
    return out;
  }

private:
  int fd_ = -1;
  std::string buf_;
};

// The XML helpers' last line ends the reply (CRLF-terminated).
constexpr const char *kVersionEnd = "</software-information>\r\n";

class UiMgmt : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    orbend_init();
    root_.mkdirs("/var/run");
    ASSERT_EQ(orbend_ui_mgmt_init(), 1);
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

} // namespace
