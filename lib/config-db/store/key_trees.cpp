// The key trees of a file a killed writer left, checked at its next writable
// open: from the root, every object's child tree (simple containers and
// elements) and every list's element tree, each with the storage engine's
// whole-tree check (dbm_patricia_check), a member being an object of the file
// whose parent word names the tree's owner and, in a list, of the list's
// element model. Older builds cut key-tree deletes short without a record,
// and then freed the node the cut left reachable only as a key: a walk that
// stops early or never ends, and lookups that miss what the walk meets.
//
// Repair where it is kill-safe. An ordered or multi-identified list keeps
// every element in its order ring too: its tree is emptied and filled again
// from the ring, and a kill in the middle leaves a sound tree that holds
// fewer elements than the ring, which the next open (after a kill, never a
// clean one) finds and fills again. A plain list and a child tree have no
// second record of their members: the file is refused, naming the object.
// The walk meets every linked object, and gives one whose count a killed
// release left at 0 the count its link holds; with no live holder of the
// file but this open, one whose count a killed holder left raised gets its
// link's count back too (counts_unheld). The groups' application
// records are taken again from the live apply-groups entries it meets
// (apply_groups_recount.cpp): a killed delete lowers them before its
// element goes.
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply_groups_recount.h"
#include "ddl_store.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// What a tree's check accepts as a member: an object of the file, aligned,
// of a stored model and size, whose parent is the owner (and of the model
// given, when not 0), of a schema node the owner's node holds (what every
// reader checks: a member readers skip would leave walks short of the
// tree). Those accepted are kept, in the order met. A member whose parent
// word is still empty is accepted too: a copy by an older build linked its
// object before it set the parent word, and a kill between left
// it so; the check gives it its owner.
struct Members {
  uintptr_t base;
  size_t used;
  uint32_t owner;
  int model;
  std::vector<void *> found;
  std::vector<void *> orphans = {};
};

int accept_member(void *node, void *arg) {
  auto *m = static_cast<Members *>(arg);
  uintptr_t a = reinterpret_cast<uintptr_t>(node);
  if (a % 8 != 0 || a < m->base || a - m->base > m->used ||
      m->used - (a - m->base) < sizeof(ddl_object_t))
    return 0;
  const ddl_object_t *o = obj(node);
  size_t min = stored_min_size(o->do_model);
  if (min == 0 || o->do_size < min || o->do_size > m->used - (a - m->base) ||
      (o->do_parent != m->owner && o->do_parent != DB_OFFSET_NULL) ||
      (m->model != 0 && o->do_model != m->model) ||
      !node_held(reinterpret_cast<void *>(m->base + m->owner), node))
    return 0;
  if (o->do_parent == DB_OFFSET_NULL)
    m->orphans.push_back(node);
  m->found.push_back(node);
  return 1;
}

std::string path_of(void *db, void *o) {
  char buf[1024];
  const char *p = db_get_path3(db, o, node_of(o), nullptr, buf, sizeof buf, 0, nullptr);
  if (p != nullptr && *p != '\0')
    return p;
  const char *name = node_of(o) != nullptr ? ddl_node_name(node_of(o)) : nullptr;
  return name != nullptr ? name : "(unnamed object)";
}

// The elements of an ordered or multi-identified list in ring order; false
// when the ring does not come round to its first element, or holds
// something that is no element of the list (a member as accept_member takes
// it), or whose previous word does not name the element before it. A first
// word that leads nowhere is no empty ring.
bool ring_elements(void *ctn, Members *m, std::vector<void *> *out) {
  auto word = [](void *o, size_t at) {
    return *reinterpret_cast<const db_offset_t *>(static_cast<uint8_t *>(o) + at);
  };
  db_offset_t first = word(ctn, kOrderedRing.first);
  if (first == DB_OFFSET_NULL)
    return true;
  size_t steps = m->used / sizeof(ddl_object_t) + 1;
  size_t before = m->found.size();
  bool whole = false;
  for (db_offset_t at = first, back = DB_OFFSET_NULL; steps-- > 0;) {
    void *e = reinterpret_cast<void *>(m->base + at);
    if (at % 8 != 0 || at > m->used || m->used - at < stored_min_size(MODEL_ORDELT) ||
        !accept_member(e, m) || obj(e)->do_size < stored_min_size(MODEL_ORDELT) ||
        (ddc_root != nullptr && node_of(e) == nullptr) ||
        (back != DB_OFFSET_NULL && word(e, kOrderedRing.prev) != back))
      break;
    out->push_back(e);
    back = at;
    at = word(e, kOrderedRing.next);
    if (at == first) {
      whole = word(out->front(), kOrderedRing.prev) == back;
      break;
    }
  }
  // What the walk accepted is the caller's (out), not the tree's.
  m->found.resize(before);
  return whole;
}

} // namespace

