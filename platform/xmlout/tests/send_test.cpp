// The XML sends format their text once: every size around the stack buffer's
// edge, the "%s" form that passes its text through, and a failing format must
// reach the send method exactly as printf would have written it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "xml_session.h"
#include "xmlout.h"

namespace {

std::string g_sent;
int g_calls;

int capture(void *, const char *fmt, ...) {
  ++g_calls;
  va_list ap;
  va_start(ap, fmt);
  EXPECT_STREQ(fmt, "%s"); // the helpers pass finished text on
  g_sent += va_arg(ap, const char *);
  va_end(ap);
  return 0;
}

class SendTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_ = xml_set_send_method(capture);
    g_sent.clear();
    g_calls = 0;
  }
  void TearDown() override { xml_set_send_method(old_); }
  xml_send_method_t old_ = nullptr;
};

TEST_F(SendTest, EverySizeArrivesWhole) {
  // 1023 bytes fit the stack buffer with its NUL; 1024 and more take the
  // second pass.
  for (size_t len : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 70000u}) {
    SCOPED_TRACE(len);
    std::string body(len, 'x');
    for (size_t i = 0; i < len; i += 97)
      body[i] = static_cast<char>('a' + i % 26);
    std::string want = "<" + body + "/7>";
    g_sent.clear();
    ASSERT_EQ(xml_send_mode(nullptr, XML_SEND_TAG, "<%s/%d>", body.c_str(), 7), 0);
    EXPECT_EQ(g_sent, want);
    g_sent.clear();
    ASSERT_EQ(xml_send_mode(nullptr, XML_SEND_PLAIN, "%s", want.c_str()), 0);
    EXPECT_EQ(g_sent, want);
    g_sent.clear();
    ASSERT_GE(xml_send(nullptr, "<%s/%d>", body.c_str(), 7), 0);
    EXPECT_EQ(g_sent, want);
  }
}

TEST_F(SendTest, NullTextAndFailedFormats) {
  // Volatile: the compiler's own format checks would refuse these calls.
  const char *volatile none = nullptr;
  ASSERT_EQ(xml_send_mode(nullptr, XML_SEND_DATA, "%s", none), 0);
  EXPECT_EQ(g_sent, "(null)"); // what the C library prints for it
  // A format the C library refuses (a width beyond INT_MAX) is an error, and
  // nothing is sent.
  g_calls = 0;
  const char *volatile too_wide = "%2147483648d";
  EXPECT_EQ(xml_send_mode(nullptr, XML_SEND_DATA, too_wide, 1), -1);
  EXPECT_EQ(xml_send(nullptr, too_wide, 1), -1);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(SendTest, RpcEscapesTheFormattedText) {
  std::string big(2000, 'a');
  ASSERT_EQ(xml_send_rpc(nullptr, 0, "command", 0, "%s<&>%d", big.c_str(), 5), 0);
  EXPECT_EQ(g_sent, "<rpc><command>" + big + "&lt;&amp;&gt;5</command></rpc>\n");
}

} // namespace
