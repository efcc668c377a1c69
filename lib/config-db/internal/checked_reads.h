// Checked reads of the object tree of a database file, for every layer that
// follows the file's links (defined in store/checked.cpp): the open checks
// only the headers, so an object reached through a link is checked where it
// is met, and a damaged one reads as missing (reported once per open).
#ifndef TAVIX_LIB_CONFIG_DB_INTERNAL_CHECKED_READS_H
#define TAVIX_LIB_CONFIG_DB_INTERNAL_CHECKED_READS_H

#include "dbm.h"
#include "ddl_schema.h"
#include "ddl_store.h"

// dom_get_child (obj, child, options) for a caller that has found child at
// its position among the children of obj's own node (the node obj's id
// names, referring to no other): the presence map and the model's method
// (store/lists.cpp). The groups views' child step calls it.
extern "C" void *dom_get_child_found(void *obj, ddl_node_t *child, int options);

namespace tavix::varnel {

// The fixed part of each model a file holds plainly (the header, the
// child-tree root of a container, the key and ring words of an element); 0
// for the others, which only the whole check below answers.
constexpr size_t stored_min_size(int model) {
  switch (model) {
  case MODEL_SIMPLE:
  case MODEL_BASCTN:
    return 64;
  case MODEL_BASELT:
  case MODEL_ORDCTN:
  case MODEL_MULCTN:
    return 68;
  case MODEL_ORDELT:
  case MODEL_MULELT:
  case MODEL_LNGELT:
    return 76;
  case MODEL_LNGCTN:
    return 60;
  case MODEL_ATTRIB:
    return sizeof(ddl_object_t);
  default:
    return 0;
  }
}

// p itself when it is a sound object of the file (inside it, aligned, of a
// model a file holds and large enough for it), or when it lies in process
// memory; else nullptr, with the damage reported. Its schema node is checked
// by member_of (or root_fits), against its parent's.
void *object_at(void *p);
// The root object names one of the schema's root nodes (always true while no
// schema is loaded); false with the damage reported.
bool root_fits(const void *root);
// The schema node of m is one owner's node holds, as member_of checks it
// (always true while no schema is loaded); no damage is reported.
bool node_held(const void *owner, const void *m);
// The object the based pointer at field designates, checked as object_at
// does; nullptr for a null or damaged link.
inline void *bp_object(const db_offset_t &field) {
  return object_at(dbm_based_checked(&field, DB_OFFSET_NULL, 48, 8));
}
// m is a sound object whose parent link designates owner and whose schema
// node owner's node holds (objects in process memory always are); false for
// nullptr and, with the damage reported, for anything else. member_check is
// the whole check; member_of answers the common case (an object of a stored
// model, of its owner's node or with no schema loaded) inline and leaves the
// rest, and every failure, to it.
bool member_check(void *owner, void *m);
// The base of the mapping that holds p; 0 in process memory.
inline uintptr_t mapping_base(const void *p) {
  return dbm_page_word(p) & ~uintptr_t{1};
}
// member_of where the caller also vouches for child: a member naming
// child's id at child's position counts as one of owner's node, as when
// child was found at that position among the children of owner's own node
// (a node referring to no other). nullptr vouches for nothing.
inline bool member_of(void *owner, void *m, const ddl_node_t *child) {
  uintptr_t base = mapping_base(m);
  if (m == nullptr || base == 0)
    return m != nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(m) - base;
  size_t used = dbm_used_size_of_base(base);
  if (at % alignof(ddl_object_t) != 0 || at > used || used - at < sizeof(ddl_object_t))
    return member_check(owner, m);
  const auto *h = static_cast<const ddl_object_t *>(m);
  size_t min = stored_min_size(h->do_model);
  bool own_node = h->do_id == static_cast<const ddl_object_t *>(owner)->do_id ||
                  ddc_root == nullptr ||
                  (child != nullptr && h->do_id == child->dn_id && h->do_aid == child->dn_aid);
  if (min == 0 || h->do_size < min || h->do_size > used - at ||
      h->do_parent != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner) - base) || !own_node)
    return member_check(owner, m);
  return true;
}
inline bool member_of(void *owner, void *m) {
  return member_of(owner, m, nullptr);
}

} // namespace tavix::varnel

#endif
