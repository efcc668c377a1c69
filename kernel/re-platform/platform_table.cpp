// The kernel platform table and halvor's load: the module event handler,
// the four installation routines that fill the table's properties and
// routing-engine operations records in boot order, the miscellaneous
// properties step, and the exported platform_* forwarders.
//
// Boot order: early boot (board identification) -> module load
// (qel_platform_set_properties, qel_platform_prop_init) -> product
// information (qel_platform_set_prodinfo, then the kernel's product-property
// start-up calling qel_product_prop_init) -> miscellaneous properties.
// qel_common_product_prop_init runs at load and again from the product
// initialiser; every step of it is idempotent. The slots stay filled for
// the life of the kernel; unloading changes nothing in the table.
#include <kern/lock.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "product_ids.h"

extern "C" {

// Treats the array as flat inclusive [low, high] pairs, with n counting elements rather than
// pairs. The test i + 1 < n ignores an unpaired last element. Example: v = 165 against ng_family
// fails 75..75, 87..87 and 133..133, then matches 162..168.
static bool in_ranges(int v, const short *pairs, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    if (v >= pairs[i] && v <= pairs[i + 1]) {
      return true;
    }
  }
  return false;
}

// Read as pairs, this covers 75, 87, 133, 162–168, 170–175 and 179. So 169, 176–178 and 180 are
// outside the family.
static const short ng_family[] = {75, 75, 87, 87, 133, 133, 162, 168, 170, 175, 179, 179};
// Pairs cover 162–166, 174–179 and 181. Type 168 and type 180 fall outside.
static const short led_family[] = {162, 166, 174, 179, 181, 181};

// Takes the type as an argument rather than reading qvt_re_type, so callers can test any type.
// Returns 1 or 0.
int qel_is_ng_family(int re_type) {
  return in_ranges(re_type, ng_family, nitems(ng_family));
}
// The NG path is the NG family plus type 180, which ng_family does not contain. Most per-path
// steps below key on this test rather than on the family alone.
int qel_is_ng_path(void) {
  return qel_is_ng_family(qvt_re_type) || qvt_re_type == 180;
}
// Matches 167, 168 and 170–173 unconditionally. Type 180 matches only when the forwarding-chipset
// test returns nonzero. Example: 169 gives 0, and 180 on another chipset gives 0.
int qel_is_token_family(void) {
  int t = qvt_re_type;
  return t == 167 || t == 168 || (t >= 170 && t <= 173) ||
         (t == 180 && qel_fwding_chipset_lorvane());
}
// Unlike qel_is_ng_family, this always tests the current routing-engine type.
static int is_led_family(void) {
  return in_ranges(qvt_re_type, led_family, nitems(led_family));
}

// Fills the nine mastership slots of the operations record. Both qel_platform_prop_init and
// qel_common_product_prop_init call it, and installing the same functions again leaves the slots
// as they were.
static void install_mastership_ops(struct qpf_rec *ops) {
  QPF_HOOK(ops, QPF_R_MASTERSHIP_INIT, qel_platform_mastership_init);
  QPF_HOOK(ops, QPF_R_BECOME_MASTER, qel_platform_become_master);
  QPF_HOOK(ops, QPF_R_BECOME_BACKUP, qel_platform_become_backup);
  QPF_HOOK(ops, QPF_R_SYSCTL_MASTERSHIP, qel_platform_sysctl_mastership);
  QPF_HOOK(ops, QPF_R_MASTER_ALIVE_INTERVAL, qel_platform_master_alive_interval);
  QPF_HOOK(ops, QPF_R_ORE_POLL_TIMEOUT, qel_mastership_ore_poll_timeout);
  QPF_HOOK(ops, QPF_R_RELINQUISH_MASTER, qel_platform_relinquish_master);
  QPF_HOOK(ops, QPF_R_BOOT_MASTERSHIP_RELINQUISH, qel_platform_boot_mastership_relinquish);
  QPF_HOOK(ops, QPF_R_MASTERSHIP_REFRESH_WORK, qel_platform_mastership_refresh_work);
}

// qel_product_prop_init installs this and cfeb_nmi into the operations record. Both return 0 and
// do nothing else.
int scb_restart(void) {
  return 0;
}
int cfeb_nmi(void) {
  return 0;
}

