// Attribute, simple-container and keyed-list models. Simple containers and
// every element keep their children in a child tree keyed by the 5 bytes
// do_aid + do_version, so all versions of one child sit side by side; list
// containers keep their elements in an element tree keyed by the element's
// key bytes followed by its creation version, and ordered and
// multi-identified lists also in a circular doubly linked list in the user's
// order. Walks apply the visibility rule of dom_object_visible.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

constexpr int kChildKeyLength = 5;
constexpr int kChildKeyOffset = 23;

// Links of ordered and multi-identified elements, and the first-element
// link of their containers.
db_offset_t &elt_next(void *e) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(e) + 64);
}
db_offset_t &elt_prev(void *e) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(e) + 68);
}
db_offset_t &ctn_first(void *c) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(c) + 64);
}

int key_base(int model) {
  return model == MODEL_BASELT ? 64 : 72;
}

void model_assert(int line, const char *expr) {
  tavs_error("assertion failed %s:%d: %s", "model", line, expr);
}

uint32_t current_version(void *db) {
  db_header_t *h = db_header(db);
  return h ? h->dh_version : 0;
}

// In a versioned database a member of an earlier version is not unlinked:
// it is flagged deleted as of the current version and kept, with one more
// reference, for readers of older versions.
bool keep_for_older_versions(void *db, void *child) {
  ddl_object_t *c = obj(child);
  uint32_t v = current_version(db);
  if (v == c->do_version)
    return false;
  if (c->do_version)
    dop_set_flags_version(child, DOF_VERSION_DELETED, 0);
  else
    c->do_flags |= DOF_VERSION_DELETED;
  c->do_flags_version = v;
  db_make_ref(db, child, 1);
  return true;
}

bool in_tree(void *o) {
  return !tree_unlinked(&obj(o)->do_node);
}

// Members of the child or element tree of o, each checked as o's child
// before it is read: a damaged one ends the walk.
void *first_visible(void *o, void *m, int key_length, int options) {
  if (key_length <= 0)
    return first_visible_member(o, m, options);
  for (; member_of(o, m); m = dom_tree_next(troot(o), m, key_length))
    if (object_visible(m, options))
      return m;
  return nullptr;
}

void *tree_first(void *o, const void *key, int key_length, int options) {
  return first_visible(o, dom_tree_match(troot(o), key, key_length), key_length, options);
}

void *tree_next(void *o, void *prev, int key_length, int options) {
  if (!prev)
    return nullptr;
  void *m = key_length > 0 ? dom_tree_next(troot(o), prev, key_length) : tree_step(troot(o), prev);
  return first_visible(o, m, key_length, options);
}

int tree_count(void *o, int limit) {
  int n = 0;
  for (void *m = dom_tree_match(troot(o), nullptr, 0); member_of(o, m);
       m = dom_tree_next(troot(o), m, 0))
    if (++n == limit && limit)
      break;
  return n;
}

// The order ring of an ordered or multi-identified list.
RingWalk ring_walk(void *ctn) {
  return RingWalk(ctn, 64, 64, 68);
}

void hexdump(void *o, const char *label) {
  memdump(stdout, label, o, obj(o)->do_size, "", 0);
}

uint32_t type_size(const ddl_node_t *node) {
  return node->dn_type < TYPE_COUNT ? type_info[node->dn_type].ti_size : 0;
}

} // namespace

// ---- Attribute ---------------------------------------------------------

void *dom_make_object_attrib(void *db, ddl_node_t *node, const void *data, int length, int, int) {
  int n = length ? length : int(type_size(node));
  void *o = ddl_calloc(db, 1, size_t(48 + n));
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, MODEL_ATTRIB, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = uint16_t(48 + n);
  if (data && length)
    memcpy(static_cast<uint8_t *>(o) + 48, data, size_t(length));
  return o;
}

void *dom_value_attrib(void *o, ddl_node_t *, int *length) {
  if (length)
    *length = obj(o)->do_size - 48;
  return static_cast<uint8_t *>(o) + 48;
}

void dom_dump_attrib(void *, void *o, int, int indent) {
  dom_dump_line(o, indent, nullptr, 0);
  hexdump(o, "attrib");
}

int dom_count_values_attrib(void *, void *, int) {
  return 1;
}

// ---- Simple container and child trees -----------------------------------

void *dom_make_object_simple(void *db, ddl_node_t *node, const void *, int, int, int) {
  void *o = ddl_calloc(db, 1, 64);
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, MODEL_SIMPLE, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = 64;
  dbm_patricia_root_init(troot(o), 0, kChildKeyLength, kChildKeyOffset);
  return o;
}

void *dom_value_simple(void *o, ddl_node_t *, int *length) {
  if (length)
    *length = 1;
  return &obj(o)->do_aid;
}

void dom_dump_simple(void *db, void *o, int recurse, int indent) {
  dom_dump_line(o, indent, ", tree %x", troot(o)->pr_top);
  hexdump(o, "simple");
  if (recurse)
    dom_dump_elements(db, o, indent);
}

void *dom_get_child_simple(void *o, ddl_node_t *child, int options) {
  uint8_t aid = child->dn_aid;
  return tree_first(o, &aid, 1, options);
}

// The end of dom_get_child for a caller that has made its node checks (the
// groups views' child lookup, at every step a view takes): the presence map
// and the model's method, where a child tree's lookup (dom_get_child_simple)
// checks its members against the node the caller found. A model outside the
// table goes to dom_get_child, which reports it.
extern "C" void *dom_get_child_found(void *o, ddl_node_t *child, int options) {
  if (!o || !child)
    return nullptr;
  int m = obj(o)->do_model;
  if (m <= 0 || m > MODEL_MAX)
    return dom_get_child(o, child, options);
  if (!ddl_aidmap_isset(o, child->dn_aid))
    return nullptr;
  const dom_model_t *row = dom_row(o);
  if (row->dm_get_child != dom_get_child_simple)
    return row->dm_get_child(o, child, options);
  uint8_t aid = child->dn_aid;
  for (void *c = dom_tree_match(troot(o), &aid, 1); member_of(o, c, child);
       c = dom_tree_next(troot(o), c, 1))
    if (object_visible(c, options))
      return c;
  return nullptr;
}

