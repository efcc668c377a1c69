// Apply-groups change application: the schema action functions of the
// apply-groups, groups and conditional-group statements. They keep the
// has-apply-groups flag, count references per group, mark changed what a
// group's content reaches and collect the daemons to notify; and the diff
// state of objects while configurations are compared.
//
// Action call words read here: ac_code, ac_w3[0] the database, ac_object
// the object concerned, ac_w8[0] its parent, ac_w8[2] the action's own
// object (the object whose node carries the action).
#include <string.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

void *call_db(const ddl_action_call_t *c) {
  return reinterpret_cast<void *>(c->ac_w3[0]);
}
void *call_parent(const ddl_action_call_t *c) {
  return reinterpret_cast<void *>(c->ac_w8[0]);
}
void *call_own(const ddl_action_call_t *c) {
  return reinterpret_cast<void *>(c->ac_w8[2]);
}

// Reads the element's value through its model row and copies at most the reported length, stopping
// at an earlier NUL. A null value gives an empty name.
std::string group_name(void *v) {
  int length = 0;
  const char *t = static_cast<const char *>(dom_row(v)->dm_value(v, node_of(v), &length));
  return t ? std::string(t, strnlen(t, size_t(length))) : std::string();
}

// Sets flag f on o and each ancestor. The climb stops at the first ancestor (not o itself) that
// already carries f, so a repeated call touches only the unflagged part of the chain.
void propagate(void *o, uint64_t f) {
  for (void *p = o; p; p = dom_get_parent(p)) {
    if (p != o && (ddl_object_flags(p) & f))
      break;
    ddl_object_flags_set(p, f);
  }
}

// Takes the call's parent word, falling back to o's own parent when that word is null or is o
// itself. A list container is stepped over, and from_ctn reports that it was.
void *owner_of(const ddl_action_call_t *c, bool *from_ctn) {
  void *o = c->ac_object;
  void *p = call_parent(c);
  if (!p || p == o)
    p = o ? dom_get_parent(o) : nullptr;
  *from_ctn = false;
  if (p && dom_is_container_model(obj(p)->do_model)) {
    p = dom_get_parent(p);
    *from_ctn = true;
  }
  return p;
}

// The groups list under the root, and the group of the given name.
void *groups_list(void *db) {
  void *root = db_root_get(db);
  if (!root)
    return nullptr;
  void *g = nullptr;
  dop_get_child_by_name(root, "groups", &g, 1);
  return g;
}

} // namespace

// Adds or removes one application of the entry's group. When the owner is the root or an
// inheriting object, it also sets the applied word: an add sets 1, a root delete sets 0, and an
// inheriting owner's delete sets 1. Other owners leave the word as it is.
extern "C" void ddl_groups_update_apply_groups_count(ddl_action_call_t *c, void *v, void *owner) {
  if (!c || !v)
    return;
  void *db = call_db(c);
  std::string name = model_is_element(obj(v)->do_model) ? group_name(v) : std::string();
  void *root = db_root_get(db);
  uint64_t of = owner ? ddl_object_flags(owner) : 0;
  // Inheriting means an owner other than the root with DOF_INGROUPS set and bit 0x2000 clear.
  bool inheriting = owner && owner != root && (of & DOF_INGROUPS) && !(of & 0x2000);
  bool del = c->ac_code == ACT_DELETE;
  // For an empty name these calls get null, and both return 1 at once, so no record is touched.
  if (del)
    db_groups_apply_delete(db, name.empty() ? nullptr : name.c_str());
  else
    db_groups_apply_add(db, name.empty() ? nullptr : name.c_str());
  if (name.empty())
    return;
  db_groups_apply_t *r = db_groups_apply_get(db, name.c_str());
  if (r && (owner == root || inheriting))
    r->ga_applied = (inheriting || !del) ? 1 : 0;
}

