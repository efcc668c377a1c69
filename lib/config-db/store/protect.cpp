// Summary flags of subtrees (active child, apply-groups, wildcard, interface
// range, protected below) kept right when a flag is cleared on one object;
// protecting and unprotecting hierarchies; the words of protection
// warnings; actions of a subtree being activated or deactivated; attributes
// set and cleared by statement name.
#include <string.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Reports whether any child of p has the flag set. For the active-child flag, a child marked
// inactive does not count, so a parent whose only flagged children are inactive is treated as
// having no active child.
bool child_carries(void *db, void *p, uint64_t flag) {
  const dom_model_t *r = dom_row(p);
  for (void *c = r->dm_first_element(db, p, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(db, p, c, nullptr, 0, nullptr, 0)) {
    uint64_t f = ddl_object_flags(c);
    if ((f & flag) && !(flag == DOF_ACTIVE_CHILD && (f & DOF_INACTIVE)))
      return true;
  }
  return false;
}

} // namespace

// Clears the flag on o and then climbs the parents, clearing it on each one whose last carrier has
// just lost it. With no db, only o's own flag is cleared.
extern "C" void ddl_clear_dof_propagate(void *db, void *o, uint64_t flag) {
  if (!o)
    return;
  ddl_object_flags_clear(o, flag);
  if (!db)
    return;
  for (void *cur = o;;) {
    ddl_object_flags_clear(cur, flag);
    void *p = dom_get_parent(cur);
    if (!p)
      return;
    // For the active-child flag, a remove-empty parent gets a constraint check queued on its node
    // id. The climb then stops at any parent that is neither a container nor remove-empty.
    if (flag == DOF_ACTIVE_CHILD) {
      ddl_node_t *pn = node_of(p);
      bool remove_empty = node_has(pn, DNF_REMOVE_EMPTY);
      if (remove_empty && pn)
        db_check_constraint_add_id(db, pn->dn_id);
      if (!dom_is_container_model(obj(p)->do_model) && !remove_empty)
        return;
    }
    // A sibling still carries the flag, so the parent keeps it, and so do all objects above it.
    if (child_carries(db, p, flag))
      return;
    // The parent already lacks the flag, so the ancestors above it were settled earlier.
    if (!(ddl_object_flags(p) & flag))
      return;
    cur = p;
  }
}

// Each of these wrappers only passes its own bit to ddl_clear_dof_propagate.
extern "C" void dof_clear_active_child(void *db, void *o) {
  ddl_clear_dof_propagate(db, o, 0x10);
}
extern "C" void dof_clear_hasapply(void *db, void *o) {
  ddl_clear_dof_propagate(db, o, 0x8);
}
extern "C" void dof_clear_haswild(void *db, void *o) {
  ddl_clear_dof_propagate(db, o, 0x800);
}
extern "C" void ddl_clear_has_ifrange_referred(void *db, void *o) {
  ddl_clear_dof_propagate(db, o, 0x2000000);
}

extern "C" void db_propagate_flags_recursively(void *db, void *o, uint64_t flags, int tflags) {
  if (!db || !o)
    return;
  db_traverse_object(
      db, o,
      [](void *, void *x, void *arg) {
        if (!x)
          return 1;
        // ORs the same flags into every object the traversal visits. The flags reach the callback
        // by address through arg.
        ddl_object_flags_set(x, *static_cast<uint64_t *>(arg));
        return 0;
      },
      &flags, tflags);
}

extern "C" void db_update_active_child(void *db, void *o, void *child) {
  if (!o)
    return;
  // When a child is given, o is only ever marked: an inactive child leaves o's flag as it is.
  if (child) {
    if (!(ddl_object_flags(child) & DOF_INACTIVE))
      dof_set_active_child(db, o);
    return;
  }
  if (!db || !(ddl_object_flags(o) & DOF_ACTIVE_CHILD))
    return;
  // Without a child, the flag goes only from a remove-empty or container object that has no first
  // element. The lookup uses options 1, the same value db_get_child_active passes for its lookup.
  if (node_has(node_of(o), DNF_REMOVE_EMPTY) || dom_is_container_model(obj(o)->do_model))
    if (!dom_row(o)->dm_first_element(db, o, nullptr, 0, nullptr, 1))
      ddl_clear_dof_propagate(db, o, DOF_ACTIVE_CHILD);
}

extern "C" int db_set_protect(void *db, void *o, int protect) {
  if (!o)
    return 1;
  uint64_t f = ddl_object_flags(o);
  // Objects of the defaults hierarchy that lack DOF_BIT34 refuse both protect and unprotect,
  // returning 1 after the warning.
  if ((f & DOF_DEFAULT) && !(f & DOF_BIT34)) {
    tavs_warning("groups tavix-defaults hierarchy is protected by default");
    return 1;
  }
  void *p = dom_get_parent(o);
  // A oneset child with the same node id as its parent hands the protection to that parent.
  if (p && node_has(node_of(o), DNF_ONESET) && obj(p)->do_id == obj(o)->do_id)
    o = p;
  DbLock lock(db);
  uint64_t before = ddl_object_flags(o);
  if (protect) {
    ddl_object_flags_set(o, DOF_PROTECTED);
    ddl_object_flags_set(o, DOF_REMOVING);
    // Marks ancestors as removing up to the first one already marked; that ancestor's own
    // ancestors were marked by an earlier call.
    for (void *a = dom_get_parent(o); a && !(ddl_object_flags(a) & DOF_REMOVING);
         a = dom_get_parent(a))
      ddl_object_flags_set(a, DOF_REMOVING);
  } else {
    ddl_object_flags_clear(o, DOF_PROTECTED);
    for (void *cur = o; cur;) {
      // A child still carries removing, for example a protected descendant, so cur and everything
      // above keep it.
      if (child_carries(db, cur, DOF_REMOVING))
        break;
      ddl_object_flags_clear(cur, DOF_REMOVING);
      void *up = dom_get_parent(cur);
      // The climb stops below a parent that is itself protected or already clear.
      if (!up || (ddl_object_flags(up) & DOF_PROTECTED) || !(ddl_object_flags(up) & DOF_REMOVING))
        break;
      cur = up;
    }
  }
  // The change is announced only when o's flags really changed, so repeating the same call is
  // silent.
  if (ddl_object_flags(o) != before)
    ddl_object_changed(db, o);
  if (tavs_client_data.tcd_diff_tracking) {
    // Each call leaves the oid in exactly one of the two diff maps, so only the last call for an
    // object counts.
    ddl_oidmap_t *set = protect ? &ddl_diff_unprotected : &ddl_diff_protected;
    ddl_oidmap_t *clr = protect ? &ddl_diff_protected : &ddl_diff_unprotected;
    ddl_oidmap_set(set, obj(o)->do_oid);
    ddl_oidmap_clear(clr, obj(o)->do_oid);
  }
  return 0;
}

