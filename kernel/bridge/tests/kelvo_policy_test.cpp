// The bridge's platform rules, one case table per rule over the edges of
// the RE-type sets they use. The rules are pure functions of the kernel's
// identity variables, which the fixture sets and restores.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kern_child.h"

#include <kern/eventhandler.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;

// Fixture that saves the seven identity globals before each test and writes them back afterwards,
// so a test may set any of them without leaking into later tests.
class KelvoPolicy : public ::testing::Test {
protected:
  // The order here fixes the index of each global in saved_; TearDown relies on the same order, so
  // a new variable must be added to both and the array size raised.
  void SetUp() override {
    saved_ = {qvt_re_type,   qvt_re_slotid,        qvt_ore_slotid,           qvt_lc_slotid,
              tnp_master_re, qvt_vc_enabled_large, qvt_chassis_max_fpc_slots};
  }
  void TearDown() override {
    qvt_re_type = saved_[0];
    qvt_re_slotid = saved_[1];
    qvt_ore_slotid = saved_[2];
    qvt_lc_slotid = saved_[3];
    tnp_master_re = saved_[4];
    qvt_vc_enabled_large = saved_[5];
    qvt_chassis_max_fpc_slots = saved_[6];
  }
  // One int per saved global, indexed in SetUp's order.
  std::array<int, 7> saved_;
};

// The global MAC has the 02:44 prefix and the local one 00:0b:ca:fe, both ending in 0x1c. The
// listed types fall into three groups: 28 from both forms (0x1c is 28), 18 from both, or 4 from
// the global form and -1 from the local. Rows sit on the edges of each group, e.g. 31 outside, 32
// and 40 inside, 41 outside again.
TEST_F(KelvoPolicy, MemberIdFromMac) {
  const uint8_t global[6] = {0x02, 0x44, 0x05, 0, 0, 0x1c},
                local[6] = {0, 0x0b, 0xca, 0xfe, 0, 0x1c};
  struct Case {
    int re_type, global, local;
  } cases[] = {
      {31, 4, -1},   {32, 28, 28},  {40, 28, 28},  {41, 4, -1},   {72, 28, 28},  {73, 4, -1},
      {113, 28, 28}, {123, 28, 28}, {124, 4, -1},  {129, 28, 28}, {130, 28, 28}, {131, 4, -1},
      {74, 4, -1},   {75, 18, 18},  {87, 18, 18},  {133, 18, 18}, {150, 4, -1},  {151, 18, 18},
      {157, 18, 18}, {158, 4, -1},  {161, 18, 18}, {168, 18, 18}, {169, 4, -1},  {170, 18, 18},
      {175, 18, 18}, {176, 4, -1},  {179, 18, 18}, {180, 18, 18}, {181, 4, -1},
  };
  for (const Case &k : cases) {
    // Tags any failure with the row's type so the failing row can be told apart.
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_membid(global), k.global);
    EXPECT_EQ(kelvo_platform_get_membid(local), k.local);
  }
}

TEST_F(KelvoPolicy, EnvironmentType) {
  // Zeroed so that in the first table the destination MAC is all zero and only the type varies.
  kelvo_pkt_ctx_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  struct Case {
    int re_type, env;
  } cases[] = {
      {31, 0},  {32, 3},  {40, 3},  {41, 2},  {42, 2},  {43, 3},  {45, 3},  {46, 0},
      {72, 3},  {73, 0},  {80, 1},  {83, 0},  {84, 3},  {85, 3},  {86, 0},  {91, 3},
      {100, 3}, {101, 0}, {106, 3}, {107, 3}, {108, 0}, {111, 3}, {112, 3}, {113, 3},
      {130, 3}, {131, 0}, {133, 3}, {150, 0}, {159, 3}, {160, 0}, {180, 3}, {181, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_env_type(&ctx), k.env);
  }
  // RE 90: environment 3 for the global MAC of the other RE's pairing.
  qvt_re_type = 90;
  // For type 90 the answer depends on both the MAC and qvt_re_slotid: with first byte 0x02, slot 1
  // gives 3 for last byte 0x21 and slot 0 gives 3 for 0x20. Swapping either, clearing the first
  // byte or using slot 2 gives 2.
  struct Mac90 {
    int slot;
    uint8_t last, first;
    int env;
  } macs[] = {{1, 0x21, 0x02, 3}, {0, 0x21, 0x02, 2}, {0, 0x20, 0x02, 3},
              {1, 0x20, 0x02, 2}, {1, 0x21, 0x00, 2}, {2, 0x21, 0x02, 2}};
  for (const Mac90 &m : macs) {
    // Packs both inputs into one trace value, e.g. slot 1 with last byte 0x21 traces as 1033.
    SCOPED_TRACE(m.slot * 1000 + m.last);
    const uint8_t d[6] = {m.first, 0x44, 0, 0, 0, m.last};
    memcpy(ctx.pc_dmac, d, 6);
    qvt_re_slotid = m.slot;
    EXPECT_EQ(kelvo_platform_get_env_type(&ctx), m.env);
  }
}