namespace {

// Whether no live holder keeps a stored count of this file now, so that
// every count is what the file's own links give. A stored object's count
// (do_refcount) is kept only through a writable handle (refcount.cpp), and
// held by:
//   - its link: its parent's child or element tree, or the ring of a long-
//     identifier list (the make's first count, dom_object_init), or for the
//     root the header's root word (db_initialize, db_root_set): 1;
//   - in a versioned file, the keep of an object deleted as of the current
//     version (keep_for_older_versions and the long-identifier list's
//     removal): one more, which the remover gives back as the tree's count
//     once it is out of the version's view, so a kept object, in its tree
//     for older readers, ends at 1 as well (db_rename's kept child and
//     db_object_delete_leaf do; db_finish_rename leaves one more, which
//     this gives back);
//   - every lookup, walk and make that hands an object out (db_get_child*,
//     db_first/next_element, db_object_make, db_copy, db_find_by_*), until its
//     receiver's db_clear_ref: a process's edit points, its walks and its
//     groups views (the groups library's hold of the objects a view or its
//     collected groups stand on) are such holds, in its memory only;
//   - a delete, copy or rename of its own (db_object_delete's hold of the
//     object it takes apart, the removal's count before a free).
// Not held so: the persisted groups view's records (never counted; their
// links to objects hold no count), merge-view and groups-view objects
// (process memory, their own counts), the sessions in the header (they
// name no object), and the intent record (finished before this runs). Only
// a live process's holds are not in the links, and a killed writer's die
// with it: a file the engine's reclaim may sweep (the open walked the heap
// and this handle is the file's only holder, as dbm_reclaim decides) has
// no live holds, and a count above 1 is a dead holder's. Lowered while
// another process or handle holds the file, a live hold's release would
// free a linked object; so then nothing is lowered. (A saturated count,
// which no release lowers, is a dead holder's excess too.)
bool counts_unheld(void *db) {
  return dbm_reclaim_due(db) == 1;
}

// What the check found to repair, written only once every tree has passed:
// a file refused is left as the open found it.
struct Repairs {
  std::vector<void *> recount;                                 // linked, count 0
  std::vector<void *> unhold;                                  // linked, count > 1, unheld
  std::vector<std::pair<void *, std::vector<void *>>> rebuild; // list, its ring
  std::vector<std::pair<void *, uint32_t>> orphans;            // member, owner
};

void add_note(std::string *report, const std::string &note) {
  if (!report->empty())
    *report += "; ";
  *report += note;
}

// Every member of the tree is one of the ring's.
bool tree_in_ring(std::vector<void *> tree, std::vector<void *> ring) {
  std::sort(tree.begin(), tree.end());
  std::sort(ring.begin(), ring.end());
  return std::includes(ring.begin(), ring.end(), tree.begin(), tree.end());
}

// Whether a tree whose keys lie key_offset past the node can be filled
// again from ring: each element's
// key (as the rebuild sets it: the bytes after its fixed words) lies inside
// it, and no two are equal. Sorted: n log n.
bool keys_distinct(uint8_t key_offset, const std::vector<void *> &ring) {
  std::vector<std::pair<const uint8_t *, size_t>> keys;
  keys.reserve(ring.size());
  size_t at = sizeof(dbm_patnode_t) + key_offset;
  for (void *e : ring) {
    size_t size = obj(e)->do_size;
    if (size <= 72 || size - 72 > DBM_PAT_MAX_KEY || at > size || size - at < size - 72)
      return false;
    keys.emplace_back(static_cast<const uint8_t *>(e) + at, size - 72);
  }
  auto less = [](const auto &a, const auto &b) {
    int c = memcmp(a.first, b.first, std::min(a.second, b.second));
    return c < 0 || (c == 0 && a.second < b.second);
  };
  std::sort(keys.begin(), keys.end(), less);
  for (size_t i = 1; i < keys.size(); i++)
    if (!less(keys[i - 1], keys[i]))
      return false;
  return true;
}

} // namespace