int dom_add_child_simple(void *, void *o, void *child) {
  if (!dbm_patricia_add(troot(o), child)) {
    tavs_error("could not add object to patricia tree");
    return 1;
  }
  return 0;
}

int dom_remove_child_simple(void *db, void *o, void *child) {
  if (!in_tree(child))
    return 0;
  if (keep_for_older_versions(db, child))
    return 0;
  if (!dbm_patricia_delete(troot(o), child)) {
    tavs_error("could not delete object from patricia tree");
    return 1;
  }
  return 0;
}

int dom_add_element_simple(void *db, void *o, void *child, ddl_node_t *, void *, int) {
  return dom_add_child_simple(db, o, child);
}
int dom_remove_element_simple(void *db, void *o, void *child, ddl_node_t *, int) {
  return dom_remove_child_simple(db, o, child);
}

void *dom_first_element_simple(void *, void *o, const void *key, int key_length, void *,
                               int options) {
  return tree_first(o, key, key_length, options);
}

void *dom_next_element_simple(void *, void *o, void *prev, const void *, int key_length, void *,
                              int options) {
  return tree_next(o, prev, key_length, options);
}

int dom_empty_simple(void *db, void *o, void *) {
  return dom_row(o)->dm_first_element(db, o, nullptr, 0, nullptr, 0) == nullptr;
}

int dom_count_values_simple(void *, void *o, int limit) {
  return tree_count(o, limit);
}

int dom_has_child_simple(void *o, ddl_node_t *child, int options) {
  void *c = dom_get_child(o, child, options);
  return c && ddl_is_valid(nullptr, c, options);
}

// ---- Keyed elements -------------------------------------------------------

void *dom_make_object_element(void *db, ddl_node_t *node, const void *key, int length, int,
                              int flags) {
  int model = node->dn_model;
  if (model == MODEL_BASCTN && (flags & 0x100))
    model = MODEL_ORDCTN;
  model = int(dom_model_table[model].dm_child_model);
  int base = key_base(model);
  int n = length ? length : int(type_size(node));
  void *o = ddl_calloc(db, 1, size_t(n + base + 4));
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = uint16_t(n + base + 4);
  dbm_patricia_root_init(troot(o), 0, kChildKeyLength, kChildKeyOffset);
  if (base == 72)
    elt_next(o) = elt_prev(o) = DB_OFFSET_NULL;
  if (length > 0) {
    uint8_t *k = static_cast<uint8_t *>(o) + base;
    memcpy(k, key, size_t(length));
    memcpy(k + length, &obj(o)->do_version, 4);
    dbm_patricia_node_init_length(&obj(o)->do_node, unsigned(length + 4));
  }
  return o;
}

void *dom_value_element(void *o, ddl_node_t *, int *length) {
  int base = key_base(obj(o)->do_model);
  if (length)
    *length = obj(o)->do_size - base - 4;
  return static_cast<uint8_t *>(o) + base;
}

int dom_match_element(void *o, const void *key, int length) {
  int base = key_base(obj(o)->do_model);
  int k = obj(o)->do_size - base - 4;
  if (k == length)
    return memcmp(static_cast<uint8_t *>(o) + base, key, size_t(length)) != 0;
  return k < length ? -1 : 1;
}

void *dom_set_key_element(void *db, ddl_node_t *, void *elt, const void *key, int length) {
  int base = key_base(obj(elt)->do_model);
  int cap = obj(elt)->do_size - base - 4;
  void *e = elt;
  if (length > cap) {
    e = ddl_calloc(db, 1, size_t(length + base + 4));
    if (!e)
      return nullptr;
    memcpy(e, elt, size_t(base));
  } else {
    memset(static_cast<uint8_t *>(e) + base, 0, size_t(cap + 4));
  }
  obj(e)->do_size = uint16_t(length + base + 4);
  uint8_t *k = static_cast<uint8_t *>(e) + base;
  memcpy(k, key, size_t(length));
  memcpy(k + length, &obj(e)->do_version, 4);
  dbm_patricia_node_init_length(&obj(e)->do_node, unsigned(length + 4));
  return e;
}

void dom_dump_element(void *db, void *o, int recurse, int indent) {
  dom_dump_line(o, indent, nullptr, 0);
  if (obj(o)->do_model != MODEL_BASELT)
    tavs_dbgout("%*s  next %x, prev %x", indent, "", elt_next(o), elt_prev(o));
  hexdump(o, dom_row(o)->dm_short_name);
  if (recurse)
    dom_dump_elements(db, o, indent);
}

namespace {

bool is_identifier(const ddl_node_t *c) {
  if (c->dn_flags & DNF_IDENTMATCH)
    return true;
  const ddl_node_t *r = ddl_node_ref(c);
  return r && (r->dn_flags & DNF_IDENTMATCH);
}

ddl_node_t *list_node(ddl_node_t *node) {
  return node && node->dn_type == TYPE_OBJREF ? ddl_node_ref(node) : node;
}

// A list's element keys: of its identifier's fixed size, or of varying
// length (0) for a text identifier.
unsigned list_key_bytes(ddl_node_t *node) {
  ddl_node_t *ln = list_node(node);
  const ddl_type_info_t *t = ln && ln->dn_type < TYPE_COUNT ? &type_info[ln->dn_type] : nullptr;
  return t && !(t->ti_flags & TF_TEXT) ? t->ti_size : 0;
}

} // namespace