// The chassis size is fixed at 6 for the whole table. Each type is read with the large flag off
// and on: 10/32 rows follow the flag, while 18/18 and 8/8 rows, and 80 at 10/10, ignore it.
TEST_F(KelvoPolicy, SizesPerMemberAndChassis) {
  qvt_chassis_max_fpc_slots = 6;
  struct Case {
    int re_type, small, large;
  } cases[] = {
      {31, 18, 18},  {32, 10, 32},  {41, 8, 8},    {45, 8, 8},    {46, 18, 18},  {66, 18, 18},
      {67, 10, 32},  {71, 18, 18},  {72, 10, 32},  {78, 18, 18},  {79, 18, 18},  {80, 10, 10},
      {81, 18, 18},  {82, 10, 32},  {86, 18, 18},  {87, 10, 32},  {88, 18, 18},  {89, 18, 18},
      {90, 8, 8},    {101, 18, 18}, {105, 18, 18}, {106, 8, 8},   {108, 18, 18}, {110, 18, 18},
      {111, 8, 8},   {113, 10, 32}, {124, 18, 18}, {128, 18, 18}, {129, 10, 32}, {134, 18, 18},
      {150, 18, 18}, {151, 10, 32}, {158, 18, 18}, {159, 8, 8},   {160, 18, 18}, {169, 18, 18},
      {170, 10, 32}, {181, 10, 32}, {182, 18, 18},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    // Set before each read so both flag values are checked for every row, whatever the previous
    // row left.
    qvt_vc_enabled_large = 0;
    EXPECT_EQ(kelvo_platform_fpc_per_member_num(), k.small);
    qvt_vc_enabled_large = 1;
    EXPECT_EQ(kelvo_platform_fpc_per_member_num(), k.large);
  }
  // qvt_re_type is still 182, left over from the last row.
  qvt_vc_enabled_large = 0;
  EXPECT_EQ(kelvo_platform_member_per_vc_num(), 10);
  qvt_vc_enabled_large = 1;
  EXPECT_EQ(kelvo_platform_member_per_vc_num(), 32);
  qvt_re_type = 80;
  EXPECT_EQ(kelvo_platform_ep_per_member_num(), 1);
  qvt_re_type = 84;
  EXPECT_EQ(kelvo_platform_ep_per_member_num(), 8);
  // With the chassis size dropped to 0, type 84 gives 18 instead of the 8 it gave at size 6.
  qvt_chassis_max_fpc_slots = 0;
  EXPECT_EQ(kelvo_platform_ep_per_member_num(), 18);
  // These three are checked once, at the state left above.
  EXPECT_EQ(kelvo_platform_bmn_max_num(), 4);
  EXPECT_EQ(kelvo_platform_client_mac_duplicate_action(), -1);
  EXPECT_EQ(kelvo_platform_mac_can_ageout(), -1);
}

