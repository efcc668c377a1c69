// View-object makers: groups views and merge-view objects in process memory,
// persisted-groups views in the database file, each with a valid object
// header; and the dumps of the view rows. The views' methods belong to the
// groups library.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace varnel;

namespace {

template <typename T = void> T *P(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}
uint32_t A(const void *p) {
  return uint32_t(uintptr_t(p));
}
uint32_t &word(void *o, size_t off) {
  return *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + off);
}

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
    obj(o)->do_flags |= (f & 0xffffffff00000000ULL) | (uint32_t(f) & 0xd111a27fu);
    int rm = obj(real)->do_model;
    if (!dom_is_container_model(rm) && rm != MODEL_ATTRIB && rm != MODEL_DYNATT) {
      word(o, 48) |= word(real, 48);
      word(o, 52) |= word(real, 52);
    }
  }
  if (parent) {
    word(o, 76) = A(parent);
    obj(o)->do_parent = A(parent);
    int pm = obj(parent)->do_model;
    if (ref_parent && model_is_groups_view(pm))
      db_make_ref(db, parent, 0);
    if (ddl_object_flags(parent) & DOF_MARK_CHANGED) {
      ddl_object_flags_set(o, DOF_MARK_CHANGED);
      mark_changed_upward(o);
    }
  }
  return o;
}

extern "C" void *db_pgroups_make_object(void *db, void *source, int model, void *parent) {
  if (!db || !source)
    return nullptr;
  ddl_node_t *node = ddl_node_by_id(obj(source)->do_id);
  void *real = ddl_groups_real_object(source, 0);
  if (!real)
    real = ddl_groups_real_object(source, 1);
  int n = ddl_groups_real_count(source);
  size_t size = n > 0 ? 64 + 4 * size_t(n) : 60;
  void *o = dbm_calloc(db, 1, size);
  if (!o || !node)
    return nullptr;
  if (!dom_object_init(db, o, node, model, 0)) {
    dbm_free(db, o);
    return nullptr;
  }
  obj(o)->do_size = uint16_t(size);
  obj(o)->do_parent = DB_OFFSET_NULL;
  if (parent)
    bp_set(obj(o)->do_parent, parent);
  word(o, 48) = DB_OFFSET_NULL;
  if (real) {
    bp_set(word(o, 48), real);
    obj(o)->do_oid = obj(real)->do_oid;
  }
  // The id is known now: a versioned database records the flag history
  // under it (never under an unset id).
  if (db_is_versioned(db) && obj(o)->do_oid != DB_OFFSET_NULL) {
    obj(o)->do_version = db_header(db)->dh_version;
    dop_init_flags_version(o);
  }
  uint64_t sf = ddl_object_flags(source);
  if (obj(o)->do_version)
    dop_set_flags_version(o, sf, 1);
  else
    obj(o)->do_flags = sf;
  if (n > 0) {
    for (int i = 0; i < n; i++) {
      void *r = ddl_groups_real_object(source, i);
      word(o, 60 + 4 * size_t(i)) = DB_OFFSET_NULL;
      if (r)
        bp_set(word(o, 60 + 4 * size_t(i)), r);
    }
    word(o, 60 + 4 * size_t(n)) = DB_OFFSET_NULL;
  }
  dbm_patricia_root_init(static_cast<uint8_t *>(o) + 52, 0, 4, 0);
  if (parent) {
    dbm_patricia_node_init_length(&obj(o)->do_node, 4);
    if (!dbm_patricia_add(static_cast<uint8_t *>(parent) + 52, o))
      tavs_error("could not add objects to persisted groups view");
    else if (real)
      ddl_object_flags_set(real, DOF_PGROUPS_VIEW);
  }
  if (sf & DOF_CHANGED)
    obj(o)->do_flags |= DOF_CHANGED;
  return o;
}

extern "C" void *ddl_mview_make_object(void *db, void *parent, ddl_node_t *node, int model) {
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
    ddl_make_ref(parent);
    word(o, 52) = A(parent);
    obj(o)->do_parent = A(parent);
  } else {
    obj(o)->do_parent = DB_OFFSET_NULL;
  }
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
