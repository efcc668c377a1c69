// The chassis capability record: the process-wide cache of the kernel's
// 320-byte record, its getters under the four read disciplines, predicates,
// setters of the cached copy, and the two writers of the kernel's record.
//
// Invariant: nmchassis_caps only ever holds a whole record that a read
// returned (or the default record); a failed or short read leaves it as it
// was. nmchassis_cap_p, once set, stays set.
#include <cstddef>
#include <cstring>
#include <syslog.h>

#include "pi_internal.h"
#include "sysctl_store.h"

// These asserts fix the record's size and field offsets at compile time. load() only accepts a
// read of exactly sizeof(nmchassis_caps_t) bytes, so a struct edit that moved a field fails the
// build here instead of shifting fields when the record is read.
static_assert(sizeof(nmchassis_caps_t) == 320);
static_assert(offsetof(nmchassis_caps_t, nc_group) == 0);
static_assert(offsetof(nmchassis_caps_t, nc_chassis_type) == 4);
static_assert(offsetof(nmchassis_caps_t, nc_cluster_id) == 8);
static_assert(offsetof(nmchassis_caps_t, nc_ext_cluster_id) == 9);
static_assert(offsetof(nmchassis_caps_t, nc_max_fpc_slot) == 12);
static_assert(offsetof(nmchassis_caps_t, nc_router_max_fpc_slots) == 16);
static_assert(offsetof(nmchassis_caps_t, nc_subgroup) == 212);
static_assert(offsetof(nmchassis_caps_t, nc_re_mode) == 216);
static_assert(offsetof(nmchassis_caps_t, nc_chassis_presence) == 224);
static_assert(offsetof(nmchassis_caps_t, nc_min_chassis_id) == 232);
static_assert(offsetof(nmchassis_caps_t, nc_max_chassis) == 236);
static_assert(offsetof(nmchassis_caps_t, nc_local_chassis_id) == 240);
static_assert(offsetof(nmchassis_caps_t, nc_sd_valid) == 260);
static_assert(offsetof(nmchassis_caps_t, nc_max_dest) == 264);
static_assert(offsetof(nmchassis_caps_t, nc_pwr_overshoot) == 268);
static_assert(offsetof(nmchassis_caps_t, nc_sd_mode) == 308);
static_assert(offsetof(nmchassis_caps_t, nc_local_psd_id) == 312);
static_assert(offsetof(nmchassis_caps_t, nc_local_psd_mode) == 316);

// This is the only storage for the cached record. load() and set_default() both point
// nmchassis_cap_p here, so writes through the pointer and writes to nmchassis_caps reach the same
// bytes.
nmchassis_caps_t nmchassis_caps;
// Null means nothing has been cached since start or since reset_caps(). lazy() reads the kernel
// when it sees null; cached() just returns null.
nmchassis_caps_t *nmchassis_cap_p = nullptr;