// First step of the module load, before qel_platform_prop_init. Several values written here are
// rewritten later in the same load: the minimum MTU, byte 149, FLAGS1 bit 0x400 and operations
// flag 0x2. So the final state comes from the later steps.
int qel_platform_set_properties(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();

  // qel_common_product_prop_init later sets or clears this same bit from the inline_qflow sysctl,
  // and that runs within this load.
  qpf_clr8(ops, QPF_R_FLAGS, 0x2);
  // This choice follows the zev product. The common initialiser later rewrites the same bit from
  // the modular test.
  if (qel_is_zev_product()) {
    qpf_clr32(p, QPF_P_FLAGS1, 0x400);
  } else {
    qpf_or32(p, QPF_P_FLAGS1, 0x400);
  }
  QPF_HOOK(p, QPF_P_UPDATE_AUTONEG_VARIABLES, qel_update_autoneg_variables);
  qpf_or32(p, QPF_P_FLAGS0, 0x1000000);
  qpf_clr8(ops, QPF_R_FLAGS, 0x1);
  qpf_or32(p, QPF_P_FLAGS1, 0x1000 | 0x10000 | 0x800);
  qpf_set32(p, QPF_P_MIN_MTU, 1280);
  qpf_set8(p, QPF_P_BYTE_149, 5);
  qpf_set8(p, QPF_P_BYTE_148, 1);
  qpf_ptr_set(p, QPF_P_RSVD_NH_OFFSET_TBL, af_reserved_nh_offset_table,
              "af_reserved_nh_offset_table");
  qpf_set32(p, QPF_P_RSVD_NH_OFFSET_ROWS, AF_RESERVED_NH_OFFSETS);
  qpf_set8(p, QPF_P_BYTE_110, 1);
  // Stored as 0 or 1. qel_platform_set_prodinfo recomputes it the same way.
  is_gilvaseries_ng = qel_is_ng_family(qvt_re_type) ? 1 : 0;
  // Off the NG path the path kind is 1 and the NG word in the operations record is 0. On the NG
  // path the common initialiser later sets the path kind to 2.
  if (!qel_is_ng_path()) {
    qpf_set8(p, QPF_P_PATH_KIND, 1);
    qpf_set32(ops, QPF_R_NG, 0);
  } else {
    qpf_or32(p, QPF_P_FLAGS0, 0x8000);
    // qel_platform_prop_init runs right after this at load and writes 5 to this byte for every
    // type.
    qpf_set8(p, QPF_P_BYTE_149, 7);
    qpf_set32(ops, QPF_R_NG, 1);
    qpf_or32(p, QPF_P_FLAGS1, 0x4);
    QPF_HOOK(p, QPF_P_TTP_SELECT_PLANE, platform_if_pfe_ttp_select_plane);
    QPF_HOOK(p, QPF_P_DDOS_INIT_POLICER_VALUES, qel_ddos_init_policer_values);
    qpf_or32(p, QPF_P_FLAGS0, 0x1000);
  }
  QPF_HOOK(p, QPF_P_IS_IFL_PRIVATE, qel_is_ifl_private);
  qpf_set32(p, QPF_P_LIMIT_A, 75000);
  qpf_set32(p, QPF_P_LIMIT_B, 75000);
  return 0;
}

