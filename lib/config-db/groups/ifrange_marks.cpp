// Interface ranges and the change marks daemons read: a statement inside a
// range configures every member interface, a change to an interface may
// change which range statements apply to it, and a deleted statement under a
// range (or one that named a range where an interface is expected) removes
// configuration from every member. The calls here keep the change flags and
// the deletion records consistent across that link, so a daemon that reads
// an interface learns of changes made through a range.
//
// Deletion records are the object store's entries in the database file
// (ifrange_ddop_t); the copies made here are complete entries of their own:
// key pointer, parent link and list links designate the copy's own blocks,
// so the entry they were copied from may be freed afterwards.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "groups_internal.h"
#include "ifrange.h"
#include "schema_client.h"
#include "upcalls.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// The ancestor chain holds at most this many levels; a deeper change is
// left alone.
constexpr int kChainLevels = 64;
constexpr int kMaxDeleteIdents = 100;
constexpr int kPatternSize = 1024;

// Deletion-entry flags.
constexpr uint32_t kDdopDeleted = 0x1;
constexpr uint32_t kDdopListHead = 0x2;
constexpr uint32_t kDdopBelow = 0x40;
// Deletion trees: variable-length text keys stored 32 bytes after the node,
// as the object store makes them.
constexpr unsigned kDdopKeyBytes = 3072;
constexpr unsigned kDdopKeyOffset = 32;

ddop_entry_t *store_entry(ifrange_ddop_t *e) {
  return reinterpret_cast<ddop_entry_t *>(e);
}
// Every entry this code reads comes through here: an entry read from the
// file is used only when the store finds it whole (header, text and key
// inside the file's used part, the text ending with its NUL); a damaged one
// is reported by the store and read as absent, so the walk that met it ends.
ifrange_ddop_t *entry_of(ddop_entry_t *e) {
  return reinterpret_cast<ifrange_ddop_t *>(ddop_entry_whole(e));
}
ifrange_ddop_t *checked(void *e) {
  return entry_of(static_cast<ddop_entry_t *>(e));
}
ifrange_ddop_t *based(const db_offset_t &field) {
  return checked(dbm_based_get(&field, DB_OFFSET_NULL));
}
ifrange_ddop_t *first_child(ifrange_ddop_t *e) {
  return checked(dbm_patricia_find_next(&e->ide_children, nullptr));
}
ifrange_ddop_t *next_child(ifrange_ddop_t *e, ifrange_ddop_t *c) {
  return checked(dbm_patricia_find_next(&e->ide_children, c));
}
// Upper bound on the entries a list of the file can hold: a list that has
// not ended after this many steps loops, and is not followed further.
size_t list_steps(const void *in) {
  size_t used = dbm_used_size_at(in);
  return used ? used / sizeof(ifrange_ddop_t) + 1 : SIZE_MAX;
}

const char *statement_name(const void *o) {
  return o ? name_of(node_of(o)) : "";
}
bool named(const void *o, const char *name) {
  return o && strcmp(statement_name(o), name) == 0;
}
bool membership_name(const char *name) {
  return strcmp(name, "member") == 0 || strcmp(name, "member-range") == 0;
}

// The ancestors of o from the level below the root down to o, NULL-ended;
// false when o is deeper than the chain holds.
struct Chain {
  void *c_levels[kChainLevels + 1] = {};
  int c_depth = 0;
  bool build(void *o) {
    void *up[kChainLevels];
    int n = 0;
    for (void *p = o; p && dom_get_parent(p); p = dom_get_parent(p)) {
      if (n == kChainLevels)
        return false;
      up[n++] = p;
    }
    for (int i = 0; i < n; i++)
      c_levels[i] = up[n - 1 - i];
    c_levels[n] = nullptr;
    c_depth = n;
    return true;
  }
  void *at(int i) const { return i < c_depth ? c_levels[i] : nullptr; }
};
int depth_of(void **chain) {
  int n = 0;
  while (chain[n])
    n++;
  return n;
}

// Bit 5 on o, then the changed flag up its chain.
void mark_member(void *o) {
  set_flags(o, DOF_MARK_CHANGED);
  ifrange_mark_changed_up(o);
}

