// Host names of this and the other routing engine, formed by the chassis
// kind and kept for the process's life, except on a virtual chassis and the
// models whose member id can change, where they are formed on every call.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "product_ids.h"

namespace tavix::dovar {
namespace {

// Buffers the formers write into and the getters return: callers get this same address on every
// call, so a later re-formation changes text a caller still holds.
char g_my_name[kNameLen];
char g_other_name[kNameLen];
// Null until form() succeeds, then pointing at the two buffers; while set, and the model is not
// re-formed on each call, the getters return the buffers without forming.
const char *g_my_valid;
const char *g_other_valid;

// A missing predicate counts as false here, so a host without either check re-forms only for the
// listed models.
bool reform_always(unsigned model) {
  if (pinfo::in_products(static_cast<int>(model), pinfo::kRoleNamedModels))
    return true;
  auto vc = H(mchassis_is_virtual_chassis);
  auto nv = H(nmchassis_is_node_virt_platform);
  return (vc != nullptr && vc()) || (nv != nullptr && nv());
}

// len is set to one int, so only an int-sized value is asked for; -1 when there is no function,
// else its result, which callers treat as success only when 0.
int read_sysctl_int(const char *name, int *out) {
  auto f = H(sysctlbyname);
  size_t len = sizeof *out;
  return f != nullptr ? f(name, out, &len, nullptr, 0) : -1;
}

// A null function counts as false and any nonzero result as true.
bool flag(int (*f)()) {
  return f != nullptr && f() != 0;
}

// Forms both names; false when a value could not be read ("unknown").
bool form(unsigned model) {
  // The sizes go to the formers by address, so they learn the room in each buffer.
  size_t my_len = sizeof g_my_name, other_len = sizeof g_other_name;
  // Both buffers are cleared first: a branch whose former is missing leaves an empty name, not the
  // one from an earlier call.
  g_my_name[0] = g_other_name[0] = '\0';
  // Cluster and node-virtualization names need no slot, so these branches succeed even when the
  // names stay empty.
  if (flag(H(nmchassis_cluster_is_enabled))) {
    if (auto f = H(mchassis_cluster_node_name))
      f(g_my_name);
    auto peer = HQ(peer_re_name);
    std::snprintf(g_other_name, sizeof g_other_name, "%s", peer != nullptr && peer() ? peer() : "");
    return true;
  }
  if (flag(H(nmchassis_is_node_virt_platform))) {
    auto local = H(nmchassis_ui_get_local_node_virt_name);
    std::snprintf(g_my_name, sizeof g_my_name, "%s", local != nullptr && local() ? local() : "");
    auto peer = HQ(peer_re_name);
    std::snprintf(g_other_name, sizeof g_other_name, "%s", peer != nullptr && peer() ? peer() : "");
    return true;
  }
  // The other kinds need the slot: -1, also when there is no function, fails the form, and the
  // getter then answers "unknown" without caching.
  auto slot_of = H(qvt_sysctl_get_re_slotid);
  int slot = slot_of != nullptr ? slot_of() : -1;
  if (slot == -1)
    return false;
  if (flag(H(mchassis_is_lcc))) {
    auto num = H(mchassis_get_lcc_number);
    // The number is raised by one: 0 gives chassis 1, and a missing function gives 0.
    int chassis = (num != nullptr ? num() : -1) + 1;
    if (auto f = H(qvt_hostname_form_chassis_re))
      f(g_my_name, &my_len, chassis, slot);
    if (auto f = H(qvt_hostname_form_chassis_ore))
      f(g_other_name, &other_len, chassis, slot);
  } else if (flag(H(mchassis_is_switch_chassis)) && flag(H(nmchassis_is_sfc))) {
    // The named value is read as a pointer to a record, whose second word is passed as the type
    // and whose first word is passed as the group unless PSD applies.
    const uint32_t *cap = static_cast<const uint32_t *>(bound_data("nmchassis_cap_p"));
    const uint32_t *rec = cap != nullptr ? *reinterpret_cast<uint32_t *const *>(cap) : nullptr;
    int type = rec != nullptr ? static_cast<int>(rec[1]) : 0;
    int psd = 0, group = 0;
    // On PSD the id comes from sysctl (0 when unreadable) and the group is 4, not taken from the
    // record.
    if (flag(H(nmchassis_is_psd))) {
      if (read_sysctl_int("hw.re.sd_psd_id", &psd) != 0)
        psd = 0;
      group = 4;
    } else {
      group = rec != nullptr ? static_cast<int>(rec[0]) : 0;
    }
    if (auto f = H(nqvt_hostname_form_chassis_re))
      f(g_my_name, &my_len, slot, psd, type, group);
    if (auto f = H(nqvt_hostname_form_chassis_ore))
      f(g_other_name, &other_len, slot, psd, type, group);
  } else if (flag(H(mchassis_is_switch_chassis))) {
    if (auto f = H(qvt_hostname_form_scc_re))
      f(g_my_name, &my_len, slot);
    if (auto f = H(qvt_hostname_form_scc_ore))
      f(g_other_name, &other_len, slot);
  } else if (flag(H(mchassis_is_virtual_chassis)) ||
             pinfo::in_products(static_cast<int>(model), pinfo::kRoleNamedModels)) {
    int member = 0;
    // An unreadable member id fails the whole form, so nothing is cached.
    if (read_sysctl_int("hw.vc.member_id", &member) != 0)
      return false;
    if (auto f = H(qvt_hostname_form_virtual_chassis_re))
      f(g_my_name, &my_len, slot, member);
    if (auto f = H(qvt_hostname_form_virtual_chassis_ore))
      f(g_other_name, &other_len, slot, member);
  } else {
    if (auto f = H(qvt_hostname_form_single_re))
      f(g_my_name, &my_len, slot);
    if (auto f = H(qvt_hostname_form_single_ore))
      f(g_other_name, &other_len, slot);
  }
  return true;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

// The platform hook is tried first and counts only when it returns 1: res 0 copies its name
// without marking the cache, res -1 gives null, and any other answer falls through to forming.
extern "C" const char *re_get_my_full_name(void) {
  int res = 0;
  char name[kNameLen] = "";
  int size = sizeof name;
  auto hook = H(platform_hook_call);
  if (hook != nullptr && hook("get_current_nodename", &res, "my_full_name", name,
                              "my_full_name_siz", &size, static_cast<const char *>(nullptr)) == 1) {
    if (res == 0) {
      std::snprintf(g_my_name, sizeof g_my_name, "%s", name);
      return g_my_name;
    }
    if (res == -1) {
      if (auto dbg = H(tavs_dbgout))
        dbg("re_get_my_full_name(): Failed to get current node name\n");
      return nullptr;
    }
  }
  unsigned model = current_model();
  if (g_my_valid != nullptr && !reform_always(model))
    return g_my_name;
  // A failed form returns a literal, not g_my_name, and leaves both cache pointers as they were.
  if (!form(model))
    return "unknown";
  g_my_valid = g_my_name;
  g_other_valid = g_other_name;
  return g_my_name;
}

// Forming goes through re_get_my_full_name; the result is g_other_valid, which stays null if no
// form has succeeded, even when the hook supplied this engine's name.
extern "C" const char *re_get_other_full_name(void) {
  if (g_other_valid != nullptr && !reform_always(current_model()))
    return g_other_name;
  if (re_get_my_full_name() == nullptr)
    return nullptr;
  return g_other_valid;
}
