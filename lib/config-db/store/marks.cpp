// Object information, logical-router information, change marks, daemon
// notification bitmaps and the check-constraint id set. All records live in
// trees of the database header and change only under the database lock.
#include <string.h>
#include <time.h>

#include <string>

#include <dlfcn.h>

#include "compat.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"
#include "sysroot.h"

using namespace tavix::varnel;

// Member of the check-constraint id set in dh_constraints, keyed by cc_id;
// db_check_constraint_add_id allocates one per id and db_check_constraint_ids_clear frees them.
struct db_constraint {
  dbm_patnode_t cc_node;
  uint32_t cc_id;
};
// The record lives in the database file, so a change to either field is caught at build time.
static_assert(sizeof(db_constraint) == 16);

extern "C" {
// Stamped into oi_user by db_mark_changed; until something assigns it, every stamp carries the
// all-ones value.
uint16_t db_user = 0xFFFF;
// Returned by db_get_notification when there is no header, so a caller always gets 32 readable
// bytes, all clear.
const uint8_t dmap_empty_map_g[32] = {};
}

// ---- Object information ----------------------------------------------------

extern "C" void db_object_info_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_object_info, 0, 4, 0);
}
extern "C" void db_lr_info_init_tree(void *db) {
  // 63 is the same bound that db_lr_info_get and db_lr_info_create put on a name counting its
  // terminator.
  dbm_patricia_root_init(&db_header(db)->dh_lr_info, 1, 63, 0);
}

extern "C" db_object_info_t *db_object_info_get(void *db, uint32_t oid) {
  db_header_t *h = db_header(db);
  // An empty tree is answered without a lookup, as is a missing header.
  if (!h || h->dh_object_info.pr_top == DB_OFFSET_NULL)
    return nullptr;
  return static_cast<db_object_info_t *>(dbm_patricia_get(&h->dh_object_info, 4, &oid));
}

extern "C" db_object_info_t *db_object_info_create(void *db, void *o) {
  DbLock lock(db);
  // No lookup for an existing record is made here; db_object_info does that first.
  auto *r = static_cast<db_object_info_t *>(dbm_calloc(db, 1, sizeof(db_object_info_t)));
  if (!r)
    return nullptr;
  dbm_patricia_node_init_length(&r->oi_node, 0);
  r->oi_oid = obj(o)->do_oid;
  // Nothing is stored yet; db_object_info_delete wipes and frees whatever is stored here later.
  r->oi_old_value = DB_OFFSET_NULL;
  // A record the tree refuses is freed, so a failed create leaves no block behind.
  if (!dbm_patricia_add(&db_header(db)->dh_object_info, r)) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_info_create: add failed");
    dbm_free(db, r);
    return nullptr;
  }
  return r;
}

extern "C" db_object_info_t *db_object_info(void *db, void *o, int create) {
  if (!db || !o)
    return nullptr;
  db_object_info_t *r = db_object_info_get(db, obj(o)->do_oid);
  if (!r && create)
    r = db_object_info_create(db, o);
  return r;
}

// Returns 0 both when there is no record and when it is removed; 1 only when the tree would not
// unlink it, and then nothing is freed.
extern "C" int db_object_info_delete(void *db, void *o) {
  if (!db || !o)
    return 0;
  DbLock lock(db);
  db_object_info_t *r = db_object_info_get(db, obj(o)->do_oid);
  if (!r)
    return 0;
  if (!dbm_patricia_delete(&db_header(db)->dh_object_info, r))
    return 1;
  // The previous text of a changed value (a secret's among them) is wiped:
  // a freed block of the file stays on disk until it is reused.
  if (void *old = bp(r->oi_old_value)) {
    // strlen, not a stored size, bounds the wipe, so the old value must be a terminated string.
    explicit_bzero(old, strlen(static_cast<char *>(old)));
    dbm_free(db, old);
  }
  dbm_free(db, r);
  return 0;
}

// ---- Logical-router information -------------------------------------------

extern "C" db_lr_info_t *db_lr_info_get(void *db, const char *name) {
  db_header_t *h = db_header(db);
  if (!h || !name || h->dh_lr_info.pr_top == DB_OFFSET_NULL)
    return nullptr;
  // The key is the name with its terminator: "lr1" gives n = 4, and a name of 63 characters or
  // more (n > 63) is never found.
  size_t n = strlen(name) + 1;
  if (n > 63)
    return nullptr;
  return static_cast<db_lr_info_t *>(dbm_patricia_get(&h->dh_lr_info, unsigned(n), name));
}

