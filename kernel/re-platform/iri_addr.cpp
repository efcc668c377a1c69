// Internal addressing: the IRI forms of TNP addresses, the locality tests,
// the TTP output address and plane, the TTP routing-table tag, the TNP
// server entry, the MAC address and MTU of the internal bme interfaces, the
// routing-engine base MAC address, and the master/backup addresses of the
// bme interfaces on virtualised-RE (zev) products, with their sysctls.
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_pfe.h>
#include <qkern/qnet.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "product_ids.h"

namespace {

constexpr int kTtpRtbTag = 87; // m_tag carrying the TTP routing-table id
// Routing-table ids that qel_iri_ipv4_addr_is_local maps to bme logical units 1 and 2; any other
// table id, including the default 1, maps to unit 0.
constexpr uint32_t kRtbBme1 = 36735, kRtbBme2 = 36736;
// Setting the top bit on a TNP address gives its IRI IPv4 form in host order: TNP address 0x11
// becomes 0x80000011, and to_net then puts it in network order.
constexpr uint32_t kIriBase = 0x80000000u;
// The bme addresses of the master and the backup routing engine are the IRI forms of 1 and 6; the
// zev state updates move the bme interfaces between these two.
constexpr uint32_t kBmeMaster = kIriBase | 1, kBmeBackup = kIriBase | 6;
// Address kinds passed to iri_ipv4_addr_op: kKindBme for the master/backup bme addresses, kKindTnp
// for the address added with a TNP server entry.
constexpr int kKindBme = 2, kKindTnp = 8;
// bme0 to bme3: the zev update loops walk these units, and bits 0 to 3 of virt_bme_ifa_config_mask
// stand for them.
constexpr int kBmeUnits = 4;
constexpr int kReNoFpc = 255; // FPC slot of the routing engine itself

// Host to network (big-endian) order; on big-endian builds the value is returned unchanged. Every
// IRI address this file hands out or compares with a caller's address is in network order.
uint32_t to_net(uint32_t host) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(host);
#else
  return host;
#endif
}
uint16_t to_net16(uint16_t host) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap16(host);
#else
  return host;
#endif
}

// Interface handles looked up once and kept (a missing one is looked up
// again on the next use).
struct cached_if {
  const char *name;
  struct ifnet *ifp;
  // Only a non-NULL result is kept, so a lookup made before the interface exists is retried on the
  // next call; once found, the pointer is returned without another lookup.
  struct ifnet *get() {
    if (ifp == NULL) {
      ifp = ifunit(name);
    }
    return ifp;
  }
};
// backup_bme0 names the same interface as local_bme0 but has its own cache, so each path does its
// own first lookup.
cached_if local_bme0{"bme0", NULL}, local_bme1{"bme1", NULL}, backup_bme0{"bme0", NULL};

// A NULL interface yields NULL without a lookup; otherwise the unit is looked up in the
// interface's pfe data.
struct ifl *unit_of(struct ifnet *ifp, uint32_t unit) {
  return ifp != NULL ? ifl_lookup(ifd_pfe_of(ifp), unit) : NULL;
}

int fpc_slot_of(struct ifnet *ifp) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  // -1 when the interface has no pfe data, so such an interface never matches kReNoFpc.
  return ifd != NULL ? ifd->ifd_fpc_slot : -1;
}

// A sysctl write must be exactly one int; anything else is refused before
// it can change state.
bool bad_int_write(const struct sysctl_req *req) {
  // Reads (newptr NULL) pass; a write of 2 or 8 bytes, for example, makes the handlers return
  // EINVAL.
  return req->newptr != NULL && req->newlen != sizeof(int);
}

} // namespace

