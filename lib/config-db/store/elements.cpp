// Editing existing statements: moving elements of ordered lists, renaming
// and copying elements, copying subtrees, activating and deactivating, and
// small queries. The invariants of creation and deletion hold: flags and
// change marks, presence maps and active-child flags, deletion records for
// what disappears, protection and the client's diff maps.
#include <string.h>

#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

bool is_list(ddl_node_t *n) {
  return node_has(eff(n), DNF_LIST);
}
bool is_protected(void *o) {
  return (ddl_object_flags(o) & DOF_PROTECTED) || db_is_anyparent_protected(o);
}
void presence(void *o, unsigned aid, bool set) {
  int m = obj(o)->do_model;
  if (aid >= 64 || dom_is_container_model(m) || m == MODEL_ATTRIB || m == MODEL_DYNATT)
    return;
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + 48);
  if (set)
    map[aid / 32] |= 1u << (aid % 32);
  else
    map[aid / 32] &= ~(1u << (aid % 32));
}
void propagate(void *o, uint64_t f) {
  ddl_object_flags_set(o, f);
  for (void *p = dom_get_parent(o); p && !(ddl_object_flags(p) & f); p = dom_get_parent(p))
    ddl_object_flags_set(p, f);
}
const char *first_text(const char *const *t) {
  for (int i = 0; i < kMaxIdents; i++)
    if (t[i])
      return t[i];
  return "<null>";
}

bool make_key(ddl_node_t *node, const char *const *idents, uint32_t flags,
              std::vector<uint8_t> *key, const char *who) {
  char msg[1024] = "";
  uint32_t f = flags;
  int size = 0;
  if (dom_make_key(node, idents, &f, nullptr, &size, msg, sizeof msg) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("%s: dom_make_key failed", who);
    if (msg[0])
      tavs_error("%s", msg);
    return false;
  }
  if (size > kMaxKey && node->dn_model != MODEL_LNGCTN) {
    tavs_error("key value is too long (%zu). Maximum supported length is (%u)", size_t(size),
               unsigned(kMaxKey));
    return false;
  }
  key->assign(size_t((size + 7) & ~7) + 8, 0);
  int cap = int(key->size());
  f = flags;
  if (dom_make_key(node, idents, &f, key->data(), &cap, msg, sizeof msg) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("%s: dom_make_key failed again", who);
    return false;
  }
  key->resize(size_t(size));
  return true;
}

// Moves elt next to ref (before it when before). The move is named in the
// intent record from before its first write to after its last, and the
// list's own removal and add under it write no record of their own: a kill
// at any step leaves the move's record, whose finishing puts the element at
// its new place (db_finish_interrupted_change), and the record keeps the
// element from being freed as unreachable meanwhile. The element keeps its
// parent word throughout: an ordered walk stops at an element without one.
int move(void *db, void *ctn, void *elt, void *ref, ddl_node_t *node, int before) {
  const dom_model_t *r = dom_row(ctn);
  // An element of an earlier version stays, flagged deleted, for readers of
  // that version, and a copy takes its place (the removal keeps it when the
  // versions differ). The copy is made and given its parent before the
  // element leaves the list, and the record names the copy: when the file
  // cannot grow, the list is left as it was, and a kill after the element
  // is flagged leaves the copy to be put in its place. Only a kill between
  // the record and the flag leaves both visible until the next change.
  db_header_t *h = db_header(db);
  uint32_t version = h ? h->dh_version : 0;
  void *fresh = nullptr;
  if (version != obj(elt)->do_version) {
    fresh = db_object_copy(db, nullptr, elt, node, nullptr, nullptr);
    if (!fresh)
      return 1;
    bp_set(obj(fresh)->do_parent, ctn); // no reader reaches it yet
  }
  void *moving = fresh ? fresh : elt;
  uint32_t at = ref ? file_offset_of(db, ref) : DB_OFFSET_NULL;
  IntentScope intent(db, kIntentListMove, ctn, moving, at | (before ? kMoveBefore : 0));
  if (dbm_fault_hook)
    dbm_fault_hook("move.recorded");
  if (r->dm_remove_element(db, ctn, elt, node, 0) != 0) {
    // A removal that fails writes nothing: the element stays where it was.
    intent.end();
    if (fresh)
      db_clear_ref(db, fresh, 0);
    return 1;
  }
  db_update_active_child(db, ctn, nullptr);
  if (dbm_fault_hook)
    dbm_fault_hook("move.removed");
  if (r->dm_add_element(db, ctn, moving, node, ref, before) != 0) {
    // In no list now: the record keeps it, and the next writable open puts
    // it in its place once it has checked the list's key tree.
    intent.leave_pending();
    tavs_error("could not move the statement; the next open of the database completes the move");
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_insert: dom_add_element failed");
    return 1;
  }
  if (dbm_fault_hook)
    dbm_fault_hook("move.added");
  db_update_active_child(db, ctn, moving);
  ddl_object_changed(db, moving);
  return 0;
}

