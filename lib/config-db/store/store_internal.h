// Helpers shared by the object-store sources: based pointers with the
// configuration null, the database lock as an RAII guard, debug categories,
// and the upward calls into the access layer and groups.
#ifndef TAVIX_LIB_CONFIG_DB_STORE_STORE_INTERNAL_H
#define TAVIX_LIB_CONFIG_DB_STORE_STORE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checked_reads.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "model_traits.h"
#include "node_helpers.h"
#include "schema_client.h"
#include "upcalls.h"

namespace tavix::varnel {

// Follows a based pointer of the file: the target is checked to lie inside
// the file, aligned and large enough for a T (one byte for void), and a
// damaged link reads as a null one (reported once per open). Fields in
// process memory resolve unchecked.
template <typename T = void> inline T *bp(const db_offset_t &field) {
  if constexpr (std::is_void_v<T>)
    return dbm_based_checked(&field, DB_OFFSET_NULL, 1, 1);
  else
    return static_cast<T *>(dbm_based_checked(&field, DB_OFFSET_NULL, sizeof(T), alignof(T)));
}
inline void bp_set(db_offset_t &field, const void *target) {
  dbm_based_set(&field, target, DB_OFFSET_NULL);
}

// The steps a walk along a linked list of the file may take: one per record
// of the given size the file can hold (no bound in process memory). A longer
// walk goes round a damaged list, and ends.
class StepBudget {
public:
  StepBudget(const void *in, size_t record) {
    size_t used = dbm_used_size_at(in);
    left_ = used ? used / record + 1 : SIZE_MAX;
  }
  bool step() {
    if (left_ == 0)
      return false;
    left_--;
    return true;
  }

private:
  size_t left_;
};

// Steps through the order ring of a list container (its first-element word
// and each element's next and previous words at the given offsets): each
// step checks the element as a member of the container, of the container's
// element model, whose link back designates the element it came from, and a
// walk ends after as many steps as the file can hold objects. nullptr at the
// end of a broken ring, as at the end of the list.
class RingWalk {
public:
  RingWalk(void *ctn, size_t first_at, size_t next_at, size_t prev_at);
  void *first();
  void *next(void *e);
  void *prev(void *e);

private:
  static db_offset_t &word(void *o, size_t at) {
    return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(o) + at);
  }
  void *element(const db_offset_t &link, void *back, size_t back_at);
  void *ctn_;
  size_t first_at_, next_at_, prev_at_;
  StepBudget steps_; // every element is at least an object header
};

inline ddl_object_t *obj(void *o) {
  return static_cast<ddl_object_t *>(o);
}
inline const ddl_object_t *obj(const void *o) {
  return static_cast<const ddl_object_t *>(o);
}

// Holds the database lock for a scope; a NULL handle holds nothing.
class DbLock {
public:
  explicit DbLock(void *db) : db_(db) { db_lock(db_); }
  ~DbLock() { db_unlock(db_); }
  DbLock(const DbLock &) = delete;
  DbLock &operator=(const DbLock &) = delete;

private:
  void *db_;
};

// For its scope, db_make_ref and db_clear_ref leave the counts of stored
// objects alone (process-local views keep theirs), with the database lock
// held. For walks that only read stored objects (a groups view built to
// harvest notifications): the lock already keeps every object they meet,
// and a count raised in the file would stay raised if the process were
// killed inside the walk (the view's blocks are allocated in the file, each
// allocation a point where a kill may land), keeping an emptied list from
// ever going.
class UncountedWalk {
public:
  explicit UncountedWalk(void *db);
  ~UncountedWalk();
  UncountedWalk(const UncountedWalk &) = delete;
  UncountedWalk &operator=(const UncountedWalk &) = delete;

private:
  DbLock lock_;
};

