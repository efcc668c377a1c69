// Mastership, failover and replication states through a writable store, the
// switchover readiness checks and their log lines, and the routing-engine
// sysctl accessors with their record layouts.
#include <cerrno>
#include <cstring>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

// Every test of this fixture starts from the "standalone_two_re" platform, which is loaded only
// after the base fixture's own SetUp has run.
class Mastership : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    load("standalone_two_re");
  }
};

// On this fixture the engine is the global master, with protocol mode 1 and line-card mode 0. The
// capability record repeats this with rc_protocol_mode 1 and rc_master 1. mcontrol_get_re_cap
// answers 1 when it fills the record and 0 for a null one, which is the reverse of the
// 0-or-minus-one convention that the setters and mcontrol_re_get_state follow below.
TEST_F(Mastership, RoleOfThisEngine) {
  EXPECT_TRUE(mcontrol_re_is_master());
  EXPECT_FALSE(mcontrol_re_is_backup());
  EXPECT_TRUE(mcontrol_is_global_chassis());
  EXPECT_FALSE(mcontrol_is_switch_chassis());
  EXPECT_TRUE(mcontrol_re_is_global_master());
  EXPECT_FALSE(mcontrol_re_is_local_master());
  EXPECT_EQ(mcontrol_get_protocol_mode(), 1);
  EXPECT_EQ(mcontrol_get_linecard_mode(), 0);
  mcontrol_re_cap_t cap{};
  EXPECT_EQ(mcontrol_get_re_cap(&cap), 1);
  EXPECT_EQ(cap.rc_protocol_mode, 1);
  EXPECT_EQ(cap.rc_master, 1);
  EXPECT_EQ(mcontrol_get_re_cap(nullptr), 0);

  // Becoming backup changes what the readers derive: the protocol mode moves from 1 to 2 and the
  // state reads 0. Setting master then stores 1 under "hw.re.mastership", so the state is 1 for
  // master and 0 for backup.
  EXPECT_EQ(mcontrol_re_set_backup(), 0);
  EXPECT_TRUE(mcontrol_re_is_backup());
  EXPECT_EQ(mcontrol_get_protocol_mode(), 2);
  int state = -1;
  EXPECT_EQ(mcontrol_re_get_state(&state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mcontrol_re_get_state(nullptr), -1);
  EXPECT_EQ(mcontrol_re_set_master(), 0);
  EXPECT_EQ(get_int("hw.re.mastership"), 1);
  // The keepalive writer stores its argument unchanged: 30 goes in and 30 reads back from its own
  // node.
  EXPECT_EQ(mcontrol_re_set_keepalive_sysctl(30), 0);
  EXPECT_EQ(get_int("hw.re.mastership_keepalive"), 30);

  // The fixture describes a second engine that is present and alive in slot 0.
  EXPECT_TRUE(other_re_present());
  EXPECT_TRUE(peer_re_alive());
  EXPECT_EQ(mchassis_get_ore_slot(), 0);
}

TEST_F(Mastership, ProtocolModeWithoutMastership) {
  // With the platform data cleared, the mastership read fails and the protocol mode falls back to
  // 2. Neither predicate holds, so "not master" must not be read as "backup".
  clear_platform();
  EXPECT_EQ(mcontrol_get_protocol_mode(), 2); // standalone, read fails
  EXPECT_FALSE(mcontrol_re_is_master());
  EXPECT_FALSE(mcontrol_re_is_backup());
}

TEST_F(Mastership, ReplicationFamilies) {
  // The three replication nodes share one API shape: a getter, a setter, two error accessors and
  // two predicates per family. Each is checked against the generic repl_* calls, which take the
  // node name instead.
  struct Family {
    const char *name;
    int (*get)(int *);
    int (*set)(int);
    int (*get_err)(int *);
    int (*set_err)(int);
    int (*ready)();
    int (*configured)();
  } families[] = {
      {"hw.re.failover", failover_get_state, failover_set_state, failover_get_error,
       failover_set_error, failover_is_ready, failover_is_configured},
      {"hw.re.local_failover", local_failover_get_state, local_failover_set_state,
       local_failover_get_error, local_failover_set_error, local_failover_is_ready,
       local_failover_is_configured},
      {"hw.re.multichassis", multichassis_get_state, multichassis_set_state, multichassis_get_error,
       multichassis_set_error, multichassis_is_ready, multichassis_is_configured},
  };
  for (const Family &f : families) {
    SCOPED_TRACE(f.name);
    // States 0 to 3 are all writable. Worked out from the checks: 0 is neither ready nor
    // configured, 1 is ready only, 2 is configured only, and 3 is both. In other words, ready
    // means 1 or 3 and configured means 2 or more. The by-name repl_is_ready agrees with each
    // family's own predicate.
    for (int s = 0; s <= 3; s++) {
      ASSERT_EQ(f.set(s), 0);
      int v = -1;
      EXPECT_EQ(f.get(&v), 0);
      EXPECT_EQ(v, s);
      EXPECT_EQ(get_int(f.name), s);
      EXPECT_EQ(!!f.ready(), s == 1 || s == 3);
      EXPECT_EQ(!!f.configured(), s >= 2);
      EXPECT_EQ(!!repl_is_ready(f.name), s == 1 || s == 3);
    }
    // The out-of-range states 4 and -1 are refused with -1 before any write, so the node still
    // holds 3 from the loop's last pass.
    EXPECT_EQ(f.set(4), -1);
    EXPECT_EQ(f.set(-1), -1);
    EXPECT_EQ(get_int(f.name), 3); // nothing written
    // Error values have their own setter and getter: 2 written reads back as 2.
    EXPECT_EQ(f.set_err(2), 0);
    int e = -1;
    EXPECT_EQ(f.get_err(&e), 0);
    EXPECT_EQ(e, 2);
    // A null output pointer is refused with -1.
    EXPECT_EQ(f.get(nullptr), -1);
  }
  // The by-name entry points refuse a null name, a null output and a node that does not exist,
  // each with -1. repl_is_configured answers false for a null name instead of failing.
  EXPECT_EQ(repl_set_state(nullptr, 1), -1);
  EXPECT_EQ(repl_get_state("hw.re.failover", nullptr), -1);
  int v = 0;
  EXPECT_EQ(repl_get_state("hw.re.no_such", &v), -1);
  EXPECT_FALSE(repl_is_configured(nullptr));
}

// A state value of the wrong width is no value: the getter fails, logs, and
// leaves the caller's int alone instead of filling it with stray bytes.
TEST_F(Mastership, ShortStateValueIsNoValue) {
  // The cases mix three state getters with one error getter. Each node is overwritten with a
  // single byte, narrower than the int the getters fill.
  struct Case {
    const char *name;
    int (*get)(int *);
  } cases[] = {
      {"hw.re.mastership", mcontrol_re_get_state},
      {"hw.re.failover", failover_get_state},
      {"hw.re.local_failover_error", local_failover_get_error},
      {"hw.re.multichassis", multichassis_get_state},
  };
  const uint8_t one = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_bytes(c.name, &one, sizeof one);
    int v = -7;
    // The value -7 is a sentinel: after a failed read the caller's variable must still hold it.
    // This holds for the family getter and for repl_get_state alike, and each failure leaves a log
    // line naming the node.
    EXPECT_EQ(c.get(&v), -1);
    EXPECT_EQ(v, -7);
    v = -7;
    EXPECT_EQ(repl_get_state(c.name, &v), -1);
    EXPECT_EQ(v, -7);
    EXPECT_TRUE(logged(c.name));
  }
}

