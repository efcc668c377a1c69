// Lists of routing-engine and member names: the line-card chassis, this
// chassis, the system domains and the virtual-chassis members an RE
// selection stands for, filled into caller-owned 85-byte slots.
//
// Every builder appends through a NameList, which stops at 64 slots: the LCC,
// guest and member loops run over ranges the kernel reports, and a range
// larger than the caller's array is cut instead of written past it. Bitmaps
// are read afresh on each call; nothing here is cached.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "model_sets.h"
#include "name_list.h"
#include "name_text.h"
#include "pi_internal.h"

namespace tavix::pinfo {
namespace {

// The kernel's RE bitmaps: bit c for re0 of chassis c, bit c + 16 for re1.
constexpr int kRe1Bit = 16;
// Ordinary member numbering covers members 0..9, the large one 0..31.
constexpr int kMembers = 10;
// Thirty-two members use every bit of a 32-bit presence word, and this size also fixes the length
// of the member-mode array read in vc_member_names_from_args.
constexpr int kMembersLarge = 32;
// Member mode of a line-card member.
constexpr int32_t kLinecardMode = 3;

// Reads the value as signed and keeps its bit pattern as unsigned, so a bitmap with bit 31 set
// reads as a negative int but still yields that bit; on failure out is left untouched.
bool read_word(const char *name, uint32_t &out) {
  int32_t v;
  if (!read_int(name, &v))
    return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Both reads must succeed; the master bitmap is read first, so on failure present may be left
// unset, and every caller returns without looking at either.
bool read_chassis_bitmaps(uint32_t &present, uint32_t &master) {
  return read_word("net.tnp.re_master_bitmap", master) &&
         read_word("net.tnp.re_presence_bitmap", present);
}

// Forming helpers for NameList::put.
auto chassis_re(int cid, int slot) {
  // The closure captures cid and slot by value, so it stays valid after chassis_re returns and can
  // be handed to NameList::put.
  return [cid, slot](char *s, size_t *len) {
    return _qvt_hostname(s, len, cid, slot, QVT_HOSTNAME_FORM_RE);
  };
}
auto vc_form(int slot, int member, int mform) {
  // Captures by value, like chassis_re, so the forming call runs later inside put with the slot,
  // member and form fixed here.
  return [=](char *s, size_t *len) {
    return _qvt_hostname_virtual_chassis(s, len, slot, member, mform);
  };
}
auto member_name(int member) {
  return vc_form(0, member, QVT_HOSTNAME_VC_MEMBER);
}
auto member_master(int member) {
  return vc_form(0, member, QVT_HOSTNAME_VC_MASTER);
}
auto member_backup(int member) {
  return vc_form(0, member, QVT_HOSTNAME_VC_BACKUP);
}
auto member_re(int slot, int member) {
  return vc_form(slot, member, QVT_HOSTNAME_VC_MEMBER_RE);
}

// The virtual-chassis presence bitmap: the large numbering when
// "hw.vc.enabled_large" reads 1. count: how many members it covers.
bool read_vc_presence(uint32_t &bm, bool &large, int &count) {
  // Any value other than exactly 1, including a failed read that falls back to 0, selects the
  // ordinary numbering.
  large = int_or("hw.vc.enabled_large", 0) == 1;
  // count bounds the member loops, so only bits 0..9 or 0..31 of the presence word are ever
  // tested.
  count = large ? kMembersLarge : kMembers;
  return read_word(large ? "hw.vc.member_presence_bitmap_large" : "hw.vc.member_presence_bitmap",
                   bm);
}

// This chassis's REs on a root (bsys) or guest (gnf) domain. name(slot,
// buf) forms one name, slot -1 giving the master form.
template <typename Name> void domain_local(NameList &l, int which, Name name) {
  // s may be -1; passing it to put then gives the master form, as the comment above notes.
  int s = mchassis_get_re_slot();
  bool o = mchassis_other_re_present();
  auto put = [&](int slot) { l.put([&](char *buf, size_t *) { return name(buf, slot); }); };
  // A slot is listed when it is this RE's own slot or when the other RE is present, so with the
  // other RE present both 0 and 1 are listed.
  auto listed = [&](int slot) { return s == slot || o; };
  switch (which) {
  case MCHASSIS_RE_SEL_DEFAULT:
  case MCHASSIS_RE_SEL_MASTER:
  case MCHASSIS_RE_SEL_BACKUP: {
    bool in_role =
        which == MCHASSIS_RE_SEL_BACKUP ? mcontrol_re_is_backup() : mcontrol_re_is_master();
    // Example: s = 0, this RE is not master and the other RE is present, so slot 1 is put; with s
    // = -1 the other slot cannot be derived and nothing is put.
    if (in_role)
      put(s);
    else if (o && s != -1)
      put(s == 1 ? 0 : 1);
    break;
  }
  case MCHASSIS_RE_SEL_ALL:
    if (listed(0))
      put(0);
    if (listed(1))
      put(1);
    break;
  case MCHASSIS_RE_SEL_RE0:
    if (listed(0))
      put(0);
    break;
  case MCHASSIS_RE_SEL_RE1:
    if (listed(1))
      put(1);
    break;
  }
}

// This chassis's REs on the virtual-chassis platforms: member names.
void vc_local(NameList &l, int which) {
  int s = mchassis_get_re_slot();
  bool o = mchassis_other_re_present();
  int m = mchassis_get_local_member_id();
  // Parity decides whether this RE answers to re0 or re1: an even slot is re0, an odd slot re1.
  bool even = (s & 1) == 0;
  switch (which) {
  case MCHASSIS_RE_SEL_DEFAULT:
  case MCHASSIS_RE_SEL_MASTER:
    l.put(member_master(m));
    break;
  case MCHASSIS_RE_SEL_BACKUP:
    l.put(member_backup(m));
    break;
  case MCHASSIS_RE_SEL_ALL:
    l.put(vc_form(s, m, QVT_HOSTNAME_VC_RE));
    if (o)
      l.put(vc_form(s, m, QVT_HOSTNAME_VC_ORE));
    break;
  case MCHASSIS_RE_SEL_RE0:
  case MCHASSIS_RE_SEL_RE1:
    // Example: s = 1 (odd) with RE1 selected compares false == false, so the own-RE form is put;
    // with RE0 selected the other-RE form is put, but only when the other RE is present.
    if (even == (which == MCHASSIS_RE_SEL_RE0))
      l.put(vc_form(s, m, QVT_HOSTNAME_VC_RE));
    else if (o)
      l.put(vc_form(s, m, QVT_HOSTNAME_VC_ORE));
    break;
  }
}

// This chassis's REs elsewhere: chassis names.
void chassis_local(NameList &l, int which) {
  // Only the low 8 bits of the chassis id are used in the named forms.
  int k = mchassis_get_chassis_id() & 0xff;
  local_pair(l, which, [k](char *b, size_t *len, int slot, int form, bool named) {
    // Named entries (ALL, RE0, RE1) use the local chassis id k; role entries use tnp_get_cid()
    // with the RE or other-RE form that local_pair passes in.
    return named ? _qvt_hostname(b, len, k, slot, QVT_HOSTNAME_FORM_RE)
                 : _qvt_hostname(b, len, tnp_get_cid(), slot, form);
  });
}

void mchassis_root_local(NameList &l, int which) {
  local_chassis_re(l, which);
}
void ui_guest_local(NameList &l, int which) {
  ui_local_chassis_re_name(l, which);
}

Domain kernel_domain() {
  // The Domain is built from the kernel's rsd and psd flags, the local psd id and the two local
  // builders that rsd_re and psd_re call back into.
  return Domain{mchassis_is_rsd() != 0, mchassis_is_psd() != 0, mchassis_get_local_psd_id(),
                mchassis_root_local, ui_guest_local};
}

// The member modes, one word per member of the numbering in use.
bool read_member_modes(bool large, int32_t *modes) {
  // Reads exactly 10 or 32 words; in the ordinary numbering only the first 10 entries of the
  // caller's array are filled, and the loops never read past count.
  return large ? read_exact("hw.vc.member_modes_large", modes, kMembersLarge * sizeof *modes)
               : read_exact("hw.vc.member_modes", modes, kMembers * sizeof *modes);
}

// The system-domain forms: 0, or -1 with EINVAL for a NULL buffer and ERANGE
// for a name that did not fit (cut to the size).
__attribute__((format(printf, 3, 4))) int bounded(char *buf, size_t size, const char *fmt, ...) {
  if (buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the full text would need, so n >= size means it was cut; example:
  // size 8 with "bsys-master" (11 chars) gives n = 11, leaves "bsys-ma" and fails with ERANGE.
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

// A list operation on a caller's array: NULL gives 0, otherwise the count.
template <typename Build> int run(mchassis_re_name_t *list, Build &&build) {
  // A NULL list reports 0 without running the builder, so no name is formed and no bitmap is read.
  if (list == nullptr)
    return 0;
  NameList l{list};
  build(l);
  // The count is how many slots put filled, at most the NameList's limit.
  return l.n;
}

} // namespace

// ---- Builders ----

void local_pair(NameList &l, int which, const PairFormer &form) {
  int s = mchassis_get_re_slot();
  bool o = mchassis_other_re_present();
  auto put = [&](int slot, int f, bool named) {
    l.put([&](char *b, size_t *len) { return form(b, len, slot, f, named); });
  };
  // In its role this RE gives its own RE form; otherwise, if the other RE is present, it gives the
  // other-RE form of its own slot, which names the other RE.
  auto own_or_other = [&](bool in_role) {
    if (in_role)
      put(s, QVT_HOSTNAME_FORM_RE, false);
    else if (o)
      put(s, QVT_HOSTNAME_FORM_ORE, false);
  };
  switch (which) {
  case MCHASSIS_RE_SEL_DEFAULT:
  case MCHASSIS_RE_SEL_MASTER:
    own_or_other(mcontrol_re_is_master());
    break;
  case MCHASSIS_RE_SEL_BACKUP:
    own_or_other(mcontrol_re_is_backup());
    break;
  case MCHASSIS_RE_SEL_ALL:
  case MCHASSIS_RE_SEL_RE0:
  case MCHASSIS_RE_SEL_RE1:
    // ALL takes both tests, RE0 only the first and RE1 only the second; a slot is listed when it
    // is this RE's own or the other RE is present.
    if (which != MCHASSIS_RE_SEL_RE1 && (s == 0 || o))
      put(0, QVT_HOSTNAME_FORM_RE, true);
    if (which != MCHASSIS_RE_SEL_RE0 && (s == 1 || o))
      put(1, QVT_HOSTNAME_FORM_RE, true);
    break;
  }
}

void lcc_re(NameList &l, int which) {
  uint32_t present, master;
  if (!read_chassis_bitmaps(present, master))
    return;
  int hi = mchassis_lcc_cid_max();
  // Stops once the list is full, so a wide LCC id range cannot run past the caller's array.
  for (int cid = mchassis_lcc_cid_min(); cid <= hi && !l.full(); cid++) {
    // Example: cid 2 tests bit 2 for re0 and bit 18 for re1 in each bitmap.
    bool p[2] = {bit(present, cid), bit(present, cid + kRe1Bit)};
    bool m[2] = {bit(master, cid), bit(master, cid + kRe1Bit)};
    bool take[2];
    select_pair(p, m, which, take);
    for (int re = 0; re < 2; re++)
      if (take[re])
        l.put(chassis_re(cid, re));
  }
}

// States as mchassis_lcc_get_re_state gives them: 2 master, 3 present, 0 absent.
void lcc_re_by_state(NameList &l, int lcc_slot, int which) {
  // A slot that names no LCC of this system has no REs to list.
  if (!mchassis_lcc_slot_num_is_valid(lcc_slot))
    return;
  int state[2];
  mchassis_lcc_get_re_state(lcc_slot, &state[0], &state[1]);
  int cid = mchassis_lcc_slot_num_to_lcc_cid(lcc_slot);
  for (int re = 0; re < 2; re++) {
    bool take = false;
    switch (which) {
    case MCHASSIS_RE_SEL_DEFAULT:
    case MCHASSIS_RE_SEL_MASTER:
      take = state[re] == 2;
      break;
    case MCHASSIS_RE_SEL_BACKUP:
      take = state[re] == 3;
      break;
    case MCHASSIS_RE_SEL_ALL:
      take = state[re] != 0;
      break;
    case MCHASSIS_RE_SEL_RE0:
    case MCHASSIS_RE_SEL_RE1:
      // The RE index is the selector's offset from MCHASSIS_RE_SEL_RE0, and an absent RE (state 0)
      // is never taken.
      take = re == which - MCHASSIS_RE_SEL_RE0 && state[re] != 0;
      break;
    }
    if (take)
      l.put(chassis_re(cid, re));
  }
}

void local_chassis_re(NameList &l, int which) {
  // Selectors outside DEFAULT..RE1 list nothing.
  if (which < MCHASSIS_RE_SEL_DEFAULT || which > MCHASSIS_RE_SEL_RE1)
    return;
  // The first matching kind wins: an LCC is named by its RE states, then bsys, then gnf, then
  // virtual-chassis models, and any other system by chassis names.
  if (mchassis_is_lcc()) {
    lcc_re_by_state(l, mchassis_get_lcc_number(), which);
  } else if (mchassis_is_rsd()) {
    domain_local(l, which, [](char *buf, int slot) {
      return mchassis_rsd_hostname_form_re(buf, MCHASSIS_RE_NAME_SIZE, slot);
    });
  } else if (mchassis_is_psd()) {
    int g = mchassis_get_local_psd_id();
    domain_local(l, which, [g](char *buf, int slot) {
      return mchassis_psd_hostname_form_re(buf, MCHASSIS_RE_NAME_SIZE, g, slot);
    });
  } else if (in_models(cur_model(), kVirtualChassisSet)) {
    vc_local(l, which);
  } else {
    chassis_local(l, which);
  }
}

void psd_name_request(NameList &l, int gnf_id, int which) {
  if (!nmchassis_is_gnf_configured(gnf_id))
    return;
  uint32_t present[2], master[2];
  // Each bitmap is two words, word 0 for re0 and word 1 for re1, one bit per gnf id; both must
  // read in full or nothing is listed.
  if (!read_exact("net.tnp.psd_re_presence_bitmap", present, sizeof present) ||
      !read_exact("net.tnp.psd_re_master_bitmap", master, sizeof master))
    return;
  // Example: gnf 3 tests bit 3 of present[0] for re0 and bit 3 of present[1] for re1.
  bool p[2] = {bit(present[0], gnf_id), bit(present[1], gnf_id)};
  bool m[2] = {bit(master[0], gnf_id), bit(master[1], gnf_id)};
  bool take[2];
  select_pair(p, m, which, take);
  for (int re = 0; re < 2; re++)
    if (take[re])
      l.put([gnf_id, re](char *buf, size_t *) {
        return mchassis_psd_hostname_form_re(buf, MCHASSIS_RE_NAME_SIZE, gnf_id, re);
      });
}

void rsd_re(NameList &l, int which, const Domain &d) {
  // This check comes before the root check, so a guest whose gnf is not configured lists nothing.
  if (d.guest && !nmchassis_is_gnf_configured(d.guest_id))
    return;
  if (d.root) {
    d.root_local(l, which);
    return;
  }
  if (!d.guest)
    return;
  uint32_t present, master;
  if (!read_chassis_bitmaps(present, master))
    return;
  // A guest names the root's REs from chassis 0's bits, bit 0 for re0 and bit 16 for re1, in bsys
  // form.
  bool p[2] = {bit(present, 0), bit(present, kRe1Bit)};
  bool m[2] = {bit(master, 0), bit(master, kRe1Bit)};
  bool take[2];
  select_pair(p, m, which, take);
  for (int re = 0; re < 2; re++)
    if (take[re])
      l.put([re](char *buf, size_t *) {
        return mchassis_rsd_hostname_form_re(buf, MCHASSIS_RE_NAME_SIZE, re);
      });
}

void psd_re(NameList &l, int which, const Domain &d) {
  if (d.root) {
    // Walks every gnf id and stops once the list is full; unconfigured gnfs add nothing.
    for (int id = kGnfMin; id <= kGnfMax && !l.full(); id++)
      psd_name_request(l, id, which);
  } else if (d.guest) {
    d.guest_local(l, which);
  }
}

void all_re(NameList &l, int which) {
  Domain d = kernel_domain();
  // A guest lists its own REs then the bsys ones, a root its own then every gnf's, and a plain
  // chassis its own then the LCCs'; an LCC outside any domain lists nothing here.
  if (d.guest) {
    local_chassis_re(l, which);
    rsd_re(l, which, d);
  } else if (d.root) {
    local_chassis_re(l, which);
    psd_re(l, which, d);
  } else if (!mchassis_is_lcc()) {
    local_chassis_re(l, which);
    lcc_re(l, which);
  }
}

void all_vc_members(NameList &l, int which) {
  uint32_t members, res;
  bool large;
  int count;
  if (!read_vc_presence(members, large, count) || !read_word("net.tnp.re_presence_bitmap", res))
    return;
  int model = cur_model();
  bool role_named = in_models(model, kRoleNamedModels);
  bool fpc_named = in_models(model, kFpcNamedModels);
  bool fpcs = mchassis_are_vc_members_fpcs();
  bool qora = nmchassis_is_mc_qora_virtual_chassis();
  // The member number is both the bitmap bit and the member id passed to the name forms.
  for (int m = 0; m < count && !l.full(); m++) {
    if (!bit(members, m))
      continue;
    // Role-named models always get the plain member name, whatever the selector.
    if (role_named) {
      l.put(member_name(m));
    } else if (!fpcs && !mchassis_vc_member_is_xre(m) &&
               (which == MCHASSIS_RE_SEL_ALL || (!large && qora))) {
      switch (which) {
      case MCHASSIS_RE_SEL_ALL:
      case MCHASSIS_RE_SEL_RE0:
      case MCHASSIS_RE_SEL_RE1:
        // Example: member 2 lists re0 when bit 2 of the RE presence word is set and re1 when bit
        // 18 is.
        if (which != MCHASSIS_RE_SEL_RE1 && bit(res, m))
          l.put(member_re(0, m));
        if (which != MCHASSIS_RE_SEL_RE0 && bit(res, m + kRe1Bit))
          l.put(member_re(1, m));
        break;
      case MCHASSIS_RE_SEL_DEFAULT:
      case MCHASSIS_RE_SEL_MASTER:
        l.put(member_master(m));
        break;
      case MCHASSIS_RE_SEL_BACKUP:
        l.put(member_backup(m));
        break;
      }
    } else if (fpc_named) {
      l.put(member_name(m));
    } else {
      // Every selector other than BACKUP, including ALL, gives the master form.
      l.put(which == MCHASSIS_RE_SEL_BACKUP ? member_backup(m) : member_master(m));
    }
  }
}

void vc_member_names(NameList &l, int member, int which) {
  if (!mchassis_vc_member_is_present(member))
    return;
  // Per-RE names apply under the same conditions as in all_vc_members, except that the qora case
  // here does not depend on the numbering in use.
  if (!mchassis_are_vc_members_fpcs() && !mchassis_vc_member_is_xre(member) &&
      !in_models(cur_model(), kRoleNamedModels) &&
      (which == MCHASSIS_RE_SEL_ALL || nmchassis_is_mc_qora_virtual_chassis())) {
    uint32_t res;
    if (!read_word("net.tnp.re_presence_bitmap", res))
      return;
    // Only ALL and RE0 reach re0, and only ALL and RE1 reach re1; other selectors on a qora
    // chassis list nothing.
    if ((which == MCHASSIS_RE_SEL_ALL || which == MCHASSIS_RE_SEL_RE0) && bit(res, member))
      l.put(member_re(0, member));
    if ((which == MCHASSIS_RE_SEL_ALL || which == MCHASSIS_RE_SEL_RE1) &&
        bit(res, member + kRe1Bit))
      l.put(member_re(1, member));
    return;
  }
  l.put(member_name(member));
}

void vc_member_names_from_args(NameList &l, const mchassis_re_args_t *args) {
  switch (args->ra_type) {
  case 1:
    all_vc_members(l, args->ra_which);
    break;
  case 2:
    vc_member_names(l, args->ra_id, args->ra_which);
    break;
  case 3: {
    uint32_t members, res = 0;
    bool large;
    int count;
    int32_t modes[kMembersLarge];
    if (!read_vc_presence(members, large, count) || !read_member_modes(large, modes))
      return;
    // The RE presence word is needed and read only for ALL; other selectors give one member name
    // per line-card member.
    bool all = args->ra_which == MCHASSIS_RE_SEL_ALL;
    if (all && !read_word("net.tnp.re_presence_bitmap", res))
      return;
    for (int m = 0; m < count && !l.full(); m++) {
      // Only present members whose mode word equals the line-card mode are listed.
      if (!bit(members, m) || modes[m] != kLinecardMode)
        continue;
      if (!all) {
        l.put(member_name(m));
        continue;
      }
      if (bit(res, m))
        l.put(member_re(0, m));
      if (bit(res, m + kRe1Bit))
        l.put(member_re(1, m));
    }
    break;
  }
  }
}

void all_remote_vc_members(NameList &l, int which) {
  // Entries already in the list before start are kept; only what this call appends is searched.
  int start = l.n;
  all_vc_members(l, which);
  int n = l.n - start;
  if (n == 0)
    return;
  int model = cur_model();
  int local;
  if (mchassis_is_virtual_chassis() || in_models(model, kRoleNamedModels)) {
    int32_t v;
    // A failed read rolls the list back to start, so the call adds nothing rather than a list that
    // still holds this member.
    if (!read_int("hw.vc.member_id", &v)) {
      l.n = start;
      return;
    }
    local = v;
  } else {
    local = nmchassis_get_vc_member_id();
  }
  mchassis_re_name_t own = "";
  size_t len = sizeof own;
  // The own name is formed the way all_vc_members would have formed this member's entry, so that
  // an exact match can be found.
  if (member_named_model(model))
    member_name(local)(own, &len);
  else if (which == MCHASSIS_RE_SEL_ALL && nmchassis_is_mc_qora_virtual_chassis())
    member_re(mchassis_get_re_slot(), local)(own, &len);
  else if (which == MCHASSIS_RE_SEL_BACKUP)
    member_backup(local)(own, &len);
  else
    member_master(local)(own, &len);
  // Only the first match is removed; if none matches, the list stays as built.
  for (int i = start; i < l.n; i++) {
    if (std::strncmp(l.slots[i], own, sizeof own) != 0)
      continue;
    // Shifts the later slots down one; example: slots m0, m1, m2 with own m1 at i = 1 move one
    // slot, leaving m0, m2 and n = 2.
    std::memmove(l.slots[i], l.slots[i + 1], sizeof own * static_cast<size_t>(l.n - i - 1));
    l.n--;
    return;
  }
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Line-card chassis ----

extern "C" int mchassis_get_lcc_re(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { lcc_re(l, which); });
}
extern "C" int mchassis_get_lcc_re_masters(mchassis_re_name_t *list) {
  return mchassis_get_lcc_re(list, MCHASSIS_RE_SEL_MASTER);
}
extern "C" int mchassis_get_lcc_re_backups(mchassis_re_name_t *list) {
  return mchassis_get_lcc_re(list, MCHASSIS_RE_SEL_BACKUP);
}
extern "C" int mchassis_get_all_lcc_res(mchassis_re_name_t *list, int masters) {
  // Any non-zero masters selects the masters, zero the backups.
  return mchassis_get_lcc_re(list, masters != 0 ? MCHASSIS_RE_SEL_MASTER : MCHASSIS_RE_SEL_BACKUP);
}
extern "C" int mchassis_get_lcc_re_by_state(mchassis_re_name_t *list, int lcc_slot, int which) {
  return run(list, [&](NameList &l) { lcc_re_by_state(l, lcc_slot, which); });
}

extern "C" char *mchassis_get_lcc_name_re(char *slot, int lcc_slot, int want_backup, int want_re0,
                                          int want_re1) {
  if (slot == nullptr)
    return nullptr;
  if (mchassis_lcc_slot_num_is_valid(lcc_slot)) {
    int state[2];
    mchassis_lcc_get_re_state(lcc_slot, &state[0], &state[1]);
    int cid = mchassis_lcc_slot_num_to_lcc_cid(lcc_slot);
    // State 3 marks a backup and 2 a master, as in lcc_re_by_state.
    int wanted = want_backup != 0 ? 3 : 2;
    int re = -1;
    // With neither RE requested, re1 is preferred when it is in the wanted state; example: states
    // {2, 3} with want_backup 0 give re 0.
    if (want_re0 == 0 && want_re1 == 0)
      re = state[1] == wanted ? 1 : state[0] == wanted ? 0 : -1;
    else if (want_re1 != 0 && state[1] != 0)
      re = 1;
    else if (want_re0 != 0 && state[0] != 0)
      re = 0;
    if (re != -1) {
      size_t len = MCHASSIS_RE_NAME_SIZE;
      qvt_hostname_form_chassis_re(slot, &len, cid, re);
      return slot;
    }
  }
  // Any failure leaves an empty string in the caller's buffer as well as returning NULL.
  slot[0] = '\0';
  return nullptr;
}

extern "C" char *mchassis_get_lcc_name(char *slot, int lcc_slot, int want_backup) {
  return mchassis_get_lcc_name_re(slot, lcc_slot, want_backup, 0, 0);
}

extern "C" int mchassis_other_lcc_re_is_offline(void) {
  if (!mchassis_is_lcc())
    return 0;
  int own = mchassis_get_re_slot();
  // Only slot 0 or 1 has a definite other RE; any other slot reports 0.
  if (own != 0 && own != 1)
    return 0;
  int state[2];
  mchassis_lcc_get_re_state(mchassis_get_lcc_number(), &state[0], &state[1]);
  // Example: own slot 0 checks state[1]; it reports 1 only when that RE's state is 0, absent.
  return state[1 - own] == 0;
}

// ---- This chassis and the system domains ----

extern "C" int mchassis_get_local_chassis_re(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { local_chassis_re(l, which); });
}

extern "C" int mchassis_psd_hostname_form_re(char *buf, size_t size, int gnf_id, int slot) {
  // Example: gnf 2 slot 1 gives "gnf2-re1"; slot -1 gives "gnf2-master".
  return slot == -1 ? bounded(buf, size, "%s%d-%s", "gnf", gnf_id, "master")
                    : bounded(buf, size, "%s%d-%s%d", "gnf", gnf_id, "re", slot);
}

extern "C" int mchassis_psd_hostname_form_ore(char *buf, size_t size, int gnf_id, int slot) {
  if (slot != 0 && slot != 1) {
    errno = EINVAL;
    return -1;
  }
  // The other RE's name is the name of slot 1 - slot, so slot 0 yields the re1 name.
  return mchassis_psd_hostname_form_re(buf, size, gnf_id, 1 - slot);
}

extern "C" int mchassis_rsd_hostname_form_re(char *buf, size_t size, int slot) {
  // Example: slot 0 gives "bsys-re0"; slot -1 gives "bsys-master".
  return slot == -1 ? bounded(buf, size, "%s-%s", "bsys", "master")
                    : bounded(buf, size, "%s-%s%d", "bsys", "re", slot);
}

extern "C" int mchassis_rsd_hostname_form_ore(char *buf, size_t size, int slot) {
  if (slot != 0 && slot != 1) {
    errno = EINVAL;
    return -1;
  }
  return mchassis_rsd_hostname_form_re(buf, size, 1 - slot);
}

extern "C" int mchassis_get_psd_name_request(mchassis_re_name_t *list, int gnf_id, int which) {
  return run(list, [&](NameList &l) { psd_name_request(l, gnf_id, which); });
}
extern "C" int mchassis_get_rsd_re(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { rsd_re(l, which, kernel_domain()); });
}
extern "C" int mchassis_get_psd_re(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { psd_re(l, which, kernel_domain()); });
}
extern "C" int mchassis_get_all_re(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { all_re(l, which); });
}