// A stored object's flags: its version record's when it is versioned
// (ddl_object_flags for a non-null object, without the call).
inline uint64_t flags_of(const void *o) {
  return obj(o)->do_version ? dop_get_flags_version(o) : obj(o)->do_flags;
}
// The schema node of an object.
inline ddl_node_t *node_of(const void *o) {
  return ddl_node_by_id(obj(o)->do_id);
}
// The value type a value of the object is written in: group patterns and
// variables in groups, variables for text values of attributes.
inline int text_type(const void *o, const ddl_node_t *n) {
  uint64_t f = o ? ddl_object_flags(o) : 0;
  if ((f & DOF_INGROUPS) && node_has(n, DNF_IDENTMATCH) && !node_has(n, DNF_ONESET))
    return (f & DOF_TEXT_VALUE) ? TYPE_GLOB_VARIABLE : TYPE_GROUP_GLOB;
  if ((f & DOF_TEXT_VALUE) && (n->dn_model == MODEL_ATTRIB || n->dn_model == MODEL_DYNATT))
    return TYPE_VARIABLE;
  return n->dn_type;
}

inline bool node_is_config(const ddl_node_t *node) {
  return node && ddl_node_flag(node, DNF_CONFIG);
}

// A path of the path table, bound by name (libmoxet is not a load-time
// dependency of this library); fallback resolves under the system root.
std::string path_entry(const char *getter, const char *fallback);

// The value of an attribute object as text (sized by the type's to-length
// converter); false when it has none or cannot be rendered.
bool value_text_string(void *o, ddl_node_t *n, uint32_t flags, std::string *out);

// ---- Changes a killed writer leaves half made ------------------------------
//
// A change that takes several writes in place (a ring link, a value swap) is
// ordered so that every step can run again, and is named for its duration in
// the file's intent record; the next writable open finishes or drops it
// (db_finish_interrupted_change). Objects of a writable file only.

// Where an order ring keeps its words: the container's first-element word,
// each element's next and previous words.
struct RingLinks {
  size_t first, next, prev;
};
// Ordered and multi-identified lists; long-identifier lists.
inline constexpr RingLinks kOrderedRing{64, 64, 68};
inline constexpr RingLinks kLongIdRing{56, 68, 72};

// Links elt into the ring between the elements its own next and previous
// words name (set by the caller before the change is recorded), and makes it
// the first when make_first. Takes elt out again, its next word cleared last.
// Both can run again after a kill at any step and reach the same end.
void ring_link(const RingLinks &r, void *ctn, void *elt, bool make_first);
// Where elt goes in ctn's ring: before or after ref, or at the end without
// one. Sets elt's own next and previous words (no reader reaches elt yet)
// and answers whether elt becomes the first (1) or not (0); -1, with nothing
// written, when a ring word it follows designates no element of the list.
int ring_place(const RingLinks &r, void *ctn, void *elt, void *ref, bool before);
void ring_unlink(const RingLinks &r, void *ctn, void *elt);

// The list steps a finishing repeats, each from any prefix of its writes
// and again after a kill inside it; keyed lists in their key tree, ringed
// ones in their ring. list_take_out: elt out of ctn's tree and ring,
// wherever it stands. list_put_back: elt into ctn's tree and ring next to ref
// (before it when before; at the end without one); a placed elt is taken out
// and placed again, unless placed_ok, when its ring words are trusted and
// only its link is completed. false when the key tree refuses (damaged).
bool list_take_out(void *ctn, void *elt);
bool list_put_back(void *ctn, void *elt, void *ref, bool before, bool placed_ok);
// The objects an intent record names, each checked before it is followed: a
// list container at offset off of the file db; an element of ctn (its ring
// words, when set, designating elements of ctn); any stored object. nullptr
// when the word names no such object inside the file.
void *record_container(void *db, uint32_t off);
void *record_element(void *db, void *ctn, uint32_t off, bool orphan_ok = false);
void *record_object(void *db, uint32_t off);
// The most objects a parent chain of a file climbs before it reaches the
// root: a longer climb goes round a damaged chain.
inline constexpr size_t kMaxDepth = 1024;
// o hangs from the file's root object: each parent word on the way up names
// a sound object in use (with a node of the schema, when one is loaded), and
// the chain ends at the header's root within kMaxDepth steps.
bool hangs_from_root(void *db, void *o);
// Checks the file's intent record against the file before anything is
// written through it: 0 none pending, 1 the record names objects as its
// change leaves them (or is of a kind this build does not know, which is
// dropped unread), -1 it does not (*why names the record, the object and the
// fault). Reads only. named receives the objects the finishing changes.
int check_intent_record(void *db, std::string *why, std::vector<void *> *named);
// The pending intent record, as a refusal names it: its change and words.
std::string intent_record_text(void *db);

