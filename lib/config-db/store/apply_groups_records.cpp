// Groups-apply bookkeeping: one record per applied group name in a tree of
// the database header, counting the applications, and the rule that decides
// whether a change inside a group must be passed on to where it is applied.
#include <string.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {
// Parent step that callers can swap through get_parent_api. It defaults to dom_get_parent.
get_parent_fn g_parent_step = dom_get_parent;
dbm_patroot_t *tree(void *db) {
  return &db_header(db)->dh_apply_groups;
}

// Takes r out of the records' tree and frees it with its name: 0, or 1 when
// the tree refuses (nothing freed).
int drop_record(void *db, db_groups_apply_t *r) {
  if (!dbm_patricia_delete(tree(db), r))
    return 1;
  dbm_free(db, bp(r->ga_name));
  dbm_free(db, r);
  return 0;
}

} // namespace

// A null f restores dom_get_parent. The previous step is returned so that the caller can put it
// back.
extern "C" get_parent_fn get_parent_api(get_parent_fn f) {
  get_parent_fn old = g_parent_step;
  g_parent_step = f ? f : dom_get_parent;
  return old;
}

extern "C" void db_groups_apply_init_tree(void *db) {
  // Names are stored with their NUL as the key, up to 255 bytes. add and get refuse longer ones.
  dbm_patricia_root_init(tree(db), 1, 255, 0);
}

extern "C" db_groups_apply_t *db_groups_apply_get(void *db, const char *name) {
  if (!name || !db_header(db) || tree(db)->pr_top == DB_OFFSET_NULL)
    return nullptr;
  size_t n = strlen(name) + 1;
  if (n > 255)
    return nullptr;
  // The key is the name plus its NUL, so "g1" is searched with 3 bytes.
  return static_cast<db_groups_apply_t *>(dbm_patricia_get(tree(db), unsigned(n), name));
}

// An existing record only has its count raised. A new one gets its own database copy of the name
// and a count of 1. A null name or missing header returns 1.
extern "C" int db_groups_apply_add(void *db, const char *name) {
  if (!name || !db_header(db))
    return 1;
  DbLock lock(db);
  if (db_groups_apply_t *r = db_groups_apply_get(db, name)) {
    r->ga_count++;
    return 0;
  }
  size_t n = strlen(name) + 1;
  if (n > 255)
    return 1;
  auto *r = static_cast<db_groups_apply_t *>(dbm_calloc(db, 1, sizeof(db_groups_apply_t)));
  char *copy = static_cast<char *>(dbm_calloc(db, 1, n));
  if (!r || !copy) {
    dbm_free(db, r);
    dbm_free(db, copy);
    return 1;
  }
  memcpy(copy, name, n);
  dbm_patricia_node_init_length(&r->ga_node, unsigned(n));
  bp_set(r->ga_name, copy);
  r->ga_count = 1;
  if (!dbm_patricia_add(tree(db), r)) {
    dbm_free(db, copy);
    dbm_free(db, r);
  }
  return 0;
}

extern "C" int db_groups_apply_delete(void *db, const char *name) {
  if (!name)
    return 1;
  DbLock lock(db);
  db_groups_apply_t *r = db_groups_apply_get(db, name);
  if (!r)
    return 0;
  // A count of 2 or more drops by one. At 1 or below, the record and its name are freed.
  if (r->ga_count >= 2) {
    r->ga_count--;
    return 0;
  }
  return drop_record(db, r);
}

// The count set outright (a record made or removed as needed): a step a
// finishing can run again.
int tavix::varnel::db_groups_apply_set(void *db, const char *name, uint16_t count) {
  if (!name || !db_header(db))
    return 1;
  DbLock lock(db);
  db_groups_apply_t *r = db_groups_apply_get(db, name);
  // A count of 0 removes the record. Any other count first ensures a record exists through add,
  // then overwrites the count that add left.
  if (count == 0)
    return r ? drop_record(db, r) : 0;
  if (!r && db_groups_apply_add(db, name) == 0)
    r = db_groups_apply_get(db, name);
  if (!r)
    return 1;
  r->ga_count = count;
  return 0;
}

extern "C" void db_groups_apply_clear_all(void *db) {
  if (!db_header(db))
    return;
  DbLock lock(db);
  // Always takes the first node, since each delete changes the tree. It stops if a delete is
  // refused, instead of looping on the same node.
  while (void *m = dbm_patricia_find_next(tree(db), nullptr)) {
    auto *r = static_cast<db_groups_apply_t *>(m);
    r->ga_count = 0;
    if (!dbm_patricia_delete(tree(db), r))
      break;
    dbm_free(db, bp(r->ga_name));
    dbm_free(db, r);
  }
}

// Returns the "groups" element that o lies inside. Only objects with DOF_INGROUPS set and bit
// 0x2000 clear are searched, and the climb is bounded at 65 levels.
extern "C" void *db_object_get_groups(void *db, void *o) {
  if (!o || !db_root_get(db))
    return nullptr;
  uint64_t f = ddl_object_flags(o);
  if (!(f & DOF_INGROUPS) || (f & 0x2000))
    return nullptr;
  ddl_node_t *rn = dnp_find_root_config();
  if (rn && rn->dn_type == TYPE_OBJREF)
    rn = ddl_node_ref(rn);
  ddl_node_t *groups = nullptr;
  for (ddl_node_t *c = ddl_node_children(rn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), "groups") == 0)
      groups = c;
  int n = 0;
  for (void *p = o; p && n < 65; p = dom_get_parent(p), n++) {
    int m = obj(p)->do_model;
    bool element = model_is_element(m);
    ddl_node_t *pn = ddl_node_by_id(obj(p)->do_id);
    if (element && pn == groups && pn && strcmp(ddl_node_name(pn), "groups") == 0)
      return p;
  }
  return nullptr;
}

// With a record, the change is passed on when the group is applied, or when the group element is
// committed (an older version than the header's, or DOF_COMMITTED). Without a record, it is passed
// on only when o has DOF_DEFAULT or DOF_BIT34.
extern "C" void db_groups_conditionally_mark_changed(void *db, void *o) {
  void *g = db_object_get_groups(db, o);
  if (!g)
    return;
  int length = 0;
  const char *name = static_cast<const char *>(dom_row(g)->dm_value(g, nullptr, &length));
  std::string n = name ? std::string(name, strnlen(name, size_t(length))) : std::string();
  db_groups_apply_t *r = n.empty() ? nullptr : db_groups_apply_get(db, n.c_str());
  bool propagate;
  if (r) {
    if (r->ga_applied) {
      propagate = true;
    } else if (obj(g)->do_version) {
      db_header_t *h = db_header(dop_db(g));
      propagate = h && obj(g)->do_version < h->dh_version;
    } else {
      propagate = (obj(g)->do_flags & DOF_COMMITTED) != 0;
    }
  } else {
    propagate = (ddl_object_flags(o) & (DOF_DEFAULT | DOF_BIT34)) != 0;
  }
  if (propagate)
    ddl_groups_set_changed_by_object(db, o);
}
