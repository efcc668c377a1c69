// The persisted groups view: the inheritance a groups view computes, stored
// in the database file as a tree of records (models 19-21) beside the
// configuration, so readers that find handle flag 0x10000 walk it instead of
// computing views. Each record names the real object at its position (the
// view's foreground, else its background) and the group-side objects that
// contribute there, in precedence order; its children are keyed by the
// 4-byte object id of the object they link.
//
// The writer builds the tree (whole, or proportionally to what changed,
// moving unchanged subtrees from the old tree to the new one) while no other
// writer changes the file; readers only read it. Records are never counted:
// a reader holds them like any stored object.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "checked_reads.h"
#include "groups_internal.h"
#include "logging.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

constexpr uint32_t kKeyLength = sizeof(uint32_t);
constexpr uint16_t kNoChoice = 0xffff;
constexpr uint32_t kEndNode = 0xffffffffu;

void ptrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ptrace(const char *fmt, ...) {
  if (!(ddl_debug & kDebugPGroups))
    return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  tavs_dbgout("%s", line);
}

ddl_pgroups_t *rec(void *o) {
  return static_cast<ddl_pgroups_t *>(o);
}
bool is_pgroups(const void *o) {
  return o && model_is_pgroups(model_of(o));
}
bool is_root(const void *p) {
  return hdr(p)->do_parent == DB_OFFSET_NULL;
}
// The objects a record links are checked where they are followed (the file
// may be damaged; the open checks only the root record).
void *based(const db_offset_t &w) {
  return bp_object(w);
}

// c is a sound child record of p: a persisted record of one of its two
// sizes (60 bytes, or 64 + 4n ending in -1) that links back to p. A damaged
// one reads as absent.
bool child_record(void *p, void *c) {
  if (c == nullptr || object_at(c) == nullptr)
    return false;
  size_t size = hdr(c)->do_size;
  bool ok = model_is_pgroups(model_of(c)) && bp_object(hdr(c)->do_parent) == p &&
            (size == sizeof(ddl_pgroups_t) ||
             (size >= sizeof(ddl_pgroups_t) + 8 && (size - sizeof(ddl_pgroups_t)) % 4 == 0 &&
              rec(c)->pg_groups[(size - sizeof(ddl_pgroups_t)) / 4 - 1] == DB_OFFSET_NULL));
  if (!ok)
    dbm_damage_report(c, "a persisted groups record of no persisted form");
  return ok;
}

// The linked object (F), the links and the real foreground of a record.
struct Record {
  explicit Record(void *p) : p_(rec(p)) {
    f_ = based(p_->pg_dop);
    uint16_t size = hdr(p)->do_size;
    if (size > sizeof(ddl_pgroups_t))
      n_ = (size - sizeof(ddl_pgroups_t)) / sizeof(db_offset_t) - 1;
    if (n_ == 0 && f_ && has(f_, DOF_INGROUPS)) {
      single_ = true;
      n_ = 1;
    }
  }
  void *fg() const { return f_; }
  // F when it is configuration (not group content), else NULL.
  void *real() const { return f_ && !has(f_, DOF_INGROUPS) ? f_ : nullptr; }
  uint32_t size() const { return n_; }
  void *link(uint32_t i) const { return single_ ? f_ : based(p_->pg_groups[i]); }
  bool has_links() const { return n_ > 0 && !single_; }

private:
  ddl_pgroups_t *p_;
  void *f_ = nullptr;
  uint32_t n_ = 0;
  bool single_ = false;
};

ddl_node_t *pnode(void *p) {
  return eff(node_of(p));
}

bool hidden_everywhere(const ddl_node_t *n) {
  const char *name = ddl_node_name(n);
  return strncmp(name, "apply-groups", 12) == 0 || strncmp(name, "apply-lock", 10) == 0;
}
bool hidden_at(void *p, const ddl_node_t *n) {
  return is_root(p) && strcmp(ddl_node_name(n), "groups") == 0;
}
bool in_choice(const ddl_node_t *n) {
  return n->dn_choice != kNoChoice && !(n->dn_choice & 0x8000) && !node_has(n, DNF_POSITIONAL);
}

