// View-object makers: groups views and merge-view objects in process memory,
// persisted-groups views in the database file, each with a valid object
// header; and the dumps of the view rows. The views' methods belong to the
// groups library.
#include <string.h>

#include "ddl_views.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Objects in process memory keep pointers in 32-bit words; A keeps only the low 32 bits of an
// address.
template <typename T = void> T *P(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}
uint32_t A(const void *p) {
  return uint32_t(uintptr_t(p));
}
// The 32-bit field at byte offset off inside an object.
uint32_t &word(void *o, size_t off) {
  return *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + off);
}

// A versioned object adds every ancestor to the changed list; otherwise the walk stops at the
// first ancestor above o that already has DOF_CHANGED.
void mark_changed_upward(void *o) {
  bool versioned = obj(o)->do_version != 0;
  for (void *p = o; p; p = dom_get_parent(p)) {
    if (versioned)
      db_changed_object_add(p);
    else if (p != o && (ddl_object_flags(p) & DOF_CHANGED))
      break;
    ddl_object_flags_set(p, DOF_CHANGED);
  }
}

} // namespace

extern "C" void *ddl_groups_make_object(void *db, void *parent, void *real, ddl_node_t *node,
                                        int model, int ref_parent) {
  if (!model || !node)
    return nullptr;
  // A 96-byte view in process memory: words 48 and 52 take the presence map, 56 the database, 60
  // the node and 76 the parent.
  void *o = ddl_calloc(nullptr, 1, 96);
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 0)) {
    ddl_free(nullptr, o);
    return nullptr;
  }
  obj(o)->do_size = 96;
  ddl_groups_view_made();
  word(o, 56) = A(db);
  word(o, 60) = A(node);
  if (real) {
    uint64_t f = ddl_object_flags(real);
    // The high 32 flag bits are copied whole, the low ones only through the mask.
    obj(o)->do_flags |= (f & 0xffffffff00000000ULL) | (uint32_t(f) & 0xd111a27fu);
    uint64_t map;
    // The real object's presence map is merged in, low half at word 48 and high half at word 52.
    if (read_presence_map(real, &map)) {
      word(o, 48) |= uint32_t(map);
      word(o, 52) |= uint32_t(map >> 32);
    }
  }
  if (parent) {
    word(o, 76) = A(parent);
    obj(o)->do_parent = A(parent);
    int pm = obj(parent)->do_model;
    // A reference on the parent is taken only when asked for and only when the parent is itself a
    // groups view.
    if (ref_parent && model_is_groups_view(pm))
      db_make_ref(db, parent, 0);
    // A parent marked for change tracking passes the mark on, and the new view marks its ancestors
    // changed.
    if (ddl_object_flags(parent) & DOF_MARK_CHANGED) {
      ddl_object_flags_set(o, DOF_MARK_CHANGED);
      mark_changed_upward(o);
    }
  }
  return o;
}

