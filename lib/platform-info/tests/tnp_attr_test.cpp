// TNP addresses, the SNMP system object id, system times, the platform
// attribute files and the guest-function masks.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

class Tnp : public PlatformTest {};

TEST_F(Tnp, ChassisIdAndAddresses) {
  // A stored chassis id of 62 makes tnp_get_cid answer 0, in contrast with the id 1 that is read
  // back below.
  set_int("net.tnp.tnp_chassis_id", 62);
  EXPECT_EQ(tnp_get_cid(), 0);
  // Forgets the library's caches before the second value is stored, so no answer kept from the
  // first call can hide the new chassis id.
  platform_info_reset_for_test();
  set_int("net.tnp.tnp_chassis_id", 1);
  set_int("hw.re.sd_psd_id", 0);
  EXPECT_EQ(tnp_get_cid(), 1);
  // Node 52, guest field 2, chassis 3.
  EXPECT_EQ(tnp_addr_set_user_cid(52u | (2u << 8), 3), 52u | (3u << 24));
  // Outside guest domains: bits 16-23 and the node kept, local chassis set.
  EXPECT_EQ(tnp_addr_set_cid(0x00ff0005u), 0x01ff0005u);
  // The chassis is the top byte: 0xc1000005 yields 0xc1.
  EXPECT_EQ(tnp_addr_get_cid(0xc1000005u), 0xc1);
  // 0xc1000045 yields node 5, so the node is taken from only some low bits of the low byte, not
  // all eight.
  EXPECT_EQ(tnp_addr_get_node(0xc1000045u), 5);
}

TEST_F(Tnp, GuestDomain) {
  set_int("net.tnp.tnp_chassis_id", 0);
  set_int("hw.re.sd_psd_id", 2);
  set_int("hw.re.sd_mode", 1);
  // Chassis 62 in the top byte, guest field 5 shifted by 8, node 4; with sd_mode set,
  // tnp_addr_set_cid puts the stored sd_psd_id 2 in place of the caller's 5 and logs that it did.
  tnp_addr_t a = (62u << 24) | (5u << 8) | 4u;
  EXPECT_EQ(tnp_addr_set_cid(a), (62u << 24) | (2u << 8) | 4u);
  EXPECT_TRUE(logged("tnp_addr_set_cid: Overwriting PSD ID 5 passed by user"));
  // A guest domain may not reach engines of the base system nor other guests.
  struct Case {
    // The peer TNP address placed in the socket address.
    tnp_addr_t peer;
    // The expected answer: 1 for a restricted peer, 0 for a reachable one.
    int restricted;
  } cases[] = {
      {(16u << 24) | 4u, 1},
      {(16u << 24) | 6u, 0},
      {(34u << 24) | 5u, 1},
      {(62u << 24) | (3u << 8) | 4u, 1},
      {(62u << 24) | (2u << 8) | 4u, 0},
  };
  // The cases expect chassis 16 with node 4 and chassis 34 with node 5 to be restricted, chassis
  // 16 with node 6 to be reachable, and chassis 62 to be reachable only in the guest's own field
  // 2.
  for (const Case &c : cases) {
    // Byte 0 holds the length 8 and byte 1 the family; the address is copied into bytes 4-7 in
    // host byte order.
    unsigned char sa[8] = {8, AF_TNP};
    std::memcpy(sa + 4, &c.peer, 4);
    EXPECT_EQ(mchassis_is_tnp_restricted(sa), c.restricted) << std::hex << c.peer;
  }
  // A family other than AF_TNP, and a null pointer, both answer -1 rather than 0 or 1.
  unsigned char other[8] = {8, 2};
  EXPECT_EQ(mchassis_is_tnp_restricted(other), -1);
  EXPECT_EQ(mchassis_is_tnp_restricted(nullptr), -1);
}

TEST_F(Tnp, ReAddressOnStandalone) {
  set_int("net.tnp.tnp_chassis_id", 0);
  set_int("hw.re.slotid", 1);
  // With chassis 0 and RE slot 1, the engine's own TNP address is 5.
  EXPECT_EQ(mchassis_get_re_tnp_addr(), 5u);
  // The low byte 0x05 of 0x1f05 is kept and the byte above it becomes 0x01.
  EXPECT_EQ(mchassis_get_sarolt_spu0_tnp(0x1f05u), 0x0105u);
}

