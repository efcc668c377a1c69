// The groups-info tree and groups expansion, both driven by the writer.
//
// The groups-info tree is a name index of the configuration's groups inside
// the database file (root word at header byte 1264, a patricia tree keyed by
// the name held by pointer, at most 512 key bytes): one record per element of
// the root's "groups" container with the group element and whether the group
// applies on this chassis and routing engine. View builds, readers included,
// consult it before they walk "groups". It is filled once and never refilled:
// a writer that changes the groups clears it before the next expansion.
//
// Expansion (db_expand_groups) walks the groups view of the whole
// configuration with database flag 0x200 set, so that every view the walk
// builds grafts its group content into the stored configuration; then the
// groups no view applied are deleted and what became empty is pruned. The
// flag is set for exactly the duration of the call.
#include <stddef.h>
#include <string.h>

#include <string>
#include <unordered_set>

#include "groups_internal.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// The tree's longest key: a name of up to 511 bytes with its NUL.
constexpr unsigned kInfoKeyBytes = 512;
constexpr size_t kInfoRoot = sizeof(dbm_patroot_t);
static_assert(kInfoRoot == 8);

db_offset_t *root_word(void *db) {
  db_header_t *h = db ? db_header(db) : nullptr;
  return h ? &h->dh_groups_info : nullptr;
}

dbm_patroot_t *info_root(void *db) {
  db_offset_t *w = root_word(db);
  if (!w || *w == DB_OFFSET_NULL)
    return nullptr;
  return static_cast<dbm_patroot_t *>(dbm_based_get(w, DB_OFFSET_NULL));
}

bool empty_tree(const dbm_patroot_t *r) {
  return r->pr_top == DB_OFFSET_NULL;
}

void free_record(void *db, db_groups_info_t *rec) {
  if (rec->gi_name != DB_OFFSET_NULL)
    dbm_free(db, dbm_based_get(&rec->gi_name, DB_OFFSET_NULL));
  dbm_free(db, rec);
}

const char *record_name(db_groups_info_t *rec) {
  return static_cast<const char *>(dbm_based_get(&rec->gi_name, DB_OFFSET_NULL));
}

// The value of an element as a bounded text (empty when it has none).
void element_name(void *e, char *buf, size_t size) {
  int length = 0;
  const dom_model_t *row = dom_row(e);
  const char *v =
      row->dm_value ? static_cast<const char *>(row->dm_value(e, node_of(e), &length)) : nullptr;
  size_t n = v && length > 0 ? strnlen(v, size_t(length)) : 0;
  if (n >= size)
    n = size - 1;
  if (n)
    memcpy(buf, v, n);
  buf[n] = '\0';
}

// The root's "groups" container (no reference taken), or NULL.
void *groups_of(void *root) {
  ddl_node_t *gn = child_named(node_of(root), "groups");
  return gn ? dom_get_child(root, gn, kValidOnly) : nullptr;
}

// Drops a reference the export walk took on an object it iterated.
void drop(void *db, void *o) {
  db_clear_ref(db, o, 1);
}

// Group content may be kept under its own copy of the schema tree (the
// "groups" element's children mirror the configuration root position for
// position, with node ids of their own). After the walk, every object of the
// configuration takes the node id of the configuration side: its parent's
// child node of the same name, or, for a list element, its container's node.
// Without this the store would read grafted objects as misplaced. Done after
// the walk, since views built during it look group content up by its own
// nodes.
void adopt_nodes(void *db, void *x, void *parent) {
  if (model_is_element(model_of(x)) && is_container(parent)) {
    hdr(x)->do_id = hdr(parent)->do_id;
  } else if (ddl_node_t *l = ddl_groups_lookup_node(node_of(parent), node_of(x))) {
    hdr(x)->do_id = l->dn_id;
  }
  if (is_attribute(x))
    return;
  for (void *c = first_element(db, x, nullptr, 0, nullptr, 0); c;
       c = next_element(db, x, c, nullptr, 0, nullptr, 0))
    adopt_nodes(db, c, x);
}

void adopt_configuration_nodes(void *db, void *root) {
  ddl_node_t *gn = child_named(node_of(root), "groups");
  for (void *c = first_element(db, root, nullptr, 0, nullptr, 0); c;
       c = next_element(db, root, c, nullptr, 0, nullptr, 0))
    if (!gn || node_of(c) != gn)
      adopt_nodes(db, c, root);
}

