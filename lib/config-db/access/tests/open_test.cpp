// Opening and closing the configuration as a daemon does: the schema lock,
// the package sequence check, the openers, the access trace, and files that
// are damaged or missing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_access.h"
#include "ppool.h"
#include "schema_client.h"
#include "sysctl_store.h"

using namespace tavix::testing;

namespace {

// Tests how a daemon opens and closes the configuration database under a scratch root, covering
// the happy path and its failures. The Open fixture writes the schema in SetUp. commit() writes a
// committed file that carries the qkernel package sequence and a single host name. lock_free()
// probes the schema lock without waiting, and host_name() reads the host name back through the
// path lookup and the attribute calls. Most tests open with dax_open_db, then check that the lock
// is free, the host name is readable and the close succeeds. Failures are checked for their exact
// message text and for leaving no database handle or schema daemon behind.
class Open : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_);
  }
  // The default target is the committed file; CheckModeOpensThePendingFile passes the "+" pending
  // path instead. Whatever sequence is given is recorded for qkernel, so callers can write a
  // matching or a mismatching file.
  void commit(uint32_t sequence, const char *path = "/var/run/db/veltrin.data") {
    Committer c(root_, path);
    c.package_sequence("qkernel", sequence);
    void *sys = c.make(c.root(), "system");
    c.set(sys, "system/host-name", "sw1");
    c.commit();
  }
  // The lock file is free: nobody holds the shared lock after an open.
  bool lock_free() {
    // A missing lock file counts as free, because no process can hold a lock on it.
    int fd = open(root_.path("/var/run/db/.schema_db_lock").c_str(), O_RDONLY);
    if (fd < 0)
      return true;
    // LOCK_NB makes the probe fail at once while any shared or exclusive lock is held, instead of
    // blocking. The descriptor is closed straight away, so the probe never keeps the lock itself.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
  // Returns "" when system/host-name does not resolve; otherwise the value is read into a 64-byte
  // buffer. The dap, the system object and the path object are all given back before returning, so
  // a later close is not left with holds from this helper.
  std::string host_name() {
    const char *path[] = {"system", "host-name", nullptr};
    void *o = nullptr;
    // The path lookup only confirms that the statement exists. The text comes from the attribute
    // read on the system object below.
    if (!dax_get_object_by_path(nullptr, path, &o, 0))
      return "";
    char buf[64];
    dap_t dap;
    dax_init_dap(&dap);
    std::string v;
    const char *sp[] = {"system", nullptr};
    void *sys = varnel_object_find_by_name(nullptr, sp, 0, nullptr, 0);
    if (varnel_attribute_by_name(sys, "host-name", &dap) &&
        varnel_attribute_string(buf, sizeof buf, &dap) > 0)
      v = buf;
    varnel_attribute_invalidate(&dap);
    varnel_release(sys);
    dax_release_object(&o);
    return v;
  }
};

// A forked child takes the exclusive schema lock and keeps it for 300 ms. The pipe makes sure the
// parent calls open only once the child really holds the lock.
TEST_F(Open, WaitsForAWriterThenOpensAndCloses) {
  commit(kPackageSequence);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string lock = root_.path("/var/run/db/.schema_db_lock");
  pid_t child = fork();
  if (child == 0) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0640);
    flock(fd, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    _exit(0);
  }
  char x;
  // Blocks until the child has written its byte, so the open below starts while the lock is held.
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  auto waited = std::chrono::steady_clock::now() - t0;
  // A wait of at least 150 ms, half the child's hold, shows that open waited on the lock rather
  // than failing or skipping it.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  int status;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  // After a successful open, no lock on the schema file is left behind.
  EXPECT_TRUE(lock_free());
  EXPECT_STREQ(ddl_daemon_name_current(), "portiqd");
  EXPECT_EQ(host_name(), "sw1");
  // A first close succeeds and clears the handle. A second close is refused with its own message
  // instead of acting twice.
  EXPECT_EQ(dax_close_db(), nullptr);
  EXPECT_EQ(varnel_get_dbmp(), nullptr);
  EXPECT_STREQ(dax_close_db(), "Database is not open");
}