int dom_make_key_single(ddl_node_t *node, const char *const *texts, uint32_t *options, void *buffer,
                        int *size, char *errbuf, int errbuf_size) {
  node = list_node(node);
  if (!node || !texts)
    return 1;
  uint32_t flags = options ? (*options | DTF_KEY) : DTF_KEY;
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++) {
    if (!is_identifier(c) || !texts[c->dn_aid])
      continue;
    const char *text = texts[c->dn_aid];
    if (!buffer)
      return ddl_type_from_length(c, text, &flags, size);
    char own[1024];
    if (!errbuf) {
      errbuf = own;
      errbuf_size = sizeof own;
    }
    int rc = ddl_type_from_string_flags(c, buffer, *size, &flags, text, errbuf, errbuf_size);
    if (rc != 0)
      return rc;
    if ((flags & DTF_IFRANGE_NAME) && options)
      *options |= DTF_IFRANGE_NAME;
    return 0;
  }
  return 1;
}

int dom_make_key_multi(ddl_node_t *node, const char *const *texts, uint32_t *options, void *buffer,
                       int *size, char *errbuf, int errbuf_size) {
  node = list_node(node);
  if (!node || !texts)
    return 1;
  uint32_t flags = options ? (*options | DTF_KEY) : DTF_KEY;
  char own[1024] = "";
  if (!errbuf) {
    errbuf = own;
    errbuf_size = sizeof own;
  }
  uint8_t *out = static_cast<uint8_t *>(buffer);
  int total = 0;
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++) {
    if (!is_identifier(c) || !texts[c->dn_aid])
      continue;
    const char *text = texts[c->dn_aid];
    int length = 0;
    if (ddl_type_from_length(c, text, &flags, &length) != 0) {
      tavs_error("conversion error: %s", errbuf);
      return 1;
    }
    if (out) {
      *out = c->dn_aid;
      if (ddl_type_from_string_flags(c, out + 1, length, &flags, text, errbuf, errbuf_size) != 0) {
        tavs_error("conversion error: %s", errbuf);
        return 1;
      }
      out += length + 1;
    } else {
      total += length + 1;
    }
  }
  if (options && (flags & DTF_IFRANGE_NAME))
    *options |= DTF_IFRANGE_NAME;
  if (!buffer && size)
    *size = total;
  return 0;
}

// ---- List containers ------------------------------------------------------

void *dom_make_object_container(void *db, ddl_node_t *node, const void *, int, int, int flags) {
  int model = node->dn_model;
  if (model == MODEL_BASCTN && (flags & 0x100))
    model = MODEL_ORDCTN;
  bool basic = model == MODEL_BASCTN;
  int size = basic ? 64 : 68;
  void *o = ddl_calloc(db, 1, size_t(size));
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 1)) {
    ddl_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = uint16_t(size);
  dbm_patricia_root_init(troot(o), 0, list_key_bytes(node), basic ? 52 : 60);
  if (!basic)
    ctn_first(o) = DB_OFFSET_NULL;
  return o;
}

int dom_add_element_basctn(void *, void *ctn, void *elt, ddl_node_t *, void *, int) {
  if (obj(elt)->do_model != MODEL_BASELT) {
    model_assert(__LINE__, "child->do_model == MODEL_BASELT");
    return 1;
  }
  dbm_patricia_node_init_length(&obj(elt)->do_node, unsigned(obj(elt)->do_size - 64));
  if (!dbm_patricia_add(troot(ctn), elt)) {
    tavs_error("could not add object to patricia tree");
    return 1;
  }
  return 0;
}

namespace {
const char *elt_expr(int ctn_model) {
  return ctn_model == MODEL_MULCTN   ? "child->do_model == MODEL_MULELT"
         : ctn_model == MODEL_BASCTN ? "child->do_model == MODEL_BASELT"
                                     : "child->do_model == MODEL_ORDELT";
}
bool elt_model_ok(void *ctn, void *elt) {
  return obj(elt)->do_model == int(dom_row(ctn)->dm_child_model);
}

// Ordered and multi-identified lists keep a ring beside the key tree.
bool ringed(void *ctn) {
  return obj(ctn)->do_model != MODEL_BASCTN;
}
} // namespace

int dom_add_element_ordctn(void *db, void *ctn, void *elt, ddl_node_t *, void *ref, int before) {
  if (!elt_model_ok(ctn, elt)) {
    model_assert(__LINE__, elt_expr(obj(ctn)->do_model));
    return 1;
  }
  // Where the element goes in the ring, decided before anything changes: its
  // own links are set first (no reader reaches it yet), then an intent record
  // names the change, so that a process killed between the key tree and the
  // ring leaves a change the next writable open finishes.
  dbm_patricia_node_init_length(&obj(elt)->do_node, unsigned(obj(elt)->do_size - 72));
  int make_first = ring_place(kOrderedRing, ctn, elt, ref, before != 0);
  if (make_first < 0) {
    tavs_error("could not add object to a damaged list order");
    return 1;
  }
  IntentScope intent(db, kIntentListAdd, ctn, elt, uint32_t(make_first));
  if (!dbm_patricia_add(troot(ctn), elt)) {
    elt_next(elt) = elt_prev(elt) = DB_OFFSET_NULL;
    tavs_error("could not add object to patricia tree");
    return 1;
  }
  if (dbm_fault_hook)
    dbm_fault_hook("ordered.tree");
  ring_link(kOrderedRing, ctn, elt, make_first != 0);
  return 0;
}

int dom_remove_element_ctn(void *db, void *ctn, void *elt, ddl_node_t *, int record) {
  if (!elt_model_ok(ctn, elt)) {
    model_assert(__LINE__, elt_expr(obj(ctn)->do_model));
    return 1;
  }
  if (keep_for_older_versions(db, elt))
    return 0;
  // The deletion record goes first, before the intent record and the first
  // write of the removal: a process killed after it leaves the element in
  // its list beside a record of its deletion, which readers take for an
  // element deleted and set again; killed later, the element is gone and its
  // record there. A removal that then fails keeps the record (the same).
  if (record && ddop_record(db, ctn, elt) && dbm_fault_hook)
    dbm_fault_hook("delete.recorded");
  bool ring = ringed(ctn);
  IntentScope intent(ring ? db : nullptr, kIntentListRemove, ctn, elt, 0);
  if (in_tree(elt) && !dbm_patricia_delete(troot(ctn), elt)) {
    tavs_error("could not delete object from patricia tree");
    return 1;
  }
  if (ring) {
    if (dbm_fault_hook)
      dbm_fault_hook("ordered.tree");
    ring_unlink(kOrderedRing, ctn, elt);
  }
  return 0;
}

