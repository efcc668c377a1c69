// Interface and forwarding hooks the module installs into the platform
// table: logical-interface MAC filters, auto-negotiation values, private
// loopback units, next-hop hardware ids, forwarding-peer reconnects,
// aggregated-Ethernet trunk ids and link limits, packet tags on output, the
// interface tables of a virtual chassis, the DDoS table choice and the
// board steps that do nothing here.
#include <kern/cmsg.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_pfe.h>
#include <net/rnh.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "product_ids.h"

// Malloc type for the per-logical-interface filter records that the add path allocates and
// drop_filter_record frees.
MALLOC_DEFINE(M_QELFILTER, "qelfilter", "logical-interface MAC filter records");

namespace {

// Operation codes that if_pfe_qel_spec_ifl_config handles; any other op returns EOPNOTSUPP.
constexpr int kOpAdd = 1, kOpDelete = 3;
// The same size goes to malloc and to i802_filter_init, so the buffer and its initialisation
// always agree.
constexpr size_t kFilterRecordSize = 24;
// Bound on the autoneg table index: only 0..127 is applied, and anything else is ignored.
constexpr int kAutonegEntries = 128;
constexpr int kChangeMedia = 4;
constexpr int kCmsgTag = 61, kOutputIflTag = 128;
constexpr uint32_t kLoopbackPrivateUnit = 32768, kHiorderUnit = 16386;

// Returns false for a NULL string and compares only strlen(prefix) bytes, so "fte0" and "fte1.5"
// both match "fte".
bool starts_with(const char *s, const char *prefix) {
  return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Device types whose interfaces take MAC filters in the routing engine's
// own slot, and those that never take them.
const short filter_re_types[] = {29,  30,  68,  79,  80,  97,  104, 106, 107, 108, 116,
                                 126, 129, 132, 141, 142, 153, 160, 162, 163, 164, 187,
                                 190, 191, 192, 199, 205, 209, 212, 215, 217, 225};
// A type in both lists, such as 79, passes the slot test in filter_applies but is still rejected
// by this one.
const short filter_excluded[] = {79, 107, 129, 132, 153, 191, 199, 215};

// Type 106 qualifies at once, even without a filter base. Any other type needs every test to hold:
// a slot other than 255 or a listed type, a filter base, no exclusion, a second class character
// other than 'F', and not an ep interface. For example, type 80 in slot 255 with a filter base
// qualifies, and type 79 never does.
bool filter_applies(struct ifd_pfe *ifd) {
  int t = ifd->ifd_devtype;
  if (t == 106) {
    return true;
  }
  return (ifd->ifd_fpc_slot != 255 || qel_in_set(t, filter_re_types, nitems(filter_re_types))) &&
         ifd->ifd_filter_base != NULL && !qel_in_set(t, filter_excluded, nitems(filter_excluded)) &&
         ifd->ifd_class[1] != 'F' && !ifd_is_ep(ifd->ifd_ifp);
}

void drop_filter_record(struct ifl *ifl) {
  free(ifl->ifl_filter, M_QELFILTER);
  // Clearing the pointer keeps later calls from seeing a record that was already freed.
  ifl->ifl_filter = NULL;
}

} // namespace

extern "C" {

// Bitmap of aggregated trunk ids, where a set bit is a reserved id; only qel_ae_init replaces it.
struct bitvector *aetrunk_idx_bmap;
// Set only by qel_ae_init, and only for the models it lists; other models keep whatever value was
// there.
int ae_max_links, agg_max_links;

const uint32_t af_reserved_nh_offset_table[AF_RESERVED_NH_OFFSETS] = {
    2, 28, 39, 7, 73, 75, 83, 77, 85, 63, 89, 91, 93, 95, 97};

// A return of 0 also means "nothing to do" for interfaces that take no filters. Delete releases
// each assigned hardware index and then frees the record. Add installs a fresh record and then
// requests hardware filters for entries that have no index yet.
int if_pfe_qel_spec_ifl_config(struct ifnet *ifp, struct ifl *ifl, int op, void *unused) {
  (void)unused;
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  // Device types 0 and 37 never take filters.
  if (ifd == NULL || ifl == NULL || ifd->ifd_devtype == 0 || ifd->ifd_devtype == 37) {
    return 0;
  }
  if (!filter_applies(ifd) || ifd->ifd_class[0] == '-' || starts_with(ifp->if_xname, "fte") ||
      starts_with(ifp->if_xname, "bfte")) {
    return 0;
  }
  int count;
  struct mtx *lock;
  struct i802_filter *list;
  switch (op) {
  case kOpDelete:
    // Class 34 interfaces skip the index release but still lose their record below.
    if (ifd->ifd_class[0] != 34) {
      list = ifd_i802_filter_list(ifd, ifl, &count, &lock);
      mtx_lock(lock);
      for (int i = 0; i < count; i++) {
        // Only entries with a non-negative index hold a bitmap slot. If one of them cannot be
        // released, the kernel panics.
        if (list[i].f_index >= 0 && filter_idx_dealloc(mfilter_idx_bmap, list[i].f_type,
                                                       list[i].f_key, list[i].f_index) != 0) {
          panic("could not reset mac filter index %d", list[i].f_index);
        }
      }
      mtx_unlock(lock);
    }
    drop_filter_record(ifl);
    return 0;
  case kOpAdd: {
    // Allocated before the list lock is taken, because M_WAITOK may sleep.
    void *rec = malloc(kFilterRecordSize, M_QELFILTER, M_WAITOK | M_ZERO);
    if (i802_filter_init(rec, kFilterRecordSize, ifd->ifd_filter_base) != 0) {
      panic("%s: filter init", "if_pfe_qel_spec_ifl_config");
    }
    // A record left from an earlier add is replaced, not leaked.
    drop_filter_record(ifl);
    ifl->ifl_filter = rec;
    // With trace capability 9 set or class 34, the record is installed but no hardware request is
    // made.
    if (qvt_trace_caps[9] != 0 || ifd->ifd_class[0] == 34) {
      return 0;
    }
    list = ifd_i802_filter_list(ifd, ifl, &count, &lock);
    mtx_lock(lock);
    for (int i = 0; i < count; i++) {
      // Entries that already hold an index are skipped, so a repeated add only requests the
      // missing ones.
      if (list[i].f_index >= 0) {
        continue;
      }
      struct i802_filter_req req;
      memset(&req, 0, sizeof(req));
      req.fr_op = 1;
      req.fr_kind = '0';
      memcpy(req.fr_key, list[i].f_key, sizeof(req.fr_key));
      req.fr_index = -1;
      req.fr_ifl = ifl;
      // An interface without fb_update gets EOPNOTSUPP, which takes the failure path.
      int error = ifd->ifd_filter_base->fb_update != NULL
                      ? ifd->ifd_filter_base->fb_update(ifd, &req)
                      : EOPNOTSUPP;
      if (error != 0) {
        // Requests already made for earlier entries are not undone here; only the record is
        // dropped.
        mtx_unlock(lock);
        drop_filter_record(ifl);
        return error;
      }
    }
    mtx_unlock(lock);
    return 0;
  }
  default:
    return EOPNOTSUPP;
  }
}

// Copies the entry's speed and duplex only into fields that were not configured. For example, with
// ifd_cfg_speed 0, ifd_speed 1000 and ima_speed 10000, the speed becomes 10000, each unit's
// bandwidth is recomputed, and ifd_change runs with the media flag. A change to duplex alone skips
// the bandwidth pass but still calls ifd_change.
int qel_update_autoneg_variables(struct ifnet *ifp, const struct ifmedia_autoneg *table,
                                 int index) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  if (index < 0 || index >= kAutonegEntries || ifd == NULL || table == NULL) {
    return 0;
  }
  const struct ifmedia_autoneg *e = &table[index];
  bool speed_changed = false, changed = false;
  if (ifd->ifd_cfg_speed == 0 && ifd->ifd_speed != e->ima_speed) {
    ifd->ifd_speed = e->ima_speed;
    speed_changed = changed = true;
  }
  if (ifd->ifd_cfg_duplex == 0 && ifd->ifd_duplex != e->ima_duplex) {
    ifd->ifd_duplex = e->ima_duplex;
    changed = true;
  }
  int result = 0;
  if (speed_changed) {
    // Stops at the first error, so later units keep their old bandwidth; that error is what the
    // function returns.
    for (int i = 0; i < ifd->ifd_nunits && result == 0; i++) {
      result = if_pfe_change_ifl_bandwidth(&ifd->ifd_units[i]);
    }
  }
  if (changed) {
    ifd_change(ifp, kChangeMedia);
  }
  return result;
}

// Always returns 0. The answer goes in *out: 1 only for an lo0-prefixed interface on the private
// unit, and 0 when ifl or its ifd is NULL.
int qel_is_ifl_private(void *unused, struct ifl *ifl, int *out) {
  (void)unused;
  if (out != NULL) {
    *out = ifl != NULL && ifl->ifl_ifd != NULL && starts_with(ifl->ifl_ifd->if_xname, "lo0") &&
           ifl->ifl_unit == kLoopbackPrivateUnit;
  }
  return 0;
}

int qel_fwding_chipset_lorvane(void) {
  return fwding_chip_is_pe;
}

// Returns 1 only when the request carries a hardware id, the next hop is flagged for one, and the
// kind, type and id match one of the two pairs checked below.
int qel_copy_rnh_req_hw_id(struct rnh *nh, struct rnh_req *req) {
  if (nh == NULL || req == NULL || !req->rq_has_hw_id || !(nh->nh_flags & RNH_F_HW_ID)) {
    return 0;
  }
  if (nh->nh_kind == 85 && (nh->nh_type == 39 || nh->nh_type == 73)) {
    return req->rq_hw_id == 2;
  }
  if (nh->nh_kind == 129) {
    return req->rq_hw_id == 18;
  }
  return 0;
}

int qel_ignore_nhsa(uint32_t ifindex) {
  // An ifindex with no interface gives 0.
  auto *ifp = static_cast<struct ifnet *>(itable32_lookup(iftable, ifindex));
  return ifp != NULL && (starts_with(ifp->if_xname, "fte") || starts_with(ifp->if_xname, "bfte"));
}

// Reconnects are always allowed outside ISSU states 49..143. On RE type 83 they are allowed unless
// the state is 128 on master RE 1. Otherwise only peer types 17, 23, 24 and 27 are refused, and a
// NULL peer is allowed.
int qel_pfepeer_reconn_allowed(const struct pfe_peer *peer) {
  int state = sysctl_issu_state();
  if (state < 49 || state > 143) {
    return 1;
  }
  if (qvt_re_type == 83 && !(state == 128 && tnp_master_re == 1)) {
    return 1;
  }
  if (peer == NULL) {
    return 1;
  }
  int t = peer->pp_type;
  return !(t == 17 || t == 23 || t == 24 || t == 27);
}

void qel_ifl_set_global_l2_id(struct ifl *ifl, uint32_t id) {
  if (ifl != NULL) {
    ifl->ifl_global_l2_id = id;
  }
}

int qel_issu_peer_tcp_keepcount(void) {
  int v = 0;
  int error =
      pvidb_get_value("hw.product.pvi.config.platform.issu_peer_tcp_keepcount", &v, sizeof(v));
  // A read failure is logged and returns 0, so callers cannot tell a failure from a configured 0.
  if (error != 0) {
    log(LOG_ERR, "%s: pvidb_get_value() returned error %d", "qel_issu_peer_tcp_keepcount", error);
    return 0;
  }
  return v;
}

// Platform stubs: the attributes pass through unchanged, and the queue-stats answers are fixed.
int qel_set_iface_attributes(int attributes) {
  return attributes;
}
int qel_handles_ifd_qstats(void) {
  return 0;
}
int qel_ifd_generic_qstats_needed(void) {
  return 1;
}
int qel_ifl_generic_qstats_needed(void) {
  return 1;
}

// The control message comes from user space: only one that carries the
// whole 4-byte value is turned into a tag.
int qel_parse_cmsg_to_packet_tag(const struct cmsghdr *cmsg, void *unused, struct mbuf *m) {
  (void)unused;
  if (cmsg == NULL || m == NULL) {
    return 0;
  }
  // Tags are attached only on the listed products.
  if (!tavix::pinfo::in_products(qvt_product_type, tavix::pinfo::kPacketTagCmsgModels)) {
    return 0;
  }
  if (cmsg->cmsg_level != 0 || cmsg->cmsg_type != 122 ||
      cmsg->cmsg_len < KCMSG_LEN(sizeof(uint32_t))) {
    return 0;
  }
  // If the tag cannot be allocated, it is silently skipped; the hook returns 0 in every case.
  struct m_tag *tag = m_tag_get(kCmsgTag, sizeof(uint32_t), M_NOWAIT);
  if (tag != NULL) {
    // The value goes into the space that follows the tag header.
    memcpy(tag + 1, KCMSG_DATA(cmsg), sizeof(uint32_t));
    m_tag_prepend(m, tag);
  }
  return 0;
}

// Marks the ifd table and every occupied iftable slot chassis-local and sets 64 next-hop chassis
// locals. It then raises the ifd limit to 0xc000, which is also what it returns.
int qel_vc_reinit_if(void) {
  ift_set_chassis_local(&ifd_table, 8);
  for (uint32_t i = 0; i < IFTABLE_SIZE; i++) {
    if (itable32_lookup(iftable, i) != NULL) {
      itable32_set_chassis_local(iftable, i, 480);
    }
  }
  nhid_set_num_chassis_locals(64);
  ifd_table.ift_limit = 0xc000;
  return 0xc000;
}

// Only unit 16386 is allowed, and only for names that begin with one of the prefixes; for example,
// "xe-0/0/0" with 16386 returns 1.
int qel_allow_subunit_hiorder(const char *name, uint32_t unit) {
  if (unit != kHiorderUnit || name == NULL) {
    return 0;
  }
  static const char *const prefixes[] = {"et", "xe", "ot", "mge", "sxe"};
  for (const char *p : prefixes) {
    if (starts_with(name, p)) {
      return 1;
    }
  }
  return 0;
}

// Unlike the cmsg hook, a failed tag allocation here is logged and reported as ENOMEM. NULL
// arguments return 0 without tagging.
int qel_ttp_append_output_ifl(void *unused, struct ifl *ifl, struct mbuf *m) {
  (void)unused;
  if (ifl == NULL || m == NULL) {
    return 0;
  }
  struct m_tag *tag = m_tag_get(kOutputIflTag, sizeof(uint32_t), M_NOWAIT);
  if (tag == NULL) {
    log(LOG_ERR, "%s: Not enough memory for output ifl tag for ifl (idx=%d)\n",
        "qel_ttp_append_output_ifl", (int)ifl->ifl_index);
    return ENOMEM;
  }
  uint32_t idx = ifl->ifl_index;
  memcpy(tag + 1, &idx, sizeof(idx));
  m_tag_prepend(m, tag);
  return 0;
}

void qel_is_vtnet4_public(struct ifnet *ifp) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  if (ifd == NULL || !starts_with(ifp->if_xname, "vtnet4")) {
    return;
  }
  uint8_t pub = 0;
  size_t len = sizeof(pub);
  // Bit 0 is cleared only when the read succeeds, returns exactly one byte and that byte is
  // nonzero; otherwise ifd_private is unchanged.
  if (kernel_sysctlbyname(NULL, "hw.product.pvi.config.platform.is_vtnet4_public", &pub, &len, NULL,
                          0, NULL, 0) == 0 &&
      len == sizeof(pub) && pub != 0) {
    ifd->ifd_private &= (uint8_t)~0x1;
  }
}