// The child node of obj's own node that stands for c (c itself within its
// children, else the child of the same name).
ddl_node_t *lookup_node(void *obj, ddl_node_t *c) {
  ddl_node_t *on = obj ? node_of(obj) : nullptr;
  return on && c ? ddl_groups_lookup_node(on, c) : nullptr;
}
void *child_of(void *obj, ddl_node_t *c, int flags) {
  ddl_node_t *l = lookup_node(obj, c);
  return l ? dom_get_child(obj, l, flags) : nullptr;
}
bool has_child_of(void *obj, ddl_node_t *c, int flags) {
  ddl_node_t *l = lookup_node(obj, c);
  return l && dom_has_child(obj, l, flags);
}

// pgroups_has_child_before: the real foreground, or a link before i, has a
// child for c (without links, a group-content foreground is asked too).
bool has_child_before(const Record &r, uint32_t i, ddl_node_t *c, int flags) {
  if (has_child_of(r.real(), c, flags))
    return true;
  if (!r.has_links())
    return r.fg() && has_child_of(r.fg(), c, flags);
  for (uint32_t k = 0; k < i && k < r.size(); k++)
    if (has_child_of(r.link(k), c, flags))
      return true;
  return false;
}

// pgroups_is_visible: a choice settled by an earlier source hides x; a
// wildcard element never shows.
bool is_visible(const Record &r, uint32_t i, void *x, int flags) {
  if (!x)
    return true;
  ddl_node_t *s = key_node(x);
  if (s && in_choice(s)) {
    auto same_choice = [&](const ddl_node_t *q) {
      return q->dn_id != kEndNode && (q->dn_choice & 0xff) == (s->dn_choice & 0xff);
    };
    for (ddl_node_t *q = s - 1; q >= s - s->dn_aid && same_choice(q); q--)
      if (q->dn_choice != s->dn_choice && has_child_before(r, i, q, flags))
        return false;
    for (ddl_node_t *q = s + 1; same_choice(q); q++)
      if (q->dn_choice != s->dn_choice && has_child_before(r, i, q, flags))
        return false;
  }
  if (!is_container(x) && s && !model_is_container(s->dn_model))
    return true;
  if (has(x, DOF_PLAIN_ELEMENT))
    return true;
  return !has(x, DOF_WILDCARD);
}

// dg_is_new for persisted containers: whether element e of link i is not
// already shown by the real foreground or an earlier link.
int dg_is_new(void *db, const Record &r, uint32_t i, void *e, int flags) {
  void *f = r.real();
  if (e == f)
    return 0;
  if (f) {
    char buf[kIdentBuffer];
    const char *ids[kMaxIdents];
    if (ddl_groups_extract_idents(db, e, key_node(e), ids, buf, sizeof buf) == 0) {
      uint32_t kf = has(f, DOF_TEXT_VALUE) ? DTF_VARIABLE : 0;
      ddl_node_t *kn = key_node(f);
      uint8_t key[kMaxKey + 1];
      int size = dom_key_size(kn, ids, &kf);
      const char *what = dnp_name(e);
      if (size <= 0 || size > kMaxKey) {
        ptrace("dg_is_new: dom_make_key size fails for '%s'", what);
      } else if (dom_make_key(kn, ids, &kf, key, &size, nullptr, 0) != 0) {
        ptrace("dg_is_new: dom_make_key content fails for '%s'", what);
      } else if (is_container(f)) {
        if (first_element(db, f, key, size, nullptr, flags))
          return 0;
      } else if (!((flags & 1) && has(f, DOF_INACTIVE)) && dom_match(f, key, size) == 0) {
        return 0;
      }
    }
  }
  int vl = 0;
  const void *value = dom_row(e)->dm_value ? dom_row(e)->dm_value(e, node_of(e), &vl) : nullptr;
  if (!value)
    return 1;
  for (uint32_t k = 0; k < i && k < r.size(); k++) {
    void *g = r.link(k);
    if (!g)
      continue;
    if (is_container(g)) {
      if (first_element(db, g, value, vl, nullptr, flags))
        return 0;
    } else if (!((flags & 1) && has(g, DOF_INACTIVE)) && dom_match(g, value, vl) == 0) {
      return 0;
    }
  }
  return 1;
}

