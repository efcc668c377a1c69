// Bridge platform layer: the kernel environment the bridge core runs on
// (memory, the bridge lock, logging) and every rule that depends on the
// hardware platform, keyed by the kernel's RE type (qvt_re_type) through
// the fixed type sets below. The rules read the kernel's identity variables
// and keep no state; the only state here is the debug switch (debug.kelvo)
// and the event-handler registrations, which last for the kernel's life.
#include <initializer_list>

#include <kern/eventhandler.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qevents.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "kelvo.h"

extern "C" {

// Zero until set from outside this code; kelvo_debug writes its log line only while the value is
// nonzero.
int kelvo_platform_debug;

// ---- RE-type sets ----

// A set of RE types as (low, high) ranges; the sets recur across rules.
struct re_set {
  // Flat array of bounds read in (low, high) pairs, both ends inclusive.
  const short *ranges;
  // Counts shorts, not pairs: RE_SET fills it with nitems, so a set of k ranges has n = 2k, and
  // the i + 1 < n bound in has() ignores a trailing unpaired value.
  size_t n;
  // Scans every pair, so ranges need not be sorted. In kGroupS, t = 72 matches the pair (72, 72),
  // while t = 71 falls between (67, 70) and (72, 72) and returns false.
  bool has(int t) const {
    for (size_t i = 0; i + 1 < n; i += 2) {
      if (t >= ranges[i] && t <= ranges[i + 1]) {
        return true;
      }
    }
    return false;
  }
};
// Builds a static array name_r from the arguments and a re_set over it. Arguments must come as
// low, high pairs. Order is free: kSlotFromLc lists 43..45 after 111..112.
#define RE_SET(name, ...)                                                                          \
  static const short name##_r[] = {__VA_ARGS__};                                                   \
  static const re_set name = {name##_r, nitems(name##_r)}

// Group S.
RE_SET(kGroupS, 32, 40, 67, 70, 72, 72, 113, 123, 129, 130);
// Group T.
RE_SET(kGroupT, 75, 75, 87, 87, 133, 133, 151, 157, 161, 168, 170, 175, 179, 180);
// Group F (fabric): the bridge follows mastership and neighbour events only here.
RE_SET(kGroupF, 41, 45, 84, 85, 90, 100, 106, 107, 111, 112, 159, 159);
// Types whose FPC count per member is the fallback of 18.
RE_SET(kFpcFallback, 46, 66, 71, 71, 78, 79, 81, 81, 86, 86, 88, 89, 101, 105, 108, 110, 124, 128,
       134, 150, 158, 158, 160, 160, 169, 169);
// Slot of this node: line-card slot + 2.
RE_SET(kSlotFromLc, 84, 85, 91, 100, 106, 107, 111, 112, 43, 45, 159, 159);
// Slot of this node: the RE slot.
RE_SET(kSlotFromRe, 41, 42, 90, 90, 32, 40, 67, 70, 72, 77, 80, 80, 82, 83, 87, 87, 113, 123, 129,
       133, 151, 157, 161, 168, 170, 181);
// Relay (vup) platforms: every source MAC may be learnt.
RE_SET(kLearnAll, 73, 74, 76, 77, 80, 80, 82, 83, 131, 132, 176, 178, 181, 181);
// Device-route self route B = A.
RE_SET(kSelfRouteEq, 75, 75, 87, 87, 133, 133, 162, 166, 168, 168, 173, 175, 179, 180);
// Self VCP client is the PROTO client of protocol id 1.
RE_SET(kSelfVcpProto, 32, 40, 67, 70, 72, 72, 113, 123, 129, 130, 43, 45, 75, 75, 84, 85, 87, 87,
       91, 100, 106, 107, 111, 112, 133, 133, 151, 157, 159, 159, 161, 168, 173, 175, 179, 180);
// Environment 3 besides groups S and T.
RE_SET(kEnv3, 43, 45, 84, 85, 91, 100, 106, 107, 111, 112, 159, 159);
// Self-member change applies the member id as the slot.
RE_SET(kSelfMember, 75, 75, 80, 80, 87, 87, 133, 133, 151, 157, 161, 168, 173, 175, 179, 180);
// Member-table update with the remote id as member id.
RE_SET(kKalmetDirect, 151, 157, 161, 161, 75, 75, 80, 80, 87, 87, 133, 133, 162, 168, 170, 175, 179,
       179);
// Types whose active BMN interface follows the line-card slot.
RE_SET(kBmnByLc, 84, 85, 91, 100, 106, 107, 111, 112, 43, 45, 159, 159);

// Exact-match test for short lists of single types that no shared set covers.
static bool type_in(int t, std::initializer_list<int> types) {
  for (int v : types) {
    if (v == t) {
      return true;
    }
  }
  return false;
}

// ---- environment ----

void *kelvo_malloc(size_t size) {
  // With M_NOWAIT the call returns NULL instead of sleeping, so every caller must check the
  // result. M_ZERO hands back memory that is already zeroed.
  return malloc(size, M_KELVO, M_NOWAIT | M_ZERO);
}

// Accepts NULL and does nothing with it.
void kelvo_free(void *p) {
  if (p != NULL) {
    free(p, M_KELVO);
  }
}

void kelvo_bzero(void *p, size_t len) {
  memset(p, 0, len);
}

void kelvo_memcpy(void *dst, const void *src, size_t len) {
  memcpy(dst, src, len);
}

int kelvo_memcmp(const void *a, const void *b, size_t len) {
  return memcmp(a, b, len);
}

// Allocates both a mutex and a read-mostly lock behind one pointer. On allocation failure it
// returns -1 and leaves kh_lock untouched, so the lock calls below then also return -1.
int kelvo_lock_init(kelvo_handle_t *h) {
  auto *l = static_cast<kelvo_lock_t *>(kelvo_malloc(sizeof(kelvo_lock_t)));
  if (l == NULL) {
    return -1;
  }
  mtx_init(&l->kl_mtx, "KELVO lock", NULL, MTX_DEF);
  rm_init(&l->kl_rm, "KELVO lock");
  h->kh_lock = l;
  return 0;
}

// The exclusive side takes the mutex first and then the rm write lock. kelvo_unlock releases them
// in reverse order. A missing handle or lock returns -1 with nothing taken.
int kelvo_lock(kelvo_handle_t *h) {
  if (h == NULL || h->kh_lock == NULL) {
    return -1;
  }
  mtx_lock(&h->kh_lock->kl_mtx);
  rm_wlock(&h->kh_lock->kl_rm);
  return 0;
}

int kelvo_unlock(kelvo_handle_t *h) {
  if (h == NULL || h->kh_lock == NULL) {
    return -1;
  }
  rm_wunlock(&h->kh_lock->kl_rm);
  mtx_unlock(&h->kh_lock->kl_mtx);
  return 0;
}

// Readers take only the rm lock and never the mutex. The same tracker must be passed to
// kelvo_runlock.
int kelvo_rlock(kelvo_handle_t *h, struct rm_priotracker *tracker) {
  if (h == NULL || h->kh_lock == NULL) {
    return -1;
  }
  rm_rlock(&h->kh_lock->kl_rm, tracker);
  return 0;
}

int kelvo_runlock(kelvo_handle_t *h, struct rm_priotracker *tracker) {
  if (h == NULL || h->kh_lock == NULL) {
    return -1;
  }
  rm_runlock(&h->kh_lock->kl_rm, tracker);
  return 0;
}

// Returns 1 when an interface with this index exists. Otherwise it logs at critical level and
// returns 0.
int kelvo_is_ifd(uint32_t ifd_idx) {
  if (ifnet_byindex(ifd_idx) != NULL) {
    return 1;
  }
  log(LOG_CRIT, "KELVO_IFD: Ifd lookup failed for idx %u\n", ifd_idx);
  return 0;
}

// Logs the text at LOG_CRIT and returns to the caller.
void kelvo_panic(const char *text) {
  log(LOG_CRIT, "%s", text);
}

static void vlog_err(const char *fmt, va_list ap) __printflike(1, 0);
// Formats into a 256-byte stack buffer, so vsnprintf truncates longer messages before they are
// logged at LOG_ERR.
static void vlog_err(const char *fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  log(LOG_ERR, "%s", buf);
}

// kelvo_dump and _kelvo_error both go through vlog_err, so both log at LOG_ERR.
void kelvo_dump(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_err(fmt, ap);
  va_end(ap);
}

void _kelvo_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_err(fmt, ap);
  va_end(ap);
}

// Prints the title, then each byte as two hex digits with no separators. A len of zero or less
// prints an empty line.
void kelvo_mem_dump(const uint8_t *bytes, int len, const char *title) {
  printf("kelvo: %s -\n", title);
  for (int i = 0; i < len; i++) {
    printf("%02x", bytes[i]);
  }
  printf("\n");
}

// Only logs. kelvo_mchange_handler passes the interface flags here, and they are shown in hex.
void kelvo_debug(int unused, int flag) {
  (void)unused;
  if (kelvo_platform_debug != 0) {
    log(LOG_ERR, "KELVO: tnp_master_re:%d, re_slot:%d, lc_slot:%d flag %#x\n", tnp_master_re,
        qvt_re_slotid, qvt_lc_slotid, flag);
  }
}

// ---- rules ----

int kelvo_platform_member_per_vc_num(void) {
  // 32 members when the large VC mode is on, otherwise 10.
  return qvt_vc_enabled_large ? 32 : 10;
}

int kelvo_platform_bmn_max_num(void) {
  return 4;
}

// Type 80 gets 1. Other types get two more than the chassis FPC slot count, so 12 slots give 14,
// and a count of zero gives 18.
int kelvo_platform_ep_per_member_num(void) {
  if (qvt_re_type == 80) {
    return 1;
  }
  return qvt_chassis_max_fpc_slots == 0 ? 18 : qvt_chassis_max_fpc_slots + 2;
}

// Tests run in order. Fabric types get slots + 2, type 80 gets 10, and fallback types or any type
// outside 32..181 get 18 with a log line. All remaining types follow the VC size, as
// member_per_vc_num does.
int kelvo_platform_fpc_per_member_num(void) {
  int t = qvt_re_type;
  if (kGroupF.has(t)) {
    return qvt_chassis_max_fpc_slots + 2;
  }
  if (t == 80) {
    return 10;
  }
  if (kFpcFallback.has(t) || t < 32 || t > 181) {
    log(LOG_ERR, "FIXXME: need to send proper platform specific\n");
    return 18;
  }
  return qvt_vc_enabled_large ? 32 : 10;
}

// The line-card set is tested first, so on such a type line-card slot 3 gives 5. Types in neither
// set yield -1.
int kelvo_platform_get_my_slot_id(void) {
  if (kSlotFromLc.has(qvt_re_type)) {
    return qvt_lc_slotid + 2;
  }
  if (kSlotFromRe.has(qvt_re_type)) {
    return qvt_re_slotid;
  }
  return -1;
}

// Only type 90 has an alternate slot: RE slot 0 maps to 6 and slot 1 to 7. Every other case gives
// -1.
int kelvo_platform_get_my_alt_slot_id(void) {
  if (qvt_re_type == 90) {
    return qvt_re_slotid == 0 ? 6 : qvt_re_slotid == 1 ? 7 : -1;
  }
  return -1;
}

// Fabric types and type 80 use VLAN 4094. Elsewhere the value is KELVO_VLAN_NONE, so
// is_global_vlan is then true for untagged frames.
int kelvo_platform_kalmet_vlan(void) {
  return (kGroupF.has(qvt_re_type) || qvt_re_type == 80) ? 4094 : KELVO_VLAN_NONE;
}

int kelvo_platform_is_global_vlan(int vlan) {
  return vlan == kelvo_platform_kalmet_vlan();
}

// Checks the 02:44 prefix that kelvo_platform_fill_slot_mac writes.
int kelvo_platform_is_global_mac(const uint8_t *mac) {
  return mac[0] == 0x02 && mac[1] == 0x44;
}

// Group S uses the last byte as is, and group T subtracts 10 (0x0c gives 2). Other types use
// global MACs only: the low six bits of byte 2 minus 1. The mask drops the bit that fill_slot_mac
// sets, so 0x83 gives 2.
int kelvo_platform_get_membid(const uint8_t *mac) {
  int t = qvt_re_type;
  if (kGroupS.has(t)) {
    return mac[5];
  }
  if (kGroupT.has(t)) {
    return mac[5] - 10;
  }
  return kelvo_platform_is_global_mac(mac) ? (mac[2] & 0x3f) - 1 : -1;
}

// Groups S and T decode as get_membid does. Beyond them, a first byte other than 2 gives 0, type
// 80 echoes own_slot, and non-fabric types give 0.
int kelvo_platform_get_slot_id_global_mac(const uint8_t *mac, int own_slot) {
  int t = qvt_re_type;
  if (kGroupS.has(t)) {
    return mac[5];
  }
  if (kGroupT.has(t)) {
    return mac[5] - 10;
  }
  if (mac[0] != 2) {
    return 0;
  }
  if (t == 80) {
    return own_slot;
  }
  if (!kGroupF.has(t)) {
    return 0;
  }
  bool re_pair = type_in(t, {41, 42, 90});
  // The low six bits decide. Codes 1 and 6 give this RE's or the other RE's slot, 4 gives slot 0,
  // 5 gives slot 1, and any other code c gives c - 14 (18 gives 4). This reverses what
  // rewrite_master_or_backup_mac_addr writes.
  switch (mac[5] & 0x3f) {
  case 1:
    // For types 41, 42 and 90, codes 1 and 6 swap meaning with mastership. On the master, 1 is its
    // own slot.
    if (re_pair) {
      return tnp_master_re ? qvt_re_slotid : qvt_ore_slotid;
    }
    return qvt_re_slotid;
  case 4:
    return 0;
  case 5:
    return 1;
  case 6:
    if (re_pair) {
      return tnp_master_re ? qvt_ore_slotid : qvt_re_slotid;
    }
    return qvt_ore_slotid;
  default:
    return (mac[5] & 0x3f) - 14;
  }
}

// Group S uses the last byte, group T (type 180 included) the last byte minus 10, fabric types and
// type 80 use mac[4], and everything else gets 0.
int kelvo_platform_get_slot_id_local_mac(const uint8_t *mac) {
  int t = qvt_re_type;
  if (kGroupS.has(t)) {
    return mac[5];
  }
  if (t == 180 || (kGroupT.has(t) && t != 180)) {
    return mac[5] - 10;
  }
  if (kGroupF.has(t) || t == 80) {
    return mac[4];
  }
  return 0;
}

// Groups S and T and type 80 return own_slot. Fabric types return port_num when dev_num is 255,
// otherwise dev_num / 4 + 2, so dev 9 gives 4. Every other type gets 255.
int kelvo_platform_get_vcp_slot_id(uint32_t dev_num, uint32_t port_num, int own_slot, int unused) {
  (void)unused;
  int t = qvt_re_type;
  if (t < 32 || t > 180) {
    return 255;
  }
  if (kGroupS.has(t) || kGroupT.has(t) || t == 80) {
    return own_slot;
  }
  if (kGroupF.has(t)) {
    log(LOG_INFO, "KELVO-KALMET:kelvo_platform_get_dev_slot_id dev_num %u\n", dev_num);
    return dev_num == 255 ? (int)port_num : (int)(dev_num / 4 + 2);
  }
  return 255;
}

// Addresses -1, 1 and 6 never map to a slot. Groups S and T also reject 4 and 5 and otherwise use
// the low nibble. Fabric types and type 80 map 4 to 0, 5 to 1, and otherwise add 2 to the low
// nibble, so 0x13 gives 5.
int kelvo_platform_get_slotid_from_l3addr(int32_t addr) {
  if (addr == -1 || addr == 1 || addr == 6) {
    return -1;
  }
  int t = qvt_re_type;
  if (kGroupS.has(t) || kGroupT.has(t)) {
    return (addr == 4 || addr == 5) ? -1 : (addr & 0xf);
  }
  if (kGroupF.has(t) || t == 80) {
    return addr == 4 ? 0 : addr == 5 ? 1 : (addr & 0xf) + 2;
  }
  return -1;
}

// Types 41, 42, 80 and 90 look up the client by interface index. Types in kSelfVcpProto use the
// VCP protocol client. Every other type gets NULL.
kelvo_client_t *kelvo_platform_get_self_vcp_client(kelvo_handle_t *h, uint32_t ifd_idx) {
  int t = qvt_re_type;
  if (type_in(t, {41, 42, 80, 90})) {
    return kelvo_client_lookup_by_ifd_idx(h, ifd_idx);
  }
  if (kSelfVcpProto.has(t)) {
    return kelvo_proto_client_lookup(h, KELVO_PROTO_ID_VCP);
  }
  return NULL;
}

// The shared sets give 3, types 41 and 42 give 2, type 80 gives 1, type 90 depends on the
// destination, and any other type gives 0. Only the type 90 branch reads ctx.
int kelvo_platform_get_env_type(const kelvo_pkt_ctx_t *ctx) {
  int t = qvt_re_type;
  if (kGroupS.has(t) || kGroupT.has(t) || kEnv3.has(t)) {
    return 3;
  }
  if (t == 41 || t == 42) {
    return 2;
  }
  if (t == 80) {
    return 1;
  }
  if (t == 90) {
    const uint8_t *d = ctx->pc_dmac;
    bool global = kelvo_platform_is_global_mac(d);
    // A global destination ending in 0x21 on RE slot 1, or in 0x20 on slot 0, counts as 3.
    // Anything else gives 2.
    if (global && ((qvt_re_slotid == 1 && d[5] == 0x21) || (qvt_re_slotid == 0 && d[5] == 0x20))) {
      return 3;
    }
    return 2;
  }
  return 0;
}

// Relay types learn any source. All others learn only the 00:0b:ca:fe prefix that
// fill_member_bme_mac builds.
int kelvo_platform_valid_src_mac_learning(const uint8_t *mac) {
  if (kLearnAll.has(qvt_re_type)) {
    return 1;
  }
  return mac[0] == 0x00 && mac[1] == 0x0b && mac[2] == 0xca && mac[3] == 0xfe;
}

// A b of 0xffff always matches. Group S and the listed types compare b with a / 3 using integer
// division, so a of 9, 10 or 11 all match b = 3. kSelfRouteEq types compare b with a directly. Any
// other type returns 0.
int kelvo_platform_kalmet_is_self_route(uint32_t a, uint32_t b) {
  int t = qvt_re_type;
  if (kGroupS.has(t) || type_in(t, {151, 152, 153, 154, 155, 156, 157, 161})) {
    return b == 0xffff || b == a / 3;
  }
  if (kSelfRouteEq.has(t)) {
    return b == 0xffff || b == a;
  }
  return 0;
}

int kelvo_platform_client_mac_duplicate_action(void) {
  return -1;
}

int kelvo_platform_mac_can_ageout(void) {
  return -1;
}

// kelvo_rx drops these parsed TNP hellos when an active BMN is known and it is not the input
// client.
int kelvo_platform_drop_nonactive_tnp_hellos(const kelvo_pkt_ctx_t *ctx) {
  return ctx->pc_ethertype == KELVO_ETHERTYPE_TNP && ctx->pc_l3_parsed &&
         ctx->pc_l3_proto == KELVO_TNP_HELLO;
}

// Both values must exceed 1.
int kelvo_platform_dp_ipc_valid(int a, int b) {
  return a > 1 && b > 1;
}

// Packs addr big-endian into bytes 2..5 and sets bit 7 of byte 2, so 0x01000013 gives
// 02:44:81:00:00:13.
void kelvo_platform_fill_slot_mac(uint8_t *mac, uint32_t addr) {
  mac[0] = 0x02;
  mac[1] = 0x44;
  mac[2] = (uint8_t)((addr >> 24) | 0x80);
  mac[3] = (uint8_t)(addr >> 16);
  mac[4] = (uint8_t)(addr >> 8);
  mac[5] = (uint8_t)addr;
  log(LOG_INFO, "KELVO-KALMET: l3-addr %#x, MAC %#02x:%#02x:%#02x:%#02x:%#02x:%#02x\n", addr,
      mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Keeps only the low byte of member, so 260 becomes 0x04.
void kelvo_platform_fill_member_bme_mac(uint8_t *mac, uint32_t member) {
  static const uint8_t prefix[] = {0x00, 0x0b, 0xca, 0xfe, 0x00};
  memcpy(mac, prefix, sizeof(prefix));
  mac[5] = (uint8_t)member;
  log(LOG_INFO, "KELVO: Filling the mac for Member %u\n", member);
}

// Uses the same layout as fill_slot_mac without bit 7. It writes only bytes 2..5, so the caller
// supplies bytes 0..1.
void kelvo_platform_ip_addr2mac_addr(uint32_t addr, uint8_t *mac) {
  mac[2] = (uint8_t)(addr >> 24);
  mac[3] = (uint8_t)(addr >> 16);
  mac[4] = (uint8_t)(addr >> 8);
  mac[5] = (uint8_t)addr;
}

// ---- events and decisions ----

int kelvo_platform_register(kelvo_handle_t *h) {
  // Only fabric types subscribe, at priority 20000. The result is 0 whether or not anything was
  // registered.
  if (kGroupF.has(qvt_re_type)) {
    EVENTHANDLER_REGISTER(tnp_nbr_tbl_change, kelvo_l3_tab_handler, h, 20000);
    EVENTHANDLER_REGISTER(mastership_change, kelvo_mchange_handler, h, 20000);
  }
  return 0;
}

// The handlers run in the context of the kernel event that fires them and
// take the bridge mutex around the table changes.
void kelvo_l3_tab_handler(void *arg, int add, const uint8_t *mac, uint32_t l3_addr,
                          uint32_t ifd_idx) {
  auto *h = static_cast<kelvo_handle_t *>(arg);
  kelvo_lock(h);
  kelvo_l3_nbr_table_update(h, mac, l3_addr, add, ifd_idx);
  kelvo_unlock(h);
}

// kBmnByLc types choose by RE slot alone. Types 41, 42 and 90 choose bme2 only when mastership is
// 1 on a nonzero slot. Other types, or a missing interface, leave the active BMN unchanged.
void kelvo_mchange_handler(void *arg, int mastership) {
  auto *h = static_cast<kelvo_handle_t *>(arg);
  int t = qvt_re_type;
  const char *name;
  if (kBmnByLc.has(t)) {
    name = qvt_re_slotid != 0 ? "bme2" : "bme1";
  } else if (type_in(t, {41, 42, 90})) {
    name = (mastership == 1 && qvt_re_slotid != 0) ? "bme2" : "bme1";
  } else {
    return;
  }
  struct ifnet *ifp = ifunit(name);
  if (ifp == NULL) {
    return;
  }
  kelvo_active_bmn_change(h, ifp->if_index);
  kelvo_debug(0, ifp->if_flags);
}

// Replays the mastership handler with the current tnp_master_re, so the active BMN is set without
// waiting for an event. It covers the same types that register.
void kelvo_platform_check_active_bmn(kelvo_handle_t *h) {
  if (kGroupF.has(qvt_re_type)) {
    kelvo_mchange_handler(h, tnp_master_re);
  }
}

// Only group S and kSelfMember types adopt the member id as their slot.
void kelvo_platform_self_member_change(kelvo_handle_t *h, int member) {
  int t = qvt_re_type;
  if (kGroupS.has(t) || kSelfMember.has(t)) {
    h->kh_slot_id = member;
  }
}

// Called by the device-route module; the table change runs under the
// bridge mutex.
void kelvo_platform_kalmet_entry_change(int op, void *entry, void *arg) {
  auto *h = static_cast<kelvo_handle_t *>(arg);
  kelvo_lock(h);
  kelvo_kalmet_entry_change(op, entry, h);
  kelvo_unlock(h);
}

// Group S uses only ids divisible by 3, divided by 3, so 9 becomes member 3 and 10 returns 0
// untouched. Direct and fabric types pass the id unchanged. Other types get -1.
int kelvo_platform_fdb_kalmet_update(kelvo_handle_t *h, uint32_t remote_id, const int *slots,
                                     const uint32_t *ifd_idx, int op, int per_pos) {
  int t = qvt_re_type;
  if (kGroupS.has(t)) {
    if (remote_id % 3 != 0) {
      return 0;
    }
    return kelvo_fdb_kalmet_update(h, remote_id / 3, slots, ifd_idx, op, per_pos);
  }
  if (kKalmetDirect.has(t) || kGroupF.has(t)) {
    return kelvo_fdb_kalmet_update(h, remote_id, slots, ifd_idx, op, per_pos);
  }
  if (t == 180) {
    // The hook may be absent. A NULL hook, or a count other than 3, takes the direct update, and
    // that path always returns 0.
    auto count = reinterpret_cast<int (*)(void)>(qpf_hook_fn(qpf_props(), QPF_P_PFE_DEVICE_COUNT));
    if (count != NULL && count() == 3) {
      if (remote_id % 3 != 0) {
        return 0;
      }
      return kelvo_fdb_kalmet_update(h, remote_id / 3, slots, ifd_idx, op, per_pos);
    }
    kelvo_fdb_kalmet_update(h, remote_id, slots, ifd_idx, op, per_pos);
    return 0;
  }
  return -1;
}

// Acts only for types 41, 42, 80 and 90 on a last byte of 1 or 6. Type 80 always writes 4.
// Otherwise it rewrites 6 on the backup or 1 on the master: a = 0 writes 4, a = 1 writes 5, and
// larger a writes a + 14 (3 gives 17). get_slot_id_global_mac decodes these back to a.
void kelvo_platform_rewrite_master_or_backup_mac_addr(int a, uint8_t *mac) {
  int t = qvt_re_type;
  if (!type_in(t, {41, 42, 80, 90}) || (mac[5] != 6 && mac[5] != 1)) {
    return;
  }
  if (t == 80) {
    mac[5] = 4;
    return;
  }
  bool rewrite = (mac[5] == 6 && !tnp_master_re) || (mac[5] == 1 && tnp_master_re);
  if (rewrite) {
    mac[5] = (uint8_t)(a == 0 ? 4 : a == 1 ? 5 : a + 14);
  }
}

} // extern "C"