TEST_F(Tnp, FailedChassisIdIsLoggedOnce) {
  EXPECT_EQ(tnp_get_cid(), 0);
  EXPECT_EQ(tnp_get_cid(), 0);
  // No chassis id is stored, so both calls fail; the failure must be logged on the first call
  // only.
  int n = 0;
  // rfind at position 0 is a prefix test, counting only lines that begin with the error text.
  for (const auto &l : logs())
    n += l.message.rfind("tnp_get_cid: error (2)", 0) == 0;
  EXPECT_EQ(n, 1);
}

TEST_F(Tnp, SnmpSystemObjectId) {
  char oid[SNMP_SYS_OID_SIZE];
  std::strcpy(oid, "untouched");
  // Without the engine file, the buffer is left as it was and nothing is logged.
  snmp_sys_oid_read(oid);
  EXPECT_STREQ(oid, "untouched");
  EXPECT_TRUE(logs().empty());

  // Of the two sysObjectId lines, only the first is used.
  root_.write_file("/var/db/snmp_engine.db",
                   "engineBoots=3\nsysObjectId=1.3.6.1.4.1.99.1\nsysObjectId=9\n");
  snmp_sys_oid_read(oid);
  EXPECT_STREQ(oid, "1.3.6.1.4.1.99.1");
  // The first line that begins with the key is the one scanned.
  root_.write_file("/var/db/snmp_engine.db", "sysObjectIdX\nsysObjectId=9\n");
  // "sysObjectIdX" begins with the key, so it is the line scanned; its scan fails, the buffer is
  // emptied and the failure is logged.
  snmp_sys_oid_read(oid);
  EXPECT_STREQ(oid, "");
  EXPECT_TRUE(logged("snmp_sys_oid_read: operation: sscanf /var/db/snmp_engine.db"));
}

TEST_F(Tnp, SnmpObjectIdIsBounded) {
  // A value as long as the line limit allows, and a line longer than that.
  std::string longest(1023 - 12, '7');
  root_.write_file("/var/db/snmp_engine.db", "sysObjectId=" + longest + "\n");
  // The 16 extra 'z' bytes past SNMP_SYS_OID_SIZE show whether anything is written beyond the
  // object id buffer.
  std::vector<char> oid(SNMP_SYS_OID_SIZE + 16, 'z');
  snmp_sys_oid_read(oid.data());
  EXPECT_EQ(std::strlen(oid.data()), longest.size());
  EXPECT_EQ(oid[SNMP_SYS_OID_SIZE], 'z');
  root_.write_file("/var/db/snmp_engine.db", "sysObjectId=" + std::string(5000, '8') + "\n");
  std::fill(oid.begin(), oid.end(), 'z');
  snmp_sys_oid_read(oid.data());
  // The 5000-character value is cut to the same 1011 characters.
  EXPECT_EQ(std::strlen(oid.data()), 1023u - 12u);
  EXPECT_EQ(oid[SNMP_SYS_OID_SIZE], 'z');
  // A null buffer only logs the failed insist.
  snmp_sys_oid_read(nullptr);
  EXPECT_TRUE(logged("snmpfunc:41: insist 'sys_oid != NULL' failed"));
}

TEST_F(Tnp, SystemTimes) {
  struct timeval up {
  }, boot{};
  // With no kern.boottime stored, getsystimes still gives a positive boot time.
  EXPECT_EQ(getsystimes(&up, &boot), 0);
  EXPECT_GT(boot.tv_sec, 0);
  // Null out pointers are allowed and still answer 0.
  EXPECT_EQ(getsystimes(nullptr, nullptr), 0);
  int64_t tv[2] = {1000, 250};
  // kern.boottime is two 64-bit words, seconds then microseconds.
  set_bytes("kern.boottime", tv, sizeof tv);
  EXPECT_EQ(getsystimes(nullptr, &boot), 0);
  EXPECT_EQ(boot.tv_sec, 1000);
  EXPECT_EQ(boot.tv_usec, 250);
  // Only 8 of the 16 expected bytes: getsystimes fails with -1.
  set_bytes("kern.boottime", tv, 8);
  EXPECT_EQ(getsystimes(nullptr, &boot), -1);
}

class Attr : public PlatformTest {
protected:
  // Gives the full path under the private root, for the library calls; root_ helpers take the
  // root-relative path.
  std::string file(const char *name) { return root_.path(std::string("/var/tmp/") + name); }
};

