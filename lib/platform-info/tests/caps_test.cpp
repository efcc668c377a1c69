// The chassis capability record: layout, defaults, the four read disciplines
// (counted on an in-process kernel node), setters and the kernel writes.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

// An in-process "hw.re.qhost_capabilities_update" that counts reads and writes
// and can be made to fail or answer short.
struct CapsNode {
  // The record each successful read copies out and each full-size write replaces; tests fill its
  // fields directly before the first getter call.
  nmchassis_caps_t rec{};
  // Counts every read, including failed ones and length-only queries.
  int reads = 0;
  int writes = 0;
  // When set, a read still counts and then returns EIO, which sends every getter down its
  // no-record path.
  bool fail_reads = false;
  bool fail_writes = false;
  // The length reported back through *oldlenp. The copy is capped at the smaller of this and the
  // caller's buffer, so a value below the record size models a kernel that answers short.
  size_t answer_len = sizeof(nmchassis_caps_t);

  // A non-null newp is a write, otherwise a read, and the result is an errno value with 0 for
  // success. Both counters move before the failure checks, so failed calls are counted too. A
  // write of any size other than the record returns EINVAL and leaves rec unchanged.
  static int handler(void *arg, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    CapsNode *n = static_cast<CapsNode *>(arg);
    if (newp != nullptr) {
      n->writes++;
      if (n->fail_writes)
        return EIO;
      if (newlen != sizeof n->rec)
        return EINVAL;
      std::memcpy(&n->rec, newp, sizeof n->rec);
      return 0;
    }
    n->reads++;
    if (n->fail_reads)
      return EIO;
    // A null oldp is a length query: nothing is copied and only the length is reported.
    if (oldp != nullptr)
      std::memcpy(oldp, &n->rec, n->answer_len < *oldlenp ? n->answer_len : *oldlenp);
    *oldlenp = n->answer_len;
    return 0;
  }
};

class Caps : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The handler's argument is the fixture's node_, so the registration must not outlive node_.
    // It follows the base SetUp, and a failure stops the test before any getter runs.
    ASSERT_EQ(sysctl_node_register("hw.re.qhost_capabilities_update", SYSCTL_KIND_OPAQUE, 0,
                                   &CapsNode::handler, &node_),
              0);
  }
  void TearDown() override {
    // Runs in the reverse order of SetUp: the node goes away before the base fixture is torn down.
    sysctl_node_unregister("hw.re.qhost_capabilities_update");
    PlatformTest::TearDown();
  }
  CapsNode node_;
};

// With every read failing, no record is ever cached, so each getter returns its built-in default.
// The slot expectations describe one chassis of 8 slots, where global 7 is local 7 and global 8 is
// out of range.
TEST_F(Caps, DefaultsWithoutARecord) {
  node_.fail_reads = true;
  EXPECT_EQ(nmchassis_get_vc_member_id(), 62);
  EXPECT_EQ(nmchassis_get_max_dest(), 64);
  EXPECT_EQ(nmchassis_get_max_lcc(), 4);
  EXPECT_EQ(nmchassis_get_max_fpc_slot(), 8);
  EXPECT_EQ(nmchassis_get_router_max_fpc_slots(), 8);
  EXPECT_EQ(nmchassis_get_max_logical_fpc_slots_per_chassis(), 8);
  EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 1u);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(7), 7);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(8), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(7), 0);
  EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(5, 3), 5);
  EXPECT_TRUE(nmchassis_is_local_fpc_slot(3));
  EXPECT_FALSE(nmchassis_is_local_fpc_slot(8));
  EXPECT_FALSE(nmchassis_cluster_is_enabled());
  EXPECT_FALSE(nmchassis_is_re_protocol_blank());
  EXPECT_EQ(nmchassis_set_protocol_group(3), nullptr);
  EXPECT_EQ(nmchassis_get_cluster_tnp_name(1), nullptr);
  // The expected address puts the first argument in the top byte and the second in the low bits,
  // the same layout the loaded-record test checks.
  EXPECT_EQ(nmchassis_make_chassis_tnp_addr(2, 4), 0x02000004u);
  EXPECT_EQ(nmchassis_cap_p, nullptr);
}

