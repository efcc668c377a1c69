// Long-identifier lists: elements that do not carry their key; the
// identifier is an ordinary attribute child and the element keeps a link to
// its value bytes. The container keeps a circular list in the user's order
// and no tree; keyed lookups walk the list. Walks test validity only.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

db_offset_t &keylink(void *e) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(e) + 64);
}
db_offset_t &lnext(void *e) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(e) + 68);
}
db_offset_t &lprev(void *e) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(e) + 72);
}
db_offset_t &lfirst(void *c) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(c) + 56);
}

ddl_node_t *ident_node(const void *e) {
  ddl_node_t *n = ddl_node_by_id(obj(e)->do_id);
  if (n && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
    if (node_has(c, DNF_IDENTMATCH))
      return c;
  return nullptr;
}

bool foreign(void *e) {
  if (obj(e)->do_model == MODEL_LNGELT)
    return false;
  tavs_error("assertion failed %s:%d: %s", "model", __LINE__, "child->do_model == MODEL_LNGELT");
  return true;
}

// The value the key link designates: the value bytes of an attribute (the
// element's identifier child, once linked), checked as such; nullptr when the link is
// null or damaged. *length: the bytes of the value.
const uint8_t *key_value(void *e, size_t *length) {
  auto *v = static_cast<uint8_t *>(bp(keylink(e)));
  if (v == nullptr)
    return nullptr;
  if (dbm_page_word(v) != 0) {
    // The attribute that holds the value lies before it, in the file too.
    void *attr = v - sizeof(ddl_object_t);
    if (dbm_page_word(attr) == 0 ||
        !dbm_span_checked(attr, sizeof(ddl_object_t), alignof(ddl_object_t)) ||
        object_at(attr) == nullptr || obj(attr)->do_model != MODEL_ATTRIB) {
      dbm_damage_report(e, "a long-identifier key link that designates no value");
      return nullptr;
    }
    *length = obj(attr)->do_size - sizeof(ddl_object_t);
  } else {
    *length = SIZE_MAX; // process memory: the writer's own value
  }
  return v;
}

bool key_matches(void *e, const void *key, int k) {
  if (k <= 0)
    return true;
  size_t have = 0;
  const uint8_t *v = key_value(e, &have);
  return v && have >= size_t(k) && memcmp(v, key, size_t(k)) == 0;
}

RingWalk ring_walk(void *ctn) {
  return RingWalk(ctn, 56, 68, 72);
}

} // namespace

bool tavix::varnel::long_key_found(void *e) {
  ddl_node_t *in = ident_node(e);
  if (in == nullptr)
    return true;
  size_t have = 0;
  const uint8_t *v = key_value(e, &have);
  if (v == nullptr && keylink(e) == DB_OFFSET_NULL) {
    // The value dom_value_lngelt would link: the first visible identifier
    // child's.
    uint8_t aid = in->dn_aid;
    for (void *c = dom_tree_match(troot(e), &aid, 1); member_of(e, c);
         c = dom_tree_next(troot(e), c, 1))
      if (dom_object_visible(c, 0)) {
        if (obj(c)->do_size < sizeof(ddl_object_t))
          return false;
        v = static_cast<uint8_t *>(c) + sizeof(ddl_object_t);
        have = obj(c)->do_size - sizeof(ddl_object_t);
        break;
      }
  }
  if (v == nullptr || have == SIZE_MAX)
    return true;
  // A lookup compares the key's bytes with the first bytes of each value:
  // a value shorter than its key is never matched. A text key runs to its
  // end, which must lie inside the value.
  size_t length = size_t(ddl_type_data_length(in, nullptr));
  if (length == 0) {
    length = strnlen(reinterpret_cast<const char *>(v), have);
    if (length == have)
      return false;
    length++;
  }
  return length <= have;
}

void *dom_make_object_lngelt(void *db, ddl_node_t *node, const void *, int, int, int) {
  void *o = ddl_calloc(db, 1, 76);
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, MODEL_LNGELT, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = 76;
  keylink(o) = lnext(o) = lprev(o) = DB_OFFSET_NULL;
  dbm_patricia_root_init(reinterpret_cast<uint8_t *>(o) + 56, 0, 5, 23);
  return o;
}

int dom_new_identifier_lngelt(void *, void *e, void *attr, ddl_node_t *node) {
  if (!node || !node_has(node, DNF_IDENTMATCH))
    return 1;
  void *v = attr ? dom_row(attr)->dm_value(attr, node, nullptr) : nullptr;
  if (v)
    bp_set(keylink(e), v);
  else
    keylink(e) = DB_OFFSET_NULL;
  return 0;
}

