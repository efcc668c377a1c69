// Tests of the command envelope and the reply senders.
#include "mgmt_sock.h"

#include "log_capture.h"
#include "sw_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Identifier generator handed to cmd_pass_build so the expected envelopes can be written out
// literally; snprintf bounds the write to size, so a shorter buffer gets a truncated "id-1".
void fixed_id(char *buf, size_t size) {
  snprintf(buf, size, "id-1");
}

// With a null generator the library makes the identifier itself, so only its "vosd-<pid>-" start
// is checked; the second case shows a line already opening with <command> is not wrapped in a
// second <command>, and that flags of 0 leave out the command-type and data-format elements.
TEST(Envelope, BuildWrapsOnceInOneLine) {
  char cmd[CMD_PASS_BUFSIZE] = "show version";
  cmd_pass_build(cmd, nullptr, 1, 1);
  std::string s(cmd);
  // 28 is the length of "<command-session-identifier>", so the substring starts just after the
  // opening tag; the next line cuts at the following '<', leaving only the identifier.
  std::string id = s.substr(s.find("<command-session-identifier>") + 28);
  id = id.substr(0, id.find('<'));
  // rfind with a start position of 0 is a starts-with test: it returns 0 only when id begins with
  // the prefix.
  EXPECT_EQ(id.rfind("vosd-" + std::to_string(getpid()) + "-", 0), 0u) << id;
  EXPECT_EQ(s, "<vosd-command><command>show version</command><command-session-identifier>" + id +
                   "</command-session-identifier><command-type>keyval</command-type>"
                   "<command-data-format>json</command-data-format></vosd-command>");

  char pre[CMD_PASS_BUFSIZE] = "<command>x</command>";
  cmd_pass_build(pre, fixed_id, 0, 0);
  EXPECT_STREQ(pre, "<vosd-command><command>x</command><command-session-identifier>id-1"
                    "</command-session-identifier></vosd-command>");
}

// vyo_cmd_data_format is process state that parsing changes as a side effect, so these steps run
// in order and each one's expectation depends on the value the previous step left.
TEST(Envelope, ParseUnwrapsAndSetsTheDataFormat) {
  char line[CMD_PASS_BUFSIZE] = "show version";
  cmd_pass_build(line, fixed_id, 1, 1);
  char sid[CMD_PASS_ID_SIZE], fmt[CMD_PASS_ID_SIZE];
  int kv = 0;
  // Starting from 0 makes the later 1 provable as coming from the "json" data format of this
  // envelope.
  vyo_cmd_data_format = 0;
  // A recognised envelope gives a nonzero result and line is rewritten in place to the bare
  // command text.
  EXPECT_NE(cmd_pass_parse_ex(nullptr, line, sid, &kv, fmt), 0);
  EXPECT_STREQ(line, "show version");
  EXPECT_STREQ(sid, "id-1");
  EXPECT_STREQ(fmt, "json");
  EXPECT_EQ(kv, 1);
  EXPECT_EQ(get_vyo_format(), 1);

  std::strcpy(line, "<vosd-command><command>a</command><command-session-identifier>s"
                    "</command-session-identifier><command-data-format>xml"
                    "</command-data-format></vosd-command>");
  // The short form has no keyval out-parameter; "xml" is still copied to fmt.
  EXPECT_NE(cmd_pass_parse(nullptr, line, sid, fmt), 0);
  EXPECT_STREQ(fmt, "xml");
  EXPECT_EQ(get_vyo_format(), 1) << "another named format leaves it";

  std::strcpy(line, "plain words");
  EXPECT_EQ(cmd_pass_parse_ex(nullptr, line, sid, &kv, fmt), 0);
  EXPECT_EQ(get_vyo_format(), 1) << "bare lines leave it";

  // Built with both flags 0, the envelope carries no command-type and no data format, so kv drops
  // to 0, fmt becomes empty and the global falls back to 0.
  std::strcpy(line, "b");
  cmd_pass_build(line, fixed_id, 0, 0);
  EXPECT_NE(cmd_pass_parse_ex(nullptr, line, sid, &kv, fmt), 0);
  EXPECT_EQ(kv, 0);
  EXPECT_STREQ(fmt, "");
  EXPECT_EQ(get_vyo_format(), 0) << "an envelope without a format resets it";
}

// Each case lacks one required part or has the tags unclosed or out of order: no session
// identifier, no command, an unclosed command, an unclosed identifier, no outer element, outer
// tags reversed.
TEST(Envelope, IncompleteEnvelopesAreNoEnvelopes) {
  const char *cases[] = {
      "<vosd-command><command>a</command></vosd-command>",
      "<vosd-command><command-session-identifier>s</command-session-identifier></vosd-command>",
      ("<vosd-command><command>a<command-session-identifier>s</command-session-identifier>"
       "</vosd-command>"),
      "<vosd-command><command>a</command><command-session-identifier>s</vosd-command>",
      "<command>a</command><command-session-identifier>s</command-session-identifier>",
      ("</vosd-command><command>a</command><command-session-identifier>s"
       "</command-session-identifier><vosd-command>"),
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    char line[CMD_PASS_BUFSIZE];
    std::strcpy(line, c);
    // "old" and 5 are sentinels: the checks below show that a rejected line clears sid and kv but
    // leaves fmt, the line and the global untouched.
    char sid[CMD_PASS_ID_SIZE] = "old", fmt[CMD_PASS_ID_SIZE] = "old";
    int kv = 5;
    vyo_cmd_data_format = 1;
    EXPECT_EQ(cmd_pass_parse_ex(nullptr, line, sid, &kv, fmt), 0);
    EXPECT_STREQ(line, c);
    EXPECT_EQ(kv, 0);
    EXPECT_STREQ(sid, "");
    EXPECT_STREQ(fmt, "old");
    EXPECT_EQ(vyo_cmd_data_format, 1);
  }
  int kv = 0;
  char sid[CMD_PASS_ID_SIZE];
  // A null line is rejected with 0; fmt may be null here too.
  EXPECT_EQ(cmd_pass_parse_ex(nullptr, nullptr, sid, &kv, nullptr), 0);
}