void *dom_first_element_basctn(void *, void *ctn, const void *key, int key_length, void *,
                               int options) {
  return tree_first(ctn, key, key_length, options);
}

void *dom_next_element_basctn(void *, void *ctn, void *prev, const void *, int key_length, void *,
                              int options) {
  if (!prev)
    return nullptr;
  if (obj(prev)->do_model != MODEL_BASELT) {
    model_assert(__LINE__, "child->do_model == MODEL_BASELT");
    return nullptr;
  }
  return tree_next(ctn, prev, key_length, options);
}

void *dom_first_element_ordctn(void *, void *ctn, const void *key, int key_length, void *,
                               int options) {
  if (ctn_first(ctn) == DB_OFFSET_NULL)
    return nullptr;
  if (key_length > 0)
    return tree_first(ctn, key, key_length, options);
  RingWalk ring = ring_walk(ctn);
  void *first = ring.first();
  void *e = first;
  while (e) {
    if (dom_object_visible(e, options))
      return e;
    e = ring.next(e);
    if (e == first)
      break;
  }
  return nullptr;
}

void *dom_next_element_ordctn(void *, void *ctn, void *prev, const void *, int key_length, void *,
                              int options) {
  if (!prev || obj(prev)->do_parent == DB_OFFSET_NULL)
    return nullptr;
  if (!elt_model_ok(ctn, prev)) {
    model_assert(__LINE__, elt_expr(obj(ctn)->do_model));
    return nullptr;
  }
  if (key_length > 0)
    return tree_next(ctn, prev, key_length, options);
  void *first = bp(ctn_first(ctn));
  RingWalk ring = ring_walk(ctn);
  for (void *e = ring.next(prev); e && e != first; e = ring.next(e))
    if (dom_object_visible(e, options))
      return e;
  return nullptr;
}

void *dom_prev_element_ordctn(void *, void *ctn, void *elt, int options) {
  if (!elt || obj(elt)->do_parent == DB_OFFSET_NULL || !elt_model_ok(ctn, elt))
    return nullptr;
  void *first = bp(ctn_first(ctn));
  RingWalk ring = ring_walk(ctn);
  for (void *e = elt; e && e != first;) {
    e = ring.prev(e);
    if (e && dom_object_visible(e, options))
      return e;
  }
  return nullptr;
}

int dom_empty_ctn(void *db, void *ctn, void *) {
  return dom_row(ctn)->dm_first_element(db, ctn, nullptr, 0, nullptr, 0) == nullptr;
}

int dom_count_values_ctn(void *, void *ctn, int limit) {
  return tree_count(ctn, limit);
}

void dom_dump_container(void *db, void *o, int recurse, int indent) {
  dom_dump_line(o, indent, nullptr, 0);
  if (obj(o)->do_model != MODEL_BASCTN)
    tavs_dbgout("%*s  root %x", indent, "", ctn_first(o));
  hexdump(o, dom_row(o)->dm_short_name);
  if (recurse)
    dom_dump_elements(db, o, indent);
}

// ---- Changes a killed writer leaves half made ----------------------------

namespace {
db_offset_t &link_word(void *o, size_t at) {
  return *reinterpret_cast<db_offset_t *>(static_cast<uint8_t *>(o) + at);
}
} // namespace

void tavix::varnel::ring_link(const RingLinks &r, void *ctn, void *elt, bool make_first) {
  bp_set(link_word(bp(link_word(elt, r.next)), r.prev), elt);
  if (dbm_fault_hook)
    dbm_fault_hook("ring.half");
  bp_set(link_word(bp(link_word(elt, r.prev)), r.next), elt);
  if (make_first) {
    if (dbm_fault_hook)
      dbm_fault_hook("ring.joined");
    bp_set(link_word(ctn, r.first), elt);
  }
}

namespace {
// The element a ring word designates, checked before it is followed: a
// sound object of ctn's element model whose parent is ctn and that holds
// the ring's words; nullptr for a null word or anything else.
void *ring_neighbour(const RingLinks &r, void *ctn, const db_offset_t &w) {
  void *e = object_at(bp<ddl_object_t>(w));
  return e != nullptr && elt_model_ok(ctn, e) && obj(e)->do_size >= r.prev + 4 && member_of(ctn, e)
             ? e
             : nullptr;
}
} // namespace

int tavix::varnel::ring_place(const RingLinks &r, void *ctn, void *elt, void *ref, bool before) {
  // Every word followed designates an element of the list, or nothing is
  // written: a damaged ring is not linked into.
  const db_offset_t &first_word = link_word(ctn, r.first);
  void *first = ring_neighbour(r, ctn, first_word);
  if (first == nullptr && first_word != DB_OFFSET_NULL)
    return -1;
  void *anchor, *after;
  bool make_first = false;
  if (ref) {
    anchor = before ? ring_neighbour(r, ctn, link_word(ref, r.prev)) : ref;
    after = anchor ? ring_neighbour(r, ctn, link_word(anchor, r.next)) : nullptr;
    make_first = before && ref == first;
  } else if (!first) {
    anchor = after = elt;
    make_first = true;
  } else {
    anchor = ring_neighbour(r, ctn, link_word(first, r.prev));
    after = first;
  }
  if (anchor == nullptr || after == nullptr)
    return -1;
  // The next word last: an element with it set names both its neighbours,
  // whatever a removal cut short left in its previous word.
  bp_set(link_word(elt, r.prev), anchor);
  if (dbm_fault_hook)
    dbm_fault_hook("ring.placing");
  bp_set(link_word(elt, r.next), after);
  return make_first;
}