extern "C" db_lr_info_t *db_lr_info_create(void *db, const char *name) {
  if (!db || !name)
    return nullptr;
  size_t n = strlen(name) + 1;
  if (n > 63)
    return nullptr;
  DbLock lock(db);
  auto *r = static_cast<db_lr_info_t *>(dbm_calloc(db, 1, sizeof(db_lr_info_t)));
  // The record keeps its own copy of the name in the database, so the caller's string need not
  // outlive the call.
  char *copy = static_cast<char *>(dbm_calloc(db, 1, n));
  if (!r || !copy) {
    dbm_free(db, r);
    dbm_free(db, copy);
    return nullptr;
  }
  memcpy(copy, name, n);
  // The node length is the key length in bytes, terminator included, matching what db_lr_info_get
  // looks up.
  dbm_patricia_node_init_length(&r->li_node, unsigned(n));
  bp_set(r->li_name, copy);
  r->li_locker = DB_OFFSET_NULL;
  if (!dbm_patricia_add(&db_header(db)->dh_lr_info, r)) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_lr_info_create: add failed");
    dbm_free(db, copy);
    dbm_free(db, r);
    return nullptr;
  }
  return r;
}

extern "C" db_lr_info_t *db_lr_info(void *db, const char *name, int create) {
  db_lr_info_t *r = db_lr_info_get(db, name);
  if (!r && create)
    r = db_lr_info_create(db, name);
  return r;
}

// Returns 0 when the name is unknown and when the record is removed; 1 when the tree would not
// unlink it, keeping both blocks.
extern "C" int db_lr_info_delete(void *db, const char *name) {
  DbLock lock(db);
  db_lr_info_t *r = db_lr_info_get(db, name);
  if (!r)
    return 0;
  if (!dbm_patricia_delete(&db_header(db)->dh_lr_info, r))
    return 1;
  dbm_free(db, bp(r->li_name));
  dbm_free(db, r);
  return 0;
}

// ---- Change marks -----------------------------------------------------------

// Marks the object and its ancestors changed: an unversioned chain stops at
// the first ancestor already marked; a versioned one is stamped to the root.
void varnel_mark_upward(void *o) {
  // Bounded: a parent chain of a damaged file may go round.
  size_t depth = 0;
  // Example: o unversioned and already changed, parent unchanged, grandparent changed: o is
  // flagged again, the parent flagged, and the loop stops at the grandparent. The test skips o so
  // that marking it again still reaches its ancestors.
  for (void *p = o; p && depth++ < kMaxDepth; p = dom_get_parent(p)) {
    // Versioned objects go into the changed-object list, get their versioned flag, and never stop
    // the walk.
    if (obj(p)->do_version) {
      db_changed_object_add(p);
      dop_set_flags_version(p, DOF_CHANGED, 0);
    } else {
      if ((obj(p)->do_flags & DOF_CHANGED) && p != o)
        break;
      obj(p)->do_flags |= DOF_CHANGED;
    }
  }
}

extern "C" void db_mark_changed(void *db, void *o) {
  if (db && o)
    if (db_object_info_t *r = db_object_info_get(db, obj(o)->do_oid)) {
      r->oi_user = db_user;
      r->oi_time = uint32_t(time(nullptr));
    }
  // Marking happens even when db or the record is missing.
  varnel_mark_upward(o);
}

namespace {

const uint8_t *node_notify(const ddl_node_t *n) {
  // The map is the node's DSF_NOTIFY field; a node without one contributes nothing.
  dsf_entry_t *e = dsf_find_field(n, DSF_NOTIFY);
  return e ? static_cast<const uint8_t *>(ddl_sptr(&e->dsf_value)) : nullptr;
}

} // namespace

// ORs the node's notification map, and its reference target's, into map.
extern "C" void dnp_merge_notify(uint8_t *map, const ddl_node_t *n) {
  if (!n)
    return;
  if (const uint8_t *m = node_notify(n))
    for (int i = 0; i < 32; i++)
      map[i] |= m[i];
  // An object reference also carries its target's map, so both sets of bits are merged.
  if (n->dn_type == TYPE_OBJREF)
    if (const ddl_node_t *r = ddl_node_ref(n))
      if (const uint8_t *m = node_notify(r))
        for (int i = 0; i < 32; i++)
          map[i] |= m[i];
}

extern "C" void dmf_set_changed_lr(void *db, const char *name) {
  db_flags_set(db, DBF_CHANGED);
  if (name)
    if (db_lr_info_t *r = db_lr_info_get(db, name))
      r->li_flags |= 0x4;
}