void *list_container(void *parent, ddl_node_t *node) {
  void *ctn = dom_get_child(parent, node, 0);
  if (!ctn || !dom_is_container_model(obj(ctn)->do_model)) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("database error: invalid container");
    tavs_error("insertion point not found");
    return nullptr;
  }
  return ctn;
}

// In a versioned database a removal keeps what an earlier version made (the
// lists' removals decide by the same test): the object stays in its tree for
// readers of that version, flagged deleted as of the current one.
bool kept_on_removal(void *db, void *o) {
  db_header_t *h = db_header(db);
  return (h ? h->dh_version : 0) != obj(o)->do_version;
}
// Deleted as of the newest version: the object's own flag word is the
// newest one.
bool deleted_now(void *o) {
  return (obj(o)->do_flags & DOF_VERSION_DELETED) != 0;
}

// A rename leaves old's child c of an earlier version in old's tree, for
// that version's readers, and flags it deleted as of this one, its deletion
// record first as in every removal; the new element holds a copy of it. The
// removal's count for the kept child is given back at once: old's tree
// still holds it by its link. A kill between leaves one count too many, on
// an object kept anyway.
void keep_child(void *db, void *old, void *c) {
  db_set_deleted(db, c);
  ddop_add(db, old, c);
  dom_row(old)->dm_remove_child(db, old, c); // a kept child only gets its flag
  db_clear_ref(db, c, 1);
}

// Whether n holds a child of attribute id aid: the copy the rename gave it
// of a kept child (n is of the current version, so every child it holds is).
bool holds_child(void *n, uint8_t aid) {
  void *m = dom_tree_match(troot(n), &aid, 1);
  return member_of(n, m) && obj(m)->do_aid == aid;
}

// Flags of a versioned file are read and written as of its current version
// while a rename is finished: the open runs before any caller names the
// version it reads.
class AtCurrentVersion {
public:
  explicit AtCurrentVersion(void *db) : saved_(db_get_traverse_version()) {
    if (db_header_t *h = db_header(db); h && h->dh_version != 0)
      db_set_traverse_version(h->dh_version);
  }
  ~AtCurrentVersion() { db_set_traverse_version(saved_); }
  AtCurrentVersion(const AtCurrentVersion &) = delete;
  AtCurrentVersion &operator=(const AtCurrentVersion &) = delete;

private:
  uint32_t saved_;
};

// The two group counts of an apply-groups rename, each named in the
// rename's record (rename_count_word) before it is written and set outright
// to the end so named: a finishing that finds a step's word sets that count
// to the same end, and one that finds the second step's skips the first. A
// record without such a word was left before the first count: both are yet
// to change. (A count moves by one from what it is, so the step could not
// run again without the word.)
struct RenameCounts {
  void *db;
  uint32_t old_word, new_word; // the record's first two words
  uint32_t found;              // the word the finishing found, or DB_OFFSET_NULL
};

void rename_count(void *user, void *entry, bool deleting, void *owner) {
  auto *rc = static_cast<RenameCounts *>(user);
  std::string group = entry_group(entry);
  if (group.empty())
    return;
  int step = deleting ? 1 : 2;
  int found_step = rename_count_mark(rc->found) ? int((rc->found >> 1) & 7) : 0;
  if (found_step > step)
    return; // done before the kill
  uint16_t target;
  if (found_step == step) {
    target = uint16_t(rc->found >> 4);
  } else {
    uint16_t now = groups_apply_count(rc->db, group);
    target = deleting ? uint16_t(now >= 2 ? now - 1 : 0) : uint16_t(now == 0xFFFF ? now : now + 1);
  }
  dbm_intent_set(rc->db, kIntentRename, rc->old_word, rc->new_word,
                 rename_count_word(step, target));
  if (dbm_fault_hook)
    dbm_fault_hook("rename.count.named");
  groups_apply_count_to(rc->db, entry, deleting, owner, target);
}

bool is_apply_entry(void *o) {
  ddl_node_t *n = node_of(o);
  return n && strcmp(ddl_node_name(n), "apply-groups") == 0;
}

} // namespace

extern "C" int db_insert(void *db, void *parent, void *elt, ddl_node_t *node,
                         const char *const *idents, int before, uint32_t flags) {
  return c_boundary<int>(1, [&]() -> int {
    if (elt && is_protected(elt)) {
      db_emit_protect_warn(db, nullptr, elt, nullptr, nullptr, nullptr, "inserted");
      return 0;
    }
    if (!is_list(node)) {
      tavs_error("not a list");
      return 1;
    }
    if (!elt) {
      tavs_error("no insertion statement");
      return 1;
    }
    const char *canon[kMaxIdents];
    char scratch[1024];
    if (!db_check_idents(eff(node), canon, idents, scratch, sizeof scratch, flags))
      return 0;
    DbLock lock(db);
    void *ctn = list_container(parent, node);
    if (!ctn)
      return 1;
    std::vector<uint8_t> key;
    if (!make_key(node, canon, flags, &key, "db_insert"))
      return 1;
    void *ref = dom_row(ctn)->dm_first_element(db, ctn, key.data(), int(key.size()), nullptr, 0);
    if (ref && is_protected(ref)) {
      db_emit_protect_warn(db, nullptr, ref, nullptr, nullptr, nullptr, "inserted");
      return 0;
    }
    if (ref == elt) {
      tavs_error("cannot insert statement %s itself", before ? "before" : "after");
      return 0;
    }
    if (!ref) {
      tavs_error("insertion point not found");
      return 0;
    }
    return move(db, ctn, elt, ref, node, before);
  });
}