// The persisted record of a groups view: the view's foreground (else its
// background) as the linked object, its group-side objects as links. A view
// that stands for no object is not persisted.
extern "C" void *db_pgroups_make_object(void *db, void *source, int model, void *parent) {
  if (!db || !source)
    return nullptr;
  const auto *v = static_cast<const ddl_groups_view_t *>(source);
  ddl_node_t *node = ddl_node_by_id(obj(source)->do_id);
  void *real = dg_ptr(v->dg_dop) ? dg_ptr(v->dg_dop) : dg_ptr(v->dg_gop);
  if (!node || !real)
    return nullptr;
  const auto *list = static_cast<const uint32_t *>(dg_ptr(v->dg_groups));
  uint32_t n = list ? v->dg_ngroups : 0;
  // Fixed part plus n + 1 group slots, the last a null terminator: n = 3 gives 60 + 16 = 76 bytes.
  // The 0xffff limit fits the 16-bit do_size.
  size_t size = n > 0 ? sizeof(ddl_pgroups_t) + 4 * (size_t(n) + 1) : sizeof(ddl_pgroups_t);
  if (size > 0xffff)
    return nullptr;
  auto *o = static_cast<ddl_pgroups_t *>(dbm_calloc(db, 1, size));
  if (!o)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 0)) {
    dbm_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = uint16_t(size);
  obj(o)->do_parent = DB_OFFSET_NULL;
  if (parent)
    bp_set(obj(o)->do_parent, parent);
  bp_set(o->pg_dop, real);
  // The record takes the linked object's id, so versioning can key on it.
  obj(o)->do_oid = obj(real)->do_oid;
  // The id is known now: a versioned database records the flag history
  // under it (never under an unset id).
  if (db_is_versioned(db) && obj(o)->do_oid != DB_OFFSET_NULL) {
    obj(o)->do_version = db_header(db)->dh_version;
    dop_init_flags_version(o);
  }
  uint64_t sf = ddl_object_flags(source);
  // Under versioning the source flags go through the flag history instead of a direct store.
  if (obj(o)->do_version)
    dop_set_flags_version(o, sf, 1);
  else
    obj(o)->do_flags = sf;
  for (uint32_t i = 0; i < n; i++) {
    o->pg_groups[i] = DB_OFFSET_NULL;
    if (void *r = dg_ptr(list[i]))
      bp_set(o->pg_groups[i], r);
  }
  if (n > 0)
    o->pg_groups[n] = DB_OFFSET_NULL;
  dbm_patricia_root_init(&o->pg_children, 0, 4, 0);
  if (parent) {
    dbm_patricia_node_init_length(&obj(o)->do_node, 4);
    // Joins the parent's children tree; only when that succeeds is the real object flagged as
    // having a persisted view.
    if (!dbm_patricia_add(&static_cast<ddl_pgroups_t *>(parent)->pg_children, o))
      tavs_error("could not add objects to persisted groups view");
    else
      ddl_object_flags_set(real, DOF_PGROUPS_VIEW);
  }
  // A change on the source is kept on the record whichever way its flags were stored.
  if (sf & DOF_CHANGED)
    obj(o)->do_flags |= DOF_CHANGED;
  return o;
}

// pg_groups sits at the very end of the fixed part, so the group list is a trailing array past the
// first 60 bytes.
static_assert(sizeof(ddl_pgroups_t) == 60);
static_assert(offsetof(ddl_pgroups_t, pg_dop) == 48);
static_assert(offsetof(ddl_pgroups_t, pg_children) == 52);
static_assert(offsetof(ddl_pgroups_t, pg_groups) == 60);

extern "C" void *ddl_mview_make_object(void *db, void *parent, ddl_node_t *node, int model) {
  // A 72-byte merge-view object in process memory: word 48 holds the node, word 52 the parent.
  void *o = ddl_calloc(nullptr, 1, 72);
  if (!o || !node)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 0)) {
    ddl_free(nullptr, o);
    return nullptr;
  }
  obj(o)->do_size = 72;
  word(o, 48) = A(node);
  if (parent) {
    // The view holds a counted reference on its parent.
    ddl_make_ref(parent);
    word(o, 52) = A(parent);
    obj(o)->do_parent = A(parent);
  } else {
    obj(o)->do_parent = DB_OFFSET_NULL;
  }
  // The new object itself starts with no references.
  obj(o)->do_refcount = 0;
  return o;
}

void dom_dump_groups(void *db, void *o, int recurse, int indent) {
  dom_dump_line(o, indent, nullptr, 0);
  int m = obj(o)->do_model;
  if (model_is_groups_view(m))
    tavs_dbgout("%*s  database %x, parent %x", indent, "", word(o, 56), word(o, 76));
  memdump(stdout, "groups", o, obj(o)->do_size, "", 0);
  if (recurse)
    dom_dump_elements(db, o, indent);
}
