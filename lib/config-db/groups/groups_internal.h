// Helpers shared by the sources of the groups layer: the view's fields as
// objects, the reference rule, versioned flag access, the change marks up a
// view chain, the debug lines of the "groups" category, and the internal
// steps one source calls in another (view building, applying named groups,
// identifier matching).
#ifndef TAVIX_LIB_CONFIG_DB_GROUPS_GROUPS_INTERNAL_H
#define TAVIX_LIB_CONFIG_DB_GROUPS_GROUPS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ddl_groups.h"
#include "ddl_store.h"
#include "model_traits.h"
#include "node_helpers.h"
#include "upcalls.h"

// A record of the groups-info tree (in the database file, 24 bytes): the
// tree's key is the name the record points at, with its terminating NUL.
struct db_groups_info_t {
  dbm_patnode_t gi_node; // key length = length of the name + 1
  db_offset_t gi_name;   // copy of the name, allocated in the database
  db_offset_t gi_group;  // the group element, DB_OFFSET_NULL when none
  uint32_t gi_match;     // groups_match_chassis for this chassis and RE
};
static_assert(sizeof(db_groups_info_t) == 24);
static_assert(offsetof(db_groups_info_t, gi_name) == 12);
static_assert(offsetof(db_groups_info_t, gi_group) == 16);
static_assert(offsetof(db_groups_info_t, gi_match) == 20);

namespace tavix::varnel::groups {

// Object flags only the groups layer sets and tests (bits of do_flags; the
// bits the store names, DOF_* in ddl_store.h, are used by those names, and
// ddl_store.h marks these as taken).
constexpr uint64_t kWeakEntry = 0x400;        // bit 10: kept while nothing else stands there
constexpr uint64_t kGrafted = 0x1000;         // bit 12: grafted copy of group content
constexpr uint64_t kGraftedOwn = 0x2000;      // bit 13: grafted, handled as the configuration's own
constexpr uint64_t kLostContent = 0x4000;     // bit 14: content at or below was grafted away
constexpr uint64_t kGroupUsed = 0x8000;       // bit 15: group applied by an expansion
constexpr uint64_t kNoConstraints = 0x400000; // bit 22: in effect, applied without constraints
constexpr uint64_t kTransient = 0x10000000;   // bit 28: passed from group content to views
// None of them may be a bit the store names.
static_assert(((kWeakEntry | kGrafted | kGraftedOwn | kLostContent | kGroupUsed | kNoConstraints |
                kTransient) &
               (DOF_INACTIVE | DOF_INGROUPS | DOF_CHANGED | DOF_HASAPPLY | DOF_ACTIVE_CHILD |
                DOF_MARK_CHANGED | DOF_COMMITTED | DOF_WILDCARD | DOF_PLAIN_ELEMENT | DOF_DEFAULT |
                DOF_WILD_BELOW | DOF_TEXT_VALUE | DOF_IFRANGE | DOF_PROTECTED | DOF_REMOVING |
                DOF_GROUPS_CHANGED | DOF_PGROUPS_VIEW | DOF_INVALID | DOF_VERSION_DELETED |
                DOF_BIT34)) == 0);

// Lookup flags: only active objects.
constexpr int kValidOnly = 1;
// Room of the group list: first size and growth step.
constexpr uint32_t kGroupsStep = 50;
// Views on the path a named group is walked down: 63 slots, the last empty.
constexpr int kPathSlots = 63;
// Longest ancestor chain of an object ddl_groups_create builds views for.
constexpr int kMaxChain = 65;
// Group names after expansion, and identifier texts of one level.
constexpr int kNameSize = 255;
constexpr int kIdentBuffer = 4096;
// A value rendered for matching takes at most this many bytes.
constexpr int kMatchText = 1024;

inline ddl_groups_view_t *view(void *o) {
  return static_cast<ddl_groups_view_t *>(o);
}
inline ddl_object_t *hdr(const void *o) {
  return static_cast<ddl_object_t *>(const_cast<void *>(o));
}
inline int model_of(const void *o) {
  return hdr(o)->do_model;
}
inline bool is_view(const void *o) {
  return o && model_is_groups_view(model_of(o));
}
inline bool is_container(const void *o) {
  return model_is_container(model_of(o));
}
inline bool is_attribute(const void *o) {
  return model_is_attribute(model_of(o));
}
// The object's flags, through the history in a versioned database.
inline uint64_t flags_of(const void *o) {
  return hdr(o)->do_version ? dop_get_flags_version(o) : hdr(o)->do_flags;
}
inline bool has(const void *o, uint64_t bits) {
  return o && (flags_of(o) & bits) != 0;
}
inline void set_flags(void *o, uint64_t bits) {
  ddl_object_flags_set(o, bits);
}
inline ddl_node_t *node_of(const void *o) {
  return o ? ddl_node_by_id(hdr(o)->do_id) : nullptr;
}
inline void *dbp(const ddl_groups_view_t *v) {
  return dg_ptr(v->dg_db);
}
inline ddl_node_t *vnode(const ddl_groups_view_t *v) {
  return static_cast<ddl_node_t *>(dg_ptr(v->dg_node));
}
inline void *dop(const ddl_groups_view_t *v) {
  return dg_ptr(v->dg_dop);
}
inline void *gop(const ddl_groups_view_t *v) {
  return dg_ptr(v->dg_gop);
}
inline ddl_groups_view_t *parent_view(const ddl_groups_view_t *v) {
  return static_cast<ddl_groups_view_t *>(dg_ptr(v->dg_parent));
}
inline const char *name_of(const ddl_node_t *n) {
  return n ? ddl_node_name(n) : "";
}
inline unsigned X(const void *p) {
  return unsigned(uintptr_t(p));
}

// The group list of a view: the dg_groups entries up to dg_ngroups or a NULL
// entry; without the array but with dg_gop, the single entry dg_gop.
struct GroupList {
  const uint32_t *gl_words = nullptr;
  uint32_t gl_count = 0;
  uint32_t gl_single = 0;