extern "C" int db_unprotect_all(void *db, void *o) {
  if (!o)
    return 0;
  // Works depth first and stops at the first failing unprotect, returning its code. A null object
  // counts as success.
  if ((ddl_object_flags(o) & DOF_PROTECTED) && db_set_protect(db, o, 0) != 0)
    return 1;
  const dom_model_t *r = dom_row(o);
  for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
    if (int rc = db_unprotect_all(db, c))
      return rc;
  return 0;
}

// The words of an object for a protection warning. Identifier values of
// secret statements are hidden here as in every other text.
extern "C" char *db_protect_warn_text(void *db, void *o, ddl_node_t *node, const char *value,
                                      char *buf) {
  // The node is passed to the path builder only for a oneset node on a container object. buf must
  // hold 1024 bytes.
  ddl_node_t *pass = node && node_has(node, DNF_ONESET) && dom_is_container_model(obj(o)->do_model)
                         ? node
                         : nullptr;
  db_get_path2(nullptr, o, pass, "", buf, 1024, 1);
  // Toggle nodes get their value appended: the caller's value if one is given, otherwise the
  // stored data read under the lock. The stored data is cut at its first NUL.
  if (db && node && node->dn_type == TYPE_TOGGLE) {
    std::string v;
    if (value) {
      v = value;
    } else {
      DbLock lock(db);
      int size = db_data_size(db, o, node);
      if (size > 0) {
        std::string data(size_t(size), '\0');
        if (db_data_get(db, o, node, data.data(), size) == 0)
          v = data.c_str();
      }
    }
    if (!v.empty()) {
      std::string t = std::string(buf) + " " + v;
      snprintf(buf, 1024, "%s", t.c_str());
    }
  }
  return buf;
}

extern "C" int db_active_action_callback(void *db, void *o, void *arg) {
  struct Arg {
    uint32_t mask;
    uintptr_t word;
  } *a = static_cast<Arg *>(arg);
  ddl_node_t *n = node_of(o);
  // Containers, and nodes with none of the requested actions, are skipped and still return 0.
  if (!n || dom_is_container_model(obj(o)->do_model) || !(n->dn_action_mask & a->mask))
    return 0;
  static const uint32_t order[] = {ACT_PRE_ACTIVATE,   ACT_PRE_ASSIGN, ACT_ACTIVATE,   ACT_ASSIGN,
                                   ACT_PRE_DEACTIVATE, ACT_PRE_DELETE, ACT_DEACTIVATE, ACT_DELETE};
  // Only the first code in this order that both masks share is invoked. For example, with both
  // ACT_ACTIVATE and ACT_ASSIGN requested and defined, only ACT_ACTIVATE runs.
  for (uint32_t code : order)
    if ((a->mask & code) && (n->dn_action_mask & code)) {
      ddl_action_call_t call;
      memset(&call, 0, sizeof call);
      void *p = dom_get_parent(o);
      call.ac_code = code;
      call.ac_w13 = a->word;
      call.ac_w3[0] = reinterpret_cast<uintptr_t>(db);
      call.ac_object = o;
      call.ac_w8[0] = reinterpret_cast<uintptr_t>(p);
      call.ac_node = n;
      ddl_invoke_all_actions(code, &call);
      break;
    }
  return 0;
}

extern "C" int db_is_inactive(void *o) {
  // An object counts as inactive when it or any ancestor carries DOF_INACTIVE.
  for (void *p = o; p; p = dom_get_parent(p))
    if (ddl_object_flags(p) & DOF_INACTIVE)
      return 1;
  return 0;
}

namespace {
ddl_node_t *named_child(void *o, const char *name) {
  ddl_node_t *kn = dop_node_deref(o);
  // Scans the node's child array up to the first entry without a name and returns the first match.
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}
} // namespace

extern "C" int db_set_attr_name(void *db, void *o, const char *name, const char *value) {
  ddl_node_t *c = named_child(o, name);
  // An unknown name returns 1 without touching the object.
  if (!c) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_set_attr_name: name not found: '%s->%s'",
                  dop_node_deref(o) ? ddl_node_name(dop_node_deref(o)) : "(unknown)", name);
    return 1;
  }
  return db_attr_set(db, o, c, value, nullptr, 0, 0);
}

extern "C" int db_clear_attr_name(void *db, void *o, const char *name) {
  ddl_node_t *c = named_child(o, name);
  if (!c) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_clear_attr_name: name not found: '%s->%s'",
                  dop_node_deref(o) ? ddl_node_name(dop_node_deref(o)) : "(unknown)", name);
    return 1;
  }
  return db_attr_clear(db, o, c, 0);
}
