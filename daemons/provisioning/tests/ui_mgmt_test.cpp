// orben's management socket as an operator's client sees it: the socket
// "<root>/var/run/orben_mgmt", "show version" at its three levels (the
// version record of this test program stands in for the daemon's), the
// hidden test command with an activation code, and lines the table does
// not know.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "mgmt_line_client.h"
#include "orbend_ui.h"
#include "temp_root.h"

using namespace tavix::orben;

namespace {

using tavix::testing::LogCapture;

using Client = tavix::testing::MgmtLineClient;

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