// Second load step. It runs the common initialiser, which also installs the hook the kernel uses
// to call qel_product_prop_init later. It then installs the fixed MAC-extraction form, points
// this_re's board operations at this module, installs the mastership slots and does the per-family
// DMA setup.
int qel_platform_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();

  if (zev_mode && qvt_re_vm_mode()) {
    printf("Initializing Kernel PVIDB.\n");
  }
  printf("Initializing QEL  platform properties ..\n");
  qel_common_product_prop_init();
  qpf_clr8(ops, QPF_R_FLAGS, 0x2);
  qpf_clr8(ops, QPF_R_FLAGS, 0x1);
  // The function is cast through void (*)(void) to the generic hook type. The name string travels
  // with it. qel_platform_set_re_misc_properties later replaces this with the board form.
  qpf_hook_set(p, QPF_P_EXTRACT_MAC,
               (qpf_fn_t)(void (*)(void))qel_virtual_bme_extract_mac_addr_fixed,
               "qel_virtual_bme_extract_mac_addr (fixed form)");
  qpf_or8(p, QPF_P_FLAGS_202, 0x2);
  // With no this_re the board-operation pointers are left untouched. The same functions still
  // reach the operations record through the common initialiser.
  if (this_re != NULL) {
    this_re->cookie_read = platform_cookie_read;
    this_re->is_in_bootmask = platform_is_in_bootmask;
    this_re->set_prodinfo = qel_platform_set_prodinfo;
    this_re->set_re_misc_properties = qel_platform_set_re_misc_properties;
    this_re->get_dev_name = get_bcm_dev_name;
  }
  install_mastership_ops(ops);
  qpf_set32(p, QPF_P_MIN_MTU, 1280);
  qpf_set8(p, QPF_P_BYTE_149, 5);
  qpf_set8(p, QPF_P_BYTE_148, 1);
  // dma starts at -1 so that types with no DMA setup skip the report below. LED-family types pass
  // 1 to gilva_dma_setup and type 168 passes 0. Type 180 gets the flag and a hook but no DMA
  // setup.
  int dma = -1;
  if (is_led_family()) {
    qpf_or32(p, QPF_P_FLAGS0, 0x4000);
    dma = gilva_dma_setup(1);
  } else if (qvt_re_type == 168) {
    qpf_or32(p, QPF_P_FLAGS0, 0x4000);
    dma = gilva_dma_setup(0);
  } else if (qvt_re_type == 180) {
    qpf_or32(p, QPF_P_FLAGS0, 0x4000);
    QPF_HOOK(p, QPF_P_IS_VTNET4_PUBLIC, qel_is_vtnet4_public);
  }
  // Only a positive result is reported, and the function returns 0 either way, so the load never
  // fails on DMA setup.
  if (dma > 0) {
    printf("DMA setup error %s \n", "qel_platform_prop_init");
  }
  return 0;
}