// Values set on the node before the first getter call are what the lazy load picks up. The slot
// number and the member id both come out as 2, which is local id 3 minus minimum id 1.
TEST_F(Caps, GettersGiveLoadedValues) {
  node_.rec.nc_group = 5;
  node_.rec.nc_subgroup = 0x4;
  node_.rec.nc_router_max_fpc_slots = 48;
  node_.rec.nc_max_chassis = 4;
  node_.rec.nc_min_chassis_id = 1;
  node_.rec.nc_local_chassis_id = 3;
  node_.rec.nc_cluster_id = 2;
  node_.rec.nc_max_dest = 99;
  node_.rec.nc_re_mode = 1;
  node_.rec.nc_chassis_presence = 0xf0000000fULL;
  EXPECT_EQ(nmchassis_get_max_dest(), 99);
  EXPECT_EQ(nmchassis_get_max_lcc(), 4);
  EXPECT_EQ(nmchassis_get_max_chassis_id(), 4);
  EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), 2);
  EXPECT_EQ(nmchassis_get_vc_member_id(), 2);
  // Subgroup 2 corresponds to bit 0x4 of nc_subgroup, as the setter test also shows.
  EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2);
  EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0xf0000000fULL);
  EXPECT_TRUE(nmchassis_is_mc_virtual_chassis());
  EXPECT_TRUE(nmchassis_is_mc_qora_virtual_chassis());
  EXPECT_FALSE(nmchassis_is_mc_zelo_virtual_chassis());
  EXPECT_TRUE(nmchassis_is_re_protocol_master());
  // Local chassis id 3 lands in the top byte and cluster id 2 at bit 20, with the slot in the low
  // bits.
  EXPECT_EQ(nmchassis_make_local_tnp_addr(4), (3u << 24) | 4u | (2u << 20));
  EXPECT_EQ(nmchassis_make_primary_tnp_addr(5), (15u << 24) | 5u | (2u << 20));
  // Slot arithmetic with 48 slots over 4 chassis.
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(13), 1);
  // 48 slots over 4 chassis gives 12 per chassis, so global 13 is chassis slot 1 and local slot 1.
  // Its chassis id is 2, one above the chassis slot.
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(13), 1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(13), 2);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(48), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(48), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(48), -1);
  // Chassis 3 starts at 3 × 12 = 36, so local 5 is global 41, and global 40 splits back into 3 and
  // 4.
  EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(5, 3), 41);
  // The local chassis slot is 2, which covers globals 24 to 35, so 25 is local and 13 is not.
  EXPECT_TRUE(nmchassis_is_local_fpc_slot(25));
  EXPECT_FALSE(nmchassis_is_local_fpc_slot(13));
  int cs = 0, ls = 0;
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_info(40, &cs, &ls), 0);
  EXPECT_EQ(cs, 3);
  EXPECT_EQ(ls, 4);
}

// For each layout, including zero slots and zero chassis, every in-range global slot must split
// into a chassis slot and a local slot that recombine to itself. The two slots past the end must
// give -1.
TEST_F(Caps, SlotRoundTripsForManyLayouts) {
  for (uint32_t slots : {0u, 1u, 7u, 48u, 64u, 100u}) {
    for (int32_t chassis : {0, 1, 3, 4, 7}) {
      SCOPED_TRACE(std::to_string(slots) + " slots over " + std::to_string(chassis));
      // Drops the cached record so the next getter loads this layout from the node.
      platform_info_reset_for_test();
      node_.rec.nc_router_max_fpc_slots = slots;
      node_.rec.nc_max_chassis = chassis;
      for (uint32_t g = 0; g < slots + 2; g++) {
        int cs = nmchassis_global_fpc_slot_to_chassis_slot(g);
        int ls = nmchassis_global_fpc_slot_to_local_fpc_slot(g);
        if (g >= slots) {
          EXPECT_EQ(cs, -1);
          EXPECT_EQ(ls, -1);
          continue;
        }
        ASSERT_GE(cs, 0);
        ASSERT_GE(ls, 0);
        EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(ls, cs), static_cast<int>(g));
        // The chassis id is one above the chassis slot, kept to 8 bits.
        EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(g), (cs + 1) & 0xff);
      }
    }
  }
}