TEST_F(Open, PackageSequenceMismatchLeavesNothingOpen) {
  // Writes a sequence one below the daemon's, so the expected message names both numbers.
  commit(0xb85c0934u);
  const char *err = dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "Sequence mismatch: 0xb85c0935 for portiqd vs 0xb85c0934 for qkernel package");
  EXPECT_EQ(varnel_get_dbmp(), nullptr);
  // A mismatch also closes the schema and drops the lock, so a retry starts from nothing.
  EXPECT_EQ(dbs_daemon_count(), 0u); // schema closed
  EXPECT_TRUE(lock_free());
  // -2 switches the package check off.
  EXPECT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", 0xfffffffeu, 0), nullptr);
  EXPECT_EQ(host_name(), "sw1");
}

// While portiqd is open, a second open under another name and in check mode is refused by both
// openers. The check-mode flag, the alias-map stream and the daemon name all stay as the first
// open set them.
TEST_F(Open, ASecondOpenLeavesTheFirstUntouched) {
  commit(kPackageSequence);
  root_.write_file("/var/etc/if_alias_map", "alias0 ge-0/0/0\n");
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  FILE *map = varnel_get_if_alias_fp();
  ASSERT_NE(map, nullptr);
  EXPECT_STREQ(dax_open_db(nullptr, "orben", "qkernel", kPackageSequence, 1),
               "Database is already open");
  EXPECT_STREQ(varnel_open_db(nullptr, "orben", "qkernel", kPackageSequence, 1),
               "Database is already open");
  EXPECT_EQ(ddl_check_only(), 0);
  EXPECT_EQ(varnel_get_if_alias_fp(), map);
  EXPECT_STREQ(ddl_daemon_name_current(), "portiqd");
  EXPECT_EQ(host_name(), "sw1");
}

TEST_F(Open, CheckModeOpensThePendingFile) {
  // No pending file: the open fails, check mode is still recorded.
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 1),
               "Could not open configuration database");
  EXPECT_EQ(ddl_check_only(), 1);
  EXPECT_TRUE(lock_free());
  // Check mode reads the "+" pending file, so only this write makes the next open succeed.
  commit(kPackageSequence, "/var/run/db/veltrin.data+");
  root_.write_file("/var/etc/if_alias_map+", "");
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 1), nullptr);
  EXPECT_EQ(ddl_check_only(), 1);
  EXPECT_EQ(varnel_get_if_alias_fp(), nullptr); // an empty map is not kept
  EXPECT_EQ(host_name(), "sw1");
}

TEST_F(Open, AVmmConfLinePoolsTheHandle) {
  commit(kPackageSequence);
  // The unparseable first line is skipped. The line that starts with the daemon's name makes the
  // open go through the page pool.
  root_.write_file("/var/etc/vmm.conf", "garbage\nportiqd 1048576 1048576 0\n");
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  void *root = varnel_get_root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(dbm_page_word(root) & 1, 1u); // resolved through the pool
  // While the root object is held, the pool reports at least one hold.
  EXPECT_GT(ppool_holds(varnel_get_dbmp()), 0);
  varnel_release(root);
  EXPECT_EQ(host_name(), "sw1");
  EXPECT_EQ(dax_close_db(), nullptr);
}

TEST_F(Open, ControllerModeFollowsSysctlAndMarkerFile) {
  commit(kPackageSequence);
  int one = 1;
  // With the sysctl mode at 1, flag 2 is set only when the marker file also exists, as the two
  // opens below show.
  sysctl_store_set("hw.product.pvi.config.vosd.mode", SYSCTL_KIND_INT, &one, sizeof one, 0);
  das_set_flags(0);
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  EXPECT_FALSE(das_is_flag_set(2)); // no marker file
  ASSERT_EQ(dax_close_db(), nullptr);
  root_.write_file("/var/db/qenu-controller", "");
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  EXPECT_TRUE(das_is_flag_set(2));
  ASSERT_EQ(dax_close_db(), nullptr);
  // Clears the global flags and the valid function, so later tests do not inherit this mode.
  das_set_flags(0);
  ddl_set_valid_func(nullptr);
}

