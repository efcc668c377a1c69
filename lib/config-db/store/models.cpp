// The object model table and its dispatchers. Every model-specific operation
// goes through one row of dom_model_table, indexed by do_model; a slot a
// model does not implement holds the slot's default. The table is exported
// data: other libraries bind it by name and call through it.
#include <stdarg.h>
#include <string.h>

#include <iterator>

#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "logging.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Accepts 1 to MODEL_MAX; model 0 and anything outside is reported through insist_failed, but the
// false result still reaches the caller, which then returns its own empty answer.
bool model_ok(int model) {
  bool ok = model > 0 && model <= MODEL_MAX;
  if (!ok)
    insist_failed("model", __LINE__, "model > 0 && model <= MODEL_MAX");
  return ok;
}

// Slot defaults.
void *d_make_object(void *, ddl_node_t *, const void *, int, int, int) {
  return nullptr;
}
void *d_get_child(void *, ddl_node_t *, int) {
  return nullptr;
}
// The one default that does real work: the parent is the object's stored do_parent offset, null
// for a null object.
void *d_get_parent(void *o) {
  return o ? bp_object(obj(o)->do_parent) : nullptr;
}
int d_add_child(void *, void *, void *) {
  return 0;
}
int d_remove_child(void *, void *, void *) {
  return 0;
}
int d_add_element(void *, void *, void *, ddl_node_t *, void *, int) {
  return 0;
}
int d_remove_element(void *, void *, void *, ddl_node_t *, int) {
  return 0;
}
void *d_first_element(void *, void *, const void *, int, void *, int) {
  return nullptr;
}
void *d_next_element(void *, void *, void *, const void *, int, void *, int) {
  return nullptr;
}
void *d_prev_element(void *, void *, void *, int) {
  return nullptr;
}
int d_new_identifier(void *, void *, void *, ddl_node_t *) {
  return 0;
}
void *d_value(void *, ddl_node_t *, int *) {
  return nullptr;
}
// Reports failure (nonzero) with a zero size, so dom_key_size gives 0 for models without a key.
int d_make_key(ddl_node_t *, const char *const *, uint32_t *, void *, int *size, char *, int) {
  if (size)
    *size = 0;
  return 1;
}
int d_empty(void *, void *, void *) {
  return 0;
}
int d_match(void *, const void *, int) {
  return 0;
}
int d_count_values(void *, void *, int) {
  return 0;
}
int d_has_child(void *, ddl_node_t *, int) {
  return 0;
}

// The order must follow the method slots of dom_model_t. Three slots get nullptr instead of a
// default; dm_dump is among them, which is why dom_dump tests its slot.
#define DEFAULTS                                                                                   \
  d_make_object, d_get_child, d_get_parent, d_add_child, d_remove_child, d_add_element,            \
      d_remove_element, d_first_element, d_next_element, d_prev_element, d_new_identifier,         \
      d_value, d_make_key, d_empty, d_match, nullptr, nullptr, d_count_values, d_has_child,        \
      nullptr

// Every row starts from the defaults; the builders below override single slots.
constexpr dom_model_t row(const char *s, const char *l, int child, int size) {
  return dom_model_t{s, l, uintptr_t(child), uintptr_t(size), DEFAULTS};
}

// Common child and element methods of the simple row and of every keyed element row.
constexpr dom_model_t simple_like(dom_model_t r) {
  r.dm_get_child = dom_get_child_simple;
  r.dm_add_child = dom_add_child_simple;
  r.dm_remove_child = dom_remove_child_simple;
  r.dm_add_element = dom_add_element_simple;
  r.dm_remove_element = dom_remove_element_simple;
  r.dm_first_element = dom_first_element_simple;
  r.dm_next_element = dom_next_element_simple;
  r.dm_empty = dom_empty_simple;
  r.dm_count_values = dom_count_values_simple;
  r.dm_has_child = dom_has_child_simple;
  return r;
}

