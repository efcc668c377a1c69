// Group-name checks and the conditions of conditional groups (which groups
// apply to this chassis and RE), cluster and node-virtualisation names, host
// names read from a file or a command, and the UI name lists of the
// capability-record platforms.
//
// The checks hold no state: each answer comes from the capability record, the
// product row and the kernel's values at the time of the call. The UI lists
// append through the same 64-slot NameList as the RE name lists.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "compat.h"
#include "name_list.h"
#include "name_text.h"
#include "pi_internal.h"
#include "sysctl_store.h"

namespace tavix::pinfo {
namespace {

// Member group names run "member0" .. "member63".
constexpr int kMaxMemberGroup = 63;

// prefix (any case) N "-" and exactly "re0" or "re1": N and the RE slot.
bool composite(const char *name, const char *prefix, int &n, int &re) {
  // Example: "lcc3-re1" with the prefix "lcc" gives n 3 and re 1. Both "lcc3-re2" and "lcc3" fail.
  std::string_view s(name);
  if (!eat(s, prefix) || !eat_number(s, n) || s.empty() || s[0] != '-')
    return false;
  s.remove_prefix(1);
  if (s == "re0")
    re = 0;
  else if (s == "re1")
    re = 1;
  else
    return false;
  return true;
}

// "member" i, i in 0..63 without leading zeros.
bool member_index(const char *name, int &i) {
  std::string_view s(name);
  if (!s.starts_with("member"))
    return false;
  s.remove_prefix(6);
  // Takes one or two digits, with no leading zero when there are two. Example: "member7" and
  // "member63" pass, while "member07", "member" and "member100" fail. A value above 63 fails
  // below.
  if (s.empty() || s.size() > 2 || (s.size() == 2 && s[0] == '0'))
    return false;
  int v;
  if (!eat_number(s, v) || !s.empty() || v > kMaxMemberGroup)
    return false;
  i = v;
  return true;
}

bool re_matches(int part, int re) {
  // An re of -1 matches either RE.
  return re == -1 || re == part;
}

bool switch_or_single() {
  return mchassis_is_switch_chassis() || mchassis_is_single_by_cid();
}

// A line-card chassis of a zelo multichassis virtual chassis: its chassis id
// carries the member id.
bool zelo_lcc() {
  return nmchassis_is_mc_zelo_virtual_chassis() && nmchassis_is_lcc();
}

// The capability record, loaded on first use; NULL when the kernel has none.
const nmchassis_caps_t *record() {
  // While the record is still null, every call tries the setup again.
  if (nmchassis_cap_p == nullptr)
    nmchassis_setup_capabilities();
  return nmchassis_cap_p;
}

int no_record() {
  errno = EOPNOTSUPP;
  return -1;
}

// A UI list operation: needs the record and a list.
template <typename Build> int ui_run(mchassis_re_name_t *list, Build &&build) {
  // Gives -1 with EOPNOTSUPP when the list is null or there is no record. Otherwise returns the
  // number of names appended.
  const nmchassis_caps_t *c = record();
  if (list == nullptr || c == nullptr)
    return no_record();
  NameList l{list};
  build(l, *c);
  return l.n;
}

// An RE pair in the capability-record forms, by the selection rules of the
// switch-fabric names.
void caps_pair(NameList &l, int which, int number, int ctype, int group) {
  // local_pair supplies the slot and form. The trailing flag is not used here.
  local_pair(l, which, [=](char *b, size_t *len, int slot, int form, bool) {
    return _nqvt_hostname(b, len, slot, number, ctype, group, form);
  });
}

void sfc_re_names(NameList &l, int which) {
  caps_pair(l, which, 0, NMCHASSIS_TYPE_SFC,
            nmchassis_is_tesh_sfc() ? NMCHASSIS_GROUP_TESH : NMCHASSIS_GROUP_QUINTOR);
}

void ui_local(NameList &l, int which) {
  ui_local_chassis_re_name(l, which);
}

Domain caps_domain() {
  return Domain{nmchassis_is_rsd() != 0, nmchassis_is_psd() != 0, nmchassis_get_local_psd_id(),
                ui_local, ui_local};
}

// Types other than 1, 2, 3, 4, 9 and 10 append nothing. For type 1 a line-card chassis appends
// nothing. A virtual chassis adds local names only on the master. A multichassis virtual chassis
// adds local names on the master and LCC names on the protocol master. Any other chassis adds
// both.
void quintor_from_args(NameList &l, const mchassis_re_args_t *args) {
  int which = args->ra_which;
  switch (args->ra_type) {
  case 1: {
    if (nmchassis_is_lcc())
      return;
    auto local = [&] {
      if (nmchassis_is_sfc())
        sfc_re_names(l, which);
      else
        local_chassis_re(l, which);
    };
    bool master = mcontrol_re_is_master();
    if (mchassis_is_virtual_chassis()) {
      if (master)
        local();
    } else if (nmchassis_is_mc_virtual_chassis()) {
      if (master)
        local();
      if (nmchassis_is_re_protocol_master())
        lcc_re(l, which);
    } else {
      local();
      lcc_re(l, which);
    }
    break;
  }
  case 2:
    lcc_re(l, which);
    break;
  case 3:
    lcc_re_by_state(l, args->ra_id, which);
    break;
  case 4:
    ui_local_chassis_re_name(l, which);
    break;
  case 9:
  case 10:
    sfc_re_names(l, which);
    break;
  }
}

void system_domain_from_args(NameList &l, const mchassis_re_args_t *args) {
  Domain d = caps_domain();
  switch (args->ra_type) {
  case 5:
    rsd_re(l, args->ra_which, d);
    break;
  case 6:
    psd_re(l, args->ra_which, d);
    break;
  case 7:
    psd_name_request(l, args->ra_id, args->ra_which);
    break;
  case 8:
    // A root domain adds its local names and the guest REs, and a guest domain adds its local
    // names and the root REs. Neither appends nothing.
    if (d.root) {
      ui_local_chassis_re_name(l, args->ra_which);
      psd_re(l, args->ra_which, d);
    } else if (d.guest) {
      ui_local_chassis_re_name(l, args->ra_which);
      rsd_re(l, args->ra_which, d);
    }
    break;
  }
}

void ui_vc_from_args(NameList &l, const nmchassis_caps_t &c, const mchassis_re_args_t *args) {
  if (mchassis_is_virtual_chassis()) {
    vc_member_names_from_args(l, args);
  } else if (args->ra_type == 2) {
    // The chassis id is ra_id + 1 in the low byte. Example: ra_id 0 gives 1, and 255 gives 0.
    int cid = (args->ra_id + 1) & 0xff;
    int start = l.n;
    int r = -1;
    l.put([&](char *b, size_t *len) {
      r = nqvt_hostname_form_chassis_master(b, len, cid, static_cast<int>(c.nc_chassis_type),
                                            static_cast<int>(c.nc_group));
      return r;
    });
    // When the name cannot be formed, the count is set back to where it was, which drops the
    // entry.
    if (r != 0)
      l.n = start;
  } else if (args->ra_type == 1 && nmchassis_is_virtual_chassis()) {
    all_vc_members(l, nmchassis_is_mc_qora_virtual_chassis() ? MCHASSIS_RE_SEL_MASTER
                                                             : MCHASSIS_RE_SEL_ALL);
  }
}

// Copies text into an optional buffer.
void copy_out(char *buf, size_t size, const char *fmt, const char *name) {
  if (buf != nullptr && size != 0)
    snprintf(buf, size, fmt, name);
}

} // namespace

// Returns false without a record. A root domain forces type 6 and the SD group, and a guest domain
// also uses its guest-domain id as the number.
bool ui_local_chassis_re_name(NameList &l, int which) {
  const nmchassis_caps_t *c = record();
  if (c == nullptr)
    return false;
  int number = nmchassis_get_local_chassis_id();
  int ctype = static_cast<int>(c->nc_chassis_type);
  int group = static_cast<int>(c->nc_group);
  if (nmchassis_is_rsd()) {
    ctype = 6;
    group = NMCHASSIS_GROUP_SD;
  } else if (nmchassis_is_psd()) {
    // Guest-function names carry the guest-domain id.
    ctype = 4;
    group = NMCHASSIS_GROUP_SD;
    number = nmchassis_get_local_psd_id();
  }
  caps_pair(l, which, number, ctype, group);
  return true;
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Group applicability ----

extern "C" int mchassis_is_valid_re_group_name(const char *name) {
  // Only the exact names "re0" and "re1" count. Case and suffixes matter.
  return name != nullptr && (std::strcmp(name, "re0") == 0 || std::strcmp(name, "re1") == 0);
}

extern "C" int mchassis_re_group_name_check(const char *name, int re) {
  if (name == nullptr)
    return 0;
  if (std::strcmp(name, "re0") == 0)
    return re_matches(0, re);
  if (std::strcmp(name, "re1") == 0)
    return re_matches(1, re);
  return 0;
}

extern "C" int mchassis_group_name_check(const char *name, int number, int re, const char *prefix,
                                         int (*valid)(int)) {
  int n, part;
  // The number must pass valid, and a number or re of -1 matches any.
  if (name == nullptr || prefix == nullptr || valid == nullptr || !composite(name, prefix, n, part))
    return 0;
  return valid(n) && (number == -1 || number == n) && re_matches(part, re);
}

extern "C" int mchassis_lcc_group_name_check(const char *name, int lcc_slot, int re) {
  return mchassis_group_name_check(name, lcc_slot, re, "lcc", mchassis_lcc_slot_num_is_valid);
}

extern "C" int mchassis_is_valid_lcc_group_name(const char *name) {
  return mchassis_lcc_group_name_check(name, -1, -1);
}

extern "C" int vchassis_mc_vc_member_id_is_valid(int member) {
  // A member id is valid when its chassis id falls within the LCC range.
  int cid = nmchassis_logical_id_to_chassis_id(member);
  return cid >= mchassis_lcc_cid_min() && cid <= mchassis_lcc_cid_max();
}

extern "C" int vchassis_mc_vc_member_group_name_check(const char *name, int member, int re) {
  return mchassis_group_name_check(name, member, re, "member", vchassis_mc_vc_member_id_is_valid);
}

extern "C" int vchassis_is_valid_mc_vc_member_group_name(const char *name) {
  return vchassis_mc_vc_member_group_name_check(name, -1, -1);
}

extern "C" int vchassis_is_valid_member_group_name(const char *name) {
  int i;
  return name != nullptr && nmchassis_is_virtual_chassis() && member_index(name, i);
}

extern "C" int vchassis_member_group_name_check(const char *name, int member) {
  int i;
  return name != nullptr && member_index(name, i) && (member == -1 || member == i);
}

extern "C" int vchassis_get_re_group_name_from_vc_member_group_name(const char *name, char *buf,
                                                                    size_t size) {
  int n, part;
  // The name must be a valid member-RE group name. Example: "member2-re1" writes "re1". The return
  // is 1 only when the text fit, so a cut result returns 0.
  if (name == nullptr || buf == nullptr || size == 0 ||
      !vchassis_is_valid_mc_vc_member_group_name(name) || !composite(name, "member", n, part))
    return 0;
  int w = snprintf(buf, size, "%s%d", "re", part);
  return w > 0 && static_cast<size_t>(w) < size;
}

extern "C" int mchassis_node_virt_group_name_check(const char *name) {
  // A null name, or any name other than server0 and server1, applies everywhere. Those two apply
  // only on the local slot of the same name.
  if (name == nullptr || (std::strcmp(name, "server0") != 0 && std::strcmp(name, "server1") != 0))
    return 1;
  return std::strcmp(name, nmchassis_ui_get_local_node_virt_name()) == 0;
}

extern "C" int mchassis_set_ui_chassis_id(int *chassis_id, size_t size) {
  if (chassis_id == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // This path returns the sysctl's status, not the id. Other chassis replace a negative
  // *chassis_id with the chassis id and return it.
  if (zelo_lcc()) {
    // The read fills at most the id itself, whatever size the caller passed.
    size_t len = size < sizeof *chassis_id ? size : sizeof *chassis_id;
    return sysctlbyname("hw.vc.member_id", chassis_id, &len, nullptr, 0);
  }
  if (*chassis_id < 0)
    *chassis_id = mchassis_get_chassis_id();
  return *chassis_id;
}

// Rules 2 to 5 are chosen by the form of the name; the check of each rule
// then decides. A group that names an RE, LCC or member of another kind of
// system therefore does not apply here.
extern "C" int mchassis_match_chassis(const char *name, int chassis_id, int re) {
  if (name == nullptr)
    return 0;
  // RE names apply only on a switch or single chassis that is not a virtual chassis, and only to
  // the matching RE.
  if (mchassis_is_valid_re_group_name(name))
    return switch_or_single() && mchassis_re_group_name_check(name, re) &&
           !nmchassis_is_virtual_chassis();
  int n, part;
  // The LCC slot is chassis_id - 1. Example: chassis id 3 matches "lcc2-re0" when re is 0.
  if (composite(name, "lcc", n, part))
    return mchassis_is_lcc() && mchassis_lcc_group_name_check(name, chassis_id - 1, re);
  if (composite(name, "member", n, part))
    return vchassis_mc_vc_member_group_name_check(
        name, nmchassis_chassis_id_to_logical_id(chassis_id & 0xff), re);
  int i;
  if (!member_index(name, i))
    return nmchassis_is_node_virt_platform() ? mchassis_node_virt_group_name_check(name) : 1;
  if (!vchassis_is_valid_member_group_name(name))
    return 0;
  // The member compared is re by default. A zelo LCC uses the chassis id instead, and a pelvo in
  // progress uses the local member id.
  int member = re;
  if (zelo_lcc())
    member = chassis_id;
  else if (qvt_sysctl_pelvo_in_progress())
    member = nmchassis_get_local_member_id();
  return switch_or_single() && vchassis_member_group_name_check(name, member);
}

// ---- Conditions of conditional groups ----

extern "C" int mchassis_is_chassis(const char *chassis, const char *re_name, int re, char *buf,
                                   size_t size) {
  if (chassis == nullptr)
    return 0;
  bool room = buf != nullptr && size != 0;
  // Any name starting with "lcc" matches here, but only with a buffer, which receives
  // "<chassis>-<re_name>" or "<chassis>-reN".
  if (mchassis_is_lcc()) {
    if (std::strncmp(chassis, "lcc", 3) != 0 || !room)
      return 0;
    if (re_name != nullptr && *re_name != '\0')
      snprintf_safe(buf, size, "%s-%s", chassis, re_name);
    else
      snprintf_safe(buf, size, "%s-%s%d", chassis, "re", re);
    return 1;
  }
  if (mchassis_is_scc()) {
    if (std::strcmp(chassis, "scc") != 0)
      return 0;
    if (room)
      buf[0] = '\0';
    return 1;
  }
  // Only "sfc0" matches. buf is cleared on a match, so it is left holding "sfc0" only when the
  // name differs.
  if (nmchassis_is_sfc()) {
    char sfc[8];
    snprintf(sfc, sizeof sfc, "%s%d", "sfc", 0);
    if (room)
      snprintf_safe(buf, size, "%s", sfc);
    if (std::strcmp(chassis, sfc) != 0)
      return 0;
    if (room)
      buf[0] = '\0';
    return 1;
  }
  return 0;
}

extern "C" int mchassis_is_member(const char *name, int chassis_id, int re) {
  if (name == nullptr || *name == '\0')
    return 1;
  if (vchassis_is_valid_member_group_name(name))
    return switch_or_single() && vchassis_member_group_name_check(name, re);
  if (vchassis_is_valid_mc_vc_member_group_name(name))
    return vchassis_mc_vc_member_group_name_check(name, (chassis_id - 1) & 0xff, re);
  return 0;
}

extern "C" int mchassis_is_cluster(const char *name, char *buf, size_t size) {
  if (name == nullptr || *name == '\0')
    return 1;
  if (!nmchassis_cluster_is_enabled())
    return 0;
  char local[MCHASSIS_RE_NAME_SIZE];
  // buf receives the local "nodeN" whether or not it matches name.
  snprintf(local, sizeof local, "%s%d", "node", mchassis_cluster_node_id());
  if (buf != nullptr && size != 0)
    snprintf_safe(buf, size, "%s", local);
  return std::strcmp(local, name) == 0;
}

extern "C" int mchassis_is_model(const char *name) {
  if (name == nullptr || *name == '\0')
    return 1;
  const char *model = get_product_model_name();
  return model != nullptr && std::strcmp(name, model) == 0;
}

// ---- Cluster names ----

extern "C" int mchassis_cluster_node_name(char *slot) {
  if (slot == nullptr)
    return 0;
  return snprintf_safe(slot, MCHASSIS_RE_NAME_SIZE, "%s%d", "node", mchassis_cluster_node_id());
}

extern "C" int mchassis_cluster_node_name_by_id(char *slot, int id) {
  if (slot == nullptr)
    return 0;
  return snprintf_safe(slot, MCHASSIS_RE_NAME_SIZE, "%s%d", "node", id);
}

extern "C" int mchassis_cluster_re_names(mchassis_re_name_t *list, int max, int exclude_local) {
  if (list == nullptr)
    return 0;
  // The kernel context goes into the shared mcluster_context. When the read fails, it is zeroed
  // and the node count set to 1.
  if (!read_exact("hw.re.mcluster_context", &mcluster_context, sizeof mcluster_context)) {
    std::memset(&mcluster_context, 0, sizeof mcluster_context);
    mcluster_context.mc_node_count = 1;
  }
  uint32_t presence;
  // The first four presence bytes are taken as a bitmap.
  std::memcpy(&presence, mcluster_context.mc_node_presence, sizeof presence);
  int limit = max < mcluster_context.mc_node_count ? max : mcluster_context.mc_node_count;
  int local = mchassis_cluster_node_id();
  NameList l{list};
  // Example: a count of 2, bits 0 and 1 set, local node 0 and exclude_local set append only
  // "node1" and return 1. The loop also stops once the list is full.
  for (int i = 0; i < limit && !l.full(); i++) {
    if (!bit(presence, i) || (exclude_local != 0 && i == local))
      continue;
    l.put([i](char *b, size_t *) { return mchassis_cluster_node_name_by_id(b, i); });
  }
  return l.n;
}

// ---- Node virtualisation ----

extern "C" const char *nmchassis_ui_get_local_node_virt_name(void) {
  // Slot 1 gives "server1", and any other slot gives "server0".
  return nmchassis_get_node_virt_slot() == 1 ? "server1" : "server0";
}

extern "C" const char *nmchassis_ui_get_peer_node_virt_name(void) {
  return nmchassis_get_node_virt_slot() == 1 ? "server0" : "server1";
}

extern "C" int mchassis_ui_file_get_tnp_name(const char *name, char *buf, size_t size) {
  if (name == nullptr)
    return 0;
  qvt_hostname_tokens_t t;
  // Tokenised names with any of these parts are copied unchanged.
  if (qvt_hostname_tokenize(name, &t, 1) == 0) {
    if (!(t.ht_lcc || t.ht_scc || t.ht_gnf || t.ht_bsys || t.ht_fpc || t.ht_member || t.ht_re0 ||
          t.ht_re1))
      return 0;
    copy_out(buf, size, "%s", name);
    return 1;
  }
  // Bare "bsys", "scc", "gnfN" and "lccN" names, with N in range, get "-master" appended; a single
  // chassis accepts none. Example: "lcc2" becomes "lcc2-master". The return is 1 even when buf is
  // null.
  if (mchassis_is_single())
    return 0;
  std::string_view s(name);
  int n;
  bool bare = is_word(s, "bsys") || is_word(s, "scc");
  if (!bare && eat(s, "gnf"))
    bare = eat_number(s, n) && s.empty() && n >= kGnfMin && n <= kGnfMax;
  else if (!bare && eat(s, "lcc"))
    bare = eat_number(s, n) && s.empty() && mchassis_lcc_slot_num_is_valid(n);
  if (!bare)
    return 0;
  copy_out(buf, size, "%s-master", name);
  return 1;
}

// ---- UI names on the capability-record platforms ----

extern "C" int nmchassis_ui_get_local_chassis_name(char *slot) {
  const nmchassis_caps_t *c = record();
  if (slot == nullptr || c == nullptr)
    return no_record();
  size_t len = MCHASSIS_RE_NAME_SIZE;
  return nqvt_hostname_form_chassis_re(
      slot, &len, mchassis_get_re_slot(), nmchassis_get_local_chassis_id(),
      static_cast<int>(c->nc_chassis_type), static_cast<int>(c->nc_group));
}

extern "C" int nmchassis_ui_get_local_chassis_re_name(mchassis_re_name_t *list, int which) {
  return ui_run(list,
                [&](NameList &l, const nmchassis_caps_t &) { ui_local_chassis_re_name(l, which); });
}

extern "C" int nmchassis_ui_get_sfc_re_names(mchassis_re_name_t *list, int which) {
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) { sfc_re_names(l, which); });
}
extern "C" int nmchassis_ui_get_all_sfc_re_name(mchassis_re_name_t *list, int which) {
  return nmchassis_ui_get_sfc_re_names(list, which);
}
extern "C" int nmchassis_ui_get_all_lcc_re_name(mchassis_re_name_t *list, int which) {
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) { lcc_re(l, which); });
}