// Counts and ids at the ends of the 32-bit range wrap instead of overflowing a
// signed int (which the sanitizer build traps).
TEST_F(Caps, ExtremeRecordValuesWrap) {
  // In each row the member id is the low byte of the slot number, and the node id equals the slot
  // number. The maximum chassis id is min_id + max_chassis − 1 with wrapping; for example
  // INT32_MIN + (−1) − 1 gives INT32_MAX − 1.
  struct Case {
    int32_t min_id, max_chassis, local_id;
    int max_chassis_id, slot_number, member_id, node_id;
  } cases[] = {
      {INT32_MAX, 1, INT32_MIN, INT32_MAX, INT32_MAX, 0xff, INT32_MAX},
      {INT32_MIN, -1, INT32_MAX, INT32_MAX - 1, INT32_MAX - 1, 0xfe, INT32_MAX - 1},
      {1, 4, 3, 4, 2, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.min_id);
    platform_info_reset_for_test();
    node_.rec.nc_min_chassis_id = c.min_id;
    node_.rec.nc_max_chassis = c.max_chassis;
    node_.rec.nc_local_chassis_id = c.local_id;
    EXPECT_EQ(nmchassis_get_max_chassis_id(), c.max_chassis_id);
    EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), c.slot_number);
    EXPECT_EQ(nmchassis_get_vc_member_id(), c.member_id);
    EXPECT_EQ(mchassis_cluster_node_id(), c.node_id);
  }
  // Both conversions keep their result within 0..255 even for the extreme inputs.
  EXPECT_EQ(nmchassis_logical_id_to_chassis_id(INT32_MAX), 0);
  EXPECT_EQ(nmchassis_chassis_id_to_logical_id(INT32_MIN), 0xff);
  // The node's record after this write must hold a local id wrapped to 0 rather than an overflowed
  // value.
  nmchassis_set_vc_member_id(INT32_MAX);
  EXPECT_EQ(node_.rec.nc_local_chassis_id, 0);
}

// A cluster doubles the slots of the product configuration file, whatever
// count the file gives.
TEST_F(Caps, ClusterDoublesAnyConfSlotCount) {
  // Group 3 turns cluster mode on, which doubles the slot count read from the product file. So 6
  // gives 12, 0x40000000 wraps to INT32_MIN and 0x7fffffff wraps to −2.
  node_.rec.nc_group = 3;
  node_.rec.nc_max_chassis = 1;
  struct {
    const char *conf;
    int32_t slot;
  } cases[] = {{"model=16\nslot 6\n", 12},
               {"model=16\nslot 0x40000000\n", INT32_MIN},
               {"model=16\nslot 0x7fffffff\n", -2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    platform_info_reset_for_test();
    // The file is rewritten for each case after the reset, so the product info is parsed again
    // from the new text.
    root_.write_file("/etc/product.conf", c.conf);
    EXPECT_EQ(product_info_data()->pi_slot, c.slot);
  }
}

// A chassis count of 0 yields 0 slots per chassis and puts every slot in chassis 0 instead of
// dividing by zero, so global 17 stays local 17.
TEST_F(Caps, ZeroChassisCount) {
  node_.rec.nc_router_max_fpc_slots = 20;
  node_.rec.nc_max_chassis = 0;
  EXPECT_EQ(nmchassis_get_max_logical_fpc_slots_per_chassis(), 0);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(17), 0);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(17), 17);
}

