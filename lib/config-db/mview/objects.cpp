// Merge-view objects and their model methods (rows 22 to 24 of the model
// table). A merge-view object stands for one schema node and lists, member by
// member, the objects the members hold at that place. Members are consulted in
// member order and the first visible one wins: a child of a simple container
// from the first member that holds it and is not shadowed by a choice filled
// earlier, elements of a container member by member with keys an earlier
// member holds left out. Attributes are never wrapped: the member's own
// attribute object is returned. The groups definitions ("groups" at the root)
// and the "apply-groups" / "apply-lock" statements are hidden at every level.
//
// Ownership: a new merge-view object has count 0 and holds one reference on
// its parent and on each member object; ddl_clear_ref of its last holder
// frees it (ddl_mview_free), which drops what it holds, so a chain is freed
// from the leaf upward. Stored member objects are not counted in a merge view
// (db_make_ref leaves them), view members (a groups view over the static
// database) are.
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "logging.h"
#include "mview_internal.h"
#include "schema_client.h"
#include "upcalls.h"

using namespace tavix::varnel;
using namespace tavix::varnel::mview;

static_assert(sizeof(ddl_mview_t) == 72);
static_assert(offsetof(ddl_mview_t, mv_node) == 48);
static_assert(offsetof(ddl_mview_t, mv_parent) == 52);
static_assert(offsetof(ddl_mview_t, mv_dbs) == 56);
static_assert(offsetof(ddl_mview_t, mv_objects) == 60);
static_assert(offsetof(ddl_mview_t, mv_idents) == 64);
static_assert(offsetof(ddl_mview_t, mv_ident_buf) == 68);