// The first link (in precedence order) holding a child for c that the
// record lets appear there, and that child; NULL when none.
void *first_visible_link_child(const Record &r, ddl_node_t *c, int flags) {
  for (uint32_t i = 0; i < r.size(); i++) {
    void *g = r.link(i);
    ddl_node_t *l = g ? lookup_node(g, c) : nullptr;
    if (!l || !ddl_aidmap_isset(g, l->dn_aid))
      continue;
    void *x = dom_get_child(g, l, flags);
    if (x && is_visible(r, i, x, flags))
      return x;
  }
  return nullptr;
}

// The key of identifier values for the record's node; false after the trace.
bool ids_key(void *p, const void *ids, uint32_t kflags, uint8_t *key, int *kl, const char *who,
             bool again) {
  auto *texts = static_cast<const char *const *>(ids);
  ddl_node_t *n = pnode(p);
  int size = dom_key_size(n, texts, &kflags);
  if (size <= 0 || size > kMaxKey || dom_make_key(n, texts, &kflags, key, &size, nullptr, 0) != 0) {
    if (again)
      trace_class(kDebugDbase, "%s: dom_make_key failed again", who);
    else
      trace_class(kDebugDbase, "%s: dom_make_key failed", who);
    return false;
  }
  *kl = size;
  return true;
}

// One process-wide entry: the container, the parent object of the element
// handed out last, and the link position it came from.
struct NextCache {
  void *nc_record = nullptr;
  void *nc_parent = nullptr;
  uint32_t nc_position = 0;
} g_next;

// The first element, from link `from` on (continuing after cursor in that
// link), that the record lets appear.
void *scan_links(void *db, void *p, const Record &r, uint32_t from, void *cursor, const void *key,
                 int kl, void *ids, int flags) {
  for (uint32_t i = from; i < r.size(); i++) {
    void *g = r.link(i);
    if (!g)
      continue;
    bool continuing = cursor && i == from;
    if (is_container(g)) {
      void *e = continuing ? next_element(db, g, cursor, key, kl, ids, flags)
                           : first_element(db, g, key, kl, ids, flags);
      for (; e; e = next_element(db, g, e, key, kl, ids, flags))
        if (is_visible(r, i, e, flags) && dg_is_new(db, r, i, e, flags)) {
          g_next = {p, g, i};
          return db_pgroups_dop(e, p);
        }
      continue;
    }
    if (continuing || ((flags & 1) && has(g, DOF_INACTIVE)) || (key && dom_match(g, key, kl) != 0))
      continue;
    if (is_visible(r, i, g, flags) && dg_is_new(db, r, i, g, flags)) {
      g_next = {p, g, i};
      return db_pgroups_dop(g, p);
    }
  }
  return nullptr;
}

// The ids of the root's first child, the "groups" node's first child and
// that id plus its child count, for the schema open now (a reopened schema
// is measured again).
struct GroupsIds {
  ddl_node_t *gi_root = nullptr;
  uint32_t gi_root_first = 0, gi_groups_first = 0, gi_groups_end = 0;
  bool gi_valid = false;
} g_ids;

uint32_t out_of_groups(uint32_t id) {
  ddl_node_t *root = dnp_find_root_config();
  if (root != g_ids.gi_root) {
    g_ids = GroupsIds{};
    g_ids.gi_root = root;
    ddl_node_t *gn = eff(groups_node());
    ddl_node_t *gkids = gn ? ddl_node_children(gn) : nullptr;
    ddl_node_t *rkids = root ? ddl_node_children(root) : nullptr;
    if (gkids && rkids && gkids->dn_name && rkids->dn_name) {
      g_ids.gi_root_first = rkids->dn_id;
      g_ids.gi_groups_first = gkids->dn_id;
      g_ids.gi_groups_end = gkids->dn_id + gn->dn_nchildren;
      g_ids.gi_valid = true;
    }
  }
  if (g_ids.gi_valid && id > g_ids.gi_groups_first && id < g_ids.gi_groups_end)
    return id - g_ids.gi_groups_first + g_ids.gi_root_first;
  return id;
}

