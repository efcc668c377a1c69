// Change propagation through groups: after the writer changes an object, the
// group-side objects standing at that object's position in every group
// applied along its path (and in the built-in groups) are marked changed, and
// a change inside group content marks the configuration's own objects at the
// same position below the root. Readers then find the change where they read
// inherited content. Small queries on views used elsewhere live here too.
//
// The groups applied along the path are collected once each: a group element
// carries the temporary mark kCollected while it sits in the collection, and
// every path out of ddl_groups_set_changed_by_object clears it again. Two
// propagations must therefore not run on one database at the same time (the
// writer holds the database while it changes objects).
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "groups_internal.h"
#include "schema_client.h"
#include "upcalls.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// Temporary mark of a group element sitting in the collection (bit 32).
constexpr uint64_t kCollected = 0x100000000ULL;
// The path from the changed object up to the root: 64 slots, so at most 63
// levels (the changed object included); a deeper change marks nothing.
constexpr int kPathSlots64 = 64;
// The collection of applied groups starts with this many entries and doubles.
constexpr size_t kCollectStart = 1024;

// The collected group elements, each with a reference and kCollected; the
// destructor gives back what is still held, so no element keeps the mark.
class Collection {
public:
  explicit Collection(void *db) : db_(db) {
    items_ = static_cast<void **>(calloc(kCollectStart, sizeof(void *)));
    cap_ = items_ ? kCollectStart : 0;
  }
  ~Collection() {
    for (size_t i = 0; i < n_; i++)
      drop(items_[i]);
    free(items_);
  }
  Collection(const Collection &) = delete;
  Collection &operator=(const Collection &) = delete;

  bool ok() const { return items_ != nullptr; }
  // Room for one more; false when the list cannot grow.
  bool room() {
    if (n_ < cap_)
      return true;
    auto *grown = static_cast<void **>(realloc(items_, cap_ * 2 * sizeof(void *)));
    if (!grown)
      return false;
    items_ = grown;
    cap_ *= 2;
    return true;
  }
  void add(void *g) {
    ddl_object_flags_set(g, kCollected);
    db_make_ref(db_, g, 1);
    items_[n_++] = g;
  }
  size_t size() const { return n_; }
  // Takes the i-th entry out; the caller gives back its mark and reference.
  void *take(size_t i) {
    void *g = items_[i];
    items_[i] = nullptr;
    return g;
  }
  void drop(void *g) {
    if (!g)
      return;
    ddl_object_flags_clear(g, kCollected);
    db_clear_ref(db_, g, 1);
  }

private:
  void *db_;
  void **items_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// The root's "groups" container, or NULL.
void *groups_container(void *root) {
  ddl_node_t *gn = child_named(node_of(root), "groups");
  return gn ? dom_get_child(root, gn, kValidOnly) : nullptr;
}

// Collects the groups named by the "apply-groups" values of level object l.
// False when the collection could not grow (the whole operation ends).
bool collect_level(void *db, void *l, void *groups, Collection &out) {
  ddl_node_t *ln = node_of(l);
  void *holder = ln == dnp_find_root_config() ? l : ddl_get_placeholder(l, ln, 0);
  if (!holder)
    return true;
  ddl_node_t *an = child_named(node_of(holder), "apply-groups");
  void *a = an ? dom_get_child(holder, an, kValidOnly) : nullptr;
  if (!a)
    return true;
  for (void *v = db_first_element(db, a, nullptr, 0, kValidOnly); v;) {
    char name[kNameSize + 1];
    int length = 0;
    const dom_model_t *row = dom_row(v);
    const char *text =
        row->dm_value ? static_cast<const char *>(row->dm_value(v, node_of(v), &length)) : nullptr;
    name[0] = '\0';
    if (text && length > 0) {
      size_t n = strnlen(text, size_t(length));
      if (n > size_t(kNameSize))
        n = size_t(kNameSize);
      memcpy(name, text, n);
      name[n] = '\0';
    }
    if (!out.room()) {
      db_clear_ref(db, v, 1);
      return false;
    }
    void *g = name[0] ? dg_find_group_element(db, groups, name) : nullptr;
    if (g && !has(g, kCollected))
      out.add(g);
    void *next = db_next_element(db, a, v, nullptr, 0, kValidOnly);
    db_clear_ref(db, v, 1);
    v = next;
  }
  return true;
}

// Walks one element on (a match found at this level).
void walk_on(void *db, void *e, void **path, int depth, bool &found) {
  ddl_groups_set_changed_recursively(db, e, path + 1, depth + 1);
  found = true;
}

bool element_matches(void *db, bool ifrange, void *e, ddl_node_t *pn, void *p,
                     const char **idents) {
  if (dg_match_idents(e, pn, p, idents, nullptr))
    return true;
  return ifrange && is_interface_ifrange_member(db, p, e);
}

} // namespace