extern "C" {

// Bit u set means bme unit u has been configured; only sysctl_set_bme_ifa_config_mask writes it.
uint32_t virt_bme_ifa_config_mask;

uint32_t qel_iri_ipv4_form(uint32_t tnp_addr) {
  return to_net(kIriBase | tnp_addr);
}

uint32_t qel_get_iri_ipv4_local_addr(void) {
  return qel_iri_ipv4_form(tnp_local_addr);
}

uint32_t qel_get_iri_ipv4_chassis_server(void) {
  return qel_iri_ipv4_form(tnp_addr_chassis_server);
}

uint32_t qel_get_ttp_ip_rtb_id(struct mbuf *m) {
  // Table 1 is the default when there is no mbuf, no packet header, no tags, or no tag long enough
  // to hold a 32-bit id.
  if (m != NULL && (m->m_flags & M_PKTHDR) && m->m_pkthdr.tags != NULL) {
    struct m_tag *t = m_tag_find(m, kTtpRtbTag, NULL);
    if (t != NULL && t->m_tag_len >= sizeof(uint32_t)) {
      uint32_t v;
      // The id is stored in the bytes right after the m_tag header; memcpy reads it without
      // assuming alignment.
      memcpy(&v, t + 1, sizeof(v));
      return v;
    }
  }
  return 1;
}

int qel_ttp_ip_rt_lookup_type(void) {
  return 3;
}

// addr is compared in network order against the addresses of one bme unit. On the Gilva1030 model
// the two bme tables are never local and bme1 is checked; elsewhere bme0 is. Example: table 36736
// on another model checks bme0 unit 2. Without that unit or its inet family the answer is 0.
int qel_iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, void *unused) {
  (void)unused;
  uint32_t rtb = qel_get_ttp_ip_rtb_id(m);
  struct ifnet *ifp;
  if (qvt_product_type == tavix::pinfo::kModelGilva1030) {
    if (rtb == kRtbBme1 || rtb == kRtbBme2) {
      return 0;
    }
    ifp = local_bme1.get();
  } else {
    ifp = local_bme0.get();
  }
  uint32_t unit = rtb == kRtbBme1 ? 1 : rtb == kRtbBme2 ? 2 : 0;
  struct ifl *ifl = unit_of(ifp, unit);
  if (ifl == NULL || ifl_family(ifl, AF_INET_FAMILY) == NULL) {
    return 0;
  }
  return iri_ipv4_addr_present(ifl, addr);
}

int qel_iri_ipv4_addr_is_local_ng(uint32_t addr, struct mbuf *m, void *unused) {
  uint32_t local = qel_get_iri_ipv4_local_addr();
  uint32_t server = qel_get_iri_ipv4_chassis_server();
  // A host-order copy for the bit masks; addr itself stays in network order for the equality
  // tests.
  uint32_t host = to_net(addr);
  if (qvt_re_type == 180) {
    if (qvt_re_vm_mode()) {
      return addr == local || (addr == server && tnp_master_re == 1);
    }
    // Outside VM mode any host address 0x80000000 to 0x800000ff counts as local.
    return (host & 0xffffff00u) == kIriBase;
  }
  if (qvt_lc_pelvo_hostio_ctl == 3) {
    return qel_iri_ipv4_addr_is_local(addr, m, unused);
  }
  // Local when addr is the local IRI address or its host form has no bits outside 0x8000003f:
  // 0x80000025 is local, 0x80000040 is not.
  if (addr == local || (host & ~(kIriBase | 0x3fu)) == 0) {
    return 1;
  }
  // The chassis server address is local only while tnp_master_re is 0 or 1.
  return addr == server && (tnp_master_re == 0 || tnp_master_re == 1);
}

int platform_if_pfe_ttp_select_plane(struct ifnet *ifp, struct ifl *ifl, uint32_t *out,
                                     void *unused) {
  (void)unused;
  int slot, type;
  // On a ccpc the routing engine's own slot is used with peer type 24; otherwise the FPC slot of
  // ifp with peer type 27. The existence check below is for type 27 in both cases.
  if (qel_is_ccpc == 1) {
    slot = qvt_re_slotid;
    type = 24;
  } else {
    slot = fpc_slot_of(ifp);
    type = 27;
  }
  int vks = ifl_get_vksid(ifl);
  // 2 is returned when neither peer lookup runs.
  int result = 2;
  if (peer_type_exists_vks(27, vks)) {
    result = pfe_peer_active_get_addr(type, slot, out);
    if (result == 0) {
      return 0;
    }
  }
  // In mixed mode a type 17 peer is tried when the first lookup failed or found no peer; its
  // result is returned as is.
  if (qvt_vc_get_mixed_mode() && peer_type_exists_vks(17, vks)) {
    return pfe_peer_active_get_addr(17, slot, out);
  }
  return result;
}