// Intent kinds ("ADRO", "RMRO", "RTTA", "VMRO", "NMRO"): an element linked
// into or taken out of a list's key tree and ring (container, element,
// make-first); a value swapped under an object (object, new value, old
// value); an element moved to its place next to another of its list
// (container, element, reference with kMoveBefore in its low bit); an
// element renamed (old element, new element, the child on its way from the
// old to the new, or DB_OFFSET_NULL; the container is the new element's
// parent word, set before the record). Offsets of objects are 8-aligned,
// which leaves the low bits of a word free.
constexpr uint32_t kIntentListAdd = 0x4f524441;
constexpr uint32_t kIntentListRemove = 0x4f524d52;
constexpr uint32_t kIntentValueSwap = 0x41545452;
constexpr uint32_t kIntentListMove = 0x4f524d56;
constexpr uint32_t kIntentRename = 0x4f524d4e;
constexpr uint32_t kMoveBefore = 1;

// Names a change in the intent record for the time of the scope. A record
// already there (a change inside whose steps this one runs) is put back at
// the end, so the outer change stays named once the inner one is done. A
// move or rename record that names the same element already covers the
// inner step (its finishing completes the step from any prefix): the inner
// scope then writes nothing, so that a kill inside the step leaves the outer
// record, not the inner one.
class IntentScope {
public:
  IntentScope(void *db, uint32_t kind, void *a, void *b, uint32_t c);
  ~IntentScope() { end(); }
  // Names the change anew (same scope, same outer record): a rename moving
  // its next child. Nothing when the scope writes nothing.
  void update(uint32_t kind, void *a, void *b, uint32_t c);
  // Ends the scope early (the change is complete, or was given up).
  void end();
  // Ends the scope leaving the record in the file: a step failed half way
  // (a damaged tree), and the next writable open finishes the change after
  // its checks; until then the record keeps what it names from being freed.
  void leave_pending() { db_ = nullptr; }
  // Whether the scope writes the record (not one an outer change covers).
  bool writes() const { return db_ != nullptr; }
  IntentScope(const IntentScope &) = delete;
  IntentScope &operator=(const IntentScope &) = delete;

private:
  void *db_ = nullptr;
  uint32_t outer_kind_ = 0;
  uint32_t outer_[3] = {};
};

// The offset of an object of the mapped file db (to name it in a record).
inline uint32_t file_offset_of(void *db, const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(db));
}

// deletion_records.cpp: ddop_add and ddop_add_all, answering whether they
// wrote to the record set (an object not committed, inactive or out of the
// tree gets no record): a caller that records a deletion before its unlink
// marks a fault point between the two only when there was a write.
bool ddop_record(void *db, void *parent, void *o);
bool ddop_record_all(void *db, void *o);
// The records ddop_remove_group writes for the group an apply-groups value
// v names (its content), without telling the peers: written before v leaves
// its object, so that no kill leaves v gone without them. Whether any was
// written.
bool ddop_record_group(void *db, void *v);