int pgroups_model(int model) {
  if (model_is_attribute(model)) {
    insist_failed("pgroups_model", __LINE__, "!dom_is_attrib(model)");
    return 0;
  }
  if (model_is_container(model))
    return MODEL_PGRPCTN;
  if (model_is_element(model))
    return MODEL_PGRPELT;
  return MODEL_PGRPSMP;
}

// ---- Build ------------------------------------------------------------------------

// The record under old linking the view's foreground (else background).
ddl_pgroups_t *find_old(ddl_pgroups_t *old, void *view) {
  auto *v = static_cast<ddl_groups_view_t *>(view);
  void *real = dop(v) ? dop(v) : gop(v);
  if (!old || !real)
    return nullptr;
  uint32_t key = hdr(real)->do_oid;
  auto *found = static_cast<ddl_pgroups_t *>(dbm_patricia_get(&old->pg_children, kKeyLength, &key));
  if (!found)
    ptrace("pgroups: '%s' not found in old hierarchy", dnp_name(view));
  return found;
}

void delete_children(void *db, ddl_pgroups_t *p) {
  void *c = dbm_patricia_find_next(&p->pg_children, nullptr);
  while (c) {
    void *next = dbm_patricia_find_next(&p->pg_children, c);
    ptrace("pgroups: Deleting %s from old hiear", dnp_name(c));
    // Out of the tree first: a record the tree does not give up (a damaged
    // tree) stays whole, with its subtree, and is not freed.
    if (!dbm_patricia_delete(&p->pg_children, c)) {
      tavs_error("could not delete objects from old persisted groups view");
      c = next;
      continue;
    }
    delete_children(db, rec(c));
    dbm_free(db, c);
    c = next;
  }
}

bool needs_rebuild(void *db, void *v, void *child, int flags) {
  if (flags & PGB_CHANGED)
    return db_is_changed(db, v, child) != 0;
  if (flags & PGB_TRANSIENT)
    return has(child, kTransient);
  return true;
}

// A child view that was committed before the build began keeps its old
// counterpart for its own children.
bool already_committed(void *child) {
  if (hdr(child)->do_version) {
    void *cdb = dop_db(child);
    return cdb && hdr(child)->do_version < db_header(cdb)->dh_version;
  }
  return has(child, DOF_COMMITTED);
}

void build_children(void *db, void *v, ddl_pgroups_t *old, ddl_pgroups_t *n, int flags) {
  void *e = db_first_element(db, v, nullptr, 0, 1);
  while (e) {
    void *c = e;
    e = db_next_element(db, v, c, nullptr, 0, 1);
    if (!model_is_groups_view(model_of(c))) {
      db_clear_ref(db, c, 1);
      continue;
    }
    if (old && !needs_rebuild(db, v, c, flags)) {
      ptrace("pgroups: '%s' not changed/transient, moving object from old hier to new hier",
             dnp_name(c));
      if (ddl_pgroups_t *o = find_old(old, c)) {
        if (!dbm_patricia_delete(&old->pg_children, o)) {
          tavs_error("could not delete objects from old persisted groups view");
        } else {
          dbm_based_set(&hdr(o)->do_parent, n, DB_OFFSET_NULL);
          dbm_patricia_node_init_length(&hdr(o)->do_node, kKeyLength);
          if (dbm_patricia_add(&n->pg_children, o)) {
            db_clear_ref(db, c, 1);
            continue;
          }
          tavs_error("could not add objects to new persisted groups view");
          // Out of both trees now: freed with its subtree, then rebuilt.
          delete_children(db, o);
          dbm_free(db, o);
        }
      } else {
        ptrace("pgroups: '%s' not found in old hierarchy, That is ERRROR", dnp_name(c));
      }
    }
    ddl_pgroups_t *child_old = nullptr;
    if (old && already_committed(c)) {
      ptrace("pgroups: '%s' already committed and we have parent in old hier. get object from "
             "old hier",
             dnp_name(c));
      child_old = find_old(old, c);
    }
    ptrace("pgroups: Creating new pgroups object for '%s'", dnp_name(c));
    if (auto *cn = rec(db_pgroups_make_object(db, c, pgroups_model(model_of(c)), n)))
      build_children(db, c, child_old, cn, flags);
    db_clear_ref(db, c, 1);
  }
}