extern "C" int nmchassis_ui_get_primary_chassis_re_name(mchassis_re_name_t *list, int which) {
  int n = ui_run(list, [&](NameList &l, const nmchassis_caps_t &) {
    bool sd = nmchassis_is_system_domain();
    bool quintor = nmchassis_is_quintor();
    bool quintor_lcc = quintor && nmchassis_is_lcc();
    bool tesh_lcc = nmchassis_is_tesh_lcc();
    if (sd && !quintor_lcc && !tesh_lcc)
      rsd_re(l, which, caps_domain());
    else if (sd || quintor || tesh_lcc)
      sfc_re_names(l, MCHASSIS_RE_SEL_MASTER);
  });
  // Succeeds only when exactly one name was appended. A failed ui_run, which returns -1, also
  // gives -1.
  return n == 1 ? 0 : -1;
}

extern "C" int nmchassis_ui_get_rsd_re(mchassis_re_name_t *list, int which) {
  return ui_run(list,
                [&](NameList &l, const nmchassis_caps_t &) { rsd_re(l, which, caps_domain()); });
}
extern "C" int nmchassis_ui_get_psd_re(mchassis_re_name_t *list, int which) {
  return ui_run(list,
                [&](NameList &l, const nmchassis_caps_t &) { psd_re(l, which, caps_domain()); });
}
extern "C" int nmchassis_ui_get_psd_name_request(mchassis_re_name_t *list, int gnf_id, int which) {
  return ui_run(list,
                [&](NameList &l, const nmchassis_caps_t &) { psd_name_request(l, gnf_id, which); });
}

