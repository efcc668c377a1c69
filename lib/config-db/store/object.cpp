// Object header, versioned flags and node access. In a versioned database
// every versioned object (do_version != 0) keeps the history of its flags in
// a version-info record keyed by oid: do_flags hold from do_flags_version on,
// each history record (V, F) says the flags were F from V until the next
// newer stamp. Readers look at the flags as of the process's traverse version.
#include <string.h>

#include <cstddef>

#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "store_internal.h"

using namespace tavix::varnel;

// The object header is fixed at 48 bytes with these offsets, and the two history records at 20 and
// 16 bytes, so reordering or resizing a field fails to compile instead of changing the layout of
// stored objects.
static_assert(sizeof(ddl_object_t) == 48);
static_assert(offsetof(ddl_object_t, do_oid) == 12);
static_assert(offsetof(ddl_object_t, do_flags) == 16);
static_assert(offsetof(ddl_object_t, do_parent) == 24);
static_assert(offsetof(ddl_object_t, do_id) == 28);
static_assert(offsetof(ddl_object_t, do_refcount) == 32);
static_assert(offsetof(ddl_object_t, do_model) == 34);
static_assert(offsetof(ddl_object_t, do_aid) == 35);
static_assert(offsetof(ddl_object_t, do_version) == 36);
static_assert(offsetof(ddl_object_t, do_flags_version) == 40);
static_assert(offsetof(ddl_object_t, do_size) == 44);
static_assert(sizeof(dop_version_info_t) == 20);
static_assert(sizeof(dop_history_t) == 16);

// Flag bit names, ending in a {0, nullptr} row that marks the end of the table.
extern "C" const ddl_flag_row_t ddl_object_flags_names[] = {
    {0x1, "inactive"}, {0x2, "ingroups"}, {0x4, "changed"}, {0, nullptr}};

// The lower bound of object visibility (process-wide, unguarded).
uint32_t tavix::varnel::g_start_version;

namespace {

// The version readers see: flags stamped at or below it are current, and newer stamps send readers
// to the history.
uint32_t g_traverse_version; // process-wide, unguarded

// One slot of a direct-mapped cache from oid to version-info record; the slot is oid & 0x7ff, so
// oids 5 and 2053 share slot 5 and evict each other.
struct CacheEntry {
  dop_version_info_t *record;
  uint32_t oid;
};
CacheEntry g_cache[2048]; // management daemon only

// The cache is used only in the daemon named "vosd", and not while the merge view is on.
bool use_cache() {
  const char *d = ddl_daemon_name_current();
  return d && strcmp(d, "vosd") == 0 && !ddl_get_das_is_merge_view();
}

// An empty tree returns null without a search; the key is the 4-byte oid.
dop_version_info_t *lookup_record(void *db, uint32_t oid) {
  db_header_t *h = db_header(db);
  if (!h || h->dh_version_tree.pr_top == DB_OFFSET_NULL)
    return nullptr;
  return static_cast<dop_version_info_t *>(dbm_patricia_get(&h->dh_version_tree, 4, &oid));
}

// On a miss the lookup result is stored even when it is null, so an absent record stays cached as
// null until the slot is reused or the cache is cleared.
dop_version_info_t *find_record(const ddl_object_t *o) {
  void *db = dop_db(o);
  if (!db)
    return nullptr;
  if (use_cache()) {
    CacheEntry &e = g_cache[o->do_oid & 0x7ff];
    if (e.oid == o->do_oid)
      return e.record;
    e.record = lookup_record(db, o->do_oid);
    e.oid = o->do_oid;
    return e.record;
  }
  return lookup_record(db, o->do_oid);
}

// Rejoins the two 32-bit halves: high 0x1 with low 0x4 gives 0x100000004.
uint64_t hist_flags(const dop_history_t *r) {
  return (uint64_t(r->dh_flags_high) << 32) | r->dh_flags_low;
}

// Pushes (version, flags) in front of the record's history; false when no
// memory is left.
bool push_history(void *db, dop_version_info_t *rec, uint32_t version, uint64_t flags) {
  // The new record points at the old head and becomes the head, so the history stays ordered
  // newest first.
  auto *r = static_cast<dop_history_t *>(dbm_calloc(db, 1, sizeof(dop_history_t)));
  if (!r)
    return false;
  r->dh_next = DB_OFFSET_NULL;
  if (dop_history_t *head = bp<dop_history_t>(rec->dvi_history))
    bp_set(r->dh_next, head);
  r->dh_version = version;
  r->dh_flags_low = uint32_t(flags);
  r->dh_flags_high = uint32_t(flags >> 32);
  bp_set(rec->dvi_history, r);
  return true;
}

// Keeps the whole high word but only the DOF_VERSION_MASK bits of the low word; every other low
// bit starts cleared in the new version.
uint64_t carry(uint64_t flags) {
  return (flags & 0xffffffff00000000ULL) | (uint32_t(flags) & DOF_VERSION_MASK);
}

} // namespace

extern "C" void *dop_db(const void *o) {
  return ddl_db_of_address(o);
}