// Runs at load and again from qel_product_prop_init. Its inputs are read fresh each time: the
// sysctl, the modular test, PVI values and the environment. If qel_zev_set_prod_info arrived in
// between, the second run can settle FLAGS1 bit 0x400 differently from the first.
int qel_common_product_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();
  int t = qvt_re_type;
  int ng_path = qel_is_ng_path();

  // This hook is how the kernel's product-property start-up reaches qel_product_prop_init, which
  // then calls this function a second time.
  QPF_HOOK(qpf_top(), QPF_TOP_PROD_PROP_INIT, qel_product_prop_init);
  // A missing sysctl reads as 0, so the bit is cleared.
  if (kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.inline_qflow_supported") != 0) {
    qpf_or8(ops, QPF_R_FLAGS, 0x2);
  } else {
    qpf_clr8(ops, QPF_R_FLAGS, 0x2);
  }
  qpf_clr8(ops, QPF_R_FLAGS, 0x1);
  // Types outside 162–166 and 174–181 lose FLAGS0 bit 0x1000. Example: type 87 is in the NG
  // family, but it is outside these ranges, so the bit that qel_platform_set_properties set for it
  // is cleared here.
  if (!((t >= 162 && t <= 166) || (t >= 174 && t <= 181))) {
    qpf_clr32(p, QPF_P_FLAGS0, 0x1000);
  }
  qpf_clr32(p, QPF_P_FLAGS0, 0x2000);
  if (dc_zev_is_modular_platform()) {
    qpf_clr32(p, QPF_P_FLAGS1, 0x400);
  } else {
    qpf_or32(p, QPF_P_FLAGS1, 0x400);
  }
  qpf_or32(p, QPF_P_FLAGS1, 0x800000);
  QPF_HOOK(ops, QPF_R_SET_PRODINFO, qel_platform_set_prodinfo);
  QPF_HOOK(ops, QPF_R_IS_IN_BOOTMASK, platform_is_in_bootmask);
  QPF_HOOK(ops, QPF_R_COOKIE_READ, platform_cookie_read);
  QPF_HOOK(ops, QPF_R_SET_RE_MISC_PROPERTIES, qel_platform_set_re_misc_properties);
  install_mastership_ops(ops);
  qpf_or8(p, QPF_P_FLAGS_202, 0x1);
  qpf_or32(p, QPF_P_FLAGS0, 0x40 | 0x80);
  QPF_HOOK(p, QPF_P_IFL_ALLOC, platform_ifl_alloc);
  QPF_HOOK(p, QPF_P_IFL_FREE, platform_ifl_free);
  if (qel_is_ng_family(t)) {
    qpf_or8(p, QPF_P_FLAGS_218, 0x10);
  }
  // For 174 and 175 this comes after 0x2000 was cleared above, so both bits end up set on those
  // types.
  if (t == 174 || t == 175) {
    qpf_or32(p, QPF_P_FLAGS0, 0x1000 | 0x2000);
    qpf_or32(p, QPF_P_FLAGS1, 0x8000);
  }
  if (ng_path) {
    qpf_or32(p, QPF_P_FLAGS0, 0x400);
    qpf_or8(p, QPF_P_PLATFORM_BITS, 0x10);
    qpf_or16(p, QPF_P_FLAGS2, 0x8);
    QPF_HOOK(p, QPF_P_IRB_BRIDGE_COMP_NH, get_irb_bridge_comp_nh);
    QPF_HOOK(p, QPF_P_STOP_SND_L3MC_NH, es_stop_snd_l3mc_nh_to_pfe);
    qpf_set8(p, QPF_P_PATH_KIND, 2);
    QPF_HOOK(p, QPF_P_VC_REINIT_IF, qel_vc_reinit_if);
    QPF_HOOK(ops, QPF_R_UPDATE_SYSTEM_STATE, qel_platform_update_system_state_default);
    qpf_or16(p, QPF_P_FLAGS_208, 0x40);
    qpf_or8(p, QPF_P_FLAGS_211, 0x1);
    vpls_user_learning_on = 1;
    vpls_hw_mac_learning_on = 1;
    qpf_or32(p, QPF_P_FLAGS0, 0x20 | 0x10000000);
    QPF_HOOK(p, QPF_P_ALLOW_SUBUNIT_HIORDER, qel_allow_subunit_hiorder);
    qpf_or16(p, QPF_P_FLAGS_208, 0x100);
    qpf_set8(p, QPF_P_NG_BYTE, 1);
    qpf_or32(p, QPF_P_FLAGS1, 0x200000);
    // Both variables start at 0, so an unset environment variable leaves the feature enabled. The
    // marker also needs the PROP_FLAGS_NEXT byte to be zero.
    if (t == 180) {
      int disable = 0;
      getenv_int("net.ifs_marker_feature_disable", &disable);
      ifs_marker_enabled = (disable == 0 && qpf_get8(p, QPF_P_PROP_FLAGS_NEXT) == 0) ? 1 : 0;
      int nhack_disable = 0;
      getenv_int("net.nhack_infra_disable", &nhack_disable);
      nhack_infra_enabled = nhack_disable == 0 ? 1 : 0;
    }
  }
  // For type 180 this follows the chipset test. The derived-token hooks set here may be replaced
  // further down for type 180.
  if (qel_is_token_family()) {
    QPF_HOOK(p, QPF_P_NH_TOKEN_DESTROY, lrvn_qpf_nh_token_destroy);
    QPF_HOOK(p, QPF_P_NH_TOKEN_INIT, lrvn_qpf_nh_token_init);
    QPF_HOOK(p, QPF_P_TOKEN_LIM_CHECK, lrvn_qpf_token_lim_check);
    QPF_HOOK(p, QPF_P_NH_TOKEN_CHANGE, lrvn_qpf_nh_token_change);
    QPF_HOOK(p, QPF_P_DERIVED_TOKEN_ALLOC, lrvn_derived_token_alloc);
    QPF_HOOK(p, QPF_P_DERIVED_TOKEN_FREE, lrvn_derived_token_free);
    QPF_HOOK(p, QPF_P_DERIVED_TOKEN_RELEASE, lrvn_derived_token_release);
    QPF_HOOK(p, QPF_P_DERIVED_TOKEN_NEED_CHANGE, lrvn_derived_token_need_change);
    QPF_HOOK(p, QPF_P_IFBD_TOKEN_ALLOC, lrvn_qpf_ifbd_token_alloc);
    QPF_HOOK(p, QPF_P_IFBD_TOKEN_FREE, lrvn_qpf_ifbd_token_free);
    QPF_HOOK(p, QPF_P_NH_L2_TOKEN_ALLOC, lrvn_qpf_nh_l2_token_alloc);
    QPF_HOOK(p, QPF_P_NH_L2_TOKEN_FREE, lrvn_qpf_nh_l2_token_free);
    // Type 180 may override this queue length from PVI below.
    qpf_set16(p, QPF_P_ARP_MAX_QUEUE, 100);
    platf_mcsnoop_family_supported = 1;
    qpf_or8(p, QPF_P_FLAGS_222, 0x8);
  }
  // These types get FLAGS2 bit 0x1 and fixed VPLS queue limits. Type 180 is not listed; its bit
  // and limits come from PVI in the block below.
  switch (t) {
  case 157:
  case 158:
  case 160:
  case 162:
  case 163:
  case 164:
  case 165:
  case 166:
  case 168:
  case 176:
  case 203:
  case 204:
    qpf_or16(p, QPF_P_FLAGS2, 0x1);
    qpf_set16(p, QPF_P_VPLSQ_MAXLEN, 1000);
    qpf_set16(p, QPF_P_VPLS_MAX_INTR_PKTS, 500);
    break;
  default:
    break;
  }
  // Unlike qel_is_token_family, this includes type 180 whatever its chipset.
  if (t == 167 || t == 168 || (t >= 170 && t <= 173) || t == 180) {
    QPF_HOOK(p, QPF_P_TTP_APPEND_OUTPUT_IFL, qel_ttp_append_output_ifl);
  }
  // pvidb_get_value returns 0 when the key is found. On a miss the earlier value stays, except for
  // the non-local-IP bit and the CBF maximum, which fall back to 0.
  if (t == 180) {
    int v;
    // Read as a single byte, so any nonzero byte sets the flag.
    uint8_t b = 0;
    if (pvidb_get_value("hw.product.pvi.config.platform.brelo6k_arp_max_queue_packet", &v,
                        sizeof(v)) == 0) {
      qpf_set16(p, QPF_P_ARP_MAX_QUEUE, (uint16_t)v);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.qpfnet_supports_non_local_ip", &b, 1) !=
        0) {
      b = 0;
    }
    if (b) {
      qpf_or16(p, QPF_P_FLAGS2, 0x1);
    } else {
      qpf_clr16(p, QPF_P_FLAGS2, 0x1);
    }
    // v is reused, so it is reset here so that a failed read yields 0. Values are cut to 16 bits;
    // example: 70000 is stored as 4464.
    v = 0;
    if (pvidb_get_value("hw.product.pvi.config.platform.qpfnet_cbf_nh_max", &v, sizeof(v)) != 0) {
      v = 0;
    }
    qpf_set16(p, QPF_P_CBF_NH_MAX, (uint16_t)v);
    if (pvidb_get_value("hw.product.pvi.config.platform.vplsq_maxlen", &v, sizeof(v)) == 0) {
      qpf_set16(p, QPF_P_VPLSQ_MAXLEN, (uint16_t)v);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.vpls_max_intr_pkts", &v, sizeof(v)) == 0) {
      qpf_set16(p, QPF_P_VPLS_MAX_INTR_PKTS, (uint16_t)v);
    }
    // Only a found, nonzero value switches these hooks. Because this runs after the token-family
    // block, these writes win over the ones made there.
    if (pvidb_get_value("hw.product.pvi.config.platform.brcm_derived_tok", &v, sizeof(v)) == 0 &&
        v != 0) {
      QPF_HOOK(p, QPF_P_DERIVED_TOKEN_ALLOC, qel_ng_derived_token_alloc);
      QPF_HOOK(p, QPF_P_DERIVED_TOKEN_FREE, qel_ng_derived_token_free);
      QPF_HOOK(p, QPF_P_DERIVED_TOKEN_RELEASE, qel_ng_derived_token_release);
      QPF_HOOK(p, QPF_P_DERIVED_TOKEN_NEED_CHANGE, qel_ng_derived_token_need_change);
    }
    // Only bit 0 of the value decides the flag. A miss leaves the flag as it was.
    if (pvidb_get_value("hw.product.pvi.config.platform.vrrp_ifl_based_mac_supported", &v,
                        sizeof(v)) == 0) {
      if (v & 1) {
        qpf_or8(p, QPF_P_FLAGS_222, 0x2);
      } else {
        qpf_clr8(p, QPF_P_FLAGS_222, 0x2);
      }
    }
  }
  // These types never enter the type-180 block, so they get this bit unconditionally.
  if (t == 167 || t == 168 || (t >= 170 && t <= 173)) {
    qpf_or8(p, QPF_P_FLAGS_222, 0x2);
  }
  return 0;
}