// With qvt_re_slotid 1 and qvt_lc_slotid 3 the types give slot 1, 5 or -1. Each expected VLAN must
// also pass kelvo_platform_is_global_vlan. Only type 90 has an alternate slot here, 7.
TEST_F(KelvoPolicy, SlotIdsAndGlobalVlan) {
  qvt_re_slotid = 1;
  qvt_lc_slotid = 3;
  struct Case {
    int re_type, slot, vlan;
  } cases[] = {
      {31, -1, 0xffff},  {32, 1, 0xffff},  {40, 1, 0xffff},   {41, 1, 4094},     {42, 1, 4094},
      {43, 5, 4094},     {45, 5, 4094},    {46, -1, 0xffff},  {66, -1, 0xffff},  {67, 1, 0xffff},
      {71, -1, 0xffff},  {72, 1, 0xffff},  {77, 1, 0xffff},   {78, -1, 0xffff},  {80, 1, 4094},
      {81, -1, 0xffff},  {83, 1, 0xffff},  {84, 5, 4094},     {85, 5, 4094},     {86, -1, 0xffff},
      {87, 1, 0xffff},   {88, -1, 0xffff}, {90, 1, 4094},     {91, 5, 4094},     {100, 5, 4094},
      {101, -1, 0xffff}, {106, 5, 4094},   {108, -1, 0xffff}, {112, 5, 4094},    {113, 1, 0xffff},
      {124, -1, 0xffff}, {133, 1, 0xffff}, {134, -1, 0xffff}, {150, -1, 0xffff}, {151, 1, 0xffff},
      {158, -1, 0xffff}, {159, 5, 4094},   {160, -1, 0xffff}, {161, 1, 0xffff},  {169, -1, 0xffff},
      {170, 1, 0xffff},  {181, 1, 0xffff}, {182, -1, 0xffff},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_my_slot_id(), k.slot);
    EXPECT_EQ(kelvo_platform_kalmet_vlan(), k.vlan);
    EXPECT_TRUE(kelvo_platform_is_global_vlan(k.vlan));
    EXPECT_EQ(kelvo_platform_get_my_alt_slot_id(), k.re_type == 90 ? 7 : -1);
  }
  qvt_re_type = 90;
  // For type 90 the alternate slot is qvt_re_slotid plus 6 for slots 0 and 1, and -1 for slot 2.
  for (auto [slot, alt] : std::vector<std::pair<int, int>>{{0, 6}, {1, 7}, {2, -1}}) {
    qvt_re_slotid = slot;
    EXPECT_EQ(kelvo_platform_get_my_alt_slot_id(), alt) << slot;
  }
}

// Own slot 1 and other slot 0; each row sets the master flag and the first and last MAC bytes. For
// type 41 the answer swaps between 1 and 0 when either the master flag or the last byte (0x01
// against 0x06) changes.
TEST_F(KelvoPolicy, SlotFromGlobalAndLocalMac) {
  qvt_re_slotid = 1;
  qvt_ore_slotid = 0;
  struct Case {
    int re_type, master;
    uint8_t first, last;
    int want;
  } cases[] = {
      {32, 0, 0x02, 0x1c, 28}, {175, 0, 0x02, 0x1c, 18}, {73, 0, 0x02, 0x05, 0},
      {80, 0, 0x02, 0x05, 9},  {80, 0, 0x00, 0x05, 0},   {84, 0, 0x00, 0x05, 0},
      {41, 1, 0x02, 0x01, 1},  {41, 0, 0x02, 0x01, 0},   {41, 1, 0x02, 0x06, 0},
      {41, 0, 0x02, 0x06, 1},  {90, 1, 0x02, 0x41, 1},   {84, 1, 0x02, 0x01, 1},
      {84, 0, 0x02, 0x01, 1},  {84, 1, 0x02, 0x06, 0},   {84, 1, 0x02, 0x04, 0},
      {84, 1, 0x02, 0x05, 1},  {84, 1, 0x02, 0x14, 6},   {159, 1, 0x02, 0x10, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.re_type) + "/" + std::to_string(k.last));
    qvt_re_type = k.re_type;
    tnp_master_re = k.master;
    const uint8_t mac[6] = {k.first, 0x44, 0, 0, 0, k.last};
    // Type 80 rows with first byte 0x02 return this second argument, 9; clearing the first byte
    // gives 0 instead.
    EXPECT_EQ(kelvo_platform_get_slot_id_global_mac(mac, 9), k.want);
  }
  // Byte 4 is 7 and the last byte 0x1c. Types 84, 80 and 159 return 7, types in the 28 and 18
  // groups of MemberIdFromMac return those values again, and 73 returns 0.
  const uint8_t mac[6] = {0, 0, 0, 0, 7, 0x1c};
  struct Local {
    int re_type, want;
  } locals[] = {{32, 28}, {130, 28}, {175, 18}, {180, 18}, {84, 7}, {80, 7}, {159, 7}, {73, 0}};
  for (const Local &k : locals) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_slot_id_local_mac(mac), k.want);
  }
}