extern "C" void *dg_find_group_element(void *db, void *groups, const char *name) {
  if (!groups || !name || !is_container(groups))
    return nullptr;
  ddl_node_t *gn = node_of(groups);
  const char *ids[kMaxIdents] = {name};
  uint32_t kflags = 0;
  int size = dom_key_size(gn, ids, &kflags);
  if (size <= 0 || size > kMaxKey)
    return nullptr;
  uint8_t key[kMaxKey + 1];
  if (dom_make_key(gn, ids, &kflags, key, &size, nullptr, 0) != 0)
    return nullptr;
  return first_element(db, groups, key, size, ids, kValidOnly);
}

extern "C" int ddl_groups_set_changed_recursively(void *db, void *o, void **path, int depth) {
  if (!o || has(o, DOF_MARK_CHANGED))
    return 0;
  if (!path || !path[0]) {
    if (depth == 0)
      return 0;
    if (!(model_is_element(model_of(o)) && has(o, DOF_WILDCARD)))
      set_flags(o, DOF_MARK_CHANGED);
    mark_changed(o);
    return 0;
  }
  void *p = path[0];
  ddl_node_t *pn = node_of(p);
  ddl_node_t *on = node_of(o);
  ddl_node_t *l = on && pn ? ddl_groups_lookup_node(on, pn) : nullptr;
  if (!model_is_element(model_of(p))) {
    if (void *c = dom_get_child(o, l ? l : pn, kValidOnly))
      return ddl_groups_set_changed_recursively(db, c, path + 1, depth + 1);
  } else if (is_container(o)) {
    const char *idents[kMaxIdents] = {};
    char buf[kIdentBuffer];
    if (ddl_groups_extract_idents(db, p, pn, idents, buf, sizeof buf) == 0) {
      bool found = false;
      bool ifrange = is_ifrange_allowed_interface_container(o) != 0;
      if (has(p, DOF_WILDCARD)) {
        for (void *e = first_element(db, o, nullptr, 0, nullptr, kValidOnly); e;
             e = next_element(db, o, e, nullptr, 0, nullptr, kValidOnly))
          if (element_matches(db, ifrange, e, pn, p, idents))
            walk_on(db, e, path, depth, found);
      } else {
        void *e = db_find_by_name(db, o, idents, 0, nullptr, 0);
        if (e && element_matches(db, ifrange, e, pn, p, idents))
          walk_on(db, e, path, depth, found);
        ddl_clear_ref(e);
        if (has(o, DOF_WILD_BELOW))
          for (void *w = first_element(db, o, nullptr, 0, nullptr, kValidOnly); w;
               w = next_element(db, o, w, nullptr, 0, nullptr, kValidOnly))
            if (has(w, DOF_WILDCARD) && element_matches(db, ifrange, w, pn, p, idents))
              walk_on(db, w, path, depth, found);
      }
      if (depth == 0 || found)
        return 0;
    }
  }
  if (depth == 0)
    return 0;
  mark_changed(o);
  return 0;
}

