// Logging core, capture, insist logger, trace-file rotation and daemon traces.
#include "logging.h"

#include "log_capture.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

using tavix::testing::LogCapture;
namespace fs = std::filesystem;

// Fixture that puts the logging level and mode into a known state for each test. The setters
// return the value they replace, and TearDown restores those values so no test leaks its settings
// into the next.
class LoggingTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    // LOG_DEBUG lets every priority pass the level filter, so a record a test expects is not
    // dropped by a level an earlier test left behind.
    old_level_ = logging_set_level(LOG_DEBUG);
    old_mode_ = logging_set_mode(LOGGING_MODE_SYSLOG);
  }
  void TearDown() override {
    logging_set_level(old_level_);
    logging_set_mode(old_mode_);
  }
  // These hold the values SetUp replaced; the zeros stand only until SetUp runs.
  int old_level_ = 0, old_mode_ = 0;
};

// Checks that an event keeps its priority, tag and field names, and that plain logging expands %m
// and %%. lines() then lists only the plain line, not the event.
TEST_F(LoggingTest, EventsAndLinesReachTheCapture) {
  LogCapture cap;
  static const char *const fields[] = {"function-name", "error-message", nullptr};
  logging_event(LOG_ERR, "LIBQVT_SOCKET_FAILURE", fields, "LIBQVT_SOCKET_FAILURE: %s: %s", "bind",
                "gone");
  // %m reads errno when the text is formatted, so errno is set just before the call; any call in
  // between could change it.
  errno = ENOENT;
  logging(LOG_WARNING, "open x: %m (100%%)");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].priority, LOG_ERR);
  EXPECT_EQ(recs[0].tag, "LIBQVT_SOCKET_FAILURE");
  // The fields array ends at nullptr, so the record holds only the two names before it.
  EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"function-name", "error-message"}));
  EXPECT_EQ(recs[0].message, "LIBQVT_SOCKET_FAILURE: bind: gone");
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"open x: " + std::string(strerror(ENOENT)) + " (100%)"});
}

// A capture removed while another thread is inside it: the removal returns
// only once that call has, so the capture's owner may then go away; records
// logged after it reach the next capture only.
TEST_F(LoggingTest, RemovingACaptureWaitsForTheCallsInside) {
  // State shared by this thread and the logger thread, hence atomics.
  struct Slow {
    std::atomic<bool> entered{false}, left{false};
    std::atomic<int> calls{0};
  } slow;
  // The callback marks entry and then sleeps 200 ms, so the removal below is issued while the call
  // is still inside.
  logging_set_capture(
      [](void *arg, const logging_record_t *) {
        auto *s = static_cast<Slow *>(arg);
        s->calls.fetch_add(1);
        s->entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s->left.store(true);
      },
      &slow);
  // Logging from a second thread lets this thread remove the capture while the callback runs.
  std::thread logger([] { logging(LOG_INFO, "slow"); });
  // Spin until the callback has begun; removing the capture earlier would not test the wait.
  while (!slow.entered.load())
    std::this_thread::yield();
  logging_set_capture(nullptr, nullptr);
  // left can only be true here if the removal waited for the in-flight callback to return.
  EXPECT_TRUE(slow.left.load());
  logger.join();
  LogCapture cap;
  logging(LOG_INFO, "after");
  // calls stays 1 because the "after" record, logged after the removal, reached only the new
  // capture.
  EXPECT_EQ(slow.calls.load(), 1);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"after"});
}

TEST_F(LoggingTest, LevelFiltersByPriorityIgnoringFacility) {
  LogCapture cap;
  logging_set_level(LOG_NOTICE);
  logging(LOG_DEBUG, "dropped");
  // LOG_AUTH adds facility bits; only the priority part is compared with the level, so NOTICE
  // passes at level NOTICE.
  logging(LOG_AUTH | LOG_NOTICE, "kept");
  // The setter returns the previous level, NOTICE. The out-of-range 99 is stored as 7, LOG_DEBUG.
  EXPECT_EQ(logging_set_level(99), LOG_NOTICE); // clamped to 7
  EXPECT_EQ(logging_get_level(), LOG_DEBUG);
  ASSERT_EQ(cap.records().size(), 1u);
  // The record keeps its facility bits as given.
  EXPECT_EQ(cap.records()[0].priority, LOG_AUTH | LOG_NOTICE);
}

// A failed INSIST logs at priority 0 and execution goes on; the after flag proves there was no
// abort.
TEST_F(LoggingTest, InsistLogsAtPriorityZeroAndContinues) {
  LogCapture cap;
  int after = 0;
  INSIST(1 + 1 == 3);
  after = 1;
  // Given a full path, the message keeps only "mgmt_sock.c", as the expected text on the last line
  // shows.
  insist_failed("/src/lib/mgmt_sock.c", 160, "msp->ms_fbp != NULL");
  EXPECT_EQ(after, 1);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].priority, 0);
  // INSIST reports the file where the macro is used.
  EXPECT_NE(recs[0].message.find("logging_test.cpp:"), std::string::npos);
  EXPECT_NE(recs[0].message.find(": insist '1 + 1 == 3' failed"), std::string::npos);
  EXPECT_EQ(recs[1].message, "mgmt_sock.c:160: insist 'msp->ms_fbp != NULL' failed");
}