// Marks what a group's content reaches. A list container is handled by recursing into each
// element. For a group, each top-level statement marks the same-named statement under the root.
// When deleting, that statement is also marked in every group; when adding, only the group's own
// element is marked.
extern "C" void ddl_groups_set_changed_immediate_children(void *db, void *v, int deleting) {
  if (!v)
    return;
  if (dom_is_container_model(obj(v)->do_model)) {
    for (void *e = db_first_element(db, v, nullptr, 0, 1); e;) {
      ddl_groups_set_changed_immediate_children(db, e, deleting);
      void *n = db_next_element(db, v, e, nullptr, 0, 1);
      // Each element's reference is cleared only after its successor is fetched, since the
      // successor is looked up from it.
      db_clear_ref(db, e, 1);
      e = n;
    }
    return;
  }
  std::string name = group_name(v);
  void *list = groups_list(db);
  // No lookup is made without a name or without a "groups" list under the root.
  void *group = name.empty() || !list ? nullptr : ddl_groups_find_group(db, name.c_str(), 1);
  if (!group)
    return;
  void *root = db_root_get(db);
  for (void *e = db_first_element(db, group, nullptr, 0, 1); e;) {
    const char *stmt = ddl_node_name(node_of(e));
    void *same = nullptr;
    if (dop_get_child_by_name(root, stmt, &same, 1) && same) {
      ddl_object_flags_set(same, DOF_MARK_CHANGED);
      varnel_mark_upward(same);
    }
    if (deleting) {
      for (void *g = db_first_element(db, list, nullptr, 0, 1); g;) {
        void *in = nullptr;
        if (dop_get_child_by_name(g, stmt, &in, 1) && in) {
          ddl_object_flags_set(in, DOF_MARK_CHANGED);
          varnel_mark_upward(in);
          propagate(in, DOF_GROUPS_CHANGED);
        }
        void *n = db_next_element(db, list, g, nullptr, 0, 1);
        db_clear_ref(db, g, 1);
        g = n;
      }
    } else {
      ddl_object_flags_set(e, DOF_MARK_CHANGED);
      varnel_mark_upward(e);
      propagate(e, DOF_GROUPS_CHANGED);
    }
    void *n = db_next_element(db, group, e, nullptr, 0, 1);
    db_clear_ref(db, e, 1);
    e = n;
  }
}

// Uses the same walk as above, but collects daemons to notify for each group element whose node is
// absent or lacks DNF_IDENTIFIER.
extern "C" void db_harvest_notify_immediate_children(void *db, void *v) {
  if (!v)
    return;
  if (dom_is_container_model(obj(v)->do_model)) {
    for (void *e = db_first_element(db, v, nullptr, 0, 1); e;) {
      db_harvest_notify_immediate_children(db, e);
      void *n = db_next_element(db, v, e, nullptr, 0, 1);
      db_clear_ref(db, e, 1);
      e = n;
    }
    return;
  }
  std::string name = group_name(v);
  void *group =
      name.empty() || !groups_list(db) ? nullptr : ddl_groups_find_group(db, name.c_str(), 1);
  if (!group)
    return;
  for (void *e = db_first_element(db, group, nullptr, 0, 1); e;) {
    ddl_node_t *n = node_of(e);
    if (!n || !node_has(n, DNF_IDENTIFIER))
      db_harvest_notify(db, e);
    void *nx = db_next_element(db, group, e, nullptr, 0, 1);
    db_clear_ref(db, e, 1);
    e = nx;
  }
}

namespace {

// ddl_change_apply, its group count made by count when one is given.
int change_apply(ddl_action_call_t *c, RenameCount count, void *user) {
  if (!c || !c->ac_object)
    return 1;
  void *db = call_db(c);
  bool from_ctn = false;
  void *owner = owner_of(c, &from_ctn);
  // An owner reached through a list whose statement name starts with "apply-" is the statement
  // itself, so the owner is taken one level higher.
  if (from_ctn && owner && strncmp(ddl_node_name(node_of(owner)), "apply-", 6) == 0)
    owner = dom_get_parent(owner);
  if (count)
    count(user, c->ac_object, c->ac_code == ACT_DELETE, owner);
  else
    ddl_groups_update_apply_groups_count(c, c->ac_object, owner);
  // A root owner affects every configuration that shares the group's statements, so those are
  // marked instead, and nothing else is done.
  if (owner && owner == db_root_get(db)) {
    ddl_groups_set_changed_immediate_children(db, c->ac_object, c->ac_code == ACT_DELETE);
    return 0;
  }
  // A placeholder node passes the marking on to its parent.
  if (owner && node_has(node_of(owner), DNF_PLACEHOLDER))
    owner = dom_get_parent(owner);
  if (owner) {
    ddl_object_flags_set(owner, DOF_MARK_CHANGED);
    ddl_groups_set_changed_by_object(db, owner);
  }
  varnel_mark_upward(c->ac_object);
  return 0;
}

} // namespace