TEST_F(Attr, ReadWords) {
  root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE,
                   "platform_mode=IN_CHASSIS\nplatform_type=NODE_VIRTUALIZATION\n");
  EXPECT_TRUE(nmchassis_is_node_virt_platform());
  EXPECT_EQ(nmchassis_get_node_virt_platform_mode(), 1);
  // Spaces around "=" keep the type from being recognised, and the mode then reads -1.
  root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE, "platform_type = NODE_VIRTUALIZATION\n");
  EXPECT_FALSE(nmchassis_is_node_virt_platform());
  EXPECT_EQ(nmchassis_get_node_virt_platform_mode(), -1);
  // "01" is not accepted as slot 1; "1" is.
  root_.write_file(NMCHASSIS_PLATFORM_IF_FILE, "server=01\n");
  EXPECT_EQ(nmchassis_get_node_virt_slot(), -1);
  root_.write_file(NMCHASSIS_PLATFORM_IF_FILE, "server=1\nhost-a_address=10.0.0.7\n");
  EXPECT_EQ(nmchassis_get_node_virt_slot(), 1);
  char buf[32];
  // The address of "host-a" comes from its "host-a_address" line, in network byte order, with its
  // text in buf.
  EXPECT_EQ(nmchassis_get_node_virt_address("host-a", buf, sizeof buf), htonl(0x0a000007));
  EXPECT_STREQ(buf, "10.0.0.7");
  root_.write_file("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 server\n");
  // "server1" is answered from the single "server" line of /etc/hosts.
  EXPECT_EQ(nmchassis_get_node_virt_address("server1", buf, sizeof buf), htonl(0x0a010203));
  EXPECT_EQ(nmchassis_get_node_virt_address("nobody", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "0.0.0.0");
  // A 4-byte buffer still succeeds, holding the first 3 characters and the terminator.
  char small[4];
  EXPECT_EQ(nmchassis_get_platform_attr(root_.path(NMCHASSIS_PLATFORM_IF_FILE).c_str(),
                                        "host-a_address", small, sizeof small),
            0);
  EXPECT_STREQ(small, "10.");
  EXPECT_EQ(nmchassis_get_platform_attr(nullptr, "k", small, sizeof small), -1);
}

TEST_F(Attr, WriteKeepsOtherAttributes) {
  std::string p = file("attrs.conf");
  root_.write_file("/var/tmp/attrs.conf", "b=1\na=1\n# comment\n");
  EXPECT_EQ(nmchassis_write_platform_attr(p.c_str(), "a", "2"), 0);
  // The written key comes first, the other attribute is kept, and the comment line is dropped.
  EXPECT_EQ(root_.read_file("/var/tmp/attrs.conf"), "a=2\nb=1\n");
  std::string q = file("new.conf");
  EXPECT_EQ(nmchassis_write_platform_attr(q.c_str(), "k", "v"), 0);
  EXPECT_EQ(root_.read_file("/var/tmp/new.conf"), "k=v\n");
  // After the write, the "+" temporary file is gone while the ".lck" lock file stays.
  EXPECT_EQ(access((q + "+").c_str(), F_OK), -1);
  EXPECT_EQ(access((q + ".lck").c_str(), F_OK), 0);
}

