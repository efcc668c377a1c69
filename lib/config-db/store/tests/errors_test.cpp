// Configuration error reports reach the text stream, the XML client and the
// log, never showing the identifier value of a secret statement.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

// Holds one "|"-joined line per call of tavs_ddl_error, with "-" for each null field; the test
// clears it just before the reports it checks.
std::vector<std::string> g_xml;

} // namespace

// The XML client of this process.
extern "C" int tavs_ddl_error(int warning, const char *path, const char *statement,
                              const char *process, const char *message) {
  g_xml.push_back(std::to_string(warning) + "|" + (path ? path : "-") + "|" +
                  (statement ? statement : "-") + "|" + (process ? process : "-") + "|" +
                  (message ? message : "-"));
  return 0;
}

namespace {

class Errors : public StoreTest {
protected:
  // Flushes and rewinds first, because the stream's position sits at the end of what was written;
  // it then reads to end of file in 512-byte chunks.
  std::string text_of(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      s.append(buf, n);
    return s;
  }
};

TEST_F(Errors, ReportsReachEverySinkWithSecretsHidden) {
  ASSERT_NE(open_db(), nullptr);
  void *acc = make(root(), "veltrin-config/access");
  void *key = make(acc, "veltrin-config/access/key", {"s3cr3t-token"});
  ASSERT_EQ(db_attr_set(db_, key, node("veltrin-config/access/key/scope"), "all", nullptr, 0, 0),
            0);
  void *scope = dom_get_child(key, node("veltrin-config/access/key/scope"), 0);
  ASSERT_NE(scope, nullptr);
  FILE *f = tmpfile();
  varnel_config_error_set_text_file(f);
  // Only log events made after this capture exists are seen by with_tag.
  tavix::testing::LogCapture log;
  g_xml.clear();
  // A marker value: the check after the call shows ddl_errorf leaves errno as it found it.
  errno = 1234;
  ddl_errorf(0x7, scope, nullptr, "scope %s is not allowed", "all");
  EXPECT_EQ(errno, 1234);
  std::string text = text_of(f);
  EXPECT_EQ(
      text,
      "[edit access key /* SECRET-DATA */ scope]\n  'scope all'\n    scope all is not allowed\n");
  ASSERT_EQ(g_xml.size(), 1u);
  EXPECT_EQ(g_xml[0],
            "0|[edit access key /* SECRET-DATA */ scope]|scope all|-|scope all is not allowed");
  auto ev = log.with_tag("UI_CONFIGURATION_ERROR");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].message.find("path: [edit access key /* SECRET-DATA */ scope]"),
            std::string::npos);
  // None of the three outputs may contain any part of the key's identifier value.
  for (const std::string &s : {text, g_xml[0], ev[0].message})
    EXPECT_EQ(s.find("s3cr3t"), std::string::npos);
  // Warnings, the indent without a statement, and a warning without a sink.
  ftruncate(fileno(f), 0);
  // ftruncate does not move the stream position, so rewind is needed for the next text to start at
  // offset 0.
  rewind(f);
  ddl_errorf(0x9, nullptr, nullptr, "plain %d", 7);
  ddl_errorf(0x8, scope, nullptr, "never shown");
  ddl_errorf(0x4, nullptr, nullptr, nullptr);
  EXPECT_EQ(text_of(f), "warning: plain 7\n");
  // Of the three calls above, only one adds a log event: the one with no scope, statement or
  // message, whose fields print as placeholders.
  ev = log.with_tag("UI_CONFIGURATION_ERROR");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[1].message.find("Process: <unknown>, path: <none>, statement: <none>, <no error>"),
            std::string::npos);
  // Detached before fclose, so no later report writes to a closed stream.
  varnel_config_error_set_text_file(nullptr);
  fclose(f);
  // Flags from the environment.
  setenv("XML_ON_BOARD", "log,xml", 1);
  EXPECT_EQ(varnel_config_error_get_flags_for_environment(0), 0x6u);
  setenv("XML_ON_BOARD", "nothing", 1);
  EXPECT_EQ(varnel_config_error_get_flags_for_environment(1), 0x1u);
  EXPECT_EQ(varnel_config_error_get_flags_for_environment(0), 0x5u);
  // Unset, so that later tests do not see these flags.
  unsetenv("XML_ON_BOARD");
  // Releases the references make() returned, the key before its parent.
  db_clear_ref(db_, key, 1);
  db_clear_ref(db_, acc, 1);
}

} // namespace
