// Grafting group content into the configuration while groups are expanded
// (database flag 0x200): a group-side object inherited at a position where
// the configuration has nothing of its own is moved out of the "groups"
// hierarchy and linked under the configuration's object there, and the text
// path of the place it came from is recorded in the graft-path tree (header
// byte 64, keyed by the 4-byte object id) so the statement-path printer can
// still name its origin. Group containers a move leaves empty are pruned.
//
// Every refusal happens before anything is changed, so a refused graft
// leaves the view and the database as they were. Nothing here locks: a
// graft runs only inside an expansion, which holds the database.
#include <stddef.h>
#include <string.h>

#include <string>

#include "groups_internal.h"
#include "logging.h"
#include "ppool.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// A graft-path record: 17 + length bytes in the database.
struct graft_path_t {
  dbm_patnode_t gp_node; // key length 0: the tree's 4 bytes apply
  uint32_t gp_oid;       // do_oid of the grafted object, the key
  char gp_path[1];       // the path text, NUL-terminated
};
static_assert(offsetof(graft_path_t, gp_oid) == 12);
static_assert(offsetof(graft_path_t, gp_path) == 16);
constexpr size_t kGraftRecord = offsetof(graft_path_t, gp_path) + 1;
static_assert(kGraftRecord == 17);
// The path buffer db_get_path writes into.
constexpr int kPathBuffer = 1024;

dbm_patroot_t *graft_root(void *db) {
  db_header_t *h = db_header(db);
  return h ? &h->dh_graft_paths : nullptr;
}

// Presence map of a stored non-container (two words at object byte 48).
void presence(void *o, unsigned aid, bool set) {
  int m = model_of(o);
  if (aid >= 64 || model_is_container(m) || model_is_attribute(m))
    return;
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + 48);
  if (set)
    map[aid / 32] |= 1u << (aid % 32);
  else
    map[aid / 32] &= ~(1u << (aid % 32));
}

bool is_simple_model(int m) {
  return m == MODEL_SIMPLE || m == MODEL_GRPSMP || m == MODEL_DYNSMP || m == MODEL_PGRPSMP ||
         m == MODEL_MERSMP;
}

// The child of p that stands where o would go: for a container the element
// with o's key, else p's child at o's position (group content uses a copy of
// the schema tree, matched by name).
void *corresponding_child(void *db, void *p, void *o) {
  if (is_container(p))
    return db_find_child(db, p, o);
  ddl_node_t *l = ddl_groups_lookup_node(node_of(p), node_of(o));
  return l ? dom_get_child(p, l, 0) : nullptr;
}

// The mode-0 release and take of a view field under the reference rule.
void replace_field(void *db, uint32_t &field, void *o) {
  if (void *old = dg_ptr(field)) {
    field = 0;
    release(db, old);
  }
  if (o) {
    hold(db, o);
    field = dg_word(o);
  }
}

// A graft refused after o left q: o gets back the bytes it left q with (a
// re-keyed copy moved is given back, o's elements named o again) and goes
// back into q.
void put_back(void *db, void *q, void *o, void *moved, const std::string &was) {
  if (moved != o) {
    for (void *e = first_element(db, o, nullptr, 0, nullptr, 0); e;
         e = next_element(db, o, e, nullptr, 0, nullptr, 0))
      dbm_based_set(&hdr(e)->do_parent, o, DB_OFFSET_NULL);
    ddl_free(db, moved);
  }
  memcpy(o, was.data(), was.size());
  dbm_based_set(&hdr(o)->do_parent, q, DB_OFFSET_NULL);
  const dom_model_t *qr = dom_row(q);
  if (!qr->dm_add_element || qr->dm_add_element(db, q, o, node_of(o), nullptr, 0) != 0) {
    tavs_error("could not put '%s' back into its group: it is in neither list",
               name_of(node_of(o)));
    return;
  }
  presence(q, hdr(o)->do_aid, true);
  dg_update_active_child(db, q, o);
}

} // namespace

extern "C" int db_graft_path_init_tree(void *db) {
  if (dbm_patroot_t *r = graft_root(db))
    dbm_patricia_root_init(r, 0, sizeof(uint32_t), 0);
  return 0;
}

extern "C" int db_graft_path_empty(void *db) {
  dbm_patroot_t *r = graft_root(db);
  return !r || r->pr_top == DB_OFFSET_NULL;
}