int qel_get_ttp_ip_output_addr(struct ifnet *ifp, struct ifl *ifl, uint32_t *out, void *unused,
                               struct mbuf *m) {
  int t = qvt_re_type;
  bool ng = qel_is_ng_family(t) || t == 180;
  if (ng) {
    // On these RE types or the lorvane chipset, an ep interface is replaced by the cascaded port
    // its anchor selects; when no anchor or port is found, ifp is kept.
    if ((t == 168 || t == 173 || qel_fwding_chipset_lorvane()) && ifd_is_ep(ifp)) {
      void *anchor = rnh_comp_anchor_lookup(ifd_get_ep_anchor_id(ifp));
      struct ifnet *port = anchor != NULL ? rnh_comp_anchor_select_cascaded_port(anchor) : NULL;
      if (port != NULL) {
        ifp = port;
      }
    }
    // Tested on the possibly substituted interface: traffic out of the routing engine itself uses
    // the local IRI address rather than a plane.
    if (fpc_slot_of(ifp) == kReNoFpc) {
      *out = qel_get_iri_ipv4_local_addr();
      return 0;
    }
  }
  int error = platform_if_pfe_ttp_select_plane(ifp, ifl, out, unused);
  // On the newer families the plane lookup's result is final and the packet gets no tag.
  if (error != 0 || ng) {
    return error;
  }
  // Without an mbuf the address is still written and 0 returned, only the tag is skipped.
  if (m == NULL) {
    return 0;
  }
  // M_NOWAIT can fail; *out already holds the plane address when ENOMEM is returned.
  struct m_tag *tag = m_tag_get(kTtpRtbTag, sizeof(uint32_t), M_NOWAIT);
  if (tag == NULL) {
    return ENOMEM;
  }
  uint32_t one = 1;
  memcpy(tag + 1, &one, sizeof(one));
  // qel_get_ttp_ip_rtb_id reads this 1 back from the tag.
  m_tag_prepend(m, tag);
  return 0;
}

uint32_t qel_tnp_src_addr(void) {
  // When either of these trace capabilities is set, TNP packets leave from the chassis server
  // address instead of the local one.
  if (qvt_trace_caps[21] != 0 || qvt_trace_caps[7] != 0) {
    return tnp_addr_chassis_server;
  }
  return tnp_local_addr;
}

int qel_peer_get_active_addr(void) {
  return 0;
}

// ---- the TNP server entry ----

int qel_update_tnp_ip_entry(uint32_t n, uint32_t addr) {
  // bme1 on RE type 82, bme0 otherwise; always logical unit 0.
  struct ifnet *ifp = ifunit(qvt_re_type == 82 ? "bme1" : "bme0");
  struct ifl *ifl = unit_of(ifp, 0);
  struct iffamily *tnp = ifl_family(ifl, AF_TNP_FAMILY);
  // ENOENT with nothing changed when unit 0 has no TNP family.
  if (tnp == NULL) {
    return ENOENT;
  }
  // 0 means no IRI address to add; qel_set_tnp_server passes 0.
  if (addr != 0) {
    iri_ipv4_addr_op(ifl, IRI_ADDR_ADD, addr, kKindTnp);
  }
  uint32_t v;
  int psd = sctl_sd_psd_id;
  if (psd >= 1 && psd <= 10) {
    // psd 3 with n 1 gives 0x3e000301: psd in bits 8 to 12 and n's bits 0 to 5 and 16 to 23.
    v = (((uint32_t)psd & 0x1f) << 8) | (n & 0xff003fu) | 0x3e000000u;
  } else {
    // Otherwise the chassis id goes in bits 24 to 29: chassis 2 with n 1 gives 0x02000001, chassis
    // 0 gives 0x1.
    v = (n & 0xff1f3fu) | (((uint32_t)tnp_chassis_id & 0x3f) << 24);
  }
  // The chassis server address is updated even when the neighbour entry already exists.
  if (n == 1) {
    tnp_addr_chassis_server = v;
  }
  // An existing entry counts as success, so repeating the call adds no duplicate.
  if (tnp_neighbor_lookup(tnp, v) != NULL) {
    return 0;
  }
  static const uint8_t zero_mac[ETHER_ADDR_LEN] = {0};
  // The neighbour gets an all-zero MAC and the family parameter in network order; any failure is
  // reported as ENOENT.
  return tnp_neighbor_add(tnp, to_net16(tnp->iff_param), v, zero_mac) == 0 ? 0 : ENOENT;
}