extern "C" void dmf_clear_changed_lr(void *db, const char *name) {
  // The database flag is cleared in every case; a name clears one router's mark and returns, a
  // null name clears the mark on every router record.
  db_flags_clear(db, DBF_CHANGED);
  if (name) {
    if (db_lr_info_t *r = db_lr_info_get(db, name))
      r->li_flags &= ~0x4u;
    return;
  }
  db_header_t *h = db_header(db);
  if (!h || h->dh_lr_info.pr_top == DB_OFFSET_NULL)
    return;
  // find_next from null yields the first record, then each next in tree order; clearing a flag
  // changes no key, so the walk is undisturbed.
  for (void *m = dbm_patricia_find_next(&h->dh_lr_info, nullptr); m;
       m = dbm_patricia_find_next(&h->dh_lr_info, m))
    static_cast<db_lr_info_t *>(m)->li_flags &= ~0x4u;
}

extern "C" int dmf_is_changed_lr(void *db, const char *name) {
  if (name) {
    db_lr_info_t *r = db_lr_info_get(db, name);
    return r ? int(r->li_flags & 0x4) : 0;
  }
  // With no name the answer is database-wide: while the file at this path exists the database
  // counts as unchanged, whatever DBF_CHANGED says.
  std::string p =
      path_entry("path_veltrin_commit_activation_ipcfile", "/var/run/db/commit_activate");
  if (FILE *f = fopen(p.c_str(), "r")) {
    fclose(f);
    return 0;
  }
  return db_flags_isset(db, DBF_CHANGED);
}

extern "C" void db_add_notification(void *db, const uint8_t *map) {
  // ORs into the header map; db_set_notification replaces it instead.
  if (db_header_t *h = db_header(db))
    for (int i = 0; i < 32; i++)
      h->dh_notify[i] |= map[i];
}
extern "C" void db_set_notification(void *db, const uint8_t *map) {
  if (db_header_t *h = db_header(db))
    memcpy(h->dh_notify, map, 32);
}
extern "C" const uint8_t *db_get_notification(void *db) {
  db_header_t *h = db_header(db);
  return h ? h->dh_notify : dmap_empty_map_g;
}
extern "C" void db_merge_notification(void *db, ddl_node_t *n) {
  if (db_header_t *h = db_header(db))
    dnp_merge_notify(h->dh_notify, n);
}
extern "C" void db_object_merge_notification(uint8_t *map, void *o) {
  for (void *p = o; p; p = dom_get_parent(p))
    dnp_merge_notify(map, ddl_node_by_id(obj(p)->do_id));
}

extern "C" void db_set_deleted(void *db, void *o) {
  // The deleted object's own map goes straight into the header, before its ancestors are marked
  // changed.
  db_merge_notification(db, ddl_node_by_id(obj(o)->do_id));
  varnel_mark_upward(o);
  // Unlike varnel_mark_upward, this walk stops even at o itself when it already has
  // DOF_GROUPS_CHANGED.
  if (ddl_object_flags(o) & DOF_INGROUPS)
    for (void *p = o; p; p = dom_get_parent(p)) {
      if (ddl_object_flags(p) & DOF_GROUPS_CHANGED)
        break;
      ddl_object_flags_set(p, DOF_GROUPS_CHANGED);
    }
}

namespace {
// A versioned object counts as committed once the database version has moved past its own; an
// unversioned one by its DOF_COMMITTED flag.
bool committed(void *o) {
  if (obj(o)->do_version) {
    db_header_t *h = db_header(dop_db(o));
    return h && obj(o)->do_version < h->dh_version;
  }
  return (obj(o)->do_flags & DOF_COMMITTED) != 0;
}

void harvest(void *db, void *o, uint8_t *map) {
  dnp_merge_notify(map, ddl_node_by_id(obj(o)->do_id));
  // Only committed, active children are descended into, but every child reference is released.
  for (void *c = db_first_element(db, o, nullptr, 0, 0); c;) {
    if (committed(c) && !(ddl_object_flags(c) & DOF_INACTIVE))
      harvest(db, c, map);
    // The next element is fetched before db_clear_ref drops c, since the step needs c.
    void *next = db_next_element(db, o, c, nullptr, 0, 0);
    db_clear_ref(db, c, 1);
    c = next;
  }
}
} // namespace

extern "C" void db_harvest_notify(void *db, void *o) {
  if (!o || !committed(o))
    return;
  UncountedWalk walk(db);
  // Harvesting runs over a groups view with defaults when one is made, else over the object
  // itself; the view is destroyed afterwards.
  void *view = ddl_groups_create(db, o, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  uint8_t map[32] = {};
  harvest(db, view ? view : o, map);
  // Gathered bits are ORed into the header, never clearing bits already set.
  db_add_notification(db, map);
  if (view)
    ddl_groups_destroy(db, view);
}

// ---- Check-constraint ids ---------------------------------------------------

extern "C" void db_check_constraint_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_constraints, 0, 4, 0);
}

