// The SNMP trap request against a fake "snmpd" management socket served by a
// thread: the command text, the capture cut at 1023 characters, the send
// method restored, the no-capture flag, and names that would add a command.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "path_table.h"
#include "snmp_trap.h"
#include "temp_root.h"
#include "xmlout.h"

namespace {

// A send method that does nothing and returns 0. The tests install it with xml_set_send_method
// around a trap request, then install the previous method again and expect other_send back, which
// shows that snmp_ms_trap_api left the current method as it found it.
int other_send(void *, const char *, ...) {
  return 0;
}

// Serves connections on "<root>/var/run/snmpd_mgmt": a sign-on, then one
// line read and recorded, then the answer given.
class FakeSnmpd {
public:
  // Makes "<root>/var/run", removes any leftover socket file so bind can take the path, then binds
  // and listens. The serving thread starts last, so serve() sees a listening fd_.
  FakeSnmpd(const std::string &root, std::string answer) : answer_(std::move(answer)) {
    std::string dir = root + "/var/run";
    std::string cmd = "mkdir -p " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
    path_ = dir + "/snmpd_mgmt";
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown() on the listening socket makes the blocked accept() in serve() fail, so its loop
  // returns and join() can finish.
  ~FakeSnmpd() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string lines() const { return lines_; }
  int connections() const { return connections_; }

private:
  // Serves each connection once. It sends the sign-on, reads one byte at a time up to and
  // including the first '\n' (or until end of stream), records that line, writes the whole canned
  // answer and closes. Only the first line of a connection is ever recorded.
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      // NoCaptureAndFailures compares this count before and after refused calls to show that they
      // never connected.
      ++connections_;
      const char hello[] = "220 snmpd ready\r\n";
      (void)!write(c, hello, sizeof hello - 1);
      std::string line;
      char ch;
      while (read(c, &ch, 1) == 1) {
        line += ch;
        if (ch == '\n')
          break;
      }
      lines_ += line;
      (void)!write(c, answer_.data(), answer_.size());
      close(c);
    }
  }
  std::string answer_, path_, lines_;
  int fd_ = -1;
  int connections_ = 0;
  std::thread thread_;
};

class SnmpTrap : public tavix::testing::RootedTest {};

TEST_F(SnmpTrap, CommandTextAndCapture) {
  FakeSnmpd snmpd(root_.dir(), "200 trap sent\r\n");
  xml_send_method_t before = xml_set_send_method(other_send);
  // With the last argument 0 the reply comes back as text. "200 trap sent\r\n" becomes "trap
  // sent\n": the status code and its space are dropped and CRLF turns into LF.
  char *r = snmp_ms_trap_api("linkDown", nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "trap sent\n");
  EXPECT_EQ(xml_set_send_method(before), other_send);
  r = snmp_ms_trap_api("coldStart", "sysUpTime.0=5", 0);
  ASSERT_NE(r, nullptr);
  // A null bindings pointer still sends "variable-bindings " with its trailing space and nothing
  // after it.
  EXPECT_EQ(snmpd.lines(),
            "request snmp generate-trap linkDown variable-bindings \n"
            "request snmp generate-trap coldStart variable-bindings sysUpTime.0=5\n");
}

TEST_F(SnmpTrap, LongAnswerIsCutAt1023Characters) {
  // A 215 header, 30 body lines of 99 letters each ending in CRLF, then the "." terminator. As
  // captured, each body line is 100 characters (99 + '\n'), so the 3000 characters are cut to
  // 1023.
  std::string answer = "215 Data follows, terminated by \".\"\r\n";
  for (int i = 0; i < 30; ++i)
    answer += std::string(99, static_cast<char>('a' + i % 26)) + "\r\n";
  answer += ".\r\n";
  FakeSnmpd snmpd(root_.dir(), answer);
  char *r = snmp_ms_trap_api("linkUp", "ifIndex.1=1", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::strlen(r), 1023u);
  // The first 100 captured characters are the first body line, so the 215 header line is not part
  // of the capture.
  EXPECT_EQ(std::string(r, 100), std::string(99, 'a') + "\n");
}

TEST_F(SnmpTrap, NoCaptureAndFailures) {
  {
    FakeSnmpd snmpd(root_.dir(), "200 trap sent\r\n");
    ASSERT_NE(snmp_ms_trap_api("linkDown", nullptr, 0), nullptr);
    xml_send_method_t before = xml_set_send_method(other_send);
    // Flag 1 gives an empty string, although the call before it captured "trap sent\n".
    char *r = snmp_ms_trap_api("linkDown", nullptr, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, ""); // never the text of the earlier request
    EXPECT_EQ(xml_set_send_method(before), other_send) << "the method was changed";
    // A line end in the name or bindings sends nothing.
    int seen = snmpd.connections();
    EXPECT_EQ(snmp_ms_trap_api("linkDown\nrequest system reboot", nullptr, 0), nullptr);
    EXPECT_EQ(snmp_ms_trap_api("linkDown", "a=1\r\nrequest system reboot", 0), nullptr);
    EXPECT_EQ(snmpd.connections(), seen);
  }
  {
    // A 500 reply makes the request return nullptr.
    FakeSnmpd snmpd(root_.dir(), "500 no such trap\r\n");
    EXPECT_EQ(snmp_ms_trap_api("bogus", nullptr, 0), nullptr);
  }
  // No daemon at all.
  EXPECT_EQ(snmp_ms_trap_api("linkDown", nullptr, 0), nullptr);
}

TEST_F(SnmpTrap, OverlongCommandStillEndsItsLine) {
  FakeSnmpd snmpd(root_.dir(), "200 ok\r\n");
  // With 5000 bytes of bindings, the recorded line is cut to 4095 characters and still ends in
  // '\n'.
  std::string bindings(5000, 'b');
  ASSERT_NE(snmp_ms_trap_api("linkDown", bindings.c_str(), 0), nullptr);
  std::string line = snmpd.lines();
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.back(), '\n');
}

} // namespace