extern "C" int db_insert_next_to(void *db, void *parent, void *elt, void *next_to, ddl_node_t *node,
                                 int before) {
  if (!is_list(node)) {
    tavs_error("not a list");
    return 1;
  }
  if (!elt) {
    tavs_error("no insertion statement");
    return 1;
  }
  DbLock lock(db);
  void *ctn = list_container(parent, node);
  if (!ctn)
    return 1;
  if (next_to == elt) {
    tavs_error("cannot insert statement %s itself", before ? "before" : "after");
    return 0;
  }
  const dom_model_t *r = dom_row(ctn);
  if (!next_to) {
    next_to = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0);
    if (!before)
      for (void *e = next_to; e; e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0))
        next_to = e;
    if (!next_to || next_to == elt)
      return 0;
  }
  return move(db, ctn, elt, next_to, node, before);
}

extern "C" void db_subtree_mark_changed(void *db, void *o) {
  for (void *c = db_first_element(db, o, nullptr, 0, 0); c;) {
    if (!(ddl_object_flags(c) & DOF_CHANGED))
      ddl_object_flags_set(c, DOF_CHANGED);
    ddl_object_flags_clear(c, DOF_COMMITTED);
    db_subtree_mark_changed(db, c);
    void *n = db_next_element(db, o, c, nullptr, 0, 0);
    db_clear_ref(db, c, 1);
    c = n;
  }
}