TEST(Envelope, LongLinesAndLongFields) {
  // The closing tag beyond the 5119th character is not seen.
  std::string far = "<vosd-command><command>" + std::string(5200, 'c') +
                    "</command><command-session-identifier>s</command-session-identifier>"
                    "</vosd-command>";
  char sid[CMD_PASS_ID_SIZE];
  int kv = 0;
  // The 5200 'c' characters push the closing tags past the scanned part of the line, so no
  // envelope is found.
  EXPECT_EQ(cmd_pass_parse_ex(nullptr, far.data(), sid, &kv, nullptr), 0);
  // A session identifier is cut to 79 characters.
  std::string longid = "<vosd-command><command>x</command><command-session-identifier>" +
                       std::string(200, 'i') + "</command-session-identifier></vosd-command>";
  // sid receives only the first 79 of the 200 'i' characters, and the string's own buffer is
  // rewritten to "x".
  EXPECT_NE(cmd_pass_parse_ex(nullptr, longid.data(), sid, &kv, nullptr), 0);
  EXPECT_EQ(std::string(sid), std::string(79, 'i'));
  EXPECT_STREQ(longid.c_str(), "x");
  // A command of 4096 characters or more is cut to 4095, with an insist logged.
  tavix::testing::LogCapture cap;
  // The 4500 'y' characters carry no tags, so build wraps them as a command and trips the length
  // check it logs.
  char big[CMD_PASS_BUFSIZE];
  std::memset(big, 'y', 4500);
  big[4500] = '\0';
  cmd_pass_build(big, fixed_id, 0, 0);
  EXPECT_TRUE(cap.contains("insist 'strlen(cmd) < (BUFSIZ * 4)' failed"));
  EXPECT_NE(cmd_pass_parse_ex(nullptr, big, sid, &kv, nullptr), 0);
  EXPECT_EQ(std::strlen(big), 4095u);
}

// One end of a socket pair is wrapped as a management socket and the other is read raw, so the
// exact bytes the senders put on the wire can be compared.
class Replies : public ::testing::Test {
protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    msp_ = mgmt_sock_fdopen(sv[0], 0);
    peer_ = sv[1];
  }
  void TearDown() override {
    mgmt_sock_close(msp_, 0);
    close(peer_);
  }
  // MSG_DONTWAIT makes take return only bytes already written; the expectations thus rely on each
  // sender having pushed its output out before returning.
  std::string take() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  mgmt_sock_t *msp_ = nullptr;
  int peer_ = -1;
};

TEST_F(Replies, CodedLinesFreeFormAndLogging) {
  tavix::testing::LogCapture cap;
  // A nonzero third argument makes the mark after the code '-' instead of a space; code 7 is
  // padded to "007" and every line ends in CR LF.
  ms_peer_send_reply(msp_, 200, 1, "a");
  ms_peer_send_reply(msp_, 200, 0, "a");
  ms_peer_send_reply(msp_, 7, 0, "%s=%d", "n", 3);
  EXPECT_EQ(take(), "200-a\r\n200 a\r\n007 n=3\r\n");
  EXPECT_TRUE(cap.contains("--> 200-a"));
  EXPECT_TRUE(cap.contains("--> 007 n=3"));

  // A null socket or null format sends nothing and returns 0, while ms_peer_send_line on a null
  // socket returns -1 with errno set to EBADF.
  EXPECT_EQ(ms_peer_send_reply(nullptr, 200, 0, "x"), 0);
  EXPECT_EQ(ms_peer_send_reply(msp_, 200, 0, nullptr), 0);
  EXPECT_EQ(ms_peer_send_line(nullptr, "x"), -1);
  EXPECT_EQ(errno, EBADF);

  // The 215 header opens free-form output and the "." line closes it; text ending in "\n" through
  // the _w_return sender still yields a single CR LF.
  ms_reply_freeform_start(msp_);
  ms_peer_send_line(msp_, "line %d", 1);
  ms_peer_send_line_w_return(msp_, "line 2\n");
  ms_reply_freeform_end(msp_);
  EXPECT_EQ(take(), "215 Data follows, terminated by \".\"\r\nline 1\r\nline 2\r\n.\r\n");
  EXPECT_TRUE(cap.contains("--> line 1"));

  ms_peer_signon(msp_);
  EXPECT_EQ(take(), std::string("220 ") + sw_version_what(sw_version_current()) + "\r\n");
}

// "%end" arrives as an argument to "%s", so it is sent as text; the 5000 and 3000 characters show
// neither sender cuts long output.
TEST_F(Replies, LongTextIsSentWhole) {
  std::string text(5000, 'L');
  text += "%end";
  ms_peer_send_reply(msp_, 200, 0, "%s", text.c_str());
  EXPECT_EQ(take(), "200 " + text + "\r\n");
  std::string fmt(1500, 'f');
  mgmt_sock_printf(msp_, MS_WRITE_LINE, "%s%s", fmt.c_str(), fmt.c_str());
  EXPECT_EQ(take(), fmt + fmt + "\r\n");
}

} // namespace