// The range's "member" and "member-range" statements get the changed flag
// upward and bit 5, so daemons read the membership again. They are still
// configured: nothing of them is recorded as deleted (a daemon would remove
// the membership the user kept).
void mark_membership_statements(void *range) {
  for (const char *name : {"member", "member-range"}) {
    void *s = ifrange_child(range, name, 1);
    if (!s)
      continue;
    ifrange_mark_changed_up(s);
    set_flags(s, DOF_MARK_CHANGED);
  }
}

// Walks the elements of list (a reference held on each while it is looked
// at); fn returns false to stop.
template <typename F> void each_element(void *db, void *list, F fn) {
  if (!list)
    return;
  for (void *e = db_traverse_container(db, list, nullptr, nullptr, 1); e;
       e = db_traverse_container(db, list, e, nullptr, 1))
    if (!fn(e)) {
      db_traverse_container_cleanup(db, list, e, nullptr);
      return;
    }
}

// The members of range R in one interface list get the change below R,
// unless the change is to a membership statement (dealt with per interface).
void mark_interfaces_of(void *db, void *range, void *list, void **chain, int level) {
  void **rest = chain + level;
  each_element(db, list, [&](void *itf) {
    if (is_interface_ifrange_member(db, range, itf) && !ifrange_membership_change(itf, chain))
      ddl_groups_set_changed_recursively(db, itf, rest, level);
    return true;
  });
}

// The deletion entry of o in set: false when o's identifiers cannot be
// built, else true with *out the entry or NULL when none.
bool entry_in_set(void *db, dbm_patroot_t *set, void *o, ifrange_ddop_t **out) {
  *out = nullptr;
  ddl_ident_t idents[kMaxDeleteIdents];
  ddl_ident_t *first = ddop_build_idents(db, o, idents, kMaxDeleteIdents);
  if (!first)
    return false;
  if (first->d_text)
    *out = entry_of(find_ddop_of_dop(set, first));
  ddop_free_idents(first, &idents[kMaxDeleteIdents]);
  return true;
}

// A range's own deletion records are written under each member interface
// when its common configuration shrank to at most one statement: what was
// deleted from the range is what each member lost. The member interfaces
// themselves are still configured (declared, or named by the range), so
// their entries are paths to those records, not deletions of their own.
void write_member_records(void *db, void *range) {
  dbm_patroot_t *set = ddop_current_set(db);
  void *root = db_root_get(db);
  if (!set || !root)
    return;
  ifrange_ddop_t *d = nullptr, *p = nullptr;
  if (!entry_in_set(db, set, range, &d) || !d)
    return;
  interface_ranges_list_t *list = ifrange_populate_members_info(db, nullptr, range, d);
  if (!list)
    return;
  if (!entry_in_set(db, set, dom_get_parent(range), &p)) {
    interface_ranges_list_free(list);
    return;
  }
  ddl_node_t *ifs_node = child_named(node_of(root), "interfaces");
  ddl_node_t *if_node = ifs_node ? child_named(ifs_node, "interface") : nullptr;
  if (!if_node) {
    interface_ranges_list_free(list);
    return;
  }
  ddl_ident_t path[3] = {};
  path[0].d_text = strdup(name_of(ifs_node));
  path[1].d_text = strdup(name_of(if_node));
  if (path[0].d_text && path[1].d_text) {
    path[0].d_text_len = uint32_t(strlen(path[0].d_text) + 1);
    path[1].d_text_len = uint32_t(strlen(path[1].d_text) + 1);
    ifrange_ddop_t *e = entry_of(find_ddop_of_dop(set, path));
    if (!e) {
      ifrange_ddop_t *top = p ? based(p->ide_parent) : nullptr;
      e = entry_of(ddop_make_entry(db, top ? &top->ide_children : set, &path[1], store_entry(top)));
    }
    if (e)
      db_ifranges_generate_ifddop_tree(db, list, if_node, store_entry(e), store_entry(d), 0);
  }
  ddop_free_idents(path, &path[2]);
  interface_ranges_list_free(list);
}