void tavix::varnel::ring_unlink(const RingLinks &r, void *ctn, void *elt) {
  db_offset_t &next_word = link_word(elt, r.next);
  if (next_word == DB_OFFSET_NULL)
    return;
  void *next = bp(next_word);
  void *prev = bp(link_word(elt, r.prev));
  if (next == elt) {
    link_word(ctn, r.first) = DB_OFFSET_NULL;
  } else {
    bp_set(link_word(next, r.prev), prev);
    if (dbm_fault_hook)
      dbm_fault_hook("ring.half");
    bp_set(link_word(prev, r.next), next);
    if (bp(link_word(ctn, r.first)) == elt) {
      if (dbm_fault_hook)
        dbm_fault_hook("ring.joined");
      bp_set(link_word(ctn, r.first), next);
    }
  }
  if (dbm_fault_hook)
    dbm_fault_hook("ring.out");
  // The next word is what a second run tests: it goes first.
  next_word = DB_OFFSET_NULL;
  if (dbm_fault_hook)
    dbm_fault_hook("ring.cleared");
  link_word(elt, r.prev) = DB_OFFSET_NULL;
}

namespace {
// A move or rename record that names elt: its finishing covers a step of elt.
bool covered_by(uint32_t kind, const uint32_t w[3], uint32_t elt) {
  if (kind == kIntentListMove)
    return w[1] == elt;
  if (kind == kIntentRename)
    return w[0] == elt || w[1] == elt;
  return false;
}
} // namespace

tavix::varnel::IntentScope::IntentScope(void *db, uint32_t kind, void *a, void *b, uint32_t c) {
  if (db == nullptr || dbm_page_word(a) != reinterpret_cast<uintptr_t>(db) ||
      dbm_page_word(b) != reinterpret_cast<uintptr_t>(db) || dbm_is_readonly(db) != 0)
    return;
  outer_kind_ = dbm_intent_get(db, outer_);
  if (covered_by(outer_kind_, outer_, file_offset_of(db, b)))
    return;
  db_ = db;
  dbm_intent_set(db, kind, file_offset_of(db, a), file_offset_of(db, b), c);
}

void tavix::varnel::IntentScope::update(uint32_t kind, void *a, void *b, uint32_t c) {
  if (db_ != nullptr)
    dbm_intent_set(db_, kind, file_offset_of(db_, a), file_offset_of(db_, b), c);
}

void tavix::varnel::IntentScope::end() {
  if (db_ == nullptr)
    return;
  if (outer_kind_ != 0)
    dbm_intent_set(db_, outer_kind_, outer_[0], outer_[1], outer_[2]);
  else
    dbm_intent_clear(db_);
  db_ = nullptr;
}

namespace {

// The objects an intent record names are the file's like everything else:
// each is followed only when it is a block of the file in use, aligned, of
// the model the change names and as large as that model's words the
// finishing touches, and where the record places it: an element's parent is
// the container (or, for an element being added, not yet set), the
// container hangs from the root by a chain of sound objects, and an
// element's ring words, when set, designate elements of the same list.
struct RecordObjects {
  explicit RecordObjects(void *db) : db(db), base(static_cast<uint8_t *>(db)), size(dbm_size(db)) {}
  bool inside(uint64_t off, uint64_t n) const { return off % 8 == 0 && off + n <= size; }
  // A stored object at off: a live block holding its size, of a stored model
  // and at least that model's fixed size.
  void *object(uint32_t off) const {
    if (off == DB_OFFSET_NULL || !inside(off, sizeof(ddl_object_t)))
      return nullptr;
    void *o = base + off;
    size_t min = stored_min_size(obj(o)->do_model);
    if (min == 0 || obj(o)->do_size < min || !inside(off, obj(o)->do_size) ||
        dbm_block_live(db, o, obj(o)->do_size) == 0)
      return nullptr;
    return o;
  }
  // A list container (any of the four list models) that hangs from the root.
  void *container(uint32_t off) const {
    void *c = object(off);
    if (c == nullptr)
      return nullptr;
    int m = obj(c)->do_model;
    bool list = m == MODEL_BASCTN || m == MODEL_ORDCTN || m == MODEL_MULCTN || m == MODEL_LNGCTN;
    return list && hangs_from_root(db, c) ? c : nullptr;
  }
  // An element of ctn's element model and node whose parent is ctn (or not
  // yet set, when orphan_ok), its ring words designating elements of ctn.
  void *element(void *ctn, uint32_t off, bool orphan_ok = false) const {
    void *e = object(off);
    if (e == nullptr || e == ctn || !elt_model_ok(ctn, e) ||
        (ddc_root != nullptr && node_of(e) == nullptr) || !parented(ctn, e, orphan_ok))
      return nullptr;
    if (const RingLinks *r = ring_of(ctn))
      for (db_offset_t link : {link_word(e, r->next), link_word(e, r->prev)})
        if (link != DB_OFFSET_NULL && !neighbour(ctn, link))
          return nullptr;
    return e;
  }
  // A ring word's element: of ctn, its parent ctn.
  bool neighbour(void *ctn, uint32_t off) const {
    void *e = object(off);
    return e != nullptr && e != ctn && elt_model_ok(ctn, e) && parented(ctn, e, false);
  }
  bool parented(void *ctn, void *e, bool orphan_ok) const {
    uint32_t p = obj(e)->do_parent;
    return p == file_offset_of(db, ctn) || (orphan_ok && p == DB_OFFSET_NULL);
  }
  // A child object of an element (the rename's child on its way).
  void *child(uint32_t off) const { return object(off); }
  static const RingLinks *ring_of(void *ctn) {
    int m = obj(ctn)->do_model;
    return m == MODEL_BASCTN ? nullptr : m == MODEL_LNGCTN ? &kLongIdRing : &kOrderedRing;
  }
  // Every element the ring of ctn leads to from its first word, forward and
  // back (each step checked before it is taken, a bounded walk): what a
  // finishing that places or takes out an element follows. A ring a kill
  // left half changed need not close; every word of it must designate an
  // element of the list.
  bool ring_sound(void *ctn) const {
    const RingLinks *r = ring_of(ctn);
    if (r == nullptr)
      return true;
    db_offset_t first = link_word(ctn, r->first);
    if (first == DB_OFFSET_NULL)
      return true;
    if (!neighbour(ctn, first))
      return false;
    size_t budget = size / sizeof(ddl_object_t) + 1;
    for (size_t at : {r->next, r->prev}) {
      db_offset_t e = first;
      for (size_t steps = 0; steps < budget; steps++) {
        db_offset_t w = link_word(base + e, at);
        db_offset_t back = link_word(base + e, at == r->next ? r->prev : r->next);
        if (w == DB_OFFSET_NULL || !neighbour(ctn, w) ||
            (back != DB_OFFSET_NULL && !neighbour(ctn, back)))
          return false;
        if (w == first)
          break;
        e = w;
      }
    }
    return true;
  }
  void *db;
  uint8_t *base;
  size_t size;
};

// What a tree's check of a finishing accepts as a member: a sound object
// whose parent is the owner (and of the model given, when not 0).
struct TreeOwner {
  RecordObjects *f;
  uint32_t owner;
  int model;
  void *unparented; // a member whose parent word may still be empty
};
int owned_member(void *node, void *arg) {
  auto *t = static_cast<TreeOwner *>(arg);
  uintptr_t a = reinterpret_cast<uintptr_t>(node) - reinterpret_cast<uintptr_t>(t->f->base);
  void *o = t->f->object(uint32_t(a));
  return o != nullptr &&
         (obj(o)->do_parent == t->owner ||
          (o == t->unparented && obj(o)->do_parent == DB_OFFSET_NULL)) &&
         (t->model == 0 || obj(o)->do_model == t->model);
}
// The key tree of o (a list's element tree, an element's child tree) is
// sound, every member o's (unparented too: a value a swap linked before
// its parent word): a finishing adds to it and deletes from it.
bool tree_sound(RecordObjects &f, void *o, int model, void *unparented = nullptr) {
  TreeOwner t{&f, file_offset_of(f.db, o), model, unparented};
  return dbm_patricia_check(troot(o), owned_member, &t, nullptr) == 0;
}

bool keyed_list(void *ctn) {
  return obj(ctn)->do_model != MODEL_LNGCTN;
}

// Both ring words set: elt is linked, half linked or placed (its neighbours
// named, not yet pointing at it). An element whose next word is clear is in
// no ring: taken out (the next word is cleared first) or half placed (it is
// set last).
bool ring_placed(const RingLinks &r, void *elt) {
  return link_word(elt, r.next) != DB_OFFSET_NULL && link_word(elt, r.prev) != DB_OFFSET_NULL;
}

} // namespace

