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
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"

extern "C" {

extern const uint32_t qel_rsvd_nh_offset_tbl[15][2];

// Properties record flag words.
#define W0 0 /* u32 */
#define W1 4 /* u32 */
#define W2 8 /* u16 */
// Routing-engine operations record.
#define REOPS_FLAGS 0
#define REOPS_NG 124

static bool in_ranges(int v, const short *pairs, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    if (v >= pairs[i] && v <= pairs[i + 1]) {
      return true;
    }
  }
  return false;
}

static const short ng_family[] = {75, 75, 87, 87, 133, 133, 162, 168, 170, 175, 179, 179};
static const short led_family[] = {162, 166, 174, 179, 181, 181};

int qel_is_ng_family(int re_type) {
  return in_ranges(re_type, ng_family, nitems(ng_family));
}
int qel_is_ng_path(void) {
  return qel_is_ng_family(qvt_re_type) || qvt_re_type == 180;
}
int qel_is_token_family(void) {
  int t = qvt_re_type;
  return t == 167 || t == 168 || (t >= 170 && t <= 173) ||
         (t == 180 && qel_fwding_chipset_lorvane());
}
static int is_led_family(void) {
  return in_ranges(qvt_re_type, led_family, nitems(led_family));
}

// 4-byte sysctl value; 0 when it cannot be read.
static int sysctl_int_or_zero(const char *name) {
  int v = 0;
  size_t len = sizeof(v);
  if (kernel_sysctlbyname(NULL, name, &v, &len, NULL, 0, NULL, 0) != 0 || len != sizeof(v)) {
    return 0;
  }
  return v;
}

static void install_mastership_ops(struct qpf_rec *ops) {
  QPF_HOOK(ops, 40, qel_platform_mastership_init);
  QPF_HOOK(ops, 44, qel_platform_become_master);
  QPF_HOOK(ops, 48, qel_platform_become_backup);
  QPF_HOOK(ops, 52, qel_platform_sysctl_mastership);
  QPF_HOOK(ops, 56, qel_platform_master_alive_interval);
  QPF_HOOK(ops, 60, qel_mastership_ore_poll_timeout);
  QPF_HOOK(ops, 64, qel_platform_relinquish_master);
  QPF_HOOK(ops, 68, qel_platform_boot_mastership_relinquish);
  QPF_HOOK(ops, 72, qel_platform_mastership_refresh_work);
}

int scb_restart(void) {
  return 0;
}
int cfeb_nmi(void) {
  return 0;
}

int qel_platform_set_properties(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();

  qpf_clr8(ops, REOPS_FLAGS, 0x2);
  if (qel_is_zev_product()) {
    qpf_clr32(p, W1, 0x400);
  } else {
    qpf_or32(p, W1, 0x400);
  }
  QPF_HOOK(p, 324, qel_update_autoneg_variables);
  qpf_or32(p, W0, 0x1000000);
  qpf_clr8(ops, REOPS_FLAGS, 0x1);
  qpf_or32(p, W1, 0x1000 | 0x10000 | 0x800);
  qpf_set32(p, 132, 1280);
  qpf_set8(p, 149, 5);
  qpf_set8(p, 148, 1);
  qpf_ptr_set(p, 140, qel_rsvd_nh_offset_tbl, "qel_rsvd_nh_offset_tbl");
  qpf_set32(p, 144, 15);
  qpf_set8(p, 110, 1);
  is_gilvaseries_ng = qel_is_ng_family(qvt_re_type) ? 1 : 0;
  if (!qel_is_ng_path()) {
    qpf_set8(p, 109, 1);
    qpf_set32(ops, REOPS_NG, 0);
  } else {
    qpf_or32(p, W0, 0x8000);
    qpf_set8(p, 149, 7);
    qpf_set32(ops, REOPS_NG, 1);
    qpf_or32(p, W1, 0x4);
    QPF_HOOK(p, 392, platform_if_pfe_ttp_select_plane);
    QPF_HOOK(p, 780, qel_ddos_init_policer_values);
    qpf_or32(p, W0, 0x1000);
  }
  QPF_HOOK(p, 652, qel_is_ifl_private);
  qpf_set32(p, 20, 75000);
  qpf_set32(p, 44, 75000);
  return 0;
}