int qel_set_tnp_server(void) {
  return qel_update_tnp_ip_entry(1, 0);
}

// ---- bme MAC address, MTU, base MAC ----

int qel_virtual_bme_extract_mac_addr_fixed(uint8_t *mac) {
  static const uint8_t fixed[ETHER_ADDR_LEN] = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00};
  // Always the same six bytes, returns 0.
  memcpy(mac, fixed, sizeof(fixed));
  return 0;
}

// These RE types and the ng path share the board-MAC and MTU rules below.
static bool bme_board_types(void) {
  int t = qvt_re_type;
  return t == 75 || t == 87 || t == 133 || qel_is_ng_path();
}

int qel_virtual_bme_extract_mac_addr_board(uint8_t *mac) {
  // The 0x02 bit of the first byte marks a locally administered address.
  uint8_t m[ETHER_ADDR_LEN] = {0x02, 0, 0, 0, 0, 0};
  uint32_t slot = (uint32_t)qvt_re_slotid;
  if (bme_board_types()) {
    // Slot 1 gives last byte 11 (0x0b); bytes 1 to 4 stay zero.
    m[5] = (uint8_t)(slot + 10);
  } else {
    // On type 82 the slot is the id; otherwise the device id, where id 0 gives 7f:ff in the last
    // two bytes.
    uint32_t id = qvt_re_type == 82 ? slot : qel_get_dev_id();
    if (qvt_re_type != 82 && id == 0) {
      m[4] = 0x7f;
      m[5] = 0xff;
    } else {
      // Bits 8 to 13 of the id go under 0x40: id 0x123 gives 41:23.
      m[4] = (uint8_t)(0x40 | ((id >> 8) & 0x3f));
      m[5] = (uint8_t)(id & 0xff);
    }
  }
  memcpy(mac, m, sizeof(m));
  return 0;
}

// 1500 except on the board types: 2000 in vbrelo mode, else the platform sysctl's value, or 9512
// when that reads 0. The value is both returned and written through mtu when mtu is non-NULL.
int qel_virtual_bme_extract_mtu(int *mtu) {
  int v = 1500;
  if (bme_board_types()) {
    if (qvt_get_re_vbrelo_mode()) {
      v = 2000;
    } else {
      v = kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.max_bme_mtu");
      if (v == 0) {
        v = 9512;
      }
    }
  }
  if (mtu != NULL) {
    *mtu = v;
  }
  return v;
}

