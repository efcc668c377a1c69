// The root object of a configuration database and its object ids. Ids come
// from the bitmap of the header, round-robin from the id handed out last, so
// that a freed id is not reused at once; bit 0 is not an id and is set while
// the id space is exhausted.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {
// Set once the exhaustion error has been logged, and reset when an id is handed out again, so each
// exhaustion is reported once.
bool g_exhaustion_reported; // process-wide, unguarded

// Only writes the root word. References are left to the callers, and a null object stores
// DB_OFFSET_NULL.
void store_root(void *db, void *o) {
  db_header_t *h = db_header(db);
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_root_set: was %x", h->dh_root);
  if (o)
    bp_set(h->dh_root, o);
  else
    h->dh_root = DB_OFFSET_NULL;
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_root_set: now %x", h->dh_root);
}
} // namespace

extern "C" void *db_root_get_internal(void *db) {
  if (!db || db_flags_isset(db, DBF_NO_ROOT))
    return nullptr;
  void *root = bp_object(db_header(db)->dh_root);
  // A root that root_fits rejects is reported as no root.
  return root != nullptr && root_fits(root) ? root : nullptr;
}

extern "C" void *db_root_get(void *db) {
  db_header_t *h = db_header(db);
  // A merge view has no stored root, so the view's group root is returned instead.
  if (h && (h->dh_kind & DB_KIND_MERGE_VIEW))
    return ddl_get_das_root_gop();
  return db_root_get_internal(db);
}

extern "C" void *db_root_get_by_lr(void *db, const char *name) {
  void *root = db_root_get(db);
  if (!name || !root)
    return root;
  ddl_node_t *n = dop_node_deref(root);
  ddl_node_t *lr = nullptr;
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), "logical-systems") == 0) {
      lr = c;
      break;
    }
  if (!lr) {
    if (debug_on(kDebugConstraint))
      tavs_dbgout("db_root_get_by_lr: no lr node");
    return nullptr;
  }
  // The logical-systems list is looked up with options 1, as db_get_child_active does. The element
  // is then found by name.
  void *list = dom_get_child(root, lr, 1);
  if (!list)
    return nullptr;
  void *elt = db_find_by_ident(db, list, name, 0);
  if (!elt)
    return nullptr;
  db_clear_ref(db, elt, 1);
  return elt;
}

extern "C" void db_root_set(void *db, void *o) {
  if (!db)
    return;
  DbLock lock(db);
  void *old = bp(db_header(db)->dh_root);
  // The new root is referenced before the old one is released, so setting the same object again
  // never drops its count to a freeing point.
  if (o)
    db_make_ref(db, o, 0);
  if (old)
    db_clear_ref(db, old, 0);
  store_root(db, o);
}

extern "C" void *db_root_object(void *db, ddl_node_t *node) {
  if (!db)
    return nullptr;
  DbLock lock(db);
  // An existing root is returned as it is.
  if (void *root = db_root_get_internal(db))
    return root;
  if (!node)
    node = dnp_find_root_config();
  if (!node)
    return nullptr;
  void *root = db_object_create_dull(db, nullptr, node);
  if (!root)
    return nullptr;
  // The create's reference becomes the root word's own.
  store_root(db, root);
  return root;
}

extern "C" void *db_object_create_dull(void *db, void *parent, ddl_node_t *node) {
  return db_object_create(db, parent, node, nullptr, nullptr, 0, nullptr, 0, 0, 0);
}

extern "C" int db_make_new_oid(void *db, void *o) {
  ddl_object_t *h = obj(o);
  ddl_node_t *node = ddl_node_by_id(h->do_id);
  ddl_node_t *ref = node ? ddl_node_ref(node) : nullptr;
  // Objects whose node, and whose referenced node, are both non-configuration get no id, and the
  // call still succeeds.
  if (!db || !node || !(node_is_config(node) || (ref && node_is_config(ref)))) {
    h->do_oid = DB_OFFSET_NULL;
    return 0;
  }
  db_header_t *hd = db_header(db);
  ddl_oidmap_t *map = &hd->dh_oidmap;
  uint32_t max = map->om_length * 8;
  uint32_t last = hd->dh_last_oid;
  // The search starts one past the last id handed out and wraps to 1. For example, with max 16 and
  // last 5, it tries 6 through 15, then 1 through 5, and stops at 5.
  if (max > 1 && !ddl_oidmap_test(map, 0)) {
    uint32_t c = last + 1 < max ? last + 1 : 1;
    uint32_t start = c;
    const uint8_t *bytes =
        static_cast<const uint8_t *>(dbm_based_get(&map->om_map, DB_OFFSET_NULL));
    for (;;) {
      if (!ddl_oidmap_test(map, c)) {
        ddl_oidmap_set(map, c);
        hd->dh_last_oid = c;
        h->do_oid = c;
        g_exhaustion_reported = false;
        return 0;
      }
      if (c == last)
        break;
      uint32_t step = 1;
      // A full byte is skipped whole, unless the last id lies inside it (the
      // search must stop there).
      if (bytes && c % 8 == 0 && bytes[c / 8] == 0xFF && !(last >= c && last - c <= 8))
        step = 8;
      c += step;
      if (c >= max)
        c = 1;
      // When last is at or beyond max, c never equals last, so the full cycle back to start ends
      // the search.
      if (c == start) // a whole cycle: covers a last id outside the map
        break;
    }
  }
  if (!g_exhaustion_reported) {
    tavs_error("Out of object identifiers! Call support personnel!");
    g_exhaustion_reported = true;
  }
  // Bit 0 marks the space as exhausted: later calls fail at once until an id is freed.
  ddl_oidmap_set(map, 0);
  return 1;
}

extern "C" void db_free_oid(void *db, void *o) {
  if (!db || !o)
    return;
  db_header_t *hd = db_header(db);
  uint32_t id = obj(o)->do_oid;
  if (id == DB_OFFSET_NULL)
    return;
  ddl_oidmap_clear(&hd->dh_oidmap, id);
  // Freeing an id while the space is exhausted reopens it. last becomes id - 1, so the next search
  // starts on the freed id: freeing 9 sets last to 8, and the next call tries 9 first.
  if (ddl_oidmap_test(&hd->dh_oidmap, 0)) {
    ddl_oidmap_clear(&hd->dh_oidmap, 0);
    if (id != 0)
      hd->dh_last_oid = id - 1;
  }
}

extern "C" uint32_t db_oid_count(void *db) {
  if (!db)
    return 0;
  db_header_t *hd = db_header(db);
  ddl_oidmap_t *map = &hd->dh_oidmap;
  uint32_t max = map->om_length * 8;
  // While exhausted, every id is reported as in use.
  if (ddl_oidmap_test(map, 0))
    return max;
  const uint8_t *bytes = static_cast<const uint8_t *>(dbm_based_get(&map->om_map, DB_OFFSET_NULL));
  if (!bytes)
    return 0;
  uint32_t n = 0;
  for (uint32_t id = 1; id < max;) {
    // Starting at 1, the first byte is counted bit by bit. After that, each aligned full byte adds
    // 8 at once.
    if (id % 8 == 0 && bytes[id / 8] == 0xFF) {
      n += 8;
      id += 8;
      continue;
    }
    if (ddl_oidmap_test(map, id))
      n++;
    id++;
  }
  return n;
}