namespace {

constexpr int kIdentStore = 4096;
// "apply-groups" and "apply-groups-except"; "apply-lock".
constexpr char kApplyGroups[] = "apply-groups";
constexpr char kApplyLock[] = "apply-lock";

long g_live; // merge-view objects alive (single-threaded use)

// Flags version stamps of attributes read under an element deleted elsewhere:
// kept in the reading process, never in a member's file.
std::unordered_map<const void *, uint32_t> g_stamps;

uint64_t flags_of(const void *o) {
  return ddl_object_flags(o);
}

ddl_node_t *node_of(const void *o) {
  return o ? ddl_node_by_id(static_cast<const ddl_object_t *>(o)->do_id) : nullptr;
}

void hold(void *o) {
  ddl_make_ref(o);
}
void drop(void *o) {
  ddl_clear_ref(o);
}

bool hidden(void *o, ddl_node_t *n) {
  const char *name = ddl_node_name(n);
  if (!name)
    return true;
  if (!mv(o)->mv_parent && strcmp(name, "groups") == 0)
    return true;
  return strncmp(name, kApplyGroups, sizeof kApplyGroups - 1) == 0 ||
         strncmp(name, kApplyLock, sizeof kApplyLock - 1) == 0;
}

// Appends a member object (its reference already taken) with its database.
void append(void *r, void *db, void *o) {
  int n = member_count(r);
  if (n >= MVIEW_MEMBERS - 1) {
    drop(o);
    return;
  }
  dbs(r)[n] = word(db);
  objects(r)[n] = word(o);
  if (n == 0)
    hdr(r)->do_flags |= flags_of(o) & MVF_INHERITED;
  if ((hdr(r)->do_flags & DOF_CHANGED) && n != 0)
    return;
  if (member_changed(o))
    mark_changed(r);
}

// Key of an element from its identifiers: the key (malloc'd, the caller
// frees it) with its length and the filled identifier array, or NULL.
uint8_t *element_key(void *db, void *elt, const char **ids, int *length, char *store, bool force) {
  for (int i = 0; i < kMaxIdents; i++)
    ids[i] = nullptr;
  ddl_node_t *n = node_of(elt);
  if (!n || ddl_groups_extract_idents(db, elt, n, ids, store, kIdentStore) != 0)
    return nullptr;
  uint64_t f = flags_of(elt);
  uint32_t kflags = (force || (f & DOF_INGROUPS)) ? DTF_GROUPS : 0;
  if (f & DOF_TEXT_VALUE)
    kflags |= DTF_VARIABLE;
  int size = dom_key_size(n, ids, &kflags);
  if (size <= 0)
    return nullptr;
  auto *key = static_cast<uint8_t *>(malloc(size_t(size)));
  if (!key)
    return nullptr;
  if (dom_make_key(n, ids, &kflags, key, &size, nullptr, 0) != 0) {
    free(key);
    return nullptr;
  }
  *length = size;
  return key;
}

// Whether obj holds a child of another alternative of the choice: a sibling
// node whose choice word has the same choice (low byte) and another
// alternative (high byte).
bool other_alternative(void *obj, ddl_node_t *n, uint16_t choice, int flags) {
  ddl_node_t *first = n - n->dn_aid;
  for (ddl_node_t *q = first; q->dn_name; q++) {
    if (q == n || q->dn_choice == 0xffff || (q->dn_choice & 0xff) != (choice & 0xff) ||
        q->dn_choice == choice)
      continue;
    void *c = dom_get_child(obj, q, flags);
    if (c) {
      if (!model_is_attribute(model_of(c))) {
        hold(c);
        drop(c);
      }
      return true;
    }
  }
  return false;
}

// Whether a member object found in member i shows through the members before
// it: not when an earlier member filled another alternative of its choice, or
// (with a key, in a container) holds an element of that key.
bool visible(void *o, void *m, int i, const void *key, int klen, void *ids, int flags) {
  if (i == 0)
    return true;
  ddl_node_t *n = node_of(m);
  if (!n)
    return true;
  ddl_node_t *en = eff(n);
  uint16_t choice = n->dn_choice != 0xffff ? n->dn_choice : en->dn_choice;
  if (!(choice & 0x8000) && !node_has(n, DNF_POSITIONAL)) {
    for (int k = 0; k < i; k++) {
      enter_member(member_db(o, k));
      bool shadowed = other_alternative(member(o, k), n, choice, flags);
      enter_member(member_db(o, i));
      if (shadowed)
        return false;
    }
  }
  if (key && model_is_container(model_of(o))) {
    for (int k = 0; k < i; k++) {
      void *c = member(o, k);
      enter_member(member_db(o, k));
      void *e = dom_row(c)->dm_first_element(member_db(o, k), c, key, klen, ids, flags);
      enter_member(member_db(o, i));
      if (e) {
        hold(e);
        drop(e);
        return false;
      }
    }
  }
  return true;
}

// The merged object for a member child (a child of o's members, or an element
// of o's members with its key): its counterparts in every member of o.
void *merge_children(void *o, void *child, ddl_node_t *node, const void *key, int klen, void *ids,
                     int flags) {
  int model = mview_model(model_of(child));
  void *r = model ? alloc(o, node, model) : nullptr;
  if (!r)
    return nullptr;
  bool ingroups = (flags_of(child) & DOF_INGROUPS) != 0;
  void *first = nullptr;
  int first_at = -1;
  for (int j = 0; j < member_count(o); j++) {
    void *m = member(o, j);
    void *db = member_db(o, j);
    enter_member(db);
    void *c;
    if (!key) {
      c = dom_get_child(m, node, flags);
    } else if (first && !ingroups && (flags_of(m) & DOF_INGROUPS)) {
      // A groups container keys its elements in the groups form: rebuild the
      // key from the element already found, in its own member.
      const char *gids[kMaxIdents];
      char store[kIdentStore];
      int glen = 0;
      enter_member(member_db(o, first_at));
      uint8_t *gkey = element_key(member_db(o, first_at), first, gids, &glen, store, true);
      enter_member(db);
      c = gkey ? dom_row(m)->dm_first_element(db, m, gkey, glen, gids, flags) : nullptr;
      free(gkey);
    } else {
      c = dom_row(m)->dm_first_element(db, m, key, klen, ids, flags);
    }
    if (!c)
      continue;
    hold(c);
    if (!first) {
      first = c;
      first_at = j;
    }
    append(r, db, c);
  }
  return r;
}

// Whether an instance that lacks result (a root member absent from its
// members) deleted it since the daemon last read.
bool deleted_in(void *result, void *root, int i, ddl_ident_t **ids) {
  void *db = member_db(root, i);
  db_header_t *h = db_header(db);
  if (!h)
    return false;
  db_header_t *fh = db_header(member_db(result, 0));
  uint32_t saved = db_get_traverse_version();
  bool found = false;
  if (h->dh_kind & DB_KIND_VERSIONED) {
    uint32_t committed = mview_get_committed_vesion(db);
    uint32_t last = varnel_last_read_version_by_sequence(i);
    if (committed <= last)
      return false;
    if (fh)
      db_set_traverse_version(fh->dh_version);
    if (!*ids)
      *ids = mview_build_ddop_idents(member_db(result, 0), result, member(result, 0));
    found = *ids && ddop_version_object_exists(db, member(result, 0), last, committed, *ids);
  } else if (!ddl_all_unchanged()) {
    if (fh)
      db_set_traverse_version(fh->dh_version);
    if (!*ids)
      *ids = mview_build_ddop_idents(member_db(result, 0), result, member(result, 0));
    dbm_patroot_t *tree = ddop_current_set(db);
    found = *ids && tree && ddop_object_exists(db, tree, member(result, 0), *ids);
  }
  db_set_traverse_version(saved);
  return found;
}

// A merged result is marked changed (and 0x20) when an instance that lacks it
// deleted it since the daemon last read; an attribute read under such an
// object takes the current traverse version as its flags version stamp.
void *check_deleted(void *o, void *result) {
  if (!result)
    return nullptr;
  if (!o)
    return result;
  if (is_merge(result) && member_count(result) > 0) {
    void *root = varnel_get_root();
    if (is_merge(root)) {
      ddl_ident_t *ids = nullptr;
      int k = 0, nres = member_count(result);
      for (int i = 0; i < member_count(root); i++) {
        if (k < nres && dbs(result)[k] == dbs(root)[i]) {
          k++;
          continue;
        }
        if (deleted_in(result, root, i, &ids)) {
          mark_changed(result);
          hdr(result)->do_flags |= MVF_DELETED_ELSEWHERE;
          break;
        }
      }
    }
    varnel_release(root);
  }
  if (model_is_attribute(model_of(result)) && (hdr(o)->do_flags & MVF_DELETED_ELSEWHERE))
    stamp(result, db_get_traverse_version());
  return result;
}

// The merged element for a member element e found in member i, when its key
// can be built and it shows through; NULL otherwise. e carries a reference the
// caller drops.
void *merge_element(void *o, void *e, int i, int flags, bool check_visible) {
  const char *ids[kMaxIdents];
  char store[kIdentStore];
  int klen = 0;
  uint8_t *key = element_key(member_db(o, i), e, ids, &klen, store, false);
  if (!key)
    return nullptr;
  void *r = nullptr;
  if (!check_visible || visible(o, e, i, key, klen, ids, flags))
    r = merge_children(o, e, node_of(e), key, klen, ids, flags);
  free(key);
  if (!r)
    return nullptr;
  return check_deleted(o, r);
}

// Steps member i of o from e (or from its first element when e is NULL) and
// returns the first later element that merges; NULL at the member's end.
void *step_member(void *o, int i, void *e, const void *key, int klen, void *ids, int flags) {
  void *m = member(o, i);
  void *db = member_db(o, i);
  enter_member(db);
  const dom_model_t *row = dom_row(m);
  void *x = e ? row->dm_next_element(db, m, e, key, klen, ids, flags)
              : row->dm_first_element(db, m, key, klen, ids, flags);
  while (x) {
    hold(x);
    void *r = merge_element(o, x, i, flags, true);
    if (r) {
      drop(x);
      return r;
    }
    enter_member(db);
    void *next = row->dm_next_element(db, m, x, key, klen, ids, flags);
    drop(x);
    x = next;
  }
  return nullptr;
}

bool parent_is(void *m, void *e) {
  int mm = model_of(m), em = model_of(e);
  void *p = dom_get_parent(e);
  if (model_is_pgroups(mm) && !model_is_pgroups(em))
    return db_pgroups_is_parent(m, p) != 0;
  if (model_is_groups_view(mm) && !model_is_groups_view(em))
    return db_groups_is_parent(m, p) != 0;
  return p == m;
}

} // namespace