// One member's deletion entry in tree: the existing one of that text, or a
// new one with flags and parent link p. NULL when it cannot be allocated.
ifrange_ddop_t *member_entry(void *db, dbm_patroot_t *tree, ifrange_ddop_t *p, ddl_ident_t *id,
                             uint32_t flags, bool *created) {
  *created = false;
  if (!id->d_text)
    return nullptr;
  if (void *found = dbm_patricia_get(tree, id->d_text_len, id->d_text))
    return checked(found); // a damaged entry: NULL, as a failed allocation
  auto *e = static_cast<ifrange_ddop_t *>(
      dbm_calloc(db, 1, sizeof(ifrange_ddop_t) + id->d_text_len + id->d_key_len));
  if (!e)
    return nullptr;
  memcpy(e->ide_text, id->d_text, id->d_text_len);
  e->ide_text_len = id->d_text_len;
  e->ide_key_len = id->d_key_len;
  e->ide_key = DB_OFFSET_NULL;
  if (id->d_key_len) {
    memcpy(e->ide_text + id->d_text_len, id->d_key, id->d_key_len);
    dbm_based_set(&e->ide_key, e->ide_text + id->d_text_len, DB_OFFSET_NULL);
  }
  e->ide_next = DB_OFFSET_NULL;
  e->ide_flags = flags;
  dbm_based_set(&e->ide_parent, p, DB_OFFSET_NULL);
  dbm_patricia_root_init(&e->ide_children, 0, kDdopKeyBytes, kDdopKeyOffset);
  dbm_patricia_node_init_length(&e->ide_node, id->d_text_len);
  if (!dbm_patricia_add(tree, e)) {
    dbm_free(db, e);
    return nullptr;
  }
  *created = true;
  return e;
}

ifrange_ddop_t *copy_entry(void *db, dbm_patroot_t *tree, ifrange_ddop_t *e, ifrange_ddop_t *parent,
                           db_offset_t *list_tail);

// Copies the list members that hang from src (a list head) after those of
// dst, each with its own child records.
void copy_list(void *db, ifrange_ddop_t *src, ifrange_ddop_t *dst) {
  db_offset_t *tail = &dst->ide_next;
  size_t steps = list_steps(dst);
  while (ifrange_ddop_t *m = based(*tail)) {
    if (steps-- == 0)
      return;
    tail = &m->ide_next;
  }
  steps = list_steps(src);
  for (ifrange_ddop_t *m = based(src->ide_next); m; m = based(m->ide_next)) {
    if (steps-- == 0)
      return;
    ifrange_ddop_t *c = copy_entry(db, nullptr, m, dst, tail);
    if (!c)
      return;
    tail = &c->ide_next;
  }
}

// A copy of e with copies of everything below it, added to tree (or linked
// at *list_tail for a list member). A failed allocation ends that branch.
ifrange_ddop_t *copy_entry(void *db, dbm_patroot_t *tree, ifrange_ddop_t *e, ifrange_ddop_t *parent,
                           db_offset_t *list_tail) {
  size_t size = sizeof(ifrange_ddop_t) + e->ide_text_len + e->ide_key_len;
  auto *c = static_cast<ifrange_ddop_t *>(dbm_calloc(db, 1, size));
  if (!c)
    return nullptr;
  memcpy(c, e, size);
  dbm_patricia_root_init(&c->ide_children, 0, kDdopKeyBytes, kDdopKeyOffset);
  dbm_patricia_node_init_length(&c->ide_node, e->ide_text_len);
  c->ide_key = DB_OFFSET_NULL;
  if (e->ide_key_len)
    dbm_based_set(&c->ide_key, c->ide_text + e->ide_text_len, DB_OFFSET_NULL);
  dbm_based_set(&c->ide_parent, parent, DB_OFFSET_NULL);
  c->ide_next = DB_OFFSET_NULL;
  if (list_tail) {
    dbm_based_set(list_tail, c, DB_OFFSET_NULL);
  } else if (!dbm_patricia_add(tree, c)) {
    dbm_free(db, c);
    return nullptr;
  }
  for (ifrange_ddop_t *k = first_child(e); k; k = next_child(e, k))
    copy_entry(db, &c->ide_children, k, c, nullptr);
  if (e->ide_flags & kDdopListHead)
    copy_list(db, e, c);
  return c;
}

} // namespace