constexpr dom_model_t attrib_row() {
  dom_model_t a = row("attrib", "attribute", MODEL_NONE, 48);
  a.dm_make_object = dom_make_object_attrib;
  a.dm_value = dom_value_attrib;
  a.dm_dump = dom_dump_attrib;
  a.dm_count_values = dom_count_values_attrib;
  return a;
}

constexpr dom_model_t simple_row() {
  dom_model_t s = simple_like(row("simple", "simple container", MODEL_ATTRIB, 64));
  s.dm_make_object = dom_make_object_simple;
  s.dm_value = dom_value_simple;
  s.dm_dump = dom_dump_simple;
  return s;
}

// simple_like is applied first, so slots set here and by later builders win over it.
constexpr dom_model_t keyed_element(dom_model_t r, dom_make_key_t make_key) {
  r = simple_like(r);
  r.dm_make_object = dom_make_object_element;
  r.dm_value = dom_value_element;
  r.dm_make_key = make_key;
  r.dm_match = dom_match_element;
  r.dm_set_key = dom_set_key_element;
  r.dm_dump = dom_dump_element;
  return r;
}

// An ordered container also gets dm_prev_element; a basic one keeps the default, which returns
// null.
constexpr dom_model_t list_container(dom_model_t r, dom_make_key_t make_key, bool ordered) {
  r.dm_make_object = dom_make_object_container;
  r.dm_add_element = ordered ? dom_add_element_ordctn : dom_add_element_basctn;
  r.dm_remove_element = dom_remove_element_ctn;
  r.dm_first_element = ordered ? dom_first_element_ordctn : dom_first_element_basctn;
  r.dm_next_element = ordered ? dom_next_element_ordctn : dom_next_element_basctn;
  if (ordered)
    r.dm_prev_element = dom_prev_element_ordctn;
  r.dm_make_key = make_key;
  r.dm_empty = dom_empty_ctn;
  r.dm_dump = dom_dump_container;
  r.dm_count_values = dom_count_values_ctn;
  return r;
}

constexpr dom_model_t lngelt_row() {
  // Built as a keyed element first, then five slots replaced with the long identifier versions;
  // make_key and dump stay from keyed_element.
  dom_model_t r = keyed_element(row("lngelt", "long identifier element", MODEL_ATTRIB, 76),
                                dom_make_key_single);
  r.dm_make_object = dom_make_object_lngelt;
  r.dm_new_identifier = dom_new_identifier_lngelt;
  r.dm_value = dom_value_lngelt;
  r.dm_match = dom_match_lngelt;
  r.dm_set_key = dom_set_key_lngelt;
  return r;
}

constexpr dom_model_t lngctn_row() {
  // Not built with list_container; its child model is MODEL_LNGELT.
  dom_model_t r = row("lngctn", "long identifier container", MODEL_LNGELT, 60);
  r.dm_make_object = dom_make_object_lngctn;
  r.dm_add_element = dom_add_element_lngctn;
  r.dm_remove_element = dom_remove_element_lngctn;
  r.dm_first_element = dom_first_element_lngctn;
  r.dm_next_element = dom_next_element_lngctn;
  r.dm_prev_element = dom_prev_element_lngctn;
  r.dm_make_key = dom_make_key_single;
  r.dm_empty = dom_empty_lngctn;
  r.dm_dump = dom_dump_lngctn;
  r.dm_count_values = dom_count_values_lngctn;
  return r;
}

constexpr dom_model_t diff_row() {
  dom_model_t r = row("diffctn", "diff container", MODEL_NONE, 72);
  r.dm_add_element = dom_add_element_diff;
  r.dm_remove_element = dom_remove_element_diff;
  r.dm_first_element = dom_first_element_diff;
  r.dm_next_element = dom_next_element_diff;
  r.dm_prev_element = dom_prev_element_diff;
  r.dm_make_key = dom_make_key_single;
  r.dm_empty = dom_empty_diff;
  r.dm_dump = dom_dump_diff;
  r.dm_count_values = dom_count_values_diff;
  return r;
}

constexpr dom_model_t view_row(const char *s, const char *l, int child, int size) {
  // Every view row dumps through dom_dump_groups.
  dom_model_t r = row(s, l, child, size);
  r.dm_dump = dom_dump_groups;
  return r;
}