void *tavix::varnel::record_container(void *db, uint32_t off) {
  return RecordObjects(db).container(off);
}
void *tavix::varnel::record_element(void *db, void *ctn, uint32_t off, bool orphan_ok) {
  return RecordObjects(db).element(ctn, off, orphan_ok);
}
void *tavix::varnel::record_object(void *db, uint32_t off) {
  return RecordObjects(db).child(off);
}

bool tavix::varnel::hangs_from_root(void *db, void *o) {
  RecordObjects f(db);
  db_header_t *h = db_header(db);
  for (size_t depth = 0; depth < kMaxDepth; depth++) {
    if (ddc_root != nullptr && node_of(o) == nullptr)
      return false;
    db_offset_t p = obj(o)->do_parent;
    if (p == DB_OFFSET_NULL)
      return h != nullptr && h->dh_root == file_offset_of(db, o);
    void *up = f.object(p);
    if (up == nullptr || up == o)
      return false;
    o = up;
  }
  return false;
}

namespace {

std::string hex_of(uint32_t off) {
  char buf[16];
  snprintf(buf, sizeof buf, "%#x", off);
  return buf;
}

// The checks of a move, add or removal record: the container, the element
// (an added one may have no parent word yet), the reference, the ring words
// the finishing follows and the list's key tree.
const char *check_list_record(RecordObjects &f, uint32_t kind, const uint32_t w[3], uint32_t *at) {
  void *ctn = f.container(w[0]);
  *at = w[0];
  if (ctn == nullptr)
    return "no list container that hangs from the root";
  if (kind != kIntentListMove && obj(ctn)->do_model == MODEL_BASCTN)
    return "a plain list has no order ring";
  *at = w[1];
  void *elt = f.element(ctn, w[1], kind == kIntentListAdd);
  if (elt == nullptr)
    return "no element of the container";
  if (kind == kIntentListMove && (w[2] & ~kMoveBefore) != DB_OFFSET_NULL) {
    *at = w[2] & ~kMoveBefore;
    if (f.element(ctn, *at) == nullptr)
      return "a reference that is no element of the container";
  }
  *at = w[0];
  if (!f.ring_sound(ctn))
    return "an order ring that leads out of the list";
  if (keyed_list(ctn) && !tree_sound(f, ctn, int(dom_row(ctn)->dm_child_model)))
    return "an unsound key tree";
  return nullptr;
}

// A rename record: old and new elements of one list (the new one's parent
// word names it; the old one's is cleared only with the record, or kept
// for older versions), the child on its way one of either's, and both
// child trees sound.
const char *check_rename_record(RecordObjects &f, const uint32_t w[3], uint32_t *at) {
  *at = w[1];
  void *n = f.object(w[1]);
  void *ctn = n != nullptr ? f.container(obj(n)->do_parent) : nullptr;
  if (ctn == nullptr || f.element(ctn, w[1]) == nullptr)
    return "no new element of a list that hangs from the root";
  *at = w[0];
  void *old = f.element(ctn, w[0], true);
  if (old == nullptr || old == n)
    return "no old element of the new element's list";
  if (w[2] != DB_OFFSET_NULL && !rename_count_mark(w[2])) {
    *at = w[2];
    void *c = f.child(w[2]);
    uint32_t p = c != nullptr ? obj(c)->do_parent : DB_OFFSET_NULL;
    if (c == nullptr || c == old || c == n || c == ctn ||
        (p != file_offset_of(f.db, old) && p != file_offset_of(f.db, n)))
      return "a child on its way that is neither element's child";
  }
  *at = w[0];
  if (!f.ring_sound(ctn))
    return "an order ring that leads out of the list";
  if (keyed_list(ctn) && !tree_sound(f, ctn, int(dom_row(ctn)->dm_child_model)))
    return "an unsound key tree";
  if (!tree_sound(f, old, 0))
    return "an unsound child tree of the old element";
  *at = w[1];
  if (!tree_sound(f, n, 0))
    return "an unsound child tree of the new element";
  return nullptr;
}

// A value swap: the object holds a child tree and hangs from the root, or
// is not linked yet (a rename sets the new element's identifiers before it
// links it); the new value is an attribute of a node the object's node
// holds, not yet anyone's or already the object's.
const char *check_swap_record(RecordObjects &f, const uint32_t w[3], uint32_t *at) {
  *at = w[0];
  void *o = f.object(w[0]);
  if (o == nullptr || dom_row(o)->dm_add_child != dom_add_child_simple ||
      (obj(o)->do_parent != DB_OFFSET_NULL && !hangs_from_root(f.db, o)) ||
      (ddc_root != nullptr && node_of(o) == nullptr))
    return "no object with values that hangs from the root or is still unlinked";
  *at = w[1];
  void *n = f.object(w[1]);
  if (n == nullptr || obj(n)->do_model != MODEL_ATTRIB ||
      (obj(n)->do_parent != DB_OFFSET_NULL && obj(n)->do_parent != w[0]))
    return "a new value that is not the object's";
  if (ddc_root != nullptr) {
    ddl_node_t *on = dop_node_deref(o);
    ddl_node_t *nn = node_of(n);
    bool held = false;
    for (ddl_node_t *c = on ? ddl_node_children(on) : nullptr; nn && c && c->dn_name; c++)
      held = held || (c == nn && c->dn_aid == obj(n)->do_aid);
    if (!held)
      return "a new value of a node the object's node does not hold";
  }
  *at = w[0];
  if (!tree_sound(f, o, 0, n))
    return "an unsound child tree";
  return nullptr;
}

const char *record_name(uint32_t kind) {
  switch (kind) {
  case kIntentListAdd:
    return "an add to a list";
  case kIntentListRemove:
    return "a removal from a list";
  case kIntentValueSwap:
    return "a value set";
  case kIntentListMove:
    return "a move";
  case kIntentRename:
    return "a rename";
  default:
    return "an unknown change";
  }
}

} // namespace

