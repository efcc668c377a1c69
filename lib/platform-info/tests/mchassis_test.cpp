// Multichassis predicates and slot arithmetic on the standalone, line-card
// chassis and virtual-chassis fixtures, and the model-family predicates.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

// This fixture loads no platform; each test loads the one it checks.
class Mchassis : public PlatformTest {};

// A standalone router reports chassis id 63 as both ends of the LCC id range and -1 for the LCC
// slot maximum and LCC number. It maps LCC slot 0 to id 63. This engine is in slot 1 with TNP
// address 5, and the other engine is in slot 0.
TEST_F(Mchassis, Standalone) {
  load("standalone_two_re");
  EXPECT_TRUE(mchassis_is_single());
  EXPECT_FALSE(mchassis_is_lcc());
  EXPECT_EQ(mchassis_lcc_cid_min(), 63);
  EXPECT_EQ(mchassis_lcc_cid_max(), 63);
  EXPECT_EQ(mchassis_lcc_slot_num_max(), -1);
  EXPECT_EQ(mchassis_lcc_slot_num_to_lcc_cid(0), 63);
  EXPECT_EQ(mchassis_get_lcc_number(), -1);
  EXPECT_EQ(mchassis_get_re_slot(), 1);
  EXPECT_EQ(mchassis_get_ore_slot(), 0);
  EXPECT_EQ(mchassis_get_re_tnp_addr(), 5u);
  EXPECT_EQ(nmchassis_get_local_re_tnp_addr(), 5u);
  EXPECT_EQ(mchassis_get_router_max_fpc_slots(), 12); // the row's slots
  EXPECT_TRUE(nmchassis_is_single());
  EXPECT_FALSE(mchassis_is_virtual_chassis());
  // The per-LCC FPC count is 0 here and errno is EINVAL, which separates a failed read from a real
  // count.
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mchassis_get_max_cb_slots(), 2);
}