extern "C" int ddl_change_apply(ddl_action_call_t *c) {
  return change_apply(c, nullptr, nullptr);
}

// Records that an apply-groups value exists by flagging the chain with DOF_HASAPPLY up to the
// first already-flagged ancestor. It then counts and marks through ddl_change_apply.
extern "C" int ddl_assign_apply(ddl_action_call_t *c) {
  if (!c || !c->ac_object)
    return 1;
  db_check_constraint_apply_group(call_db(c), c->ac_object);
  propagate(c->ac_object, DOF_HASAPPLY);
  return ddl_change_apply(c);
}

extern "C" int ddl_delete_apply(ddl_action_call_t *c) {
  if (!c || !c->ac_object)
    return 1;
  void *db = call_db(c);
  db_check_constraint_apply_group(db, c->ac_object);
  // The flag is cleared, and the group removed, before the count is lowered by ddl_change_apply.
  ddl_clear_dof_propagate(db, c->ac_object, DOF_HASAPPLY);
  ddop_remove_group(db, c->ac_object);
  return ddl_change_apply(c);
}

// Collects daemons to notify before the change. With a non-root owner, the owner is notified. With
// the root or no owner, the group's statements are notified. It returns 0 even for a null call.
extern "C" int ddl_pre_change_apply(ddl_action_call_t *c) {
  if (!c || !c->ac_object)
    return 0;
  void *db = call_db(c);
  bool from_ctn = false;
  void *owner = owner_of(c, &from_ctn);
  if (owner && node_has(node_of(owner), DNF_PLACEHOLDER))
    owner = dom_get_parent(owner);
  if (owner && owner != db_root_get(db))
    db_harvest_notify(db, owner);
  else
    db_harvest_notify_immediate_children(db, c->ac_object);
  return 0;
}

// Works on the action's own object, not ac_object. Lists are skipped. Each child whose node lacks
// DNF_IDENTMATCH gets groups-changed marking.
extern "C" int ddl_delete_groups(ddl_action_call_t *c) {
  void *own = c ? call_own(c) : nullptr;
  if (!own || dom_is_container_model(obj(own)->do_model))
    return 0;
  void *db = call_db(c);
  const dom_model_t *r = dom_row(own);
  for (void *ch = r->dm_first_element(db, own, nullptr, 0, nullptr, 1); ch;
       ch = r->dm_next_element(db, own, ch, nullptr, 0, nullptr, 1)) {
    ddl_node_t *n = node_of(ch);
    if (!n || !node_has(n, DNF_IDENTMATCH))
      ddl_groups_set_changed_by_object(db, ch);
  }
  return 0;
}

// g is the object two levels above the call's parent.
extern "C" int ddl_pre_delete_when_peers_groups(ddl_action_call_t *c) {
  void *p = c ? call_parent(c) : nullptr;
  void *g = p ? dom_get_parent(p) : nullptr;
  g = g ? dom_get_parent(g) : nullptr;
  if (!g)
    return 0;
  void *db = call_db(c);
  bool committed;
  // A versioned object counts as committed when its version is older than the header's. An
  // unversioned one counts as committed when it carries DOF_COMMITTED.
  if (obj(g)->do_version) {
    db_header_t *h = db_header(dop_db(g));
    if (!h)
      return 0;
    committed = obj(g)->do_version < h->dh_version;
  } else {
    committed = obj(g)->do_flags & DOF_COMMITTED;
  }
  if (committed)
    commit_sync_peers_delete_apply_groups(db, g);
  return 0;
}