extern "C" void *db_rename(void *db, void *parent, void *old, ddl_node_t *node,
                           const char *const *idents, uint32_t flags) {
  return c_boundary<void *>(nullptr, [&]() -> void * {
    if (!is_list(node)) {
      tavs_error("not a list");
      return nullptr;
    }
    const char *canon[kMaxIdents];
    char scratch[1024];
    if (!db_check_idents(eff(node), canon, idents, scratch, sizeof scratch, flags))
      return nullptr;
    if (is_protected(old)) {
      db_emit_protect_warn(db, nullptr, old, nullptr, nullptr, nullptr, "renamed");
      return old;
    }
    DbLock lock(db);
    void *ctn =
        dom_is_container_model(obj(parent)->do_model) ? parent : dom_get_child(parent, node, 0);
    if (!ctn)
      return nullptr;
    const dom_model_t *cr = dom_row(ctn);
    std::vector<uint8_t> key;
    if (!make_key(node, canon, flags, &key, "db_rename"))
      return nullptr;
    if (void *ex = db_first_element(db, ctn, key.data(), int(key.size()), 0)) {
      tavs_dbgout("db_rename %p/%s %s exists", ex, ddl_node_name(node), first_text(canon));
      tavs_error("target statement '%s' already exists", first_text(canon));
      db_clear_ref(db, ex, 1);
      return nullptr;
    }
    void *n = dom_make_object(db, node, key.data(), int(key.size()), 1, int(flags));
    if (!n) {
      if (ddl_debug & kDebugDbase)
        tavs_dbgout("db_rename: dbm alloc fails for %p/%s %zu", static_cast<void *>(node),
                    ddl_node_name(node), key.size());
      return nullptr;
    }
    db_check_constraint_add_id(db, node->dn_id);
    ddl_node_t *en = eff(node);
    int i = 0;
    for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name && i < kMaxIdents; c++, i++) {
      if (!node_has(c, DNF_IDENTMATCH) || !canon[i])
        continue;
      if (db_attr_set(db, n, c, canon[i], nullptr, flags, 0) != 0) {
        if (ddl_debug & kDebugDbase)
          tavs_dbgout("set of attribute failed: %s: %s", ddl_node_name(c), canon[i]);
        db_clear_ref(db, n, 0);
        return nullptr;
      }
      if (en->dn_nidents == 1)
        break;
    }
    // Children of an earlier version stay in the old element for their
    // readers, and the new one gets copies of them (as a move of such an
    // element copies it). The copies are made here, whole, while nothing
    // links the new element: a kill leaves them unreachable (the reclaim's),
    // a failure frees them with it, and every step under the record below
    // only flags the kept children.
    for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name; c++) {
      if (node_has(c, DNF_IDENTMATCH))
        continue;
      void *child = dom_get_child(old, c, 0);
      if (child && kept_on_removal(db, child) &&
          !db_object_copy(db, n, child, c, nullptr, nullptr)) {
        db_clear_ref(db, n, 0);
        return nullptr;
      }
    }
    // What marks the new element alone is set before anything links it.
    uint64_t of = ddl_object_flags(old);
    if (of & DOF_HASAPPLY)
      ddl_object_flags_set(n, DOF_HASAPPLY);
    ddl_object_flags_set(n, DOF_MARK_CHANGED);
    if (flags & DTF_GROUPS) {
      ddl_object_flags_set(n, DOF_INGROUPS);
      int j = 0;
      for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name && j < kMaxIdents; c++, j++)
        if (node_has(c, DNF_IDENTMATCH) && canon[j] && ddl_groups_is_wildcard(canon[j])) {
          ddl_object_flags_set(n, DOF_WILDCARD);
          break;
        }
    }
    if (flags & DTF_VARIABLE)
      ddl_object_flags_set(n, DOF_TEXT_VALUE);
    if (flags & DTF_IFRANGE_NAME)
      ddl_object_flags_set(n, DOF_IFRANGE);
    // An apply-groups entry's group records go before the rename's first
    // write, as every removal's records do: the next writable open finishes
    // a rename killed from here on without the apply-groups steps at its
    // end, and records beside a group still applied read as set again.
    bool applies = strcmp(ddl_node_name(node_of(old)), "apply-groups") == 0;
    if (applies && ddop_record_group(db, old) && dbm_fault_hook)
      dbm_fault_hook("rename.group.recorded");
    // The rename is named in the intent record from its first write to its
    // last (its finishing is db_finish_rename), in an order whose every
    // prefix keeps each child and the element reachable: the new element goes
    // into the list right after the old one first, then each child moves
    // (out of the old element's tree, its parent word, into the new one's;
    // one of an earlier version stays, flagged deleted, its copy already in
    // the new element), the comment follows, and the old element leaves the
    // list last (in a versioned file, one of an earlier version stays in it,
    // flagged deleted). The record names the child on its way; the container
    // is the new element's parent word.
    bp_set(obj(n)->do_parent, ctn);
    IntentScope intent(db, kIntentRename, old, n, DB_OFFSET_NULL);
    if (dbm_fault_hook)
      dbm_fault_hook("rename.recorded");
    if (cr->dm_add_element(db, ctn, n, node, old, 0) != 0) {
      intent.end();
      if (ddl_debug & kDebugDbase)
        tavs_dbgout("db_rename: dom_add_element failed");
      obj(n)->do_parent = DB_OFFSET_NULL;
      db_clear_ref(db, n, 0);
      return nullptr;
    }
    db_update_active_child(db, ctn, n);
    if (dbm_fault_hook)
      dbm_fault_hook("rename.linked");
    ddop_add_all(db, old);
    for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name; c++) {
      if (node_has(c, DNF_IDENTMATCH))
        continue;
      void *child = dom_get_child(old, c, 0);
      if (!child)
        continue;
      intent.update(kIntentRename, old, n, file_offset_of(db, child));
      if (dbm_fault_hook)
        dbm_fault_hook("rename.child");
      if (kept_on_removal(db, child)) {
        keep_child(db, old, child);
        if (dbm_fault_hook)
          dbm_fault_hook("rename.child.kept");
        continue;
      }
      db_set_deleted(db, child);
      // Its record, like every removal's, before it leaves the old element
      // (written with the old element's above: no new write to mark here).
      ddop_add(db, old, child);
      if (dom_row(old)->dm_remove_child(db, old, child) != 0) {
        // Nothing moved: both names stay until the next writable open
        // finishes the rename.
        intent.leave_pending();
        tavs_error("could not rename the statement; the next open of the database completes it");
        return nullptr;
      }
      presence(old, c->dn_aid, false);
      db_update_active_child(db, old, nullptr);
      if (dbm_fault_hook)
        dbm_fault_hook("rename.child.out");
      bp_set(obj(child)->do_parent, n);
      if (dbm_fault_hook)
        dbm_fault_hook("rename.child.parent");
      if (dom_row(n)->dm_add_child(db, n, child) != 0) {
        intent.leave_pending(); // the record keeps the child
        tavs_error("could not rename the statement; the next open of the database completes it");
        return nullptr;
      }
      presence(n, c->dn_aid, true);
      db_update_active_child(db, n, child);
      if (dbm_fault_hook)
        dbm_fault_hook("rename.child.in");
    }
    intent.update(kIntentRename, old, n, DB_OFFSET_NULL);
    db_subtree_mark_changed(db, n);
    if (const char *cm = db_comment(db, old)) {
      std::string text = cm;
      if (dbm_fault_hook)
        dbm_fault_hook("rename.children");
      if (db_comment_add(db, ctn, n, text.c_str()) != 0 && (ddl_debug & kDebugDbase))
        tavs_dbgout("db_rename: add new comment failed");
      if (dbm_fault_hook)
        dbm_fault_hook("rename.comment");
      if (db_comment_delete(db, old) != 0 && (ddl_debug & kDebugDbase))
        tavs_dbgout("db_rename: delete old comment failed");
    }
    db_set_deleted(db, old);
    ddl_groups_set_changed_by_object(db, old);
    if (dbm_fault_hook)
      dbm_fault_hook("rename.unlinking");
    if (cr->dm_remove_element(db, ctn, old, node, 1) != 0) {
      intent.leave_pending();
      tavs_error("could not rename the statement; the next open of the database completes it");
      return nullptr;
    }
    db_update_active_child(db, ctn, n);
    if (dbm_fault_hook)
      dbm_fault_hook("rename.unlinked");
    varnel_mark_upward(ctn);
    if ((flags & DTF_IFRANGE_NAME) && is_ifrange_allowed_interface_container(ctn))
      propagate(n, 0x2000000);
    if (of & DOF_INACTIVE)
      db_set_active(db, n, 0);
    if (of & DOF_REMOVING)
      propagate(n, DOF_REMOVING);
    // The old element's parent word says it still holds the list's count,
    // which it gives back once the record is gone (a finishing gives it back
    // itself while the word is set, and clears it first). An apply-groups
    // entry's steps and the list's wildcard flags come before the record
    // goes, so that a finishing redoes them: each runs again to the same end
    // but the group counts, which the record names (rename_count). The word
    // is cleared before them, as the steps have always found it (a kill
    // there leaves the old element to the reclaim of a later open).
    if (applies) {
      if (!(ddl_object_flags(old) & DOF_VERSION_DELETED))
        obj(old)->do_parent = DB_OFFSET_NULL;
      RenameCounts rc{db, file_offset_of(db, old), file_offset_of(db, n), DB_OFFSET_NULL};
      if (intent.writes())
        rename_apply_counted(db, old, n, parent, rename_count, &rc);
      else
        varnel_rename_apply(db, old, n, parent);
    }
    dof_update_wild_flags(db, ctn);
    intent.end();
    if (!(ddl_object_flags(old) & DOF_VERSION_DELETED))
      obj(old)->do_parent = DB_OFFSET_NULL;
    db_clear_ref(db, old, 0);
    db_handle_bookkeeping(db);
    return n;
  });
}

