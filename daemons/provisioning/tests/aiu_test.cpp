// Auto-image-upgrade signalling against a test socket that plays the
// service, the clean-up commit through a stand-in management daemon, the
// pid-file check and the line-end cut.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "orbend_platform.h"
#include "temp_root.h"
#include <tavix/base/unique_fd.h>

using namespace tavix::orben;

namespace {

using tavix::base::UniqueFd;
using tavix::testing::LogCapture;

// The exact bytes expected in the datagram, including the spaces after the declaration. sizeof
// minus 1 drops the terminator.
constexpr char kPayload[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>    <orben-state>AIU</orben-state>";

// The fixture restores aiu_supported after each test so a changed flag does not carry over into
// later tests. /var/run is created under the test root.
class Aiu : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    o_ = orbend_init();
    saved_ = o_->hooks.p_data->aiu_supported;
    root_.mkdirs("/var/run");
  }
  void TearDown() override { o_->hooks.p_data->aiu_supported = saved_; }
  // A datagram socket bound where the service listens.
  UniqueFd listen_service() {
    // CLOEXEC keeps the socket from being inherited by programs the code under test starts.
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root_.path(ORBEND_AIU_CONTROL_PATH);
    // strncpy would silently cut a path longer than sun_path, so the length is checked first.
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
  }
  orbend_t *o_ = nullptr;
  uint8_t saved_ = 0;
};

TEST_F(Aiu, DatagramReachesTheServiceExactly) {
  o_->hooks.p_data->aiu_supported = 1;
  UniqueFd service = listen_service();
  EXPECT_EQ(orbend_restart_aiu(), 1);
  char buf[512];
  // MSG_DONTWAIT makes a missing datagram fail the recv at once instead of hanging the test.
  ssize_t n = recv(service.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof kPayload - 1));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), kPayload);
  // One datagram only.
  EXPECT_LT(recv(service.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

TEST_F(Aiu, NoServiceOrNoSupportSendsNothing) {
  // Nobody listening: the send fails, the caller carries on.
  o_->hooks.p_data->aiu_supported = 1;
  // Nothing is bound yet, so the send fails and the result is 0.
  EXPECT_EQ(orbend_restart_aiu(), 0);
  // Without platform support nothing reaches a listening service.
  o_->hooks.p_data->aiu_supported = 0;
  UniqueFd service = listen_service();
  EXPECT_EQ(orbend_restart_aiu(), 0);
  char buf[512];
  EXPECT_LT(recv(service.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

TEST_F(Aiu, CleanupCommitsTheFixedFileThroughTheManagementDaemon) {
  // A management daemon that records its arguments and answers as told.
  root_.mkdirs("/usr/sbin");
  root_.mkdirs("/bin");
  symlink("/bin/sh", root_.path("/bin/sh").c_str());
  std::string log = root_.path("/vosd.args");
  for (const char *answer : {"commit-success", "error: commit failed"}) {
    SCOPED_TRACE(answer);
    root_.write_file("/usr/sbin/vosd",
                     std::string("#!/bin/sh\necho \"$@\" >> ") + log + "\necho '" + answer + "'\n");
    chmod(root_.path("/usr/sbin/vosd").c_str(), 0755);
    LogCapture capture;
    orbend_aiu_config_cleanup();
    EXPECT_EQ(capture.contains("AIU Cleanup successful..."),
              std::strcmp(answer, "commit-success") == 0);
  }
  std::string expected = std::string("-ZS xml-commit-unattended ") +
                         root_.path("/etc/orben/orbend_aiu_cleanup_cfg.xml") + "\n";
  // echo "$@" joins the arguments with spaces, so each of the two runs adds one identical line.
  EXPECT_EQ(root_.read_file("/vosd.args"), expected + expected);
}

TEST_F(Aiu, CleanupThroughTheManagementDaemonStandIn) {
  // The stand-in commits exactly what xmllint accepts.
  root_.mkdirs("/usr/sbin");
  ASSERT_EQ(symlink(VOSD_BIN, root_.path("/usr/sbin/vosd").c_str()), 0);
  struct Case {
    const char *content;
    bool committed;
  } cases[] = {{"<configuration><chassis/></configuration>\n", true},
               {"<configuration><chassis></configuration>\n", false},
               {nullptr, false}};
  std::string file = root_.path("/etc/orben/orbend_aiu_cleanup_cfg.xml");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
    // The file is removed first so that the last case really runs with no file.
    unlink(file.c_str());
    if (c.content != nullptr)
      root_.write_file("/etc/orben/orbend_aiu_cleanup_cfg.xml", c.content);
    LogCapture capture;
    orbend_aiu_config_cleanup();
    EXPECT_EQ(capture.contains("AIU Cleanup successful..."), c.committed);
  }
  EXPECT_EQ(root_.read_file("/var/log/vosd-commit.log"),
            file + " commit-success\n" + file + " error\n" + file + " error\n");
}

// A paused child gives a pid that names a live process. In the cases, -2 stands for the child's
// pid. A missing file, an empty file, 0, a negative number, text and blanks all give -1. Only the
// first line is read, so text after it is ignored.
TEST_F(Aiu, PidFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  struct Case {
    const char *content; // nullptr: no file
    int expected;        // -2: the child's pid
  } cases[] = {
      {nullptr, -1}, {"", -1},     {"0\n", -1}, {"-5\n", -1},
      {"abc\n", -1}, {"  \n", -1}, {"-2", -2},  {"-2\nrest\n", -2},
  };
  for (const auto &c : cases) {
    std::string content = c.content == nullptr ? "" : c.content;
    // This is a prefix test: only contents that start with -2 get the child's pid in place of
    // those two characters.
    if (content.rfind("-2", 0) == 0)
      content.replace(0, 2, std::to_string(child));
    SCOPED_TRACE(c.content == nullptr ? "(no file)" : content);
    unlink(root_.path(ORBEND_DHCPD_PID_PATH).c_str());
    if (c.content != nullptr)
      root_.write_file(ORBEND_DHCPD_PID_PATH, content);
    EXPECT_EQ(orbend_read_pid_file(ORBEND_DHCPD_PID_PATH), c.expected == -2 ? child : c.expected);
  }
  // Once the process has ended and been reaped, its pid names nothing.
  root_.write_file(ORBEND_DHCPD_PID_PATH, std::to_string(child) + "\n");
  // After the kill and the reap, the pid no longer names a process, so the same file now gives -1.
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(orbend_read_pid_file(ORBEND_DHCPD_PID_PATH), -1);
  EXPECT_EQ(orbend_read_pid_file(nullptr), -1);
}

TEST(CutNewline, Cases) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"abc", "abc"}, {"abc\ndef", "abc"}, {"\n", ""}, {"", ""}, {"a\r\nb", "a\r"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    orbend_cut_newline(s.data());
    EXPECT_STREQ(s.c_str(), c.out);
  }
  orbend_cut_newline(nullptr);
}

} // namespace