extern "C" const char *db_graft_path(void *db, void *o) {
  if (!db || !o)
    return nullptr;
  if (dom_getreal_t real = dom_row(o)->dm_getreal) {
    o = real(o);
    if (!o)
      return nullptr;
  }
  if (db_graft_path_empty(db))
    return nullptr;
  uint32_t oid = hdr(o)->do_oid;
  auto *rec = static_cast<graft_path_t *>(dbm_patricia_get(graft_root(db), sizeof oid, &oid));
  return rec ? rec->gp_path : nullptr;
}

extern "C" int db_graft_path_add(void *db, void *o, const char *text) {
  if (!db || !o)
    return 1;
  if (db_graft_path(db, o))
    insist_failed("graft", 71, "old_path == NULL");
  if (!text)
    return 0;
  size_t n = strlen(text);
  auto *rec = static_cast<graft_path_t *>(dbm_malloc(db, kGraftRecord + n));
  if (!rec) {
    tavs_error("could not allocate memory for graft-path");
    return 1;
  }
  dbm_patricia_node_init_length(&rec->gp_node, 0);
  rec->gp_oid = hdr(o)->do_oid;
  memcpy(rec->gp_path, text, n + 1);
  if (!dbm_patricia_add(graft_root(db), rec)) {
    dbm_free(db, rec);
    tavs_error("could not add graft-path");
    return 1;
  }
  return 0;
}

extern "C" int db_groups_graft_unlink(void *db, void *p, void *c, ddl_node_t *node) {
  const dom_model_t *row = dom_row(p);
  int r = row->dm_remove_element ? row->dm_remove_element(db, p, c, node, 0) : 1;
  if (r != 0)
    return r;
  presence(p, hdr(c)->do_aid, false);
  groups_info_forget(db, c);
  dg_update_active_child(db, p, nullptr);
  return 0;
}

extern "C" void db_groups_graft_prune(void *db, void *x) {
  while (x) {
    if (!dom_empty(db, x, nullptr)) {
      if (is_container(x) || is_simple_model(model_of(x)))
        return;
      if (model_is_element(model_of(x))) {
        void *first = first_element(db, x, nullptr, 0, nullptr, 0);
        if (first && next_element(db, x, first, nullptr, 0, nullptr, 0))
          return;
      }
    }
    void *parent = dom_get_parent(x);
    if (!parent)
      return;
    // One its parent does not give up (reported) stays, and so does
    // everything above it.
    if (db_groups_graft_unlink(db, parent, x, node_of(x)) != 0)
      return;
    x = parent;
  }
}

extern "C" void db_groups_graft_mark(void *db, void *x) {
  if (!x)
    return;
  set_flags(x, kGrafted | kGraftedOwn);
  for (void *e = first_element(db, x, nullptr, 0, nullptr, 0); e;
       e = next_element(db, x, e, nullptr, 0, nullptr, 0))
    db_groups_graft_mark(db, e);
}