// Finishes a rename (old element, new element, child on its way) from any
// prefix of db_rename's steps, each repeated from where it stopped: the new
// element in the list right after the old one, every child of the old one
// but its identifiers moved into it (the one on its way first), the comment,
// the old element out of the list (with its deletion records), the old one's
// inactive mark. *release: the old element, to give back the list's count
// once the record is cleared (a kill while it is freed then leaves nothing
// the record names); a count the killed writer held keeps it allocated and
// unreachable, for the reclaim of a later open after a crash. Then what
// db_rename does under its record after the list's steps: an apply-groups
// entry's steps, its group counts from the step the record's third word
// names (rename_count), and the list's wildcard flags.
// In a versioned file the old element and its children of an earlier
// version stay where they are, flagged deleted as of the current version
// (the new element got its copies of those children before the record); a
// record whose new element lacks such a copy is not db_rename's and is not
// finished.
extern "C" int db_finish_rename(void *db, const uint32_t w[3], void **release) {
  *release = nullptr;
  AtCurrentVersion at_current(db);
  void *probe = record_object(db, w[1]);
  void *ctn = probe ? record_container(db, obj(probe)->do_parent) : nullptr;
  void *n = ctn ? record_element(db, ctn, w[1]) : nullptr;
  void *old = ctn ? record_element(db, ctn, w[0], true) : nullptr;
  if (!n || !old || n == old)
    return -1;
  if (!list_put_back(ctn, n, old, false, true))
    return -1;
  db_update_active_child(db, ctn, n);
  bool holds = obj(old)->do_parent != DB_OFFSET_NULL;
  if (holds)
    ddop_add_all(db, old);
  // The children to move: the one on its way, then the old element's (read
  // before any moves: each move changes the tree).
  std::vector<void *> kids;
  bool counting = rename_count_mark(w[2]); // in the apply-groups steps
  if (void *c = w[2] != DB_OFFSET_NULL && !counting ? record_object(db, w[2]) : nullptr)
    kids.push_back(c);
  size_t walked = 0, limit = dbm_size(db) / sizeof(ddl_object_t);
  for (void *m = dom_tree_match(troot(old), nullptr, 0);
       m && record_object(db, file_offset_of(db, m)); m = dom_tree_next(troot(old), m, 0)) {
    ddl_node_t *cn = node_of(m);
    // Kept children deleted before (or by this rename) stay as they are.
    if (m != (kids.empty() ? nullptr : kids[0]) && !(cn && node_has(cn, DNF_IDENTMATCH)) &&
        !(kept_on_removal(db, m) && deleted_now(m)))
      kids.push_back(m);
    if (kids.size() > 256 || ++walked > limit)
      return -1; // one child per attribute id: a longer walk goes round a damaged tree
  }
  for (void *c : kids)
    if (kept_on_removal(db, c) && !deleted_now(c) &&
        (!dbm_patricia_member(troot(old), c) || !holds_child(n, obj(c)->do_aid)))
      return -1;
  for (void *c : kids) {
    unsigned aid = obj(c)->do_aid;
    if (w[2] != file_offset_of(db, c))
      dbm_intent_set(db, kIntentRename, w[0], w[1], file_offset_of(db, c));
    if (kept_on_removal(db, c)) {
      if (!deleted_now(c)) {
        keep_child(db, old, c);
        if (dbm_fault_hook)
          dbm_fault_hook("finish.child.kept");
      }
      continue;
    }
    if (dbm_patricia_member(troot(old), c)) {
      ddop_add(db, old, c);
      if (!dbm_patricia_delete(troot(old), c))
        return -1;
      presence(old, aid, false);
      if (dbm_fault_hook)
        dbm_fault_hook("finish.child.out");
    }
    if (obj(c)->do_parent != file_offset_of(db, n)) {
      bp_set(obj(c)->do_parent, n);
      if (dbm_fault_hook)
        dbm_fault_hook("finish.child.parent");
    }
    if (!dbm_patricia_member(troot(n), c)) {
      if (!dbm_patricia_add(troot(n), c))
        return -1;
      if (dbm_fault_hook)
        dbm_fault_hook("finish.child.in");
    }
    presence(n, aid, true);
    db_update_active_child(db, n, c);
  }
  if (const char *cm = db_comment(db, old)) {
    std::string text = cm;
    if (!db_comment(db, n)) {
      db_comment_add(db, ctn, n, text.c_str());
      if (dbm_fault_hook)
        dbm_fault_hook("finish.comment");
    }
    db_comment_delete(db, old);
  }
  if (holds)
    ddop_add(db, ctn, old);
  // An old element of an earlier version stays in the list, flagged as
  // db_rename's removal flags it. The count that removal takes stays with
  // it (one more than db_rename leaves on an object kept anyway): given
  // back after the record, it would be released as of no version.
  bool kept = kept_on_removal(db, old);
  if (kept && !deleted_now(old) &&
      dom_row(ctn)->dm_remove_element(db, ctn, old, node_of(old), 0) != 0)
    return -1;
  if (!kept && !list_take_out(ctn, old))
    return -1;
  if ((ddl_object_flags(old) & DOF_INACTIVE) && !(ddl_object_flags(n) & DOF_INACTIVE))
    ddl_object_flags_set(n, DOF_INACTIVE);
  db_update_active_child(db, ctn, n);
  ddl_object_changed(nullptr, n);
  if (holds && !kept) {
    obj(old)->do_parent = DB_OFFSET_NULL;
    *release = old;
  }
  // What db_rename does after the list's steps, under the record: an
  // apply-groups entry's steps (each count from the step the record names)
  // and the list's wildcard flags.
  if (is_apply_entry(old)) {
    RenameCounts rc{db, w[0], w[1], counting ? w[2] : DB_OFFSET_NULL};
    rename_apply_counted(db, old, n, dom_get_parent(ctn), rename_count, &rc);
  }
  dof_update_wild_flags(db, ctn);
  return 1;
}