void *dom_value_lngelt(void *e, ddl_node_t *, int *length) {
  ddl_node_t *in = ident_node(e);
  size_t have = 0;
  void *v = const_cast<uint8_t *>(key_value(e, &have));
  if (!v && keylink(e) == DB_OFFSET_NULL && in) {
    uint8_t aid = in->dn_aid;
    for (void *c = dom_tree_match(troot(e), &aid, 1); member_of(e, c);
         c = dom_tree_next(troot(e), c, 1))
      if (dom_object_visible(c, 0)) {
        v = static_cast<uint8_t *>(c) + 48;
        break;
      }
    // The link is a cache: a read-only mapping computes it without storing.
    void *db = dop_db(e);
    if (v && !(db && dbm_is_readonly(db) == 1))
      bp_set(keylink(e), v);
  }
  if (length)
    *length = v && in ? ddl_type_data_length(in, v) : 0;
  return v;
}

int dom_match_lngelt(void *e, const void *key, int length) {
  size_t have = 0;
  const char *k = reinterpret_cast<const char *>(key_value(e, &have));
  if (!k)
    return -1;
  size_t l = strnlen(k, have);
  if (l == have)
    return -1; // no terminating NUL inside the value
  if (l + 1 >= size_t(length))
    return strncmp(k, static_cast<const char *>(key), l + 1);
  return -1;
}

void *dom_set_key_lngelt(void *, ddl_node_t *, void *e, const void *, int) {
  return e;
}

void *dom_make_object_lngctn(void *db, ddl_node_t *node, const void *, int, int, int) {
  void *o = ddl_calloc(db, 1, 60);
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, MODEL_LNGCTN, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = 60;
  lfirst(o) = DB_OFFSET_NULL;
  return o;
}

// The ring takes several writes: the element's own links are set first (no
// reader reaches it yet), then the intent record names the change, so that
// a process killed between the neighbours' words leaves a change the next
// writable open finishes.
int dom_add_element_lngctn(void *db, void *ctn, void *e, ddl_node_t *, void *ref, int before) {
  if (foreign(e))
    return 1;
  int make_first = ring_place(kLongIdRing, ctn, e, ref, before != 0);
  if (make_first < 0) {
    tavs_error("could not add object to a damaged list order");
    return 1;
  }
  IntentScope intent(db, kIntentListAdd, ctn, e, uint32_t(make_first));
  ring_link(kLongIdRing, ctn, e, make_first != 0);
  return 0;
}

int dom_remove_element_lngctn(void *db, void *ctn, void *e, ddl_node_t *, int) {
  if (foreign(e))
    return 1;
  db_header_t *h = db_header(db);
  uint32_t cur = h ? h->dh_version : 0;
  if (cur != obj(e)->do_version) {
    if (obj(e)->do_version)
      dop_set_flags_version(e, DOF_VERSION_DELETED, 0);
    else
      obj(e)->do_flags |= DOF_VERSION_DELETED;
    obj(e)->do_flags_version = cur;
    db_make_ref(db, e, 1);
    return 0;
  }
  if (lnext(e) == DB_OFFSET_NULL)
    return 0;
  IntentScope intent(db, kIntentListRemove, ctn, e, 0);
  ring_unlink(kLongIdRing, ctn, e);
  return 0;
}

void *dom_first_element_lngctn(void *, void *ctn, const void *key, int k, void *, int options) {
  RingWalk ring = ring_walk(ctn);
  void *first = ring.first();
  void *e = first;
  while (e) {
    if (ddl_is_valid(nullptr, e, options) && key_matches(e, key, k))
      return e;
    e = ring.next(e);
    if (e == first)
      break;
  }
  return nullptr;
}

void *dom_next_element_lngctn(void *, void *ctn, void *prev, const void *key, int k, void *,
                              int options) {
  if (!prev || obj(prev)->do_parent == DB_OFFSET_NULL || foreign(prev))
    return nullptr;
  void *first = bp(lfirst(ctn));
  RingWalk ring = ring_walk(ctn);
  for (void *e = ring.next(prev); e && e != first; e = ring.next(e))
    if (ddl_is_valid(nullptr, e, options) && key_matches(e, key, k))
      return e;
  return nullptr;
}

void *dom_prev_element_lngctn(void *, void *ctn, void *e, int options) {
  if (!e || obj(e)->do_parent == DB_OFFSET_NULL || foreign(e))
    return nullptr;
  void *first = bp(lfirst(ctn));
  RingWalk ring = ring_walk(ctn);
  while (e && e != first) {
    e = ring.prev(e);
    if (e && ddl_is_valid(nullptr, e, options))
      return e;
  }
  return nullptr;
}

int dom_empty_lngctn(void *, void *ctn, void *) {
  return lfirst(ctn) == DB_OFFSET_NULL;
}

int dom_count_values_lngctn(void *, void *ctn, int limit) {
  RingWalk ring = ring_walk(ctn);
  void *first = ring.first();
  int n = 0;
  for (void *e = first; e;) {
    n++;
    if (limit && n >= limit)
      break;
    e = ring.next(e);
    if (e == first)
      break;
  }
  return n;
}

void dom_dump_lngctn(void *, void *o, int, int indent) {
  dom_dump_line(o, indent, nullptr, 0);
  tavs_dbgout("%*s  root %x", indent, "", lfirst(o));
}