// Index-table size from a bit count: 2^bits - 2, or the default for 0.
// A count the 32-bit slot cannot hold (or a negative one) also takes the
// default rather than shifting out of range.
static uint32_t itable_size(int bits, uint32_t dflt) {
  if (bits <= 0 || bits > 31) {
    return dflt;
  }
  // Example: bits = 17 gives 131072 - 2 = 131070, the RNH default. Bits = 14 gives 16384 - 2 =
  // 16382, the IFL default.
  return (uint32_t)((1u << bits) - 2);
}

// The kernel's product-property start-up calls this through the hook installed by the common
// initialiser. It reruns that initialiser, picks the qel_ae_init argument by product, installs the
// product hooks and applies the per-type settings.
int qel_product_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();
  int t = qvt_re_type, product = qvt_product_type;

  printf("Initializing product: %d ..\n", product);
  qel_common_product_prop_init();
  if (product == tavix::pinfo::kModelGilva1040) {
    qel_ae_init(1);
  } else if (product == tavix::pinfo::kModelCalder940) {
    // For this model, simulation type 32 gives qel_ae_init(1) and the listed values give 0. Any
    // other value, including 0, skips qel_ae_init.
    switch (qvt_simulation_type) {
    case 32:
      qel_ae_init(1);
      break;
    case 2:
    case 4:
    case 128:
    case 256:
    case 512:
    case 1024:
    case 2048:
      qel_ae_init(0);
      break;
    default:
      break;
    }
  } else {
    qel_ae_init(0);
  }
  qpf_set8(p, QPF_P_BYTE_106, 0);
  qpf_set8(p, QPF_P_BYTE_107, 0);
  QPF_HOOK(p, QPF_P_SET_IFACE_ATTRIBUTES, qel_set_iface_attributes);
  QPF_HOOK(p, QPF_P_HANDLES_IFD_QSTATS, qel_handles_ifd_qstats);
  QPF_HOOK(p, QPF_P_IFD_GENERIC_QSTATS_NEEDED, qel_ifd_generic_qstats_needed);
  QPF_HOOK(p, QPF_P_IFL_GENERIC_QSTATS_NEEDED, qel_ifl_generic_qstats_needed);
  QPF_HOOK(p, QPF_P_TNP_SRC_ADDR, qel_tnp_src_addr);
  QPF_HOOK(p, QPF_P_PARSE_CMSG_TO_PACKET_TAG, qel_parse_cmsg_to_packet_tag);
  QPF_HOOK(p, QPF_P_PEER_GET_ACTIVE_ADDR, qel_peer_get_active_addr);
  qpf_hook_clear(p, QPF_P_HOOK_304);
  QPF_HOOK(ops, QPF_R_SCB_RESTART, scb_restart);
  QPF_HOOK(ops, QPF_R_CFEB_NMI, cfeb_nmi);
  qpf_or16(p, QPF_P_FLAGS_208, 0x8);
  qpf_clr32(p, QPF_P_FLAGS0, 0x400000);
  // Token-family types keep whatever value this bit already has.
  if (!qel_is_token_family()) {
    qpf_clr32(p, QPF_P_FLAGS0, 0x200000);
  }
  // Modular type 180 gets 95. Any other NG-path type, including non-modular 180, gets 120. All
  // remaining types keep the current timeout.
  if (t == 180 && dc_zev_is_modular_platform()) {
    pfe_set_reconnect_timout(95);
  } else if (qel_is_ng_path()) {
    pfe_set_reconnect_timout(120);
  }
  if (t == 174 || t == 175) {
    qpf_or8(p, QPF_P_FLAGS_769, 0x1);
  }
  if (tavix::pinfo::in_products(product, tavix::pinfo::kUserspaceStatsModels)) {
    qvt_set_userspace_stats();
  }
  if (is_led_family()) {
    QPF_HOOK(p, QPF_P_SET_MGMT_STATUS_LED, qel_set_mgmt_status_led);
  }
  if (product == tavix::pinfo::kModelGilva1040) {
    qpf_set32(p, QPF_P_LIMIT_160, 65536);
  }
  // Type 180 runs without a status-LED hook whatever the slot held before.
  if (t == 180) {
    QPF_HOOK(p, QPF_P_REG_CHECK, em_kelvo_reg_check);
    QPF_HOOK(p, QPF_P_PREFIX_MODIFY, em_prefix_modify);
    qpf_hook_clear(p, QPF_P_SET_MGMT_STATUS_LED);
    if (qvt_re_vm_mode()) {
      qpf_set8(p, QPF_P_VM_MODE, 1);
    }
  }
  // Runs after the common initialiser has installed the token hooks.
  if (qel_is_token_family()) {
    lrvn_tok_init();
  }
  // The sysctl supplies the bit count and an environment value, when set, replaces it. A count of
  // 0 or one outside 1–31 takes the default size.
  if (t == 180) {
    int rnh = kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.max_rnh_bits_supported");
    int ifl = kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.max_ifl_bits_supported");
    getenv_int("net.rnh_itable_max_bits", &rnh);
    getenv_int("net.ifl_itable_max_bits", &ifl);
    qpf_set32(p, QPF_P_RNH_ITABLE_SIZE, itable_size(rnh, 131070));
    qpf_set32(p, QPF_P_IFL_ITABLE_SIZE, itable_size(ifl, 16382));
  }
  return 0;
}

