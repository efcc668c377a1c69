// Small object-store services: the validity test with its pluggable check,
// variable-value tests, enumeration choices selected by an object's value,
// node ids and flags of objects for the value-type layer, lock save and
// restore, and object depth.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace varnel;

typedef int (*ddl_valid_func_t)(void *db, ddl_node_t *node, void *obj);

namespace {
ddl_valid_func_t g_valid_func; // process-wide, unguarded

ddl_node_t *node_of(const void *o) { return ddl_node_by_id(obj(o)->do_id); }

const void *object_value(const void *o, int *length) {
  *length = 0;
  return dom_row(o)->dm_value(const_cast<void *>(o), node_of(o), length);
}
} // namespace

extern "C" int ddl_is_valid(void *db, void *o, int flags) {
  if (!o)
    return 0;
  if (flags & 1) {
    uint64_t f = ddl_object_flags(o);
    if (f & (0x8000000ULL | DOF_INACTIVE))
      return 0;
    ddl_node_t *n = node_of(o);
    bool remove_empty = n && ddl_node_flag(n, DNF_REMOVE_EMPTY);
    if ((dom_is_container_model(obj(o)->do_model) || remove_empty) && !(f & DOF_ACTIVE_CHILD))
      return 0;
  }
  if (g_valid_func)
    return g_valid_func(db, node_of(o), o) ? 1 : 0;
  return 1;
}

extern "C" void ddl_set_valid_func(ddl_valid_func_t f) { g_valid_func = f; }
extern "C" ddl_valid_func_t ddl_get_valid_func(void) { return g_valid_func; }

extern "C" int ddl_object_is_variable(const void *o) {
  if (!o)
    return 0;
  int m = obj(o)->do_model;
  if ((m != MODEL_ATTRIB && m != MODEL_DYNATT) || !(ddl_object_flags(o) & DOF_TEXT_VALUE))
    return 0;
  int length = 0;
  const void *v = object_value(o, &length);
  return v && length > 0 && memchr(v, '$', size_t(length)) != nullptr;
}

extern "C" int ddl_dyn_value_is_variable(const char *text) { return text && strchr(text, '$'); }

extern "C" uint32_t ddl_object_node_id(const void *o) { return o ? obj(o)->do_id : 0xffffffffu; }

extern "C" void ddl_object_set_eval_flag(void *o) {
  if (o)
    ddl_object_flags_set(o, 0x800000000ULL);
}

extern "C" ddl_node_t *ddl_node_from_enum_choice(void *o, ddl_node_t *node) {
  if (!o || !node)
    return nullptr;
  int length = 0;
  const void *v = object_value(o, &length);
  return v ? ddl_node_from_enum_value(node, v) : nullptr;
}

extern "C" ddl_node_t *ddl_find_enum_node(void *o, ddl_node_t *node) {
  if (!o || !node || !ddl_node_children(node) || node->dn_type >= TYPE_COUNT)
    return nullptr;
  if ((type_info[node->dn_type].ti_flags & 0x310) == 0)
    return nullptr;
  uint64_t f = ddl_object_flags(o);
  uint32_t flags = ((f & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((f & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
  const ddl_type_info_t *t = ddl_type_entry_for(node, flags);
  int length = 0;
  const void *v = object_value(o, &length);
  if (!v || !t)
    return nullptr;
  char text[1024];
  if (ddl_object_is_variable(o)) {
    size_t n = size_t(length) < sizeof text ? size_t(length) : sizeof text - 1;
    memcpy(text, v, n);
    text[n] = '\0';
  } else {
    int tl = 0;
    if (!t->ti_to_length || !t->ti_to_string || t->ti_to_length(node, v, &tl, flags) != 0 ||
        tl >= int(sizeof text) || t->ti_to_string(node, v, text, sizeof text, flags) != 0)
      return nullptr;
  }
  return ddl_type_enum_child(node, text);
}

extern "C" void *db_parent(void *o) { return o ? dom_get_parent(o) : nullptr; }

extern "C" int ddl_object_depth(void *o, int max) {
  if (!o)
    return -1;
  int n = 0;
  for (void *p = dom_get_parent(o); p; p = dom_get_parent(p)) {
    n++;
    if (max > 0 && n >= max)
      break;
  }
  return n;
}

extern "C" int db_unlock_all(void *db) {
  if (!db)
    return -1;
  int depth = dbm_lock_depth(db);
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("funlocking database all the way");
  for (int i = 0; i < depth; i++)
    dbm_unlock(db);
  return depth;
}

extern "C" void db_relock(void *db, int depth) {
  if (!db || depth < 1)
    return;
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("locking database to depth");
  for (int i = 0; i < depth; i++)
    dbm_lock(db);
}
