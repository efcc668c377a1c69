// Traversal: cursor-style walks over the elements of a list or of an
// object's child list, depth-first subtree walks with a callback, and
// element counts. Each step holds only the element in hand (view and
// dynamic objects are counted; stored ones need no count at this level).
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "list_walk.h"
#include "logging.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

bool inactive(const void *o) {
  return flags_of(o) & DOF_INACTIVE;
}

void *first_ident(void *e) {
  ddl_node_t *n = ddl_node_by_id(obj(e)->do_id);
  if (n && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++) {
    const ddl_node_t *r = ddl_node_ref(c);
    if (!((c->dn_flags & DNF_IDENTMATCH) || (r && (r->dn_flags & DNF_IDENTMATCH))))
      continue;
    if (void *id = dom_get_child(e, c, 0))
      return ddl_make_ref(id);
  }
  return nullptr;
}

void clear_ident(void **ident, void *prev) {
  if (!ident)
    return;
  if (prev && *ident)
    ddl_clear_ref(*ident);
  *ident = nullptr;
}

} // namespace

void *tavix::varnel::traverse_step(void *db, void *list, void *prev, int flags) {
  if (!list || ((flags & 1) && inactive(list)))
    return nullptr;
  if (!prev) {
    if (!dom_is_container_model(obj(list)->do_model))
      return list;
    return ddl_make_ref(dom_row(list)->dm_first_element(db, list, nullptr, 0, nullptr, flags));
  }
  if (prev == list)
    return nullptr;
  // A stored element of a basic list, the common case: the model's next
  // element (dom_next_element_basctn, without a key) inline. Stored elements
  // carry no counted reference, so prev has none to give back, and the next
  // one takes one only when it is not a stored element.
  if (obj(list)->do_model == MODEL_BASCTN && obj(prev)->do_model == MODEL_BASELT) {
    void *e = first_visible_member(list, tree_step(troot(list), prev), flags);
    return e && obj(e)->do_model != MODEL_BASELT ? ddl_make_ref(e) : e;
  }
  void *e =
      ddl_make_ref(dom_row(list)->dm_next_element(db, list, prev, nullptr, 0, nullptr, flags));
  ddl_clear_ref(prev);
  return e;
}

extern "C" void *db_traverse_container(void *db, void *list, void *prev, void **ident, int flags) {
  clear_ident(ident, prev);
  void *e = traverse_step(db, list, prev, flags);
  if (ident && e)
    *ident = first_ident(e);
  return e;
}

extern "C" void *db_traverse_child_container(void *db, void *o, void **ctnp, unsigned aid,
                                             void *prev, void **ident, int flags) {
  if (!ctnp) {
    insist_failed(__FILE__, __LINE__, "containerp");
    return nullptr;
  }
  clear_ident(ident, prev);
  if (!o)
    return nullptr;
  void *e = nullptr;
  if (prev) {
    if (prev == *ctnp) {
      ddl_clear_ref(*ctnp);
      *ctnp = nullptr;
      return nullptr;
    }
    e = ddl_make_ref(dom_row(*ctnp)->dm_next_element(db, *ctnp, prev, nullptr, 0, nullptr, flags));
    ddl_clear_ref(prev);
  } else {
    void *c = dom_get_child_aid(o, aid, flags);
    if (!c) {
      *ctnp = nullptr;
      return nullptr;
    }
    *ctnp = ddl_make_ref(c);
    e = dom_is_container_model(obj(c)->do_model)
            ? ddl_make_ref(dom_row(c)->dm_first_element(db, c, nullptr, 0, nullptr, flags))
            : c;
  }
  if (ident && e)
    *ident = first_ident(e);
  if (!e && *ctnp) {
    ddl_clear_ref(*ctnp);
    *ctnp = nullptr;
  }
  return e;
}

extern "C" void db_traverse_container_cleanup(void *, void *list, void *e, void *ident) {
  if (!e)
    return;
  if (ident)
    ddl_clear_ref(ident);
  if (e != list)
    ddl_clear_ref(e);
}

extern "C" void db_traverse_child_container_cleanup(void *, void *, void *ctn, void *e,
                                                    void *ident) {
  if (e) {
    if (ident)
      ddl_clear_ref(ident);
    if (e != ctn)
      ddl_clear_ref(e);
  }
  if (ctn)
    ddl_clear_ref(ctn);
}

extern "C" int db_traverse_object(void *db, void *o, db_traverse_cb cb, void *arg, int flags) {
  if (!o || ((flags & 1) && inactive(o)))
    return 0;
  if (cb(db, o, arg))
    return 1;
  const dom_model_t *r = dom_row(o);
  for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, flags); c;
       c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, flags))
    if (db_traverse_object(db, c, cb, arg, flags))
      return 1;
  return 0;
}

extern "C" int db_elements_count(void *db, void *list, int max, int flags) {
  if (!list)
    return 0;
  const dom_model_t *r = dom_row(list);
  int n = 0;
  void *prev = nullptr;
  for (void *e = r->dm_first_element(db, list, nullptr, 0, nullptr, flags); e;
       e = r->dm_next_element(db, list, e, nullptr, 0, nullptr, flags)) {
    ddl_make_ref(e);
    if (prev)
      ddl_clear_ref(prev);
    prev = e;
    if (++n > max && max) {
      break;
    }
  }
  if (prev)
    ddl_clear_ref(prev);
  return n;
}

extern "C" int db_elements_count_lock(void *db, void *list, int max, int flags) {
  DbLock lock(db);
  return db_elements_count(db, list, max, flags);
}