extern "C" int db_is_versioned(void *db) {
  db_header_t *h = db_header(db);
  return h && (h->dh_kind & DB_KIND_VERSIONED) != 0;
}

// A null object reads as having no flags.
extern "C" uint64_t ddl_object_flags(const void *o) {
  return o ? flags_of(o) : 0;
}
// Versioned objects go through the history path in OR mode; unversioned ones are changed in place.
extern "C" void ddl_object_flags_set(void *o, uint64_t bits) {
  if (obj(o)->do_version)
    dop_set_flags_version(o, bits, 0);
  else
    obj(o)->do_flags |= bits;
}
extern "C" void ddl_object_flags_clear(void *o, uint64_t bits) {
  if (obj(o)->do_version)
    dop_clear_flags_version(o, bits);
  else
    obj(o)->do_flags &= ~bits;
}

// Uses do_flags if they are stamped at or below the traverse version, else the first history entry
// at or below it. With stamp 10, history (7,F7),(3,F3) and traverse 8 this returns F7; with
// traverse 2 it returns 0. StepBudget bounds the walk.
extern "C" uint64_t dop_get_flags_version(const void *p) {
  const ddl_object_t *o = obj(p);
  if (o->do_flags_version <= g_traverse_version)
    return o->do_flags;
  dop_version_info_t *rec = find_record(o);
  if (!rec)
    return 0;
  StepBudget steps(rec, sizeof(dop_history_t));
  for (dop_history_t *r = bp<dop_history_t>(rec->dvi_history); r && steps.step();
       r = bp<dop_history_t>(r->dh_next))
    if (r->dh_version <= g_traverse_version)
      return hist_flags(r);
  return 0;
}

extern "C" int dop_test_flags_version(const void *o, uint64_t mask) {
  return (dop_get_flags_version(o) & mask) != 0;
}

// Within the same version the flags change in place. Otherwise the old (stamp, flags) pair goes to
// the history first; if that fails, nothing changes. Replace mode drops the carried bits.
extern "C" void dop_set_flags_version(void *p, uint64_t bits, int replace) {
  ddl_object_t *o = obj(p);
  uint32_t t = g_traverse_version;
  if (o->do_flags_version == t) {
    o->do_flags = replace ? bits : (o->do_flags | bits);
    return;
  }
  dop_version_info_t *rec = find_record(o);
  if (!rec || !push_history(dop_db(o), rec, o->do_flags_version, o->do_flags))
    return;
  o->do_flags = replace ? bits : (bits | carry(o->do_flags));
  o->do_flags_version = t;
}

// When none of the bits are set there is nothing to clear, so no history entry is made. The
// history keeps only the carried form of the old flags.
extern "C" void dop_clear_flags_version(void *p, uint64_t bits) {
  ddl_object_t *o = obj(p);
  if (!(o->do_flags & bits))
    return;
  uint32_t t = g_traverse_version;
  if (o->do_flags_version == t) {
    o->do_flags &= ~bits;
    return;
  }
  dop_version_info_t *rec = find_record(o);
  if (!rec || !push_history(dop_db(o), rec, o->do_flags_version, carry(o->do_flags)))
    return;
  o->do_flags &= ~bits;
  o->do_flags_version = t;
}

// Stamps with the database's own current version, not the traverse version. An object with no
// flags set is only restamped, with no history entry.
extern "C" void db_changed_object_add(void *p) {
  ddl_object_t *o = obj(p);
  void *db = dop_db(o);
  if (!db_is_versioned(db))
    return;
  uint32_t c = db_header(db)->dh_version;
  if (o->do_flags_version == c)
    return;
  if (o->do_flags == 0) {
    o->do_flags_version = c;
    return;
  }
  dop_version_info_t *rec = find_record(o);
  if (!rec)
    return;
  push_history(db, rec, o->do_flags_version, o->do_flags);
  o->do_flags = carry(o->do_flags);
  o->do_flags_version = c;
}

// Acts only when the current stamp equals version. It restores the newest history entry and frees
// it; with no history the flags reset to 0 at the object's creation version.
extern "C" void dop_rollback_flags_version(void *p, uint32_t version) {
  ddl_object_t *o = obj(p);
  dop_version_info_t *rec = find_record(o);
  if (!rec || o->do_flags_version != version)
    return;
  dop_history_t *r = bp<dop_history_t>(rec->dvi_history);
  if (!r) {
    o->do_flags = 0;
    o->do_flags_version = o->do_version;
    return;
  }
  o->do_flags = hist_flags(r);
  o->do_flags_version = r->dh_version;
  // The head becomes the next entry, or null when the popped entry was the last.
  rec->dvi_history = DB_OFFSET_NULL;
  if (dop_history_t *next = bp<dop_history_t>(r->dh_next))
    bp_set(rec->dvi_history, next);
  dbm_free(dop_db(o), r);
}