// Runs from the miscellaneous-properties start-up step, which holds the
// network lock (write) around the board operation.
void qel_platform_set_re_misc_properties(void) {
  // The miscellaneous step holds the network lock for writing. This asserts that, because the
  // table and mfilter_idx_bmap are changed here.
  NET_QLOCK_WASSERT();
  struct qpf_rec *p = qpf_props();
  int ng_path = qel_is_ng_path();

  if (this_re != NULL && this_re->set_group != NULL) {
    this_re->set_group(8, 9, 3, 0);
  }
  QPF_HOOK(p, QPF_P_IFL_SET_GLOBAL_L2_ID, qel_ifl_set_global_l2_id);
  qpf_or32(p, QPF_P_FLAGS0, 0x1000000);
  qpf_or32(p, QPF_P_FLAGS1, 0x10000000 | 0x40000);
  QPF_HOOK(p, QPF_P_ISSU_PEER_TCP_KEEPCOUNT, qel_issu_peer_tcp_keepcount);
  qpf_or32(p, QPF_P_FLAGS1, 0x1000000 | 0x2000000 | 0x4000000);
  // Replaces the fixed form installed by qel_platform_prop_init with the board form.
  qpf_hook_set(p, QPF_P_EXTRACT_MAC,
               (qpf_fn_t)(void (*)(void))qel_virtual_bme_extract_mac_addr_board,
               "qel_virtual_bme_extract_mac_addr (board form)");
  QPF_HOOK(p, QPF_P_EXTRACT_MTU, qel_virtual_bme_extract_mtu);
  qpf_or16(p, QPF_P_FLAGS2, 0x40);
  qpf_or32(p, QPF_P_FLAGS1, 0x20);
  if_pic_iri_enable(1, 1);
  if (!ng_path) {
    QPF_HOOK(p, QPF_P_SPEC_IFL_CONFIG, if_pfe_qel_spec_ifl_config);
    // The vector is created only when absent, so a second call reuses it. The reserved bits are
    // then set again on that same vector.
    if (mfilter_idx_bmap == NULL) {
      mfilter_idx_bmap = bv_create(0, 1);
      if (mfilter_idx_bmap == NULL) {
        panic("Could not create mfilter id bitmap\n");
      }
    }
    // The three top indices are reserved; a vector that cannot grow to
    // hold them would hand them out, so that is as fatal as no vector.
    if (bv_set_bit(mfilter_idx_bmap, 32767) != 0 || bv_set_bit(mfilter_idx_bmap, 32766) != 0 ||
        bv_set_bit(mfilter_idx_bmap, 32765) != 0) {
      panic("Could not create mfilter id bitmap\n");
    }
  }
  // Fixed limit for delayed next-hop unreferences on every type.
  rt_nh_max_delayed_unrefs = 80000;
  qpf_or32(p, QPF_P_FLAGS0, 0x1000000);
  QPF_HOOK(p, QPF_P_IRI_IPV4_LOCAL_ADDR, qel_get_iri_ipv4_local_addr);
  QPF_HOOK(p, QPF_P_IRI_IPV4_CHASSIS_SERVER, qel_get_iri_ipv4_chassis_server);
  // The NG path uses the _ng local-address test and marks NG_PATH. The other path installs the TTP
  // lookup hooks instead.
  if (ng_path) {
    QPF_HOOK(p, QPF_P_IRI_IPV4_ADDR_IS_LOCAL, qel_iri_ipv4_addr_is_local_ng);
    qpf_set32(p, QPF_P_NG_PATH, 1);
    qpf_or16(p, QPF_P_FLAGS_208, 0x20);
  } else {
    QPF_HOOK(p, QPF_P_IRI_IPV4_ADDR_IS_LOCAL, qel_iri_ipv4_addr_is_local);
    QPF_HOOK(p, QPF_P_TTP_IP_RTB_ID, qel_get_ttp_ip_rtb_id);
    QPF_HOOK(p, QPF_P_TTP_IP_RT_LOOKUP_TYPE, qel_ttp_ip_rt_lookup_type);
  }
  // A hostname failure is only logged, and the remaining steps still run.
  if (qvt_sethostname(tnp_chassis_id, qvt_re_slotid) != 0) {
    log(LOG_ERR, "Unable to set TAVIX hostname for chassis %d, RE %d\n", tnp_chassis_id,
        qvt_re_slotid);
  }
  if (this_re != NULL && this_re->interface_setup != NULL) {
    this_re->interface_setup();
  }
  tnp_set_dev_id_mac_addr_base(0x2000000);
}