extern "C" void ddl_groups_set_changed_by_object(void *db, void *changed) {
  if (!db || !changed)
    return;
  bool in_groups = has(changed, DOF_INGROUPS);
  if (hdr(changed)->do_parent == DB_OFFSET_NULL)
    return;
  void *root = db_root_get(db);
  if (!root)
    return;
  ddl_ifranges_set_changed_by_object(db, changed);
  void *groups = groups_container(root);
  if (!groups)
    return;
  Collection collected(db);
  if (!collected.ok())
    return;

  // Up from the changed object: collect each level's groups and keep the
  // levels below the root, deepest first.
  void *levels[kPathSlots64];
  int n = 0;
  for (void *l = changed; l;) {
    if (!collect_level(db, l, groups, collected))
      return;
    void *parent = dom_get_parent(l);
    if (!parent)
      break;
    if (n == kPathSlots64 - 1) {
      trace("ddl_groups_set_changed_by_object: %x more than %d levels deep, not marked", X(changed),
            kPathSlots64 - 1);
      return;
    }
    levels[n++] = l;
    l = parent;
  }
  // The path from the level below the root down to the changed object; for
  // group content the "groups" container and the group element are left out.
  void *path[kPathSlots64];
  int skip = in_groups ? 2 : 0;
  int k = 0;
  for (int i = n - 1 - skip; i >= 0; i--)
    path[k++] = levels[i];
  path[k] = nullptr;
  if (k == 0)
    return;

  for (const char *builtin : {"tavix-defaults", "tavix-yang"})
    if (void *g = dg_find_group_element(db, groups, builtin)) {
      db_make_ref(db, g, 1);
      ddl_groups_set_changed_recursively(db, g, path, 0);
      db_clear_ref(db, g, 1);
    }
  for (size_t i = 0; i < collected.size(); i++) {
    void *g = collected.take(i);
    ddl_object_flags_clear(g, kCollected);
    ddl_groups_set_changed_recursively(db, g, path, 0);
    db_clear_ref(db, g, 1);
  }
  if (in_groups)
    ddl_groups_set_changed_recursively(db, root, path, 0);
}

extern "C" void *ddl_groups_set_deleted(void *o) {
  void *p = o;
  for (int i = 0; i < 3 && p; i++)
    p = dom_get_parent(p);
  return p;
}

extern "C" void *ddl_groups_get_foreground_dop(void *o) {
  if (!o)
    return nullptr;
  if (is_view(o))
    return dop(view(o));
  if (!model_is_pgroups(model_of(o)))
    return o;
  const dom_model_t *row = dom_row(o);
  void *real = row->dm_getreal ? row->dm_getreal(o) : nullptr;
  return real && !has(real, DOF_INGROUPS) ? real : nullptr;
}

extern "C" void *ddl_groups_get_background_dop(void *o) {
  if (!o)
    return nullptr;
  if (is_view(o))
    return gop(view(o));
  if (!model_is_pgroups(model_of(o)))
    return o;
  const dom_model_t *row = dom_row(o);
  void *real = row->dm_getreal ? row->dm_getreal(o) : nullptr;
  return real && has(real, DOF_INGROUPS) ? real : nullptr;
}

extern "C" int db_groups_is_parent(void *v, void *o) {
  if (!v || !o || !is_view(v))
    return 0;
  ddl_groups_view_t *gv = view(v);
  if (o == dop(gv) || o == gop(gv))
    return 1;
  GroupList list(gv);
  for (uint32_t i = 0; i < list.size(); i++)
    if (list.at(i) == o)
      return 1;
  return 0;
}

extern "C" int ddl_check_translation_groups_exists(void *db) {
  const char *path[] = {"groups", "tavix-yang", nullptr};
  void *g = db_find_by_name(db, db_root_get(db), path, 0, nullptr, 0);
  ddl_clear_ref(g);
  return g != nullptr;
}