// Views: simple-like rows (groups, persisted groups, merge view), their
// element rows and their container rows.
constexpr dom_model_t grpsmp_row() {
  dom_model_t r = view_row("grpsmp", "group simple container", MODEL_ATTRIB, 96);
  r.dm_get_child = dom_get_child_grpsmp;
  r.dm_get_parent = dom_get_parent_grp;
  r.dm_first_element = dom_first_element_grpsmp;
  r.dm_next_element = dom_next_element_grpsmp;
  r.dm_value = dom_value_grpsmp;
  r.dm_empty = dom_empty_grpsmp;
  r.dm_getreal = dom_groups_getreal;
  r.dm_count_values = dom_count_values_grpsmp;
  r.dm_has_child = dom_has_child_groups;
  return r;
}
constexpr dom_model_t grpelt_row() {
  // The element row is the simple row with new names and its own value and match methods; size and
  // every other slot are shared.
  dom_model_t r = grpsmp_row();
  r.dm_short_name = "grpelt";
  r.dm_long_name = "group element";
  r.dm_value = dom_value_grpelt;
  r.dm_match = dom_match_grpelt;
  return r;
}
constexpr dom_model_t grpctn_row() {
  dom_model_t r = view_row("grpctn", "group container", MODEL_GRPELT, 96);
  r.dm_get_parent = dom_get_parent_grp;
  r.dm_first_element = dom_first_element_grpctn;
  r.dm_next_element = dom_next_element_grpctn;
  r.dm_empty = dom_empty_grpctn;
  r.dm_getreal = dom_groups_getreal;
  r.dm_count_values = dom_count_values_grpctn;
  return r;
}
constexpr dom_model_t pgrpsmp_row() {
  dom_model_t r = view_row("pgrpsmp", "persist group simple container", MODEL_ATTRIB, 60);
  r.dm_get_child = dom_get_child_pgrpsmp;
  r.dm_first_element = dom_first_element_pgrpsmp;
  r.dm_next_element = dom_next_element_pgrpsmp;
  r.dm_value = dom_value_grpsmp;
  r.dm_empty = dom_empty_grpsmp;
  r.dm_getreal = dom_groups_pgetreal;
  r.dm_count_values = dom_count_values_pgrpsmp;
  r.dm_has_child = dom_has_child_pgroups;
  return r;
}
constexpr dom_model_t pgrpelt_row() {
  dom_model_t r = pgrpsmp_row();
  r.dm_short_name = "pgrpelt";
  r.dm_long_name = "persist group element";
  r.dm_value = dom_value_pgrpelt;
  r.dm_match = dom_match_pgrpelt;
  return r;
}
constexpr dom_model_t pgrpctn_row() {
  dom_model_t r = view_row("pgrpctn", "persist group container", MODEL_PGRPELT, 60);
  r.dm_first_element = dom_first_element_pgrpctn;
  r.dm_next_element = dom_next_element_pgrpctn;
  r.dm_empty = dom_empty_pgrpctn;
  r.dm_getreal = dom_groups_pgetreal;
  r.dm_count_values = dom_count_values_pgrpctn;
  return r;
}
constexpr dom_model_t mersmp_row() {
  dom_model_t r = view_row("mersmp", "merge simple container", MODEL_ATTRIB, 72);
  r.dm_get_child = dom_get_child_mersmp;
  r.dm_get_parent = dom_get_parent_mer;
  r.dm_first_element = dom_first_element_mersmp;
  r.dm_next_element = dom_next_element_mersmp;
  r.dm_value = dom_value_grpsmp;
  r.dm_empty = dom_empty_grpsmp;
  r.dm_getreal = dom_mer_getreal;
  r.dm_count_values = dom_count_values_mersmp;
  r.dm_has_child = dom_has_child_mer;
  return r;
}
constexpr dom_model_t merelt_row() {
  dom_model_t r = mersmp_row();
  r.dm_short_name = "merelt";
  r.dm_long_name = "merge element";
  r.dm_value = dom_value_merelt;
  r.dm_match = dom_match_merelt;
  return r;
}
constexpr dom_model_t merctn_row() {
  dom_model_t r = view_row("merctn", "merge container", MODEL_MERELT, 72);
  r.dm_get_parent = dom_get_parent_mer;
  r.dm_first_element = dom_first_element_merctn;
  r.dm_next_element = dom_next_element_merctn;
  r.dm_empty = dom_empty_merctn;
  r.dm_getreal = dom_mer_getreal;
  r.dm_count_values = dom_count_values_mersmp;
  return r;
}