// ---- Shared steps ------------------------------------------------------------

int tavix::varnel::mview::member_count(void *o) {
  if (!o || !mv(o)->mv_objects)
    return 0;
  int n = 0;
  while (n < MVIEW_MEMBERS && objects(o)[n])
    n++;
  return n;
}

void tavix::varnel::mview::enter_member(void *db) {
  if (db_header(db))
    db_set_traverse_version(mview_get_committed_vesion(db));
}

bool tavix::varnel::mview::member_changed(void *o) {
  if (hdr(o)->do_version)
    return varnel_eph_object_changed(o) != 0;
  return !ddl_all_unchanged() && (hdr(o)->do_flags & DOF_CHANGED);
}

void tavix::varnel::mview::mark_changed(void *o) {
  ddl_object_flags_set(o, DOF_CHANGED);
  for (void *p = dom_get_parent(o); p; p = dom_get_parent(p)) {
    if (ddl_object_flags(p) & DOF_CHANGED)
      break;
    ddl_object_flags_set(p, DOF_CHANGED);
  }
}

void *tavix::varnel::mview::alloc(void *parent, ddl_node_t *node, int model) {
  void *o = ddl_mview_make_object(nullptr, parent, node, model);
  if (!o)
    return nullptr;
  void *d = ddl_calloc(nullptr, MVIEW_MEMBERS, sizeof(uint32_t));
  void *m = ddl_calloc(nullptr, MVIEW_MEMBERS, sizeof(uint32_t));
  if (!d || !m || uintptr_t(d) > UINT32_MAX || uintptr_t(m) > UINT32_MAX) {
    ddl_free(nullptr, d);
    ddl_free(nullptr, m);
    drop(parent);
    ddl_free(nullptr, o);
    return nullptr;
  }
  mv(o)->mv_dbs = word(d);
  mv(o)->mv_objects = word(m);
  g_live++;
  return o;
}