// On this fixture the chassis is LCC 1 of 4. LCC slots run from 0 to 3 and chassis ids from 1 to
// 4, each id one above its slot: id 4 gives slot 3 and id 5 gives -1. 16 FPCs per LCC across 4
// LCCs makes 64 router slots.
TEST_F(Mchassis, LineCardChassis) {
  load("lcc");
  EXPECT_TRUE(mchassis_is_lcc());
  EXPECT_TRUE(mchassis_is_melbry());
  EXPECT_TRUE(nmchassis_is_lcc());
  EXPECT_EQ(mchassis_get_lcc_number(), 1);
  EXPECT_EQ(mchassis_get_router_max_lcc_slots(), 4);
  EXPECT_TRUE(mchassis_lcc_slot_num_is_valid(3));
  EXPECT_FALSE(mchassis_lcc_slot_num_is_valid(4));
  EXPECT_TRUE(mchassis_lcc_cid_is_valid(4));
  EXPECT_FALSE(mchassis_lcc_cid_is_valid(5));
  EXPECT_EQ(mchassis_lcc_cid_to_lcc_slot_num(4), 3);
  EXPECT_EQ(mchassis_lcc_cid_to_lcc_slot_num(5), -1);
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 16);
  EXPECT_EQ(mchassis_get_router_max_fpc_slots(), 64);
  // Presence: bits 1 and 17 (slot 0, both engines) and 2 (slot 1, re0 only).
  EXPECT_EQ(mchassis_get_lcc_presence_mask(), 3);
  // LCC 2 is absent, yet both_res_are_present answers true: having neither engine counts the same
  // as having both.
  EXPECT_TRUE(mchassis_lcc_is_present(1));
  EXPECT_FALSE(mchassis_lcc_is_present(2));
  EXPECT_TRUE(mchassis_lcc_both_res_are_present(0));
  EXPECT_FALSE(mchassis_lcc_both_res_are_present(1));
  EXPECT_TRUE(mchassis_lcc_both_res_are_present(2)); // neither engine
  int re0 = -1, re1 = -1;
  // For LCC 1 the call returns 0 and stores re0's state, 2. For LCC 0 it returns 3 and stores 3 in
  // re0, and the null re1 output is skipped.
  EXPECT_EQ(mchassis_lcc_get_re_state(1, &re0, &re1), 0);
  EXPECT_EQ(re0, 2);
  EXPECT_EQ(mchassis_lcc_get_re_state(0, &re0, nullptr), 3);
  EXPECT_EQ(re0, 3);
  // This engine's TNP address carries chassis id 2 in the top byte and 4 in the low bits.
  // tnp_addr_is_lcc_cid accepts id 3 in the top byte and rejects 5, which is outside ids 1 to 4.
  EXPECT_EQ(mchassis_get_re_tnp_addr(), (2u << 24) | 4u);
  EXPECT_TRUE(tnp_addr_is_lcc_cid(3u << 24));
  EXPECT_FALSE(tnp_addr_is_lcc_cid(5u << 24));
  EXPECT_TRUE(mchassis_is_lcc_master());
  EXPECT_TRUE(is_multichassis_lcc_master());
  // An LCC reports protocol mode 0 and line-card mode 4, where the standalone router reports 1 and
  // 0.
  EXPECT_EQ(mcontrol_get_protocol_mode(), 0);
  EXPECT_EQ(mcontrol_get_linecard_mode(), 4);
  // The alive mask is read, changed and written back.
  EXPECT_EQ(mchassis_set_lcc_presence(1, 2), 0);
  EXPECT_EQ(mchassis_set_lcc_presence(1, 40), 0);
  EXPECT_EQ(get_int("hw.lcc.alive_mask"), 4);
  EXPECT_EQ(mchassis_set_lcc_presence(0, 2), 0);
  EXPECT_EQ(get_int("hw.lcc.alive_mask"), 0);
  // The same record gives the capability layer's arithmetic.
  EXPECT_EQ(nmchassis_get_max_logical_fpc_slots_per_chassis(), 16);
  EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), 1);
  EXPECT_TRUE(nmchassis_is_local_fpc_slot(20));
}

// For every global slot below 64 the conversions must agree: the local slot lies in 0 to 15, the
// LCC number and local slot convert back to the same global slot, and the chassis id is one above
// the LCC number. For example, 20 gives LCC 1, local slot 4 and chassis id 2.
TEST_F(Mchassis, SlotArithmeticRoundTrips) {
  load("lcc");
  const int per = mchassis_get_max_fpc_slots_per_lcc();
  const int max = mchassis_get_router_max_fpc_slots();
  ASSERT_EQ(per, 16);
  for (int global = 0; global < max; global++) {
    SCOPED_TRACE(global);
    int lcc = -1, local = -1;
    ASSERT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(global, &lcc, &local), 0);
    EXPECT_GE(local, 0);
    EXPECT_LT(local, per);
    EXPECT_EQ(mchassis_local_fpc_slot_to_global_fpc_slot(lcc, local), global);
    EXPECT_EQ(mchassis_lcc_fpc_slot_to_scc_fpc_slot(lcc, local), global);
    EXPECT_EQ(mchassis_get_cid_from_fpc(global), lcc + 1);
    // The capability record numbers the same slots the same way.
    EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(global), lcc);
    EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(global), local);
    EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(local, lcc), global);
  }
  // The first slot past the end, 64, is refused. So are a null LCC output and the chassis id of
  // slot 64.
  int lcc, local;
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(max, &lcc, &local), -1);
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(8, nullptr, &local), -1);
  EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(max), -1);
}

// A negative global slot is out of range (slot numbers are unsigned), never a
// slot of a line-card chassis far beyond the last one.
TEST_F(Mchassis, NegativeGlobalSlotIsOutOfRange) {
  load("lcc");
  for (int slot : {-1, -16, -65, INT32_MIN}) {
    SCOPED_TRACE(slot);
    // The outputs start at -7, so any write made before the failure would show.
    int lcc = -7, local = -7;
    EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(slot, &lcc, &local), -1);
    EXPECT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(slot, &lcc, &local), -1);
    EXPECT_EQ(lcc, -7);
    EXPECT_EQ(local, -7);
  }
}