int qel_platform_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();

  if (zev_mode && qvt_re_vm_mode()) {
    printf("Initializing Kernel PVIDB.\n");
  }
  printf("Initializing QEL  platform properties ..\n");
  qel_common_product_prop_init();
  qpf_clr8(ops, REOPS_FLAGS, 0x2);
  qpf_clr8(ops, REOPS_FLAGS, 0x1);
  qpf_hook_set(p, 616, (qpf_fn_t)(void (*)(void))qel_virtual_bme_extract_mac_addr_fixed,
               "qel_virtual_bme_extract_mac_addr (fixed form)");
  qpf_or8(p, 202, 0x2);
  if (this_re != NULL) {
    this_re->cookie_read = platform_cookie_read;
    this_re->is_in_bootmask = platform_is_in_bootmask;
    this_re->set_prodinfo = qel_platform_set_prodinfo;
    this_re->set_re_misc_properties = qel_platform_set_re_misc_properties;
    this_re->get_dev_name = get_bcm_dev_name;
  }
  install_mastership_ops(ops);
  qpf_set32(p, 132, 1280);
  qpf_set8(p, 149, 5);
  qpf_set8(p, 148, 1);
  int dma = -1;
  if (is_led_family()) {
    qpf_or32(p, W0, 0x4000);
    dma = gilva_dma_setup(1);
  } else if (qvt_re_type == 168) {
    qpf_or32(p, W0, 0x4000);
    dma = gilva_dma_setup(0);
  } else if (qvt_re_type == 180) {
    qpf_or32(p, W0, 0x4000);
    QPF_HOOK(p, 860, qel_is_vtnet4_public);
  }
  if (dma > 0) {
    printf("DMA setup error %s \n", "qel_platform_prop_init");
  }
  return 0;
}