// ---- Change marking ---------------------------------------------------------------

extern "C" void ifrange_mark_changed_up(void *o) {
  if (o)
    mark_changed(o);
}

extern "C" int ifrange_membership_change(void *itf, void **chain) {
  int n = depth_of(chain);
  if (n < 5)
    return 0;
  char name[kNameLimit];
  ifrange_element_name(itf, name, kNameLimit);
  if (named(chain[3], "member")) {
    char pattern[kPatternSize];
    ifrange_attribute_text(chain[4], pattern, sizeof pattern);
    if (ifrange_member_matches(name, pattern))
      mark_member(itf);
    return 1;
  }
  if (!named(chain[3], "member-range"))
    return 0;
  char start[kStartSize];
  ifrange_element_name(chain[4], start, kStartSize);
  if (n == 5) {
    if (name[0] && strcmp(name, start) == 0)
      mark_member(itf);
    return 1;
  }
  char end[kEndSize];
  ifrange_attribute_text(chain[5], end, sizeof end);
  if (ifrange_in_member_range(name, start, end))
    mark_member(itf);
  return 1;
}

extern "C" void ifrange_range_set_changed(void *db, void *range, void **chain) {
  int n = depth_of(chain);
  int level = n > 2 ? 3 : 2;
  void **rest = chain + level;
  void *ifs = chain[0];
  void *ifl = ifrange_child(ifs, "interface", 1);
  mark_interfaces_of(db, range, ifl, chain, level);

  // A statement of the range's common configuration.
  void *changed = chain[n - 1];
  if (n == 4 && chain[2] == range && !membership_name(statement_name(changed))) {
    bool few = db_ifrange_has_common_config(range, 1) <= 1;
    mark_membership_statements(range);
    if (few)
      write_member_records(db, range);
  }

  if (ifl && !has(ifl, DOF_CHANGED))
    ifrange_mark_changed_up(ifl);

  // The other ranges.
  bool membership = n > level && membership_name(statement_name(chain[level]));
  each_element(db, dom_get_parent(range), [&](void *s) {
    if (s == range)
      return true;
    if (!membership)
      ddl_groups_set_changed_recursively(db, s, rest, level);
    else
      for (const char *name : {"member", "member-range"})
        if (void *m = ifrange_child(s, name, 1))
          mark_member(m);
    return true;
  });

  // Interfaces declared in groups.
  void *root = db_root_get(db);
  each_element(db, root ? ifrange_child(root, "groups", 1) : nullptr, [&](void *g) {
    void *gi = ifrange_child(g, "interfaces", 1);
    void *l = gi ? ifrange_child(gi, "interface", 1) : nullptr;
    if (l) {
      mark_interfaces_of(db, range, l, chain, level);
      if (!has(l, DOF_CHANGED))
        ifrange_mark_changed_up(l);
    }
    return true;
  });
}

namespace {

// A change inside an interface's own configuration: in each range, the
// first unchanged "member" and "member-range" statements that cover the
// interface are marked.
void interface_changed(void *db, const Chain &ch) {
  void *ranges = ifrange_child(ch.at(0), "interface-range", 1);
  if (!ranges)
    return;
  char name[kNameLimit];
  ifrange_element_name(ch.at(2), name, kNameLimit);
  for (void *r = first_element(db, ranges, nullptr, 0, nullptr, 1); r;
       r = next_element(db, ranges, r, nullptr, 0, nullptr, 1)) {
    if (void *m = ifrange_child(r, "member", 1))
      for (void *e = first_element(db, m, nullptr, 0, nullptr, 1); e;
           e = next_element(db, m, e, nullptr, 0, nullptr, 1)) {
        if (has(e, DOF_CHANGED))
          continue;
        char pattern[kPatternSize];
        ifrange_attribute_text(e, pattern, sizeof pattern);
        if (ifrange_member_matches(name, pattern)) {
          ifrange_mark_changed_up(e);
          break;
        }
      }
    each_element(db, ifrange_child(r, "member-range", 1), [&](void *e) {
      if (has(e, DOF_CHANGED))
        return true;
      void *to = ifrange_child(e, "to", 1);
      if (!to)
        return true;
      char start[kStartSize], end[kEndSize];
      ifrange_element_name(e, start, kStartSize);
      ifrange_attribute_text(to, end, sizeof end);
      if (!ifrange_in_member_range(name, start, end))
        return true;
      ifrange_mark_changed_up(e);
      return false;
    });
  }
}

} // namespace