// Arguments after the device are 3, 9 and 0. Most types answer 9 (the third argument) or 255. Type
// 84 returns 3 (the second argument) for device 255 and 4 for device 10, and type 90 returns 2 for
// device 0.
TEST_F(KelvoPolicy, VcpSlotAndSlotFromAddress) {
  struct Vcp {
    int re_type;
    uint32_t dev;
    int want;
  } vcps[] = {{31, 10, 255}, {181, 10, 255}, {32, 10, 9}, {175, 10, 9}, {180, 10, 9},
              {80, 10, 9},   {84, 255, 3},   {84, 10, 4}, {90, 0, 2},   {73, 10, 255}};
  for (const Vcp &k : vcps) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_vcp_slot_id(k.dev, 3, 9, 0), k.want);
  }
  // 0x23 maps to 3 for types 32 and 175, to 5 for 84 and 80, and to -1 for 73. Of the small values
  // only 4 and 5 map to slots, and only for 84 and 80.
  struct Addr {
    int re_type;
    int32_t a;
    int want;
  } addrs[] = {
      {32, -1, -1}, {32, 1, -1},    {32, 6, -1}, {32, 4, -1},    {32, 5, -1}, {32, 0x23, 3},
      {175, 5, -1}, {175, 0x23, 3}, {84, 6, -1}, {84, 4, 0},     {84, 5, 1},  {84, 0x23, 5},
      {80, 4, 0},   {80, 0x23, 5},  {80, 6, -1}, {73, 0x23, -1}, {73, 6, -1},
  };
  for (const Addr &k : addrs) {
    SCOPED_TRACE(std::to_string(k.re_type) + "/" + std::to_string(k.a));
    qvt_re_type = k.re_type;
    EXPECT_EQ(kelvo_platform_get_slotid_from_l3addr(k.a), k.want);
  }
}

TEST_F(KelvoPolicy, LearningSelfRouteAndSelfMember) {
  // member carries the 00:0b:ca:fe prefix used by kelvo_platform_fill_member_bme_mac; other does
  // not.
  const uint8_t member[6] = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x05}, other[6] = {0, 1, 2, 3, 4, 5};
  struct Learn {
    int re_type;
    bool any;
  } learns[] = {{72, false}, {73, true},   {77, true},   {78, false},  {80, true},
                {81, false}, {82, true},   {83, true},   {84, false},  {130, false},
                {131, true}, {132, true},  {133, false}, {175, false}, {176, true},
                {178, true}, {179, false}, {181, true},  {182, false}};
  for (const Learn &k : learns) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    // A member-prefixed source is accepted for every listed type; any other source only where the
    // row says so.
    EXPECT_TRUE(kelvo_platform_valid_src_mac_learning(member));
    EXPECT_EQ(kelvo_platform_valid_src_mac_learning(other) != 0, k.any);
  }
  struct Route {
    int re_type;
    bool by3, same;
  } routes[] = {{32, true, false},  {130, true, false},  {151, true, false}, {157, true, false},
                {161, true, false}, {75, false, true},   {162, false, true}, {167, false, false},
                {168, false, true}, {170, false, false}, {173, false, true}, {180, false, true},
                {41, false, false}};
  for (const Route &k : routes) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    // by3 rows treat remote 3 as self, same rows treat a remote equal to the first argument, 9, as
    // self. 0xffff counts as self exactly when either holds, and rows 167, 170 and 41 accept none
    // of the three.
    EXPECT_EQ(kelvo_platform_kalmet_is_self_route(9, 3) != 0, k.by3);
    EXPECT_EQ(kelvo_platform_kalmet_is_self_route(9, 9) != 0, k.same);
    EXPECT_EQ(kelvo_platform_kalmet_is_self_route(9, 0xffff) != 0, k.by3 || k.same);
  }
  struct Self {
    int re_type;
    bool moves;
  } selfs[] = {{32, true},   {41, false}, {73, false},  {75, true},  {80, true},   {87, true},
               {133, true},  {151, true}, {161, true},  {168, true}, {169, false}, {170, false},
               {172, false}, {173, true}, {176, false}, {179, true}, {180, true}};
  for (const Self &k : selfs) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    // Zeroed fresh per row with slot 2, so a row either moves the slot to 5 or leaves it at 2.
    kelvo_handle_t h;
    memset(&h, 0, sizeof(h));
    h.kh_slot_id = 2;
    kelvo_platform_self_member_change(&h, 5);
    EXPECT_EQ(h.kh_slot_id, k.moves ? 5 : 2);
  }
}