// The groups no view applied are removed; applied ones lose what became
// empty.
void remove_unwanted(void *db, void *root) {
  void *g = groups_of(root);
  if (!g)
    return;
  char name[kInfoKeyBytes];
  for (void *e = first_element(db, g, nullptr, 0, nullptr, 0); e;) {
    void *next = next_element(db, g, e, nullptr, 0, nullptr, 0);
    if (!has(e, kGroupUsed)) {
      element_name(e, name, sizeof name);
      trace("db_remove_unwanted_groups - deleting - %s", name);
      // A group its container does not give up (reported) keeps its record.
      if (db_groups_graft_unlink(db, g, e, node_of(e)) == 0)
        db_groups_info_delete(db, name);
    } else {
      for (void *c = first_element(db, e, nullptr, 0, nullptr, 0); c;) {
        void *cn = next_element(db, e, c, nullptr, 0, nullptr, 0);
        if (has(c, kLostContent | kGrafted) && !has(c, DOF_WILDCARD | DOF_WILD_BELOW))
          db_groups_graft_prune(db, c);
        c = cn;
      }
    }
    e = next;
  }
  db_groups_graft_prune(db, g);
}

} // namespace

extern "C" int db_groups_info_init_tree(void *db) {
  db_offset_t *w = root_word(db);
  if (!w || *w != DB_OFFSET_NULL)
    return 1;
  void *r = dbm_malloc(db, kInfoRoot);
  if (!r)
    return 1;
  memset(r, 0, kInfoRoot);
  dbm_patricia_root_init(r, 1, kInfoKeyBytes, 0);
  if (dbm_based_set(w, r, DB_OFFSET_NULL) != 0) {
    dbm_free(db, r);
    return 1;
  }
  return 0;
}

extern "C" void *db_groups_info_get(void *db, const char *name) {
  dbm_patroot_t *r = info_root(db);
  if (!r || !name || empty_tree(r))
    return nullptr;
  size_t n = strlen(name) + 1;
  if (n > kInfoKeyBytes)
    return nullptr;
  return dbm_patricia_get(r, unsigned(n), name);
}

extern "C" int db_groups_info_create(void *db, const char *name, void *group, int match) {
  dbm_patroot_t *r = info_root(db);
  if (!name || !r)
    return 1;
  size_t n = strlen(name) + 1;
  if (n > kInfoKeyBytes) {
    trace("db_groups_info_create: add failed - %.32s...", name);
    return 1;
  }
  auto *rec = static_cast<db_groups_info_t *>(dbm_malloc(db, sizeof(db_groups_info_t)));
  if (!rec)
    return 1;
  memset(rec, 0, sizeof *rec);
  dbm_patricia_node_init_length(&rec->gi_node, unsigned(n));
  rec->gi_name = DB_OFFSET_NULL;
  rec->gi_group = DB_OFFSET_NULL;
  auto *copy = static_cast<char *>(dbm_malloc(db, n));
  if (!copy) {
    dbm_free(db, rec);
    return 1;
  }
  memcpy(copy, name, n);
  if (dbm_based_set(&rec->gi_name, copy, DB_OFFSET_NULL) != 0 ||
      (group && dbm_based_set(&rec->gi_group, group, DB_OFFSET_NULL) != 0)) {
    dbm_free(db, copy);
    dbm_free(db, rec);
    return 1;
  }
  rec->gi_match = uint32_t(match);
  if (!dbm_patricia_add(r, rec)) {
    trace("db_groups_info_create: add failed - %s", name);
    free_record(db, rec);
    return 1;
  }
  return 0;
}

extern "C" int db_groups_info_delete(void *db, const char *name) {
  dbm_patroot_t *r = info_root(db);
  if (!r)
    return 1;
  auto *rec = static_cast<db_groups_info_t *>(db_groups_info_get(db, name));
  if (!rec)
    return 0;
  if (!dbm_patricia_delete(r, rec))
    return 1;
  free_record(db, rec);
  return 0;
}