void tavix::varnel::mview::stamp(const void *attr, uint32_t version) {
  g_stamps[attr] = version;
}

void tavix::varnel::mview::forget_stamps() {
  g_stamps.clear();
}

extern "C" int mview_stamped_flags_version(const void *o, uint32_t *version) {
  auto it = g_stamps.find(o);
  if (it == g_stamps.end())
    return 0;
  *version = it->second;
  return 1;
}

extern "C" long ddl_mview_count(void) {
  return g_live;
}

extern "C" int mview_model(int m) {
  if (model_is_attribute(m)) {
    insist_failed("mview.c", __LINE__, "!dom_is_attrib(model)");
    return 0;
  }
  if (model_is_container(m))
    return MODEL_MERCTN;
  if (model_is_element(m))
    return MODEL_MERELT;
  return MODEL_MERSMP;
}

extern "C" void ddl_mview_free(void *o) {
  if (!o || !is_merge(o))
    return;
  for (int i = 0; i < member_count(o); i++) {
    void *m = member(o, i);
    objects(o)[i] = 0;
    drop(m);
  }
  if (void *p = ptr(mv(o)->mv_parent)) {
    mv(o)->mv_parent = 0;
    drop(p);
  }
  ddl_free(nullptr, ptr(mv(o)->mv_dbs));
  ddl_free(nullptr, ptr(mv(o)->mv_objects));
  if (auto *buf = static_cast<ddl_ident_t *>(ptr(mv(o)->mv_ident_buf))) {
    ddop_free_idents(static_cast<ddl_ident_t *>(ptr(mv(o)->mv_idents)), buf + MVIEW_IDENTS - 1);
    ddl_free(nullptr, buf);
  }
  g_live--;
  ddl_free(nullptr, o);
}

extern "C" ddl_ident_t *mview_build_ddop_idents(void *db, void *o, void *obj) {
  if (!o || !is_merge(o))
    return nullptr;
  if (mv(o)->mv_idents)
    return static_cast<ddl_ident_t *>(ptr(mv(o)->mv_idents));
  auto *buf = static_cast<ddl_ident_t *>(ddl_calloc(nullptr, MVIEW_IDENTS, sizeof(ddl_ident_t)));
  if (!buf)
    return nullptr;
  ddl_ident_t *first = ddop_build_idents(db, obj, buf, MVIEW_IDENTS - 1);
  if (!first || uintptr_t(buf) > UINT32_MAX) {
    ddl_free(nullptr, buf);
    return nullptr;
  }
  mv(o)->mv_idents = word(first);
  mv(o)->mv_ident_buf = word(buf);
  return first;
}

// ---- Model methods -------------------------------------------------------------

extern "C" void *dom_get_parent_mer(void *o) {
  return o ? ptr(mv(o)->mv_parent) : nullptr;
}

extern "C" void *dom_mer_getreal(void *o) {
  return o && member_count(o) ? member(o, 0) : nullptr;
}

extern "C" void *dom_value_merelt(void *o, ddl_node_t *, int *length) {
  void *f = dom_mer_getreal(o);
  if (!f) {
    if (length)
      *length = 0;
    return nullptr;
  }
  return dom_row(f)->dm_value(f, mv_node(o), length);
}

extern "C" int dom_match_merelt(void *o, const void *key, int length) {
  void *f = dom_mer_getreal(o);
  return f ? dom_match(f, key, length) : 1;
}

