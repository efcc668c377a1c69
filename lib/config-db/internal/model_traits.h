// Traits of the object models (MODEL_* of ddl_store.h): one constexpr row per
// model, so every test of "is this model an element, a container, process
// local, a view" reads the same table instead of a range or a bit mask.
//
// Families: stored models live in a database file; groups views (models 11
// to 13), persisted-groups views (19 to 21) and merge-view objects (22 to 24)
// are views whose methods the groups layer defines; the diff container and
// the dynamic objects (15 to 18) are made by the process that reads. Process-
// local models (groups, diff, dynamic and merge) are counted without the
// database lock; persisted-groups views are stored.
#ifndef TAVIX_LIB_CONFIG_DB_INTERNAL_MODEL_TRAITS_H
#define TAVIX_LIB_CONFIG_DB_INTERNAL_MODEL_TRAITS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ddl_store.h"

namespace tavix::varnel {

enum class ModelFamily : uint8_t { kNone, kStored, kGroups, kDiff, kDynamic, kPGroups, kMerge };

struct ModelTraits {
  int mt_model; // the row's own MODEL_* (checked below)
  ModelFamily mt_family;
  bool mt_element;   // an element of a keyed list
  bool mt_container; // a container of a keyed list
};

constexpr ModelTraits kModelTraits[MODEL_MAX + 1] = {
    {MODEL_NONE, ModelFamily::kNone, false, false},
    {MODEL_ATTRIB, ModelFamily::kStored, false, false},
    {MODEL_SIMPLE, ModelFamily::kStored, false, false},
    {MODEL_BASELT, ModelFamily::kStored, true, false},
    {MODEL_BASCTN, ModelFamily::kStored, false, true},
    {MODEL_ORDELT, ModelFamily::kStored, true, false},
    {MODEL_ORDCTN, ModelFamily::kStored, false, true},
    {MODEL_MULELT, ModelFamily::kStored, true, false},
    {MODEL_MULCTN, ModelFamily::kStored, false, true},
    {MODEL_LNGELT, ModelFamily::kStored, true, false},
    {MODEL_LNGCTN, ModelFamily::kStored, false, true},
    {MODEL_GRPSMP, ModelFamily::kGroups, false, false},
    {MODEL_GRPELT, ModelFamily::kGroups, true, false},
    {MODEL_GRPCTN, ModelFamily::kGroups, false, true},
    {MODEL_DIFFCTN, ModelFamily::kDiff, false, true},
    {MODEL_DYNSMP, ModelFamily::kDynamic, false, false},
    {MODEL_DYNELT, ModelFamily::kDynamic, true, false},
    {MODEL_DYNCTN, ModelFamily::kDynamic, false, true},
    {MODEL_DYNATT, ModelFamily::kDynamic, false, false},
    {MODEL_PGRPSMP, ModelFamily::kPGroups, false, false},
    {MODEL_PGRPELT, ModelFamily::kPGroups, true, false},
    {MODEL_PGRPCTN, ModelFamily::kPGroups, false, true},
    {MODEL_MERSMP, ModelFamily::kMerge, false, false},
    {MODEL_MERELT, ModelFamily::kMerge, true, false},
    {MODEL_MERCTN, ModelFamily::kMerge, false, true},
    // The last row of dom_model_table is empty: no model has this number.
    {MODEL_MAX, ModelFamily::kNone, false, false},
};

constexpr bool rows_in_model_order() {
  for (int m = 0; m <= MODEL_MAX; m++)
    if (kModelTraits[m].mt_model != m)
      return false;
  return true;
}
static_assert(rows_in_model_order(), "kModelTraits rows must follow the MODEL_* order");

// The traits of model m; a number outside the table has no traits.
constexpr ModelTraits model_traits(int m) {
  return m >= 0 && m <= MODEL_MAX ? kModelTraits[m] : kModelTraits[MODEL_NONE];
}

constexpr bool model_is_element(int m) {
  return model_traits(m).mt_element;
}
constexpr bool model_is_container(int m) {
  return model_traits(m).mt_container;
}
// Groups views (models 11 to 13).
constexpr bool model_is_groups_view(int m) {
  return model_traits(m).mt_family == ModelFamily::kGroups;
}
// Persisted-groups views (models 19 to 21).
constexpr bool model_is_pgroups(int m) {
  return model_traits(m).mt_family == ModelFamily::kPGroups;
}
// Merge-view objects (models 22 to 24).
constexpr bool model_is_merge(int m) {
  return model_traits(m).mt_family == ModelFamily::kMerge;
}
// Dynamic objects (models 15 to 18).
constexpr bool model_is_dynamic(int m) {
  return model_traits(m).mt_family == ModelFamily::kDynamic;
}
// Any view row: groups, persisted-groups or merge view.
constexpr bool model_is_view(int m) {
  return model_is_groups_view(m) || model_is_pgroups(m) || model_is_merge(m);
}
// Process-local objects: counted without the database lock.
constexpr bool model_is_local(int m) {
  ModelFamily f = model_traits(m).mt_family;
  return f == ModelFamily::kGroups || f == ModelFamily::kDiff || f == ModelFamily::kDynamic ||
         f == ModelFamily::kMerge;
}

// An attribute: a value of its own (stored or dynamic).
constexpr bool model_is_attribute(int m) {
  return m == MODEL_ATTRIB || m == MODEL_DYNATT;
}
// A statement object that is neither an attribute, an element nor a list:
// the simple objects of every family.
constexpr bool model_is_object(int m) {
  return model_traits(m).mt_family != ModelFamily::kNone && !model_is_attribute(m) &&
         !model_is_element(m) && !model_is_container(m);
}
// Views that keep a reference count of their own (ddl_make_ref /
// ddl_clear_ref): groups, dynamic and merge views. The diff container is
// process-local too, but its owner frees it.
constexpr bool model_is_counted_view(int m) {
  ModelFamily f = model_traits(m).mt_family;
  return f == ModelFamily::kGroups || f == ModelFamily::kDynamic || f == ModelFamily::kMerge;
}

// Models whose object keeps the 64-bit child presence map at byte 48:
// simple objects and elements, stored, groups-view and dynamic. Elsewhere
// those bytes hold something else (an attribute's value, a container's tree
// root, a persisted-groups view's real-object link, a merge-view object's
// schema node) or lie past the end of a bare 48-byte object.
constexpr bool model_keeps_presence_map(int m) {
  ModelFamily f = model_traits(m).mt_family;
  return (f == ModelFamily::kStored || f == ModelFamily::kGroups || f == ModelFamily::kDynamic) &&
         !model_is_container(m) && !model_is_attribute(m);
}

// Byte offset of the presence map and the object size that must cover it.
constexpr size_t kPresenceMapOffset = sizeof(ddl_object_t);
constexpr size_t kPresenceMapEnd = kPresenceMapOffset + sizeof(uint64_t);

// Reads o's presence map into *map: false (and *map 0) when o's model keeps
// none or o's recorded size does not reach past it, so a damaged or short
// object is never read past its end.
inline bool read_presence_map(const void *o, uint64_t *map) {
  const auto *h = static_cast<const ddl_object_t *>(o);
  *map = 0;
  if (!model_keeps_presence_map(h->do_model) || h->do_size < kPresenceMapEnd)
    return false;
  memcpy(map, static_cast<const uint8_t *>(o) + kPresenceMapOffset, sizeof *map);
  return true;
}

} // namespace tavix::varnel

#endif