// The router's FPC slots are read again until the kernel publishes them; the
// default 8 answers meanwhile and is not kept.
TEST_F(Mchassis, RouterFpcSlotsReadUntilPublished) {
  load("lcc");
  // With the node removed, the default 8 answers and global slot 20 is past the end. Once 64 is
  // published it is kept: 20 converts to LCC 1, local slot 4 (20 = 1 * 16 + 4), and a later 32 in
  // the store is ignored.
  ASSERT_EQ(sysctl_store_remove("hw.product.router_max_fpc_slots"), 0);
  EXPECT_EQ(mchassis_get_router_max_fpc_slots(), 8);
  int lcc = -1, local = -1;
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(20, &lcc, &local), -1); // 8 slots so far
  set_int("hw.product.router_max_fpc_slots", 64);
  EXPECT_EQ(mchassis_get_router_max_fpc_slots(), 64);
  EXPECT_EQ(mchassis_scc_fpc_slot_to_lcc_fpc_slot(20, &lcc, &local), 0);
  EXPECT_EQ(lcc, 1);
  EXPECT_EQ(local, 4);
  set_int("hw.product.router_max_fpc_slots", 32);
  EXPECT_EQ(mchassis_get_router_max_fpc_slots(), 64); // kept once read
}

// Slot numbers and counts at the ends of the int range wrap instead of
// overflowing a signed int (which the sanitizer build traps).
TEST_F(Mchassis, ExtremeSlotNumbersWrap) {
  load("lcc");
  // Worked wraps: LCC 2147483647 with local slot 1 is 2147483647 * 16 + 1, whose low 32 bits are
  // 0xfffffff1. Local slot 2147483647 on LCC 1 is 16 + 2147483647, which wraps to INT32_MIN + 15.
  // FPC -1 gives 0xffffffff / 16 + 1 = 0x10000000.
  EXPECT_EQ(mchassis_lcc_slot_num_to_lcc_cid(INT32_MAX), 63);
  EXPECT_EQ(mchassis_lcc_cid_to_lcc_slot_num(INT32_MIN), -1);
  EXPECT_FALSE(mchassis_lcc_is_present(INT32_MAX));
  EXPECT_TRUE(mchassis_lcc_both_res_are_present(INT32_MAX));
  int re0 = -1;
  EXPECT_EQ(mchassis_lcc_get_re_state(INT32_MAX, &re0, nullptr), 0);
  EXPECT_EQ(re0, 0);
  // 16 slots per LCC.
  EXPECT_EQ(mchassis_lcc_fpc_slot_to_scc_fpc_slot(INT32_MAX, 1), static_cast<int32_t>(0xfffffff1u));
  EXPECT_EQ(mchassis_local_fpc_slot_to_global_fpc_slot(1, INT32_MAX), INT32_MIN + 15);
  EXPECT_EQ(mchassis_get_cid_from_fpc(-1), 0x10000000);
  // An LCC count of INT32_MIN gives a slot maximum of INT32_MAX, which is INT32_MIN - 1 wrapped.
  // The reset makes the new count be read.
  set_int("hw.product.router_max_lcc_slots", INT32_MIN);
  platform_info_reset_for_test();
  EXPECT_EQ(mchassis_lcc_slot_num_max(), INT32_MAX);
  EXPECT_FALSE(mchassis_lcc_slot_num_is_valid(0) && mchassis_lcc_slot_num_is_valid(-1));
}

