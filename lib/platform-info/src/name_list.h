// The name-list writer shared by the RE name lists and the UI names, and the
// list builders each side calls on the other's behalf.
//
// Invariant: a NameList never hands out more than its capacity, and the
// public operations start every list with MCHASSIS_RE_LIST_MAX slots, so no
// chain of appends (one list followed by another) writes past the 64 slots a
// caller provides, whatever ranges the kernel reports.
#ifndef TAVIX_LIB_PLATFORM_INFO_SRC_NAME_LIST_H
#define TAVIX_LIB_PLATFORM_INFO_SRC_NAME_LIST_H

#include <cstdint>
#include <functional>

#include "qvt_hostname.h"
#include "ui_names.h"

namespace tavix::pinfo {

struct NameList {
  mchassis_re_name_t *slots;
  int cap = MCHASSIS_RE_LIST_MAX;
  int n = 0;

  bool full() const { return n >= cap; }
  // Runs former(slot, &len) on the next slot, which counts as filled whatever
  // the former answers (a refused name leaves the slot empty).
  template <typename Former> void put(Former &&former) {
    if (full())
      return;
    char *slot = slots[n++];
    size_t len = MCHASSIS_RE_NAME_SIZE;
    former(slot, &len);
  }
};

inline bool bit(uint32_t word, int n) {
  return n >= 0 && n < 32 && ((word >> n) & 1);
}

// Which of an RE pair (re0, re1) a selection takes, from presence and
// mastership; selection 0 takes the present REs when neither is master.
inline void select_pair(const bool present[2], const bool master[2], int which, bool take[2]) {
  for (int i = 0; i < 2; i++) {
    switch (which) {
    case MCHASSIS_RE_SEL_DEFAULT:
      take[i] = (master[0] || master[1]) ? master[i] : present[i];
      break;
    case MCHASSIS_RE_SEL_MASTER:
      take[i] = master[i];
      break;
    case MCHASSIS_RE_SEL_BACKUP:
      take[i] = present[i] && !master[i];
      break;
    case MCHASSIS_RE_SEL_ALL:
      take[i] = present[i];
      break;
    case MCHASSIS_RE_SEL_RE0:
      take[i] = i == 0 && present[0];
      break;
    case MCHASSIS_RE_SEL_RE1:
      take[i] = i == 1 && present[1];
      break;
    default:
      take[i] = false;
    }
  }
}

// How the domain lists decide root and guest domain and name this chassis's
// REs: the mchassis_ lists ask the kernel, the nmchassis_ui_ lists the
// capability record.
struct Domain {
  bool root;
  bool guest;
  int guest_id;
  void (*root_local)(NameList &, int which);
  void (*guest_local)(NameList &, int which);
};

// This chassis's RE pair by a selection, the rule the chassis names and the
// capability-record names share. With s this RE's slot and o the other RE
// present: selections 0-2 name this RE when it is in the wanted role
// (form(s, 0, false)), else the other RE when present (form(s, 1, false));
// selections 3-5 name re0 and re1 (form(re, 0, true)) when that RE is this
// one or the other is present.
using PairFormer = std::function<int(char *buf, size_t *len, int slot, int form, bool named)>;
void local_pair(NameList &l, int which, const PairFormer &form);

// Builders (append to the list).
void lcc_re(NameList &l, int which);
void lcc_re_by_state(NameList &l, int lcc_slot, int which);
void local_chassis_re(NameList &l, int which);
void psd_name_request(NameList &l, int gnf_id, int which);
void rsd_re(NameList &l, int which, const Domain &d);
void psd_re(NameList &l, int which, const Domain &d);
void all_vc_members(NameList &l, int which);
void vc_member_names(NameList &l, int member, int which);
void vc_member_names_from_args(NameList &l, const mchassis_re_args_t *args);
void all_remote_vc_members(NameList &l, int which);
void all_re(NameList &l, int which);
// This chassis's REs in the capability-record forms (ui_names.cpp); false
// without a record.
bool ui_local_chassis_re_name(NameList &l, int which);

} // namespace tavix::pinfo

#endif