extern "C" int mchassis_get_re_names_from_args(mchassis_re_name_t *list,
                                               const mchassis_re_args_t *args) {
  // A NULL args reports 0 even when list is valid; an unknown ra_type runs the builder but lists
  // nothing.
  if (args == nullptr)
    return 0;
  return run(list, [&](NameList &l) {
    switch (args->ra_type) {
    case 1:
      all_re(l, args->ra_which);
      break;
    case 2:
      lcc_re(l, args->ra_which);
      break;
    case 3:
      lcc_re_by_state(l, args->ra_id, args->ra_which);
      break;
    case 4:
      local_chassis_re(l, args->ra_which);
      break;
    }
  });
}

extern "C" int mchassis_get_system_domain_re_names_from_args(mchassis_re_name_t *list,
                                                             const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return run(list, [&](NameList &l) {
    switch (args->ra_type) {
    // Types 5 to 8 are handled here; types 1 to 4 belong to mchassis_get_re_names_from_args and
    // list nothing here.
    case 5:
      rsd_re(l, args->ra_which, kernel_domain());
      break;
    case 6:
      psd_re(l, args->ra_which, kernel_domain());
      break;
    case 7:
      psd_name_request(l, args->ra_id, args->ra_which);
      break;
    case 8:
      all_re(l, args->ra_which);
      break;
    }
  });
}