// ---- module ----

int halvor_handler(module_t mod, int event, void *arg) {
  (void)mod;
  (void)arg;
  // Load runs set_properties before prop_init, so wherever both write a slot, prop_init's value
  // wins. Any other event is refused with EOPNOTSUPP.
  switch (event) {
  case MOD_LOAD:
    qel_platform_set_properties();
    qel_platform_prop_init();
    return 0;
  case MOD_UNLOAD:
    return 0;
  default:
    return EOPNOTSUPP;
  }
}

static moduledata_t halvor_mod = {"halvor", halvor_handler, NULL};
// SI_ORDER_FIRST places this ahead of mch's SI_ORDER_MIDDLE within the same driver subsystem.
DECLARE_MODULE(halvor, halvor_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
MODULE_VERSION(halvor, 1);
MODULE_DEPEND(halvor, kernel, 1100510, 1100510, 1199999);
MODULE_DEPEND(halvor, netstack, 1, 1, 1);
MODULE_DEPEND(halvor, pvi_db, 1, 1, 1);
MODULE_DEPEND(halvor, kalmet, 1, 1, 1);

// ---- exported forwarders ----

void platform_set_prodinfo(void) {
  qel_platform_set_prodinfo();
}
void platform_set_re_misc_properties(void) {
  qel_platform_set_re_misc_properties();
}
int platform_set_properties(void) {
  return qel_platform_set_properties();
}
int platform_prop_init(void) {
  return qel_platform_prop_init();
}
int platform_mastership_init(int product) {
  return qel_platform_mastership_init(product);
}
int platform_become_master(int product) {
  return qel_platform_become_master(product);
}
int platform_become_backup(int product) {
  return qel_platform_become_backup(product);
}
int mastership_ore_poll_timeout(void) {
  return qel_mastership_ore_poll_timeout();
}
int platform_sysctl_mastership(int op) {
  return qel_platform_sysctl_mastership(op);
}
int platform_master_alive_interval(int product, int interval) {
  return qel_platform_master_alive_interval(product, interval);
}
int platform_mastership_refresh_work(int product, void *arg, long now, long last) {
  return qel_platform_mastership_refresh_work(product, arg, now, last);
}
int platform_relinquish_master(int product) {
  return qel_platform_relinquish_master(product);
}
int platform_boot_mastership_relinquish(void) {
  return qel_platform_boot_mastership_relinquish();
}
int platform_early_bootinit(void) {
  return qel_platform_early_bootinit();
}

} // extern "C"
