// Deleted-object records: for each deletion of a committed object, one entry
// per path level from just below the configuration root (or the "groups"
// node) down to the object, the last one flagged deleted. Readers walk the
// entries under an object to learn which children went away. Versioned
// databases keep one record set per version, newest first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ddl_views.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "store_internal.h"

using namespace tavix::varnel;

// Keeps, inside the database file, a record of which committed configuration objects were deleted,
// and answers later questions about those deletions. A deletion becomes an identifier path:
// ddop_build_idents climbs the parent chain and fills an array of at most MAX_DELETE_IDENTS slots
// from its end. add_path then merges that path into the current record set, a patricia tree of
// ddop_entry_t whose list containers keep their elements on de_next chains. Readers rebuild the
// same path for an object, find its entry by exact or group-pattern matching, and walk its
// children, skipping any child that exists again. Versioned databases push a fresh set on each
// clear, and every entry or chain read from the file is validated or step-bounded before use.
#define MAX_DELETE_IDENTS 100

extern "C" {
// This layout is part of the file format. Entries live in the database file and link to each other
// by file offsets, and the static_asserts below pin those offsets and the 44-byte header.
typedef struct ddop_entry {
  // Patricia node that files the entry in its parent's tree, keyed by de_text over de_text_len
  // bytes.
  dbm_patnode_t de_node;
  // Tree of the entries one path level below this one. The members of a list head go on de_next
  // instead.
  dbm_patroot_t de_children;
  // Offset of the entry one level up, or DB_OFFSET_NULL for an entry made at the top of a record
  // set.
  db_offset_t de_parent;
  // Bytes of de_text, terminating NUL included. An element's text holds several NUL-ended
  // identifier texts back to back, so this counts every NUL; whole() accepts 1 to kMaxText.
  uint32_t de_text_len;
  uint32_t de_key_len;
  // Offset of the key bytes, which make_entry places directly after the text in the same
  // allocation; DB_OFFSET_NULL when de_key_len is 0.
  db_offset_t de_key;
  // For a list head, its first member; for a list member, the next sibling. DB_OFFSET_NULL ends
  // the list.
  db_offset_t de_next;
  uint32_t de_flags;
  char de_text[];
} ddop_entry_t;

// One record set of a versioned database. The header's dh_version_deletions points at the newest
// set, and dv_next leads to older ones.
typedef struct ddop_version {
  db_offset_t dv_next;
  // Version the set belongs to; version walks take the sets with from < dv_version <= to.
  uint32_t dv_version;
  dbm_patroot_t dv_tree;
} ddop_version_t;
}
// Entries are read in place from the file, so changing any of these sizes or offsets changes what
// existing files mean.
static_assert(sizeof(ddop_entry_t) == 44);
static_assert(offsetof(ddop_entry_t, de_children) == 12);
static_assert(offsetof(ddop_entry_t, de_parent) == 20);
static_assert(offsetof(ddop_entry_t, de_key) == 32);
static_assert(offsetof(ddop_entry_t, de_flags) == 40);
static_assert(sizeof(ddop_version_t) == 16);

// Flag bits of de_flags; an entry takes the bits of kDdopFromIdent from the
// ident (d_flags) that made it.
// An object at this path was deleted.
constexpr uint32_t kDdopDeleted = 0x1;
// The level is a MODEL_LNGCTN container: its elements hang as a list from
// de_next instead of a tree.
constexpr uint32_t kDdopListHead = 0x2;
// A member of such a list (a MODEL_LNGELT element); siblings follow de_next.
constexpr uint32_t kDdopListMember = 0x4;
// A list element: the text is its identifier text, the key bytes its key.
constexpr uint32_t kDdopElementLevel = 0x8;
// The level's node is an identifier (DNF_IDENTMATCH, own or referenced).
constexpr uint32_t kDdopIdentifier = 0x10;
// The level's value type has TF_VALUE: the key bytes hold the object's value.
constexpr uint32_t kDdopValueKey = 0x20;
// The deleted object was an element.
constexpr uint32_t kDdopWasElement = 0x40;
// make_entry copies only these bits from an ident. kDdopDeleted and kDdopWasElement are set only
// by add_path, once it knows a level is the deleted object itself.
constexpr uint32_t kDdopFromIdent =
    kDdopListHead | kDdopListMember | kDdopElementLevel | kDdopIdentifier | kDdopValueKey;
static_assert(kDdopFromIdent == 0x3e);

namespace {

// Longest entry text, with its NUL: the identifier texts of one element fit
// in 3071 bytes, and the deletion trees are keyed by texts up to this long.
constexpr unsigned kMaxText = 3072;
// While nonzero, ddop_record and ddop_record_all return false without recording anything; it is
// set through ddl_set_ignore_ddops.
int g_ignore; // process-wide, unguarded

// Reports a failed condition to insist_failed under the "delete_dops" tag, with the caller's line
// and condition text. Callers still return or skip after calling it.
void check(bool ok, int line, const char *what) {
  if (!ok)
    insist_failed("delete_dops", line, what);
}

// Gives the set that new deletions go to and readers search. An unversioned database (dh_version
// 0) uses the header's own tree; otherwise the tree of the newest version record is used. Returns
// nullptr when there is no header or, when versioned, no version record yet.
dbm_patroot_t *current_set(void *db) {
  db_header_t *h = db_header(db);
  if (!h)
    return nullptr;
  if (h->dh_version == 0)
    return &h->dh_deletions;
  auto *v = bp<ddop_version_t>(h->dh_version_deletions);
  return v ? &v->dv_tree : nullptr;
}

// An entry read from the file is used only when it is whole: its header,
// text and key bytes lie inside the file's used part and its text (1 to
// kMaxText bytes) ends with its NUL, so every reader can treat it as a
// string. A damaged length is reported as damage and the entry is not
// followed: the walk that met it ends there. nullptr for nullptr.
ddop_entry_t *whole(ddop_entry_t *e) {
  // The fixed header must lie inside the file at the entry's alignment before de_text_len and
  // de_key_len can be read from it.
  if (!e || !dbm_span_checked(e, sizeof *e, alignof(ddop_entry_t)))
    return nullptr;
  if (e->de_text_len == 0 || e->de_text_len > kMaxText) {
    dbm_damage_report(e, "deletion record length");
    return nullptr;
  }
  // Once the lengths are known, the full block (header, text and key bytes) must lie inside the
  // file as well.
  if (!dbm_span_checked(e, sizeof *e + size_t(e->de_text_len) + size_t(e->de_key_len), 1))
    return nullptr;
  // A text whose last byte is not NUL would let strlen or %s run past the entry, so it is rejected
  // as damage.
  if (e->de_text[e->de_text_len - 1] != '\0') {
    dbm_damage_report(e, "deletion record text");
    return nullptr;
  }
  return e;
}

// The entry a link of the file names, or the entry a tree walk gave, when
// whole.
ddop_entry_t *entry_at(const db_offset_t &link) {
  // Every link followed by the walks below goes through here, so a damaged entry ends the walk
  // instead of being read.
  return whole(bp<ddop_entry_t>(link));
}
// Patricia lookups return the member pointer, which is validated the same way before use.
ddop_entry_t *tree_entry(void *member) {
  return whole(static_cast<ddop_entry_t *>(member));
}

void init_tree(dbm_patroot_t *r) {
  // Every tree in this file is set up here, keyed by entry texts of up to kMaxText bytes, which
  // matches the lengths whole() accepts.
  dbm_patricia_root_init(r, 0, kMaxText, 32);
}

// A versioned object counts as committed when the version it was made in is older than the
// database's current one: do_version 3 under dh_version 5 is committed, do_version 5 is not. An
// unversioned object goes by DOF_COMMITTED.
bool committed(void *o) {
  if (obj(o)->do_version) {
    db_header_t *h = db_header(dop_db(o));
    return h && obj(o)->do_version < h->dh_version;
  }
  return (obj(o)->do_flags & DOF_COMMITTED) != 0;
}

} // namespace