// ---- Virtual chassis ----

extern "C" int mchassis_vc_member_is_present(int member) {
  // Chooses the bitmap the same way as read_vc_presence; a failed read reports the member absent.
  bool large = int_or("hw.vc.enabled_large", 0) == 1;
  uint32_t bm;
  if (!read_word(large ? "hw.vc.member_presence_bitmap_large" : "hw.vc.member_presence_bitmap", bm))
    return 0;
  return bit(bm, member);
}

extern "C" char *mchassis_get_vc_member_name(char *slot, int member) {
  if (slot == nullptr)
    return nullptr;
  size_t len = MCHASSIS_RE_NAME_SIZE;
  qvt_hostname_form_virtual_chassis_member(slot, &len, member);
  return slot;
}

extern "C" int mchassis_get_all_vc_members(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { all_vc_members(l, which); });
}

extern "C" int mchassis_get_all_vc_linecard_members(mchassis_re_name_t *list, int which) {
  // Type 3 selects the line-card member walk in vc_member_names_from_args.
  mchassis_re_args_t args = {3, 0, which};
  return run(list, [&](NameList &l) { vc_member_names_from_args(l, &args); });
}

extern "C" int mchassis_get_vc_member_names(mchassis_re_name_t *list, int member, int which) {
  return run(list, [&](NameList &l) { vc_member_names(l, member, which); });
}

extern "C" int mchassis_get_all_vc_lcc_members(mchassis_re_name_t *list, int masters) {
  return run(list, [&](NameList &l) {
    uint32_t members;
    bool large;
    int count;
    if (!read_vc_presence(members, large, count))
      return;
    // Every present member that is not xre is listed, as master form for non-zero masters and as
    // backup form otherwise.
    for (int m = 0; m < count && !l.full(); m++)
      if (bit(members, m) && !mchassis_vc_member_is_xre(m))
        l.put(masters != 0 ? member_master(m) : member_backup(m));
  });
}

extern "C" int mchassis_get_all_remote_vc_members(mchassis_re_name_t *list, int which) {
  return run(list, [&](NameList &l) { all_remote_vc_members(l, which); });
}

extern "C" int mchassis_get_vc_member_names_from_args(mchassis_re_name_t *list,
                                                      const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return run(list, [&](NameList &l) { vc_member_names_from_args(l, args); });
}