extern "C" void *db_check_constraint_id_present(void *db, uint32_t id) {
  db_header_t *h = db_header(db);
  if (!h || h->dh_constraints.pr_top == DB_OFFSET_NULL)
    return nullptr;
  return dbm_patricia_get(&h->dh_constraints, 4, &id);
}

extern "C" void db_check_constraint_add_id(void *db, uint32_t node_id) {
  if (!db || !db_schema)
    return;
  // The source is the schema's constraint map, not this database's; ids found there are copied
  // into db's own set.
  auto *map = reinterpret_cast<dbm_patroot_t *>(db_schema->dh_constraints);
  // A top of 0 counts as empty, as does DB_OFFSET_NULL.
  if (map->pr_top == DB_OFFSET_NULL || map->pr_top == 0)
    return;
  auto *rec = static_cast<uint8_t *>(dbm_patricia_get(map, 4, &node_id));
  if (!rec)
    return;
  // The record holds an offset to an id list ended by 0xFFFFFFFF; a null offset means no ids.
  auto *ids = static_cast<const uint32_t *>(ddl_sptr(reinterpret_cast<ddl_offset_t *>(rec + 20)));
  if (!ids)
    return;
  DbLock lock(db);
  // Ids already in the set are skipped, so repeating a node adds nothing. An allocation failure
  // ends the loop, keeping earlier ids; a refused add frees that record and goes on.
  for (; *ids != 0xFFFFFFFFu; ids++) {
    if (db_check_constraint_id_present(db, *ids)) {
      if (debug_on(kDebugConstraint))
        tavs_dbgout("db_check_constraint_add_id - %d (from %d) - exists", int(*ids), int(node_id));
      continue;
    }
    auto *r = static_cast<db_constraint *>(dbm_calloc(db, 1, sizeof(db_constraint)));
    if (!r) {
      tavs_error("could not allocate memory for constraint id");
      return;
    }
    dbm_patricia_node_init_length(&r->cc_node, 0);
    r->cc_id = *ids;
    if (!dbm_patricia_add(&db_header(db)->dh_constraints, r)) {
      dbm_free(db, r);
      continue;
    }
    if (debug_on(kDebugConstraint))
      tavs_dbgout("db_check_constraint_add_id - %d (from %d) - added", int(*ids), int(node_id));
  }
}

extern "C" void db_check_constraint_ids_clear(void *db) {
  db_header_t *h = db_header(db);
  if (!h)
    return;
  DbLock lock(db);
  // Always takes the first member; stopping when a delete fails keeps the loop from spinning on a
  // member it cannot remove.
  while (void *m = dbm_patricia_find_next(&h->dh_constraints, nullptr)) {
    if (!dbm_patricia_delete(&h->dh_constraints, m))
      break;
    dbm_free(db, m);
  }
}

extern "C" void db_check_constraint_add_ids(void *db, void *o) {
  if (!o)
    return;
  // Children first, then o itself, so each child's ids enter the set before the parent's.
  for (void *c = db_first_element(db, o, nullptr, 0, 0); c;) {
    db_check_constraint_add_ids(db, c);
    void *next = db_next_element(db, o, c, nullptr, 0, 0);
    db_clear_ref(db, c, 1);
    c = next;
  }
  db_check_constraint_add_id(db, obj(o)->do_id);
}

extern "C" void db_check_constraint_apply_group(void *db, void *o) {
  if (!o)
    return;
  // Containers are walked with option 1 down to their non-container elements.
  if (dom_is_container_model(obj(o)->do_model)) {
    for (void *c = db_first_element(db, o, nullptr, 0, 1); c;) {
      db_check_constraint_apply_group(db, c);
      void *next = db_next_element(db, o, c, nullptr, 0, 1);
      db_clear_ref(db, c, 1);
      c = next;
    }
    return;
  }
  int length = 0;
  // A leaf's value is taken as a group name; a missing or empty value adds nothing, and a group
  // found by that name has the ids of its whole subtree added.
  const char *name =
      static_cast<const char *>(dom_row(o)->dm_value(o, ddl_node_by_id(obj(o)->do_id), &length));
  if (!name || length <= 0)
    return;
  if (void *g = ddl_groups_find_group(db, name, 1))
    db_check_constraint_add_ids(db, g);
}