void clear_object(void *p) {
  if (!has(p, DOF_CHANGED | DOF_MARK_CHANGED))
    return;
  ptrace("pgroups: Clearing the change bit for %s ", dnp_name(p));
  uint64_t bits = DOF_CHANGED | DOF_MARK_CHANGED | DOF_GROUPS_CHANGED;
  if (hdr(p)->do_version)
    dop_clear_flags_version(p, bits);
  else
    hdr(p)->do_flags &= ~bits;
  for (void *c = dbm_patricia_find_next(&rec(p)->pg_children, nullptr); c;
       c = dbm_patricia_find_next(&rec(p)->pg_children, c))
    clear_object(c);
}

// Reads a one-byte value of an active child of [system commit].
uint8_t value_byte(void *db, void *commit, const char *name) {
  void *c = db_get_child_by_name_active(db, commit, name);
  if (!c)
    return 0;
  uint8_t out = 0;
  ddl_node_t *n = node_of(c);
  if (ddl_need_string_convert(c)) {
    char text[kMatchText];
    if (ddl_object_is_variable(c)) {
      int vl = 0;
      const char *v = static_cast<const char *>(dom_row(c)->dm_value(c, n, &vl));
      snprintf(text, sizeof text, "%.*s", v ? int(strnlen(v, size_t(vl))) : 0, v ? v : "");
    } else if (dg_value_to_string(c, n, text, sizeof text) != 0) {
      text[0] = '\0';
    }
    uint32_t pf = 0;
    ddl_type_from_string_flags(n, &out, sizeof out, &pf, text, nullptr, 0);
  } else {
    int vl = 0;
    const void *v = dom_row(c)->dm_value ? dom_row(c)->dm_value(c, n, &vl) : nullptr;
    if (v && vl > 0)
      memcpy(&out, v, 1);
  }
  db_clear_ref(db, c, 1);
  return out;
}

} // namespace

// ---- Exported ---------------------------------------------------------------------

extern "C" void *db_pgroups_root_get(void *db) {
  db_header_t *h = db ? db_header(db) : nullptr;
  return h ? based(h->dh_pgroups) : nullptr;
}

extern "C" void *db_pgroups_dop(void *x, void *p) {
  if (!x)
    return nullptr;
  if (has(x, DOF_PGROUPS_VIEW) && is_pgroups(p)) {
    uint32_t key = hdr(x)->do_oid;
    void *found = dbm_patricia_get(&rec(p)->pg_children, kKeyLength, &key);
    if (child_record(p, found))
      return found;
  }
  // Not persisted here: the object stands for itself (it carries the flag
  // when another position persisted a view of it).
  if (p && has(x, DOF_INGROUPS) && !has(x, kGraftedOwn))
    groups_gp_add(x, p);
  return x;
}

extern "C" int db_pgroups_is_parent(void *p, void *x) {
  if (!is_pgroups(p) || !x)
    return 0;
  Record r(p);
  if (x == r.fg())
    return 1;
  for (uint32_t i = 0; r.has_links() && i < r.size(); i++)
    if (r.link(i) == x)
      return 1;
  return 0;
}

