// What the two halves of the merge view share: the object's fields as
// addresses, the member loop's traverse-version setting, and the change test
// a member object passes.
#ifndef TAVIX_LIB_CONFIG_DB_MVIEW_MVIEW_INTERNAL_H
#define TAVIX_LIB_CONFIG_DB_MVIEW_MVIEW_INTERNAL_H

#include <stdint.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ddl_mview.h"
#include "ddl_store.h"
#include "model_traits.h"
#include "node_helpers.h"

namespace tavix::varnel::mview {

inline void *ptr(uint32_t w) {
  return reinterpret_cast<void *>(uintptr_t(w));
}
inline uint32_t word(const void *p) {
  return uint32_t(uintptr_t(p));
}
inline ddl_mview_t *mv(void *o) {
  return static_cast<ddl_mview_t *>(o);
}
inline ddl_object_t *hdr(void *o) {
  return static_cast<ddl_object_t *>(o);
}
inline int model_of(const void *o) {
  return o ? static_cast<const ddl_object_t *>(o)->do_model : 0;
}
inline bool is_merge(const void *o) {
  return o && model_is_merge(model_of(o));
}
inline uint32_t *dbs(void *o) {
  return static_cast<uint32_t *>(ptr(mv(o)->mv_dbs));
}
inline uint32_t *objects(void *o) {
  return static_cast<uint32_t *>(ptr(mv(o)->mv_objects));
}
inline void *member_db(void *o, int i) {
  return ptr(dbs(o)[i]);
}
inline void *member(void *o, int i) {
  return ptr(objects(o)[i]);
}
// Members listed by a merge-view object (entries before the first NULL).
int member_count(void *o);
inline ddl_node_t *mv_node(void *o) {
  return static_cast<ddl_node_t *>(ptr(mv(o)->mv_node));
}

// Sets the traverse version to db's committed version (left alone without a
// header), as every member loop does before reading a member's objects.
void enter_member(void *db);

// Whether a member object counts as changed for the reading daemon: a
// versioned one by its instance's last-read version, an unversioned one by
// its changed flag unless everything counts as unchanged.
bool member_changed(void *o);

// Sets the changed flag on the object and upward through its parents, up to
// the first that already has it.
void mark_changed(void *o);

// Allocates a merge-view object below parent (referenced) with empty member
// arrays from the process arena; NULL when anything fails.
void *alloc(void *parent, ddl_node_t *node, int model);

// Records the flags version stamp of an attribute; forgets every stamp.
void stamp(const void *attr, uint32_t version);
void forget_stamps();

} // namespace tavix::varnel::mview

#endif