TEST_F(Mchassis, ClusterContextSlots) {
  load("lcc");
  // With a cluster context stored, global slot 23 maps to chassis 2, local slot 3, because
  // mc_fpcs_per_node is 10: 2 * 10 + 3 = 23. The same context sets protocol mode 1 and line-card
  // mode 0 and fills the exported mcluster_context object.
  uint8_t ctx[14] = {1, 0, 1, 2, 0, 2, 10, 0, 0, 3, 0, 0, 0, 0};
  set_bytes("hw.re.mcluster_context", ctx, sizeof ctx);
  int chassis, local;
  EXPECT_EQ(mchassis_global_fpc_slot_to_local_fpc_slot(23, &chassis, &local), 0);
  EXPECT_EQ(chassis, 2);
  EXPECT_EQ(local, 3);
  EXPECT_EQ(mchassis_local_fpc_slot_to_global_fpc_slot(2, 3), 23);
  EXPECT_EQ(mchassis_cluster_primary_node_id(), 1);
  EXPECT_EQ(mcluster_context.mc_fpcs_per_node, 10);
  EXPECT_EQ(mcluster_context.mc_node_presence[0], 3);
  EXPECT_EQ(mcontrol_get_protocol_mode(), 1);
  EXPECT_EQ(mcontrol_get_linecard_mode(), 0);
  // A context of the wrong size is no context: the object is cleared.
  set_bytes("hw.re.mcluster_context", ctx, 10);
  EXPECT_EQ(mchassis_cluster_primary_node_id(), -1);
  EXPECT_EQ(mcluster_context.mc_valid, 0);
}

TEST_F(Mchassis, VirtualChassisOfTheSysctlKind) {
  // The three members of this fixture are model 96, while members 3 and 10 have no model and read
  // 0. The per-LCC FPC count is 0 here, as on the standalone router.
  load("vc3");
  EXPECT_TRUE(mchassis_is_virtual_chassis());
  EXPECT_TRUE(nmchassis_is_virtual_chassis());
  EXPECT_FALSE(nmchassis_is_mc_virtual_chassis());
  EXPECT_EQ(mchassis_get_local_member_id(), 1);
  EXPECT_EQ(nmchassis_get_local_member_id(), 1);
  EXPECT_EQ(qvt_sysctl_get_vc_member_id(), 1);
  for (int m = 0; m < 3; m++)
    EXPECT_EQ(mchassis_get_vc_member_product_model(m), 96);
  EXPECT_EQ(mchassis_get_vc_member_product_model(3), 0);
  EXPECT_EQ(mchassis_get_vc_member_product_model(10), 0);
  EXPECT_FALSE(mchassis_vc_member_is_xre(0));
  EXPECT_FALSE(nmchassis_is_single_member_vc());
  EXPECT_TRUE(mchassis_are_vc_members_fpcs());
  EXPECT_FALSE(mchassis_is_virtual_chassis_mixed_mode());
  EXPECT_TRUE(product_is_gilvaseries_ng());
  EXPECT_FALSE(product_is_gilvaseries_si_or_l2ng() == 0);
  int max = 0;
  EXPECT_FALSE(mchassis_is_virtual_chassis_large(&max));
  EXPECT_EQ(product_max_ae_devs(0), 448);
  EXPECT_EQ(mchassis_get_max_fpc_slots_per_lcc(), 0); // no LCC count in a VC fixture
  // A node-virtualisation platform answers from "hw.vc.enabled" alone.
  platform_info_reset_for_test();
  // After a reset, the attribute file marks a node-virtualisation platform and "hw.vc.enabled" 0
  // turns VC off. Removing the file and resetting again leaves the model alone to decide, and it
  // answers true.
  set_int("hw.vc.enabled", 0);
  root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE, "platform_type=NODE_VIRTUALIZATION\n");
  EXPECT_FALSE(mchassis_is_virtual_chassis());
  std::filesystem::remove(root_.path(NMCHASSIS_PLATFORM_ATTR_FILE));
  platform_info_reset_for_test();
  EXPECT_TRUE(mchassis_is_virtual_chassis()); // capable model
}