// Only the last byte is checked. Example for type 41, non-master, last byte 6: argument 0 gives 4,
// 1 gives 5, 3 gives 17, while as master it stays 6.
TEST_F(KelvoPolicy, MacFormsAndSmallRules) {
  struct Rewrite {
    int re_type, master;
    uint8_t last;
    int a;
    uint8_t want;
  } rewrites[] = {{41, 0, 6, 0, 4}, {41, 0, 6, 1, 5}, {41, 0, 6, 3, 17}, {41, 1, 6, 0, 6},
                  {41, 1, 1, 0, 4}, {41, 0, 1, 0, 1}, {90, 1, 1, 1, 5},  {42, 0, 6, 2, 16},
                  {80, 0, 6, 7, 4}, {80, 1, 1, 0, 4}, {80, 0, 5, 0, 5},  {84, 0, 6, 0, 6}};
  for (const Rewrite &k : rewrites) {
    SCOPED_TRACE(std::to_string(k.re_type) + "/" + std::to_string(k.last));
    qvt_re_type = k.re_type;
    tnp_master_re = k.master;
    uint8_t mac[6] = {0x02, 0x44, 0, 0, 0, k.last};
    kelvo_platform_rewrite_master_or_backup_mac_addr(k.a, mac);
    EXPECT_EQ(mac[5], k.want);
  }
  uint8_t mac[6] = {0xaa, 0xbb, 0, 0, 0, 0};
  // Overwrites all six bytes: prefix 02:44, then the address bytes high to low, with the top byte
  // 0x0a turned into 0x8a, i.e. 0x0a with its high bit set.
  kelvo_platform_fill_slot_mac(mac, 0x0a010203);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x02, 0x44, 0x8a, 0x01, 0x02, 0x03}));
  kelvo_platform_fill_member_bme_mac(mac, 7);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x00, 0x0b, 0xca, 0xfe, 0x00, 0x07}));
  // Keeps 00:0b and writes the four address bytes high to low after it.
  kelvo_platform_ip_addr2mac_addr(0xc0a80101, mac);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x00, 0x0b, 0xc0, 0xa8, 0x01, 0x01}));
  // The second byte matters: 02:44 is global, 02:45 is not.
  EXPECT_TRUE(kelvo_platform_is_global_mac((const uint8_t[]){0x02, 0x44, 0, 0, 0, 0}));
  EXPECT_FALSE(kelvo_platform_is_global_mac((const uint8_t[]){0x02, 0x45, 0, 0, 0, 0}));
  EXPECT_TRUE(kelvo_platform_dp_ipc_valid(2, 2));
  // Mismatched pairs fail in either order.
  EXPECT_FALSE(kelvo_platform_dp_ipc_valid(1, 5));
  EXPECT_FALSE(kelvo_platform_dp_ipc_valid(5, 1));
  kelvo_pkt_ctx_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  // Marks layer 3 as parsed so the protocol field is consulted. Only ethertype 0x8850 with
  // protocol 1 is dropped; protocol 5, or ethertype 0x0800, passes.
  ctx.pc_l3_parsed = 1;
  for (auto [type, proto, drop] : std::vector<std::tuple<uint16_t, uint16_t, bool>>{
           {0x8850, 1, true}, {0x8850, 5, false}, {0x0800, 1, false}}) {
    ctx.pc_ethertype = type;
    ctx.pc_l3_proto = proto;
    EXPECT_EQ(kelvo_platform_drop_nonactive_tnp_hellos(&ctx) != 0, drop) << type << "/" << proto;
  }
  struct Kalmet {
    int re_type;
    uint32_t remote;
    int want;
  } kalmets[] = {// Without tables a table update answers -1: group S remote 9, 75 and
                 // 84 reach it.
                 {32, 7, 0},  {32, 9, -1}, {75, 7, -1}, {84, 7, -1},
                 {180, 7, 0}, {73, 7, -1}, {176, 9, -1}};
  for (const Kalmet &k : kalmets) {
    SCOPED_TRACE(k.re_type);
    qvt_re_type = k.re_type;
    // Zeroed 24-entry arrays per row; the table argument is null and the last two arguments are
    // fixed at 1000 and 0.
    int slots[24] = {};
    uint32_t idx[24] = {};
    EXPECT_EQ(kelvo_platform_fdb_kalmet_update(nullptr, k.remote, slots, idx, 1000, 0), k.want);
  }
}