int qel_re_base_mac_addr(uint8_t *mac, int index) {
  if (mac == NULL || index < 0) {
    return EINVAL;
  }
  uint8_t slot = (uint8_t)qvt_re_slotid;
  // zev products of RE type 180 take indexes above 2 from patterns: index 3 ends with the slot;
  // index 5 on slot 1 gives 02:00:02:00:00:05.
  if (qel_is_zev_product() && qvt_re_type == 180 && index > 2) {
    if (index == 3) {
      const uint8_t m[ETHER_ADDR_LEN] = {0x00, 0xaa, 0xbb, 0x22, 0x33, slot};
      memcpy(mac, m, sizeof(m));
    } else {
      const uint8_t m[ETHER_ADDR_LEN] = {0x02, 0x00, (uint8_t)(index - 3),
                                         0x00, 0x00, (uint8_t)(slot != 0 ? 5 : 4)};
      memcpy(mac, m, sizeof(m));
    }
    return 0;
  }
  int64_t count = qel_mac_count;
  // Indexes 0 and 1 sit 8 and 7 below qel_mac_count; higher ones start at count - 16 for index 2
  // on VM 0, moving up 2 per VM. With count 16: index 0 gives offset 8, index 2 on VM 1 gives 2.
  int64_t offset =
      index <= 1 ? count - 8 + index : count + index + 2 * (int64_t)qvt_vm_index() - 18;
  // The 48-bit base plus the offset: a carry out of the low 32 bits moves
  // into the high 16, and a negative offset borrows from them.
  uint64_t base = 0;
  for (int i = 0; i < ETHER_ADDR_LEN; i++) {
    // The base is read most significant byte first.
    base = (base << 8) | qel_mac_base[i];
  }
  // The mask keeps the sum to 48 bits, so a negative offset wraps modulo 2^48.
  uint64_t v = (base + (uint64_t)offset) & 0xffffffffffffULL;
  for (int i = ETHER_ADDR_LEN - 1; i >= 0; i--) {
    mac[i] = (uint8_t)v;
    v >>= 8;
  }
  return 0;
}

void qel_set_mac_addr_x86_req(uint32_t value) {
  // The value goes into the platform properties under QPF_P_RE_BASE_MAC_ADDR.
  qpf_set32(qpf_props(), QPF_P_RE_BASE_MAC_ADDR, value);
}

// ---- bme interface addresses on zev products ----

struct ifl *dc_zev_re_get_bme_ifl(int unit) {
  char name[IFNAMSIZ];
  // Unit 2 gives "bme2"; NULL, after a log line, when the interface or its unit 0 is missing.
  snprintf(name, sizeof(name), "%s%d", "bme", unit);
  struct ifnet *ifp = ifunit(name);
  if (ifp == NULL) {
    log(LOG_ERR, "%s: can't find bme i/f %s\n", "dc_zev_re_get_bme_ifl", name);
    return NULL;
  }
  struct ifl *ifl = unit_of(ifp, 0);
  if (ifl == NULL) {
    log(LOG_ERR, "%s: can't find bme IFL for %s.0  \n", "dc_zev_re_get_bme_ifl", name);
  }
  return ifl;
}

void dc_zev_re_update_bme_ifa(int op, uint32_t addr) {
  // Units without an interface or unit 0 are skipped; each remaining unit gets the same operation,
  // and a delete is followed by rt_cleanup_iri_sockets for that address.
  for (int u = 0; u < kBmeUnits; u++) {
    struct ifl *ifl = dc_zev_re_get_bme_ifl(u);
    if (ifl == NULL) {
      continue;
    }
    log(LOG_NOTICE, "%s: op =%d IP address 0x%x\n", "dc_zev_re_update_bme_ifa", op, addr);
    iri_ipv4_addr_op(ifl, op, addr, kKindBme);
    if (op == IRI_ADDR_DELETE) {
      rt_cleanup_iri_sockets(1, addr);
    }
  }
}

int vup_iri_ipv4_virt_addr_op(void *unused, int op, int master) {
  (void)unused;
  if (qel_is_zev_product()) {
    // master 1 selects the master address, any other value the backup one; non-zev products are
    // left alone. Always returns 0.
    dc_zev_re_update_bme_ifa(op, to_net(master == 1 ? kBmeMaster : kBmeBackup));
  }
  return 0;
}

int dc_zev_re_iri_master_state_update(void) {
  if (qel_is_zev_product()) {
    // The other role's address is deleted before this one is added, unit by unit in two passes.
    dc_zev_re_update_bme_ifa(IRI_ADDR_DELETE, to_net(kBmeBackup));
    dc_zev_re_update_bme_ifa(IRI_ADDR_ADD, to_net(kBmeMaster));
  }
  return 0;
}