// How many kernel reads each discipline makes over three calls.
TEST_F(Caps, ReadDisciplines) {
  // Each getter is called three times before and three times after an explicit load. Lazy getters
  // read once and then serve the cache, refreshing and strict ones read on every call, and
  // cached-only ones never read the node.
  struct Case {
    const char *what;
    // Predicates share the int-returning signature, so getters and predicates go through the same
    // table.
    int (*call)();
    int reads_loaded;     // three calls, a record available
    int reads_after_load; // three calls after a record is cached
  } cases[] = {
      {"lazy", nmchassis_get_max_dest, 1, 0},
      {"lazy predicate", nmchassis_cluster_is_enabled, 1, 0},
      {"refreshing", nmchassis_get_re_protocol_mode, 3, 3},
      {"refreshing predicate", nmchassis_is_re_protocol_master, 3, 3},
      {"strict", nmchassis_get_max_chassis, 3, 3},
      {"cached only", nmchassis_is_scc, 0, 0},
      {"cached only predicate", nmchassis_is_melbry, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    platform_info_reset_for_test();
    node_.reads = 0;
    for (int i = 0; i < 3; i++)
      c.call();
    EXPECT_EQ(node_.reads, c.reads_loaded);
    // Loads the record explicitly; the counter is cleared afterwards so this read is not charged
    // to the getter.
    nmchassis_setup_capabilities();
    node_.reads = 0;
    for (int i = 0; i < 3; i++)
      c.call();
    EXPECT_EQ(node_.reads, c.reads_after_load);
  }
}

// A record with 6 chassis is loaded, then the node switches to 9 and starts failing. This shows
// what each discipline returns when a read fails after a good load.
TEST_F(Caps, FailedReadsPerDiscipline) {
  node_.rec.nc_max_chassis = 6;
  node_.rec.nc_re_mode = 2;
  node_.rec.nc_chassis_type = 1;
  ASSERT_EQ(nmchassis_setup_capabilities(), 0);
  node_.rec.nc_max_chassis = 9;
  node_.fail_reads = true;
  EXPECT_EQ(nmchassis_get_max_lcc(), 6);          // lazy: the cached record
  EXPECT_EQ(nmchassis_get_re_protocol_mode(), 2); // refreshing: the older record
  EXPECT_EQ(nmchassis_get_max_chassis(), 0);      // strict: 0
  EXPECT_TRUE(nmchassis_is_scc());                // cached only
  EXPECT_TRUE(nmchassis_is_switch_chassis());
  // A lazy getter never re-reads a loaded record.
  node_.fail_reads = false;
  EXPECT_EQ(nmchassis_get_max_lcc(), 6);
  // This strict read now succeeds, and its result replaces the cached record that the next lazy
  // call returns.
  EXPECT_EQ(nmchassis_get_max_chassis(), 9);
  EXPECT_EQ(nmchassis_get_max_lcc(), 9); // the strict read refreshed the cache
}

// The chassis type is only consulted from the cache, so the predicate stays false until the record
// has been loaded explicitly.
TEST_F(Caps, SwitchChassisCountsOnceCached) {
  node_.rec.nc_chassis_type = 1;
  EXPECT_FALSE(nmchassis_is_switch_chassis());
  nmchassis_setup_capabilities();
  EXPECT_TRUE(nmchassis_is_switch_chassis());
}

// A read that reports fewer bytes than the record is rejected as a whole. Setup fails, nothing is
// cached, getters fall back to defaults and the reported length is logged.
TEST_F(Caps, ShortRecordIsNoRecord) {
  node_.rec.nc_max_dest = 99;
  node_.answer_len = 100;
  EXPECT_NE(nmchassis_setup_capabilities(), 0);
  EXPECT_EQ(nmchassis_cap_p, nullptr);
  EXPECT_EQ(nmchassis_get_max_dest(), 64);
  EXPECT_TRUE(logged("gave 100 bytes"));
}

TEST_F(Caps, DefaultRecord) {
  // Installs the built-in record in nmchassis_caps without a kernel read, and the getters below
  // answer from it without touching the node.
  nmchassis_default_capabilities_setup();
  ASSERT_EQ(nmchassis_cap_p, &nmchassis_caps);
  node_.reads = 0;
  EXPECT_EQ(nmchassis_get_vc_member_id(), 255);
  EXPECT_EQ(nmchassis_get_max_lcc(), 1);
  EXPECT_EQ(node_.reads, 0);
}

TEST_F(Caps, Setters) {
  node_.rec.nc_subgroup = 0xf3;
  // Setting a valid group loads the record and returns the cache; with reads failing, the same
  // call returns null, as the defaults test shows.
  ASSERT_EQ(nmchassis_set_protocol_group(3), &nmchassis_caps);
  EXPECT_TRUE(nmchassis_cluster_is_enabled());
  EXPECT_STREQ(nmchassis_get_cluster_tnp_name(2), "node1");
  nmchassis_set_protocol_group(8); // out of range: unchanged
  EXPECT_EQ(nmchassis_get_protocol_group(), 3);
  // Starting from 0xf3, subgroup 1 sets 0x8 (0xfb), subgroup 2 swaps it for 0x4 (0xf7), and 5
  // clears both (0xf3).
  nmchassis_set_protocol_subgroup(1);
  EXPECT_EQ(nmchassis_caps.nc_subgroup, 0xfbu);
  nmchassis_set_protocol_subgroup(2);
  EXPECT_EQ(nmchassis_caps.nc_subgroup, 0xf7u);
  nmchassis_set_protocol_subgroup(5);
  EXPECT_EQ(nmchassis_caps.nc_subgroup, 0xf3u);
  EXPECT_EQ(node_.writes, 0); // never the kernel
}

TEST_F(Caps, KernelWrites) {
  node_.rec.nc_max_chassis = 3;
  // Member id 4 is written to the node as local id 5, and the getter maps it back to 4.
  nmchassis_set_vc_member_id(4);
  EXPECT_EQ(node_.writes, 1);
  EXPECT_EQ(node_.rec.nc_local_chassis_id, 5);
  EXPECT_EQ(nmchassis_get_vc_member_id(), 4);

  node_.fail_writes = true;
  // When the write fails, the cache is reset to the default record, whose max chassis is 1 and
  // local id is 0.
  nmchassis_set_vc_member_id(7);
  EXPECT_EQ(nmchassis_caps.nc_max_chassis, 1); // the default record
  EXPECT_EQ(nmchassis_caps.nc_local_chassis_id, 0);

  nmchassis_caps_t rec{};
  rec.nc_group = 6;
  rec.nc_chassis_type = 2;
  // A failed kernel write makes the update return non-zero; once writes succeed, the node holds
  // the new group.
  EXPECT_NE(nmchassis_update_capabilities(&rec), 0);
  node_.fail_writes = false;
  EXPECT_EQ(nmchassis_update_capabilities(&rec), 0);
  EXPECT_TRUE(nmchassis_is_tesh_sfc());
  EXPECT_EQ(node_.rec.nc_group, 6u);
}

TEST_F(Caps, ModeStrings) {
  // Eight bytes hold the longest text, "unknown", together with its terminator.
  char buf[8];
  struct {
    unsigned mode;
    const char *text;
  } cases[] = {{0, "blank"}, {1, "master"}, {2, "backup"}, {3, "lcc"}, {7, "unknown"}};
  for (const auto &c : cases) {
    EXPECT_EQ(nmchassis_get_protocol_mode_to_string(c.mode, buf), 0);
    EXPECT_STREQ(buf, c.text);
  }
  // A null buffer is accepted and still reports success.
  EXPECT_EQ(nmchassis_get_protocol_mode_to_string(1, nullptr), 0);
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 1), 35);
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 0), 63);
  EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(1, 5), 63);
  EXPECT_FALSE(nmchassis_is_chassis_slot_number_valid(2, 1));
  EXPECT_EQ(nmchassis_logical_id_to_chassis_id(255), 0);
  EXPECT_EQ(nmchassis_chassis_id_to_logical_id(0), 255);
}