extern "C" int nmchassis_ui_get_all_secondary_chassis_re_names(mchassis_re_name_t *list,
                                                               int which) {
  // Only a root domain lists guest REs. Any other chassis gets -1 without errno set.
  if (!nmchassis_is_rsd())
    return -1;
  return nmchassis_ui_get_psd_re(list, which);
}

extern "C" int nmchassis_ui_psd_hostname_form_re(char *buf, size_t size, int gnf_id, int slot) {
  return mchassis_psd_hostname_form_re(buf, size, gnf_id, slot);
}
extern "C" int nmchassis_ui_psd_hostname_form_ore(char *buf, size_t size, int gnf_id, int slot) {
  return mchassis_psd_hostname_form_ore(buf, size, gnf_id, slot);
}
extern "C" int nmchassis_ui_rsd_hostname_form_re(char *buf, size_t size, int slot) {
  return mchassis_rsd_hostname_form_re(buf, size, slot);
}
extern "C" int nmchassis_ui_rsd_hostname_form_ore(char *buf, size_t size, int slot) {
  return mchassis_rsd_hostname_form_ore(buf, size, slot);
}

extern "C" int nmchassis_ui_get_re_names_from_args(mchassis_re_name_t *list,
                                                   const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) {
    int which = args->ra_which;
    bool qora = nmchassis_is_mc_qora_virtual_chassis();
    switch (args->ra_type) {
    case 1:
      if (qora)
        ui_local_chassis_re_name(l, which);
      else
        all_re(l, which);
      break;
    case 2:
      lcc_re(l, which);
      break;
    case 3:
      lcc_re_by_state(l, args->ra_id, which);
      break;
    case 4:
      if (qora)
        ui_local_chassis_re_name(l, which);
      else
        local_chassis_re(l, which);
      break;
    case 11:
      if (nmchassis_is_virtual_chassis())
        all_vc_members(l, which);
      break;
    case 12:
      if (nmchassis_is_virtual_chassis()) {
        // Type 12 is sent on as a type-2 request for ra_id.
        mchassis_re_args_t one = {2, args->ra_id, which};
        vc_member_names_from_args(l, &one);
      }
      break;
    }
  });
}