int qel_common_product_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();
  int t = qvt_re_type;
  int ng_path = qel_is_ng_path();

  QPF_HOOK(qpf_top(), QPF_TOP_PROD_PROP_INIT, qel_product_prop_init);
  if (sysctl_int_or_zero("hw.product.pvi.config.platform.inline_qflow_supported") != 0) {
    qpf_or8(ops, REOPS_FLAGS, 0x2);
  } else {
    qpf_clr8(ops, REOPS_FLAGS, 0x2);
  }
  qpf_clr8(ops, REOPS_FLAGS, 0x1);
  if (!((t >= 162 && t <= 166) || (t >= 174 && t <= 181))) {
    qpf_clr32(p, W0, 0x1000);
  }
  qpf_clr32(p, W0, 0x2000);
  if (dc_zev_is_modular_platform()) {
    qpf_clr32(p, W1, 0x400);
  } else {
    qpf_or32(p, W1, 0x400);
  }
  qpf_or32(p, W1, 0x800000);
  QPF_HOOK(ops, 20, qel_platform_set_prodinfo);
  QPF_HOOK(ops, 24, platform_is_in_bootmask);
  QPF_HOOK(ops, 28, platform_cookie_read);
  QPF_HOOK(ops, 32, qel_platform_set_re_misc_properties);
  install_mastership_ops(ops);
  qpf_or8(p, 202, 0x1);
  qpf_or32(p, W0, 0x40 | 0x80);
  QPF_HOOK(p, 348, platform_ifl_alloc);
  QPF_HOOK(p, 352, platform_ifl_free);
  if (qel_is_ng_family(t)) {
    qpf_or8(p, 218, 0x10);
  }
  if (t == 174 || t == 175) {
    qpf_or32(p, W0, 0x1000 | 0x2000);
    qpf_or32(p, W1, 0x8000);
  }
  if (ng_path) {
    qpf_or32(p, W0, 0x400);
    qpf_or8(p, 628, 0x10);
    qpf_or16(p, W2, 0x8);
    QPF_HOOK(p, 712, get_irb_bridge_comp_nh);
    QPF_HOOK(p, 716, es_stop_snd_l3mc_nh_to_pfe);
    qpf_set8(p, 109, 2);
    QPF_HOOK(p, 632, qel_vc_reinit_if);
    QPF_HOOK(ops, 108, qel_platform_update_system_state_default);
    qpf_or16(p, 208, 0x40);
    qpf_or8(p, 211, 0x1);
    vpls_user_learning_on = 1;
    vpls_hw_mac_learning_on = 1;
    qpf_or32(p, W0, 0x20 | 0x10000000);
    QPF_HOOK(p, 664, qel_allow_subunit_hiorder);
    qpf_or16(p, 208, 0x100);
    qpf_set8(p, 198, 1);
    qpf_or32(p, W1, 0x200000);
    if (t == 180) {
      int disable = 0;
      getenv_int("net.ifs_marker_feature_disable", &disable);
      ifs_marker_enabled = (disable == 0 && qpf_get8(p, 105) == 0) ? 1 : 0;
      int nhack_disable = 0;
      getenv_int("net.nhack_infra_disable", &nhack_disable);
      nhack_infra_enabled = nhack_disable == 0 ? 1 : 0;
    }
  }
  if (qel_is_token_family()) {
    QPF_HOOK(p, 548, lrvn_qpf_nh_token_destroy);
    QPF_HOOK(p, 552, lrvn_qpf_nh_token_init);
    QPF_HOOK(p, 556, lrvn_qpf_token_lim_check);
    QPF_HOOK(p, 568, lrvn_qpf_nh_token_change);
    QPF_HOOK(p, 576, lrvn_derived_token_alloc);
    QPF_HOOK(p, 580, lrvn_derived_token_free);
    QPF_HOOK(p, 584, lrvn_derived_token_release);
    QPF_HOOK(p, 588, lrvn_derived_token_need_change);
    QPF_HOOK(p, 752, lrvn_qpf_ifbd_token_alloc);
    QPF_HOOK(p, 756, lrvn_qpf_ifbd_token_free);
    QPF_HOOK(p, 760, lrvn_qpf_nh_l2_token_alloc);
    QPF_HOOK(p, 764, lrvn_qpf_nh_l2_token_free);
    qpf_set16(p, 212, 100);
    platf_mcsnoop_family_supported = 1;
    qpf_or8(p, 222, 0x8);
  }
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
    qpf_or16(p, W2, 0x1);
    qpf_set16(p, 214, 1000);
    qpf_set16(p, 216, 500);
    break;
  default:
    break;
  }
  if (t == 167 || t == 168 || (t >= 170 && t <= 173) || t == 180) {
    QPF_HOOK(p, 852, qel_ttp_append_output_ifl);
  }
  if (t == 180) {
    int v;
    uint8_t b = 0;
    if (pvidb_get_value("hw.product.pvi.config.platform.brelo6k_arp_max_queue_packet", &v,
                        sizeof(v)) == 0) {
      qpf_set16(p, 212, (uint16_t)v);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.qpfnet_supports_non_local_ip", &b, 1) !=
        0) {
      b = 0;
    }
    if (b) {
      qpf_or16(p, W2, 0x1);
    } else {
      qpf_clr16(p, W2, 0x1);
    }
    v = 0;
    if (pvidb_get_value("hw.product.pvi.config.platform.qpfnet_cbf_nh_max", &v, sizeof(v)) != 0) {
      v = 0;
    }
    qpf_set16(p, 16, (uint16_t)v);
    if (pvidb_get_value("hw.product.pvi.config.platform.vplsq_maxlen", &v, sizeof(v)) == 0) {
      qpf_set16(p, 214, (uint16_t)v);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.vpls_max_intr_pkts", &v, sizeof(v)) == 0) {
      qpf_set16(p, 216, (uint16_t)v);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.brcm_derived_tok", &v, sizeof(v)) == 0 &&
        v != 0) {
      QPF_HOOK(p, 576, qel_ng_derived_token_alloc);
      QPF_HOOK(p, 580, qel_ng_derived_token_free);
      QPF_HOOK(p, 584, qel_ng_derived_token_release);
      QPF_HOOK(p, 588, qel_ng_derived_token_need_change);
    }
    if (pvidb_get_value("hw.product.pvi.config.platform.vrrp_ifl_based_mac_supported", &v,
                        sizeof(v)) == 0) {
      if (v & 1) {
        qpf_or8(p, 222, 0x2);
      } else {
        qpf_clr8(p, 222, 0x2);
      }
    }
  }
  if (t == 167 || t == 168 || (t >= 170 && t <= 173)) {
    qpf_or8(p, 222, 0x2);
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
  return (uint32_t)((1u << bits) - 2);
}