extern "C" void ddl_ifranges_set_changed_by_object(void *db, void *o) {
  if (!db || !o || has(o, DOF_INGROUPS) || hdr(o)->do_parent == DB_OFFSET_NULL)
    return;
  void *root = db_root_get(db);
  if (!root || !child_named(node_of(root), "groups"))
    return;
  Chain ch;
  if (!ch.build(o))
    return;
  int n = ch.c_depth;
  bool in_interfaces = named(ch.at(0), "interfaces");
  if (n == 2) {
    if (in_interfaces && named(ch.at(1), "interface-range"))
      each_element(db, ch.at(1), [&](void *r) {
        ifrange_range_set_changed(db, r, ch.c_levels);
        return true;
      });
    return;
  }
  if (n < 2)
    return;
  if (in_interfaces) {
    bool ranged = has(o, DOF_IFRANGE);
    if (ranged && named(ch.at(1), "interface-range"))
      ifrange_range_set_changed(db, ch.at(2), ch.c_levels);
    else if (!ranged && named(ch.at(1), "interface"))
      interface_changed(db, ch);
    return;
  }
  // Elsewhere: the first element whose list allows ranges is where a range
  // name may stand for the changed interface.
  for (int i = 0; i < n; i++) {
    void *e = ch.at(i);
    if (model_is_element(model_of(e)) && dnp_container_supports_ifranges(node_of(e))) {
      ddl_groups_set_changed_recursively(db, root, ch.c_levels, 0);
      return;
    }
  }
}

// ---- Deletion records -----------------------------------------------------------------

extern "C" void ddop_copy(void *db, ddop_entry_t *src, ddop_entry_t *dst, int skip) {
  ifrange_ddop_t *s = entry_of(src), *t = entry_of(dst);
  if (!db || !s || !t)
    return;
  for (ifrange_ddop_t *c = first_child(s); c; c = next_child(s, c)) {
    if (skip && membership_name(c->ide_text))
      continue;
    ifrange_ddop_t *u = first_child(t);
    for (; u; u = next_child(t, u))
      if (strncmp(u->ide_text, c->ide_text, c->ide_text_len) == 0)
        break;
    if (u)
      ddop_copy(db, store_entry(c), store_entry(u), 0);
    else
      copy_entry(db, &t->ide_children, c, t, nullptr);
  }
}

extern "C" int db_ifranges_generate_ifddop_tree(void *db, interface_ranges_list_t *list,
                                                ddl_node_t *node, ddop_entry_t *parent,
                                                ddop_entry_t *range_entry, int deleted) {
  ifrange_ddop_t *p = entry_of(parent);
  dbm_patroot_t *tree = p ? &p->ide_children : ddop_current_set(db);
  if (!list || !tree)
    return 1;
  // Names of deleted statements always carry the deleted bit; names of
  // members before this change carry it when deleted says so.
  auto one = [&](const char *name, uint32_t flags) {
    ddl_ident_t id;
    build_ddl_ident(&id, name, node);
    bool created = false;
    ifrange_ddop_t *e = member_entry(db, tree, p, &id, flags, &created);
    ddop_free_idents(&id, &id + 1);
    if (!e) {
      tavs_error("expanding deleted interfaces-ranges fails");
      return false;
    }
    if (created && (flags & kDdopDeleted) && p)
      p->ide_flags |= kDdopBelow;
    ddop_copy(db, range_entry, store_entry(e), 1);
    return true;
  };
  for (name_tree_node_t *m = name_tree_next_node(&list->irl_deleted, nullptr); m;
       m = name_tree_next_node(&list->irl_deleted, m))
    if (!one(m->nn_name, kDdopDeleted))
      return 0;
  for (name_tree_node_t *m = name_tree_next_node(&list->irl_members, nullptr); m;
       m = name_tree_next_node(&list->irl_members, m))
    if (m->nn_data == 0 && !one(m->nn_name, deleted ? kDdopDeleted : 0))
      return 0;
  return 1;
}