extern "C" int db_pgroups_configured(void *db, uint8_t *no_delta) {
  void *root = db ? db_root_get(db) : nullptr;
  if (!root)
    return 0;
  if (no_delta)
    *no_delta = 0;
  void *v = ddl_groups_create(db, root, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  const char *path[] = {"system", "commit", nullptr};
  void *commit = db_find_by_name(db, v, path, 0, nullptr, 0);
  uint8_t on = commit ? value_byte(db, commit, "persist-groups-inheritance") : 0;
  if (commit && no_delta && on)
    *no_delta = value_byte(db, commit, "no-delta-build-persist-groups");
  ddl_clear_ref(commit);
  ddl_groups_destroy(db, v);
  return on ? 1 : 0;
}

extern "C" void db_pgroups_tree_delete(void *db) {
  db_header_t *h = db ? db_header(db) : nullptr;
  auto *p = h ? rec(based(h->dh_pgroups)) : nullptr;
  if (!p)
    return;
  delete_children(db, p);
  dbm_free(db, p);
  h->dh_pgroups = DB_OFFSET_NULL;
}

extern "C" void db_pgroups_clear(void *db) {
  if (void *p = db_pgroups_root_get(db))
    clear_object(p);
}

extern "C" int db_pgroups_build(void *db, int view_flags, int flags) {
  if (!db)
    return 1;
  ptrace("pgroups: Start building");
  if (flags & PGB_CHANGED)
    ptrace("pgroups: Proportional to change build");
  else if (flags & PGB_TRANSIENT)
    ptrace("pgroups: Proportional to transient build");
  else
    ptrace("pgroups: full build");
  db_flags_clear(db, DBF_GROUP_PARENT_MAP);
  db_flags_set(db, DBF_GROUPS_VIEW);
  int result = 1;
  void *root = db_root_get(db);
  void *v = root ? ddl_groups_create(db, root, view_flags) : nullptr;
  if (v && v != root) {
    result = 0;
    bool build = (flags & PGB_CHANGED)     ? has(v, DOF_CHANGED | DOF_MARK_CHANGED)
                 : (flags & PGB_TRANSIENT) ? has(v, kTransient)
                                           : true;
    if (!build) {
      ptrace("pgroups: '%s' not changed/transient, leaving out", dnp_name(root));
    } else {
      auto *n = rec(db_pgroups_make_object(db, v, pgroups_model(model_of(v)), nullptr));
      db_header_t *h = db_header(db);
      auto *old = rec(based(h->dh_pgroups));
      if (flags & PGB_FULL) {
        ptrace("pgroups: non propotional, delete the tree");
        db_pgroups_tree_delete(db);
        if (n)
          build_children(db, v, nullptr, n, flags);
      } else {
        if (n)
          build_children(db, v, old, n, flags);
        if (old) {
          delete_children(db, old);
          dbm_free(db, old);
        }
      }
      dbm_based_set(&h->dh_pgroups, n, DB_OFFSET_NULL);
    }
    ddl_groups_destroy(db, v);
  }
  db_flags_clear(db, DBF_GROUPS_VIEW);
  ptrace("pgroups: End building");
  return result;
}

// ---- Model methods: simple and element records (rows 19, 20) ------------------------

extern "C" void *dom_get_child_pgrpsmp(void *p, ddl_node_t *c, int flags) {
  if (!p || !c || hidden_at(p, c) || hidden_everywhere(c))
    return nullptr;
  Record r(p);
  if (void *f = r.real()) {
    if (void *x = child_of(f, c, flags))
      return db_pgroups_dop(x, p);
    if (in_choice(c) && ddl_dop_has_choice(f, c, flags))
      return nullptr;
  } else if (r.fg() && node_has(c, DNF_IDENTMATCH)) {
    void *x = child_of(r.fg(), c, flags);
    return x ? db_pgroups_dop(x, p) : nullptr;
  }
  void *x = first_visible_link_child(r, c, flags);
  return x ? db_pgroups_dop(x, p) : nullptr;
}

namespace {
bool present(const Record &r, unsigned aid) {
  if (r.fg() && ddl_aidmap_isset(r.fg(), aid))
    return true;
  for (uint32_t i = 0; i < r.size(); i++)
    if (void *g = r.link(i); g && ddl_aidmap_isset(g, aid))
      return true;
  return false;
}
} // namespace

extern "C" void *dom_first_element_pgrpsmp(void *, void *p, const void *key, int kl, void *,
                                           int flags) {
  ddl_node_t *n = pnode(p);
  if (!n)
    return nullptr;
  if (kl) {
    ddl_node_t *c = key ? dnp_find_by_aid(n, *static_cast<const uint8_t *>(key)) : nullptr;
    return c ? dom_get_child_pgrpsmp(p, c, flags) : nullptr;
  }
  Record r(p);
  bool root = is_root(p);
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++) {
    if (root ? node_has(c, DNF_PLACEHOLDER) : (c->dn_aid < 64 && !present(r, c->dn_aid)))
      continue;
    if (void *x = dom_get_child_pgrpsmp(p, c, flags))
      return x;
  }
  return nullptr;
}