TEST_F(Open, TraceFileTakesTheDaemonsNameAndRotates) {
  commit(kPackageSequence);
  root_.mkdirs("/var/log");
  // With no daemon name set, the trace goes to access.unknown.
  das_set_daemon_name(nullptr); // as in a process that has not opened yet
  varnel_trace(nullptr, 0x700);
  struct stat st;
  EXPECT_EQ(stat(root_.path("/var/log/access.unknown").c_str(), &st), 0);
  // A zero mask turns tracing off before the open switches the file to the daemon's name.
  varnel_trace(nullptr, 0);
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  varnel_trace(nullptr, DAX_TRACE_OPEN);
  EXPECT_EQ(ddl_debug, 0u); // only "everything" routes the debug printer
  ASSERT_EQ(dax_close_db(), nullptr);
  std::string text = root_.read_file("/var/log/access.portiqd");
  // The close itself is traced into the daemon's file.
  EXPECT_NE(text.find("varnel_close_db_internal: closing database"), std::string::npos) << text;
  // Lines past 0x80000 bytes rotate; 4 files are kept.
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  varnel_trace(nullptr, DAX_TRACE_CALLS);
  // Enough traced calls to rotate several times. A ".2" file exists while ".3" does not, and the
  // live file stays within 0x80000 bytes.
  for (int i = 0; i < 40000; i++)
    varnel_object_changed(nullptr);
  EXPECT_EQ(stat(root_.path("/var/log/access.portiqd.2").c_str(), &st), 0);
  EXPECT_NE(stat(root_.path("/var/log/access.portiqd.3").c_str(), &st), 0);
  EXPECT_LE(stat(root_.path("/var/log/access.portiqd").c_str(), &st) == 0 ? st.st_size : 0,
            0x80000);
}

TEST_F(Open, ALongTracePathIsCutAt1024) {
  // Directories of 200 characters, so the first 1024 characters name a file.
  std::string dir = root_.dir();
  // Each step adds 201 characters until the directory reaches 774 or more. For example, a
  // 30-character root reaches 834 after four steps. The 1024-character cut then falls inside the
  // final 2000-character name and leaves at most 249 characters of it, which is short enough to
  // create.
  while (dir.size() < 1024 - 250) {
    dir += "/" + std::string(200, 'd');
    mkdir(dir.c_str(), 0755);
  }
  std::string path = dir + "/" + std::string(2000, 't');
  std::string cut = path.substr(0, 1024);
  // The trace is opened on the first call that writes, so this call creates the file at the cut
  // path.
  varnel_trace(path.c_str(), DAX_TRACE_CALLS);
  varnel_object_changed(nullptr);
  struct stat st;
  EXPECT_EQ(stat(cut.c_str(), &st), 0);
  varnel_trace(nullptr, 0);
}

TEST_F(Open, BadFilesAndArguments) {
  // A damaged file, through the plain and the pooled opener.
  root_.write_file("/var/run/db/veltrin.data", std::string(70000, 'x'));
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0),
               "Could not open configuration database");
  EXPECT_EQ(dbs_daemon_count(), 0u);
  EXPECT_TRUE(lock_free());
  // The same damaged file is read again, this time through the pooled opener that the vmm.conf
  // line selects.
  root_.write_file("/var/etc/vmm.conf", "portiqd 1048576 1048576 1\n");
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0),
               "Could not open configuration database");
  EXPECT_TRUE(lock_free());
  // A file cut short after a good commit.
  unlink(root_.path("/var/etc/vmm.conf").c_str());
  unlink(root_.path("/var/run/db/veltrin.data").c_str());
  commit(kPackageSequence);
  std::string data = root_.path("/var/run/db/veltrin.data");
  // A good commit cut to 3000 bytes is refused just like garbage.
  ASSERT_EQ(truncate(data.c_str(), 3000), 0);
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0),
               "Could not open configuration database");
  // Garbage in the new-schema file is ignored in check mode.
  root_.write_file("/var/etc/new_schema_db", "not-a-directory\n");
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 1),
               "Could not open configuration database");
  // A lock file that cannot be opened.
  unlink(root_.path("/var/run/db/.schema_db_lock").c_str());
  // A directory at the lock path makes the lock file impossible to open. The open fails with the
  // lock message and also prints it.
  mkdir(root_.path("/var/run/db/.schema_db_lock").c_str(), 0755);
  tavs_capture_begin();
  EXPECT_STREQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0),
               "Could not lock .schema_db_lock");
  EXPECT_NE(std::string(tavs_capture_text()).find("could not lock"), std::string::npos);
  tavs_capture_end();
  // No name with a sequence.
  EXPECT_STREQ(varnel_open_db(nullptr, nullptr, "qkernel", 5, 0), "No daemon name was specified");
  // Unlike dax_close_db, this close returns null when nothing is open.
  EXPECT_STREQ(varnel_close_db(nullptr, 0), nullptr);
}

} // namespace