namespace tavix::pinfo {
namespace {

// The same name serves for reading the record and for writing it back: one path through
// update_capabilities and one through set_vc_member_id.
constexpr const char *kCapsSysctl = "hw.re.qhost_capabilities_update";

// One read of the kernel's record into a zeroed buffer; only a whole record
// reaches the cache. Returns 0 or the non-zero result of the read.
int load() {
  nmchassis_caps_t rec;
  std::memset(&rec, 0, sizeof rec);
  size_t len = sizeof rec;
  // The read lands in the local rec, not in nmchassis_caps, so a failed call or one of the wrong
  // length never touches the cache.
  int r = sysctlbyname(kCapsSysctl, &rec, &len, nullptr, 0);
  if (r != 0)
    return r;
  if (len != sizeof rec) {
    // A record of another size is not the interface this library speaks.
    log(LOG_WARNING, "%s: %s gave %zu bytes, expected %zu", "nmchassis_setup_capabilities",
        kCapsSysctl, len, sizeof rec);
    return -1;
  }
  // The whole struct is copied only after both checks pass, which keeps the all-or-nothing
  // invariant.
  nmchassis_caps = rec;
  // The pointer is set only the first time. Later reloads refresh the same storage in place, so
  // pointers handed out earlier still see current data.
  if (nmchassis_cap_p == nullptr)
    nmchassis_cap_p = &nmchassis_caps;
  return 0;
}

// This runs when a write to the kernel fails. It makes the cache an all-zero record with
// nc_max_chassis 1 and sets the pointer, so later lazy() calls answer from this record without
// trying another read.
void set_default() {
  std::memset(&nmchassis_caps, 0, sizeof nmchassis_caps);
  nmchassis_caps.nc_max_chassis = 1;
  nmchassis_cap_p = &nmchassis_caps;
}

// Lazy: the cached record, loading it while none is cached; NULL when none.
const nmchassis_caps_t *lazy() {
  // A failed load() is ignored. If nothing was ever cached, the pointer stays null and the getter
  // falls back to its own default.
  if (nmchassis_cap_p == nullptr)
    load();
  return nmchassis_cap_p;
}
// Refreshing: read every call, answer from whatever is cached.
const nmchassis_caps_t *refreshing() {
  // The result of load() is discarded. After a failed read the caller still gets the previously
  // cached record, or null if there never was one.
  load();
  return nmchassis_cap_p;
}
// Strict: read every call, nothing when that read fails.
const nmchassis_caps_t *strict() {
  // A failed read gives null even while an older record is cached, so getters built on strict()
  // drop to their defaults.
  return load() == 0 ? nmchassis_cap_p : nullptr;
}
// Cached only.
const nmchassis_caps_t *cached() {
  return nmchassis_cap_p;
}

// FPC slots per chassis is the router-wide slot count divided by the chassis count, and 0 when the
// count is 0. For example, 32 slots over 4 chassis gives 8. The divisor is converted to uint32_t
// so the division is unsigned.
uint32_t per_chassis(const nmchassis_caps_t *c) {
  return c->nc_max_chassis == 0
             ? 0
             : c->nc_router_max_fpc_slots / static_cast<uint32_t>(c->nc_max_chassis);
}
// Unsigned division where a zero divisor gives quotient 0, remainder the dividend.
uint32_t udiv(uint32_t a, uint32_t b) {
  return b == 0 ? 0 : a / b;
}
// With b equal to 0 the remainder is the dividend. global_fpc_slot_to_local therefore returns the
// slot unchanged when per_chassis() is 0.
uint32_t umod(uint32_t a, uint32_t b) {
  return b == 0 ? a : a % b;
}

// Bit 0x4 of nc_subgroup is tested within the MC_VC group only.
bool qora_vc(const nmchassis_caps_t *c) {
  return c->nc_group == NMCHASSIS_GROUP_MC_VC && (c->nc_subgroup & 0x4);
}
// The 0x4 test comes first, so a subgroup with both 0x4 and 0x8 set counts for qora_vc and not
// here. The two predicates can never both hold.
bool zelo_vc(const nmchassis_caps_t *c) {
  return c->nc_group == NMCHASSIS_GROUP_MC_VC && !(c->nc_subgroup & 0x4) && (c->nc_subgroup & 0x8);
}
// Only bit 0 matters. The null check lets the system-domain functions pass the result of lazy() or
// refreshing() straight in.
bool sd_valid(const nmchassis_caps_t *c) {
  return c != nullptr && (c->nc_sd_valid & 1);
}

} // namespace

// This returns the cache to its never-loaded state, so the next lazy() call reads the kernel
// again. reset_all() calls it for test isolation.
void reset_caps() {
  std::memset(&nmchassis_caps, 0, sizeof nmchassis_caps);
  nmchassis_cap_p = nullptr;
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// This forces a read whether or not a record is cached. It returns 0 or the failing result, and on
// failure the old record stays.
extern "C" int nmchassis_setup_capabilities(void) {
  return load();
}

// With a record, it writes first and then reads back, so the cache holds what the kernel kept
// rather than rec itself. A failed write installs the default record and returns the write's
// result. A null rec just reloads.
extern "C" int nmchassis_update_capabilities(const nmchassis_caps_t *rec) {
  if (rec != nullptr) {
    int r = sysctlbyname(kCapsSysctl, nullptr, nullptr, rec, sizeof *rec);
    if (r != 0) {
      set_default();
      return r;
    }
  }
  return load();
}

extern "C" void nmchassis_default_capabilities_setup(void) {
  set_default();
}

// ---- Field getters ----
#define LAZY_GETTER(fn, expr, dflt)                                                                \
  extern "C" int fn(void) {                                                                        \
    const nmchassis_caps_t *c = lazy();                                                            \
    return c != nullptr ? static_cast<int>(expr) : (dflt);                                         \
  }

// Each getter reads through lazy(), and the third argument is its answer when no record was ever
// cached. For example, max_fpc_slot gives 8, max_lcc gives 4 and vc_member_id gives 62.
// local_chassis_slot_number returns 0 for a chassis id of 0 rather than stepping below it.
// protocol_subgroup maps bit 0x4 to 2 and bit 0x8 to 1, with the same precedence as qora_vc and
// zelo_vc; set_protocol_subgroup is its inverse.
LAZY_GETTER(nmchassis_get_max_fpc_slot, c->nc_max_fpc_slot, 8)
LAZY_GETTER(nmchassis_get_router_max_fpc_slots, c->nc_router_max_fpc_slots, 8)
LAZY_GETTER(nmchassis_get_max_lcc, c->nc_max_chassis, 4)
LAZY_GETTER(nmchassis_get_max_dest, c->nc_max_dest, 64)
LAZY_GETTER(nmchassis_get_max_logical_fpc_slots_per_chassis, per_chassis(c), 8)
LAZY_GETTER(nmchassis_get_max_global_fpc_slot, per_chassis(c), 0)
LAZY_GETTER(nmchassis_get_max_chassis_id,
            wrap_add(wrap_add(c->nc_min_chassis_id, c->nc_max_chassis), -1), 0)
LAZY_GETTER(nmchassis_get_local_chassis_id, c->nc_local_chassis_id, 0)
LAZY_GETTER(nmchassis_get_local_chassis_slot_number,
            c->nc_local_chassis_id == 0 ? 0 : wrap_add(c->nc_local_chassis_id, -1), 0)
LAZY_GETTER(nmchassis_get_cluster_id, c->nc_cluster_id, 0)
LAZY_GETTER(nmchassis_get_ext_cluster_id, c->nc_ext_cluster_id, 0)
LAZY_GETTER(nmchassis_get_protocol_group, c->nc_group, 0)
LAZY_GETTER(nmchassis_get_protocol_subgroup,
            (c->nc_subgroup & 0x4) ? 2 : ((c->nc_subgroup & 0x8) ? 1 : 0), 0)
LAZY_GETTER(nmchassis_get_vc_member_id, wrap_add(c->nc_local_chassis_id, -1) & 0xff, 62)

extern "C" int nmchassis_get_max_chassis(void) {
  // get_max_lcc reads this same field lazily with default 4. This one reads every call and answers
  // 0 when that read fails, even with a record cached.
  const nmchassis_caps_t *c = strict();
  return c != nullptr ? c->nc_max_chassis : 0;
}

extern "C" uint64_t nmchassis_get_chassis_presence_mask(void) {
  // With no record, the mask has only bit 0 set.
  const nmchassis_caps_t *c = lazy();
  return c != nullptr ? c->nc_chassis_presence : 1;
}

extern "C" int nmchassis_get_re_protocol_mode(void) {
  // A failed read still answers from any record cached earlier.
  const nmchassis_caps_t *c = refreshing();
  return c != nullptr ? c->nc_re_mode : 0;
}

extern "C" int nmchassis_is_ch_pwr_overshoot(void) {
  // strict() is used here, so a failed read gives 0 rather than a stale flag.
  const nmchassis_caps_t *c = strict();
  return c != nullptr ? static_cast<int>(c->nc_pwr_overshoot) : 0;
}

// ---- Predicates ----
#define PREDICATE(fn, discipline, expr)                                                            \
  extern "C" int fn(void) {                                                                        \
    const nmchassis_caps_t *c = discipline();                                                      \
    return c != nullptr && (expr) ? 1 : 0;                                                         \
  }

// Every predicate answers 0 when its discipline yields no record. is_melbry and is_scc use
// cached() and never trigger a read, so before any load they are 0. The four re_protocol
// predicates read the kernel on every call, and mode 1 to 3 match the names used by
// get_protocol_mode_to_string.
PREDICATE(nmchassis_cluster_is_enabled, lazy, c->nc_group == NMCHASSIS_GROUP_CLUSTER)
PREDICATE(nmchassis_is_mc_virtual_chassis, lazy, c->nc_group == NMCHASSIS_GROUP_MC_VC)
PREDICATE(nmchassis_is_melbry, cached, c->nc_group == NMCHASSIS_GROUP_MELBRY)
PREDICATE(nmchassis_is_quintor, lazy, c->nc_group == NMCHASSIS_GROUP_QUINTOR)
PREDICATE(nmchassis_is_tesh, lazy, c->nc_group == NMCHASSIS_GROUP_TESH)
PREDICATE(nmchassis_is_tesh_sfc, lazy,
          c->nc_group == NMCHASSIS_GROUP_TESH && c->nc_chassis_type == NMCHASSIS_TYPE_SFC)
PREDICATE(nmchassis_is_tesh_lcc, lazy,
          c->nc_group == NMCHASSIS_GROUP_TESH && c->nc_chassis_type == NMCHASSIS_TYPE_LCC)
PREDICATE(nmchassis_is_lcc_mc_group_none, lazy,
          c->nc_chassis_type == NMCHASSIS_TYPE_LCC && c->nc_group == NMCHASSIS_GROUP_NONE)
PREDICATE(nmchassis_is_scc, cached, c->nc_chassis_type == NMCHASSIS_TYPE_SCC)
PREDICATE(nmchassis_is_sfc, lazy, c->nc_chassis_type == NMCHASSIS_TYPE_SFC)
PREDICATE(nmchassis_is_lcc, lazy, c->nc_chassis_type == NMCHASSIS_TYPE_LCC)
PREDICATE(nmchassis_is_mc_qora_virtual_chassis, lazy, qora_vc(c))
PREDICATE(nmchassis_is_mc_zelo_virtual_chassis, lazy, zelo_vc(c))
PREDICATE(nmchassis_is_pelmd_vc_enabled, lazy, qora_vc(c))
PREDICATE(nmchassis_is_pelmo_vc_enabled, lazy, zelo_vc(c))
PREDICATE(nmchassis_is_re_protocol_master, refreshing, c->nc_re_mode == 1)
PREDICATE(nmchassis_is_re_protocol_backup, refreshing, c->nc_re_mode == 2)
PREDICATE(nmchassis_is_re_protocol_lcc, refreshing, c->nc_re_mode == 3)
PREDICATE(nmchassis_is_re_protocol_blank, refreshing, c->nc_re_mode == 0)

extern "C" int nmchassis_is_switch_chassis(void) {
  // is_scc never loads. If nothing is cached it answers 0, and is_sfc's lazy() then performs the
  // first read.
  return nmchassis_is_scc() || nmchassis_is_sfc();
}

// ---- Setters of the cached copy ----
extern "C" nmchassis_caps_t *nmchassis_set_protocol_group(unsigned group) {
  // After lazy() succeeds, nmchassis_cap_p is non-null. The change below reaches only the cached
  // copy and is not written to the kernel.
  if (lazy() == nullptr)
    return nullptr;
  // Values above 7 are ignored, and the unchanged record is still returned.
  if (group <= 7)
    nmchassis_cap_p->nc_group = group;
  return nmchassis_cap_p;
}

extern "C" nmchassis_caps_t *nmchassis_set_protocol_subgroup(unsigned subgroup) {
  if (lazy() == nullptr)
    return nullptr;
  if (subgroup <= 7) {
    // Both role bits are cleared before one is set. For example, 13 with a request of 1 becomes 1
    // and then 9. Requests 0 and 3 to 7 leave both bits clear.
    nmchassis_cap_p->nc_subgroup &= ~0xcu;
    if (subgroup == 1)
      nmchassis_cap_p->nc_subgroup |= 0x8;
    else if (subgroup == 2)
      nmchassis_cap_p->nc_subgroup |= 0x4;
  }
  return nmchassis_cap_p;
}

// Unlike the two setters above, this one pushes the edited record to the kernel and then re-reads
// it.
extern "C" void nmchassis_set_vc_member_id(int member_id) {
  if (lazy() == nullptr)
    return;
  // Writing nmchassis_caps directly is the same as writing through the pointer, since lazy()
  // succeeded. The value is computed like nmchassis_logical_id_to_chassis_id.
  nmchassis_caps.nc_local_chassis_id = wrap_add(member_id, 1) & 0xff;
  // A failed write replaces the cache with the default record and skips the reload.
  if (sysctlbyname(kCapsSysctl, nullptr, nullptr, &nmchassis_caps, sizeof nmchassis_caps) != 0) {
    set_default();
    return;
  }
  // The reload's result is ignored; on failure the edited copy stays cached.
  load();
}

// ---- Chassis ids and FPC slots ----
extern "C" int nmchassis_logical_id_to_chassis_id(int x) {
  // This is the same wrap_add-and-mask step that set_vc_member_id applies.
  // nmchassis_chassis_id_to_logical_id below uses -1 where this uses +1.
  return wrap_add(x, 1) & 0xff;
}
extern "C" int nmchassis_chassis_id_to_logical_id(int x) {
  return wrap_add(x, -1) & 0xff;
}

// Only an SFC with a non-zero slot number is invalid. Every other chassis type accepts any n.
extern "C" int nmchassis_is_chassis_slot_number_valid(int chassis_type, int n) {
  return !(chassis_type == NMCHASSIS_TYPE_SFC && n != 0);
}

extern "C" int nmchassis_chassis_slot_number_to_chassis_id(int chassis_type, int n) {
  // A non-zero SFC slot n maps to n + 34, so slot 2 gives 36. Every other input gives 63.
  return chassis_type == NMCHASSIS_TYPE_SFC && n != 0 ? n + 34 : 63;
}

// The result is local + chassis_slot * per_chassis, computed in uint32_t so overflow wraps. With 8
// slots per chassis, local 3 on chassis slot 2 gives 19. With no record, the local slot is
// returned unchanged.
extern "C" int nmchassis_local_fpc_slot_to_global_fpc_slot(int local_slot, int chassis_slot) {
  const nmchassis_caps_t *c = lazy();
  if (c == nullptr)
    return local_slot;
  return static_cast<int>(static_cast<uint32_t>(local_slot) +
                          static_cast<uint32_t>(chassis_slot) * per_chassis(c));
}

// Slots at or past nc_router_max_fpc_slots give -1. With 8 per chassis, 19 gives 19 % 8 = 3. With
// no record, only slots 0 to 7 are accepted.
extern "C" int nmchassis_global_fpc_slot_to_local_fpc_slot(unsigned global_slot) {
  const nmchassis_caps_t *c = lazy();
  if (c == nullptr)
    return global_slot < 8 ? static_cast<int>(global_slot) : -1;
  if (global_slot >= c->nc_router_max_fpc_slots)
    return -1;
  return static_cast<int>(umod(global_slot, per_chassis(c)));
}

// With 8 per chassis, 19 gives 2. With no record, every slot reports chassis slot 0.
extern "C" int nmchassis_global_fpc_slot_to_chassis_slot(unsigned global_slot) {
  const nmchassis_caps_t *c = lazy();
  if (c == nullptr)
    return 0;
  if (global_slot >= c->nc_router_max_fpc_slots)
    return -1;
  return static_cast<int>(udiv(global_slot, per_chassis(c)));
}

// The result is the chassis slot plus one, masked to 8 bits, so 19 gives 3.
extern "C" int nmchassis_global_fpc_slot_to_chassis_id(unsigned global_slot) {
  const nmchassis_caps_t *c = lazy();
  if (c == nullptr)
    return 0;
  if (global_slot >= c->nc_router_max_fpc_slots)
    return -1;
  return static_cast<int>((udiv(global_slot, per_chassis(c)) + 1) & 0xff);
}

// This returns 0 in every case. An out-of-range slot shows up as -1 in the outputs, and either
// output pointer may be null.
extern "C" int nmchassis_global_fpc_slot_to_chassis_info(unsigned global_slot, int *chassis_slot,
                                                         int *local_slot) {
  if (chassis_slot != nullptr)
    *chassis_slot = nmchassis_global_fpc_slot_to_chassis_slot(global_slot);
  if (local_slot != nullptr)
    *local_slot = nmchassis_global_fpc_slot_to_local_fpc_slot(global_slot);
  return 0;
}

// With no record, the first 8 global slots count as local. Otherwise the slot's chassis slot is
// compared with this chassis's slot number.
extern "C" int nmchassis_is_local_fpc_slot(unsigned global_slot) {
  if (lazy() == nullptr)
    return global_slot < 8;
  int cs = nmchassis_global_fpc_slot_to_chassis_slot(global_slot);
  // An out-of-range slot is never local.
  if (cs == -1)
    return 0;
  return cs == nmchassis_get_local_chassis_slot_number();
}

// ---- TNP addresses ----
extern "C" tnp_addr_t nmchassis_make_chassis_tnp_addr(unsigned chassis_id, unsigned node) {
  const nmchassis_caps_t *c = lazy();
  // The chassis id (low 6 bits) goes at bit 24 and the node (low 6 bits) at bit 0. A cached
  // cluster id is ORed in at bit 20. For example, chassis 3, node 1, cluster 0 gives 0x03000001.
  tnp_addr_t a = ((chassis_id & 0x3f) << 24) | (node & 0x3f);
  if (c != nullptr)
    a |= static_cast<tnp_addr_t>(c->nc_cluster_id) << 20;
  return a;
}

extern "C" tnp_addr_t nmchassis_make_local_tnp_addr(unsigned node) {
  const nmchassis_caps_t *c = lazy();
  // This uses the same layout with the local chassis id. With no record, the chassis and cluster
  // fields are 0.
  uint32_t cid = c != nullptr ? static_cast<uint32_t>(c->nc_local_chassis_id) : 0;
  uint32_t cluster = c != nullptr ? c->nc_cluster_id : 0;
  return ((cid & 0x3f) << 24) | (node & 0x3f) | (cluster << 20);
}

extern "C" tnp_addr_t nmchassis_make_primary_tnp_addr(unsigned node) {
  const nmchassis_caps_t *c = lazy();
  uint32_t cluster = c != nullptr ? c->nc_cluster_id : 0;
  // The chassis field is fixed at 15, so node 1 with cluster 0 gives 0x0F000001.
  return (node & 0x3f) | (cluster << 20) | (15u << 24);
}

extern "C" tnp_addr_t nmchassis_get_local_re_tnp_addr(void) {
  // With a cluster, the address is node 1 on this chassis. Otherwise the mchassis_ answer is used.
  if (nmchassis_cluster_is_enabled())
    return nmchassis_make_local_tnp_addr(1);
  return mchassis_get_re_tnp_addr();
}

extern "C" const char *nmchassis_get_cluster_tnp_name(int which) {
  if (!nmchassis_cluster_is_enabled())
    return nullptr;
  // which 1 and 2 name the two nodes. Anything else, or cluster off, gives null. The strings are
  // literals and must not be modified.
  return which == 1 ? "node0" : which == 2 ? "node1" : nullptr;
}

// ---- System domains ----
extern "C" int nmchassis_is_system_domain(void) {
  // nc_sd_mode decides only when the record's valid bit is set. Otherwise the mchassis_ query
  // answers. The three functions below follow the same pattern.
  const nmchassis_caps_t *c = refreshing();
  return sd_valid(c) ? c->nc_sd_mode != 0 : mchassis_is_system_domain();
}

extern "C" int nmchassis_get_sd_mode(void) {
  const nmchassis_caps_t *c = refreshing();
  return sd_valid(c) ? static_cast<int>(c->nc_sd_mode) : mchassis_sd_get_mode_sysctl();
}

extern "C" int nmchassis_is_rsd(void) {
  const nmchassis_caps_t *c = refreshing();
  return sd_valid(c) ? c->nc_sd_mode == 2 : mchassis_is_rsd();
}

extern "C" int nmchassis_ui_is_primary_chassis(void) {
  return nmchassis_is_rsd();
}

// Unlike is_rsd, this uses lazy(), so the kernel is read at most until a record is cached.
extern "C" int nmchassis_is_psd(void) {
  const nmchassis_caps_t *c = lazy();
  return sd_valid(c) ? c->nc_sd_mode == 1 : mchassis_is_psd();
}

extern "C" int nmchassis_ui_is_secondary_chassis(void) {
  // The SCE model never counts as secondary, whatever is_psd says.
  if (cur_model() == kModelSce)
    return 0;
  return nmchassis_is_psd();
}

extern "C" int nmchassis_get_local_psd_id(void) {
  const nmchassis_caps_t *c = lazy();
  // A valid record that is not in mode 1 gives 255 rather than a field value.
  if (sd_valid(c))
    return c->nc_sd_mode == 1 ? static_cast<int>(c->nc_local_psd_id) : 255;
  return mchassis_get_local_psd_id();
}

extern "C" int nmchassis_get_local_psd_mode(void) {
  const nmchassis_caps_t *c = lazy();
  if (sd_valid(c))
    return c->nc_sd_mode == 1 ? static_cast<int>(c->nc_local_psd_mode) : 0;
  return mchassis_get_psd_mode();
}

extern "C" int nmchassis_is_sce(void) {
  return cur_model() == kModelSce;
}

// On the RSD, two words are read and bit psd_id of their OR is tested, so psd 3 counts as present
// if bit 3 is set in either word. The read comes before the range check, so a failed read gives 0
// for any id.
extern "C" int nmchassis_psd_is_present(int psd_id) {
  if (nmchassis_is_rsd()) {
    uint32_t words[2];
    if (!read_exact("net.tnp.psd_re_presence_bitmap", words, sizeof words))
      return 0;
    if (psd_id < 0 || psd_id > 31)
      return 0;
    return ((words[0] | words[1]) >> psd_id) & 1;
  }
  if (nmchassis_is_psd())
    return psd_id == nmchassis_get_local_psd_id();
  return 0;
}

extern "C" int nmchassis_rsd_is_present(void) {
  if (nmchassis_is_rsd())
    return 1;
  // This returns 0 unless mchassis reports a PSD that is not an SCE.
  if (!mchassis_is_psd() || mchassis_is_sce())
    return 0;
  int32_t bm;
  if (!read_int("net.tnp.re_presence_bitmap", &bm))
    return 0;
  // Presence is any of bits 0 and 16 of the bitmap.
  return (static_cast<uint32_t>(bm) & 0x10001u) != 0;
}

extern "C" int nmchassis_get_chassis_id(void) {
  return tnp_get_cid();
}
extern "C" int nmchassis_is_single_by_cid(void) {
  return tnp_get_cid() == 0;
}

extern "C" int nmchassis_is_single(void) {
  const nmchassis_caps_t *c = refreshing();
  // This is the same system-domain test as nmchassis_is_system_domain, with a refresh of the
  // record.
  bool sd = sd_valid(c) ? c->nc_sd_mode != 0 : mchassis_is_system_domain() != 0;
  // In a system domain, only the SCE model can count as single, and then only with a chassis id of
  // 0.
  if (sd && cur_model() != kModelSce)
    return 0;
  return tnp_get_cid() == 0;
}

extern "C" int nmchassis_is_rsd_or_standalone_chassis(void) {
  return nmchassis_is_single() || nmchassis_is_rsd();
}

extern "C" int nmchassis_is_rsd_or_standalone_chassis_or_psd(void) {
  return nmchassis_is_rsd_or_standalone_chassis() || nmchassis_is_psd();
}

extern "C" int nmchassis_get_sd_root_domain_id(void) {
  return int_or("hw.re.sd_root_domain_id", 0);
}

// ---- Virtual chassis and RE role ----
extern "C" int nmchassis_is_virtual_chassis(void) {
  // The mchassis_ virtual chassis takes precedence over the record's MC_VC group in this and the
  // role functions below.
  return mchassis_is_virtual_chassis() || nmchassis_is_mc_virtual_chassis();
}

extern "C" int nmchassis_is_vc_master(void) {
  if (mchassis_is_virtual_chassis())
    return mchassis_is_vc_master();
  if (nmchassis_is_mc_virtual_chassis())
    return nmchassis_is_re_protocol_master();
  return 0;
}

extern "C" int nmchassis_is_vc_backup(void) {
  if (mchassis_is_virtual_chassis())
    return !mchassis_is_vc_master();
  if (nmchassis_is_mc_virtual_chassis())
    return nmchassis_is_re_protocol_backup();
  return 0;
}

extern "C" int nmchassis_is_vc_or_single_re_protocol_master(void) {
  // Under MC_VC, the record's RE mode decides. Otherwise the mcontrol_ answer is used.
  return nmchassis_is_mc_virtual_chassis() ? nmchassis_is_re_protocol_master()
                                           : mcontrol_re_is_master();
}

extern "C" int nmchassis_is_vc_or_single_re_protocol_backup(void) {
  return nmchassis_is_mc_virtual_chassis() ? nmchassis_is_re_protocol_backup()
                                           : mcontrol_re_is_backup();
}

// A cluster also defers to the record's RE mode.
extern "C" int nmchassis_is_generic_protocol_master(void) {
  return nmchassis_is_mc_virtual_chassis() || nmchassis_cluster_is_enabled()
             ? nmchassis_is_re_protocol_master()
             : mcontrol_re_is_master();
}

extern "C" int nmchassis_is_generic_protocol_backup(void) {
  return nmchassis_is_mc_virtual_chassis() || nmchassis_cluster_is_enabled()
             ? nmchassis_is_re_protocol_backup()
             : mcontrol_re_is_backup();
}

extern "C" int nmchassis_get_local_member_id(void) {
  if (mchassis_is_virtual_chassis())
    return mchassis_get_local_member_id();
  if (nmchassis_is_mc_virtual_chassis())
    return nmchassis_get_vc_member_id();
  // -1 means neither kind of virtual chassis.
  return -1;
}

extern "C" int nmchassis_ui_lcc_is_present(int slot) {
  return mchassis_lcc_is_present(slot);
}

extern "C" int nmchassis_ui_is_switch_chassis_master(void) {
  return mchassis_is_switch_chassis() && !mcontrol_re_is_backup();
}

// buf must hold 8 bytes, enough for "unknown" and its terminator. Modes 0 to 3 index the table. A
// null buf writes nothing, and the function still returns 0.
extern "C" int nmchassis_get_protocol_mode_to_string(unsigned mode, char *buf) {
  if (buf == nullptr)
    return 0;
  static const char *const names[] = {"blank", "master", "backup", "lcc"};
  std::strcpy(buf, mode < 4 ? names[mode] : "unknown");
  return 0;
}