  explicit GroupList(const ddl_groups_view_t *v) {
    if (auto *w = static_cast<const uint32_t *>(dg_ptr(v->dg_groups))) {
      gl_words = w;
      while (gl_count < v->dg_ngroups && w[gl_count])
        gl_count++;
    } else if (v->dg_gop) {
      gl_single = v->dg_gop;
      gl_words = &gl_single;
      gl_count = 1;
    }
  }
  GroupList(const GroupList &) = delete;
  uint32_t size() const { return gl_count; }
  void *at(uint32_t i) const { return dg_ptr(gl_words[i]); }
};

bool debug_groups();
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_class(uint32_t cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The reference rule: a pool hold and a reference, except that a real object
// in read-only mode gets the pool hold only. release() is its mirror.
void hold(void *db, void *o);
void release(void *db, void *o);

// Releases the entries of a view's list (up to a NULL entry) and frees it.
void release_list(ddl_groups_view_t *v);

// The first and next element of a container through its model's methods
// (no reference taken).
inline void *first_element(void *db, void *ctn, const void *key, int kl, const void *ids,
                           int flags) {
  const dom_model_t *row = dom_row(ctn);
  return row->dm_first_element
             ? row->dm_first_element(db, ctn, key, kl, const_cast<void *>(ids), flags)
             : nullptr;
}
inline void *next_element(void *db, void *ctn, void *prev, const void *key, int kl, const void *ids,
                          int flags) {
  const dom_model_t *row = dom_row(ctn);
  return row->dm_next_element
             ? row->dm_next_element(db, ctn, prev, key, kl, const_cast<void *>(ids), flags)
             : nullptr;
}

// Marks o changed up its chain (versioned: every ancestor is recorded).
void mark_changed(void *o);
// Sets bits on o and its ancestors up to the first that has them.
void set_up(void *o, uint64_t bits);

// The child node named name of a node (through the object-reference rule).
ddl_node_t *child_named(ddl_node_t *node, const char *name);
// The configuration root's "groups" node, or NULL.
ddl_node_t *groups_node();

// Makes room for two more entries in the view's list; false after the trace.
bool make_room(ddl_groups_view_t *v);

// Runs the nested application of named groups with a bound on its depth.
struct NestGuard {
  NestGuard();
  ~NestGuard();
  NestGuard(const NestGuard &) = delete;
  bool ok() const;
};

// Removes the groups-info record that names the group element e (info_tree.cpp).
void groups_info_forget(void *db, void *e);

// One expansion of the groups of a database (db_expand_groups) adds the
// check-constraint ids of each applied group once: the ids are schema node
// ids of the group's content, which only shrinks while the expansion grafts
// it into the configuration, so applying the same group again (once per
// interface, say) adds nothing and walking its content again only costs.
// The scope lives on the expanding thread for the length of the expansion.
class ConstraintScope {
public:
  ConstraintScope();
  ~ConstraintScope();
  ConstraintScope(const ConstraintScope &) = delete;
  ConstraintScope &operator=(const ConstraintScope &) = delete;
  // db_check_constraint_apply_group (db, value), unless the group value
  // names had its ids added in the current expansion already.
  static void apply_group(void *db, void *value);

private:
  struct Seen;
  Seen *seen_;
  ConstraintScope *outer_;
};

} // namespace tavix::varnel::groups

// Internal steps of the groups layer (C names, as the rest of the library).
extern "C" {
ddl_groups_view_t *ddl_groups_make(void *db, ddl_groups_view_t *parent, void *obj, ddl_node_t *node,
                                   int model, int flags);
void *ddl_groups_finish(ddl_groups_view_t *v);
uint32_t ddl_groups_add_group_object(void *db, ddl_groups_view_t *v, void *obj, void **except);
int ddl_groups_model(int model);

uint32_t ddl_groups_add_inherit_groups(void *db, ddl_groups_view_t *v, void *obj, ddl_node_t *node,
                                       uint32_t position, void **except);
uint32_t ddl_groups_add_one_group(void *db, ddl_groups_view_t *v, void *obj, ddl_node_t *node,
                                  void *value, uint32_t position, void **except);
uint32_t ddl_grousp_add_one_group(void *db, ddl_groups_view_t *v, const char *name,
                                  uint32_t position, void **except, void *value);
uint32_t ddl_groups_add_recursively(void *db, ddl_groups_view_t *v, void *obj, int descended,
                                    ddl_groups_view_t **path, uint32_t position, void **except);

int dg_is_new(void *db, ddl_groups_view_t *cv, int cursor, void *elt, int flags);
int dg_match_idents(void *x, ddl_node_t *node, void *obj, const char **idents, int *wild);
int dg_value_to_string(void *obj, ddl_node_t *node, char *buf, int size);
const ddl_type_info_t *dg_type_info(ddl_node_t *node, uint32_t flags);

int ddl_groups_force(void *db, ddl_groups_view_t *v, int position, void *obj, int flags, int keep);
ddl_node_t *ddl_dop_has_choice(void *obj, ddl_node_t *node, int flags);
ddl_node_t *ddl_groups_lookup_node(ddl_node_t *parent, ddl_node_t *node);

// The group element of that name in the "groups" container (found by key, no
// reference taken), or NULL (also when groups is not a container).
void *dg_find_group_element(void *db, void *groups, const char *name);

// The active-child mark (info_tree.cpp); grafting is in ddl_groups.h.
void dg_update_active_child(void *db, void *obj, void *child);
void dof_clear_active_child(void *db, void *obj);
void *db_find_child(void *db, void *parent, void *other);

// Counts an arena allocation other than a view.
void ddl_groups_arena_allocated(void);
// Reads of a groups-info record (its layout is the groups-info tree's).
void *db_groups_info_group(void *info);
int db_groups_info_match(void *info);
}

#endif