extern "C" int db_copy_ddop_intf_range(void *db, ddop_entry_t *src, ddop_entry_t *parent,
                                       dbm_patroot_t *tree, void *o, const char *name) {
  ifrange_ddop_t *s = entry_of(src);
  if (!s || !tree || !o || !name)
    return 0;
  ddl_ident_t id;
  build_ddl_ident(&id, name, node_of(o));
  bool created = false;
  ifrange_ddop_t *e = member_entry(db, tree, entry_of(parent), &id, s->ide_flags, &created);
  ddop_free_idents(&id, &id + 1);
  if (!e) {
    tavs_error(" couldn't allocate memory for deleted interface");
    return 0;
  }
  ddop_copy(db, src, store_entry(e), 0);
  return 1;
}

extern "C" void ifrange_replicate_ddop_on_members(void *db, void *o, ddop_entry_t *entry) {
  ifrange_ddop_t *e = entry_of(entry);
  dbm_patroot_t *set = db ? ddop_current_set(db) : nullptr;
  void *root = db ? db_root_get(db) : nullptr;
  void *parent = o ? dom_get_parent(o) : nullptr;
  if (!e || !set || !root || !parent)
    return;
  ifrange_ddop_t *p = nullptr;
  if (!entry_in_set(db, set, parent, &p))
    return;
  dbm_patroot_t *tree = p ? &p->ide_children : set;
  // The range-name entry is replaced only where it can be taken out: an
  // entry of the parent's child tree. One that hangs elsewhere (the element
  // list of a list container) keeps its place, and no member gets a copy, so
  // the records say one thing: the range-name entry, or the members' entries.
  if (checked(dbm_patricia_get(tree, e->ide_text_len, e->ide_text)) != e)
    return;

  std::string range(e->ide_text, strnlen(e->ide_text, e->ide_text_len));
  const char *path[] = {"interfaces", "interface-range", range.c_str(), nullptr};
  void *live = db_find_by_name(db, root, path, 0, nullptr, 0);
  ddl_ident_t ids[4] = {};
  ids[0].d_text = strdup("interfaces");
  ids[0].d_text_len = 11;
  ids[1].d_text = strdup("interface-range");
  ids[1].d_text_len = 16;
  build_ddl_ident(&ids[2], range.c_str(), node_of(o));
  ifrange_ddop_t *d = nullptr;
  if (ids[0].d_text && ids[1].d_text && ids[2].d_text)
    d = entry_of(find_ddop_of_dop(set, ids));
  interface_ranges_list_t *list =
      live || d ? ifrange_populate_members_info(db, nullptr, live, d) : nullptr;
  bool done = list != nullptr;
  if (list) {
    const char *suffix = is_default_ifl_unit_needed(node_of(o)) ? ".0" : "";
    auto copy = [&](const char *member) {
      char name[IFRANGE_NAME_SIZE];
      int k = snprintf(name, sizeof name, "%s%s", member, suffix);
      // A name cut short would stand for another interface.
      if (k < 0 || size_t(k) >= sizeof name)
        return true;
      return db_copy_ddop_intf_range(db, entry, store_entry(p), tree, o, name) != 0;
    };
    for (name_tree_node_t *m = name_tree_next_node(&list->irl_deleted, nullptr); m && done;
         m = name_tree_next_node(&list->irl_deleted, m))
      done = copy(m->nn_name);
    for (name_tree_node_t *m = name_tree_next_node(&list->irl_members, nullptr); m && done;
         m = name_tree_next_node(&list->irl_members, m))
      if (m->nn_data == 0)
        done = copy(m->nn_name);
  }
  // Every member holds its copy now: the range-name entry leaves the tree it
  // was found in above, and it and the entries below it are freed.
  if (done && dbm_patricia_delete(tree, e)) {
    ddop_free(db, &e->ide_children);
    dbm_free(db, e);
  }
  interface_ranges_list_free(list);
  ddop_free_idents(ids, &ids[3]);
  if (live)
    ddl_clear_ref(live);
}