// On the loaded fixture every readiness check passes and nothing is logged, so each later failure
// can be traced to the one value the test changes.
TEST_F(Mastership, GracefulSwitchoverReadiness) {
  EXPECT_TRUE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(logs().empty());

  // State 2 is configured but not ready, so the failover check fails. Its log line carries the
  // function, the node name and the state.
  failover_set_state(2);
  EXPECT_FALSE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(logged("mcontrol_re_is_failover_ready: replication not ready, type:hw.re.failover, "
                     "state:2"));
  // The state goes back to 1 so that the failover check passes again and the next failure comes
  // from the PFE peer sync value alone.
  failover_set_state(1);

  set_int("net.pfe.pfe_peers_state_synced", 0);
  EXPECT_FALSE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(logged("mcontrol_re_is_pfes_gres_ready: pfe peers not ready"));

  // On the backup the peer's error bits are listed.
  mcontrol_re_set_backup();
  // The peer error word is set on the backup and the log is emptied, so the line matched next can
  // only come from this call. That line is logged at priority 3.
  set_int("hw.re.hevsd_error", 0x10003);
  clear_logs();
  EXPECT_FALSE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(logged("mcontrol_re_is_slave_peer_state_sync_ok: slave peer has errors init_err "
                     "version_mismatch replication_err soft_mask_err"));
  EXPECT_EQ(logs().back().priority, 3);
  set_int("hw.re.hevsd_error", 0);
  EXPECT_TRUE(mcontrol_re_is_gres_ready()); // the backup does not check the PFEs
  // With no peer errors left, clearing the slave-ready status alone makes the backup's check fail.
  failover_set_slave_ready_status(0);
  EXPECT_FALSE(mcontrol_re_is_gres_ready());
  EXPECT_TRUE(logged("mcontrol_re_is_slave_peer_gres_ready: slave peer not ready"));
}