extern "C" int dom_empty_merctn(void *, void *o, void *) {
  return dom_mer_getreal(o) == nullptr;
}

extern "C" void *dom_get_child_mersmp(void *o, ddl_node_t *n, int flags) {
  if (!o || !n || hidden(o, n))
    return nullptr;
  for (int i = 0; i < member_count(o); i++) {
    enter_member(member_db(o, i));
    void *c = dom_get_child(member(o, i), n, flags);
    if (!c)
      continue;
    if (model_is_attribute(model_of(c))) {
      // The member's own attribute, handed out as it is.
      if (!visible(o, c, i, nullptr, 0, nullptr, flags))
        continue;
      return check_deleted(o, c);
    }
    hold(c);
    if (!visible(o, c, i, nullptr, 0, nullptr, flags)) {
      drop(c);
      continue;
    }
    void *r = merge_children(o, c, n, nullptr, 0, nullptr, flags);
    drop(c);
    return check_deleted(o, r);
  }
  return nullptr;
}

extern "C" void *dom_first_element_mersmp(void *, void *o, const void *key, int klen, void *,
                                          int flags) {
  if (!o)
    return nullptr;
  ddl_node_t *n = eff(mv_node(o));
  if (!n)
    return nullptr;
  if (key && klen) {
    ddl_node_t *c = dnp_find_by_aid(n, *static_cast<const uint8_t *>(key));
    return c ? dom_get_child_mersmp(o, c, flags) : nullptr;
  }
  bool root = hdr(o)->do_parent == DB_OFFSET_NULL;
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++) {
    if (root && node_has(c, DNF_PLACEHOLDER))
      continue;
    if (void *r = dom_get_child_mersmp(o, c, flags))
      return r;
  }
  return nullptr;
}

extern "C" void *dom_next_element_mersmp(void *, void *o, void *prev, const void *, int, void *,
                                         int flags) {
  if (!o || !prev)
    return nullptr;
  ddl_node_t *n = eff(mv_node(o));
  ddl_node_t *kids = ddl_node_children(n);
  if (!kids)
    return nullptr;
  for (unsigned a = unsigned(hdr(prev)->do_aid) + 1; a < n->dn_nchildren; a++) {
    if (!kids[a].dn_name)
      break;
    if (void *r = dom_get_child_mersmp(o, &kids[a], flags))
      return r;
  }
  return nullptr;
}

extern "C" void *dom_first_element_merctn(void *, void *o, const void *key, int klen, void *ids,
                                          int flags) {
  if (!o)
    return nullptr;
  for (int i = 0; i < member_count(o); i++) {
    void *m = member(o, i);
    void *db = member_db(o, i);
    enter_member(db);
    void *e = dom_row(m)->dm_first_element(db, m, key, klen, ids, flags);
    if (!e)
      continue;
    hold(e);
    void *r = merge_element(o, e, i, flags, false);
    drop(e);
    if (r)
      return r;
  }
  return nullptr;
}

extern "C" void *dom_next_element_merctn(void *, void *o, void *cur, const void *key, int klen,
                                         void *ids, int flags) {
  if (!o || !cur)
    return nullptr;
  void *e = is_merge(cur) ? dom_mer_getreal(cur) : cur;
  if (!e)
    return nullptr;
  int n = member_count(o);
  int j = 0;
  while (j < n && !parent_is(member(o, j), e))
    j++;
  if (j == n)
    return nullptr;
  if (void *r = step_member(o, j, e, key, klen, ids, flags))
    return r;
  for (int k = j + 1; k < n; k++)
    if (void *r = step_member(o, k, nullptr, key, klen, ids, flags))
      return r;
  return nullptr;
}

extern "C" int dom_count_values_mersmp(void *, void *o, int limit) {
  if (!o)
    return 0;
  int count = 0;
  for (int i = 0; i < member_count(o); i++) {
    void *m = member(o, i);
    void *db = member_db(o, i);
    const dom_model_t *row = dom_row(m);
    enter_member(db);
    for (void *e = row->dm_first_element(db, m, nullptr, 0, nullptr, 0); e;) {
      hold(e);
      if (++count == limit && limit) {
        drop(e);
        return count;
      }
      enter_member(db);
      void *next = row->dm_next_element(db, m, e, nullptr, 0, nullptr, 0);
      drop(e);
      e = next;
    }
  }
  return count;
}

extern "C" int dom_has_child_mer(void *o, ddl_node_t *, int) {
  return dom_count_values_mersmp(nullptr, o, 1) > 0;
}