std::string tavix::varnel::intent_record_text(void *db) {
  uint32_t w[3];
  uint32_t kind = dbm_intent_get(db, w);
  return std::string("the record of ") + record_name(kind) + " (" + hex_of(w[0]) + ", " +
         hex_of(w[1]) + ", " + hex_of(w[2]) + ")";
}

int tavix::varnel::check_intent_record(void *db, std::string *why, std::vector<void *> *named) {
  uint32_t w[3];
  uint32_t kind = dbm_intent_get(db, w);
  if (kind == 0)
    return 0;
  RecordObjects f(db);
  uint32_t at = 0;
  const char *fault = nullptr;
  if (kind == kIntentValueSwap)
    fault = check_swap_record(f, w, &at);
  else if (kind == kIntentRename)
    fault = check_rename_record(f, w, &at);
  else if (kind == kIntentListMove || kind == kIntentListAdd || kind == kIntentListRemove)
    fault = check_list_record(f, kind, w, &at);
  else
    return 1; // a later build's kind: dropped, nothing followed
  if (fault == nullptr) {
    // What the finishing changes: the list (the rename's elements too), or
    // the object whose value is set.
    if (kind == kIntentRename) {
      void *n = f.object(w[1]);
      named->insert(named->end(), {f.object(obj(n)->do_parent), f.object(w[0]), n});
    } else {
      named->push_back(f.object(w[0]));
    }
    return 1;
  }
  *why = std::string("the record of ") + record_name(kind) + " (" + hex_of(w[0]) + ", " +
         hex_of(w[1]) + ", " + hex_of(w[2]) + ") does not match the file: the object at " +
         hex_of(at) + ": " + fault;
  return -1;
}

bool tavix::varnel::list_take_out(void *ctn, void *elt) {
  if (keyed_list(ctn) && dbm_patricia_member(troot(ctn), elt)) {
    if (!dbm_patricia_delete(troot(ctn), elt))
      return false;
    if (dbm_fault_hook)
      dbm_fault_hook("finish.out.tree");
  }
  if (const RingLinks *r = RecordObjects::ring_of(ctn)) {
    if (ring_placed(*r, elt)) {
      ring_unlink(*r, ctn, elt);
    } else {
      link_word(elt, r->next) = DB_OFFSET_NULL;
      link_word(elt, r->prev) = DB_OFFSET_NULL;
    }
  }
  return true;
}

bool tavix::varnel::list_put_back(void *ctn, void *elt, void *ref, bool before, bool placed_ok) {
  if (keyed_list(ctn) && !dbm_patricia_member(troot(ctn), elt)) {
    unsigned key = unsigned(obj(elt)->do_size - (obj(elt)->do_model == MODEL_BASELT ? 64 : 72));
    dbm_patricia_node_init_length(&obj(elt)->do_node, key);
    if (!dbm_patricia_add(troot(ctn), elt))
      return false;
    if (dbm_fault_hook)
      dbm_fault_hook("finish.in.tree");
  }
  const RingLinks *r = RecordObjects::ring_of(ctn);
  if (!r)
    return true;
  if (ref && !ring_placed(*r, ref))
    ref = nullptr; // no longer in the list: the end
  bool make_first = false;
  if (!placed_ok || !ring_placed(*r, elt)) {
    if (ring_placed(*r, elt)) {
      ring_unlink(*r, ctn, elt);
      if (dbm_fault_hook)
        dbm_fault_hook("finish.unlinked");
    }
    // Placing writes only elt's own words, the next word last.
    int placed = ring_place(*r, ctn, elt, ref, before);
    if (placed < 0)
      return false;
    make_first = placed != 0;
    if (dbm_fault_hook)
      dbm_fault_hook("finish.placed");
  } else {
    // Placed by the change: its neighbours follow every change next to it
    // since (the rename's old element taken out before it, say), and it is
    // never made first by its own link.
    make_first = false;
  }
  ring_link(*r, ctn, elt, make_first);
  return true;
}