// Timeout and reboot answers come from "hw.re.mastership_lost". Once it is set, a reboot is
// pending and the first timeout query answers true. The second query answers false and the reboot
// is no longer pending, so the first query consumes the flag. A reboot is still required until the
// ISSU state is set to 3.
TEST_F(Mastership, TimeoutAndReboot) {
  EXPECT_FALSE(mcontrol_re_is_mastership_timedout());
  set_int("hw.re.mastership_lost", 1);
  EXPECT_TRUE(mcontrol_re_is_master_reboot_pending());
  EXPECT_TRUE(mcontrol_re_is_mastership_timedout());
  EXPECT_FALSE(mcontrol_re_is_mastership_timedout());
  EXPECT_FALSE(mcontrol_re_is_master_reboot_pending());
  EXPECT_TRUE(mcontrol_re_is_master_reboot_required());
  qvt_sysctl_set_issu_state(3);
  EXPECT_FALSE(mcontrol_re_is_master_reboot_required());
}

// Address parsing accepts colons, dots or no separators, mixed-case hex and one trailing
// separator. It rejects one-digit octets, five or seven octets, and empty text. Every accepted
// form must yield the same six bytes.
TEST_F(Mastership, OtherEngineHardwareAddress) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"00:1a:2B:3c:4d:5e", true},     {"00.1a.2b.3c.4d.5e", true},
      {"001a2b3c4d5e", true},          {"00:1a:2b:3c:4d:5e:", true},
      {"0:1a:2b:3c:4d:5e", false},     {"00:1a:2b:3c:4d", false},
      {"00:1a:2b:3c:4d:5e:6f", false}, {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    set_text("hw.ore.fxp0_hw_addr", c.text);
    uint8_t mac[6];
    EXPECT_EQ(!!get_other_re_fxp0_hwaddr(mac), c.ok);
    if (c.ok) {
      const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
      EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    }
  }
  // State 1 is ready but not configured, by the rule that configured means 2 or more.
  failover_set_state(1); // not configured
  uint8_t mac[6];
  EXPECT_FALSE(get_other_re_fxp0_hwaddr(mac));
}

// This fixture loads no platform; each test writes the nodes it needs or loads a fixture itself.
class ReSysctl : public PlatformTest {};

