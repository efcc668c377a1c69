// Shared utilities: byte bitmaps, durable file helpers on real files, text
// helpers and ranges.
#include <fcntl.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ddl_types.h"
#include "ddl_util.h"
#include "schema_client.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace {

TEST(Bitmaps, BoundsAndHighestBit) {
  uint8_t m[5] = {};
  // Five bytes hold bits 0 to 39, so bit 40 is dropped and the map stays empty.
  bmapz_merge_bit(m, 5, 40);
  EXPECT_EQ(bmapz_is_set(m, 5, 40), 0);
  EXPECT_TRUE(bmapz_is_empty(m, 5));
  bmapz_merge_bit(m, 5, 39);
  EXPECT_NE(bmapz_is_set(m, 5, 39), 0);
  uint8_t one = 0x80;
  // The emptiness and all-set checks skip the top bit, so 0x80 counts as empty and 0x7f as all
  // set.
  EXPECT_TRUE(bmapz_is_empty(&one, 1));
  one = 0x7f;
  EXPECT_TRUE(bmapz_is_all_set(&one, 1));
  // A zero length runs no check and counts as all set.
  EXPECT_TRUE(bmapz_is_all_set(&one, 0));
  EXPECT_TRUE(bmapz_is_empty(nullptr, 3));
  uint8_t a[4] = {1, 2, 3, 4}, b[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
  // The lengths 4 and 5 differ, so nothing is merged.
  bmapz_merge(a, 4, b, 5);
  EXPECT_EQ(a[0], 1);
  uint8_t z[2] = {0x00, 0x1f};
  char out[16];
  // "%#x" prints zero without the 0x prefix.
  EXPECT_STREQ(bmapz_format_id(z, 2, out, sizeof out), "0 0x1f ");
  char tiny[4];
  // With four bytes the second entry is cut after its "0".
  EXPECT_STREQ(bmapz_format_id(z, 2, tiny, sizeof tiny), "0 0");
  uint8_t c[2] = {0x0f, 0xf0}, d[2] = {0x01, 0x00};
  EXPECT_TRUE(bmapz_is_any_set(c, 2, d, 2));
  bmapz_clear_map(c, 2, d, 2);
  // 0x0f with bit 0 cleared is 0x0e.
  EXPECT_EQ(c[0], 0x0e);
}

class Files : public tavix::testing::RootedTest {
protected:
  // p gives the real path of a name inside the fixture's temporary root.
  std::string p(const char *name) { return root_.path(name); }
};

TEST_F(Files, CompareCopyRenameUnlink) {
  root_.write_file("/a", "hello world");
  root_.write_file("/b", "hello world, longer");
  // A file compared with itself reads equal chunks to the end.
  EXPECT_EQ(file_compare(p("/a").c_str(), p("/a").c_str()), 1);
  EXPECT_EQ(file_compare(p("/a").c_str(), p("/b").c_str()), 0);
  // Reading a directory fails at once: that is no proof of equality.
  EXPECT_EQ(file_compare(root_.dir().c_str(), root_.dir().c_str()), 0);
  EXPECT_EQ(file_compare(p("/missing").c_str(), p("/a").c_str()), 0);

  // A copy over an older, longer file leaves no tail; a new copy is 0640.
  EXPECT_EQ(safe_copy(p("/a").c_str(), p("/b").c_str()), 1);
  EXPECT_EQ(root_.read_file("/b"), "hello world");
  EXPECT_EQ(safe_copy(p("/a").c_str(), p("/c").c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(p("/c").c_str(), &st), 0);
  // umask(umask(0)) reads the process umask and puts it back; the new file's mode is 0640 less
  // those bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~0u & 0777 & (0777 & ~umask(umask(0))));
  EXPECT_EQ(safe_copy(p("/missing").c_str(), p("/d").c_str()), 0);

  EXPECT_EQ(safe_rename(p("/c").c_str(), p("/e").c_str()), 0);
  EXPECT_EQ(access(p("/e").c_str(), F_OK), 0);
  // The first rename already moved /c away, so the second fails.
  EXPECT_EQ(safe_rename(p("/c").c_str(), p("/e").c_str()), 1);
  EXPECT_EQ(safe_unlink(p("/e").c_str()), 0);
  // Likewise, the second unlink finds nothing to remove.
  EXPECT_EQ(safe_unlink(p("/e").c_str()), 1);
  EXPECT_EQ(safe_sync_file(p("/a").c_str()), 0);
  int fd = file_lock_sh(p("/a").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_unlock_sh(fd), 0);
  // A negative descriptor comes back as given.
  EXPECT_EQ(file_unlock_sh(-5), -5);
}

// A copy that fails part way leaves the destination as it was (no partial
// file, no "+" file left beside it); a good copy over an existing file keeps
// that file's mode.
TEST_F(Files, CopyFailureKeepsTheDestination) {
  root_.write_file("/src", "new contents");
  ASSERT_EQ(mkdir(p("/srcdir").c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::string from;
    int result;
    const char *after;
  } cases[] = {
      // A directory opens for reading and then fails its first read.
      {"read fails", p("/srcdir"), 0, "old contents, longer"},
      {"missing source", p("/missing"), 0, "old contents, longer"},
      {"good copy", p("/src"), 1, "new contents"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same longer destination with mode 0604, so a leftover tail or a
    // changed mode would show.
    root_.write_file("/dst", "old contents, longer");
    ASSERT_EQ(chmod(p("/dst").c_str(), 0604), 0);
    EXPECT_EQ(safe_copy(c.from.c_str(), p("/dst").c_str()), c.result);
    EXPECT_EQ(root_.read_file("/dst"), c.after);
    // A failed copy must not leave the "+" file beside the destination.
    EXPECT_NE(access(p("/dst+").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(p("/dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
  }
}

TEST_F(Files, UnconfirmedCommitMinutesAndVmmSizes) {
  struct Case {
    int age, minutes;
  } cases[] = {{20, 10}, {660, 0}, {720, -1}}; // margins of seconds either way
  for (const auto &c : cases) {
    root_.write_file("/config/veltrin.conf.unconfirmed", "x");
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= c.age;
    t[1] = t[0];
    utimensat(AT_FDCWD, p("/config/veltrin.conf.unconfirmed").c_str(), t, 0);
    int m = 99;
    EXPECT_EQ(ddl_unconfirmed_commit(&m), 1);
    // The expected minutes follow (mtime + 630 - now) / 60, truncated toward zero: 610 / 60 = 10,
    // -30 / 60 = 0 and -90 / 60 = -1.
    EXPECT_EQ(m, c.minutes) << c.age;
  }
  unlink(p("/config/veltrin.conf.unconfirmed").c_str());
  EXPECT_EQ(ddl_unconfirmed_commit(nullptr), 0);
  // An empty db_ext does not count, so the sizes stay 7 and 8 and the flag is reset to 0.
  root_.write_file("/config/db_ext", "");
  uint32_t s1 = 7, s2 = 8;
  int flag = 5;
  EXPECT_EQ(varnel_vmm_sizes("portiqd", &s1, &s2, 0, &flag), 1);
  EXPECT_EQ(s1, 7u);
  EXPECT_EQ(flag, 0);
  // The second line names the process, so its sizes and its nonzero flag are taken.
  root_.write_file("/var/etc/vmm.conf", "orben 1 2 0\nportiqd 4096 8192 1\n");
  EXPECT_EQ(varnel_vmm_sizes("portiqd", &s1, &s2, 0, &flag), 0);
  EXPECT_EQ(s1, 4096u);
  EXPECT_EQ(s2, 8192u);
  EXPECT_EQ(flag, 1);
}

TEST_F(Files, ForwardingEngineUpTimeNeedsTheDaemonsLock) {
  struct timeval tv;
  EXPECT_EQ(system_time_pfe_up(&tv), -1); // no pid file
  root_.write_file("/var/run/brakd.pid", "123\n");
  errno = 0;
  EXPECT_EQ(system_time_pfe_up(&tv), -1); // nobody holds it
  EXPECT_EQ(errno, ESRCH);
  // flock locks belong to each open file, so an exclusive lock through this separate open makes
  // the library's nonblocking attempt fail.
  int fd = open(p("/var/run/brakd.pid").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0); // the chassis daemon runs
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  // A pid file modified 100 s ago gives 100 s of uptime; 102 allows for a slow run.
  t[0].tv_sec -= 100;
  t[1] = t[0];
  utimensat(AT_FDCWD, p("/var/run/brakd.pid").c_str(), t, 0);
  EXPECT_EQ(system_time_pfe_up(&tv), 0);
  EXPECT_GE(tv.tv_sec, 100);
  EXPECT_LE(tv.tv_sec, 102);
  EXPECT_EQ(tv.tv_usec, 0);
  close(fd);
}

TEST_F(Files, SystemTimesAndVersionFromSysctls) {
  struct timeval boot;
  ASSERT_EQ(system_time_booted(&boot), 0);
  EXPECT_GT(boot.tv_sec, 0);
  EXPECT_EQ(system_boottime(), boot.tv_sec);
  struct timeval up;
  ASSERT_EQ(system_time_up(&up), 0);
  EXPECT_GE(up.tv_sec, 0);
  EXPECT_LT(up.tv_usec, 1000000);
  // No chassis record: the boot time stands in.
  struct timeval start;
  // With neither a published record nor a startup_time value, the boot time is returned.
  ASSERT_EQ(chassis_startup_time(&start), 0);
  EXPECT_EQ(start.tv_sec, boot.tv_sec);
  struct timeval rec = {boot.tv_sec + 5, 7};
  // Once the startup_time value exists, it is returned ahead of the boot-time fallback.
  ASSERT_EQ(sysctl_store_set("hw.chassis.startup_time", SYSCTL_KIND_OPAQUE, &rec, sizeof rec, 0),
            0);
  ASSERT_EQ(chassis_startup_time(&start), 0);
  EXPECT_EQ(start.tv_sec, boot.tv_sec + 5);
  EXPECT_EQ(start.tv_usec, 7);
  // The release comes after the first blank up to the colon, the date from after ": " to the
  // newline, and the user from before '@' on the next line.
  const char *v = "TavixOS 1.2R3: Mon Jan  1 00:00:00 UTC 2024\n    builder@host:/obj/kernel\n";
  ASSERT_EQ(sysctl_store_set("kern.version", SYSCTL_KIND_STRING, v, strlen(v) + 1, 0), 0);
  ASSERT_NE(system_version(), nullptr);
  EXPECT_STREQ(system_version(), "1.2R3 built by builder on Mon Jan  1 00:00:00 UTC 2024");
  // Without a colon the text can't be parsed, so null is returned.
  const char *bad = "TavixOS no colon here\n";
  ASSERT_EQ(sysctl_store_set("kern.version", SYSCTL_KIND_STRING, bad, strlen(bad) + 1, 0), 0);
  EXPECT_EQ(system_version(), nullptr);
  EXPECT_NE(system_name(), nullptr);
}

TEST(Text, QuotingEscapesRangesAndWords) {
  for (const char *t : {"plain", "a-b", "1.2.3", "/var/x", "a:b"})
    EXPECT_EQ(needs_quotes(t), 0) << t;
  for (const char *t : {"a b", "a;b", "$x", "", "/* c", "\xc3\xa9"})
    EXPECT_EQ(needs_quotes(t), 1) << t;
  EXPECT_EQ(needs_quotes("\"quoted text\""), 0);
  char out[64];
  escape_chars("a\"b\nc", out);
  EXPECT_STREQ(out, "a\\\"b\\nc");
  escape_newline("a\"b\nc", out);
  EXPECT_STREQ(out, "a\"b\\nc");
  char u[] = "ab\\;cd\\\"e;f";
  int count = 0;
  char *stop = unescape_chars(u, ";", &count);
  EXPECT_STREQ(stop, ";f");
  EXPECT_EQ(count, 1);

  // Messages are captured so the range errors below can be checked by their text.
  tavs_capture_begin();
  unsigned long lo, hi;
  struct Case {
    const char *text;
    int ok;
    const char *msg;
  } cases[] = {{"10-20", 1, ""},
               {"7-7", 1, ""},
               {"-5", 0, "invalid range: -5"},
               {"10", 0, "invalid range: 10-"},
               {"1-2x", 0, "invalid range specified in 1-2x"},
               {"20-10", 0, "invalid range: start is greater than end in 20-10"}};
  for (const auto &c : cases) {
    EXPECT_EQ(ddl_parse_range(c.text, &lo, &hi, 0), c.ok) << c.text;
    if (*c.msg) {
      EXPECT_NE(std::string(tavs_capture_text()).find(c.msg), std::string::npos) << c.text;
    }
  }
  tavs_capture_end();
  EXPECT_TRUE(ddl_parse_range("10-20", &lo, &hi, 1));
  EXPECT_EQ(lo, 10u);
  EXPECT_EQ(hi, 20u);

  char line[] = "\"  first second\" rest";
  char *cur = line, *word;
  EXPECT_EQ(parse_time(&cur, &word), 1);
  EXPECT_STREQ(word, "first");
  EXPECT_EQ(parse_time(&cur, &word), 0); // the blank after the quote
  EXPECT_EQ(parse_time(&cur, &word), 1);
  EXPECT_STREQ(word, "rest");
  // In ddl_type_bits, 28 is "interface-unit" and 22 is "interface-device".
  EXPECT_EQ(is_type_interface(28), 1);
  EXPECT_EQ(is_type_interface(22), 0);
}

TEST(Text, RegexecCachedCompilesOnceAndReportsErrors) {
  EXPECT_EQ(regexec_cached("^a+$", 7, "AAA", nullptr, 0, 0), 0);
  EXPECT_NE(regexec_cached("^a+$", 7, "b", nullptr, 0, 0), 0);
  char err[128] = "";
  // An invalid pattern fails and leaves a message in err.
  EXPECT_NE(regexec_cached("a[", 7, "a", err, sizeof err, 0), 0);
  EXPECT_STRNE(err, "");
}

TEST(Dump, HeaderAndLines) {
  char buf[4096] = "";
  FILE *f = fmemopen(buf, sizeof buf, "w");
  unsigned char data[20];
  for (int i = 0; i < 20; i++)
    data[i] = uint8_t('A' + i);
  // The 20 bytes give the header and two rows of 16 and 4 bytes. The first row shows the extra
  // blank before the 5th byte and " - " before the 9th; the second holds 'Q' to 'T'.
  memdump(f, "blk", data, 20, ">", 0);
  fclose(f);
  std::string s = buf;
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
  EXPECT_NE(s.find("41 42 43 44  45 46 47 48  - 49"), std::string::npos) << s;
  EXPECT_NE(s.find("QRST"), std::string::npos);
}

} // namespace