// Finishes an add or a removal: the element's neighbours are elements of the
// same list (an added element's links are set before its record; a removed
// one's next word is cleared first, and a removal that got that far is
// done). An added element gets its parent word too: a move of a build before
// the move record cleared it before the add, and the ordered walk stops at
// an element without one.
static int finish_add_or_remove(void *db, uint32_t kind, const uint32_t w[3]) {
  size_t size = dbm_size(db);
  auto *base = static_cast<uint8_t *>(db);
  auto inside = [&](uint64_t off, uint64_t n) { return off % 8 == 0 && off + n <= size; };
  bool sound = inside(w[0], sizeof(ddl_object_t) + 24) && inside(w[1], sizeof(ddl_object_t) + 28);
  void *ctn = base + w[0], *elt = base + w[1];
  bool keyed = true;
  if (sound) {
    int m = obj(ctn)->do_model;
    keyed = m != MODEL_LNGCTN;
    sound = (m == MODEL_ORDCTN || m == MODEL_MULCTN || m == MODEL_LNGCTN) &&
            elt_model_ok(ctn, elt) && obj(elt)->do_size >= 76 && inside(w[1], obj(elt)->do_size);
  }
  if (!sound)
    return -1;
  const RingLinks &r = keyed ? kOrderedRing : kLongIdRing;
  bool linked = link_word(elt, r.next) != DB_OFFSET_NULL;
  if (linked || kind == kIntentListAdd)
    for (db_offset_t link : {link_word(elt, r.next), link_word(elt, r.prev)})
      if (link == DB_OFFSET_NULL || !inside(link, r.prev + 4) || !elt_model_ok(ctn, base + link))
        return -1;
  if (kind == kIntentListAdd) {
    if (keyed && !dbm_patricia_member(troot(ctn), elt)) {
      dbm_patricia_node_init_length(&obj(elt)->do_node, unsigned(obj(elt)->do_size - 72));
      dbm_patricia_add(troot(ctn), elt);
    }
    ring_link(r, ctn, elt, w[2] != 0);
    if (obj(elt)->do_parent == DB_OFFSET_NULL)
      bp_set(obj(elt)->do_parent, ctn);
  } else {
    if (keyed && dbm_patricia_member(troot(ctn), elt))
      dbm_patricia_delete(troot(ctn), elt);
    ring_unlink(r, ctn, elt);
  }
  return 1;
}

// Finishes a move (container, element, reference and before bit) from any
// prefix: the element in the key tree and the ring at its place next to the
// reference (at the end when the reference is no longer in the list), its
// parent word, and what the move updates after the add (the container's
// active-child flag, the change marks).
static int finish_move(void *db, const uint32_t w[3]) {
  RecordObjects f(db);
  void *ctn = f.container(w[0]);
  void *elt = ctn ? f.element(ctn, w[1]) : nullptr;
  if (!elt)
    return -1;
  void *ref = f.element(ctn, w[2] & ~kMoveBefore);
  if (ref == elt)
    ref = nullptr;
  // Wherever the element stands in the ring (at its old place, taken out,
  // placed or half linked at its new one), it is taken out and linked again
  // next to the reference.
  if (!list_put_back(ctn, elt, ref, (w[2] & kMoveBefore) != 0, false))
    return -1;
  if (obj(elt)->do_parent != file_offset_of(db, ctn))
    bp_set(obj(elt)->do_parent, ctn);
  db_update_active_child(db, ctn, elt);
  ddl_object_changed(nullptr, elt);
  return 1;
}

// Finishes a change that a killed process left half made, as its intent
// record names it: an added element ends in the key tree and the ring with
// its parent word set, a removed one in neither; a moved one at its new
// place; a value swap and a rename are handed to their own code. An unknown
// kind (a later build's) is dropped like an unsound record: the record is
// cleared and nothing changed.
extern "C" int db_finish_interrupted_change(void *db) {
  uint32_t w[3];
  uint32_t kind = dbm_intent_get(db, w);
  if (kind == 0)
    return 0;
  // Each finishing repeats its change's own steps and leaves the record in
  // place until it is done: an open killed while finishing leaves the same
  // record for the next.
  int r = -1;
  void *release = nullptr;
  if (kind == kIntentValueSwap)
    r = db_finish_value_swap(db, w);
  else if (kind == kIntentListMove)
    r = finish_move(db, w);
  else if (kind == kIntentRename)
    r = db_finish_rename(db, w, &release);
  else if (kind == kIntentListAdd || kind == kIntentListRemove)
    r = finish_add_or_remove(db, kind, w);
  dbm_intent_clear(db);
  if (release)
    db_clear_ref(db, release, 0);
  return r;
}

bool tavix::varnel::tree_layout(const void *o, uint16_t *key_bytes, uint8_t *key_offset) {
  switch (obj(o)->do_model) {
  case MODEL_SIMPLE:
  case MODEL_BASELT:
  case MODEL_ORDELT:
  case MODEL_MULELT:
  case MODEL_LNGELT:
    *key_bytes = kChildKeyLength;
    *key_offset = kChildKeyOffset;
    return true;
  case MODEL_BASCTN:
  case MODEL_ORDCTN:
  case MODEL_MULCTN: {
    ddl_node_t *node = node_of(o);
    if (node == nullptr)
      return false;
    *key_bytes = uint16_t(list_key_bytes(node));
    *key_offset = obj(o)->do_model == MODEL_BASCTN ? 52 : 60;
    return true;
  }
  default:
    return false;
  }
}