TEST_F(LoggingTest, RegisteredLogFunctionGetsTheText) {
  // These are static because the lambda captures nothing, so it can convert to the plain function
  // pointer logging_logfunc_t.
  static std::string seen;
  static int seen_pri;
  // The function receives the unformatted fmt and va_list and formats the text itself.
  auto fn = [](int pri, const char *fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    seen = buf;
    seen_pri = pri;
  };
  // Registering returns the previous function, which is put back right after the call so later
  // tests are unaffected.
  logging_logfunc_t old = logging_register_logfunc(fn);
  logging(LOG_INFO, "value %d", 42);
  logging_register_logfunc(old);
  EXPECT_EQ(seen, "value 42");
  EXPECT_EQ(seen_pri, LOG_INFO);
}

// Tab, newline and backslash are written escaped and come back unchanged from read_file.
TEST_F(LoggingTest, CaptureFileEscapesAndParsesBack) {
  std::string path = root_.path("/var/log/capture");
  ASSERT_EQ(logging_capture_to_file(path.c_str()), 0);
  logging_event(LOG_NOTICE, "T_ONE", nullptr, "T_ONE: a\tb\nc\\d");
  logging(LOG_ERR, "plain");
  // nullptr stops file capture, so the file is finished before it is read.
  ASSERT_EQ(logging_capture_to_file(nullptr), 0);
  auto recs = LogCapture::read_file(path);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].tag, "T_ONE");
  EXPECT_EQ(recs[0].message, "T_ONE: a\tb\nc\\d");
  // A record from plain logging() has an empty tag.
  EXPECT_EQ(recs[1].tag, "");
  EXPECT_EQ(recs[1].priority, LOG_ERR);
  EXPECT_EQ(logging_capture_to_file(root_.path("/no/such/dir/x").c_str()), -1);
}

TEST_F(LoggingTest, TraceFileRotatesBySizeAndKeepsNFiles) {
  std::string path = root_.path("/var/log/tr");
  trace_file_t *tf = trace_file_open(nullptr, path.c_str(), 300, 3);
  ASSERT_NE(tf, nullptr);
  trace_file_set_tag(tf, "TAG");
  for (int i = 0; i < 40; ++i)
    trace(tf, 0, "line %02d with some padding text", i);
  // A trace with flag 0 is always written; a nonzero flag is written only if it is set in the
  // mask.
  trace_flag_set(tf, 0x100);
  EXPECT_TRUE(trace_flag_is_set(tf, 0x100));
  EXPECT_FALSE(trace_flag_is_set(tf, 0x200));
  trace(tf, 0x200, "not written");
  trace(tf, 0x100, "line last");
  trace_file_close(tf);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".0"));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_FALSE(fs::exists(path + ".2"));
  for (std::string p : {path, path + ".0", path + ".1"})
    EXPECT_LE(fs::file_size(p), 300u) << p;
  std::string cur = root_.read_file("/var/log/tr");
  EXPECT_NE(cur.find("TAG line last\n"), std::string::npos);
  EXPECT_EQ(cur.find("not written"), std::string::npos);
  // The newest rotated file holds the lines just before the current file's.
  std::string prev = root_.read_file("/var/log/tr.0");
  EXPECT_NE(prev.find("line 3"), std::string::npos);
  // Both a missing directory and a null path make the open return nullptr.
  EXPECT_EQ(trace_file_open(nullptr, root_.path("/no/dir/x").c_str(), 0, 0), nullptr);
  EXPECT_EQ(trace_file_open(nullptr, nullptr, 0, 0), nullptr);
}

TEST_F(LoggingTest, TraceFileModeHoldsAcrossRotation) {
  std::string path = root_.path("/var/log/private");
  trace_file_t *tf = trace_file_open(nullptr, path.c_str(), 200, 2);
  ASSERT_NE(tf, nullptr);
  // The mode is applied to the open file and also used for each file that rotation creates.
  ASSERT_EQ(trace_file_set_mode(tf, 0600), 0);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // With no tag a line is 47 bytes, so 4 lines fit in 200, and 20 lines force several rotations.
  for (int i = 0; i < 20; ++i)
    trace(tf, 0, "line %02d with some padding text", i);
  // Rotation renamed the file and made a fresh one.
  ASSERT_TRUE(fs::exists(path + ".0"));
  for (std::string p : {path, path + ".0"})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
  trace_file_close(tf);
  EXPECT_EQ(trace_file_set_mode(nullptr, 0600), -1);
}