constexpr dom_model_t dyn_row(const char *s, const char *l, bool child, bool elements,
                              dom_value_t value, bool key) {
  // Each flag decides whether one set of slots replaces the default, and a null value keeps
  // d_value. Example: model_dyn_ctn gets only element iteration and single-identifier keys.
  dom_model_t r = row(s, l, MODEL_NONE, 88);
  if (child)
    r.dm_get_child = dom_get_child_dyn;
  if (elements) {
    r.dm_first_element = dom_first_element_dyn;
    r.dm_next_element = dom_next_element_dyn;
  }
  if (value)
    r.dm_value = value;
  if (key)
    r.dm_make_key = dom_make_key_single;
  return r;
}

} // namespace

// The exported table, one row per model (MODEL_*), each naming its child
// model. View rows (groups, persisted groups, merge view) take their methods
// from the groups layer (upcalls.h); the diff and dynamic rows keep the slot
// defaults except where a row sets its own method above.
extern "C" const dom_model_t dom_model_table[MODEL_MAX + 1] = {
    row("none", "none", MODEL_NONE, 0),
    attrib_row(),
    simple_row(),
    keyed_element(row("baselt", "basic element", MODEL_ATTRIB, 64), dom_make_key_single),
    list_container(row("basctn", "basic container", MODEL_BASELT, 64), dom_make_key_single, false),
    keyed_element(row("ordelt", "ordered element", MODEL_ATTRIB, 72), dom_make_key_single),
    list_container(row("ordctn", "ordered container", MODEL_ORDELT, 68), dom_make_key_single, true),
    keyed_element(row("mulelt", "multi-identified element", MODEL_ATTRIB, 72), dom_make_key_multi),
    list_container(row("mulctn", "multi-identified container", MODEL_MULELT, 68),
                   dom_make_key_multi, true),
    lngelt_row(),
    lngctn_row(),
    grpsmp_row(),
    grpelt_row(),
    grpctn_row(),
    diff_row(),
    dyn_row("model_dyn_smp", "dynamic object simple", true, true, dom_value_simple, true),
    dyn_row("model_dyn_elt", "dynamic object element", true, true, dom_value_dyn, true),
    dyn_row("model_dyn_ctn", "dynamic object container", false, true, nullptr, true),
    dyn_row("model_dyn_att", "dynamic object attribute", false, false, dom_value_dyn, false),
    pgrpsmp_row(),
    pgrpelt_row(),
    pgrpctn_row(),
    mersmp_row(),
    merelt_row(),
    merctn_row(),
    dom_model_t{},
};
static_assert(std::size(dom_model_table) == MODEL_MAX + 1, "one row per model and an empty last");
// Each row is 24 words: the names, the child model, the size and 20 methods.
static_assert(sizeof(dom_model_t) == 24 * sizeof(void *));

namespace {
const dom_model_t *rows() {
  return dom_model_table;
}
} // namespace

// Printable model names indexed like dom_model_table and ended by nullptr; ddl_object_model_names
// holds the same names without the prefix.
extern "C" const char *const ddl_model_names[] = {
    "MODEL_NONE",    "MODEL_ATTRIB",  "MODEL_SIMPLE", "MODEL_BASELT", "MODEL_BASCTN",
    "MODEL_ORDELT",  "MODEL_ORDCTN",  "MODEL_MULELT", "MODEL_MULCTN", "MODEL_LNGELT",
    "MODEL_LNGCTN",  "MODEL_GRPSMP",  "MODEL_GRPELT", "MODEL_GRPCTN", "MODEL_DIFFCTN",
    "MODEL_DYNSMP",  "MODEL_DYNELT",  "MODEL_DYNCTN", "MODEL_DYNATT", "MODEL_PGRPSMP",
    "MODEL_PGRPELT", "MODEL_PGRPCTN", "MODEL_MERSMP", "MODEL_MERELT", "MODEL_MERCTN",
    nullptr};
