// The sysctl stand-in seen from its callers: values shared between processes
// through the store, FreeBSD's error conventions, fixtures, MIBs and
// in-process nodes.
#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavix::testing::RootedTest;

// Each test runs under RootedTest's root_, which supplies path, read_file and write_file; the
// store files these tests touch sit under it at /var/run/sysctl/NAME, as the MalformedStoreFile
// test reads and writes them directly.
class SysctlStore : public RootedTest {};

TEST_F(SysctlStore, ValueWrittenByOneProcessIsReadByAnother) {
  ASSERT_EQ(sysctl_store_set("hw.chassis.serialid", SYSCTL_KIND_STRING, "SN1234", 6, 0), 0);
  // The child reports each failure only through its exit code (1 to 3) and leaves with _exit, so
  // the parent's gtest state is not run or flushed a second time; the parent checks that code
  // after waitpid.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char buf[64];
    size_t len = sizeof buf;
    if (sysctlbyname("hw.chassis.serialid", buf, &len, nullptr, 0) != 0)
      _exit(1);
    // The value was stored as 6 bytes without a NUL, yet a read returns 7: a string read adds the
    // terminating NUL to the length.
    if (len != 7 || std::strcmp(buf, "SN1234") != 0)
      _exit(2);
    int32_t v = 77;
    // The child writes back; the parent must see it.
    if (sysctl_store_set("hw.re.slotid", SYSCTL_KIND_INT, &v, 4, 0) != 0)
      _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // This read comes after waitpid, so the child's write has finished; it shows that a value set in
  // one process is visible in another.
  int32_t v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(sysctlbyname("hw.re.slotid", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, 77);
}

TEST_F(SysctlStore, ReadersNeverSeeHalfAValue) {
  // One process replaces a 4 KiB value over and over; another reads it and
  // must always get one whole value or the other.
  const std::string a(4096, 'a'), b(4096, 'b');
  // The name is seeded with a before the fork, so a read that runs ahead of the child's first
  // write still matches one whole value.
  ASSERT_EQ(sysctl_store_set("hw.big", SYSCTL_KIND_STRING, a.c_str(), a.size(), 0), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child alternates writes, b on even i and a on odd i, 300 in all.
    for (int i = 0; i < 300; i++) {
      const std::string &v = i % 2 ? a : b;
      if (sysctl_store_set("hw.big", SYSCTL_KIND_STRING, v.c_str(), v.size(), 0) != 0)
        _exit(1);
    }
    _exit(0);
  }
  std::string buf(8192, '\0');
  int bad = 0;
  for (int i = 0; i < 300; i++) {
    size_t len = buf.size();
    // 4097 is the 4096 characters plus the NUL a string read adds. A failed call, a wrong length
    // or a mix of a and b each count as one bad read.
    if (sysctlbyname("hw.big", buf.data(), &len, nullptr, 0) != 0 || len != 4097 ||
        (buf.compare(0, 4096, a) != 0 && buf.compare(0, 4096, b) != 0))
      bad++;
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A status of 0 means the child exited normally with code 0, so all of its writes succeeded.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bad, 0);
}

TEST_F(SysctlStore, FreeBsdResultConventions) {
  int32_t one = 1;
  ASSERT_EQ(sysctl_store_set("hw.re.role", SYSCTL_KIND_INT, &one, 4, SYSCTL_STORE_RDONLY), 0);
  ASSERT_EQ(sysctl_store_set("hw.re.model", SYSCTL_KIND_STRING, "rolm8100", 8, 0), 0);

  char buf[64];
  size_t len;
  // buflen is the *oldlenp passed in, with_buf chooses buf or a null oldp, and outlen is the
  // *oldlenp expected afterwards. With ENOENT the length stays at 64; a size query or a short
  // buffer reports the full 9 bytes (8 plus NUL).
  struct Case {
    const char *what;
    const char *name;
    size_t buflen;
    bool with_buf;
    const void *newp;
    size_t newlen;
    int rc;
    int err;
    size_t outlen;
  } cases[] = {
      {"unknown name", "hw.no.such", 64, true, nullptr, 0, -1, ENOENT, 64},
      {"size query", "hw.re.model", 0, false, nullptr, 0, 0, 0, 9},
      {"string with its NUL", "hw.re.model", 64, true, nullptr, 0, 0, 0, 9},
      {"short buffer", "hw.re.model", 4, true, nullptr, 0, -1, ENOMEM, 9},
      {"write to read-only", "hw.re.role", 4, true, &one, 4, -1, EPERM, 4},
      {"bad name", "hw..x", 64, true, nullptr, 0, -1, ENOENT, 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Only rc, errno and len are checked inside the loop; the buffer contents are checked once, by
    // the read at the end.
    std::memset(buf, 'x', sizeof buf);
    len = c.buflen;
    // errno is cleared so a value left by an earlier case cannot satisfy this case's check.
    errno = 0;
    int rc = sysctlbyname(c.name, c.with_buf ? buf : nullptr, &len, c.newp, c.newlen);
    EXPECT_EQ(rc, c.rc);
    // errno is compared only on failure, because a successful call need not touch it.
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(len, c.outlen);
  }
  len = sizeof buf;
  ASSERT_EQ(sysctlbyname("hw.re.model", buf, &len, nullptr, 0), 0);
  // Building the string from buf and len compares 9 bytes, so the stored NUL is checked as well.
  EXPECT_EQ(std::string(buf, len), std::string("rolm8100", 9));
}

TEST_F(SysctlStore, WriteReturnsOldValueAndChecksWidth) {
  int32_t v = 5;
  ASSERT_EQ(sysctl_store_set("hw.re.mastership_keepalive", SYSCTL_KIND_INT, &v, 4, 0), 0);
  int32_t old = 0, nv = 9;
  size_t len = sizeof old;
  // A call with both oldp and newp returns the previous value (5) and stores the new one (9); the
  // next read confirms 9.
  ASSERT_EQ(sysctlbyname("hw.re.mastership_keepalive", &old, &len, &nv, sizeof nv), 0);
  EXPECT_EQ(old, 5);
  len = sizeof old;
  ASSERT_EQ(sysctlbyname("hw.re.mastership_keepalive", &old, &len, nullptr, 0), 0);
  EXPECT_EQ(old, 9);
  int64_t wide = 1;
  errno = 0;
  // oldp and oldlenp may both be null for a pure write. An 8-byte write to an INT node is refused
  // with EINVAL.
  EXPECT_EQ(sysctlbyname("hw.re.mastership_keepalive", nullptr, nullptr, &wide, sizeof wide), -1);
  EXPECT_EQ(errno, EINVAL);
  // A string write with or without its NUL stores the same text.
  ASSERT_EQ(sysctl_store_set("kern.x.s", SYSCTL_KIND_STRING, "a", 1, 0), 0);
  // The 5 bytes carry no NUL, yet the read returns 6 bytes ending in NUL, like a value written
  // with one.
  ASSERT_EQ(sysctlbyname("kern.x.s", nullptr, nullptr, "hello", 5), 0);
  char buf[16];
  len = sizeof buf;
  ASSERT_EQ(sysctlbyname("kern.x.s", buf, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(SysctlStore, LongReadAsFourBytesSaturates) {
  // The value 0x123456789 needs more than 32 bits. A 4-byte read yields 0xffffffff rather than the
  // low word 0x23456789; an 8-byte read returns the value unchanged.
  uint64_t big = 0x1'2345'6789ull;
  ASSERT_EQ(sysctl_store_set("hw.physmem", SYSCTL_KIND_ULONG, &big, 8, 0), 0);
  uint32_t v32 = 0;
  size_t len = 4;
  ASSERT_EQ(sysctlbyname("hw.physmem", &v32, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(v32, 0xffffffffu);
  uint64_t v64 = 0;
  len = 8;
  ASSERT_EQ(sysctlbyname("hw.physmem", &v64, &len, nullptr, 0), 0);
  EXPECT_EQ(v64, big);
}

TEST_F(SysctlStore, MalformedStoreFileIsEioNamingTheFile) {
  ASSERT_EQ(sysctl_store_set("hw.good", SYSCTL_KIND_STRING, "abc", 3, 0), 0);
  // good holds the on-disk bytes of a valid 3-byte string. Each case writes a corrupted copy under
  // another name; in "flipped value byte" this test expects bytes 20 to 22 to be "abc".
  std::string good = root_.read_file("/var/run/sysctl/hw.good");
  struct Case {
    const char *what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated header", good.substr(0, 10)},
      {"truncated value", good.substr(0, good.size() - 1)},
      {"bad magic", "XXXX" + good.substr(4)},
      {"flipped value byte", good.substr(0, 20) + "abd" + good.substr(23)},
      {"trailing garbage", good + "z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The file is written directly, not through sysctl_store_set, so the read meets the bytes
    // exactly as given.
    root_.write_file("/var/run/sysctl/hw.bad", c.content);
    char buf[16];
    size_t len = sizeof buf;
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.bad", buf, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    // The last-error text must contain the full rooted path of the refused file, not just the
    // sysctl name.
    EXPECT_NE(std::string(sysctl_store_last_error()).find(root_.path("/var/run/sysctl/hw.bad")),
              std::string::npos)
        << sysctl_store_last_error();
  }
}

TEST_F(SysctlStore, FixtureLoadsAllOrNothing) {
  // A fixture line holds a name, a type and a value, with an optional trailing ro; lines starting
  // with # and blank lines are skipped. That leaves four entries, which matches the return value
  // 4.
  root_.write_file("/f/good", "# platform\n"
                              "hw.product.model string \"ex 4300\" ro\n"
                              "hw.re.slotid int -1\n"
                              "hw.vc.enabled uint 0x10\n"
                              "hw.re.qhost_capabilities_update opaque 0a0B\n"
                              "\n");
  char err[256];
  ASSERT_EQ(sysctl_fixture_load(root_.path("/f/good").c_str(), err, sizeof err), 4) << err;
  char buf[32];
  size_t len = sizeof buf;
  ASSERT_EQ(sysctlbyname("hw.product.model", buf, &len, nullptr, 0), 0);
  EXPECT_STREQ(buf, "ex 4300");
  // The ro flag on the fixture line makes a later write fail with EPERM.
  EXPECT_EQ(sysctlbyname("hw.product.model", nullptr, nullptr, "x", 2), -1);
  EXPECT_EQ(errno, EPERM);
  len = sizeof buf;
  // The opaque text 0a0B becomes two bytes, and hex digits are accepted in either case.
  ASSERT_EQ(sysctlbyname("hw.re.qhost_capabilities_update", buf, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[1], 0x0b);

  struct Case {
    const char *line;
    const char *why;
  } bad[] = {
      {"hw.a int", "expected"},
      {"hw.a float 1", "unknown type"},
      {"hw.a int 1x", "bad number"},
      {"hw.a int 4294967296", "out of range"},
      {"hw.a uint -1", "negative"},
      {"hw.a opaque abc", "hex pairs"},
      {"hw.a string \"open", "unterminated"},
      {"hw/a int 1", "bad name"},
      {"hw.a int 1 rw", "\"ro\""},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.line);
    root_.write_file("/f/bad", std::string("hw.first int 1\n") + c.line + "\n");
    EXPECT_EQ(sysctl_fixture_load(root_.path("/f/bad").c_str(), err, sizeof err), -1);
    std::string msg(err);
    EXPECT_NE(msg.find(root_.path("/f/bad") + ":2: "), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_EQ(sysctlbyname("hw.first", nullptr, &len, nullptr, 0), -1) << "partial load";
  }
  // An unreadable file also returns -1, with its path in the message.
  EXPECT_EQ(sysctl_fixture_load(root_.path("/f/missing").c_str(), err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("/f/missing"), std::string::npos);
}

TEST_F(SysctlStore, MibsOfWellKnownAndStoredNames) {
  // Host value by its FreeBSD number.
  int ver[] = {CTL_KERN, KERN_VERSION};
  char text[1024];
  size_t len = sizeof text;
  // KERN_VERSION comes from the host, not the store; the test only checks that the text contains a
  // colon.
  ASSERT_EQ(sysctl(ver, 2, text, &len, nullptr, 0), 0);
  EXPECT_NE(std::strchr(text, ':'), nullptr);
  int boot[] = {CTL_KERN, KERN_BOOTTIME};
  int64_t tv[2] = {0, 0};
  len = sizeof tv;
  ASSERT_EQ(sysctl(boot, 2, tv, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 16u);
  // The boot time comes back as two 64-bit words (16 bytes); the seconds must be past 1000000000
  // and not later than now.
  EXPECT_GT(tv[0], 1000000000);
  EXPECT_LE(tv[0], time(nullptr));

  // A stored name overrides the host value and keeps its well-known number.
  uint64_t mem = 0x8000000;
  ASSERT_EQ(sysctl_store_set("hw.usermem", SYSCTL_KIND_ULONG, &mem, 8, 0), 0);
  int um[] = {CTL_HW, HW_USERMEM};
  uint32_t m32 = 0;
  // 0x8000000 fits in 32 bits, so this 4-byte read of a ULONG is exact rather than saturated.
  len = 4;
  ASSERT_EQ(sysctl(um, 2, &m32, &len, nullptr, 0), 0);
  EXPECT_EQ(m32, 0x8000000u);

  // The vendor process list at its fixed MIB.
  ASSERT_EQ(sysctl_store_set("vendor.kern.proc.all", SYSCTL_KIND_OPAQUE, "\x40\x04\0\0", 4, 0), 0);
  int procs[] = {CTL_VENDOR, CTL_KERN, KERN_PROC, KERN_PROC_PROC};
  len = 0;
  // The four-level vendor MIB gives a size query the stored opaque value's 4 bytes.
  ASSERT_EQ(sysctl(procs, 4, nullptr, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 4u);

  // Any other name: a stable derived MIB that round-trips.
  int32_t v = 3;
  ASSERT_EQ(sysctl_store_set("hw.re.zev_mode", SYSCTL_KIND_INT, &v, 4, 0), 0);
  int mib[SYSCTL_MIB_MAX];
  size_t n = SYSCTL_MIB_MAX;
  // An unlisted name keeps the well-known top level (CTL_HW) and gets derived components of at
  // least 0x1000. The node hw.re gets the same second component, and the three-element MIB reads
  // the value back.
  ASSERT_EQ(sysctlnametomib("hw.re.zev_mode", mib, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(mib[0], CTL_HW);
  EXPECT_GE(mib[1], 0x1000);
  size_t n2 = SYSCTL_MIB_MAX;
  int mib_node[SYSCTL_MIB_MAX];
  ASSERT_EQ(sysctlnametomib("hw.re", mib_node, &n2), 0);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(mib_node[1], mib[1]);
  int32_t got = 0;
  len = 4;
  ASSERT_EQ(sysctl(mib, 3, &got, &len, nullptr, 0), 0);
  EXPECT_EQ(got, 3);
  n = SYSCTL_MIB_MAX;
  EXPECT_EQ(sysctlnametomib("hw.re.nothing", mib, &n), -1);
  EXPECT_EQ(errno, ENOENT);
  // Flipping the low bit of the last component gives a MIB that matches no name, so the read fails
  // with ENOENT.
  mib[2] ^= 1;
  EXPECT_EQ(sysctl(mib, 3, &got, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The handler returns an errno value rather than -1. It copies the old value out before taking the
// new one. On a short buffer it reports the needed 4 bytes and returns ENOMEM before any write.
int counter_handler(void *arg, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  auto *v = static_cast<int32_t *>(arg);
  if (oldp != nullptr) {
    if (*oldlenp < sizeof *v) {
      *oldlenp = sizeof *v;
      return ENOMEM;
    }
    std::memcpy(oldp, v, sizeof *v);
  }
  *oldlenp = sizeof *v;
  if (newp != nullptr) {
    if (newlen != sizeof *v)
      return EINVAL;
    std::memcpy(v, newp, sizeof *v);
  }
  return 0;
}

TEST_F(SysctlStore, InProcessNodesComeFirst) {
  int32_t stored = 1, live = 42;
  ASSERT_EQ(sysctl_store_set("hw.ore.alive", SYSCTL_KIND_INT, &stored, 4, 0), 0);
  // A registered node with the same name as a stored value hides that value; a second registration
  // of the same name fails with EEXIST.
  ASSERT_EQ(sysctl_node_register("hw.ore.alive", SYSCTL_KIND_INT, 0, counter_handler, &live), 0);
  EXPECT_EQ(sysctl_node_register("hw.ore.alive", SYSCTL_KIND_INT, 0, counter_handler, &live), -1);
  EXPECT_EQ(errno, EEXIST);
  int32_t v = 0, nv = 43;
  size_t len = sizeof v;
  // The handler answers with live (42) and stores 43 into it. The stored value stays 1, as the
  // read after unregistering shows.
  ASSERT_EQ(sysctlbyname("hw.ore.alive", &v, &len, &nv, sizeof nv), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(live, 43);
  len = 2;
  // The handler's ENOMEM comes back as -1 with errno ENOMEM, and *oldlenp set to 4.
  EXPECT_EQ(sysctlbyname("hw.ore.alive", &v, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(sysctl_node_register("hw.ore.ro", SYSCTL_KIND_INT, SYSCTL_STORE_RDONLY, counter_handler,
                                 &live),
            0);
  // The node's RDONLY flag refuses the write with EPERM, even though counter_handler itself
  // accepts writes.
  EXPECT_EQ(sysctlbyname("hw.ore.ro", nullptr, nullptr, &nv, sizeof nv), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(sysctl_node_unregister("hw.ore.alive"), 0);
  ASSERT_EQ(sysctl_node_unregister("hw.ore.ro"), 0);
  len = sizeof v;
  ASSERT_EQ(sysctlbyname("hw.ore.alive", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, 1);
  // After a name is unregistered, unregistering it again fails with ENOENT.
  EXPECT_EQ(sysctl_node_unregister("hw.ore.alive"), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
