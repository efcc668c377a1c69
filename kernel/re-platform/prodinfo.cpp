// Product identification: the product table by routing-engine type and its
// common tail, the virtualised-RE (zev) product information, the identity
// and fabric sysctls, the system-state defaults, the management status LED
// and two small value hooks.
//
// Runs at the kernel's product-information step, after board
// identification has set the routing-engine type; everything here is set
// once per boot and read without locks afterwards.
#include <kern/lock.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "product_ids.h"

extern "C" {

// Filled from the product row. The set_model sysctl can overwrite it, keeping at most 63
// characters.
char product_model[64];
// These stay zero until set_fabric_ids runs or the hw.qel sysctls write them. qel_get_dev_id
// returns qel_dev_id.
static uint32_t qel_ine_id, qel_vqel_id, qel_fwd_dev_id, qel_dev_id;
uint32_t is_gilvaseries_ng;
uint8_t qel_is_ccpc;
uint8_t fwding_chip_is_pe;
// These starting values hold until qel_zev_set_prod_info replaces them; that call keeps the
// current slot counts wherever it is given zeros.
static struct qel_zev_prod_info zev_info = {0, 16, 16};
static int zev_product; // set once the zev product information arrives
uint8_t qel_mac_base[6];
uint32_t qel_mac_count;
static uint8_t system_mac_base[6];
static uint32_t product_category;
char qel_lcd_line[2][16] = {"Brimlet Node   ", "Loading TAVIX  "};
char pvi_model[21];
int is_all_intf_public;
// Null until set from outside this module. qel_set_mgmt_status_led uses op 0 to read a register
// and op 1 to write it.
int (*qel_re_fpga_access)(int op, int reg, uint32_t *value);

// Plain values user space reads and writes; this module reads none of them.
static int re_cpe_connectivity, re_dulp_upgraded, re_pelvo_upgraded, net_sulem_peered;
static char re_hypervisor_ip[128];
static int re_hypervisor_rt_inst = 36736;
static int net_issu_link_failover;
static int qel_pfa_card_present;
static char qel_ccif_server_url[40];
static char qel_fabc_slnum_list[101];
static unsigned int qel_vup_boot_time, qel_rovdf_restart_complete;
static int qel_restart_req, qel_auto_upgrade_enabled, qel_flex_nonflex;
static char qel_auto_upgrade_url[1024];
static int qel_icmp_fwd_ine_id, qel_desig_ine_id, qel_prov_ready, qel_igmp_fwd_ine_id;
static char qel_partition_name[256];
static char qel_device_name[256];
static int qel_planned_oir = -1;
static int product_qel_root, product_vqel_root, product_ine_re;
static int product_fpc_presence_bitmap, product_fpc_power_on_bitmap;
static unsigned int product_fpc_online_bitmap;
static char product_fcf_mac_address[19], product_lcpu_mac_address[19];

// ---- product table ----

enum {
  // Each bit switches one step in qel_platform_set_prodinfo.
  PI_FABRIC = 0x001,    // fabric ids: INE 16, vqel 2, forwarding device 1, device 1
  PI_COPYRNH = 0x002,   // slot 332 already here
  PI_PEER = 0x004,      // slot 656
  PI_VC = 0x008,        // virtual chassis enabled
  PI_SLOTHOST = 0x010,  // slots from the host
  PI_TNPMASTER = 0x020, // TNP master RE := 1
  PI_CCPC = 0x040,      // qel_is_ccpc := 1
  PI_LCD0 = 0x080,      // writes LCD line 0 (and 1)
  PI_LCD1 = 0x100,      // writes LCD line 1
  PI_VIRT = 0x200,      // virtual platform steps
};
// FPC_UNCHANGED keeps the current slot counts. FPC_ZEV takes them from zev_info instead of from
// the row.
#define FPC_UNCHANGED (-1)
#define FPC_ZEV (-2)

struct prod_row {
  int re_type;
  const char *model;
  int product;
  int fpc;
  unsigned int flags;
};

// Searched in order and the first matching re_type wins. An unmatched type uses prod_default.
static const struct prod_row prod_table[] = {
    {73, "gilva2700_48", 80, 16, PI_TNPMASTER},
    {74, "gilva3250_48", 81, 16, 0},
    {77, "brelo4470", 83, 16, PI_COPYRNH | PI_LCD0},
    {82, "brelo2017-i", 93, 16, PI_CCPC | PI_SLOTHOST | PI_COPYRNH},
    {83, "gilva-qvre", 94, FPC_UNCHANGED, 0},
    {87, "brelo4470s", 96, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {131, "brelo4690-16q", 134, 16, PI_COPYRNH | PI_LCD0},
    {132, "brelo4690-i", 135, 16, PI_COPYRNH | PI_LCD0},
    {133, "brelo4690-16qs", 136, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {162, "brelo6230-24q-2p", 165, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {163, "brelo6230-48s-6q", 157, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {164, "brelo6230-48t-6q", 166, 16, PI_COPYRNH | PI_VC | PI_LCD1},
    {165, "brelo6230-96s-8q", 160, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {166, "zelo8310-40f", 158, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {167, "brelo7710", 177, 16, PI_FABRIC | PI_COPYRNH | PI_TNPMASTER},
    {168, "brelo27000-elit", 178, 16, PI_FABRIC | PI_COPYRNH | PI_PEER | PI_VC | PI_LCD1},
    {170, "brelo27040", 172, 4, PI_SLOTHOST | PI_COPYRNH},
    {171, "brelo27080", 173, 8, PI_SLOTHOST | PI_COPYRNH},
    {172, "brelo27160", 174, 16, PI_SLOTHOST | PI_COPYRNH},
    {173, "vbrelo-27000", 175, 16, PI_FABRIC | PI_COPYRNH | PI_PEER | PI_VC},
    {174, "hulmo3370", 203, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {175, "hulmo3390", 204, 16, PI_FABRIC | PI_COPYRNH | PI_VC | PI_LCD1},
    {176, "brelo6230-24q-2pi", 176, 16, PI_COPYRNH | PI_LCD0},
    {177, "brelo6230-24q-2pf", 162, 16, PI_COPYRNH | PI_LCD0},
    {178, "brelo6230-48s-6qf", 163, 16, PI_COPYRNH | PI_LCD0},
    {179, "brelo6230-24q-aa", 168, 16, PI_FABRIC | PI_COPYRNH | PI_PEER | PI_VC},
    {180, "pvi-model", 169, FPC_ZEV, PI_FABRIC | PI_COPYRNH | PI_PEER | PI_VIRT | PI_LCD1},
    {181, "brelo6230-48t-6qf", 164, 16, PI_COPYRNH | PI_LCD0},
};
// Its re_type is never matched. qel_platform_set_prodinfo recognises this row by address to decide
// whether to run the simulation steps.
static const struct prod_row prod_default = {0, "dc_calder", 84, 16, 0};

static void set_fabric_ids(void) {
  qel_ine_id = 16;
  qel_vqel_id = 2;
  qel_fwd_dev_id = 1;
  qel_dev_id = 1;
}

// A nonzero modular sysctl, or failing that the chipset test, marks the chassis modular. Virtual
// chassis is enabled only if zev product information has not yet arrived; a later
// qel_zev_set_prod_info call does not revisit it.
static void virtual_platform_steps(void) {
  int lorvane = model_has_fwding_chipset_lorvane();
  int modular = kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.is_modular_chassis") != 0;
  if (!modular) {
    modular = lorvane;
  }
  if (modular) {
    qpf_or8(qpf_props(), QPF_P_PLATFORM_BITS, 0x8);
    qvt_vc_set_member_presence(1, 0);
    qvt_vc_set_member_valid(1, 0);
    tnp_set_tnp_kalmet_master(0);
  }
  qvt_set_vc_enabled(zev_product ? 0 : 1);
  if (lorvane) {
    fwding_chip_is_pe = 1;
  }
}

// The bits are tested in priority order and only the first match runs. Example: 0x808 takes the
// 0x800 branch, so qel_is_ccpc is left unchanged.
static void simulation_steps(void) {
  int sim = qvt_simulation_type;
  if (sim & (0x80 | 0x200)) {
    set_fabric_ids();
    tnp_master_re = 1;
  } else if (sim & 0x800) {
    set_fabric_ids();
    qvt_set_vc_enabled(1);
  } else if (sim & 0x8) {
    tnp_master_re = qvt_re_slotid == 0 ? 1 : 0;
    qel_is_ccpc = 1;
  }
}

// Linear membership test that returns 1 or 0.
int qel_in_set(int v, const short *set, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (set[i] == v) {
      return 1;
    }
  }
  return 0;
}

// Outside VM mode, these types take their MAC count from eeprom_get_macinfo.
static const short macinfo_re_types[] = {73,  74,  76,  77,  82,  87,  131, 132, 133, 162, 163, 164,
                                         165, 166, 168, 173, 174, 175, 176, 177, 178, 179, 181};

// Runs from the product-information start-up step, which holds the network
// lock (write) around the board operation.
void qel_platform_set_prodinfo(void) {
  // The network lock is asserted because this writes the table and global identity. The order of
  // the steps matters: row flags come first, then the common tail, whose fabric-mode override and
  // slot counts feed qhost_protocol_group_setup.
  NET_QLOCK_WASSERT();
  const struct prod_row *row = &prod_default;
  for (size_t i = 0; i < nitems(prod_table); i++) {
    if (prod_table[i].re_type == qvt_re_type) {
      row = &prod_table[i];
      break;
    }
  }
  struct qpf_rec *props = qpf_props();

  strlcpy(product_model, row->model, sizeof(product_model));
  qvt_product_type = row->product;
  // zev_info is read at this moment, so product information that arrives later does not change
  // these counts.
  if (row->fpc == FPC_ZEV) {
    qvt_chassis_max_fpc_slots = (int)zev_info.zpi_fpc_slots;
    qvt_router_max_fpc_slots = (int)zev_info.zpi_slots2;
  } else if (row->fpc != FPC_UNCHANGED) {
    qvt_chassis_max_fpc_slots = row->fpc;
    qvt_router_max_fpc_slots = row->fpc;
  }
  if (row->flags & PI_TNPMASTER) {
    tnp_master_re = 1;
  }
  if (row->flags & PI_CCPC) {
    qel_is_ccpc = 1;
  }
  // Skipped when no host hook is present. The other RE's slot flips bit 0 of this one; for example
  // 2 pairs with 3.
  if ((row->flags & PI_SLOTHOST) && qhost_get_slot_id != NULL) {
    qvt_re_slotid = qhost_get_slot_id();
    qvt_ore_slotid = qvt_re_slotid ^ 1;
  }
  if (row->flags & PI_FABRIC) {
    set_fabric_ids();
  }
  if (row->flags & PI_COPYRNH) {
    QPF_HOOK(props, QPF_P_COPY_RNH_REQ_HW_ID, qel_copy_rnh_req_hw_id);
  }
  if (row->flags & PI_PEER) {
    QPF_HOOK(props, QPF_P_PFE_PEER_TYPE, qel_pfe_peer_type);
  }
  if (row->flags & PI_VC) {
    qvt_set_vc_enabled(1);
  }
  // Type 132 carries PI_LCD0, so this text is written to the panel below.
  if (row->re_type == 132) {
    strlcpy(qel_lcd_line[0], "BRELO4690-I    ", sizeof(qel_lcd_line[0]));
  }
  if (row->flags & PI_VIRT) {
    virtual_platform_steps();
  }
  if (row == &prod_default) {
    simulation_steps();
  }

  // Common tail.
  is_gilvaseries_ng = qel_is_ng_family(qvt_re_type) ? 1 : 0;
  int ng_path = qel_is_ng_path();
  // NG-path types get the peer-type hook even when their row lacks PI_PEER.
  if (ng_path) {
    QPF_HOOK(props, QPF_P_PFE_PEER_TYPE, qel_pfe_peer_type);
    qpf_or16(props, QPF_P_FLAGS2, 0x100);
  }
  // Fabric mode forces 32 slots for any row, FPC_ZEV rows included, before the group setup reads
  // them.
  if (qvt_vc_get_fabric_mode()) {
    qvt_vc_set_scale(1);
    qvt_vc_set_max_members(32);
    qvt_chassis_max_fpc_slots = 32;
    qvt_router_max_fpc_slots = 32;
  }
  QPF_HOOK(props, QPF_P_EXTENDED_TCP_KEEPCOUNT, qel_extended_tcp_keepcount);
  QPF_HOOK(props, QPF_P_IRI_IPV4_VIRT_ADDR_OP, vup_iri_ipv4_virt_addr_op);
  if (row->flags & PI_LCD0) {
    tor_lcd_write_str(qel_lcd_line[0], 0);
  }
  if (row->flags & (PI_LCD0 | PI_LCD1)) {
    tor_lcd_write_str(qel_lcd_line[1], 1);
  }
  QPF_HOOK(props, QPF_P_COPY_RNH_REQ_HW_ID, qel_copy_rnh_req_hw_id);
  QPF_HOOK(props, QPF_P_IGNORE_NHSA, qel_ignore_nhsa);
  // FLAGS1 bit 0x20000 is cleared for the listed models and set for every other model.
  if (tavix::pinfo::in_products(qvt_product_type, tavix::pinfo::kFlags1Bit17ClearModels)) {
    qpf_clr32(props, QPF_P_FLAGS1, 0x20000);
  } else {
    qpf_or32(props, QPF_P_FLAGS1, 0x20000);
  }
  QPF_HOOK(props, QPF_P_PFEPEER_RECONN_ALLOWED, qel_pfepeer_reconn_allowed);
  if_pic_iri_enable(1, 1);
  qvt_update_system_state1("qel_platform_set_prodinfo");
  // The link-local hint is formatted from qel_mac_base as it stands now, so
  // qel_set_system_mac_address must run first for the hint to carry the system address.
  if (qvt_re_vm_mode()) {
    QPF_HOOK(props, QPF_P_RE_BASE_MAC_ADDR, qel_re_base_mac_addr);
    strlcpy(qvt_re_to_ore_ifd_name, zev_product ? "bme1" : "em3", sizeof(qvt_re_to_ore_ifd_name));
    snprintf(qvt_ipv6_linklocal_hint, sizeof(qvt_ipv6_linklocal_hint),
             "%02x:%02x:%02x:%02x:%02x:%02x", qel_mac_base[0], qel_mac_base[1], qel_mac_base[2],
             qel_mac_base[3], qel_mac_base[4], qel_mac_base[5]);
  } else if (qel_in_set(qvt_re_type, macinfo_re_types, nitems(macinfo_re_types))) {
    // eeprom_get_macinfo in this module returns 0 and writes nothing, so the count becomes 0 on
    // these types.
    qel_mac_count = (uint32_t)eeprom_get_macinfo(qel_mac_base);
  }
  qhost_protocol_group_setup(7, 0, 0, qvt_chassis_max_fpc_slots, qvt_chassis_max_fpc_slots, 0);
  if (!ng_path) {
    pfe_listener_cleanup_stale_peer = 0;
  } else {
    rts_ifstate_log_set(4);
    qvt_set_block_private_ifstate();
    qpf_or8(props, QPF_P_FLAGS_222, 0x4);
  }
}

// Zero slot fields keep the earlier values, while zpi_modular is always copied. Marks the zev
// product, and when modular derives the other RE's slot by flipping bit 0.
int qel_zev_set_prod_info(const struct qel_zev_prod_info *info) {
  if (info->zpi_fpc_slots != 0) {
    zev_info.zpi_fpc_slots = info->zpi_fpc_slots;
  }
  if (info->zpi_slots2 != 0) {
    zev_info.zpi_slots2 = info->zpi_slots2;
  }
  zev_info.zpi_modular = info->zpi_modular;
  zev_product = 1;
  qvt_router_max_pfe_per_fpc = 6;
  if (zev_info.zpi_modular) {
    qvt_set_product_is_zev_modular(1);
    qvt_ore_slotid = qvt_re_slotid ^ 1;
  }
  return 0;
}

uint32_t qel_get_dev_id(void) {
  return qel_dev_id;
}

int dc_zev_is_modular_platform(void) {
  return zev_info.zpi_modular;
}
int qel_is_zev_product(void) {
  return zev_product;
}

// addr must point to at least six bytes.
void qel_set_system_mac_address(const uint8_t *addr, uint32_t count) {
  memcpy(qel_mac_base, addr, sizeof(qel_mac_base));
  qel_mac_count = count;
}

void qel_set_product_category(uint32_t category) {
  product_category = category;
}

// Snapshots the capability words, recomputes them from mastership, chassis role, and failover and
// multichassis state, then passes the snapshot to qvt_trace_caps_change. Indices 11 and 27–30 are
// not written here and keep their values.
int qel_platform_update_system_state_default(void *arg) {
  uint32_t old[nitems(qvt_trace_caps)];
  memcpy(old, qvt_trace_caps, sizeof(old));
  uint32_t *w = qvt_trace_caps;
  // Only the value 1 counts as master. Value 2 is neither master here nor allowed in w[22].
  int m = tnp_master_re == 1;
  int scc = qvt_is_chassis_scc(), sfc = qvt_is_chassis_sfc(), lcc = qvt_is_chassis_lcc();
  // w0 holds for SCC or SFC chassis, chassis id 0, or a PSD id in 1..10.
  int w0 = scc || sfc || tnp_chassis_id == 0 || (sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 10);
  w[4] = m;
  w[0] = w0;
  w[1] = scc || sfc || lcc;
  w[2] = w0 && m;
  w[3] = !w0 && m;
  w[21] = w0 && m;
  w[22] = w0 && tnp_master_re != 1 && tnp_master_re != 2;
  // The mask accepts states 1 and 3. Example: 3 & ~2 is 1, which matches, while 2 gives 0, which
  // does not. Masters always get 0.
  w[5] = m ? 0 : ((qvt_failover_state & ~2) == 1);
  w[6] = m ? 0 : ((qvt_local_failover_state & ~2) == 1);
  w[7] = w[3] && qvt_multichassis_state > 0;
  w[8] = w[2] && qvt_multichassis_state > 0;
  w[14] = w0;
  w[15] = !w0;
  if (m) {
    w[16] = 0;
    w[19] = 1;
    w[20] = !lcc || qvt_is_chassis_mc_vc();
  } else {
    w[16] = !w0;
    w[19] = 0;
    w[20] = 1;
  }
  // These copy earlier words (w[5], w[7] and w[22]), so those words must be settled before these
  // lines run.
  w[17] = !w[5];
  w[18] = w[7];
  w[31] = 1;
  w[24] = 1;
  w[23] = m;
  w[25] = m;
  w[26] = 0;
  w[12] = 1;
  w[13] = 0;
  w[10] = 0;
  w[9] = w[22];
  w[32] = 0;
  return qvt_trace_caps_change(arg, old);
}

// The state is masked to its 3-bit field before it is shifted in, so a
// state with higher bits set cannot reach the neighbouring field.
int qel_set_mgmt_status_led(int led, uint8_t state) {
  // Returns -1 when there is no access vector, when led is not 0 or 1, or when register 13 cannot
  // be read. The results of the writes are ignored.
  if (qel_re_fpga_access == NULL) {
    printf("%s Error: no RE_FPGA access vector present!\n", "qel_set_mgmt_status_led");
    return -1;
  }
  if (led != 0 && led != 1) {
    return -1;
  }
  uint32_t v = 0;
  // For LED 0, bit 0x80 of state drives bit 0x2 of register 50. A failed read of register 50 skips
  // that write silently.
  if (led == 0) {
    if (qel_re_fpga_access(0, 50, &v) == 0) {
      v = (state & 0x80) ? (v | 0x2) : (v & 0xfffd);
      qel_re_fpga_access(1, 50, &v);
    }
  }
  if (qel_re_fpga_access(0, 13, &v) != 0) {
    printf("%s Error setting status LED\n", "qel_set_mgmt_status_led");
    return -1;
  }
  // Example: led 0 with state 0x85 puts 5 into bits 4–6 (0x50) and sets bit 0x2 of register 50.
  int shift = led == 0 ? 4 : 0;
  v &= ~(0x7u << shift);
  v |= (uint32_t)(state & 0x7) << shift;
  qel_re_fpga_access(1, 13, &v);
  return 0;
}

// Every caller gets the fixed peer type 27.
int qel_pfe_peer_type(void) {
  return 27;
}

// A large virtual chassis uses the qvt value. Otherwise the PVI sysctl supplies it, reading 0 when
// absent.
int qel_extended_tcp_keepcount(void) {
  if (qvt_vc_enabled_large == 1) {
    return qvt_extended_tcp_keepcount();
  }
  return kernel_sysctl_int_or_zero("hw.product.pvi.config.tavix_kernel.pfe_listener_tcp_keepcount");
}

// Board operations that do nothing on this board; the LCD write is
// recorded so the text meant for the panel can be checked.
int eeprom_get_macinfo(uint8_t *mac) {
  (void)mac;
  // Reports a count of 0 and leaves mac unchanged.
  return 0;
}
int tor_lcd_write_str(const char *text, int line) {
  // Records the text and line number so the panel output can be checked later.
  qkern_record("tor_lcd_write_str(\"%s\", %d)", text, line);
  return 0;
}

// ---- sysctl handlers ----

static int sysctl_set_prodinfo(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  // A read returns the model including its terminator. A write copies at most 63 bytes into a
  // zeroed buffer, so the result is always terminated; example: an 80-byte write keeps the first
  // 63.
  if (req->newptr == NULL) {
    return SYSCTL_OUT(req, product_model, strlen(product_model) + 1);
  }
  char buf[64];
  memset(buf, 0, sizeof(buf));
  size_t len = req->newlen - req->newidx;
  if (len > sizeof(buf) - 1) {
    len = sizeof(buf) - 1;
  }
  int error = SYSCTL_IN(req, buf, len);
  if (error == 0) {
    strlcpy(product_model, buf, sizeof(product_model));
  }
  return error;
}

static int qel_update_fpc_online_bitmap(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // A read returns the whole bitmap. On a write the upper 16 bits select which lower bits change.
  // Example: 0x00050001 gives mask 0x5, so bit 0 becomes 1 and bit 2 becomes 0.
  unsigned int v = product_fpc_online_bitmap;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  unsigned int mask = v >> 16;
  product_fpc_online_bitmap = (product_fpc_online_bitmap & ~mask) | (v & mask);
  return 0;
}

// Six hexadecimal groups of one or two digits separated by ':'.
static int parse_ether(const char *s) {
  // Counting up to three digits lets a group of three or more be rejected. The text must end right
  // after the sixth group. Example: "0:1a:2B:3:4:5" passes and "001:2:3:4:5:6" fails.
  for (int g = 0; g < 6; g++) {
    int digits = 0;
    while (digits < 3 &&
           ((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f') || (*s >= 'A' && *s <= 'F'))) {
      s++;
      digits++;
    }
    if (digits == 0 || digits > 2) {
      return 0;
    }
    if (g < 5) {
      if (*s != ':') {
        return 0;
      }
      s++;
    }
  }
  return *s == '\0';
}

// The new text is stored before it is checked. A text that fails the check is reported but stays
// stored, and the string handler's own result is returned.
static int sysctl_mac_text(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_string(oidp, arg1, arg2, req);
  if (error == 0 && req->newptr != NULL && !parse_ether(static_cast<char *>(arg1))) {
    printf("Invalid mac address %s\n", static_cast<char *>(arg1));
  }
  return error;
}
static int sysctl_fcf_mac_address(SYSCTL_HANDLER_ARGS) {
  return sysctl_mac_text(oidp, arg1, arg2, req);
}
static int sysctl_lcpu_mac_address(SYSCTL_HANDLER_ARGS) {
  return sysctl_mac_text(oidp, arg1, arg2, req);
}

// Owns every node and entry that prodinfo_sysctl_init adds.
static struct sysctl_ctx_list prodinfo_ctx;

// where indexes the lists array built in prodinfo_sysctl_init, so the comment's order must match
// that array.
struct plain_int {
  int where; // 0 hw.re, 1 net, 2 hw.product, 3 hw.qel, 4 hw.qel.debug
  const char *name;
  void *var;
  unsigned int kind; // CTLTYPE_INT or CTLTYPE_UINT
  unsigned int access;
  const char *descr;
};

// Registered in table order. Only hw_addr_count is read-only; it exposes the count taken from the
// MAC information.
static const struct plain_int plain_ints[] = {
    {0, "cpe_connectivity", &re_cpe_connectivity, CTLTYPE_INT, CTLFLAG_RW, "CPE connectivity"},
    {0, "dulp_upgraded", &re_dulp_upgraded, CTLTYPE_INT, CTLFLAG_RW, "Upgraded via DULP"},
    {0, "pelvo_upgraded", &re_pelvo_upgraded, CTLTYPE_INT, CTLFLAG_RW, "Upgraded via PELVO"},
    {1, "is_all_intf_public", &is_all_intf_public, CTLTYPE_INT, CTLFLAG_RW,
     "Toggle all interfaces to be public"},
    {1, "sulem_peered", &net_sulem_peered, CTLTYPE_INT, CTLFLAG_RW, "sulem peered"},
    {0, "hypervisor_rt_inst", &re_hypervisor_rt_inst, CTLTYPE_INT, CTLFLAG_RW,
     "Tavix routing instance to communicate with hypervisor"},
    {2, "hw_addr_count", &qel_mac_count, CTLTYPE_INT, CTLFLAG_RD, "MAC count"},
    {1, "issu_link_failover", &net_issu_link_failover, CTLTYPE_INT, CTLFLAG_RW,
     "issu link failover"},
    {3, "vqel_id", &qel_vqel_id, CTLTYPE_INT, CTLFLAG_RW, "vqel id"},
    {3, "ine_id", &qel_ine_id, CTLTYPE_INT, CTLFLAG_RW, "INE id"},
    {3, "dev_id", &qel_dev_id, CTLTYPE_INT, CTLFLAG_RW, "Device id"},
    {3, "fwd_dev_id", &qel_fwd_dev_id, CTLTYPE_INT, CTLFLAG_RW, "Forwarding device id"},
    {3, "product_category", &product_category, CTLTYPE_INT, CTLFLAG_RW, "Product category"},
    {3, "pfa_card_present", &qel_pfa_card_present, CTLTYPE_INT, CTLFLAG_RW, "PFA card present"},
    {3, "vup_boot_time", &qel_vup_boot_time, CTLTYPE_UINT, CTLFLAG_RW,
     "Boot time as seconds since epoch"},
    {3, "rovdf_restart_complete", &qel_rovdf_restart_complete, CTLTYPE_UINT, CTLFLAG_RW,
     "Restart complete"},
    {4, "restart_req", &qel_restart_req, CTLTYPE_INT, CTLFLAG_RW, "Restart request"},
    {4, "auto_upgrade_enabled", &qel_auto_upgrade_enabled, CTLTYPE_INT, CTLFLAG_RW,
     "Auto upgrade enabled"},
    {4, "flex_nonflex", &qel_flex_nonflex, CTLTYPE_INT, CTLFLAG_RW, "Flex or non-flex"},
    {4, "icmp_fwd_ine_id", &qel_icmp_fwd_ine_id, CTLTYPE_INT, CTLFLAG_RW, "ICMP forwarding INE"},
    {4, "desig_ine_id", &qel_desig_ine_id, CTLTYPE_INT, CTLFLAG_RW, "Designated INE"},
    {4, "prov_ready", &qel_prov_ready, CTLTYPE_INT, CTLFLAG_RW, "Provisioning ready"},
    {4, "igmp_fwd_ine_id", &qel_igmp_fwd_ine_id, CTLTYPE_INT, CTLFLAG_RW, "IGMP forwarding INE"},
    {4, "planned_oir", &qel_planned_oir, CTLTYPE_INT, CTLFLAG_RW, "planned oir"},
    {2, "qel_root", &product_qel_root, CTLTYPE_INT, CTLFLAG_RW, "QEL root"},
    {2, "vqel_root", &product_vqel_root, CTLTYPE_INT, CTLFLAG_RW, "vQEL root"},
    {2, "ine_re", &product_ine_re, CTLTYPE_INT, CTLFLAG_RW, "INE RE"},
    {2, "fpc_presence_bitmap", &product_fpc_presence_bitmap, CTLTYPE_INT, CTLFLAG_RW,
     "FPC presence bitmap"},
    {2, "fpc_power_on_bitmap", &product_fpc_power_on_bitmap, CTLTYPE_INT, CTLFLAG_RW,
     "FPC power-on bitmap"},
};

struct plain_str {
  int where;
  const char *name;
  char *var;
  size_t size;
  unsigned int access;
  const char *descr;
};

// Each size bounds what a write may store, terminator included.
static const struct plain_str plain_strs[] = {
    {0, "hypervisor_ip", re_hypervisor_ip, sizeof(re_hypervisor_ip), CTLFLAG_RW,
     "Hypervisor IP Address"},
    {2, "pvi_model", pvi_model, sizeof(pvi_model), CTLFLAG_RD, "PVI Model String"},
    {3, "ccif_server_url", qel_ccif_server_url, sizeof(qel_ccif_server_url), CTLFLAG_RW,
     "CCIF server URL"},
    {3, "fabc_slnum_list", qel_fabc_slnum_list, sizeof(qel_fabc_slnum_list), CTLFLAG_RW,
     "FABC slnum list"},
    {4, "auto_upgrade_url", qel_auto_upgrade_url, sizeof(qel_auto_upgrade_url), CTLFLAG_RW,
     "Auto Upgrade Package URL"},
    {4, "partition_name", qel_partition_name, sizeof(qel_partition_name), CTLFLAG_RW,
     "QEL Partition name"},
    {4, "device_name", qel_device_name, sizeof(qel_device_name), CTLFLAG_RW, "Name of device"},
};

// Creates hw.re, hw.product, hw.qel and hw.qel.debug under hw, then registers both tables through
// lists. The opaque MAC entries and the four handler entries go directly under hw.product.
static void prodinfo_sysctl_init(void *arg) {
  (void)arg;
  struct sysctl_ctx_list *ctx = &prodinfo_ctx;
  sysctl_ctx_init(ctx);
  struct sysctl_oid_list *hw = SYSCTL_STATIC_CHILDREN(_hw);
  struct sysctl_oid *re =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "re", CTLFLAG_RW, NULL, "Routing engine");
  struct sysctl_oid *product =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "product", CTLFLAG_RW, NULL, "Product");
  struct sysctl_oid *qel = SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "qel", CTLFLAG_RW, NULL,
                                           "Config and operation state of QEL");
  struct sysctl_oid *qdebug =
      SYSCTL_ADD_NODE(ctx, SYSCTL_CHILDREN(qel), OID_AUTO, "debug", CTLFLAG_RW, NULL,
                      "Debug info related to QEL operation");
  struct sysctl_oid_list *lists[] = {SYSCTL_CHILDREN(re), SYSCTL_STATIC_CHILDREN(_net),
                                     SYSCTL_CHILDREN(product), SYSCTL_CHILDREN(qel),
                                     SYSCTL_CHILDREN(qdebug)};
  for (const auto &s : plain_ints) {
    if (s.kind == CTLTYPE_UINT) {
      SYSCTL_ADD_UINT(ctx, lists[s.where], OID_AUTO, s.name, s.access,
                      static_cast<unsigned int *>(s.var), 0, s.descr);
    } else {
      SYSCTL_ADD_INT(ctx, lists[s.where], OID_AUTO, s.name, s.access, static_cast<int *>(s.var), 0,
                     s.descr);
    }
  }
  for (const auto &s : plain_strs) {
    SYSCTL_ADD_STRING(ctx, lists[s.where], OID_AUTO, s.name, s.access, s.var, (intmax_t)s.size,
                      s.descr);
  }
  struct sysctl_oid_list *pl = SYSCTL_CHILDREN(product);
  SYSCTL_ADD_OPAQUE(ctx, pl, OID_AUTO, "base_hw_addr", CTLFLAG_RD, qel_mac_base,
                    sizeof(qel_mac_base), "C", "MAC base");
  SYSCTL_ADD_OPAQUE(ctx, pl, OID_AUTO, "system_mac_base", CTLFLAG_RW, system_mac_base,
                    sizeof(system_mac_base), "C", "System MAC base");
  // CTLFLAG_SKIP leaves this entry out of full listings, but it can still be read and written by
  // name.
  SYSCTL_ADD_PROC(ctx, pl, OID_AUTO, "set_model", CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_SKIP, NULL,
                  0, sysctl_set_prodinfo, "A", "Set hardware product model");
  SYSCTL_ADD_PROC(ctx, pl, OID_AUTO, "fpc_online_bitmap", CTLTYPE_UINT | CTLFLAG_RW, NULL, 0,
                  qel_update_fpc_online_bitmap, "IU", "FPC online bitmap");
  SYSCTL_ADD_PROC(ctx, pl, OID_AUTO, "fcf_mac_address", CTLTYPE_STRING | CTLFLAG_RW,
                  product_fcf_mac_address, sizeof(product_fcf_mac_address), sysctl_fcf_mac_address,
                  "A", "FCF MAC address");
  SYSCTL_ADD_PROC(ctx, pl, OID_AUTO, "lcpu_mac_address", CTLTYPE_STRING | CTLFLAG_RW,
                  product_lcpu_mac_address, sizeof(product_lcpu_mac_address),
                  sysctl_lcpu_mac_address, "A", "LCPU MAC address");
}
// SI_SUB_KMEM runs before SI_SUB_DRIVERS, so these entries exist before halvor and mch load.
SYSINIT(prodinfo_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, prodinfo_sysctl_init, NULL);

} // extern "C"