extern "C" int db_groups_graft(void *vp, void *o, int mode) {
  if (!vp || !o)
    return 0;
  ddl_groups_view_t *v = view(vp);
  void *db = dbp(v);
  if (!db || !db_flags_isset(db, DBF_GROUPS_EXPANDING))
    return 0;
  ddl_groups_view_t *t = is_attribute(o) ? v : parent_view(v);
  if (!t)
    return 0;
  void *p = dop(t) ? dop(t) : gop(t);
  if (!p || has(o, kGrafted) || (has(p, DOF_INGROUPS) && !has(p, kGraftedOwn)))
    return 0;
  {
    GroupList gl(v);
    for (uint32_t i = 0; i < gl.size(); i++)
      if (has(gl.at(i), DOF_WILDCARD | DOF_WILD_BELOW))
        return 0;
  }
  for (ddl_groups_view_t *a = v; a; a = parent_view(a))
    if (a->dg_flags & DGF_WILDCARD)
      return 0;

  void *q = dom_get_parent(o);
  void *moved = o;
  if (q != p) {
    // Checks first: nothing is changed by a refusal.
    bool to_basic = false;
    if (model_of(o) == MODEL_ORDELT) {
      if (model_of(p) == MODEL_BASCTN) {
        to_basic = true;
      } else if (model_of(p) != MODEL_ORDCTN) {
        trace("Object '%x' is an ORDELT and its parent is neither an ORDCTN or a BASCTN", X(o));
        return 0;
      }
    }
    void *old = corresponding_child(db, p, o);
    if (old && ddl_is_valid(nullptr, old, 1)) {
      trace("Object '%x [%s]' is not a container and it already contains '%x [%s]'", X(p),
            name_of(node_of(p)), X(old), name_of(node_of(o)));
      return 0;
    }
    // The new key, when the object goes into a configuration list.
    bool rekey = is_container(p) && !has(p, DOF_INGROUPS);
    uint8_t key[kMaxKey + 1];
    int key_length = 0;
    if (rekey) {
      const char *idents[kMaxIdents] = {};
      char buf[kIdentBuffer];
      ddl_node_t *kn = eff(node_of(o));
      uint32_t kflags = 0;
      rekey = ddl_groups_extract_idents(db, o, node_of(o), idents, buf, sizeof buf) == 0;
      if (rekey) {
        key_length = dom_key_size(kn, idents, &kflags);
        rekey = key_length > 0 && key_length <= kMaxKey &&
                dom_make_key(kn, idents, &kflags, key, &key_length, nullptr, 0) == 0 &&
                dom_row(o)->dm_set_key;
      }
    }
    // An old object the target does not give up (reported) refuses the
    // graft before anything moved.
    if (old && db_groups_graft_unlink(db, p, old, node_of(old)) != 0)
      return 0;
    // Move.
    if (db_groups_graft_unlink(db, q, o, node_of(o)) != 0)
      return 0;
    // The object as it left q: a graft refused from here on puts it back
    // as it was (key, model and words), never leaving it in neither list.
    std::string was(static_cast<const char *>(o), hdr(o)->do_size);
    dbm_based_set(&hdr(o)->do_parent, p, DB_OFFSET_NULL);
    if (to_basic)
      dom_ordelt_to_baselt(o);
    if (rekey) {
      moved = dom_row(o)->dm_set_key(db, eff(node_of(o)), o, key, key_length);
      if (!moved) {
        // No re-keyed object: the graft is refused.
        put_back(db, q, o, o, was);
        return 0;
      }
      ddl_object_flags_clear(moved, DOF_INGROUPS);
      if (moved != o)
        for (void *e = first_element(db, o, nullptr, 0, nullptr, 0); e;
             e = next_element(db, o, e, nullptr, 0, nullptr, 0))
          dbm_based_set(&hdr(e)->do_parent, moved, DB_OFFSET_NULL);
    } else {
      dbm_patricia_node_init_length(&hdr(o)->do_node, 0);
    }
    // Link.
    const dom_model_t *pr = dom_row(p);
    if (!pr->dm_add_element || pr->dm_add_element(db, p, moved, node_of(o), nullptr, 0) != 0) {
      // The target's list does not take it (a damaged tree): refused.
      tavs_error("could not graft '%s' into the configuration: its list refused it",
                 name_of(node_of(o)));
      put_back(db, q, o, moved, was);
      return 0;
    }
    presence(p, hdr(moved)->do_aid, true);
    dg_update_active_child(db, p, moved);
    char path[kPathBuffer];
    if (db_get_path2(nullptr, q, nullptr, "", path, sizeof path, 0)) {
      size_t n = strlen(path);
      if ((n == 0 || path[n - 1] != ' ') && n + 1 < sizeof path) {
        path[n] = ' ';
        path[n + 1] = '\0';
      }
      db_graft_path_add(db, moved, path);
    }
    set_flags(moved, kGraftedOwn);
    db_groups_graft_prune(db, q);
  }

  // The view now stands over the moved object.
  if (mode) {
    replace_field(db, v->dg_dop, moved);
    db_groups_graft_mark(db, moved);
    if (q)
      set_up(q, kLostContent);
    replace_field(db, v->dg_gop, nullptr);
  } else if (!is_attribute(moved)) {
    replace_field(db, v->dg_gop, moved);
  }
  if (has(moved, DOF_MARK_CHANGED | DOF_CHANGED))
    mark_changed(moved);
  if (has(moved, DOF_HASAPPLY))
    if (void *up = dom_get_parent(moved))
      set_up(up, DOF_HASAPPLY);
  set_flags(moved, kGrafted);
  GroupList gl(v);
  for (uint32_t i = 0; i < gl.size(); i++) {
    set_flags(gl.at(i), kGrafted);
    set_up(gl.at(i), kLostContent);
  }
  return 1;
}