// The blocks of a file's heap in use, as one walk of its block headers meets
// them (dbm_blocks_in_use): whether a record the open reaches (an object, a
// node of a header tree: each a block of its own) is one of them. A header
// an earlier state of the file left inside a free block (a lost write, a
// page put back), which the constant-time dbm_block_live takes, is none of
// them; nor is a record a forged header's block swallowed. Linear to make, a
// binary search per question: for the writable open after an unclean close,
// which walks the file anyway. A heap whose walk fails has none.
class LiveBlocks {
public:
  explicit LiveBlocks(void *db);
  // p is the start of a block in use of at least n bytes.
  bool starts(const void *p, size_t n) const;

private:
  std::vector<std::pair<uintptr_t, uintptr_t>> blocks_; // [start, end), ascending
};

// key_trees.cpp: checks every key tree from the root (a writable open after
// an unclean close, under the lock), and the order ring of every ordered,
// multi-identified and long-identifier list: 0 all sound, 1 some rebuilt
// or recounted (what, in *report), -1 one is unsound and cannot be rebuilt safely (which
// and why, in *report; nothing written). Repairs are written only once
// every tree has passed, and only when apply (without it, 1 says that
// some would be). The objects in skip (nskip of
// them) are passed over with what hangs below them: a pending change's,
// which its record's checks cover until it is finished.
int check_key_trees(void *db, std::string *report, bool apply = true, void *const *skip = nullptr,
                    size_t nskip = 0);
// The key layout an object's model and schema node give the tree at troot
// (what its making laid): false for a model that keeps no tree, or a list
// whose node is unknown.
bool tree_layout(const void *o, uint16_t *key_bytes, uint8_t *key_offset);

// longid.cpp: whether a keyed lookup in its list finds the long-identifier
// element e (an element of a list's ring) by its own identifier, read as the
// lookup reads it and without writing: false when the value its key link (or,
// while the link is unset, its identifier child) designates does not hold the
// whole key, such as a text value with no end inside its attribute. An
// element with no identifier to read is passed: its reads report it.
bool long_key_found(void *e);

// apply_groups_actions.cpp: varnel_rename_apply with the two group counts
// it changes (the old entry's group down by one, the new entry's up by one)
// left to count(user, entry, deleting, owner); every other step of it can
// run again and reach the same end. db_rename and its finishing use it to
// name each count's end in the rename's record before writing it.
using RenameCount = void (*)(void *user, void *entry, bool deleting, void *owner);
void rename_apply_counted(void *db, void *old, void *n, void *parent, RenameCount count,
                          void *user);
// The group an apply-groups entry names ("" for none), its applications as
// counted now, and the count set to target with what ddl_groups_update_
// apply_groups_count writes beside it (the applied word); each can run again.
std::string entry_group(void *entry);
uint16_t groups_apply_count(void *db, const std::string &group);
void groups_apply_count_to(void *db, void *entry, bool deleting, void *owner, uint16_t target);
// apply_groups_records.cpp: the group's count set to count (0 removes its
// record); 0, or 1 when the record could not be made or removed.
int db_groups_apply_set(void *db, const char *name, uint16_t count);

// The rename record's third word while the apply-groups steps of a rename
// run (its children have all moved by then, so the word names none): a
// count's end, target << 4 | step << 1 | 1, step 1 the old entry's group and
// 2 the new one's. An object's offset is 8-aligned and DB_OFFSET_NULL is all
// ones, so the low bit set with the word below 2^20 can name neither, and
// the record keeps its three words.
inline bool rename_count_mark(uint32_t w) {
  return w != DB_OFFSET_NULL && (w & 1) != 0;
}
inline uint32_t rename_count_word(int step, uint16_t target) {
  return uint32_t(target) << 4 | uint32_t(step) << 1 | 1;
}

} // namespace tavix::varnel

// Records and callbacks several store sources share.
extern "C" {
typedef int (*db_traverse_cb)(void *db, void *obj, void *arg);
typedef struct db_user_session db_user_session_t;
}