int qel_product_prop_init(void) {
  struct qpf_rec *p = qpf_props(), *ops = qpf_reops();
  int t = qvt_re_type, product = qvt_product_type;

  printf("Initializing product: %d ..\n", product);
  qel_common_product_prop_init();
  if (product == 94) {
    qel_ae_init(1);
  } else if (product == 84) {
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
  qpf_set8(p, 106, 0);
  qpf_set8(p, 107, 0);
  QPF_HOOK(p, 276, qel_set_iface_attributes);
  QPF_HOOK(p, 280, qel_handles_ifd_qstats);
  QPF_HOOK(p, 284, qel_ifd_generic_qstats_needed);
  QPF_HOOK(p, 288, qel_ifl_generic_qstats_needed);
  QPF_HOOK(p, 320, qel_tnp_src_addr);
  QPF_HOOK(p, 248, qel_parse_cmsg_to_packet_tag);
  QPF_HOOK(p, 312, qel_peer_get_active_addr);
  qpf_hook_clear(p, 304);
  QPF_HOOK(ops, 12, scb_restart);
  QPF_HOOK(ops, 16, cfeb_nmi);
  qpf_or16(p, 208, 0x8);
  qpf_clr32(p, W0, 0x400000);
  if (!qel_is_token_family()) {
    qpf_clr32(p, W0, 0x200000);
  }
  if (t == 180 && dc_zev_is_modular_platform()) {
    pfe_set_reconnect_timout(95);
  } else if (qel_is_ng_path()) {
    pfe_set_reconnect_timout(120);
  }
  if (t == 174 || t == 175) {
    qpf_or8(p, 769, 0x1);
  }
  static const short userspace_stats[] = {
      21,  21,  33,  33,  48,  48,  84,  84,  88,  89,  96,  96,  120, 123, 128, 128, 136, 138,
      140, 152, 157, 161, 165, 166, 168, 170, 172, 175, 177, 178, 203, 204, 215, 218, 229, 230};
  if (in_ranges(product, userspace_stats, nitems(userspace_stats))) {
    qvt_set_userspace_stats();
  }
  if (is_led_family()) {
    QPF_HOOK(p, 772, qel_set_mgmt_status_led);
  }
  if (product == 94) {
    qpf_set32(p, 160, 65536);
  }
  if (t == 180) {
    QPF_HOOK(p, 776, em_kelvo_reg_check);
    QPF_HOOK(p, 844, em_prefix_modify);
    qpf_hook_clear(p, 772);
    if (qvt_re_vm_mode()) {
      qpf_set8(p, 15, 1);
    }
  }
  if (qel_is_token_family()) {
    lrvn_tok_init();
  }
  if (t == 180) {
    int rnh = sysctl_int_or_zero("hw.product.pvi.config.platform.max_rnh_bits_supported");
    int ifl = sysctl_int_or_zero("hw.product.pvi.config.platform.max_ifl_bits_supported");
    getenv_int("net.rnh_itable_max_bits", &rnh);
    getenv_int("net.ifl_itable_max_bits", &ifl);
    qpf_set32(p, 88, itable_size(rnh, 131070));
    qpf_set32(p, 80, itable_size(ifl, 16382));
  }
  return 0;
}

void qel_platform_set_re_misc_properties(void) {
  struct qpf_rec *p = qpf_props();
  int ng_path = qel_is_ng_path();

  if (this_re != NULL && this_re->set_group != NULL) {
    this_re->set_group(8, 9, 3, 0);
  }
  QPF_HOOK(p, 396, qel_ifl_set_global_l2_id);
  qpf_or32(p, W0, 0x1000000);
  qpf_or32(p, W1, 0x10000000 | 0x40000);
  QPF_HOOK(p, 864, qel_issu_peer_tcp_keepcount);
  qpf_or32(p, W1, 0x1000000 | 0x2000000 | 0x4000000);
  qpf_hook_set(p, 616, (qpf_fn_t)(void (*)(void))qel_virtual_bme_extract_mac_addr_board,
               "qel_virtual_bme_extract_mac_addr (board form)");
  QPF_HOOK(p, 624, qel_virtual_bme_extract_mtu);
  qpf_or16(p, W2, 0x40);
  qpf_or32(p, W1, 0x20);
  if_pic_iri_enable(1, 1);
  if (!ng_path) {
    QPF_HOOK(p, 344, if_pfe_qel_spec_ifl_config);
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
  rt_nh_max_delayed_unrefs = 80000;
  qpf_or32(p, W0, 0x1000000);
  QPF_HOOK(p, 400, qel_get_iri_ipv4_local_addr);
  QPF_HOOK(p, 404, qel_get_iri_ipv4_chassis_server);
  if (ng_path) {
    QPF_HOOK(p, 408, qel_iri_ipv4_addr_is_local_ng);
    qpf_set32(p, 100, 1);
    qpf_or16(p, 208, 0x20);
  } else {
    QPF_HOOK(p, 408, qel_iri_ipv4_addr_is_local);
    QPF_HOOK(p, 444, qel_get_ttp_ip_rtb_id);
    QPF_HOOK(p, 448, qel_ttp_ip_rt_lookup_type);
  }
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
