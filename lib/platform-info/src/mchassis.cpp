// Multichassis predicates and FPC slot arithmetic: standalone, line-card,
// switch-card, system-domain and virtual-chassis questions answered from the
// local TNP chassis id, the kernel's bitmaps and the current product row.
//
// Slot arithmetic is unsigned; dividing by a zero count gives quotient 0 and
// remainder equal to the dividend, so a misconfigured kernel never traps.
#include <cerrno>
#include <cstring>

#include "pi_internal.h"

// Answers multichassis questions for the local routing engine from the TNP chassis id, kernel
// sysctl values and bitmaps, the cluster context and the current model. Chassis id 0 means
// standalone, ids 1 through the low byte of the LCC slot count name line-card chassis, and an LCC
// slot number is its id minus one. Several answers are cached in the file-local State on first
// read until reset_mchassis restores the defaults and clears the hook declared here. When set,
// that hook replaces the per-LCC FPC count that the global/local FPC slot conversions divide by.
int (*mchassis_get_max_fpc_slots_per_lcc_hook)(void) = nullptr;

namespace tavix::pinfo {
namespace {

// Per-process caches. A field at -1 or a false read flag means unread, and each getter decides
// whether a failed or zero read is kept or retried.
struct State {
  int32_t lcc_slots = 0;
  bool lcc_slots_read = false;
  int32_t router_fpcs = 0;
  bool router_fpcs_read = false;
  // RE and other-RE slot ids. Only non-negative kernel values are stored, so -1 means not yet
  // known and is read again.
  int re_slot = -1;
  int ore_slot = -1;
  int vc_enabled = -1;     // for mchassis_is_virtual_chassis
  int vc_enabled_mix = -1; // for mchassis_is_virtual_chassis_mixed_mode
  // Mixed-mode answer, computed once when mixed_done is first set. It stays 0 unless the model is
  // capable or VC is enabled.
  int mixed_mode = 0;
  bool mixed_done = false;
  int vm_mode = -1;
  // Set only through set_vqel_root_bsd and never read from the kernel.
  int vqel_root = 0;
};
State g;

// Example: udiv(17, 12) is 1 and udiv(17, 0) is 0.
uint32_t udiv(uint32_t a, uint32_t b) {
  return b == 0 ? 0 : a / b;
}
// Example: umod(17, 12) is 5 and umod(17, 0) is 17, so a zero count maps a global slot onto
// itself.
uint32_t umod(uint32_t a, uint32_t b) {
  return b == 0 ? a : a % b;
}

// Cached only after a successful read. Until then each call retries and answers 0, which makes
// every LCC slot number invalid.
int lcc_slot_count() {
  if (!g.lcc_slots_read) {
    int32_t v;
    if (read_int("hw.product.router_max_lcc_slots", &v)) {
      g.lcc_slots = v;
      g.lcc_slots_read = true;
    }
  }
  return g.lcc_slots_read ? g.lcc_slots : 0;
}

// Only the low byte is used as the highest LCC chassis id, e.g. a count of 260 allows ids 1 to 4.
int lcc_count_byte() {
  return lcc_slot_count() & 0xff;
}

// Router FPC slots from the kernel, default 8; a cached value counts only when non-zero.
// A failed read answers 8 without keeping it, so the value is read again on
// the next call until the kernel publishes it.
int router_fpc_slots_cached() {
  // A kernel value of 0 is stored but fails this test, so it is returned once and then read again
  // on the next call.
  if (g.router_fpcs_read && g.router_fpcs != 0)
    return g.router_fpcs;
  int32_t v;
  if (!read_int("hw.product.router_max_fpc_slots", &v))
    return 8;
  g.router_fpcs = v;
  g.router_fpcs_read = true;
  return g.router_fpcs;
}

// local + chassis x per, with 32-bit wrap-around (no signed overflow).
int global_slot_of(int chassis, int local, int per) {
  // Example: chassis 2, local slot 3 and 12 per chassis give 27. A per-chassis count of 0 leaves
  // the local slot unchanged.
  return static_cast<int32_t>(static_cast<uint32_t>(local) +
                              static_cast<uint32_t>(chassis) * static_cast<uint32_t>(per));
}

// Positions 32 and above test false instead of shifting past the word width, so out-of-range slots
// and ids read as absent.
bool bit(uint32_t word, unsigned n) {
  return n < 32 && ((word >> n) & 1);
}

// VC-capable model ids, tested on cur_model. mchassis_are_vc_members_fpcs uses a near copy of this
// set that adds 36 to 39 and omits 91.
bool vc_capable_model(int m) {
  return in_set(m, {{40, 44},   {75, 78}, 84,         87,  91,  96,  100, 101,
                    107,        109,      {112, 117}, 119, 125, 126, 136, {142, 148},
                    {157, 160}, 165,      166,        168, 175, 178, 203, 204});
}

// True only when the attribute reads exactly 1. A failed read counts as not modular.
bool zev_modular() {
  return int_or("hw.product.pvi.config.platform.is_modular_chassis", 0) == 1;
}

// The cluster context read; a failed read clears the object.
bool read_cluster_context() {
  if (read_exact("hw.re.mcluster_context", &mcluster_context, sizeof mcluster_context))
    return true;
  std::memset(&mcluster_context, 0, sizeof mcluster_context);
  return false;
}

int sd_mode() {
  return mchassis_sd_get_mode_sysctl();
}

} // namespace

// Restores every cache in State to its unread default and removes the per-LCC FPC hook, so the
// next queries read the kernel again.
void reset_mchassis() {
  g = State();
  mchassis_get_max_fpc_slots_per_lcc_hook = nullptr;
}

// The chassis-slot and the mastership functions both decide on the cluster
// context first, so this reader is shared with mastership.cpp.
bool cluster_context_valid() {
  // Reads the context on every call without caching. A successful read with mc_valid 0 still
  // counts as invalid.
  return read_cluster_context() && mcluster_context.mc_valid != 0;
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Standalone and chassis kind ----
extern "C" int mchassis_is_single(void) {
  // Standalone is decided by TNP chassis id 0 alone.
  return tnp_get_cid() == 0;
}
extern "C" int mchassis_is_single_by_cid(void) {
  return tnp_get_cid() == 0;
}
extern "C" int mchassis_get_chassis_id(void) {
  return tnp_get_cid();
}
extern "C" int mchassis_is_scc(void) {
  return cur_model() == kModelMelbryScc;
}
extern "C" int mchassis_is_sce(void) {
  return cur_model() == kModelSce;
}
extern "C" int mchassis_is_switch_chassis(void) {
  return nmchassis_is_sfc() || cur_model() == kModelMelbryScc;
}

// Line-card chassis ids run from 1 to the low byte of the LCC slot count. Id 0 and ids above that
// range are not LCCs.
extern "C" int mchassis_is_lcc(void) {
  int cid = tnp_get_cid();
  return cid >= 1 && cid <= lcc_count_byte();
}

extern "C" int mchassis_is_melbry(void) {
  return cur_model() == kModelMelbryScc || mchassis_is_lcc();
}

// Needs a non-zero chassis id on a chassis that is neither an SFC nor a Melbry SCC, and an RE that
// mcontrol_re_is_backup does not report as backup.
extern "C" int mchassis_is_lcc_master(void) {
  return !nmchassis_is_sfc() && cur_model() != kModelMelbryScc && tnp_get_cid() != 0 &&
         !mcontrol_re_is_backup();
}

// Mode 2 is the mode that mchassis_is_rsd tests for.
extern "C" int mchassis_is_rsd_or_standalone_chassis(void) {
  return tnp_get_cid() == 0 || sd_mode() == 2;
}

// Chassis id 3 gives slot 2 when the LCC count allows it. Standalone systems (id 0 gives slot -1)
// and out-of-range ids return -1.
extern "C" int mchassis_get_lcc_number(void) {
  int slot = tnp_get_cid() - 1;
  return mchassis_lcc_slot_num_is_valid(slot) ? slot : -1;
}

// ---- LCC ids and slot numbers ----
extern "C" int mchassis_get_router_max_lcc_slots(void) {
  return lcc_slot_count();
}
extern "C" int mchassis_lcc_cid_min(void) {
  // Standalone systems have no LCC ids, so both bounds become MCHASSIS_NO_CID.
  return mchassis_is_single() ? MCHASSIS_NO_CID : 1;
}
extern "C" int mchassis_lcc_cid_max(void) {
  return mchassis_is_single() ? MCHASSIS_NO_CID : lcc_count_byte();
}
extern "C" int mchassis_lcc_cid_is_valid(int cid) {
  return !mchassis_is_single() && cid >= 1 && cid <= lcc_count_byte();
}
extern "C" int mchassis_lcc_slot_num_min(void) {
  return mchassis_is_single() ? -1 : 0;
}
extern "C" int mchassis_lcc_slot_num_max(void) {
  // The highest slot is the count minus one, with wrap-around. A count of 0 gives -1, so
  // mchassis_lcc_slot_num_is_valid accepts no slot.
  return mchassis_is_single() ? -1 : wrap_add(lcc_slot_count(), -1);
}
extern "C" int mchassis_lcc_slot_num_is_valid(int slot) {
  return !mchassis_is_single() && slot >= 0 && slot <= wrap_add(lcc_slot_count(), -1);
}
extern "C" int mchassis_lcc_slot_num_to_lcc_cid(int slot) {
  // The id is truncated to a byte, so slot 255 becomes id 0 and is rejected, while slot 256
  // becomes id 1.
  int cid = wrap_add(slot, 1) & 0xff;
  return mchassis_lcc_cid_is_valid(cid) ? cid : MCHASSIS_NO_CID;
}
extern "C" int mchassis_lcc_cid_to_lcc_slot_num(int cid) {
  // Inverse of the conversion above: id 1 gives slot 0. Invalid results map to -1 rather than
  // MCHASSIS_NO_CID.
  int slot = wrap_add(cid, -1);
  return mchassis_lcc_slot_num_is_valid(slot) ? slot : -1;
}

// ---- Presence ----
extern "C" int mchassis_lcc_is_present(int slot) {
  // A failed bitmap read reports the LCC as absent.
  int32_t bm;
  if (!read_int("net.tnp.re_presence_bitmap", &bm))
    return 0;
  uint32_t u = static_cast<uint32_t>(bm);
  // RE0 of LCC slot s is bit s+1 and RE1 is bit s+17, so slot 0 tests bits 1 and 17, and either RE
  // counts as present. Slot -1 wraps to bits 0 and 16.
  return bit(u, static_cast<unsigned>(slot) + 1) || bit(u, static_cast<unsigned>(slot) + 17);
}

extern "C" int mchassis_lcc_both_res_are_present(int slot) {
  int32_t bm;
  if (!read_int("net.tnp.re_presence_bitmap", &bm))
    return 0;
  // The RE0 bit is slot+1, or the slot itself on an MC zelo virtual chassis. The result tells
  // whether that bit and the bit 16 above it hold the same value.
  unsigned n = static_cast<unsigned>(slot) + (nmchassis_is_mc_zelo_virtual_chassis() ? 0 : 1);
  uint32_t u = static_cast<uint32_t>(bm);
  return bit(u, n) == bit(u, n + 16);
}

extern "C" int mchassis_lcc_get_re_state(int slot, int *re0_state, int *re1_state) {
  int32_t master, present;
  int s0 = 0, s1 = 0;
  if (read_int("net.tnp.re_master_bitmap", &master) &&
      read_int("net.tnp.re_presence_bitmap", &present)) {
    // State per bit: 2 when the master bitmap has the bit, else 3 when only the presence bitmap
    // has it, else 0. Master wins even if the presence bit is clear.
    auto state = [&](unsigned n) {
      if (bit(static_cast<uint32_t>(master), n))
        return 2;
      if (bit(static_cast<uint32_t>(present), n))
        return 3;
      return 0;
    };
    // RE0 uses bit slot+1 and RE1 uses bit slot+17, as in mchassis_lcc_is_present. Both states
    // stay 0 if either bitmap read fails.
    s0 = state(static_cast<unsigned>(slot) + 1);
    s1 = state(static_cast<unsigned>(slot) + 17);
  }
  if (re0_state != nullptr)
    *re0_state = s0;
  if (re1_state != nullptr)
    *re1_state = s1;
  // Both outputs are optional. The return value is the RE1 state.
  return s1;
}

extern "C" int mchassis_get_lcc_presence_mask(void) {
  int32_t bm;
  if (!read_int("net.tnp.re_presence_bitmap", &bm))
    return -1;
  uint32_t u = static_cast<uint32_t>(bm), mask = 0;
  int n = lcc_slot_count();
  // Builds one bit per LCC slot, capped at 32 slots. Example: bitmap 0x00040002 has bit 1 (slot 0
  // RE0) and bit 18 (slot 1 RE1), giving mask 0x3.
  for (int s = 0; s < n && s < 32; s++)
    if (bit(u, static_cast<unsigned>(s + 1)) || bit(u, static_cast<unsigned>(s + 17)))
      mask |= 1u << s;
  return static_cast<int>(mask);
}

extern "C" int mchassis_set_lcc_presence(int present, int slot) {
  int32_t mask;
  // Read-modify-write of the alive mask. A failed read returns -1 before anything is written.
  if (!read_int("hw.lcc.alive_mask", &mask))
    return -1;
  // Only the low byte of the slot selects the bit, e.g. 258 sets bit 2. Positions 32 and above
  // leave the mask unchanged, but it is still written back.
  unsigned b = static_cast<unsigned>(slot) & 0xff;
  if (b < 32) {
    if (present)
      mask = static_cast<int32_t>(static_cast<uint32_t>(mask) | (1u << b));
    else
      mask = static_cast<int32_t>(static_cast<uint32_t>(mask) & ~(1u << b));
  }
  return write_int("hw.lcc.alive_mask", mask);
}

extern "C" int mchassis_reset_lcc_presence(void) {
  return write_int("hw.lcc.alive_mask", 0);
}

extern "C" int mchassis_get_re_slot(void) {
  if (g.re_slot >= 0)
    return g.re_slot;
  int32_t v;
  // A negative value or a failed read is not cached, so the slot is read again on the next call.
  if (read_int("hw.re.slotid", &v) && v >= 0)
    g.re_slot = v;
  return g.re_slot >= 0 ? g.re_slot : -1;
}

extern "C" int mchassis_other_re_present(void) {
  return int_or("hw.ore.present", 0) != 0;
}

extern "C" int mchassis_get_ore_slot(void) {
  if (g.ore_slot >= 0)
    return g.ore_slot;
  // Without another RE the kernel slot is not read, and the call returns the unset -1.
  if (!mchassis_other_re_present())
    return g.ore_slot;
  int32_t v;
  if (read_int("hw.ore.slotid", &v) && v >= 0)
    g.ore_slot = v;
  return g.ore_slot >= 0 ? g.ore_slot : -1;
}

// ---- System domains ----
extern "C" int mchassis_sd_get_mode_sysctl(void) {
  uint32_t pl = product_info_data()->pi_product_line;
  if (pl == 10 || pl == 20)
    return 0;
  return int_or("hw.re.sd_mode", 0);
}
extern "C" int mchassis_is_system_domain(void) {
  return sd_mode() != 0;
}
extern "C" int mchassis_is_psd(void) {
  return sd_mode() == 1;
}
extern "C" int mchassis_is_rsd(void) {
  return sd_mode() == 2;
}
extern "C" int mchassis_get_local_psd_id(void) {
  // 255 is the answer outside mode 1 and when the id cannot be read.
  return sd_mode() == 1 ? int_or("hw.re.sd_psd_id", 255) : 255;
}
extern "C" int mchassis_get_psd_mode(void) {
  return sd_mode() == 1 ? int_or("hw.re.sd_psd_mode", 0) : 0;
}
extern "C" int mchassis_get_sd_root_domain_id(void) {
  return int_or("hw.re.sd_root_domain_id", 0);
}

extern "C" int mchassis_psd_is_present(int psd_id) {
  int mode = sd_mode();
  // In mode 2 the PSD presence map is two 32-bit words, and an id is present if its bit is set in
  // either word. Ids are truncated to a byte, and those of 32 and above test false.
  if (mode == 2) {
    uint32_t words[2];
    if (!read_exact("net.tnp.psd_re_presence_bitmap", words, sizeof words))
      return 0;
    unsigned n = static_cast<unsigned>(psd_id) & 0xff;
    return bit(words[0], n) || bit(words[1], n);
  }
  // In mode 1 only the local PSD id is reported present.
  if (mode == 1)
    return psd_id == mchassis_get_local_psd_id();
  return 0;
}

extern "C" int mchassis_rsd_is_present(void) {
  int mode = sd_mode();
  if (mode == 2)
    return 1;
  // Mode 1 on SCE, or any mode other than 1 and 2, never reports an RSD.
  if (mode != 1 || cur_model() == kModelSce)
    return 0;
  int32_t bm;
  if (!read_int("net.tnp.re_presence_bitmap", &bm))
    return 0;
  // 0x10001 selects bits 0 and 16, one below the RE0 and RE1 bits that LCC slot 0 uses in the same
  // bitmap.
  return (static_cast<uint32_t>(bm) & 0x10001u) != 0;
}

// ---- Virtual chassis ----
extern "C" int mchassis_is_virtual_chassis(void) {
  // The enabled flag is read once, a 0 or failed read included, and kept until reset.
  if (g.vc_enabled == -1)
    g.vc_enabled = int_or("hw.vc.enabled", 0);
  int m = cur_model();
  bool capable = vc_capable_model(m) || (m == kModelZev && zev_sub_model_is_switching());
  // Capable models answer 1 whatever the flag says. The exceptions are modular ZEV and
  // node-virtualization platforms, which follow hw.vc.enabled as incapable models do.
  if (!capable)
    return g.vc_enabled != 0;
  if (m == kModelZev && zev_modular())
    return g.vc_enabled != 0;
  if (nmchassis_is_node_virt_platform())
    return g.vc_enabled != 0;
  return 1;
}

extern "C" int mchassis_is_virtual_chassis_mixed_mode(void) {
  // Computed once. The mixed-mode value is read only on a capable model (here a modular ZEV is not
  // capable) or when VC is enabled, else it stays 0. Only a value of exactly 1 counts.
  if (!g.mixed_done) {
    g.mixed_done = true;
    g.vc_enabled_mix = int_or("hw.vc.enabled", 0);
    int m = cur_model();
    bool capable =
        vc_capable_model(m) || (m == kModelZev && zev_sub_model_is_switching() && !zev_modular());
    if (capable || g.vc_enabled_mix != 0)
      g.mixed_mode = int_or("hw.vc.mixed_mode", 0);
  }
  return g.mixed_mode == 1;
}

extern "C" int mchassis_is_vc_master(void) {
  // Only the low byte of the protocol-master answer is tested.
  return mchassis_is_virtual_chassis() && (nmchassis_is_re_protocol_master() & 0xff);
}

extern "C" int mchassis_is_virtual_chassis_large(int *max_members) {
  // With a null output pointer, large mode off or an unreadable member count, the call returns 0
  // and leaves *max_members untouched.
  if (max_members == nullptr)
    return 0;
  int32_t large = int_or("hw.vc.enabled_large", 0);
  if (large != 1)
    return 0;
  int32_t v;
  if (!read_int("hw.vc.max_members_large", &v))
    return 0;
  *max_members = v;
  return 1;
}

extern "C" int mchassis_get_vc_member_product_model(int member) {
  // Large mode keeps 32 member models, otherwise 10. A member outside the table or a failed read
  // gives model 0.
  if (int_or("hw.vc.enabled_large", 0) == 1) {
    int32_t words[32];
    if (member < 0 || member >= 32 || !read_exact("hw.vc.member_models_large", words, sizeof words))
      return 0;
    return words[member];
  }
  int32_t words[10];
  if (member < 0 || member >= 10 || !read_exact("hw.vc.member_models", words, sizeof words))
    return 0;
  return words[member];
}

extern "C" int mchassis_vc_member_is_xre(int member) {
  // Model 91 is the id that product_is_zelo_xre tests on the base model.
  return mchassis_get_vc_member_product_model(member) == 91;
}

extern "C" int mchassis_get_local_member_id(void) {
  // Returns -1 when the kernel gives no member id.
  return int_or("hw.vc.member_id", -1);
}

extern "C" int mchassis_are_vc_members_fpcs(void) {
  int m = cur_model();
  // Listed models always answer 1. Among the other models only ZEV continues to the checks below.
  if (in_set(m, {{36, 44}, {75, 78},   84,  87,  96,  100, 101,        107,
                 109,      {112, 117}, 119, 125, 126, 136, {142, 148}, {157, 160},
                 165,      166,        168, 175, 178, 203, 204}))
    return 1;
  if (m != kModelZev)
    return 0;
  uint8_t v = 0;
  // errno ENOENT after the pvidb read counts as yes and a read value of 0 as no. Any other value
  // means yes only on a non-modular ZEV.
  pvidb_read("global.mchassis_are_vc_mem_fpcs", &v, 1);
  if (errno == ENOENT)
    return 1;
  if (v == 0)
    return 0;
  return !zev_modular();
}

extern "C" int mchassis_vm_mode(void) {
  if (g.vm_mode == -1)
    g.vm_mode = int_or("hw.re.vm_mode", 0);
  return g.vm_mode & 0xff;
}

extern "C" int mchassis_is_zev_modular_chassis(void) {
  return cur_model() == kModelZev && zev_modular();
}

extern "C" int mchassis_is_zev_vc_capable(void) {
  if (cur_model() != kModelZev)
    return 0;
  int32_t v;
  // errno is cleared so that only this read's failure is examined. A missing attribute (ENOENT)
  // counts as capable, and any other failure as not capable.
  errno = 0;
  if (read_int("hw.product.pvi.config.platform.virtual_chassis_capable", &v))
    return v == 1;
  return errno == ENOENT;
}

// ---- Cluster and virtual fabric ----
extern "C" int mchassis_cluster_node_id(void) {
  // Local chassis id minus one, e.g. chassis 1 is node 0. The subtraction wraps instead of
  // overflowing.
  return wrap_add(nmchassis_get_local_chassis_id(), -1);
}

extern "C" int mchassis_cluster_primary_node_id(void) {
  if (!read_cluster_context())
    return -1;
  // mc_primary_node is one-based, so node 1 becomes 0. The call returns -1 when the context cannot
  // be read.
  return mcluster_context.mc_primary_node - 1;
}

extern "C" int set_vqel_root_bsd(int flag) {
  // Stores the flag as given and echoes it back. mchassis_is_vqel_root tests it for non-zero until
  // reset_mchassis clears it.
  g.vqel_root = flag;
  return flag;
}

extern "C" int mchassis_is_vqel_root(void) {
  return g.vqel_root != 0;
}

// ---- FPC slot arithmetic ----
extern "C" int mchassis_get_max_fpc_slots_per_lcc(void) {
  // A set hook answers alone, skipping all of the checks below.
  if (mchassis_get_max_fpc_slots_per_lcc_hook != nullptr)
    return mchassis_get_max_fpc_slots_per_lcc_hook();
  // Outside an SFC, Melbry SCC, LCC or virtual chassis, the count is refused with EINVAL and 0.
  if (!nmchassis_is_sfc() && cur_model() != kModelMelbryScc && !mchassis_is_lcc() &&
      !nmchassis_is_virtual_chassis()) {
    errno = EINVAL;
    return 0;
  }
  int32_t fpcs, lccs;
  // A failed read also returns 0, and errno is left as the reader set it.
  if (!read_int("hw.product.router_max_fpc_slots", &fpcs) ||
      !read_int("hw.product.router_max_lcc_slots", &lccs))
    return 0;
  // A zero LCC count is refused with EINVAL rather than divided by.
  if (lccs == 0) {
    errno = EINVAL;
    return 0;
  }
  // Example: 48 router FPC slots over 4 LCC slots gives 12 per LCC.
  return static_cast<int>(udiv(static_cast<uint32_t>(fpcs), static_cast<uint32_t>(lccs)));
}

extern "C" int mchassis_get_router_max_fpc_slots(void) {
  // Standalone systems use the product row's slot count. Multichassis systems use the kernel's
  // router-wide count, which defaults to 8.
  if (mchassis_is_single())
    return product_info_data()->pi_slot;
  return router_fpc_slots_cached();
}

extern "C" int mchassis_lcc_fpc_slot_to_scc_fpc_slot(int lcc, int fpc_slot) {
  // Example: LCC 1, FPC 5 with 12 per LCC gives global slot 17. When the per-LCC count is 0, the
  // slot is returned unchanged.
  return global_slot_of(lcc, fpc_slot, mchassis_get_max_fpc_slots_per_lcc());
}

extern "C" int mchassis_get_cid_from_fpc(int global_slot) {
  // Example: global slot 17 with 12 per LCC gives 17/12 + 1, which is chassis id 2. A per-LCC
  // count of 0 gives id 1 for every slot.
  return static_cast<int32_t>(udiv(static_cast<uint32_t>(global_slot),
                                   static_cast<uint32_t>(mchassis_get_max_fpc_slots_per_lcc())) +
                              1);
}

extern "C" int mchassis_scc_fpc_slot_to_lcc_fpc_slot(int global_slot, int *lcc, int *local_slot) {
  // Both outputs are required here. A null one returns -1 before anything is written.
  if (lcc == nullptr || local_slot == nullptr)
    return -1;
  // The bound is the same count that mchassis_get_router_max_fpc_slots answers.
  int max = mchassis_is_single() ? product_info_data()->pi_slot : router_fpc_slots_cached();
  // Slot numbers are unsigned: a negative slot is out of range, not a slot of
  // a chassis far beyond the last one.
  if (global_slot < 0 || global_slot >= max)
    return -1;
  // Example: global slot 17 with 12 per LCC gives LCC 1, local slot 5. With a per-LCC count of 0
  // it gives LCC 0, local slot 17.
  uint32_t per = static_cast<uint32_t>(mchassis_get_max_fpc_slots_per_lcc());
  *lcc = static_cast<int>(udiv(static_cast<uint32_t>(global_slot), per));
  *local_slot = static_cast<int>(umod(static_cast<uint32_t>(global_slot), per));
  return 0;
}

extern "C" int mchassis_local_fpc_slot_to_global_fpc_slot(int chassis, int local_slot) {
  // A valid cluster context's per-node FPC count takes precedence over the per-LCC count.
  if (cluster_context_valid())
    return global_slot_of(chassis, local_slot, mcluster_context.mc_fpcs_per_node);
  return global_slot_of(chassis, local_slot, mchassis_get_max_fpc_slots_per_lcc());
}

extern "C" int mchassis_global_fpc_slot_to_local_fpc_slot(int global_slot, int *chassis,
                                                          int *local_slot) {
  if (cluster_context_valid()) {
    // The cluster path does no range check, accepts null outputs and keeps only the low byte of
    // the chassis number. The fallback path checks the range and rejects null outputs with -1.
    uint32_t per = mcluster_context.mc_fpcs_per_node;
    if (chassis != nullptr)
      *chassis = static_cast<int>(udiv(static_cast<uint32_t>(global_slot), per) & 0xff);
    if (local_slot != nullptr)
      *local_slot = static_cast<int>(umod(static_cast<uint32_t>(global_slot), per));
    return 0;
  }
  return mchassis_scc_fpc_slot_to_lcc_fpc_slot(global_slot, chassis, local_slot);
}

// ---- Chassis boards and services cards ----
extern "C" int mchassis_get_max_cb_slots(void) {
  int m = cur_model();
  // Models 217 and 229 have one board slot, the listed models three, and every other model two.
  if (m == 217 || m == 229)
    return 1;
  if (in_set(m, {21, 34, 45, 140, 151}))
    return 3;
  return 2;
}

extern "C" int mchassis_get_max_sfb_slots(void) {
  return in_set(cur_model(), {137, 138, 215}) ? 8 : 0;
}

extern "C" int mchassis_is_sarolt_spu(void) {
  // Constant: never reports this kind of SPU, and the id call below always answers -1.
  return 0;
}
extern "C" int mchassis_get_sarolt_spuid(void) {
  return -1;
}
extern "C" int mchassis_get_sarolt_pfe_per_fpc(void) {
  // Defaults to 4 PFEs when the kernel gives no value, while router_max_pfe_per_fpc reads the same
  // key with a default of 2.
  return int_or("hw.product.router_max_pfe_per_fpc", 4);
}
extern "C" tnp_addr_t mchassis_get_sarolt_spu0_tnp(tnp_addr_t addr) {
  // Clears bits 8 to 12 of the address and sets bit 8, e.g. 0x1f05 becomes 0x0105.
  return (addr & ~(0x1fu << 8)) | (1u << 8);
}