// Finds the schema child named "when" of the groups list (the last match if several). It then sets
// bit 0x400000 on each group that has no "when" object and lacks that bit.
extern "C" void ddl_cond_groups_set_in_effect_rollback(void *db) {
  void *list = groups_list(db);
  if (!list)
    return;
  ddl_node_t *gn = dop_node_deref(list);
  ddl_node_t *when = nullptr;
  for (ddl_node_t *c = ddl_node_children(gn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), "when") == 0)
      when = c;
  if (!when)
    return;
  for (void *g = db_traverse_container(db, list, nullptr, nullptr, 1); g;
       g = db_traverse_container(db, list, g, nullptr, 1))
    if (!(ddl_object_flags(g) & 0x400000) && !dom_get_child(g, when, 1))
      ddl_object_flags_set(g, 0x400000);
}

// Nonzero when the oid is in any of the five maps: activated, deactivated, annotated, protected or
// unprotected.
extern "C" int ddl_is_metachanged(const void *o) {
  uint32_t id = obj(o)->do_oid;
  return ddl_oidmap_test(&ddl_diff_activated, id) || ddl_oidmap_test(&ddl_diff_deactivated, id) ||
         ddl_oidmap_test(&ddl_diff_annotated, id) || ddl_oidmap_test(&ddl_diff_protected, id) ||
         ddl_oidmap_test(&ddl_diff_unprotected, id);
}

// Created and referenced gives 3. Created only gives 2. Neither gives 1. Referenced but not
// created gives 4 with metadata changes and 0 without.
extern "C" int ddl_diff_state_f(const void *o) {
  uint32_t id = obj(o)->do_oid;
  bool created = ddl_oidmap_test(&ddl_diff_created, id);
  bool referenced = ddl_oidmap_test(&ddl_diff_referenced, id);
  if (created)
    return referenced ? 3 : 2;
  if (!referenced)
    return 1;
  return ddl_is_metachanged(o) ? 4 : 0;
}

// The three calls db_rename makes directly, with a call record of its own.
extern "C" void varnel_rename_apply(void *db, void *old, void *n, void *parent) {
  rename_apply_counted(db, old, n, parent, nullptr, nullptr);
}

std::string tavix::varnel::entry_group(void *entry) {
  return entry && model_is_element(obj(entry)->do_model) ? group_name(entry) : std::string();
}

uint16_t tavix::varnel::groups_apply_count(void *db, const std::string &group) {
  db_groups_apply_t *r = group.empty() ? nullptr : db_groups_apply_get(db, group.c_str());
  return r ? r->ga_count : 0;
}

// The count set outright, then the applied word as ddl_groups_update_apply_
// groups_count sets it for the same entry and owner.
void tavix::varnel::groups_apply_count_to(void *db, void *entry, bool deleting, void *owner,
                                          uint16_t target) {
  std::string name = entry_group(entry);
  if (name.empty())
    return;
  db_groups_apply_set(db, name.c_str(), target);
  void *root = db_root_get(db);
  uint64_t of = owner ? ddl_object_flags(owner) : 0;
  bool inheriting = owner && owner != root && (of & DOF_INGROUPS) && !(of & 0x2000);
  db_groups_apply_t *r = db_groups_apply_get(db, name.c_str());
  if (r && (owner == root || inheriting))
    r->ga_applied = (inheriting || !deleting) ? 1 : 0;
}

// Replays, on one zeroed call record, what the pre-change and delete actions do for old and what
// the assign action does for n. Both go through change_apply, so count can replace the group
// counting. ac_w8[2] stays zero and the parent word serves both steps.
void tavix::varnel::rename_apply_counted(void *db, void *old, void *n, void *parent,
                                         RenameCount count, void *user) {
  ddl_action_call_t c;
  memset(&c, 0, sizeof c);
  c.ac_w3[0] = reinterpret_cast<uintptr_t>(db);
  c.ac_w8[0] = reinterpret_cast<uintptr_t>(parent);
  c.ac_code = ACT_PRE_DELETE;
  c.ac_object = old;
  // Runs while old is still in place, so the daemons it reaches are collected before the delete
  // marks anything.
  ddl_pre_change_apply(&c);
  db_check_constraint_apply_group(db, old);
  ddl_clear_dof_propagate(db, old, DOF_HASAPPLY);
  ddop_remove_group(db, old);
  c.ac_code = ACT_DELETE;
  change_apply(&c, count, user);
  c.ac_code = ACT_ASSIGN;
  c.ac_object = n;
  db_check_constraint_apply_group(db, n);
  propagate(n, DOF_HASAPPLY);
  change_apply(&c, count, user);
}