extern "C" const char *const ddl_object_model_names[] = {
    "NONE",   "ATTRIB",  "SIMPLE",  "BASELT",  "BASCTN", "ORDELT",  "ORDCTN", "MULELT", "MULCTN",
    "LNGELT", "LNGCTN",  "GRPSMP",  "GRPELT",  "GRPCTN", "DIFFCTN", "DYNSMP", "DYNELT", "DYNCTN",
    "DYNATT", "PGRPSMP", "PGRPELT", "PGRPCTN", "MERSMP", "MERELT",  "MERCTN", nullptr};

// A null object or an out-of-range model gets row 0, whose slots are all defaults, so a caller can
// call through the result without checking it.
extern "C" const dom_model_t *dom_row(const void *o) {
  int m = o ? obj(o)->do_model : 0;
  return m > 0 && m <= MODEL_MAX ? &rows()[m] : &rows()[0];
}

extern "C" int dom_is_container_model(int m) {
  return model_is_container(m);
}

// Reports an out-of-range model and returns it unchanged either way.
extern "C" int dom_invalid_model(int model) {
  model_ok(model);
  return model;
}

extern "C" void *dom_make_object(void *db, ddl_node_t *node, const void *data, int length,
                                 int element, int flags) {
  if (!node)
    return nullptr;
  // The model comes from the schema node, since no object exists yet.
  int m = node->dn_model;
  if (!model_ok(m))
    return nullptr;
  // A basic container asked for with flag 0x100 is made ordered instead.
  if (m == MODEL_BASCTN && (flags & 0x100))
    m = MODEL_ORDCTN;
  // For an element the row's child model is used. Example: a MODEL_BASCTN node with element set
  // gives MODEL_BASELT, or MODEL_ORDELT when flag 0x100 turned it into MODEL_ORDCTN.
  if (element)
    m = int(rows()[m].dm_child_model);
  // Checked again because a row's child model may be MODEL_NONE, as for the attribute row.
  if (!model_ok(m))
    return nullptr;
  return rows()[m].dm_make_object(db, node, data, length, element, flags);
}