namespace tavix::varnel::groups {

// A group element leaving the tree takes its groups-info record along: the
// record is found by the element's name and removed only when it names
// this very element, so no later lookup follows an unlinked object.
void groups_info_forget(void *db, void *e) {
  if (!e || !info_root(db) || !model_is_element(model_of(e)))
    return;
  char name[kInfoKeyBytes];
  element_name(e, name, sizeof name);
  if (!name[0])
    return;
  void *rec = db_groups_info_get(db, name);
  if (rec && db_groups_info_group(rec) == e) {
    trace("db_groups_info_forget - %s", name);
    db_groups_info_delete(db, name);
  }
}

} // namespace tavix::varnel::groups

extern "C" int db_groups_info_clear(void *db) {
  dbm_patroot_t *r = info_root(db);
  if (!r)
    return 1;
  if (!empty_tree(r)) {
    for (void *n = dbm_patricia_find_next(r, nullptr); n;) {
      void *next = dbm_patricia_find_next(r, n);
      auto *rec = static_cast<db_groups_info_t *>(n);
      if (!dbm_patricia_delete(r, rec))
        return 1;
      trace("db_groups_info_clear: deleting - %s", record_name(rec));
      free_record(db, rec);
      n = next;
    }
  }
  dbm_free(db, r);
  *root_word(db) = DB_OFFSET_NULL;
  return 0;
}

extern "C" void db_groups_info_populate(void *db, void *root) {
  if (!root)
    return;
  void *g = groups_of(root);
  if (!g)
    return;
  if (db_groups_info_init_tree(db) != 0)
    return;
  char name[kInfoKeyBytes + 1];
  for (void *e = first_element(db, g, nullptr, 0, nullptr, kValidOnly); e;
       e = next_element(db, g, e, nullptr, 0, nullptr, kValidOnly)) {
    element_name(e, name, sizeof name);
    int m =
        groups_match_chassis(db, name, ddl_get_chassis_id(), ddl_get_routing_engine_number(), 1);
    if (db_groups_info_create(db, name, e, m) != 0)
      trace("db_groups_info_populate failed - %s", name);
    else
      trace("db_groups_info_populate success -  %s", name);
  }
}

extern "C" void *ddl_next_element_ungrafted(void *db, void *ctn, void *elt, int *seen) {
  void *next = db_next_element(db, ctn, elt, nullptr, 0, kValidOnly);
  if (!is_view(ctn) || !seen || *seen == 0) {
    if (seen && next && has(next, kGraftedOwn))
      *seen = 1;
    return next;
  }
  ddl_groups_view_t *v = view(ctn);
  while (next) {
    if (is_view(next) || has(next, DOF_INGROUPS))
      return next;
    if (!v->dg_traverse || !v->dg_groups)
      return next;
    void *found = nullptr;
    GroupList gl(v);
    uint32_t at = (v->dg_traverse - v->dg_groups) / sizeof(uint32_t);
    for (uint32_t i = at; i < gl.size(); i++) {
      void *h = gl.at(i);
      void *f = first_element(db, h, nullptr, 0, nullptr, kValidOnly);
      if (f && ddl_groups_force(db, v, int(i), f, kValidOnly, 0)) {
        v->dg_traverse = v->dg_groups + i * sizeof(uint32_t);
        found =
            ddl_make_ref(ddl_groups_finish(ddl_groups_make(db, v, f, node_of(f), MODEL_GRPELT, 0)));
        break;
      }
    }
    if (found != next)
      drop(db, next);
    if (found == next)
      return found;
    next = found;
  }
  return nullptr;
}

extern "C" int db_export_expand_groups(void *db, void *v) {
  if (!v)
    return 0;
  int seen = 0;
  for (void *q = db_first_element(db, v, nullptr, 0, kValidOnly); q;) {
    void *next = ddl_next_element_ungrafted(db, v, q, &seen);
    if (!is_attribute(q))
      db_export_expand_groups(db, q);
    drop(db, q);
    q = next;
  }
  return 0;
}

namespace tavix::varnel::groups {

struct ConstraintScope::Seen {
  std::unordered_set<std::string> names; // group names whose ids were added
};

namespace {
thread_local ConstraintScope *t_scope = nullptr;
} // namespace

ConstraintScope::ConstraintScope() : seen_(new Seen), outer_(t_scope) {
  t_scope = this;
}

ConstraintScope::~ConstraintScope() {
  t_scope = outer_;
  delete seen_;
}

void ConstraintScope::apply_group(void *db, void *value) {
  // A list of values, or a value outside an expansion: as the store does it.
  if (!t_scope || is_container(value) || !dom_row(value)->dm_value) {
    db_check_constraint_apply_group(db, value);
    return;
  }
  int length = 0;
  const char *name =
      static_cast<const char *>(dom_row(value)->dm_value(value, node_of(value), &length));
  if (!name || length <= 0) {
    db_check_constraint_apply_group(db, value);
    return;
  }
  if (t_scope->seen_->names.emplace(name, strnlen(name, size_t(length))).second)
    db_check_constraint_apply_group(db, value);
}

} // namespace tavix::varnel::groups