extern "C" int nmchassis_ui_get_quintor_re_names_from_args(mchassis_re_name_t *list,
                                                           const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) { quintor_from_args(l, args); });
}

extern "C" int nmchassis_ui_get_system_domain_re_names_from_args(mchassis_re_name_t *list,
                                                                 const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return ui_run(list,
                [&](NameList &l, const nmchassis_caps_t &) { system_domain_from_args(l, args); });
}

extern "C" int nmchassis_ui_get_vc_member_names_from_args(mchassis_re_name_t *list, int,
                                                          const mchassis_re_args_t *args) {
  if (args == nullptr)
    return 0;
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &c) { ui_vc_from_args(l, c, args); });
}

extern "C" int nmchassis_ui_get_re_names_from_args_by_group_type(mchassis_re_name_t *list, int,
                                                                 const mchassis_re_args_t *args) {
  const nmchassis_caps_t *c = record();
  // Missing arguments give 0 here, not -1.
  if (list == nullptr || c == nullptr || args == nullptr)
    return 0;
  NameList l{list};
  // The record's group chooses the builder. The multichassis virtual-chassis group is always
  // handled as a type-1 request.
  switch (c->nc_group) {
  case NMCHASSIS_GROUP_NONE:
    if (c->nc_chassis_type == 0)
      ui_local_chassis_re_name(l, args->ra_which);
    break;
  case NMCHASSIS_GROUP_PLAIN:
    ui_local_chassis_re_name(l, args->ra_which);
    break;
  case NMCHASSIS_GROUP_QUINTOR:
  case NMCHASSIS_GROUP_TESH:
    quintor_from_args(l, args);
    break;
  case NMCHASSIS_GROUP_SD:
    system_domain_from_args(l, args);
    break;
  case NMCHASSIS_GROUP_MC_VC: {
    mchassis_re_args_t all = {1, args->ra_id, args->ra_which};
    ui_vc_from_args(l, *c, &all);
    break;
  }
  }
  return l.n;
}

