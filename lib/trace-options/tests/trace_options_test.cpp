// Trace options through the registered reader and the flag table: names to
// bits, "all", unknown names, and the trace file a statement names.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "temp_root.h"
#include "trace_options.h"

namespace {

// Three one-bit flags, so "all" comes to 0x1|0x2|0x4 = 0x7; the row with a NULL name ends the
// table.
const trace_flag_name_t kTable[] = {
    {"config", 0x1}, {"socket", 0x2}, {"events", 0x4}, {nullptr, 0}};

class TraceOptionsTest : public tavix::testing::RootedTest {
protected:
  // Unregistering matters because registration is process-wide: without it, a later test would
  // find this table's reader still installed, and the "none registered" check in the reader test
  // would fail.
  void TearDown() override {
    trace_options_register(nullptr);
    daemon_trace_close(&ctx_);
  }
  // Builds a statement with tos_present set. Each flag name is cut to 63 characters plus the
  // terminator. An empty file keeps the daemon's own trace file.
  trace_options_stmt_t stmt(std::initializer_list<const char *> flags, const char *file = "") {
    trace_options_stmt_t s;
    std::memset(&s, 0, sizeof s);
    s.tos_present = 1;
    std::snprintf(s.tos_file, sizeof s.tos_file, "%s", file);
    for (const char *f : flags)
      std::snprintf(s.tos_flags[s.tos_nflags++], TRACE_OPTIONS_NAME_LEN, "%s", f);
    return s;
  }
  daemon_trace_ctx_t ctx_{};
};

TEST_F(TraceOptionsTest, MapsNamesThroughTheTable) {
  struct Case {
    std::initializer_list<const char *> flags;
    unsigned bits;
    int ok;
  } cases[] = {
      {{}, 0, 1},
      {{"socket"}, 0x2, 1},
      {{"config", "events"}, 0x5, 1},
      {{"all"}, 0x7, 1},
      {{"socket", "nonsense"}, 0x2, 0},
  };
  for (const Case &c : cases) {
    trace_options_stmt_t s = stmt(c.flags);
    // The bit 0x80 is outside the table, so each expectation also shows that apply replaces
    // dtc_flags rather than ORing into them.
    ctx_.dtc_flags = 0x80;
    EXPECT_EQ(trace_options_apply(&s, kTable, &ctx_), c.ok);
    EXPECT_EQ(ctx_.dtc_flags, c.bits);
  }
  // An all-zero statement has tos_present 0: the flags fall to 0 and the result is still 1.
  trace_options_stmt_t none;
  std::memset(&none, 0, sizeof none);
  ctx_.dtc_flags = 0x80;
  EXPECT_EQ(trace_options_apply(&none, kTable, &ctx_), 1);
  EXPECT_EQ(ctx_.dtc_flags, 0u);
}

TEST_F(TraceOptionsTest, OpensTheNamedFileUnderTheLogDirectory) {
  root_.mkdirs("/var/log");
  trace_options_stmt_t s = stmt({"config"}, "web.trace");
  ASSERT_EQ(trace_options_apply(&s, kTable, &ctx_), 1);
  // The context now carries the "config" bit 0x1, so this line reaches the file that was just
  // opened.
  daemon_trace(&ctx_, -1, 0x1, "hello %d", 7);
  EXPECT_NE(root_.read_file("/var/log/web.trace").find("hello 7"), std::string::npos);
  // "../escape" holds a '/', so apply refuses it and returns 0.
  trace_options_stmt_t bad = stmt({}, "../escape");
  EXPECT_EQ(trace_options_apply(&bad, kTable, &ctx_), 0);
}

TEST_F(TraceOptionsTest, RegisteredReaderServesDaemonTraceReadConfig) {
  const char *const path[] = {"system", "services", "web-management", nullptr};
  EXPECT_EQ(daemon_trace_read_config(nullptr, path, &ctx_), 0); // none registered
  trace_options_register(kTable);
  ctx_.dtc_flags = 0x4;
  // Once registered, the read succeeds but the database half supplies no statement, so dtc_flags
  // drops from 0x4 to 0.
  EXPECT_NE(daemon_trace_read_config(nullptr, path, &ctx_), 0);
  EXPECT_EQ(ctx_.dtc_flags, 0u); // no statement configured yet: the defaults
}

} // namespace