TEST_F(Mchassis, SingleMemberVc) {
  struct {
    int32_t bitmap;
    bool single;
  } cases[] = {{0x5, false}, {0x4, true}, {0, true}};
  // Bitmap 0x5 has two members and is not a single-member VC. 0x4 has one member, and 0, with no
  // members, also counts as single.
  for (const auto &c : cases) {
    set_int("hw.vc.member_presence_bitmap", c.bitmap);
    EXPECT_EQ(nmchassis_is_single_member_vc(), c.single) << c.bitmap;
  }
  // Once large mode is on, the answer depends on a large bitmap that does not exist, and the
  // result is single.
  set_int("hw.vc.enabled_large", 1);
  EXPECT_TRUE(nmchassis_is_single_member_vc()); // large bitmap missing
}

TEST_F(Mchassis, SystemDomainsBySysctl) {
  set_int("hw.re.sd_mode", 1);
  set_int("hw.re.sd_psd_id", 3);
  set_int("hw.re.sd_psd_mode", 7);
  // With these three values set, mchassis_is_psd holds with id 3 and mode 7, and only id 3 is
  // present. The root domain counts as present once the TNP presence bitmap holds 0x10000.
  EXPECT_TRUE(mchassis_is_psd());
  EXPECT_TRUE(mchassis_is_system_domain());
  EXPECT_EQ(mchassis_get_local_psd_id(), 3);
  EXPECT_EQ(mchassis_get_psd_mode(), 7);
  EXPECT_TRUE(mchassis_psd_is_present(3));
  EXPECT_FALSE(mchassis_psd_is_present(4));
  EXPECT_FALSE(mchassis_rsd_is_present()); // bitmap missing
  set_int("net.tnp.re_presence_bitmap", 0x10000);
  EXPECT_TRUE(mchassis_rsd_is_present());
  EXPECT_TRUE(qvt_sysctl_gnf());
}

class Family : public PlatformTest {
protected:
  // use_model clears the platform, writes a one-line product file and asserts the parsed model, so
  // each case starts from that model alone.
  void use_model(int model) {
    clear_platform();
    root_.write_file("/etc/product.conf", "model " + std::to_string(model) + "\n");
    ASSERT_EQ(product_info_data()->pi_model, model);
  }
};