// The flags are reset and stamped at do_version before the tree insert, so they stay reset even
// when the insert fails. Returns 1 on allocation or insert failure, with the record freed, and 0
// otherwise.
extern "C" int dop_init_flags_version(void *p) {
  ddl_object_t *o = obj(p);
  void *db = dop_db(o);
  auto *rec = static_cast<dop_version_info_t *>(dbm_calloc(db, 1, sizeof(dop_version_info_t)));
  if (!rec)
    return 1;
  dbm_patricia_node_init_length(&rec->dvi_node, 0);
  rec->dvi_oid = o->do_oid;
  rec->dvi_history = DB_OFFSET_NULL;
  o->do_flags = 0;
  o->do_flags_version = o->do_version;
  if (!dbm_patricia_add(&db_header(db)->dh_version_tree, rec)) {
    tavs_error("db-version-info add failed");
    dbm_free(db, rec);
    return 1;
  }
  return 0;
}

// An unversioned database or an absent record counts as success.
extern "C" int dop_delete_flags_version(void *p) {
  ddl_object_t *o = obj(p);
  void *db = dop_db(o);
  if (!db_is_versioned(db))
    return 0;
  dop_version_info_t *rec = lookup_record(db, o->do_oid);
  if (!rec)
    return 0;
  // Out of the tree first, freed after: a record the tree does not give up
  // stays whole, history and all (a process killed in between leaves
  // storage no reader reaches, never a record whose history was freed).
  if (!dbm_patricia_delete(&db_header(db)->dh_version_tree, rec)) {
    tavs_error("could not delete the version record of object %u", o->do_oid);
    return 1;
  }
  // Empties the cache slot that still points at this record, so find_record cannot hand out freed
  // storage.
  CacheEntry &e = g_cache[o->do_oid & 0x7ff];
  if (e.record == rec)
    e = CacheEntry{nullptr, 0};
  // Frees the history newest first, bounded like the read walk.
  StepBudget steps(rec, sizeof(dop_history_t));
  for (dop_history_t *r = bp<dop_history_t>(rec->dvi_history); r && steps.step();) {
    dop_history_t *next = bp<dop_history_t>(r->dh_next);
    dbm_free(db, r);
    r = next;
  }
  dbm_free(db, rec);
  return 0;
}

// The 4-byte key length matches the oid key that lookup_record searches with.
extern "C" void db_version_info_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_version_tree, 0, 4, 0);
}

// Each setter returns the previous value so the caller can restore it.
extern "C" uint32_t db_set_traverse_version(uint32_t v) {
  uint32_t old = g_traverse_version;
  g_traverse_version = v;
  return old;
}
extern "C" uint32_t db_get_traverse_version(void) {
  return g_traverse_version;
}
extern "C" uint32_t db_set_start_version(uint32_t v) {
  uint32_t old = g_start_version;
  g_start_version = v;
  return old;
}
uint32_t varnel_start_version() {
  return g_start_version;
}

// Needed whenever cached record pointers may have gone stale; a zeroed slot holds oid 0.
extern "C" void eph_clear_version_info_cache(void) {
  memset(g_cache, 0, sizeof g_cache);
}

// Only in vosd, for unversioned objects whose model is not a merge model, is DOF_CHANGED read
// directly; every other case asks varnel_object_changed.
extern "C" int dop_is_changed_version(void *p) {
  ddl_object_t *o = obj(p);
  const char *d = ddl_daemon_name_current();
  bool vosd = d && strcmp(d, "vosd") == 0;
  if (model_is_merge(o->do_model) || o->do_version || !vosd)
    return varnel_object_changed(p);
  return (o->do_flags & DOF_CHANGED) != 0;
}

// Walks from the object up through every parent, returning 1 at the first one with
// DOF_MARK_CHANGED.
extern "C" int dop_is_any_mark_changed(void *p) {
  for (void *o = p; o; o = dom_get_parent(o))
    if (ddl_object_flags(o) & DOF_MARK_CHANGED)
      return 1;
  return 0;
}

// Follows one object reference, so the caller gets the node that holds the definition.
extern "C" ddl_node_t *dop_node_deref(const void *p) {
  if (!p)
    return nullptr;
  ddl_node_t *n = ddl_node_by_id(obj(p)->do_id);
  if (n && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  return n;
}

// A node that still refers onward after dop_node_deref is followed once more. The first child
// whose name matches decides the result: out gets the child even when it is null, and the return
// is 1 only if the child exists.
extern "C" int dop_get_child_by_name(void *p, const char *name, void **out, int options) {
  ddl_node_t *n = dop_node_deref(p);
  if (n && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  if (!n || !name)
    return 0;
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++) {
    if (strcmp(ddl_node_name(c), name) == 0) {
      void *child = dom_get_child(p, c, options);
      if (out)
        *out = child;
      return child != nullptr;
    }
  }
  return 0;
}

extern "C" const char *dop_dnp_has_namespace(const void *p) {
  ddl_node_t *n = dop_node_deref(p);
  INSIST(n != nullptr);
  if (!n)
    return nullptr;
  return dsf_text(n, DSF_NAMESPACE);
}

// True for an object whose parent has no parent of its own, that is a direct child of the root,
// and whose node carries a namespace.
extern "C" int dop_is_top_level_namespace(void *p) {
  void *parent = dom_get_parent(p);
  return parent && !dom_get_parent(parent) && dop_dnp_has_namespace(p) != nullptr;
}