extern "C" void *dom_next_element_pgrpsmp(void *, void *p, void *cur, const void *, int kl, void *,
                                          int flags) {
  ddl_node_t *n = pnode(p);
  if (kl || !cur || !n)
    return nullptr;
  ddl_node_t *cn = ddl_node_by_id(out_of_groups(hdr(cur)->do_id));
  if (!cn)
    return nullptr;
  Record r(p);
  bool root = is_root(p);
  ddl_node_t *kids = ddl_node_children(n);
  for (unsigned aid = unsigned(cn->dn_aid) + 1; kids && aid < n->dn_nchildren; aid++) {
    if (!root && aid < 64 && !present(r, aid))
      continue;
    if (void *x = dom_get_child_pgrpsmp(p, &kids[aid], flags))
      return x;
  }
  return nullptr;
}

extern "C" int dom_has_child_pgroups(void *p, ddl_node_t *c, int flags) {
  if (!p || !c || hidden_at(p, c) || strncmp(ddl_node_name(c), "apply-groups", 12) == 0)
    return 0;
  Record r(p);
  if (has_child_of(r.real(), c, flags))
    return 1;
  return first_visible_link_child(r, c, flags) != nullptr;
}

extern "C" int dom_count_values_pgrpsmp(void *db, void *p, int limit) {
  const int flags = kValidOnly; // counts pass only valid objects, as the views' do
  ddl_node_t *n = pnode(p);
  Record r(p);
  int count = 0;
  for (ddl_node_t *c = n ? ddl_node_children(n) : nullptr; c && c->dn_name; c++) {
    if (hidden_at(p, c) || strncmp(ddl_node_name(c), "apply-groups", 12) == 0)
      continue;
    if (child_of(r.real(), c, flags)) {
      count++;
    } else {
      for (uint32_t i = 0; i < r.size(); i++) {
        void *k = child_of(r.link(i), c, flags);
        if (!k)
          continue;
        if (!is_container(k)) {
          count++;
          continue;
        }
        for (void *e = first_element(db, k, nullptr, 0, nullptr, flags); e;
             e = next_element(db, k, e, nullptr, 0, nullptr, flags))
          if (!has(e, DOF_WILDCARD))
            count++;
      }
    }
    if (limit && count >= limit)
      return count;
  }
  return count;
}

extern "C" void *dom_value_pgrpelt(void *p, ddl_node_t *, int *length) {
  if (length)
    *length = 0;
  void *f = p ? Record(p).fg() : nullptr;
  if (!f || !dom_row(f)->dm_value)
    return nullptr;
  return dom_row(f)->dm_value(f, node_of(p), length);
}

extern "C" int dom_match_pgrpelt(void *p, const void *key, int length) {
  void *f = p ? Record(p).fg() : nullptr;
  return f ? dom_match(f, key, length) : 1;
}

extern "C" void *dom_groups_pgetreal(void *p) {
  void *f = p ? Record(p).fg() : nullptr;
  return f ? f : p;
}

// ---- Model methods: container records (row 21) ----------------------------------------