TEST_F(ReSysctl, WritersCheckArguments) {
  load("standalone_two_re");
  // Each node these writers touch is first created with 0, so every later read-back starts from a
  // known value.
  for (const char *n : {"hw.re.mcluster_qsrpd_error", "hw.re.issu_error", "hw.re.issu_reconnect",
                        "kern.live_core_dump", "hw.re.pelvo"})
    set_int(n, 0);
  // These writers report failure as an errno value. qsrpd error 3 is accepted, while 4 returns
  // EINVAL and the stored 3 stays.
  EXPECT_EQ(qvt_sysctl_set_qsrpd_error(3), 0);
  EXPECT_EQ(qvt_sysctl_get_qsrpd_error(), 3);
  EXPECT_EQ(qvt_sysctl_set_qsrpd_error(4), EINVAL);
  EXPECT_EQ(qvt_sysctl_get_qsrpd_error(), 3);
  // The ISSU state 240, negative ISSU error and reconnect values, and live-core text "0" or null
  // are all refused with EINVAL.
  EXPECT_EQ(qvt_sysctl_set_issu_state(240), EINVAL);
  EXPECT_EQ(qvt_sysctl_set_issu_error(-1), EINVAL);
  EXPECT_EQ(qvt_sysctl_set_issu_reconnect(-1), EINVAL);
  EXPECT_EQ(qvt_sysctl_set_live_core("0"), EINVAL);
  EXPECT_EQ(qvt_sysctl_set_live_core(nullptr), EINVAL);
  // The live-core node is recreated as one opaque byte. Writing "1" then leaves exactly that byte,
  // length 1, which is read back through sysctlbyname.
  ASSERT_EQ(sysctl_store_set("kern.live_core_dump", SYSCTL_KIND_OPAQUE, "x", 1, 0), 0);
  EXPECT_EQ(qvt_sysctl_set_live_core("1"), 0);
  char b[4] = {};
  size_t len = sizeof b;
  ASSERT_EQ(sysctlbyname("kern.live_core_dump", b, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(b[0], '1');
  // Pelvo value 2 makes all three predicates true: backup, in progress, and the capability layer's
  // enabled check.
  EXPECT_EQ(qvt_sysctl_set_pelvo(2), 0);
  EXPECT_TRUE(qvt_sysctl_pelvo_backup());
  EXPECT_TRUE(qvt_sysctl_pelvo_in_progress());
  EXPECT_TRUE(nmchassis_is_pelvo_enabled());
}

// -2 is invalid and answers -1 without being kept. 1 is kept, so the later 0 in the store is not
// read and 1 is still returned.
TEST_F(ReSysctl, SlotIdCachedOnlyWhenValid) {
  set_int("hw.re.slotid", -2);
  EXPECT_EQ(qvt_sysctl_get_re_slotid(), -1);
  set_int("hw.re.slotid", 1);
  EXPECT_EQ(qvt_sysctl_get_re_slotid(), 1);
  set_int("hw.re.slotid", 0);
  EXPECT_EQ(qvt_sysctl_get_re_slotid(), 1);
}

// The 128-byte keepalive record, read back from the kernel node byte for byte.
TEST_F(ReSysctl, KeepaliveRecordBytes) {
  // The node starts as 128 zero bytes, so any byte the formatter does not write compares as 0
  // against want.
  uint8_t zero[128] = {};
  set_bytes("net.qsr.qsm_reg_proto_ka", zero, sizeof zero);
  const uint8_t data[3] = {0xaa, 0xbb, 0xcc};
  // Traced layout: the data bytes sit at 0 to 2, and the data length 3 is a little-endian u32 at
  // 100. The value 0x12345 is cut to 16 bits, so 0x2345 lands as 0x45 0x23 at 104. The name "bfdd"
  // runs from 106 onward.
  ASSERT_EQ(qvt_sysctl_qsr_ka_fmt("bfdd", 4, 0x12345, data, sizeof data), 0);
  uint8_t rec[128];
  size_t len = sizeof rec;
  ASSERT_EQ(sysctlbyname("net.qsr.qsm_reg_proto_ka", rec, &len, nullptr, 0), 0);
  ASSERT_EQ(len, 128u);
  uint8_t want[128] = {};
  want[0] = 0xaa, want[1] = 0xbb, want[2] = 0xcc;
  want[100] = 3;                      // u32 data length, little-endian
  want[104] = 0x45, want[105] = 0x23; // low 16 bits of the value
  std::memcpy(want + 106, "bfdd", 4);
  EXPECT_EQ(std::memcmp(rec, want, 128), 0);

  // No data: length all bits set. A name shorter than its stated length is
  // copied up to its terminator only.
  ASSERT_EQ(qvt_sysctl_qsr_ka_fmt("ab", 19, 1, nullptr, 0), 0);
  len = sizeof rec;
  ASSERT_EQ(sysctlbyname("net.qsr.qsm_reg_proto_ka", rec, &len, nullptr, 0), 0);
  // The length is 0xffffffff and the value 1 is written as 01 00, followed by "ab" and two zero
  // bytes. Bytes 108 to 127 stay zero because copying stops at the terminator.
  EXPECT_EQ(std::memcmp(rec + 100,
                        "\xff\xff\xff\xff\x01\x00"
                        "ab\0\0",
                        10),
            0);
  for (int i = 108; i < 128; i++)
    EXPECT_EQ(rec[i], 0) << i;
  // A stated name length of 20 is refused, while 19 was accepted above. 101 data bytes would reach
  // the length word at offset 100 and are refused too.
  EXPECT_EQ(qvt_sysctl_qsr_ka_fmt("01234567890123456789", 20, 1, nullptr, 0), EINVAL);
  EXPECT_EQ(qvt_sysctl_qsr_ka_fmt("a", 1, 1, data, 101), EINVAL);
}

// Both auto keepalive nodes start at 0, and the status node holds the three int32 words 5, 6 and
// 2.
TEST_F(ReSysctl, AutoKeepalive) {
  set_int("net.qsr.auto_merge_ka_period", 0);
  set_int("net.qsr.auto_ka_after_merge", 0);
  int32_t status[3] = {5, 6, 2};
  set_bytes("net.qsr.auto_merge_status", status, sizeof status);
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka_max_period(15), 0);
  int v = -1;
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka_max_period_get(&v), 0);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka(1), 0);
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka_state_get(&v), 0);
  EXPECT_EQ(v, 1);
  int a, b, c, d, e;
  // Only the sum of the first three outputs is checked, and it is 3. The fourth output is the
  // second word, 6, and the fifth is the first word, 5.
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka_status_get(&a, &b, &c, &d, &e), 0);
  EXPECT_EQ(a + b + c, 3);
  EXPECT_EQ(d, 6);
  EXPECT_EQ(e, 5);
  // With the period node gone, the getter returns ENOENT directly and still writes 0 to the
  // output.
  sysctl_store_remove("net.qsr.auto_merge_ka_period");
  EXPECT_EQ(qvt_sysctl_qsr_auto_ka_max_period_get(&v), ENOENT);
  EXPECT_EQ(v, 0);
}

