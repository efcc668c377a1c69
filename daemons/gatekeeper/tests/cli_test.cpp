// The command line of portiqd, each case as its own process: the version
// (text and XML), the configuration check, the usage line, the one-shot
// modes, and a second instance refused on the pid lock.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_config.h"
#include "daemon_harness.h"
#include "empty_config.h"
#include "log_capture.h"
#include "portiqd.h"
#include "temp_root.h"

namespace {

using namespace tavix::portiqd_test;
using namespace std::chrono_literals;

class CliTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    for (const char *d :
         {"/dev", "/var/log", "/var/run", "/jail/var/etc", "/jail/html", "/usr/sbin"})
      root_.mkdirs(d);
    ASSERT_EQ(symlink("/dev/urandom", root_.path("/dev/urandom").c_str()), 0);
    ASSERT_EQ(symlink(PORTIQD_HTTPD, root_.path("/usr/sbin/httpd").c_str()), 0);
    events_ = root_.path("/var/log/events");
    // An empty configuration, committed and pending.
    std::string err;
    ASSERT_TRUE(write_empty_configuration(root_, &err)) << err;
  }
  // Runs portiqd (named "portiqd") with args; standard output and error.
  Result portiqd(const std::string &args) {
    return sh("TAVIX_LOG_CAPTURE=" + events_ + " bash -c 'exec -a portiqd " + PORTIQD_BIN + " " +
              args + "' 2>&1");
  }
  bool logged(const std::string &tag) {
    for (const auto &r : tavix::testing::LogCapture::read_file(events_))
      if (r.tag == tag)
        return true;
    return false;
  }
  std::string events_;
};

TEST_F(CliTest, OneShotModes) {
  struct Case {
    const char *args;
    int status;
    const char *output; // text the output holds ("" for any)
  } cases[] = {
      {"-v", 0, "PORTIQD release"},
      {"-v -C", 0, "PORTIQD release"},
      {"-v -v -N", 0, "Built by"},
      {"-C", 0, ""},
      {"-N -C -d 3 -l", 0, ""},
      {"-Z", 1, "usage:  portiqd [-C] [-N]\n"},
      {"-d", 1, "usage:  portiqd [-C] [-N]\n"},
      {"-x -Z", 0, ""},
      {"-L 'user nobody'", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = portiqd(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
  EXPECT_FALSE(logged("WEB_CONFIG_CHECK")); // -v wins over -C: no check was made
}

TEST_F(CliTest, XmlVersionIsWellFormed) {
  Result r = sh(std::string(PORTIQD_BIN) + " -v -X | xmllint --noout - 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  r = sh(std::string(PORTIQD_BIN) + " -X -v -v -C");
  EXPECT_NE(r.out.find("<software-information>"), std::string::npos);
}

TEST_F(CliTest, CheckFailsOnAMissingValue) {
  pid_t pid = fork();
  if (pid == 0) {
    portiqd_db_reader = [](int, portiqd_config_input_t *in, char *, size_t) {
      in->pci_missing_value = 1;
      return 0;
    };
    char a0[] = "portiqd", a1[] = "-C";
    char *argv[] = {a0, a1, nullptr};
    portiqd_main(2, argv);
    _exit(3);
  }
  EXPECT_EQ(wait_exit(pid), 1);
}

TEST_F(CliTest, SecondInstanceFailsOnThePidLock) {
  pid_t first = spawn({PORTIQD_BIN, "-N"});
  ASSERT_TRUE(wait_for([&] { return child_of(first) > 0; }));
  EXPECT_EQ(std::stol(root_.read_file(PQ_PIDFILE_PATH)), first);
  Result r = portiqd("-N");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(logged("WEB_PIDFILE_LOCK"));
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

} // namespace