// Per-object bookkeeping kept in the database's object-info tree, keyed by
// object id.
struct db_object_info_t {
  dbm_patnode_t oi_node;
  uint32_t oi_oid;
  uint32_t oi_time;
  db_offset_t oi_old_value; // previous text of a changed secret, wiped on reuse
  uint8_t oi_reserved[64];
  uint16_t oi_user;
  uint16_t oi_pad;
};
static_assert(sizeof(db_object_info_t) == 92);

// A logical-system record of the database's lr-info tree, keyed by name.
struct db_lr_info_t {
  dbm_patnode_t li_node;
  db_offset_t li_name;
  db_offset_t li_locker; // session holding the logical system's lock
  uint32_t li_flags;
};
static_assert(sizeof(db_lr_info_t) == 24);

// A group named in an apply-groups statement: the database's apply-groups
// tree, keyed by name.
typedef struct db_groups_apply {
  dbm_patnode_t ga_node;
  db_offset_t ga_name;
  uint16_t ga_count; // apply-groups statements naming the group
  uint16_t ga_reserved;
  uint32_t ga_applied; // 1 while the group applies at the root or by inheritance
} db_groups_apply_t;
static_assert(sizeof(db_groups_apply_t) == 24);
static_assert(offsetof(db_groups_apply_t, ga_applied) == 20);

// Functions of one store source that others call, by defining source. Those
// a program may call are in ddl_store.h; calls into the layers above are in
// upcalls.h.
extern "C" {
// apply_groups_actions.cpp
void varnel_rename_apply(void *db, void *old, void *n, void *parent);
// creation.cpp
void db_handle_bookkeeping(void *db);
// Finishes a list change or value swap a killed process left half made (the
// file's intent record names it); writable handles, under the lock. 0 when
// there was none, 1 when one was finished, -1 when the record made no sense
// (cleared, nothing changed).
int db_finish_interrupted_change(void *db);
// deletion_records.cpp
void ddop_proot_init(void *db);
// elements.cpp
int db_child_present(void *db, void *o, ddl_node_t *child, int flag);
// apply_groups_records.cpp
db_groups_apply_t *db_groups_apply_get(void *db, const char *name);
void db_groups_apply_init_tree(void *db);
void db_groups_conditionally_mark_changed(void *db, void *obj);
// lookup.cpp
void *db_get_child_by_name(void *db, void *o, const char *name);
int db_find_path_idents(ddl_node_t *kn, const char **idents, const char *const *path);
// marks.cpp
void db_check_constraint_add_ids(void *db, void *obj);
void db_check_constraint_init_tree(void *db);
db_lr_info_t *db_lr_info(void *db, const char *name, int create);
db_lr_info_t *db_lr_info_create(void *db, const char *name);
int db_lr_info_delete(void *db, const char *name);
db_lr_info_t *db_lr_info_get(void *db, const char *name);
void db_lr_info_init_tree(void *db);
db_object_info_t *db_object_info(void *db, void *obj, int create);
db_object_info_t *db_object_info_create(void *db, void *obj);
db_object_info_t *db_object_info_get(void *db, uint32_t oid);
int db_object_info_delete(void *db, void *obj);
void db_object_info_init_tree(void *db);
void varnel_mark_upward(void *obj);
// master_password.cpp
int db_weak_secret_check(void *db, void *obj, ddl_node_t *node, const void *value, int length);
// protect.cpp
char *db_protect_warn_text(void *db, void *o, ddl_node_t *node, const char *value, char *buf);
void db_update_active_child(void *db, void *obj, void *child);
void ddl_clear_dof_propagate(void *db, void *obj, uint64_t bits);
// services.cpp
int ddl_action_notify(void *db, uintptr_t trace, ddl_node_t *node, void *obj,
                      ddl_node_t *parent_node, uintptr_t ignored, uintptr_t a, uintptr_t b,
                      uint32_t op);
// sessions.cpp
void db_user_info_init_tree(void *db);
uint16_t *db_user_info_ref_set(void *db, int fd);
// structs.cpp
int db_data_get(void *db, void *obj, ddl_node_t *node, char *buf, int size);
int db_data_size(void *db, void *obj, ddl_node_t *node);
// text.cpp
char *db_get_path3(void *db, void *o, ddl_node_t *node, const char *banner, char *buf, int size,
                   int hide, int *shortened);
// traverse.cpp
int db_traverse_object(void *db, void *o, db_traverse_cb cb, void *arg, int flags);
// object_delete.cpp
void dof_update_wild_flags(void *db, void *ctn);
// attributes.cpp: the value swap of a record db_finish_interrupted_change
// found (words as kIntentValueSwap names them); 1 finished, -1 unsound.
int db_finish_value_swap(void *db, const uint32_t words[3]);
// elements.cpp: the same for a rename (words as kIntentRename names them);
// *release: an object to give a count back to once the record is cleared.
int db_finish_rename(void *db, const uint32_t words[3], void **release);
}
uint32_t varnel_start_version();