extern "C" void *dom_first_element_pgrpctn(void *db, void *p, const void *key, int kl, void *ids,
                                           int flags) {
  Record r(p);
  bool searched = false;
  if (void *f = r.real()) {
    if (is_container(f)) {
      if (void *e = first_element(db, f, key, kl, ids, flags))
        return db_pgroups_dop(e, p);
      searched = true;
    } else if (!((flags & 1) && has(f, DOF_INACTIVE)) && (!key || dom_match(f, key, kl) == 0)) {
      return db_pgroups_dop(f, p);
    }
  }
  uint8_t own[kMaxKey + 1];
  if (ids) {
    uint32_t kflags = DTF_GROUPS;
    if (!searched && has(p, DOF_TEXT_VALUE))
      kflags |= DTF_VARIABLE;
    if (!ids_key(p, ids, kflags, own, &kl, "dom_first_element_pgrpctn", false))
      return nullptr;
    key = own;
  }
  return scan_links(db, p, r, 0, nullptr, key, kl, ids, flags);
}

extern "C" void *dom_next_element_pgrpctn(void *db, void *p, void *x, const void *key, int kl,
                                          void *ids, int flags) {
  if (!x)
    return nullptr;
  void *u = is_pgroups(x) ? Record(x).fg() : x;
  if (!u)
    return nullptr;
  Record r(p);
  void *up = dom_get_parent(u);
  uint8_t own[kMaxKey + 1];
  if (ids) {
    if (!ids_key(p, ids, DTF_GROUPS, own, &kl, "dom_next_element_pgrpctn", false))
      return nullptr;
    key = own;
  }
  void *f = r.real();
  if (f && is_container(f) && up == f) {
    if (void *e = next_element(db, f, u, key, kl, ids, flags))
      return db_pgroups_dop(e, p);
    return scan_links(db, p, r, 0, nullptr, key, kl, ids, flags);
  }
  // The link holding u: the cached position or the one after it first.
  auto holds = [&](uint32_t i) {
    void *g = i < r.size() ? r.link(i) : nullptr;
    return g && (g == up || g == u);
  };
  int at = -1;
  if (g_next.nc_record == p && g_next.nc_parent == up) {
    if (holds(g_next.nc_position))
      at = int(g_next.nc_position);
    else if (holds(g_next.nc_position + 1))
      at = int(g_next.nc_position + 1);
  }
  for (uint32_t i = 0; at < 0 && i < r.size(); i++)
    if (holds(i))
      at = int(i);
  if (at < 0)
    return scan_links(db, p, r, 0, nullptr, key, kl, ids, flags);
  return scan_links(db, p, r, uint32_t(at), u, key, kl, ids, flags);
}

extern "C" int dom_count_values_pgrpctn(void *db, void *p, int limit) {
  const int flags = kValidOnly;
  Record r(p);
  int count = 0;
  if (void *f = r.real()) {
    if (!is_container(f)) {
      count = ((flags & 1) && has(f, DOF_INACTIVE)) ? 0 : 1;
    } else {
      for (void *e = first_element(db, f, nullptr, 0, nullptr, flags); e;
           e = next_element(db, f, e, nullptr, 0, nullptr, flags))
        if (++count == limit)
          break;
    }
  }
  for (uint32_t i = 0; i < r.size() && !(limit && count >= limit); i++) {
    void *g = r.link(i);
    if (!g)
      continue;
    if (!is_container(g)) {
      if (!((flags & 1) && has(g, DOF_INACTIVE)) && is_visible(r, i, g, flags) &&
          dg_is_new(db, r, i, g, flags))
        count++;
      continue;
    }
    for (void *e = first_element(db, g, nullptr, 0, nullptr, flags); e;
         e = next_element(db, g, e, nullptr, 0, nullptr, flags)) {
      if (is_visible(r, i, e, flags) && dg_is_new(db, r, i, e, flags))
        count++;
      if (limit && count >= limit)
        return count;
    }
  }
  return count;
}

extern "C" int dom_empty_pgrpctn(void *, void *p, void *) {
  Record r(p);
  if (r.real())
    return 0;
  return r.size() == 0 || !r.link(0) ? 1 : 0;
}