extern "C" int nmchassis_ui_get_all_vc_members(mchassis_re_name_t *list) {
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) {
    if (nmchassis_is_virtual_chassis())
      all_vc_members(l, nmchassis_is_mc_qora_virtual_chassis() ? MCHASSIS_RE_SEL_MASTER
                                                               : MCHASSIS_RE_SEL_ALL);
  });
}

extern "C" int nmchassis_ui_get_all_remote_vc_members(mchassis_re_name_t *list, int which) {
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) {
    if (nmchassis_is_virtual_chassis())
      all_remote_vc_members(l, nmchassis_is_mc_qora_virtual_chassis() && which != 33
                                   ? MCHASSIS_RE_SEL_MASTER
                                   : MCHASSIS_RE_SEL_ALL);
  });
}

extern "C" int nmchassis_ui_get_all_remote_vc_backup_member_res(mchassis_re_name_t *list) {
  return ui_run(list, [&](NameList &l, const nmchassis_caps_t &) {
    if (nmchassis_is_virtual_chassis())
      all_remote_vc_members(l, MCHASSIS_RE_SEL_BACKUP);
  });
}

extern "C" char *nmchassis_ui_get_vc_member_name(char *slot, int member) {
  if (slot == nullptr)
    return nullptr;
  if (mchassis_is_virtual_chassis())
    return mchassis_get_vc_member_name(slot, member);
  // Outside a virtual chassis, the name is the chassis-master name for chassis id (member + 1) in
  // the low byte.
  const nmchassis_caps_t *c = record();
  if (c == nullptr) {
    slot[0] = '\0';
    errno = EOPNOTSUPP;
    return nullptr;
  }
  size_t len = MCHASSIS_RE_NAME_SIZE;
  if (nqvt_hostname_form_chassis_master(slot, &len, (member + 1) & 0xff,
                                        static_cast<int>(c->nc_chassis_type),
                                        static_cast<int>(c->nc_group)) != 0)
    return nullptr;
  return slot;
}

extern "C" char *nmchassis_get_vc_member_name_re(char *slot, int member, int re0, int re1) {
  if (slot == nullptr)
    return nullptr;
  // With both flags zero, the member name is used. Otherwise a non-zero re0 selects RE 0, else RE
  // 1.
  if (re0 == 0 && re1 == 0)
    return nmchassis_ui_get_vc_member_name(slot, member);
  size_t len = MCHASSIS_RE_NAME_SIZE;
  if (qvt_hostname_form_virtual_chassis_member_re(slot, &len, re0 != 0 ? 0 : 1, member) != 0)
    return nullptr;
  return slot;
}

extern "C" int nmchassis_ui_vc_member_is_present(int member) {
  // Outside a virtual chassis no member counts as present.
  return nmchassis_is_virtual_chassis() ? mchassis_vc_member_is_present(member) : 0;
}