extern "C" void *db_object_copy(void *db, void *parent, void *src, ddl_node_t *node,
                                db_accept_cb cb, void *arg) {
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_object_copy: dbmp %p, parent %p, dop %p, dnp %p", db, parent, src,
                static_cast<void *>(node));
  if (cb && (node->dn_action_mask & ACT_ACCEPTABLE) && parent) {
    ddl_action_call_t call;
    memset(&call, 0, sizeof call);
    char path[1024];
    db_get_path2(nullptr, parent, nullptr, "", path, sizeof path, 0);
    call.ac_w8[0] = reinterpret_cast<uintptr_t>(parent);
    call.ac_w8[1] = reinterpret_cast<uintptr_t>(eff(node_of(parent)));
    call.ac_value = path;
    if (cb(arg, node, 0, 0, &call) == 2) {
      tavs_dbgout("db_object_copy: %s node  is not accepted", ddl_node_name(node));
      tavs_error("'%s' can't be copied under [%s]", ddl_node_name(node), path);
      return nullptr;
    }
  }
  int length = 0;
  const void *v = dom_row(src)->dm_value(src, eff(node), &length);
  uint64_t sf = ddl_object_flags(src);
  uint32_t cflags =
      ((sf & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((sf & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
  int sm = obj(src)->do_model;
  // Simple containers answer their aid byte as value: they take no data.
  bool keyed = model_is_element(sm) || sm == MODEL_ATTRIB || sm == MODEL_DYNATT;
  void *c = dom_make_object(db, node, keyed ? v : nullptr, keyed ? length : 0, model_is_element(sm),
                            int(cflags));
  if (!c) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_copy: dom_make_object failed for %s", ddl_node_name(node));
    return nullptr;
  }
  db_check_constraint_add_id(db, node->dn_id);
  if (parent) {
    // The presence bit and the parent word before the link, as a make sets
    // them: a copy killed right after its link leaves a child that lookups
    // find and whose parent the open's key-tree check recognises.
    bool had_bit = ddl_aidmap_isset(parent, node->dn_aid) != 0;
    presence(parent, node->dn_aid, true);
    bp_set(obj(c)->do_parent, parent);
    if (dom_row(parent)->dm_add_element(db, parent, c, node, nullptr, 0) != 0) {
      if (ddl_debug & kDebugDbase)
        tavs_dbgout("db_object_copy: dom_add_element failed for %s/%s",
                    ddl_node_name(node_of(parent)), ddl_node_name(node));
      obj(c)->do_parent = DB_OFFSET_NULL;
      if (!had_bit)
        presence(parent, node->dn_aid, false);
      db_clear_ref(db, c, 0);
      return nullptr;
    }
    if (dbm_fault_hook)
      dbm_fault_hook("copy.linked");
    db_update_active_child(db, parent, c);
    varnel_mark_upward(c);
  }
  bool active = !(sf & DOF_INACTIVE);
  if (active) {
    if (sm == MODEL_ATTRIB || sm == MODEL_DYNATT || !node_has(node, DNF_REMOVE_EMPTY))
      dof_set_active_child(db, c);
  } else {
    db_set_active(db, c, 0);
  }
  if (sf & DOF_INGROUPS) {
    ddl_object_flags_set(c, DOF_INGROUPS);
    bool own_ctn = parent && obj(parent)->do_id == obj(c)->do_id;
    if (sf & 0x80) {
      ddl_object_flags_set(c, 0x80);
      if (own_ctn && active) {
        ddl_object_flags_set(parent, 0x80);
        propagate(parent, 0x800);
      }
    } else if (own_ctn && active) {
      ddl_object_flags_set(parent, 0x100);
    }
  }
  ddl_object_flags_set(c, sf & (DOF_TEXT_VALUE | DOF_HASAPPLY));
  const dom_model_t *r = dom_row(src);
  for (void *ch = r->dm_first_element(db, src, nullptr, 0, nullptr, 0); ch;
       ch = r->dm_next_element(db, src, ch, nullptr, 0, nullptr, 0)) {
    if (!db_object_copy(db, c, ch, node_of(ch), cb, arg)) {
      if (parent) {
        db_object_unlink(db, c);
      }
      db_clear_ref(db, c, 0);
      return nullptr;
    }
  }
  return c;
}

extern "C" void *db_copy(void *db, void *parent, void *src, ddl_node_t *node,
                         const char *const *idents, uint32_t flags) {
  uint32_t cf = ((flags & DTF_GROUPS) ? 0x2 : 0) | ((flags & DTF_VARIABLE) ? 0x80 : 0) |
                ((flags & DTF_IFRANGE_NAME) ? 0x200 : 0);
  if (is_protected(src)) {
    db_emit_protect_warn(db, nullptr, src, nullptr, nullptr, nullptr, "copied");
    return nullptr;
  }
  DbLock lock(db);
  uint32_t f = cf;
  if (void *ex = db_object_make(db, parent, node, idents, nullptr, nullptr, &f, 0)) {
    const char *t = idents ? first_text(idents) : "<null>";
    tavs_dbgout("db_copy %x/%s %s exists", unsigned(uintptr_t(ex)), ddl_node_name(node), t);
    tavs_error("target statement '%s' already exists", t);
    db_clear_ref(db, ex, 1);
    return nullptr;
  }
  f = cf | 0x1;
  std::string comment;
  if (const char *cm = db ? db_comment(db, src) : nullptr)
    comment = cm;
  void *n = db_object_make(db, parent, node, idents, comment.empty() ? nullptr : comment.c_str(),
                           nullptr, &f, 0);
  if (!n)
    return nullptr;
  ddl_node_t *en = eff(node);
  for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name; c++) {
    if (node_has(c, DNF_IDENTMATCH))
      continue;
    void *child = dom_get_child(src, c, 0);
    if (child && !db_object_copy(db, n, child, c, nullptr, nullptr)) {
      db_clear_ref(db, n, 1);
      db_object_delete_leaf(db, n, node, 0);
      tavs_error("copy failed");
      return nullptr;
    }
  }
  uint64_t sf = ddl_object_flags(src);
  if (sf & DOF_INACTIVE)
    db_set_active(db, n, 0);
  if (sf & DOF_HASAPPLY)
    ddl_object_flags_set(n, DOF_HASAPPLY);
  db_handle_bookkeeping(db);
  return n;
}

namespace {

// Runs, for the object and everything below it, the first of the asked
// action codes that each node has.
void walk_actions(void *db, void *o, uint32_t codes, uintptr_t word) {
  ddl_node_t *n = eff(node_of(o));
  if (n && (n->dn_action_mask & codes)) {
    for (uint32_t code = 1; code; code <<= 1)
      if ((codes & code) && (n->dn_action_mask & code)) {
        ddl_action_call_t call;
        memset(&call, 0, sizeof call);
        call.ac_code = code;
        call.ac_object = o;
        call.ac_node = n;
        call.ac_w13 = word;
        ddl_invoke_all_actions(code, &call);
        break;
      }
  }
  const dom_model_t *r = dom_row(o);
  for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
    walk_actions(db, c, codes, word);
}

} // namespace

extern "C" int db_set_active(void *db, void *o, int active) {
  if (!o)
    return 1;
  void *parent = dom_get_parent(o);
  if (model_is_element(obj(o)->do_model) && node_has(node_of(o), DNF_ONESET) && parent &&
      obj(parent)->do_id == obj(o)->do_id) {
    o = parent;
    parent = dom_get_parent(o);
  }
  void *ctn = model_is_element(obj(o)->do_model) && parent && obj(parent)->do_id == obj(o)->do_id
                  ? parent
                  : nullptr;
  DbLock lock(db);
  uint64_t f = ddl_object_flags(o);
  if (bool(f & DOF_INACTIVE) == !active)
    return 0;
  db_check_constraint_add_ids(db, o);
  if (ctn)
    db_changed_object_add(ctn);
  if (is_protected(o)) {
    db_emit_protect_warn(db, nullptr, o, nullptr, nullptr, nullptr,
                         active ? "activated" : "deactivated");
    return 0;
  }
  bool groups = f & DOF_INGROUPS;
  if (!active) {
    walk_actions(db, o, ACT_PRE_DEACTIVATE | ACT_PRE_DELETE, 1);
    ddop_add_all(db, o);
    ddl_clear_dof_propagate(db, o, DOF_ACTIVE_CHILD);
    if (ctn && !dom_row(ctn)->dm_first_element(db, ctn, nullptr, 0, nullptr, 1))
      ddop_add(db, dom_get_parent(ctn), ctn);
    db_harvest_notify(db, o);
    varnel_mark_upward(o);
    if (groups)
      propagate(o, DOF_GROUPS_CHANGED);
    ddl_groups_set_changed_by_object(db, o);
    walk_actions(db, o, ACT_DEACTIVATE | ACT_DELETE, 1);
    ddl_object_flags_set(o, DOF_INACTIVE);
  } else {
    ddl_object_flags_clear(o, DOF_INACTIVE);
    walk_actions(db, o, ACT_PRE_ACTIVATE | ACT_PRE_ASSIGN, 0);
    dof_set_active_child(db, o);
    ddl_object_flags_set(o, DOF_MARK_CHANGED);
    if (groups)
      propagate(o, DOF_GROUPS_CHANGED);
    ddl_groups_set_changed_by_object(db, o);
    db_subtree_mark_changed(db, o);
    walk_actions(db, o, ACT_ACTIVATE | ACT_ASSIGN, 0);
    if (ctn && (ddl_object_flags(ctn) & DOF_INGROUPS)) {
      if (ddl_object_flags(o) & DOF_WILDCARD) {
        ddl_object_flags_set(ctn, DOF_WILDCARD);
        propagate(ctn, DOF_WILD_BELOW);
      } else {
        ddl_object_flags_set(ctn, DOF_PLAIN_ELEMENT);
      }
    }
  }
  ddl_object_changed(db, o);
  if (tavs_client_data.tcd_diff_tracking) {
    ddl_oidmap_t *set = active ? &ddl_diff_deactivated : &ddl_diff_activated;
    ddl_oidmap_t *clr = active ? &ddl_diff_activated : &ddl_diff_deactivated;
    ddl_oidmap_set(set, obj(o)->do_oid);
    ddl_oidmap_clear(clr, obj(o)->do_oid);
  }
  if (ctn && (ddl_object_flags(ctn) & DOF_INGROUPS))
    dof_update_wild_flags(db, ctn);
  return 0;
}

extern "C" int db_child_present(void *db, void *o, ddl_node_t *child, int flag) {
  DbLock lock(db);
  return dom_get_child(o, child, flag) != nullptr;
}

extern "C" int db_last_element(void *db, void *ctn, void *elt) {
  if (ctn == elt)
    return 1;
  DbLock lock(db);
  return dom_row(ctn)->dm_next_element(db, ctn, elt, nullptr, 0, nullptr, 0) == nullptr;
}

extern "C" int db_get_value(void *o, ddl_node_t *node, void *buf, int size) {
  int length = 0;
  const void *v = dom_row(o)->dm_value(o, node, &length);
  if (v && buf && size > 0)
    memcpy(buf, v, size_t(length < size ? length : size));
  return 0;
}