// C entry point to the entry check for callers elsewhere in the program.
extern "C" ddop_entry_t *ddop_entry_whole(ddop_entry_t *e) {
  return whole(e);
}

// C entry point to the current record set; it returns nullptr in the same cases as current_set.
extern "C" dbm_patroot_t *ddop_current_set(void *db) {
  return current_set(db);
}

// Identifier texts of an element, back to back with their NULs, in a buffer
// shared by the process.
extern "C" const char *ddop_grab_dop_ident(void *elt, uint32_t *total) {
  // Because the buffer is static, a result stays valid only until the next call. ddop_build_idents
  // therefore copies it at once.
  static char buf[kMaxText];
  uint32_t used = 0;
  ddl_node_t *n = eff(node_of(elt));
  int seen = 0;
  bool found = false;
  // Walks the element's schema children in order and stops after dn_nidents identifying ones, so
  // the texts come out in identifier order. The child list ends at the first child without a name.
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name && seen < n->dn_nidents; c++) {
    if (!node_has(c, DNF_IDENTMATCH))
      continue;
    seen++;
    // An identifier with no value in this element is skipped and contributes neither text nor NUL.
    void *a = dom_get_child(elt, c, 0);
    if (!a)
      continue;
    int length = 0;
    const void *v = dom_row(a)->dm_value(a, c, &length);
    if (!v)
      continue;
    // A variable (text) value is copied as a string bounded by its length, with a NUL added. For
    // example, "ge-0" stored with length 8 takes n2 = 5 bytes.
    if (ddl_object_is_variable(a)) {
      size_t n2 = strnlen(static_cast<const char *>(v), size_t(length)) + 1;
      // Keeping used below sizeof buf holds the total, NULs included, under kMaxText, so it fits
      // an entry text.
      if (used + n2 >= sizeof buf) {
        check(false, __LINE__, "buf_used < sizeof(buf)");
        return nullptr;
      }
      memcpy(buf + used, v, n2 - 1);
      buf[used + n2 - 1] = '\0';
      used += uint32_t(n2);
      found = true;
      continue;
    }
    // Any other value is rendered by its type in daemon, raw-text form. The object's groups and
    // text-value flags choose which type entry does the rendering.
    uint64_t f = ddl_object_flags(a);
    uint32_t flags =
        ((f & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((f & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
    const ddl_type_info_t *t = ddl_type_entry_for(c, flags);
    int tl = 0;
    // A type that cannot render, or renders nothing, is skipped instead of failing the whole
    // element.
    if (!t || !t->ti_to_length || !t->ti_to_string ||
        t->ti_to_length(c, v, &tl, DTF_DAEMON_FORM | DTF_RAW_TEXT) != 0 || tl <= 0)
      continue;
    if (used + uint32_t(tl) >= sizeof buf) {
      check(false, __LINE__, "buf_used < sizeof(buf)");
      return nullptr;
    }
    // On a conversion failure used is not advanced, so the next identifier overwrites whatever was
    // written.
    if (t->ti_to_string(c, v, buf + used, tl, DTF_DAEMON_FORM | DTF_RAW_TEXT) != 0)
      continue;
    used += uint32_t(tl);
    found = true;
  }
  // When no identifier yields a text, the result is nullptr, and ddop_build_idents then gives up
  // on the whole path.
  if (!found)
    return nullptr;
  *total = used;
  return buf;
}

// Frees the text and key of every slot in [first, end) and zeroes it; a null first frees nothing.
// Slots that are already zero do no harm, because free(nullptr) does nothing.
extern "C" void ddop_free_idents(ddl_ident_t *first, ddl_ident_t *end) {
  for (ddl_ident_t *i = first; i && i < end; i++) {
    free(i->d_text);
    free(i->d_key);
    *i = ddl_ident_t{};
  }
}

// Fills the slots from count-2 backwards while climbing parents, so idents[count-1] stays zero and
// ends the list. For root/a/b with count 100, b goes to slot 98 and a to slot 97, and &idents[97]
// comes back as [a, b, end]. Returns nullptr on failure; when o is not under the root it returns
// the zeroed last slot, whose null d_text callers test.
extern "C" ddl_ident_t *ddop_build_idents(void *db, void *o, ddl_ident_t *idents, int count) {
  void *root = db ? db_root_get(db) : nullptr;
  if (!root || count < 2)
    return nullptr;
  ddl_node_t *rn = eff(node_of(root));
  ddl_node_t *groups = nullptr;
  for (ddl_node_t *c = ddl_node_children(rn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), "groups") == 0)
      groups = c;
  // Zeroing every slot makes each unused one a valid terminator and lets ddop_free_idents run over
  // the whole tail.
  memset(idents, 0, sizeof(ddl_ident_t) * size_t(count));
  int slot = count - 2;
  bool met_top = false;
  for (void *p = o; p; p = dom_get_parent(p)) {
    ddl_node_t *n = node_of(p);
    ddl_node_t *en = eff(n);
    // The climb stops at the root or the groups node, matching either the node itself or its
    // effective node, so neither of them gets a slot.
    if (en == rn || n == rn || en == groups || n == groups) {
      met_top = true;
      break;
    }
    if (slot < 0) {
      check(false, __LINE__, "num_idents");
      return &idents[0];
    }
    ddl_ident_t &id = idents[slot];
    int m = obj(p)->do_model;
    int klen = 0;
    // The value is fetched for every level but kept only where the level's type stores its value
    // in the key.
    const void *key = dom_row(p)->dm_value(p, n, &klen);
    // An element level is named by its identifier texts, and a MODEL_LNGELT element is also marked
    // as a list member.
    if (model_is_element(m)) {
      uint32_t total = 0;
      const char *t = ddop_grab_dop_ident(p, &total);
      if (!t) {
        // The slots above this one hold the levels already built, and they are freed before
        // failing. The current slot has nothing allocated yet.
        ddop_free_idents(&idents[slot + 1], &idents[count - 1]);
        return nullptr;
      }
      id.d_text = static_cast<char *>(malloc(total));
      check(id.d_text != nullptr, __LINE__, "ident_cp");
      if (!id.d_text) {
        ddop_free_idents(&idents[slot + 1], &idents[count - 1]);
        return nullptr;
      }
      memcpy(id.d_text, t, total);
      id.d_text_len = total;
      id.d_flags = m == MODEL_LNGELT ? kDdopListMember | kDdopElementLevel : kDdopElementLevel;
    } else {
      // A non-element level is named by its schema node name. Its flags tell readers whether it is
      // a list container, an identifier, and whether its key holds its value.
      if (m == MODEL_LNGCTN)
        id.d_flags |= kDdopListHead;
      if (node_has(n, DNF_IDENTMATCH))
        id.d_flags |= kDdopIdentifier;
      // Only a value type keeps the key bytes; a plain container level stores just its name.
      bool value_type =
          en && en->dn_type < TYPE_COUNT && (type_info[en->dn_type].ti_flags & TF_VALUE);
      if (value_type)
        id.d_flags |= kDdopValueKey;
      else
        key = nullptr;
      id.d_text = strdup(ddl_node_name(n));
      check(id.d_text != nullptr, __LINE__, "ident_cp");
      if (!id.d_text) {
        ddop_free_idents(&idents[slot + 1], &idents[count - 1]);
        return nullptr;
      }
      // The length includes the NUL, because every lookup compares d_text_len bytes.
      id.d_text_len = uint32_t(strlen(id.d_text) + 1);
    }
    // A failed key copy is reported, but the slot is simply left without a key instead of failing
    // the path.
    if (key && klen > 0) {
      id.d_key = static_cast<uint8_t *>(malloc(size_t(klen)));
      check(id.d_key != nullptr, __LINE__, "ident->d_key");
      if (id.d_key) {
        memcpy(id.d_key, key, size_t(klen));
        id.d_key_len = uint32_t(klen);
      }
    }
    slot--;
  }
  if (!met_top) {
    // The chain ended before the root: the object is not in the tree.
    ddop_free_idents(&idents[slot + 1], &idents[count - 1]);
    // The returned slot is the zeroed terminator, so callers see an empty path and record or find
    // nothing.
    return &idents[count - 1];
  }
  return &idents[slot + 1];
}

namespace {

// Allocates the entry, its text and its key as one zeroed block from the database, so a single
// dbm_free releases all of it. The entry starts unlinked, with its parent link set, an empty
// children tree and a null de_next.
ddop_entry_t *make_entry(void *db, const ddl_ident_t *id, ddop_entry_t *parent, const char *who) {
  auto *e = static_cast<ddop_entry_t *>(
      dbm_calloc(db, 1, sizeof(ddop_entry_t) + id->d_text_len + id->d_key_len));
  if (!e) {
    tavs_error("%s: couldn't allocate", who);
    return nullptr;
  }
  dbm_patricia_node_init_length(&e->de_node, id->d_text_len);
  init_tree(&e->de_children);
  e->de_parent = DB_OFFSET_NULL;
  if (parent)
    bp_set(e->de_parent, parent);
  e->de_text_len = id->d_text_len;
  memcpy(e->de_text, id->d_text, id->d_text_len);
  e->de_key = DB_OFFSET_NULL;
  e->de_key_len = id->d_key_len;
  if (id->d_key_len) {
    memcpy(e->de_text + id->d_text_len, id->d_key, id->d_key_len);
    bp_set(e->de_key, e->de_text + id->d_text_len);
  }
  e->de_next = DB_OFFSET_NULL;
  // Masking keeps the deleted and was-element bits out of a new entry; add_path sets them
  // afterwards.
  e->de_flags = id->d_flags & kDdopFromIdent;
  return e;
}

} // namespace

// Callers such as add_path look the text up first. When the insert fails, the new entry is freed
// and nullptr is returned.
extern "C" ddop_entry_t *ddop_make_entry(void *db, dbm_patroot_t *tree, ddl_ident_t *id,
                                         ddop_entry_t *parent) {
  ddop_entry_t *e = make_entry(db, id, parent, "ddop_make_entry");
  if (e && !dbm_patricia_add(tree, e)) {
    dbm_free(db, e);
    return nullptr;
  }
  return e;
}

extern "C" ddop_entry_t *lddop_make_entry(void *db, db_offset_t *head, ddl_ident_t *id,
                                          ddop_entry_t *parent) {
  ddop_entry_t *e = make_entry(db, id, parent, "lddop_make_entry");
  if (!e)
    return nullptr;
  // Appended at the end of the list. A list that does not end within as
  // many steps as the file can hold entries, or whose next link is damaged,
  // is reported and left as it is; the new entry is given back.
  db_offset_t *link = head;
  // Bounds the walk by what the file can hold, so a list that loops back on itself cannot keep
  // this loop running.
  StepBudget steps(e, sizeof(ddop_entry_t));
  while (*link != DB_OFFSET_NULL) {
    ddop_entry_t *m = entry_at(*link);
    if (!m || !steps.step()) {
      if (m)
        dbm_damage_report(m, "deletion record list");
      dbm_free(db, e);
      return nullptr;
    }
    link = &m->de_next;
  }
  // link is now either head itself (empty list) or the last member's de_next.
  bp_set(*link, e);
  return e;
}

namespace {

// Matches a member whose text begins with all d_text_len bytes of the ident, NUL included. So
// "ab\0" does not match "abc\0", but the ident "a\0" does match an element text "a\0b\0".
ddop_entry_t *lnode_to_ddop(ddop_entry_t *ctn, const ddl_ident_t *id) {
  StepBudget steps(ctn, sizeof(ddop_entry_t));
  for (auto *m = entry_at(ctn->de_next); m && steps.step(); m = entry_at(m->de_next))
    if (m->de_text_len >= id->d_text_len && memcmp(m->de_text, id->d_text, id->d_text_len) == 0)
      return m;
  return nullptr;
}

// Merges one identifier path into tree, creating only the levels that are missing, and flags the
// last level kDdopDeleted (plus kDdopWasElement for an element). Flags are only ever OR-ed, so an
// entry that is already flagged keeps its flags when a deeper path passes through it.
void add_path(void *db, dbm_patroot_t *tree, ddop_entry_t *parent, ddl_ident_t *id, bool element) {
  while (id->d_text) {
    // Looks the level up by its exact text, NUL included.
    auto *e = tree_entry(dbm_patricia_get(tree, id->d_text_len, id->d_text));
    if (!e)
      e = ddop_make_entry(db, tree, id, parent);
    if (!e)
      return;
    ddl_ident_t *next = id + 1;
    // A list container takes two idents per step: the container and then its member. With [sys, L,
    // E, x], sys lands in the set, L in sys's tree as a list head, E appended to L's list, and x
    // in E's tree, flagged deleted.
    if (id->d_flags & kDdopListHead) {
      e->de_flags |= kDdopListHead;
      // No member follows, so the container itself was the deleted object.
      if (!next->d_text) {
        e->de_flags |= (kDdopDeleted | kDdopListHead);
        if (element)
          e->de_flags |= kDdopWasElement;
        return;
      }
      ddop_entry_t *m = lnode_to_ddop(e, next);
      if (!m)
        m = lddop_make_entry(db, &e->de_next, next, e);
      if (!m)
        return;
      m->de_flags |= kDdopListMember;
      // next[1] is the level after the member; if it is null, the member itself was deleted.
      if (!next[1].d_text) {
        m->de_flags |= kDdopDeleted;
        if (element)
          m->de_flags |= kDdopWasElement;
        return;
      }
      parent = m;
      tree = &m->de_children;
      // Descends into the member's tree, skipping both the container ident and the member ident.
      id = next + 1;
      continue;
    }
    // This was the last ident, so this entry is the deleted object.
    if (!next->d_text) {
      e->de_flags |= kDdopDeleted;
      if (element)
        e->de_flags |= kDdopWasElement;
      return;
    }
    parent = e;
    tree = &e->de_children;
    id = next;
  }
}

} // namespace

// Records the deletion of o in the current set and returns true when a path was written there.
// parent is used only for the interface-range check.
bool tavix::varnel::ddop_record(void *db, void *parent, void *o) {
  if (g_ignore || !o || !committed(o))
    return false;
  uint64_t f = ddl_object_flags(o);
  // Inactive objects, invalid objects and wildcard objects under groups are not recorded.
  if ((f & DOF_INACTIVE) || ((f & DOF_INGROUPS) && (f & DOF_WILDCARD)) || (f & DOF_INVALID))
    return false;
  if (!db)
    db = dop_db(o);
  ddl_ident_t idents[MAX_DELETE_IDENTS];
  ddl_ident_t *first = ddop_build_idents(db, o, idents, MAX_DELETE_IDENTS);
  if (!first)
    return false;
  dbm_patroot_t *set = current_set(db);
  // Nothing is written when the path is empty (o is not under the root) or there is no current
  // set.
  bool wrote = first->d_text && set;
  if (wrote) {
    add_path(db, set, nullptr, first, model_is_element(obj(o)->do_model));
    // An element named by an interface range stands for the range's members:
    // its record moves onto each of them.
    if ((f & DOF_IFRANGE) && parent && is_ifrange_allowed_interface_container(parent))
      if (ddop_entry_t *e = find_ddop_of_dop(set, first))
        ifrange_replicate_ddop_on_members(db, o, e);
  }
  // Frees from first to the end of the array; the zeroed slots after the terminator do no harm.
  ddop_free_idents(first, &idents[MAX_DELETE_IDENTS]);
  return wrote;
}

// Records children before o itself. Attribute children are recorded directly and others
// recursively, so every attribute below o is recorded before the containers above it. Returns true
// if any record was written.
bool tavix::varnel::ddop_record_all(void *db, void *o) {
  if (g_ignore || !o)
    return false;
  bool wrote = false;
  for (void *c = db_first_element(db, o, nullptr, 0, 1); c;) {
    int m = obj(c)->do_model;
    if (m == MODEL_ATTRIB || m == MODEL_DYNATT)
      wrote |= ddop_record(db, o, c);
    else
      wrote |= ddop_record_all(db, c);
    // The next element is fetched before c's reference is dropped, because db_next_element
    // continues from c.
    void *next = db_next_element(db, o, c, nullptr, 0, 1);
    db_clear_ref(db, c, 1);
    c = next;
  }
  // The root has no parent, so the root itself is never recorded.
  if (dom_get_parent(o))
    wrote |= ddop_record(db, dom_get_parent(o), o);
  return wrote;
}

// C wrapper that drops the result.
extern "C" void ddop_add(void *db, void *parent, void *o) {
  ddop_record(db, parent, o);
}

// C wrapper that drops the result.
extern "C" void ddop_add_all(void *db, void *o) {
  ddop_record_all(db, o);
}

namespace {

// Gives the first entry of the level below prev. When prev is a list head, that is its first list
// member; otherwise it is the first entry of tree in patricia order, or nullptr when the tree is
// empty.
ddop_entry_t *level_first(dbm_patroot_t *tree, ddop_entry_t *prev) {
  if (prev && (prev->de_flags & kDdopListHead))
    return entry_at(prev->de_next);
  if (!tree || tree->pr_top == DB_OFFSET_NULL)
    return nullptr;
  return tree_entry(dbm_patricia_find_next(tree, nullptr));
}

// List members continue along de_next; any other entry continues with the next entry of tree after
// e.
ddop_entry_t *level_next(dbm_patroot_t *tree, ddop_entry_t *e) {
  if (e->de_flags & kDdopListMember)
    return entry_at(e->de_next);
  return tree_entry(dbm_patricia_find_next(tree, e));
}

} // namespace

// Follows the path level by level, matching each ident's full texts as a leading part of an
// entry's text. It returns the deepest entry, or nullptr when a level is missing or the path is
// null or empty.
extern "C" ddop_entry_t *find_ddop_of_dop(dbm_patroot_t *tree, ddl_ident_t *id) {
  ddop_entry_t *prev = nullptr;
  ddop_entry_t *found = nullptr;
  for (; id && id->d_text; id++) {
    found = nullptr;
    for (ddop_entry_t *e = level_first(tree, prev); e; e = level_next(tree, e))
      if (e->de_text_len >= id->d_text_len && memcmp(e->de_text, id->d_text, id->d_text_len) == 0) {
        found = e;
        break;
      }
    if (!found)
      return nullptr;
    prev = found;
    // When found is a list head, level_first reads its list on the next round and this tree is not
    // used.
    tree = &found->de_children;
  }
  return found;
}

// The root itself gives an empty path and so nullptr. Only exact text matching is used here, never
// group patterns.
extern "C" ddop_entry_t *get_ddop_of_dop(void *db, void *o) {
  ddl_ident_t idents[MAX_DELETE_IDENTS];
  ddl_ident_t *first = ddop_build_idents(db, o, idents, MAX_DELETE_IDENTS);
  if (!first)
    return nullptr;
  ddop_entry_t *e = first->d_text ? find_ddop_of_dop(current_set(db), first) : nullptr;
  ddop_free_idents(first, &idents[MAX_DELETE_IDENTS]);
  return e;
}

namespace {

// The child of o that a deleted entry names, looked up now (under the lock);
// a view found for it is given back at once.
bool child_now(void *db, void *o, ddop_entry_t *e) {
  void *child = nullptr;
  DbLock lock(db);
  // A value-type level is looked up by the name stored as its text.
  if (e->de_flags & kDdopValueKey) {
    child = dom_get_child_by_name(o, e->de_text, 0);
  } else {
    // Key from the identifier texts; the stored key when that fails.
    const char *texts[256] = {};
    // Splits the entry's NUL-separated text over o's identifying children in schema order; two
    // identifying children take "a" and "b" from "a\0b\0".
    ddl_node_t *n = node_of(o);
    const char *p = e->de_text;
    const char *end = e->de_text + e->de_text_len;
    int k = 0;
    for (ddl_node_t *c = ddl_node_children(eff(n)); c && c->dn_name && p < end && k < kMaxIdents;
         c++) {
      if (!node_has(c, DNF_IDENTMATCH))
        continue;
      texts[c->dn_aid] = p;
      p += strlen(p) + 1;
      k++;
    }
    uint8_t key[1024];
    int size = sizeof key;
    // Uses the same groups and text-value options that ddop_grab_dop_ident used when the text was
    // made.
    uint64_t of = ddl_object_flags(o);
    uint32_t opts =
        ((of & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((of & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
    const void *kp = key;
    int klen = dom_key_size(n, texts, &opts);
    // The stored key is used for a non-element level, or when the key cannot be rebuilt or would
    // not fit the 1024 bytes. It must lie inside the file before it is used.
    if (!(e->de_flags & kDdopElementLevel) || klen <= 0 || klen > size ||
        dom_make_key(n, texts, &opts, key, &klen, nullptr, 0) != 0) {
      kp = bp(e->de_key);
      klen = int(e->de_key_len);
      if (kp && !dbm_span_checked(kp, e->de_key_len, 1))
        kp = nullptr;
    }
    // With a key, the child is looked up by key. Without one, a non-element level falls back to
    // its name, and an element counts as absent.
    if (kp && klen > 0)
      child = dom_row(o)->dm_first_element(db, o, kp, klen, nullptr, 0);
    else if (!(e->de_flags & kDdopElementLevel))
      child = dom_get_child_by_name(o, e->de_text, 0);
  }
  if (child && model_is_local(obj(child)->do_model)) {
    ddl_make_ref(child);
    ddl_clear_ref(child);
  }
  return child != nullptr;
}

// Merge-view objects (process memory) list their members' databases and
// objects as 32-bit addresses.
void *mv_word(uint32_t w) {
  // Widens a stored 32-bit word to a pointer; 0 gives nullptr.
  return reinterpret_cast<void *>(uintptr_t(w));
}
// Counts members up to the first zero object word, at most MVIEW_MEMBERS. A missing object list
// counts as 0.
int mv_count(const ddl_mview_t *m) {
  auto *objs = static_cast<uint32_t *>(mv_word(m->mv_objects));
  int n = 0;
  while (objs && n < MVIEW_MEMBERS && objs[n])
    n++;
  return n;
}

// Whether a member of a merge-view object still holds the child, each member
// read at its committed version.
bool merged_child_now(void *o, ddop_entry_t *e) {
  auto *m = static_cast<ddl_mview_t *>(o);
  auto *dbs = static_cast<uint32_t *>(mv_word(m->mv_dbs));
  auto *objs = static_cast<uint32_t *>(mv_word(m->mv_objects));
  for (int i = 0; i < mv_count(m); i++) {
    void *mdb = mv_word(dbs[i]);
    // The traverse version is saved and restored around each member, so each lookup reads that
    // member's committed state and the caller's setting is back afterwards.
    uint32_t saved = db_get_traverse_version();
    if (db_is_versioned(mdb))
      db_set_traverse_version(mview_get_committed_vesion(mdb));
    bool found = child_now(mdb, mv_word(objs[i]), e);
    db_set_traverse_version(saved);
    if (found)
      return true;
  }
  return false;
}

// Whether an instance other than db recorded the child's deletion after the
// daemon last read it: that instance reports it.
bool deleted_in_other(void *db, void *o, ddop_entry_t *e) {
  void *root = ddl_get_das_root_gop();
  // This applies only when the daemon's root is a merge view.
  if (!root || !model_is_merge(obj(root)->do_model))
    return false;
  auto *cached = static_cast<ddl_ident_t *>(mv_word(static_cast<ddl_mview_t *>(o)->mv_idents));
  ddl_ident_t path[MAX_DELETE_IDENTS] = {};
  int n = 0;
  // The path is o's cached idents followed by the entry's text without a key. n stops at
  // MAX_DELETE_IDENTS - 2, so the added level and a zeroed terminator always fit.
  for (ddl_ident_t *i = cached; i && i->d_text && n < MAX_DELETE_IDENTS - 2; i++)
    path[n++] = *i;
  path[n].d_text = e->de_text;
  path[n].d_text_len = e->de_text_len;
  auto *r = static_cast<ddl_mview_t *>(root);
  auto *dbs = static_cast<uint32_t *>(mv_word(r->mv_dbs));
  for (int i = 0; i < mv_count(r); i++) {
    void *other = mv_word(dbs[i]);
    if (other == db || !db_is_versioned(other))
      continue;
    // Member index i is passed as the sequence number. With last 4 and a committed version of 6,
    // the records for versions 5 and 6 are searched for the path flagged deleted.
    uint32_t last = varnel_last_read_version_by_sequence(i);
    uint32_t committed_v = mview_get_committed_vesion(other);
    if (committed_v > last && ddop_version_object_exists(other, o, last, committed_v, path))
      return true;
  }
  return false;
}

// Visits the deleted entries of one level below the object's entry and
// reports the children that do not exist again. Under a merge-view object the
// child is looked for in every member, and a deletion another instance
// recorded since the daemon last read is left to that instance.
int walk_level(void *db, void *o, dbm_patroot_t *tree, ddop_entry_t *prev, ddop_walk_cb cb,
               void *user, int elements_only) {
  bool merged = model_is_merge(obj(o)->do_model);
  for (ddop_entry_t *e = level_first(tree, prev); e; e = level_next(tree, e)) {
    // With elements_only, entries whose deleted object was not an element are passed over.
    if (elements_only && !(e->de_flags & kDdopWasElement))
      continue;
    if (!(e->de_flags & kDdopDeleted))
      continue;
    // A child that exists again, or whose deletion another instance will report, is not passed to
    // cb.
    if (merged ? (merged_child_now(o, e) || deleted_in_other(db, o, e)) : child_now(db, o, e))
      continue;
    // A callback result of -2 stops the walk and is handed back to the caller; any other result is
    // ignored.
    if (cb(o, e, e->de_text, int(e->de_text_len), user) == -2)
      return -2;
  }
  return 0;
}

// The identifiers of o's path: a merge-view object's cached list (built once
// from its first member), else a list built into own (freed by the caller
// when *built). NULL when none can be built.
ddl_ident_t *walk_idents(void *db, void *o, ddl_ident_t *own, bool *built) {
  *built = false;
  // A merge-view object's list comes from mview_build_ddop_idents on its first member and is not
  // freed here.
  if (model_is_merge(obj(o)->do_model)) {
    auto *m = static_cast<ddl_mview_t *>(o);
    auto *dbs = static_cast<uint32_t *>(mv_word(m->mv_dbs));
    auto *objs = static_cast<uint32_t *>(mv_word(m->mv_objects));
    if (!mv_count(m))
      return nullptr;
    return mview_build_ddop_idents(mv_word(dbs[0]), o, mv_word(objs[0]));
  }
  *built = true;
  // built is set before the call; the caller frees only when a list actually came back.
  return ddop_build_idents(db, o, own, MAX_DELETE_IDENTS);
}

// The walk starts at the top of a record set for the configuration root (a
// merge view's root included).
bool at_top(void *db, void *o) {
  // A merge view without a parent is taken as the root.
  if (model_is_merge(obj(o)->do_model))
    return static_cast<ddl_mview_t *>(o)->mv_parent == 0;
  return o == db_root_get(db);
}

} // namespace

// Reports the deleted, now absent children of o through cb. Returns -2 when cb stopped the walk,
// else 0.
extern "C" int ddop_walk(void *db, void *o, ddop_walk_cb cb, void *user, int elements_only) {
  if (!o || !cb)
    return 0;
  if (!db)
    db = dop_db(o);
  dbm_patroot_t *set = current_set(db);
  if (!set)
    return 0;
  // At the top, the first level of the set itself is walked.
  if (at_top(db, o))
    return walk_level(db, o, set, nullptr, cb, user, elements_only);
  ddl_ident_t idents[MAX_DELETE_IDENTS];
  bool built = false;
  ddl_ident_t *first = walk_idents(db, o, idents, &built);
  if (!first)
    return 0;
  int rc = 0;
  // Pattern matching lets an object reached through a group name find records made under a group
  // pattern.
  if (first->d_text)
    if (ddop_entry_t *e = ddop_find_matching(set, first))
      rc = walk_level(db, o, &e->de_children, e, cb, user, elements_only);
  if (built)
    ddop_free_idents(first, &idents[MAX_DELETE_IDENTS]);
  return rc;
}

// Callback that marks a hit and stops the walk at once.
extern "C" int ddop_set_obj_deleted(void *, ddop_entry_t *, const char *, int, void *user) {
  *static_cast<int *>(user) = 1;
  return -2;
}

// Returns 1 when o has at least one recorded deleted child that does not exist now; o itself is
// not checked.
extern "C" int ddop_is_deleted(void *db, void *o) {
  int found = 0;
  ddop_walk(db, o, ddop_set_obj_deleted, &found, 0);
  return found;
}

// Returns 1 when o's entry, or the current set for the root, has a child entry whose text is
// exactly child's node name; the deleted flag is not looked at.
extern "C" int ddop_walk_child(void *db, void *o, ddl_node_t *child) {
  if (!o || !child)
    return 0;
  ddop_entry_t *e = o == db_root_get(db) ? nullptr : get_ddop_of_dop(db, o);
  dbm_patroot_t *tree = e ? &e->de_children : (o == db_root_get(db) ? current_set(db) : nullptr);
  if (!tree || tree->pr_top == DB_OFFSET_NULL)
    return 0;
  const char *name = ddl_node_name(child);
  return dbm_patricia_get(tree, unsigned(strlen(name) + 1), name) != nullptr;
}

namespace {
void version_push(void *db, uint32_t v) {
  db_header_t *h = db_header(db);
  auto *top = bp<ddop_version_t>(h->dh_version_deletions);
  // An empty newest set is reused by renumbering it, so repeated clears without deletions add no
  // records. For example, an empty set 6 pushed with 7 becomes set 7.
  if (top && top->dv_tree.pr_top == DB_OFFSET_NULL) {
    top->dv_version = v;
    return;
  }
  // If the allocation fails, the newest set stays current.
  auto *r = static_cast<ddop_version_t *>(dbm_calloc(db, 1, sizeof(ddop_version_t)));
  if (!r)
    return;
  r->dv_next = DB_OFFSET_NULL;
  if (top)
    bp_set(r->dv_next, top);
  r->dv_version = v;
  init_tree(&r->dv_tree);
  bp_set(h->dh_version_deletions, r);
}
} // namespace

// Without the version-1 record a versioned database would have no current set, and no deletion
// would be recorded.
extern "C" void ddop_proot_init(void *db) {
  db_header_t *h = db_header(db);
  if (h->dh_version == 0) {
    init_tree(&h->dh_deletions);
    h->dh_version_deletions = DB_OFFSET_NULL;
    return;
  }
  init_tree(&h->dh_deletions);
  h->dh_version_deletions = DB_OFFSET_NULL;
  version_push(db, 1);
}

// Always removes the first entry of the tree, so the loop never steps from a node that was freed.
// It stops at a damaged entry or a failed delete instead of looping.
extern "C" void ddop_free(void *db, dbm_patroot_t *tree) {
  if (!tree)
    return;
  while (tree->pr_top != DB_OFFSET_NULL) {
    auto *e = tree_entry(dbm_patricia_find_next(tree, nullptr));
    if (!e)
      break;
    // A list head's members, and their trees, are freed before the head itself.
    if (e->de_flags & kDdopListHead)
      lddop_free(db, e);
    ddop_free(db, &e->de_children);
    if (!dbm_patricia_delete(tree, e))
      break;
    dbm_free(db, e);
  }
}

// The list is detached first, so the head never points at freed members; the members are then
// freed along with their trees.
extern "C" void lddop_free(void *db, ddop_entry_t *ctn) {
  auto *m = entry_at(ctn->de_next);
  ctn->de_next = DB_OFFSET_NULL;
  StepBudget steps(ctn, sizeof(ddop_entry_t));
  while (m && steps.step()) {
    auto *next = entry_at(m->de_next);
    ddop_free(db, &m->de_children);
    dbm_free(db, m);
    m = next;
  }
}

// Runs under the database lock. A versioned database starts a new set for the header version plus
// one and keeps the older sets for version walks. An unversioned one frees its tree.
extern "C" void ddop_clear(void *db) {
  db_header_t *h = db_header(db);
  if (!h)
    return;
  DbLock lock(db);
  if (h->dh_version)
    version_push(db, h->dh_version + 1);
  else
    ddop_free(db, &h->dh_deletions);
}

// Calls cb on e and then, in patricia order and recursively, on its tree children. A null e starts
// at the current set without a call for the top. cb's result is ignored, list members are reached
// only through their own trees, and the result is always 0.
extern "C" int ddop_traverse(void *db, ddop_entry_t *e, int (*cb)(ddop_entry_t *, void *),
                             void *user) {
  dbm_patroot_t *tree;
  if (e) {
    cb(e, user);
    tree = &e->de_children;
  } else {
    tree = current_set(db);
  }
  if (!tree || tree->pr_top == DB_OFFSET_NULL)
    return 0;
  for (auto *c = tree_entry(dbm_patricia_find_next(tree, nullptr)); c;
       c = tree_entry(dbm_patricia_find_next(tree, c)))
    ddop_traverse(db, c, cb, user);
  return 0;
}

// Sets the process-wide flag and returns the value that was set.
extern "C" int ddl_set_ignore_ddops(int v) {
  return g_ignore = v;
}
extern "C" int ddl_get_ignore_ddops(void) {
  return g_ignore;
}

// Records the deletion of what a removed apply-groups reference contributed
// (the whole group), and tells the commit-synchronize peers when the
// reference was a committed one at the configuration root.
namespace {

// The group an apply-groups value or element v names, or nullptr.
void *group_named_by(void *db, void *v) {
  int length = 0;
  // The text is bounded by its length before use, so the group name always ends in a NUL.
  const char *t = static_cast<const char *>(dom_row(v)->dm_value(v, nullptr, &length));
  if (!t)
    return nullptr;
  std::string name(t, strnlen(t, size_t(length)));
  return ddl_groups_find_group(db, name.c_str(), 1);
}

} // namespace

// True when v names a group and recording that group's contents wrote something.
bool tavix::varnel::ddop_record_group(void *db, void *v) {
  void *group = v ? group_named_by(db, v) : nullptr;
  return group && ddop_record_all(db, group);
}

extern "C" void ddop_remove_group(void *db, void *v) {
  if (!v)
    return;
  // A container's elements are each handled as a single apply-groups value.
  if (dom_is_container_model(obj(v)->do_model)) {
    for (void *e = db_first_element(db, v, nullptr, 0, 0); e;) {
      ddop_remove_group(db, e);
      void *n = db_next_element(db, v, e, nullptr, 0, 0);
      db_clear_ref(db, e, 1);
      e = n;
    }
    return;
  }
  void *group = group_named_by(db, v);
  if (!group)
    return;
  bool versioned = obj(v)->do_version != 0;
  void *vdb = dop_db(v);
  // A versioned value whose database has no header skips both the committed test and the peer
  // notice, but its group is still recorded.
  if (!versioned || (vdb && db_header(vdb))) {
    bool committed = versioned ? obj(v)->do_version < db_header(vdb)->dh_version
                               : (obj(v)->do_flags & DOF_COMMITTED) != 0;
    if (committed) {
      // The peers are told only when the value's grandparent, stepping once more past a node whose
      // name starts with "apply-", is the configuration root.
      void *p = dom_get_parent(v);
      p = p ? dom_get_parent(p) : nullptr;
      if (p && strncmp(ddl_node_name(node_of(p)), "apply-", 6) == 0)
        p = dom_get_parent(p);
      if (p && p == db_root_get(db))
        commit_sync_peers_delete_apply_groups(db, group);
    }
  }
  // Records every deletion below the group, plus the group's own entry, since the group has a
  // parent.
  ddop_add_all(db, group);
}

// ---- Matching, version walks, identifiers, path checks, dump ----------------

namespace {

// Matches on the ident's full texts as a leading part of the entry text, as find_ddop_of_dop does,
// or through a group pattern.
bool text_matches(const ddop_entry_t *e, const ddl_ident_t *id) {
  if (e->de_text_len >= id->d_text_len && memcmp(e->de_text, id->d_text, id->d_text_len) == 0)
    return true;
  // A group pattern in angle brackets matches concrete names.
  return e->de_text[0] == '<' && ddl_groups_match_string(e->de_text, id->d_text, nullptr);
}

// Walks the path the same way as find_ddop_of_dop, but through text_matches, so any level may
// match a group pattern.
ddop_entry_t *find_matching(dbm_patroot_t *tree, ddl_ident_t *id) {
  ddop_entry_t *prev = nullptr, *found = nullptr;
  for (; id && id->d_text; id++) {
    found = nullptr;
    for (ddop_entry_t *e = level_first(tree, prev); e; e = level_next(tree, e))
      if (text_matches(e, id)) {
        found = e;
        break;
      }
    if (!found)
      return nullptr;
    prev = found;
    tree = &found->de_children;
  }
  return found;
}

} // namespace

extern "C" ddop_entry_t *ddop_find_matching(dbm_patroot_t *tree, ddl_ident_t *idents) {
  return find_matching(tree, idents);
}

// Returns 1 when the path's entry in tree is flagged deleted. It uses idents when given; otherwise
// it builds them from o and frees them.
extern "C" int ddop_object_exists(void *db, dbm_patroot_t *tree, void *o, ddl_ident_t *idents) {
  ddl_ident_t own[MAX_DELETE_IDENTS];
  ddl_ident_t *first = idents;
  if (!first)
    first = ddop_build_idents(db, o, own, MAX_DELETE_IDENTS);
  if (!first)
    return 0;
  ddop_entry_t *e = first->d_text ? find_matching(tree, first) : nullptr;
  if (!idents)
    ddop_free_idents(first, &own[MAX_DELETE_IDENTS]);
  return e && (e->de_flags & kDdopDeleted) ? 1 : 0;
}

// Returns 1 when a version record with from < dv_version <= to has the path flagged deleted; with
// from 4 and to 6, records 5 and 6 count.
extern "C" int ddop_version_object_exists(void *db, void *o, uint32_t from, uint32_t to,
                                          ddl_ident_t *idents) {
  db_header_t *h = db_header(db);
  if (!h)
    return 0;
  StepBudget steps(h, sizeof(ddop_version_t));
  // Records are visited newest first, and the step budget bounds the chain.
  for (auto *v = bp<ddop_version_t>(h->dh_version_deletions); v && steps.step();
       v = bp<ddop_version_t>(v->dv_next))
    if (v->dv_version > from && v->dv_version <= to &&
        ddop_object_exists(db, &v->dv_tree, o, idents))
      return 1;
  return 0;
}

extern "C" int ddop_version_walk(void *db, void *o, uint32_t from, uint32_t to, ddop_walk_cb cb,
                                 void *user) {
  db_header_t *h = db_header(db);
  if (!h || !o || !cb)
    return 0;
  ddl_ident_t idents[MAX_DELETE_IDENTS];
  bool built = false;
  bool top = at_top(db, o);
  ddl_ident_t *first = top ? nullptr : walk_idents(db, o, idents, &built);
  if (!top && !first)
    return 0;
  int rc = 0;
  StepBudget steps(h, sizeof(ddop_version_t));
  // The walk ends at the first nonzero result, such as -2 from cb.
  for (auto *v = bp<ddop_version_t>(h->dh_version_deletions); v && rc == 0 && steps.step();
       v = bp<ddop_version_t>(v->dv_next)) {
    if (v->dv_version <= from || v->dv_version > to)
      continue;
    // At the top, each record's whole first level is walked.
    if (!first) {
      rc = walk_level(db, o, &v->dv_tree, nullptr, cb, user, 0);
    } else if (first->d_text) {
      if (ddop_entry_t *e = find_matching(&v->dv_tree, first))
        rc = walk_level(db, o, &e->de_children, e, cb, user, 0);
    }
  }
  if (built)
    ddop_free_idents(first, &idents[MAX_DELETE_IDENTS]);
  return rc;
}

extern "C" void ddop_walk_path(void *db, void *o, const char *const *names, ddop_walk_cb cb,
                               void *user) {
  dbm_patroot_t *set = current_set(db);
  if (!set || !names || !cb)
    return;
  ddop_entry_t *base = nullptr;
  if (o != db_root_get(db)) {
    ddl_ident_t idents[MAX_DELETE_IDENTS];
    ddl_ident_t *first = ddop_build_idents(db, o, idents, MAX_DELETE_IDENTS);
    if (!first)
      return;
    base = first->d_text ? find_matching(set, first) : nullptr;
    ddop_free_idents(first, &idents[MAX_DELETE_IDENTS]);
    if (!base)
      return;
  }
  ddl_ident_t list[MAX_DELETE_IDENTS] = {};
  int i = 0;
  const char *last = nullptr;
  for (; names[i]; i++) {
    // Stops at the first variable ($) or bracketed pattern component, so only the fixed leading
    // names are matched. ["a", "b", "<x>"] looks for a/b and reports "b".
    if (names[i][0] == '$' || (names[i][0] == '<' && names[i][strlen(names[i]) - 1] == '>'))
      break;
    // Leaves at least one zeroed slot as the terminator.
    if (i >= MAX_DELETE_IDENTS - 1) {
      check(false, __LINE__, "i < MAX_DELETE_IDENTS");
      return;
    }
    list[i].d_text = const_cast<char *>(names[i]);
    list[i].d_text_len = uint32_t(strlen(names[i]) + 1);
    last = names[i];
  }
  if (!last)
    return;
  dbm_patroot_t *tree = base ? &base->de_children : set;
  // cb is called once, with a null entry and the last fixed name, when the path has entries,
  // whether flagged deleted or not.
  if (find_matching(tree, list))
    cb(o, nullptr, last, int(strlen(last) + 1), user);
}

extern "C" const char *ddop_get_ident(void *o, const char *key, uint32_t length, int n, char *dst,
                                      int size) {
  ddl_node_t *nd = node_of(o);
  ddl_node_t *kn = eff(nd);
  if (!key || !dst || size <= 0)
    return nullptr;
  // With a single identifier the whole key is copied raw; it needs size >= length and adds no NUL.
  if (kn && kn->dn_nidents == 1) {
    if (uint32_t(size) < length)
      return nullptr;
    memcpy(dst, key, length);
    return dst;
  }
  const char *p = key, *end = key + length;
  // Otherwise the n-th NUL-separated piece is returned, truncated to size: key "a\0b\0" with n 1
  // gives "b".
  for (int i = 0; p < end; i++) {
    size_t l = strnlen(p, size_t(end - p));
    if (i == n) {
      snprintf(dst, size_t(size), "%.*s", int(l), p);
      return dst;
    }
    p += l + 1;
  }
  return nullptr;
}

extern "C" const char *ddop_traverse_ident_attribute(ddop_entry_t *e, int n, char *buf, int size) {
  // Only element-level entries carry identifier entries to count.
  if (!e || !(e->de_flags & kDdopElementLevel) || !buf || size <= 0)
    return nullptr;
  int seen = 0;
  // Only entries flagged as identifiers are counted toward n.
  auto visit = [&](ddop_entry_t *c) -> const char * {
    if (!(c->de_flags & kDdopIdentifier))
      return nullptr;
    if (seen++ == n) {
      snprintf(buf, size_t(size), "%s", c->de_text);
      return buf;
    }
    return nullptr;
  };
  // A list head's candidates are its list members; any other entry's candidates are its tree
  // children.
  if (e->de_flags & kDdopListHead) {
    StepBudget steps(e, sizeof(ddop_entry_t));
    for (auto *c = entry_at(e->de_next); c && steps.step(); c = entry_at(c->de_next))
      if (const char *r = visit(c))
        return r;
    return nullptr;
  }
  dbm_patroot_t *t = &e->de_children;
  if (t->pr_top == DB_OFFSET_NULL)
    return nullptr;
  for (auto *c = tree_entry(dbm_patricia_find_next(t, nullptr)); c;
       c = tree_entry(dbm_patricia_find_next(t, c)))
    if (const char *r = visit(c))
      return r;
  return nullptr;
}

// name is filled when asked for, and that result is ignored. The return value comes from
// ddop_get_ident.
extern "C" const char *ddop_get_ident_detail(void *o, ddop_entry_t *e, const char *key,
                                             uint32_t length, int n, char *dst, int size,
                                             char *name, int name_size) {
  if (name && name_size > 0)
    ddop_traverse_ident_attribute(e, n, name, name_size);
  return ddop_get_ident(o, key, length, n, dst, size);
}

namespace {
// Logs each entry with an indent of 2 * depth and its deleted state. List members are logged one
// level deeper and their trees two levels deeper.
void dump_level(dbm_patroot_t *t, int depth) {
  if (!t || t->pr_top == DB_OFFSET_NULL)
    return;
  for (auto *e = tree_entry(dbm_patricia_find_next(t, nullptr)); e;
       e = tree_entry(dbm_patricia_find_next(t, e))) {
    tavs_error("%*s %s %s\n", 2 * depth, "", e->de_text,
               (e->de_flags & kDdopDeleted) ? "Deleted" : "Not Deleted");
    StepBudget steps(e, sizeof(ddop_entry_t));
    if (e->de_flags & kDdopListHead)
      for (auto *m = entry_at(e->de_next); m && steps.step(); m = entry_at(m->de_next)) {
        tavs_error("%*s %s %s\n", 2 * (depth + 1), "", m->de_text,
                   (m->de_flags & kDdopDeleted) ? "Deleted" : "Not Deleted");
        dump_level(&m->de_children, depth + 2);
      }
    dump_level(&e->de_children, depth + 1);
  }
}
} // namespace

// With e given, its children are dumped; an unversioned database dumps its whole tree; a versioned
// one dumps the record whose version equals version.
extern "C" void ddop_dump(void *db, ddop_entry_t *e, int depth, uint32_t version) {
  if (e) {
    dump_level(&e->de_children, depth);
    return;
  }
  db_header_t *h = db_header(db);
  if (!h)
    return;
  if (h->dh_version == 0) {
    dump_level(&h->dh_deletions, depth);
    return;
  }
  StepBudget steps(h, sizeof(ddop_version_t));
  for (auto *v = bp<ddop_version_t>(h->dh_version_deletions); v && steps.step();
       v = bp<ddop_version_t>(v->dv_next))
    if (v->dv_version == version)
      dump_level(&v->dv_tree, depth);
}

// Builds a one-level ident from a name: the text is the name, and the key is made as if the name
// were the value of the node's first identifying child. Returns the key size, or 0 on failure.
extern "C" uint32_t build_ddl_ident(ddl_ident_t *id, const char *name, ddl_node_t *node) {
  memset(id, 0, sizeof *id);
  id->d_text = strdup(name);
  check(id->d_text != nullptr, __LINE__, "ident_cp");
  if (!id->d_text)
    return 0;
  id->d_text_len = uint32_t(strlen(name) + 1);
  const char *texts[kMaxIdents] = {};
  ddl_node_t *kn = eff(node);
  // Only the first identifying child gets the name; every other slot stays null.
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
    if (node_has(c, DNF_IDENTMATCH)) {
      if (c->dn_aid < kMaxIdents)
        texts[c->dn_aid] = name;
      break;
    }
  int size = dom_key_size(node, texts, nullptr);
  if (size <= 0)
    return 0;
  // The block is allocated 8 bytes larger than dom_key_size reports and cap passes that room on,
  // while d_key_len records dom_key_size's size.
  id->d_key = static_cast<uint8_t *>(calloc(1, size_t(size) + 8));
  check(id->d_key != nullptr, __LINE__, "ident->d_key");
  if (!id->d_key)
    return 0;
  int cap = size + 8;
  // On failure, the text and any key already allocated stay set in id.
  if (dom_make_key(node, texts, nullptr, id->d_key, &cap, nullptr, 0) != 0)
    return 0;
  id->d_key_len = uint32_t(size);
  return uint32_t(size);
}