TEST_F(Caps, SystemDomainsPreferTheRecord) {
  // With nc_sd_valid set, the domain fields come from the record and the sd_mode node is ignored.
  // Only the record's local PSD id counts as present.
  node_.rec.nc_sd_valid = 1;
  node_.rec.nc_sd_mode = 1;
  node_.rec.nc_local_psd_id = 4;
  node_.rec.nc_local_psd_mode = 9;
  set_int("hw.re.sd_mode", 2); // the record wins
  EXPECT_TRUE(nmchassis_is_psd());
  EXPECT_FALSE(nmchassis_is_rsd());
  EXPECT_EQ(nmchassis_get_local_psd_id(), 4);
  EXPECT_EQ(nmchassis_get_local_psd_mode(), 9);
  EXPECT_TRUE(nmchassis_psd_is_present(4));
  EXPECT_FALSE(nmchassis_psd_is_present(3));
  // After the reset the record marks its domain fields invalid, so mode and presence come from the
  // sysctl nodes instead.
  platform_info_reset_for_test();
  node_.rec.nc_sd_valid = 0;
  EXPECT_TRUE(nmchassis_is_rsd()); // from "hw.re.sd_mode"
  // The expectations pair 0x8 in the first word and 0x20 in the second with domains 3 and 5;
  // domains 4 and 40 read as absent.
  uint32_t words[2] = {0x8, 0x20};
  set_bytes("net.tnp.psd_re_presence_bitmap", words, sizeof words);
  EXPECT_TRUE(nmchassis_psd_is_present(3));
  EXPECT_TRUE(nmchassis_psd_is_present(5));
  EXPECT_FALSE(nmchassis_psd_is_present(4));
  EXPECT_FALSE(nmchassis_psd_is_present(40));
  EXPECT_TRUE(nmchassis_rsd_is_present());
}

} // namespace