int tavix::varnel::check_key_trees(void *db, std::string *report, bool apply, void *const *skip,
                                   size_t nskip) {
  db_header_t *h = db_header(db);
  void *root = bp(h->dh_root);
  if (root == nullptr)
    return 0;
  auto base = reinterpret_cast<uintptr_t>(db);
  size_t used = dbm_size(db);
  Repairs fix;
  std::string notes;
  const bool unheld = counts_unheld(db);
  // The groups' application counts, taken from what the whole walk meets:
  // not while it passes over what a pending change names. A parent word
  // still empty is the owner's whose tree holds the object (fix.orphans,
  // filled before the object is met).
  std::optional<GroupsRecount> groups;
  if (nskip == 0)
    groups.emplace(db, [&fix, base](void *x) -> void * {
      if (obj(x)->do_parent != DB_OFFSET_NULL)
        return bp(obj(x)->do_parent);
      for (auto &[orphan, owner] : fix.orphans)
        if (orphan == x)
          return reinterpret_cast<void *>(base + owner);
      return nullptr;
    });
  // Objects whose trees are still to check. Every member names its owner as
  // parent, so no object is met twice; the budget bounds a damaged file.
  std::vector<void *> todo{root};
  size_t budget = used / sizeof(ddl_object_t) + 1;
  // Every object reached is a block in use: one in a freed block (a tree
  // link or a header from an earlier state of the file), or in a block a
  // forged header swallowed, is lost at the next allocation that reuses its
  // block, and the reclaim would free what it alone links to.
  LiveBlocks live(db);
  while (!todo.empty()) {
    if (budget-- == 0) {
      *report = "more objects than the file can hold: the object tree goes round";
      return -1;
    }
    void *o = todo.back();
    todo.pop_back();
    if (std::find(skip, skip + nskip, o) != skip + nskip)
      continue; // a pending change's: checked by its record's own checks
    if (!live.starts(o, sizeof(ddl_object_t)) || !live.starts(o, obj(o)->do_size)) {
      *report = "the object at offset " + std::to_string(reinterpret_cast<uintptr_t>(o) - base) +
                " is no block of the heap in use";
      return -1;
    }
    // A linked object whose count is 0 was being freed when its writer was
    // killed: the release that frees an emptied container drops the count
    // its link holds before the object's deletion records and its removal.
    // Left so, the next hold and release of it would free it with whatever
    // was added below it since; it gets its link's count back and stays,
    // whole (its children go only after it is out of its parent's tree).
    if (o != root && obj(o)->do_refcount == 0)
      fix.recount.push_back(o);
    // A count above its link's is a killed holder's when none lives: left
    // so, a delete unlinks the object and never frees it (nor what lies
    // below it, its id and its records), and an emptied remove-when-empty
    // object stays.
    if (unheld && obj(o)->do_refcount > 1)
      fix.unhold.push_back(o);
    int model = obj(o)->do_model;
    // A list's node names the list in a refusal, and its elements' in
    // every walk: an id that names no node of the schema is refused.
    if (ddc_root != nullptr && dom_is_container_model(model) && node_of(o) == nullptr) {
      void *up = bp(obj(o)->do_parent);
      *report = "a list at offset " + std::to_string(reinterpret_cast<uintptr_t>(o) - base) +
                " under " + (up != nullptr ? path_of(db, up) : std::string("the root")) +
                ": its node id " + std::to_string(obj(o)->do_id) + " names no node of the schema";
      return -1;
    }
    Members m{base, used, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o) - base), 0, {}};
    switch (model) {
    case MODEL_SIMPLE:
    case MODEL_BASELT:
    case MODEL_ORDELT:
    case MODEL_MULELT:
    case MODEL_LNGELT:
      break;
    case MODEL_BASCTN:
    case MODEL_ORDCTN:
    case MODEL_MULCTN:
      m.model = int(dom_model_table[model].dm_child_model);
      break;
    case MODEL_LNGCTN: {
      // Its elements are in its ring only (their own child trees are
      // checked): a ring that does not come round, or a first word that
      // leads nowhere, loses elements no other record holds.
      RingWalk ring(o, kLongIdRing.first, kLongIdRing.next, kLongIdRing.prev);
      void *first = ring.first();
      bool closed = *reinterpret_cast<const db_offset_t *>(static_cast<uint8_t *>(o) +
                                                           kLongIdRing.first) == DB_OFFSET_NULL;
      // A lookup by key walks the ring and compares each identifier: an
      // element whose identifier a lookup cannot read whole is in the
      // list yet never found by its key.
      for (void *e = first; e != nullptr && !closed;) {
        if (!long_key_found(e)) {
          *report = path_of(db, o) + ": the identifier of its element at offset " +
                    std::to_string(reinterpret_cast<uintptr_t>(e) - base) +
                    " does not hold its whole key";
          return -1;
        }
        todo.push_back(e);
        e = ring.next(e);
        closed = e == first;
      }
      if (!closed) {
        *report = path_of(db, o) + ": its order ring does not close";
        return -1;
      }
      continue;
    }
    default:
      continue;
    }
    dbm_patroot_t *tree = troot(o);
    size_t count = 0;
    // The root's key words as the list's making laid them: a tree searched
    // with others compares the wrong bytes, however sound its links.
    uint16_t key_bytes = tree->pr_key_bytes;
    uint8_t key_offset = tree->pr_key_offset;
    bool laid = !tree_layout(o, &key_bytes, &key_offset) ||
                (tree->pr_key_bytes == key_bytes && tree->pr_key_offset == key_offset &&
                 tree->pr_flags == 0);
    bool sound = laid && dbm_patricia_check(tree, accept_member, &m, &count) == 0;
    std::string fault =
        sound  ? std::string()
        : laid ? std::string(dbm_last_error())
               : "key tree at offset " + std::to_string(reinterpret_cast<uintptr_t>(tree) - base) +
                     ": its key words are not its list's (" + std::to_string(tree->pr_key_bytes) +
                     " bytes at " + std::to_string(tree->pr_key_offset) + ", flags " +
                     std::to_string(tree->pr_flags) + ")";
    bool ringed = model == MODEL_ORDCTN || model == MODEL_MULCTN;
    if (ringed) {
      // The ring holds every element, each once, whose parent is the list:
      // a tree that is unsound, or sound and short of the ring (a refill cut
      // short), is filled again from it. A ring that does not close, or
      // that lacks a member of a sound tree, is refused: the order of the
      // list is lost, or an element would be.
      Members r{base, used, m.owner, m.model, {}};
      std::vector<void *> ring;
      if (!ring_elements(o, &r, &ring)) {
        *report = path_of(db, o) + ": its order ring does not close" +
                  (sound ? std::string() : "; " + fault);
        return -1;
      }
      if (sound && !tree_in_ring(m.found, ring)) {
        *report = path_of(db, o) + ": its key tree holds an element its order ring lacks";
        return -1;
      }
      if ((!sound || count != ring.size()) && !keys_distinct(key_offset, ring)) {
        *report = path_of(db, o) + ": its key tree cannot be rebuilt from its order: two " +
                  "elements share a key, or one's key lies outside it" +
                  (sound ? std::string() : "; " + fault);
        return -1;
      }
      if (!sound || count != ring.size()) {
        add_note(&notes, path_of(db, o) + ": key tree rebuilt from the list's order (" +
                             std::to_string(ring.size()) + " elements" +
                             (sound ? ", the tree held " + std::to_string(count) : "; " + fault) +
                             ")");
        fix.rebuild.emplace_back(o, ring);
        m.found = ring;
        m.orphans = r.orphans;
        sound = true;
      }
    }
    if (!sound) {
      *report = path_of(db, o) + ": " + fault;
      return -1;
    }
    for (void *orphan : m.orphans)
      fix.orphans.emplace_back(orphan, m.owner);
    if (!m.orphans.empty())
      add_note(&notes, path_of(db, o) + ": " + std::to_string(m.orphans.size()) +
                           " linked child(ren) given their parent word");
    // An entry's group is read through its tree, sound by now.
    if (groups)
      groups->meet(o);
    todo.insert(todo.end(), m.found.begin(), m.found.end());
  }
  if (!fix.recount.empty())
    add_note(&notes, std::to_string(fix.recount.size()) +
                         " linked object(s) being freed given their link's count");
  if (!fix.unhold.empty())
    add_note(&notes, std::to_string(fix.unhold.size()) +
                         " linked object(s) held by a killed writer given their link's count");
  if (groups) {
    std::string note, why;
    int planned = groups->plan(&note, &why);
    if (planned < 0) {
      *report = why;
      return -1;
    }
    if (planned > 0)
      add_note(&notes, note);
  }
  if (!apply) {
    *report = notes;
    return notes.empty() ? 0 : 1;
  }
  // Every tree passed: the repairs, each kill-safe as before.
  for (void *o : fix.recount)
    obj(o)->do_refcount = 1;
  for (void *o : fix.unhold)
    obj(o)->do_refcount = 1;
  for (auto &[o, ring] : fix.rebuild) {
    dbm_patroot_t *tree = troot(o);
    uint16_t key_bytes = tree->pr_key_bytes;
    uint8_t key_offset = tree->pr_key_offset;
    tree_layout(o, &key_bytes, &key_offset);
    dbm_patricia_root_init(tree, 0, key_bytes, key_offset);
    for (void *e : ring) {
      dbm_patricia_node_init_length(&obj(e)->do_node, unsigned(obj(e)->do_size - 72));
      if (!dbm_patricia_add(tree, e)) {
        *report = path_of(db, o) + ": its key tree could not be rebuilt from its order (" +
                  strerror(errno) + ")";
        return -1;
      }
    }
  }
  for (auto &[orphan, owner] : fix.orphans)
    obj(orphan)->do_parent = owner;
  if (groups)
    groups->write(&notes);
  *report = notes;
  return notes.empty() ? 0 : 1;
}
