// Default hooks write through the logging library; a program's sink replaces
// them; capture keeps a copy.
#include <syslog.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "schema_client.h"

namespace {

// program_sink collects "kind:text;" per line.
std::string g_seen;
void program_sink(tavs_kind kind, const char *text) {
  g_seen += std::to_string(kind) + ":" + text + ";";
}

TEST(SchemaClient, DefaultSinkLogsAndProgramSinkReplacesIt) {
  {
    // The capture lasts only for this block, so later lines are not counted among the records.
    tavix::testing::LogCapture logs;
    tavs_error("bad %s", "value");
    tavs_warning("careful");
    tavs_dbgout("trace %d", 3);
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 3u);
    // Masking with 7 keeps the severity bits of the syslog priority.
    EXPECT_EQ(recs[0].priority & 7, LOG_ERR);
    EXPECT_EQ(recs[0].message, "bad value");
    EXPECT_EQ(recs[1].priority & 7, LOG_WARNING);
    // With no trace file routed, the debug line falls through to the logging library.
    EXPECT_EQ(recs[2].message, "trace 3");
  }
  tavs_sink_t old = tavs_set_sink(program_sink);
  tavs_capture_begin();
  tavs_error("e");
  EXPECT_EQ(tavs_expand_item(nullptr, 7, "name", "help", nullptr, "1..2", nullptr, 0), 1);
  // TAVS_ERROR is 0.
  EXPECT_EQ(g_seen.substr(0, 4), "0:e;");
  std::string cap = tavs_capture_text();
  EXPECT_NE(cap.find("error: e\n"), std::string::npos);
  // The NULL units appear as an empty field.
  EXPECT_NE(cap.find("expand: id=7 name=name help=help units= range=1..2"), std::string::npos);
  tavs_capture_end();
  tavs_set_sink(old);
  void *p = ddl_calloc(nullptr, 4, 8);
  ASSERT_NE(p, nullptr);
  // 4 × 8 = 32 bytes, and calloc zero-fills them, so the last byte is 0.
  EXPECT_EQ(static_cast<char *>(p)[31], 0);
  ddl_free(nullptr, p);
  EXPECT_EQ(ddl_is_dbm(nullptr), 0);
}

} // namespace