namespace {
// The row of a model checked by the caller (dom_row without the call).
const dom_model_t *row_of(const void *o) {
  int m = obj(o)->do_model;
  return m > 0 && m <= MODEL_MAX ? &rows()[m] : &rows()[0];
}
// ddl_aidmap_isset, called by the child lookup of every path step.
int aidmap_isset(const void *o, unsigned aid);

// An object whose schema node is an object reference is described by the referenced node, so its
// children are the target's.
ddl_node_t *object_node(const void *o) {
  ddl_node_t *n = ddl_node_by_id(obj(o)->do_id);
  if (n && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  return n;
}
} // namespace

extern "C" void *dom_get_child(void *o, ddl_node_t *child, int options) {
  if (!o || !child || !model_ok(obj(o)->do_model))
    return nullptr;
  ddl_node_t *n = object_node(o);
  // The child must lie within the node's child count and be the very entry at its aid in the
  // node's child array, so a node taken from another parent is refused.
  if (!n || child->dn_aid >= n->dn_nchildren)
    return nullptr;
  ddl_node_t *kids = static_cast<ddl_node_t *>(ddl_sptr(&n->dn_children));
  if (!kids || &kids[child->dn_aid] != child)
    return nullptr;
  // aidmap_isset returns -1 when it cannot tell; only 0, a child known to be absent, stops the
  // lookup.
  if (!aidmap_isset(o, child->dn_aid))
    return nullptr;
  return row_of(o)->dm_get_child(o, child, options);
}

extern "C" void *dom_get_child_by_name(void *o, const char *name, int options) {
  if (!o || !name)
    return nullptr;
  ddl_node_t *n = object_node(o);
  if (!n)
    return nullptr;
  ddl_node_t *kids = static_cast<ddl_node_t *>(ddl_sptr(&n->dn_children));
  // Linear scan of the child array, which ends at the first entry with no name.
  for (ddl_node_t *c = kids; c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return dom_get_child(o, c, options);
  return nullptr;
}

extern "C" void *dom_get_child_aid(void *o, unsigned aid, int options) {
  if (!o || !model_ok(obj(o)->do_model))
    return nullptr;
  // Found by aid through dnp_find_by_aid, without the identity check of dom_get_child.
  ddl_node_t *c = dnp_find_by_aid(object_node(o), aid);
  if (!c || !ddl_aidmap_isset(o, aid))
    return nullptr;
  return dom_row(o)->dm_get_child(o, c, options);
}

extern "C" void *dom_get_parent(void *o) {
  if (!o || !model_ok(obj(o)->do_model))
    return nullptr;
  return dom_row(o)->dm_get_parent(o);
}

extern "C" void *dom_prev_element(void *db, void *ctn, void *elt, int options) {
  if (!ctn || !model_ok(obj(ctn)->do_model))
    return nullptr;
  return dom_row(ctn)->dm_prev_element(db, ctn, elt, options);
}

extern "C" int dom_prev_element_works(const void *o) {
  if (!o)
    return 0;
  int m = obj(o)->do_model;
  // The models whose rows set dm_prev_element; for the rest dom_prev_element returns null.
  return m == MODEL_ORDCTN || m == MODEL_MULCTN || m == MODEL_LNGCTN || m == MODEL_DIFFCTN;
}

extern "C" int dom_new_identifier(void *db, void *elt, void *attr, ddl_node_t *node) {
  if (!elt || !model_ok(obj(elt)->do_model))
    return 0;
  return dom_row(elt)->dm_new_identifier(db, elt, attr, node);
}

extern "C" int dom_make_key(ddl_node_t *node, const char *const *texts, uint32_t *options,
                            void *buffer, int *size, char *errbuf, int errbuf_size) {
  if (!node || !model_ok(node->dn_model))
    return 1;
  // The buffer is cleared only when a nonzero size is given, and the error buffer only when it has
  // room, before the model fills them.
  if (buffer && size && *size)
    memset(buffer, 0, size_t(*size));
  if (errbuf && errbuf_size > 0)
    memset(errbuf, 0, size_t(errbuf_size));
  return rows()[node->dn_model].dm_make_key(node, texts, options, buffer, size, errbuf,
                                            errbuf_size);
}

extern "C" int dom_key_size(ddl_node_t *node, const char *const *texts, uint32_t *options) {
  int size = 0;
  // Asks the model with a null buffer for the size it would need; a failing key gives 0.
  if (dom_make_key(node, texts, options, nullptr, &size, nullptr, 0) != 0)
    return 0;
  return size;
}

extern "C" int dom_empty(void *db, void *o, void *x) {
  if (!o || !model_ok(obj(o)->do_model))
    return 0;
  return dom_row(o)->dm_empty(db, o, x);
}

extern "C" int dom_match(void *o, const void *key, int length) {
  if (!o || !model_ok(obj(o)->do_model))
    return 0;
  return dom_row(o)->dm_match(o, key, length);
}

// Arguments after limit are ignored.
extern "C" int dom_count_values(void *db, void *o, int limit, ...) {
  if (!o || !model_ok(obj(o)->do_model))
    return 0;
  return dom_row(o)->dm_count_values(db, o, limit);
}

extern "C" int dom_has_child(void *o, ddl_node_t *child, int options) {
  if (!o || !model_ok(obj(o)->do_model))
    return 0;
  return dom_row(o)->dm_has_child(o, child, options);
}

extern "C" void dom_dump(void *db, void *o, int recurse, int indent) {
  if (!o || !model_ok(obj(o)->do_model))
    return;
  // A row with no dump method is skipped silently.
  if (dom_dump_t f = dom_row(o)->dm_dump)
    f(db, o, recurse, indent);
}

extern "C" int ddl_aidmap_isset(const void *o, unsigned aid) {
  return aidmap_isset(o, aid);
}

namespace {
int aidmap_isset(const void *o, unsigned aid) {
  const ddl_object_t *h = obj(o);
  int m = h->do_model;
  // -1 means unknown, which dom_get_child treats as present. It is returned for an aid beyond the
  // 64-bit map, for persisted-groups, merge and container models, and for any versioned object.
  if (aid >= 64 || model_is_pgroups(m) || h->do_version != 0 || model_is_merge(m) ||
      model_is_container(m))
    return -1;
  // A groups view without a parent has no map either.
  if (model_is_groups_view(m) && h->do_parent == DB_OFFSET_NULL)
    return -1;
  // An object without a map of its own (an attribute, whose value may end at
  // byte 48, or a short, damaged object) gets the neutral answer: present.
  uint64_t map;
  if (!read_presence_map(o, &map))
    return -1;
  // A dynamic object with an empty map while ddax_has_context reports a context counts as unknown
  // rather than childless.
  if (model_is_dynamic(m) && ddax_has_context() && map == 0)
    return -1;
  // Example: map 0b1010 gives 1 for aids 1 and 3, and 0 for aids 0 and 2.
  return int((map >> aid) & 1);
}
} // namespace

extern "C" int db_is_changed(void *db, void *parent, void *o) {
  if (!o)
    return 0;
  // When no parent is given it comes from the object's own row.
  if (!parent)
    parent = dom_row(o)->dm_get_parent(o);
  uint64_t f = ddl_object_flags(o);
  // A changed or mark-changed flag answers at once.
  if (f & (DOF_CHANGED | DOF_MARK_CHANGED))
    return 1;
  // Beyond the flags, only an object in groups is checked for deletion, and only under a parent
  // that is neither a container nor an attribute, plain or dynamic.
  if (!parent || !(f & DOF_INGROUPS))
    return 0;
  int pm = obj(parent)->do_model;
  if (dom_is_container_model(pm) || pm == MODEL_ATTRIB || pm == MODEL_DYNATT)
    return 0;
  return ddop_is_deleted(db, o) ? 1 : 0;
}

extern "C" void dom_ordelt_to_baselt(void *elt) {
  ddl_object_t *o = obj(elt);
  uint8_t *b = static_cast<uint8_t *>(elt);
  // The ordered element's tail starts at 72 and the basic one's at 64, so the tail moves down 8
  // bytes over what lies between. Example: do_size 100 moves 28 bytes from offset 72 to 64.
  if (o->do_size > 72)
    memmove(b + 64, b + 72, size_t(o->do_size - 72));
  o->do_model = MODEL_BASELT;
}

extern "C" int dom_object_init(void *db, void *p, ddl_node_t *node, int model, int allocate_oid) {
  ddl_object_t *o = obj(p);
  // Every header field is reset first, so the object has defined fields even when a later step
  // fails.
  o->do_aid = node->dn_aid;
  o->do_model = uint8_t(model);
  o->do_flags = 0;
  o->do_version = 0;
  o->do_id = node->dn_id;
  o->do_parent = DB_OFFSET_NULL;
  o->do_oid = DB_OFFSET_NULL;
  dbm_patricia_node_init_length(&o->do_node, 0);
  // A failed oid allocation returns 0 before the reference count is set.
  if (allocate_oid && db_make_new_oid(db, p) != 0)
    return 0;
  o->do_refcount = 1;
  // Without a database the object stops here: no diff record and no version.
  if (!db)
    return 1;
  ddl_node_t *ref = ddl_node_ref(node);
  if (node_is_config(node) || (ref && node_is_config(ref))) {
    // Objects of configuration nodes, or of references to them, are recorded by oid in
    // ddl_diff_created.
    ddl_oidmap_set(&ddl_diff_created, o->do_oid);
    // Process-local objects and objects without an id yet keep no flag
    // history: a record keyed by an unset id would be orphaned once the real
    // id is set. Persisted-groups views record theirs when they get it.
    if (db_is_versioned(db) && !model_is_local(model) && !model_is_pgroups(model) &&
        o->do_oid != DB_OFFSET_NULL) {
      // The object takes the database's current version; failing to start its flag history returns
      // 0.
      o->do_version = db_header(db)->dh_version;
      if (dop_init_flags_version(p) != 0)
        return 0;
    }
  }
  return 1;
}

extern "C" int dom_object_visible(const void *p, int options) {
  const ddl_object_t *o = obj(p);
  uint32_t t = db_get_traverse_version();
  // Visible only inside the version window, from the start version to the traverse version; an
  // unversioned object has version 0 and passes only while the start version is 0.
  if (o->do_version < varnel_start_version() || o->do_version > t)
    return 0;
  bool deleted = o->do_version ? dop_test_flags_version(p, DOF_VERSION_DELETED)
                               : (o->do_flags & DOF_VERSION_DELETED) != 0;
  // A deletion hides the object only when DOV_DELETED is not asked for and the deletion is no
  // newer than the traverse version.
  if (deleted && !(options & DOV_DELETED) && o->do_flags_version <= t)
    return 0;
  // With DOV_VALID the answer is the validity check instead of 1.
  if (options & DOV_VALID)
    return ddl_is_valid(nullptr, const_cast<void *>(p), 1) ? 1 : 0;
  return 1;
}

const uint8_t *dom_tree_key(const dbm_patroot_t *root, const void *member) {
  const uint8_t *k =
      static_cast<const uint8_t *>(member) + sizeof(dbm_patnode_t) + root->pr_key_offset;
  if (root->pr_flags & DBM_PAT_KEY_BY_POINTER)
    return static_cast<const uint8_t *>(dbm_based_get(k, DB_OFFSET_NULL));
  return k;
}

extern "C" void *dom_tree_match(void *root, const void *key, int key_length) {
  auto *r = static_cast<dbm_patroot_t *>(root);
  if (tree_empty(r))
    return nullptr;
  // A non-positive key length returns the tree's first member.
  if (key_length <= 0)
    return dbm_patricia_find_next(r, nullptr);
  // The key length is in bytes and the tree works in bits: a 4-byte key matches on 32 bits.
  return dbm_patricia_subtree_match(r, unsigned(key_length) * 8, key);
}

extern "C" void *dom_tree_next(void *root, void *member, int key_length) {
  auto *r = static_cast<dbm_patroot_t *>(root);
  // Without a key this is a plain step to the next member.
  if (key_length <= 0)
    return tree_step(r, member);
  // A member already unlinked from the tree has no next.
  if (tree_empty(r) || !member || tree_unlinked(member))
    return nullptr;
  // The next member whose key shares the same first key_length bytes as this one's.
  return dbm_patricia_subtree_next(r, member, unsigned(key_length) * 8, dom_tree_key(r, member));
}

extern "C" void dom_dump_elements(void *db, void *ctn, int indent) {
  const dom_model_t *r = dom_row(ctn);
  // Each element is dumped recursively, four columns deeper than its container.
  for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e;
       e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0))
    dom_dump(db, e, 1, indent + 4);
}

// The common first line of every dump.
void dom_dump_line(void *o, int indent, const char *extra_fmt, uint32_t extra) {
  const ddl_object_t *h = obj(o);
  char extra_text[64] = "";
  // The extra text is cut to 63 characters by the 64-byte buffer.
  if (extra_fmt)
    snprintf(extra_text, sizeof extra_text, extra_fmt, extra);
  tavs_dbgout("%*sobject@%x: %s oid %x, id %d, aid %x, size %x, flags %llx, ref %x, parent %x%s",
              indent, "", unsigned(uintptr_t(o)), dom_row(o)->dm_short_name, h->do_oid,
              int(h->do_id), h->do_aid, h->do_size,
              static_cast<unsigned long long>(ddl_object_flags(o)), h->do_refcount, h->do_parent,
              extra_text);
}