TEST_F(Family, PredicatesByBaseModel) {
  struct Case {
    int model;
    // Each row gives a model and the family predicates it satisfies. Some models fall in more than
    // one family, such as 1 (qvt family and w38) and 83.
    int qseries, tulkasme, calder, w38, gilva, gilva_si_or_l2ng, zelo, dovka, veska;
  } cases[] = {
      {16, 1, 0, 0, 0, 0, 0, 0, 0, 0},  {52, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {184, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 1, 0, 0, 0, 0, 0},
      {84, 0, 0, 1, 0, 1, 0, 0, 0, 0},  {96, 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {83, 0, 0, 0, 0, 1, 1, 0, 0, 0},  {36, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {171, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {20, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {230, 0, 0, 0, 1, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    use_model(c.model);
    EXPECT_EQ(!!router_is_qseries(), c.qseries);
    EXPECT_EQ(!!router_is_tulkasme(), c.tulkasme);
    EXPECT_EQ(!!router_is_calder(), c.calder);
    EXPECT_EQ(!!product_is_w38(), c.w38);
    EXPECT_EQ(!!product_is_gilvaseries(), c.gilva);
    EXPECT_EQ(!!product_is_gilvaseries_si_or_l2ng(), c.gilva_si_or_l2ng);
    EXPECT_EQ(!!product_is_zeloseries(), c.zelo);
    EXPECT_EQ(!!product_is_platform_dovka(nullptr, 0), c.dovka);
    EXPECT_EQ(!!router_is_veska(), c.veska);
  }
  // With a model argument of 0 the current model, 171, is checked. An explicit 171 returns 0,
  // while 85 returns 1 and writes 0 to the output.
  use_model(171);
  EXPECT_EQ(product_is_platform_dovka(nullptr, 171), 0);
  int netsvc = -1;
  EXPECT_EQ(product_is_platform_dovka(&netsvc, 85), 1);
  EXPECT_EQ(netsvc, 0);
}

TEST_F(Family, KernelValuesAndCaches) {
  // Model 92 is not in the family until the VPLS bridge-mode value is non-zero. From then on it
  // stays in, even after the value goes back to 0.
  use_model(92);
  EXPECT_FALSE(router_is_yarnaseries());
  set_int("net.vpls.vpls_pfe_l2_bridge_mode", 1);
  EXPECT_TRUE(router_is_yarnaseries());
  set_int("net.vpls.vpls_pfe_l2_bridge_mode", 0);
  EXPECT_TRUE(router_is_yarnaseries()); // kept once non-zero
  set_int("hw.product.yarnaseries_simulation", 2);
  EXPECT_EQ(router_is_yarnaseries_simulation(), 2);
  EXPECT_EQ(router_get_qel_calder_simulation_mode(), 1);
  // The chassis FPC count defaults to 8. After a reset, a stored 300 answers 44, not 300.
  EXPECT_EQ(tavix_product_info_get_chassis_max_fpc_slots(), 8);
  platform_info_reset_for_test();
  set_int("hw.product.chassis_max_fpc_slots", 300);
  EXPECT_EQ(tavix_product_info_get_chassis_max_fpc_slots(), 44);
  EXPECT_EQ(router_max_pfe_per_fpc(), 2);
  EXPECT_FALSE(tavix_product_info_is_virtual_fpc_enabled());
  // Virtual FPCs count as enabled once the EP FPC minimum and maximum are set to 2 and 9.
  set_int("net.ep_fpc_min", 2);
  set_int("net.ep_fpc_max", 9);
  EXPECT_TRUE(tavix_product_info_is_virtual_fpc_enabled());

  use_model(1);
  // On model 1, the simulation value 512 makes the standalone and SI predicates true, and 16 turns
  // the SI one off.
  set_int("hw.product.gilvaseries_simulation", 512);
  EXPECT_TRUE(router_is_qel_calder_standalone());
  EXPECT_TRUE(product_is_gilvaseries_standalone());
  EXPECT_TRUE(product_is_gilvaseries_si());
  set_int("hw.product.gilvaseries_simulation", 16);
  EXPECT_FALSE(product_is_gilvaseries_si());
}

TEST_F(Family, AttributeDrivenSubTypes) {
  // The model169 fixture reads product attributes. Sub type 2 is switching, and 1 is routing and
  // fixed routing. qvt_check_attrib holds for sub type 4 but not for 1. The "lv" asic identity
  // makes model 169 match, and once true the answer is kept even for model 5.
  load("model169", true);
  EXPECT_TRUE(zev_sub_model_is_switching());
  EXPECT_FALSE(zev_sub_model_is_routing());
  EXPECT_TRUE(router_is_yarnaseries());
  EXPECT_EQ(get_product_sub_type(), 2);
  EXPECT_TRUE(qvt_l2ng_capable());
  EXPECT_EQ(product_max_ae_devs(0), 64);
  set_int("hw.product.product_sub_type", 1);
  EXPECT_TRUE(zev_sub_model_is_routing());
  EXPECT_TRUE(zev_sub_model_is_routing_fixed());
  EXPECT_FALSE(qvt_check_attrib());
  set_int("hw.product.product_sub_type", 4);
  EXPECT_TRUE(qvt_check_attrib());
  set_text("hw.product.pvi.config.platform.fwd_asic_identity", "lv");
  EXPECT_FALSE(product_is_brelo_lorvane(5));
  EXPECT_TRUE(product_is_brelo_lorvane(169));
  EXPECT_TRUE(product_is_brelo_lorvane(5)); // cached once true
}

} // namespace