// Old lines are kept or dropped whole: a line longer than a read buffer must
// not lose its tail and newline (which would join the next attribute onto it),
// nor have a tail holding "=" turn into an attribute of its own.
TEST_F(Attr, WriteKeepsLongLinesWhole) {
  std::string p = file("attrs.conf");
  const std::string longv(2000, 'x');
  // Case 1 keeps the 2000-character line whole after the new key; case 2 drops the old "a" line
  // whole, tail "=zz" included; case 3 drops the long line that has no "=", and keeps the last
  // line without its missing newline.
  struct Case {
    std::string old_text, key, value, want;
  } cases[] = {
      {"a=" + longv + "\nc=1\n", "b", "2", "b=2\na=" + longv + "\nc=1\n"},
      {"a=" + longv + "=zz\nc=1\n", "a", "2", "a=2\nc=1\n"},
      {"c=1\n" + longv + "\nd=4", "c", "3", "c=3\nd=4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    root_.write_file("/var/tmp/attrs.conf", c.old_text);
    EXPECT_EQ(nmchassis_write_platform_attr(p.c_str(), c.key.c_str(), c.value.c_str()), 0);
    EXPECT_EQ(root_.read_file("/var/tmp/attrs.conf"), c.want);
  }
  char buf[8];
  // The last attribute, written without a newline, still reads back.
  EXPECT_EQ(nmchassis_get_platform_attr(p.c_str(), "d", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4");
}

TEST_F(Attr, WriteRefusesLineBreakingText) {
  std::string p = file("attrs.conf");
  root_.write_file("/var/tmp/attrs.conf", "a=1\n");
  for (auto [k, v] : {std::pair{"a", "2\nplatform_type=NODE_VIRTUALIZATION"},
                      {"a=b", "1"},
                      {"a\n", "1"},
                      {"a", "x=y"},
                      {"", "1"}}) {
    errno = 0;
    // A value with a newline or "=", a key with "=" or a newline, and an empty key are each
    // refused with EINVAL.
    EXPECT_EQ(nmchassis_write_platform_attr(p.c_str(), k, v), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // None of the refused writes touched the file.
  EXPECT_EQ(root_.read_file("/var/tmp/attrs.conf"), "a=1\n");
}

TEST_F(Attr, FailedWriteKeepsTheOldFile) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root ignores the permissions this test relies on";
  // The temporary file cannot be created: -1, and the old file stays.
  root_.mkdirs("/var/tmp/ro");
  root_.write_file("/var/tmp/ro/attrs.conf", "a=1\n");
  std::string dir = root_.path("/var/tmp/ro");
  // The lock file exists already; the directory then refuses new files.
  int fd = ::open((dir + "/attrs.conf.lck").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  EXPECT_EQ(nmchassis_write_platform_attr((dir + "/attrs.conf").c_str(), "a", "2"), -1);
  ::chmod(dir.c_str(), 0755);
  // Permissions are restored first so the old file can be read and the root removed.
  EXPECT_EQ(root_.read_file("/var/tmp/ro/attrs.conf"), "a=1\n");
  EXPECT_EQ(access((dir + "/attrs.conf+").c_str(), F_OK), -1);
}

// The same without relying on permissions (which root ignores): "<path>+" is
// a link into a directory that does not exist, so it cannot be created.
TEST_F(Attr, UncreatableTemporaryFileKeepsTheOldFile) {
  std::string p = file("attrs.conf");
  root_.write_file("/var/tmp/attrs.conf", "a=1\n");
  // The dangling link makes opening "<path>+" fail with ENOENT.
  ASSERT_EQ(::symlink(root_.path("/var/tmp/no-such-dir/x").c_str(), (p + "+").c_str()), 0);
  errno = 0;
  EXPECT_EQ(nmchassis_write_platform_attr(p.c_str(), "a", "2"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(root_.read_file("/var/tmp/attrs.conf"), "a=1\n");
  EXPECT_EQ(access((p + "+").c_str(), F_OK), -1);
}

TEST_F(Attr, FailedFlushKeepsTheOldFile) {
  // A full device: the write fails at flush, the "+" file is removed and the
  // old file is not replaced by a truncated one.
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  std::string link = file("full.conf");
  root_.write_file("/var/tmp/full.conf", "a=1\n");
  // The "+" link to /dev/full lets writes start but fail with ENOSPC once flushed.
  ASSERT_EQ(::symlink("/dev/full", (link + "+").c_str()), 0);
  EXPECT_EQ(nmchassis_write_platform_attr(link.c_str(), "a", "2"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(root_.read_file("/var/tmp/full.conf"), "a=1\n");
  struct stat st;
  // lstat does not follow links, so it checks that the link itself was removed.
  EXPECT_NE(::lstat((link + "+").c_str(), &st), 0);
}

TEST_F(Attr, HostsLookup) {
  std::string p = file("hosts");
  root_.write_file("/var/tmp/hosts", "10.0.0.1\tserver\n10.0.0.2 server\n10.0.0.3  other name\n");
  char buf[32];
  // Of the two "server" lines, "server1" yields the second address.
  EXPECT_EQ(nmchassis_get_hosts_address(p.c_str(), "server1", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.0.0.2");
  EXPECT_EQ(nmchassis_get_hosts_address(p.c_str(), "other", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.0.0.3");
  // "name", the second name on its line, is not found; a zero-size buffer also fails.
  EXPECT_EQ(nmchassis_get_hosts_address(p.c_str(), "name", buf, sizeof buf), -1);
  EXPECT_EQ(nmchassis_get_hosts_address(p.c_str(), "x", buf, 0), -1);
}

TEST_F(Attr, Masks) {
  EXPECT_FALSE(nmchassis_is_gnf_configured(0));
  // Before anything is stored, ids 0 and 11 both read as not configured.
  EXPECT_FALSE(nmchassis_is_gnf_configured(11));
  set_int("hw.re.gnf_config_mask", 0);
  EXPECT_EQ(nmchassis_set_gnf_config_status(3, 1), 1);
  EXPECT_TRUE(nmchassis_is_gnf_configured(3));
  EXPECT_EQ(nmchassis_set_gnf_config_status(3, 0), 1);
  EXPECT_FALSE(nmchassis_is_gnf_configured(3));
  // Id 11 is refused with 0 while id 3 is accepted with 1.
  EXPECT_EQ(nmchassis_set_gnf_config_status(11, 1), 0);
  EXPECT_EQ(nmchassis_set_gnf_config_mask(0x6), 1);
  EXPECT_EQ(get_int("hw.re.gnf_config_mask"), 6);

  // Bits 32-63 and bit 31 are set.
  uint64_t af = 0xffffffff00000000ULL | 0x80000000ULL;
  set_bytes("net.af_capable_fpc_mask", &af, sizeof af);
  EXPECT_EQ(nmchassis_set_gnf_af_capable_fpc_slot(31, 0), 1);
  EXPECT_EQ(nmchassis_set_gnf_af_capable_fpc_slot(40, 0), 1);
  // Slot 64 answers 1 yet changes nothing, so clearing slots 31 and 40 turns the mask into
  // 0xfffffeff00000000.
  EXPECT_EQ(nmchassis_set_gnf_af_capable_fpc_slot(64, 1), 1);
  uint64_t got = 0;
  size_t len = sizeof got;
  ASSERT_EQ(sysctlbyname("net.af_capable_fpc_mask", &got, &len, nullptr, 0), 0);
  EXPECT_EQ(got, 0xfffffeff00000000ULL);
}

// "hw.re.gnf_fpc_mask" as the kernel serves it: a request word in, an answer out.
struct GnfNode {
  // One stored mask per id, 0 to 10.
  uint64_t masks[11] = {};
  // Request layout: bit 0 asks for a store, bits 1-7 are the id, bits 8-63 the mask; errors come
  // back as errno values.
  static int handler(void *arg, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    GnfNode *n = static_cast<GnfNode *>(arg);
    if (newp == nullptr || newlen != 8)
      return EINVAL;
    uint64_t req;
    std::memcpy(&req, newp, 8);
    unsigned id = (req >> 1) & 0x7f;
    if (id > 10)
      return EINVAL;
    if (req & 1) {
      // Only the 56 bits above the header are kept.
      n->masks[id] = req >> 8;
      return 0;
    }
    // A read needs room for the full 8-byte mask, or it fails with ENOMEM.
    if (oldp == nullptr || *oldlenp < 8)
      return ENOMEM;
    std::memcpy(oldp, &n->masks[id], 8);
    *oldlenp = 8;
    return 0;
  }
};

TEST_F(Attr, GnfFpcMaskRequests) {
  GnfNode node;
  ASSERT_EQ(
      sysctl_node_register("hw.re.gnf_fpc_mask", SYSCTL_KIND_OPAQUE, 0, &GnfNode::handler, &node),
      0);
  // Mask bits 56-63 do not fit the request.
  EXPECT_EQ(nmchassis_set_gnf_fpc_mask(4, 0xab0000000000000fULL), 1);
  // The handler keeps req >> 8, so 0xab0000000000000f comes back as 0xf.
  EXPECT_EQ(node.masks[4], 0xfULL);
  uint64_t m = 0;
  EXPECT_EQ(nmchassis_get_gnf_fpc_mask(4, &m), 1);
  EXPECT_EQ(m, node.masks[4]);
  // A null out pointer, and id 0, each answer 0.
  EXPECT_EQ(nmchassis_get_gnf_fpc_mask(4, nullptr), 0);
  EXPECT_EQ(nmchassis_get_gnf_fpc_mask(0, &m), 0);
  // Id 11 is past the 11 slots the handler serves and answers 0.
  EXPECT_EQ(nmchassis_set_gnf_fpc_mask(11, 1), 0);
  // Unregistered because the handler points at the stack object node.
  sysctl_node_unregister("hw.re.gnf_fpc_mask");
}

} // namespace