TEST_F(ReSysctl, InterfaceNames) {
  // "abcde" needs 6 bytes with its terminator. With 4, the call fails with -1 and errno ERANGE,
  // reports 6 in size and leaves the buffer untouched. The next call then has size 6.
  set_text("hw.re.to_pfe_ifd_name", "abcde");
  size_t size = 4;
  char buf[64];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(qvt_sysctl_get_re_cplane_ifd_name(buf, &size, 0), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buf[0], 'z');
  sysctl_store_remove("hw.re.to_pfe_ifd_name"); // fetched once: no new read
  EXPECT_EQ(qvt_sysctl_get_re_cplane_ifd_name(buf, &size, 0), 0);
  EXPECT_STREQ(buf, "abcde");
  size = 8;
  // A flags value of 2 is refused with EINVAL, and a size of 0 fails as well.
  EXPECT_EQ(qvt_sysctl_get_re_cplane_ifd_name(buf, &size, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  size = 0;
  EXPECT_EQ(qvt_sysctl_get_re_cplane_ifd_name(buf, &size, 0), -1);

  // A name cut to the caller's buffer is terminated inside it.
  set_text("hw.re.virt_bme_ifd_name", "bme-virtual0");
  // Here a short buffer is not an error. With size 5 the call returns 0, copies "bme-" plus a
  // terminator, and reports 13, which is the length of "bme-virtual0" with its terminator.
  std::memset(buf, 'z', sizeof buf);
  size = 5;
  EXPECT_EQ(qvt_sysctl_get_virt_cplane_if_name(buf, &size), 0);
  EXPECT_STREQ(buf, "bme-");
  EXPECT_EQ(size, 13u);
  // An empty name reports size 1, the terminator alone.
  set_text("hw.re.host_bme_ifd_name", "");
  size = 5;
  EXPECT_EQ(qvt_sysctl_get_host_cplane_if_name(buf, &size), 0);
  EXPECT_EQ(size, 1u);

  set_text("hw.re.mgmt_ifd_name", "me0");
  std::memset(buf, 'z', sizeof buf);
  // The management-name getter follows a third convention: size 2 is too small for "me0", yet the
  // call returns 0 and sets size to 4. The repeated call, now with 4, copies the name.
  size = 2;
  EXPECT_EQ(qvt_sysctl_get_re_mgmt_if_name(buf, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 'z'); // too small: nothing copied
  EXPECT_EQ(qvt_sysctl_get_re_mgmt_if_name(buf, &size), 0);
  EXPECT_STREQ(buf, "me0");

  // The management interface is named only on the models that have one.
  root_.write_file("/etc/product.conf", "model 36\n");
  EXPECT_TRUE(qvt_is_ifname_mgmt_intf("me0"));
  EXPECT_FALSE(qvt_is_ifname_mgmt_intf("me0.0"));
  EXPECT_FALSE(qvt_is_ifname_mgmt_intf("me"));
  platform_info_reset_for_test();
  root_.write_file("/etc/product.conf", "model 16\n");
  EXPECT_FALSE(qvt_is_ifname_mgmt_intf("me0"));
}

// With no unit nodes the call fails with -1. Once the nodes are set, a null pointer skips that
// unit: local 9 and global 7 are filled and the middle variable keeps -1.
TEST_F(ReSysctl, VirtualUnits) {
  int l = -1, i = -1, g = -1;
  EXPECT_EQ(qvt_sysctl_get_virt_cplane_if_units(&l, &i, &g), -1);
  set_int("hw.re.virt_bme_ifd_global_unit", 7);
  set_int("hw.re.virt_bme_ifd_iri2_unit", 8);
  set_int("hw.re.virt_bme_ifd_local_unit", 9);
  EXPECT_EQ(qvt_sysctl_get_virt_cplane_if_units(&l, nullptr, &g), 0);
  EXPECT_EQ(l, 9);
  EXPECT_EQ(g, 7);
  EXPECT_EQ(i, -1);
}

} // namespace