int qel_ddos_init_policer_values(void) {
  // The chipset test or RE type 173 picks the smaller group table. The byte size passed is the
  // group count times the entry size.
  if (qel_fwding_chipset_lorvane() || qvt_re_type == 173) {
    ddos_set_platform_group_table(ddos_group_table_gilva_10,
                                  DDOS_GILVA_10_GROUPS * DDOS_GROUP_ENTRY_SIZE,
                                  DDOS_GILVA_10_GROUPS);
  } else {
    ddos_set_platform_group_table(ddos_group_table_gilva, DDOS_GILVA_GROUPS * DDOS_GROUP_ENTRY_SIZE,
                                  DDOS_GILVA_GROUPS);
  }
  return 0;
}

int get_bcm_dev_name(void *dev, char *buf, int unit, size_t size) {
  (void)dev;
  (void)unit;
  // The fixed name is truncated to size; a NULL buffer or a size of 0 writes nothing.
  if (buf != NULL && size > 0) {
    strlcpy(buf, "gilvacb_bcm_sw", size);
  }
  return 0;
}

// Board steps that do nothing: each returns a constant or its argument.
int qel_gmac_do_post(void) {
  return 1;
}
int qel_gmac_fix_pll(int arg) {
  return arg;
}
int qel_gmac_cleanup(int arg) {
  return arg;
}
int platform_cookie_read(int id, int offset, int len, uint8_t *buf) {
  (void)id;
  (void)offset;
  (void)len;
  (void)buf;
  return 0;
}
int platform_is_in_bootmask(uint8_t mask, uint8_t *devs, uint32_t *status) {
  (void)mask;
  (void)devs;
  (void)status;
  return 0;
}

