// Placeholders for the calls of upcalls.h whose defining layer (groups
// contents, persisted groups view, interface ranges) is not part of the
// library: each answers what its callers treat as neutral: no group content,
// no persisted view. A layer that defines one of these
// names removes its placeholder here.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store/store_internal.h"
#include "upcalls.h"

// ---- Groups, views and interface ranges --------------------------------------

extern "C" void ddl_groups_set_changed_by_object(void *, void *) {}

// ---- Object store, later steps -----------------------------------------------

// No graft path is stored without groups.
extern "C" const char *db_graft_path(void *, void *) {
  return nullptr;
}
// Conditional groups: no peer is the local system without groups; a group
// has "when" values when it has a "when" statement.
extern "C" int cond_groups_is_local_peer(const char *) {
  return 0;
}
extern "C" int cond_groups_get_when_values(void *db, void *group, void *) {
  void *w = db_get_child_by_name(db, group, "when");
  db_clear_ref(db, w, 1);
  return w != nullptr;
}
// A "when" clause holds (nothing is known to exclude the group), with no
// display buffer and no inheritance display; applying records nothing.
extern "C" int cond_groups_match_when_values(void *, void *, char *, void *, void *) {
  return 1;
}
extern "C" char *cond_groups_get_display_buf(void) {
  return nullptr;
}
extern "C" int cond_groups_get_disp_inheritance(void) {
  return 0;
}
extern "C" void cond_groups_ddl_change_apply(void *, void *, int) {}

// ---- Groups-info tree, grafting, persisted groups view ------------------------

// No groups-info tree: every name is looked up in the "groups" container.
extern "C" void *db_groups_info_get(void *, const char *) {
  return nullptr;
}
// Nothing is grafted (refused).
extern "C" int db_groups_graft(void *, void *, int) {
  return 0;
}