namespace tavix::varnel {
extern uint32_t g_start_version;      // what varnel_start_version returns
extern ddl_valid_func_t g_valid_func; // what ddl_set_valid_func set (services.cpp)
// ddl_is_valid(NULL, p, 1) with its common case inline, for an unversioned
// object: one flagged invalid or inactive is not valid, and one with an
// active child is, unless a validity function is set. Everything else (no
// active child: the schema node decides; a validity function) is the full
// check's.
inline bool object_valid(const void *p) {
  const ddl_object_t *o = obj(p);
  if (o->do_version == 0) {
    uint64_t f = o->do_flags;
    if (f & (DOF_INVALID | DOF_INACTIVE))
      return false;
    if ((f & DOF_ACTIVE_CHILD) && g_valid_func == nullptr)
      return true;
  }
  return ddl_is_valid(nullptr, const_cast<void *>(p), 1) != 0;
}
// dom_object_visible with its common case inline: an object outside the
// versioning, not deleted, with no lower bound set, is visible when it is
// valid or no validity is asked (the walks of lists ask for it per member).
inline int object_visible(const void *p, int options) {
  const ddl_object_t *o = obj(p);
  if (o->do_version == 0 && g_start_version == 0 && (o->do_flags & DOF_VERSION_DELETED) == 0)
    return (options & DOV_VALID) == 0 || object_valid(p) ? 1 : 0;
  return dom_object_visible(p, options);
}
// The member after member in an element or child tree, in key order, as
// dom_tree_next gives it without a key; inline for the walks of lists.
// The child tree of a container object, or the element tree of a list:
// the root at offset 56 of every model that keeps one.
inline dbm_patroot_t *troot(void *o) {
  return reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(o) + 56);
}
inline bool tree_empty(const dbm_patroot_t *r) {
  return r->pr_top == DB_OFFSET_NULL;
}
// A member taken out of its tree (removal clears its links).
inline bool tree_unlinked(const void *member) {
  const auto *n = static_cast<const dbm_patnode_t *>(member);
  return n->pn_left == DB_OFFSET_NULL || n->pn_right == DB_OFFSET_NULL;
}
inline void *tree_step(void *root, void *member) {
  auto *r = static_cast<dbm_patroot_t *>(root);
  if (tree_empty(r) || member == nullptr || tree_unlinked(member))
    return nullptr;
  return dbm_patricia_find_next(r, member);
}
// The first member of o's element or child tree from m on, in key order,
// that is visible with the options; each is checked as o's child before it
// is read, and a damaged one ends the walk (nullptr).
inline void *first_visible_member(void *o, void *m, int options) {
  for (; member_of(o, m); m = tree_step(troot(o), m))
    if (object_visible(m, options))
      return m;
  return nullptr;
}
} // namespace tavix::varnel

#endif