TEST_F(LoggingTest, DaemonTraceByLevelAndFlagUnderTheRoot) {
  daemon_trace_ctx_t ctx{};
  ASSERT_EQ(daemon_trace_initialize(&ctx, "/var/log/toytrace"), 0);
  // At level 4, level-4 traces pass and level-5 traces do not.
  logging_set_level(4);
  daemon_trace(&ctx, 4, 0, "level four\n");
  daemon_trace(&ctx, 5, 0, "level five");
  // A negative level turns off the level test, so only the flag can let this line through.
  daemon_trace(&ctx, -1, 0x100, "flag off");
  ctx.dtc_flags = 0x100;
  daemon_trace(&ctx, -1, 0x100, "C(%s-%s): flag on", "SM", "fn");
  daemon_trace_close(&ctx);
  std::string text = root_.read_file("/var/log/toytrace");
  EXPECT_NE(text.find("level four\n"), std::string::npos);
  // The text already ends in a newline, so write_line adds none.
  EXPECT_EQ(text.find("level four\n\n"), std::string::npos);
  EXPECT_EQ(text.find("level five"), std::string::npos);
  EXPECT_EQ(text.find("flag off"), std::string::npos);
  EXPECT_NE(text.find("C(SM-fn): flag on"), std::string::npos);
  // Closing set dtc_file to nullptr, so vdaemon_trace returns at once.
  daemon_trace(&ctx, 0, 0, "after close"); // no file: ignored
  EXPECT_EQ(daemon_trace_initialize(nullptr, "/x"), -1);
}

TEST_F(LoggingTest, ReadConfigFailsWithoutReaderAndUsesTheRegisteredOne) {
  daemon_trace_ctx_t ctx{};
  static const char *const path[] = {"system", "orben", nullptr};
  // With no reader registered the call returns 0.
  EXPECT_EQ(daemon_trace_read_config(nullptr, path, &ctx), 0);
  auto reader = [](void *, const char *const *p, daemon_trace_ctx_t *c) -> int {
    c->dtc_flags = std::string(p[1]) == "orben" ? 0x1f00 : 0;
    // The reader returns 7, which read_config turns into 1.
    return 7;
  };
  // Setting returns the previous reader, which is nullptr here.
  EXPECT_EQ(daemon_trace_set_config_reader(reader), nullptr);
  EXPECT_EQ(daemon_trace_read_config(nullptr, path, &ctx), 1);
  EXPECT_EQ(ctx.dtc_flags, 0x1f00u);
  // A null path is rejected before the reader is called.
  EXPECT_EQ(daemon_trace_read_config(nullptr, nullptr, &ctx), 0);
  // Resetting the reader keeps it from reaching other tests.
  daemon_trace_set_config_reader(nullptr);
}

TEST_F(LoggingTest, ThreadsSharingATraceFileNeverTearLines) {
  std::string path = root_.path("/var/log/mt");
  // Each line is 16 + 33 + 1 = 50 bytes, so 81 fit in 4096. 1200 lines fill about 15 files, so
  // rotation drops the oldest and only 4 remain.
  trace_file_t *tf = trace_file_open(nullptr, path.c_str(), 4096, 4);
  ASSERT_NE(tf, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([tf, t] {
      for (int i = 0; i < 300; ++i)
        trace(tf, 0, "<t%d i%03d %s>", t, i, "payload-payload-payload");
    });
  for (auto &t : ts)
    t.join();
  trace_file_close(tf);
  for (std::string p : {path, path + ".0", path + ".1", path + ".2"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(fs::exists(p));
    EXPECT_LE(fs::file_size(p), 4096u);
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
      size_t lt = line.find('<');
      ASSERT_NE(lt, std::string::npos) << line;
      // Exactly one '<' per line and a closing '>' show that no two threads' writes were mixed
      // within a line.
      EXPECT_EQ(line.find('<', lt + 1), std::string::npos) << line;
      EXPECT_EQ(line.back(), '>') << line;
    }
  }
  EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST_F(LoggingTest, TraceEventWritesTheLineAndSendsTheEvent) {
  LogCapture cap;
  std::string path = root_.path("/var/log/te");
  trace_file_t *tf = trace_file_open(nullptr, path.c_str(), 0, 0);
  static const char *const fields[] = {"process", nullptr};
  trace_event(tf, LOG_WARNING, "UI_CONFIGURATION_WARNING", fields,
              "UI_CONFIGURATION_WARNING: Process: %s", "toyd");
  // With no file, the event is still sent.
  trace_event(nullptr, LOG_ERR, "T_NOFILE", nullptr, "T_NOFILE: still sent");
  trace_file_close(tf);
  EXPECT_NE(root_.read_file("/var/log/te").find("UI_CONFIGURATION_WARNING: Process: toyd\n"),
            std::string::npos);
  ASSERT_EQ(cap.events().size(), 2u);
  EXPECT_EQ(cap.with_tag("UI_CONFIGURATION_WARNING").at(0).message,
            "UI_CONFIGURATION_WARNING: Process: toyd");
  EXPECT_EQ(cap.with_tag("T_NOFILE").size(), 1u);
}

} // namespace