// ---- aggregated Ethernet ----

static struct bitvector *ae_vector(unsigned int ids) {
  // Panics instead of returning NULL, so callers never check.
  struct bitvector *bv = bv_create(ids, 0);
  if (bv == NULL) {
    panic("Could not create trunk id bitmap\n");
  }
  return bv;
}

// With flag 1, the bitmap has 656 ids and the first 512 are reserved. Otherwise the product picks
// the id count, and the first 1 or 16 ids are reserved. Link limits are set the same way whatever
// the flag is.
void qel_ae_init(int flag) {
  using namespace tavix::pinfo;
  int p = qvt_product_type, sim = qvt_simulation_type;
  struct bitvector *bv = NULL;
  if (flag == 1) {
    bv = ae_vector(656);
    for (unsigned int i = 0; i < 512; i++) {
      bv_set_bit(bv, i);
    }
  } else {
    unsigned int ids = 0;
    if (in_products(p, kAe64TrunkModels)) {
      ids = 64;
    } else if (p == kModelCalder940) {
      if (sim == 2 || sim == 4 || sim == 256 || sim == 512) {
        ids = 64;
      } else if (sim == 128 || sim == 2048) {
        ids = 144;
      }
    } else if (in_products(p, kAeAttrTrunkModels)) {
      int n = kernel_sysctl_int_or_zero("hw.product.pvi.config.platform.max_ae_ifd_supported");
      // A negative count is as unusable as none.
      ids = n > 0 ? (unsigned int)n + 1 : 1001;
    }
    if (ids != 0) {
      bv = ae_vector(ids);
      unsigned int taken = qvt_re_type == 180 || in_products(p, kAeOneReservedIdModels) ? 1 : 16;
      for (unsigned int i = 0; i < taken && i < ids; i++) {
        bv_set_bit(bv, i);
      }
    }
  }
  // Only a newly built bitmap replaces the old one, and ids reserved in the old one are not
  // carried over; with no new bitmap the previous one stays.
  if (bv != NULL) {
    bv_destroy(aetrunk_idx_bmap);
    aetrunk_idx_bmap = bv;
  }
  // The Calder940 link rule uses other simulation types than the id rule. Sim 4 gets both 64 ids
  // and 64 links, while sim 2 gets 64 ids but keeps its link limits.
  if (in_products(p, kAe64LinkModels) ||
      (p == kModelCalder940 && (sim == 4 || sim == 128 || sim == 256 || sim == 2048))) {
    ae_max_links = agg_max_links = 64;
  } else if (in_products(p, kAe32LinkModels)) {
    ae_max_links = agg_max_links = 32;
  }
}

} // extern "C"