int dc_zev_re_iri_backup_state_update(void) {
  if (qel_is_zev_product()) {
    dc_zev_re_update_bme_ifa(IRI_ADDR_DELETE, to_net(kBmeMaster));
    dc_zev_re_update_bme_ifa(IRI_ADDR_ADD, to_net(kBmeBackup));
  }
  return 0;
}

int dc_zev_re_iri_relinquish_master_state_update(void) {
  if (qel_is_zev_product()) {
    dc_zev_re_update_bme_ifa(IRI_ADDR_DELETE, to_net(kBmeMaster));
    // While rebooting only the master address is removed.
    if (!rebooting) {
      dc_zev_re_update_bme_ifa(IRI_ADDR_ADD, to_net(kBmeBackup));
    }
  }
  return 0;
}

int dc_zev_re_iri_interface_state_update(int unit) {
  // Values other than 0 and 1 leave the interface untouched. Only adds, to one unit; the mask
  // sysctl calls it for newly set bits.
  if (tnp_master_re != 0 && tnp_master_re != 1) {
    return 0;
  }
  uint32_t addr = to_net(tnp_master_re == 1 ? kBmeMaster : kBmeBackup);
  struct ifl *ifl = dc_zev_re_get_bme_ifl(unit);
  if (ifl != NULL) {
    log(LOG_NOTICE, "%s:bme unit %d IP address 0x%x\n", "dc_zev_re_iri_interface_state_update",
        unit, addr);
    iri_ipv4_addr_op(ifl, IRI_ADDR_ADD, addr, kKindBme);
  }
  return 0;
}

int dc_zev_iri_sockets_cleanup(int becoming_master) {
  log(LOG_DEBUG, "%s: becoming_master %s\n", "dc_zev_iri_sockets_cleanup",
      becoming_master ? "yes" : "no");
  if (unit_of(ifunit("bme0"), 0) != NULL) {
    log(LOG_NOTICE, "%s: bme0.0 found\n", "dc_zev_iri_sockets_cleanup");
    // Becoming master clears sockets on IRI addresses 5 and the backup address; otherwise 4 and
    // the master address. Nothing happens when bme0.0 does not exist.
    rt_cleanup_iri_sockets(1, to_net(becoming_master ? kIriBase | 5 : kIriBase | 4));
    rt_cleanup_iri_sockets(1, to_net(becoming_master ? kBmeBackup : kBmeMaster));
  }
  return 0;
}

int qel_become_backup(int product, int state) {
  // Acts only for state 1 on the listed models, and then only deletes the master address; the
  // backup address is not added here.
  if (state != 1 || !tavix::pinfo::in_products(product, tavix::pinfo::kBackupBmeModels)) {
    return 0;
  }
  struct ifnet *ifp = backup_bme0.get();
  if (ifp == NULL) {
    log(LOG_ERR, "%s: can't find BME-IFD\n", "qel_become_backup");
    return 0;
  }
  struct ifl *ifl = unit_of(ifp, 0);
  if (ifl == NULL) {
    log(LOG_ERR, "%s: can't find BEM.0\n", "qel_become_backup");
    return 0;
  }
  log(LOG_INFO, "%s: delete master IP address\n", "qel_become_backup");
  iri_ipv4_addr_op(ifl, IRI_ADDR_DELETE, to_net(kBmeMaster), kKindBme);
  return 0;
}

int em_kelvo_reg_check(int unit) {
  // True only for unit 3 on non-modular platforms.
  return unit == 3 && !dc_zev_is_modular_platform();
}

int em_prefix_modify(int unit, char *buf, size_t size) {
  // On modular platforms units from 3 are renamed bme<unit-3>: unit 4 writes "bme1" and returns 1;
  // otherwise 0 and buf is left as it was.
  if (unit < 3 || !dc_zev_is_modular_platform() || buf == NULL || size == 0) {
    return 0;
  }
  snprintf(buf, size, "%s%d", "bme", unit - 3);
  return 1;
}