extern "C" int db_expand_groups(void *db) {
  if (!db)
    return 0;
  ConstraintScope constraints;
  db_flags_set(db, DBF_GROUPS_EXPANDING);
  db_graft_path_init_tree(db);
  void *root = db_root_get(db);
  if (!root) {
    tavs_warning("the database is empty");
    db_flags_clear(db, DBF_GROUPS_EXPANDING);
    return 0;
  }
  db_groups_info_populate(db, root);
  void *v = ddl_groups_create(db, root, DG_CREATE_OPT_OUT | DG_CREATE_DEFAULTS);
  if (!v) {
    tavs_warning("unable to create groups object");
    db_flags_clear(db, DBF_GROUPS_EXPANDING);
    return 0;
  }
  if (v != root)
    db_export_expand_groups(db, v);
  remove_unwanted(db, db_root_get(db));
  if (!db_graft_path_empty(db))
    adopt_configuration_nodes(db, db_root_get(db));
  ddl_groups_destroy(db, v);
  db_flags_clear(db, DBF_GROUPS_EXPANDING);
  return db_graft_path_empty(db) ? 0 : 1;
}

extern "C" void dg_update_active_child(void *db, void *o, void *child) {
  if (!o)
    return;
  if (child) {
    if (!has(child, DOF_INACTIVE))
      dof_set_active_child(db, o);
    return;
  }
  if (!db || !has(o, DOF_ACTIVE_CHILD))
    return;
  ddl_node_t *n = node_of(o);
  bool check = (n && (node_has(n, DNF_REMOVE_EMPTY) || node_has(eff(n), DNF_REMOVE_EMPTY))) ||
               is_container(o);
  if (check && !first_element(db, o, nullptr, 0, nullptr, kValidOnly))
    dof_clear_active_child(db, o);
}

extern "C" void *ddl_groups_dump(void *, void *vp, void *) {
  if (!debug_groups() || !vp)
    return nullptr;
  ddl_groups_view_t *v = view(vp);
  trace("ddl_groups_dump: dumping groups at %x (%x)", X(v), v->dg_db);
  int level = 0;
  for (ddl_groups_view_t *p = v; p; p = parent_view(p), level++) {
    if (!p->dg_dop && !p->dg_node)
      continue;
    ddl_node_t *n = vnode(p);
    trace("%s%3d@%x: node %x/%s, obj %x, gop %x, flags %x, traverse %x [%s]",
          level == 0 ? "--->" : "    ", level, X(p), X(n), n ? name_of(n) : "", p->dg_dop,
          p->dg_gop, p->dg_flags, p->dg_traverse, ddl_model_names[model_of(p)]);
    for (int which = 0; which < 2; which++) {
      void *o = which == 0 ? dop(p) : gop(p);
      if (!o)
        continue;
      char path[1024];
      const char *t = db_get_path2(nullptr, o, nullptr, nullptr, path, sizeof path, 0);
      trace("      %s path %s%s (refcount %d) [%s]", which == 0 ? "dop" : "gop",
            t ? t : "(unknown)", is_container(o) ? " (is-container)" : "", int(hdr(o)->do_refcount),
            ddl_model_names[model_of(o)]);
    }
    GroupList gl(p);
    for (uint32_t i = 0; i < gl.size(); i++) {
      void *g = gl.at(i);
      ddl_node_t *gn = node_of(g);
      char path[1024];
      const char *t = db_get_path2(nullptr, g, nullptr, nullptr, path, sizeof path, 0);
      trace("        group obj %x (node %x/%s) (refcount %d) [%s]", X(g), X(gn), name_of(gn),
            int(hdr(g)->do_refcount), ddl_model_names[model_of(g)]);
      trace("          path %s", t ? t : "(unknown)");
    }
  }
  return nullptr;
}