// Each case runs in a child, so the globals, the two interfaces and the handle from one case never
// reach the next. Types with an expected name must register both handlers. A mastership change
// then fails for lack of a client and logs the index of the expected interface, e.g. type 84 at
// slot 1 with mastership 0 names bme2, at slot 0 with mastership 1 names bme1.
TEST_F(KelvoPolicy, EventsOnlyOnFabricAndTheActiveBmnInterface) {
  using tavix::kernel_testing::in_child;
  struct Case {
    int re_type, slot, mastership;
    const char *ifname; // "" when nothing is registered
  } cases[] = {
      {84, 1, 0, "bme2"}, {84, 0, 1, "bme1"}, {159, 2, 0, "bme2"}, {41, 1, 1, "bme2"},
      {41, 1, 0, "bme1"}, {90, 0, 1, "bme1"}, {73, 1, 1, ""},      {80, 1, 1, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    auto c = in_child([&] {
      qvt_re_type = k.re_type;
      qvt_re_slotid = k.slot;
      kern_ifnet_add("bme1", nullptr, 1500);
      kern_ifnet_add("bme2", nullptr, 1500);
      kelvo_handle_t *h = kelvo_lib_init();
      bool registered = eventhandler_find_list("mastership_change") != nullptr &&
                        eventhandler_find_list("tnp_nbr_tbl_change") != nullptr;
      // A mismatch between registration and the expected name is reported apart from a wrong
      // interface.
      if (registered != (k.ifname[0] != '\0')) {
        return std::string("registration");
      }
      if (!registered) {
        return std::string("none");
      }
      // Declares the list's handler type locally so EVENTHANDLER_INVOKE can pass k.mastership as
      // the int argument.
      typedef void (*handler_t)(void *, int);
      EVENTHANDLER_DECLARE(mastership_change, handler_t);
      EVENTHANDLER_INVOKE(mastership_change, k.mastership);
      (void)h;
      // No client holds the interface: the change is refused by index.
      int idx = std::string(k.ifname) == "bme1" ? 1 : 2;
      return recorded("Active BMN change failed, no IFD " + std::to_string(idx))
                 ? std::string(k.ifname)
                 : std::string("no change");
    });
    // Unregistered types must stop at "none"; registered ones must return their interface name.
    EXPECT_EQ(c.out, k.ifname[0] ? k.ifname : "none");
  }
}

} // namespace