// ---- sysctls ----

static int qel_sysctl_update_tnp_nb(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  if (bad_int_write(req)) {
    return EINVAL;
  }
  int n = 0;
  int error = sysctl_handle_int(oidp, &n, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // Neighbours 16 to 63 also get their IRI address added; any other value only updates the entry.
  // The update's result is not passed to the writer.
  uint32_t addr = n >= 16 && n < 64 ? qel_iri_ipv4_form((uint32_t)n) : 0;
  qel_update_tnp_ip_entry((uint32_t)n, addr);
  return error;
}

static int sysctl_net_tnp_set_tnp_local_addr(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  if (bad_int_write(req)) {
    return EINVAL;
  }
  int v = (int)tnp_local_addr;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // The new address is stored under the network write lock; reads return the current value.
  net_qlock_rw_wlock();
  tnp_local_addr = (uint32_t)v;
  net_qlock_rw_wunlock();
  log(LOG_INFO, "TNP local address set to %d\n", v);
  return 0;
}

// The integer handler's failure (a short or oversized write) is returned
// and leaves the mask and the interfaces as they were.
static int sysctl_set_bme_ifa_config_mask(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  if (bad_int_write(req)) {
    return EINVAL;
  }
  uint32_t old = virt_bme_ifa_config_mask;
  int v = (int)old;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  uint32_t mask = (uint32_t)v;
  if (qel_is_zev_product()) {
    for (int u = 0; u < kBmeUnits; u++) {
      uint32_t bit = 1u << u;
      // Only bits that go from 0 to 1 add addresses: old 0x1 and new 0x5 update unit 2 alone;
      // cleared bits change no interface.
      if ((mask & bit) && !(old & bit)) {
        dc_zev_re_iri_interface_state_update(u);
      }
    }
  }
  // The new mask is stored on every product, including non-zev ones.
  virt_bme_ifa_config_mask = mask;
  return 0;
}

// Holds every oid iri_sysctl_init adds.
static struct sysctl_ctx_list iri_ctx;

static void iri_sysctl_init(void *arg) {
  (void)arg;
  struct sysctl_ctx_list *ctx = &iri_ctx;
  sysctl_ctx_init(ctx);
  // Creates the hw.qel, hw.re and net.tnp nodes the handlers hang under.
  struct sysctl_oid *qel = SYSCTL_ADD_NODE(ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "qel",
                                           CTLFLAG_RW, NULL, "QEL platform");
  struct sysctl_oid *re = SYSCTL_ADD_NODE(ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                          CTLFLAG_RW, NULL, "Routing engine");
  struct sysctl_oid *tnp =
      SYSCTL_ADD_NODE(ctx, SYSCTL_STATIC_CHILDREN(_net), OID_AUTO, "tnp", CTLFLAG_RW, NULL, "TNP");
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(qel), OID_AUTO, "set_tnp_nb", CTLTYPE_INT | CTLFLAG_WR, NULL,
                  0, qel_sysctl_update_tnp_nb, "I", "Add a TNP neighbour");
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(tnp), OID_AUTO, "set_tnp_local_addr",
                  CTLTYPE_INT | CTLFLAG_RW, NULL, 0, sysctl_net_tnp_set_tnp_local_addr, "I",
                  "TNP local address");
  // The chassis id of the TNP stack (0: a standalone chassis), read-only: user
  // space reads the chassis it runs in here (tnp_get_cid).
  SYSCTL_ADD_INT(ctx, SYSCTL_CHILDREN(tnp), OID_AUTO, "tnp_chassis_id", CTLFLAG_RD, &tnp_chassis_id,
                 0, "TNP chassis id");
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "virt_bme_ifa_config_mask",
                  CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SKIP, NULL, 0, sysctl_set_bme_ifa_config_mask,
                  "I", "Set bme ifa update mask");
}
// Registers the sysctls during SI_SUB_KMEM startup.
SYSINIT(iri_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, iri_sysctl_init, NULL);

} // extern "C"
