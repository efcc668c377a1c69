// Placeholders for the calls of upcalls.h whose defining layer (ephemeral
// instances and merge views, groups contents, interface ranges) is not part
// of the library: each answers what its callers treat as neutral: no merge
// view, no ephemeral instance, no group content. A layer that defines one of these
// names removes its placeholder here.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store/store_internal.h"
#include "upcalls.h"

// ---- Ephemeral instances, merge views ---------------------------------------

// Ephemeral instances: none is configured, so no merge view is opened.
extern "C" int eph_is_configured(void) {
  return 0;
}
extern "C" void *merge_view_open(int, const char *, int) {
  return nullptr;
}
extern "C" void merge_view_close(void *) {}
extern "C" void *get_mview_root(void *, int) {
  return nullptr;
}
// Every versioned instance counts as read up to its committed version.
extern "C" int eph_dbs_read_by_daemon(void) {
  return 1;
}

// ---- Groups, views and interface ranges --------------------------------------

extern "C" void ddl_mview_free(void *) {}
// Interface ranges: no range changes with an object, and no interface is a
// member of a range.
extern "C" void ddl_ifranges_set_changed_by_object(void *, void *) {}
extern "C" int is_interface_ifrange_member(void *, void *, void *) {
  return 0;
}
extern "C" int is_ifrange_allowed_interface_container(void *) {
  return 0;
}

// ---- Object store, later steps -----------------------------------------------

// No interface-range path is stored without interface ranges.
extern "C" const char *db_intf_range_path(void *, void *) {
  return nullptr;
}
// ---- Groups-info tree, grafting, persisted groups view ------------------------

// No persisted groups view: its root is absent and an object stands for
// itself.
extern "C" void *db_pgroups_root_get(void *) {
  return nullptr;
}
extern "C" void *db_pgroups_dop(void *obj, void *) {
  return obj;
}

// The real objects of a groups view are kept by the groups library.
extern "C" void *ddl_groups_real_object(void *, int) {
  return nullptr;
}
extern "C" int ddl_groups_real_count(void *) {
  return 0;
}

// ---- Methods of the view rows of the model table -----------------------------
// Persisted-groups views (19-21) and merge-view objects (22-24) answer as a
// view over nothing: no children, no elements, no value,
// the parent link as stored.
static void *view_parent(void *obj) {
  uint32_t p;
  memcpy(&p, static_cast<char *>(obj) + 24, 4);
  return p == 0xFFFFFFFFu ? nullptr : reinterpret_cast<void *>(uintptr_t(p));
}
#define VIEW_GET_CHILD(name)                                                                       \
  extern "C" void *name(void *, ddl_node_t *, int) {                                               \
    return nullptr;                                                                                \
  }
#define VIEW_PARENT(name)                                                                          \
  extern "C" void *name(void *obj) {                                                               \
    return view_parent(obj);                                                                       \
  }
#define VIEW_FIRST(name)                                                                           \
  extern "C" void *name(void *, void *, const void *, int, void *, int) {                          \
    return nullptr;                                                                                \
  }
#define VIEW_NEXT(name)                                                                            \
  extern "C" void *name(void *, void *, void *, const void *, int, void *, int) {                  \
    return nullptr;                                                                                \
  }
#define VIEW_VALUE(name)                                                                           \
  extern "C" void *name(void *, ddl_node_t *, int *length) {                                       \
    if (length)                                                                                    \
      *length = 0;                                                                                 \
    return nullptr;                                                                                \
  }
#define VIEW_EMPTY(name)                                                                           \
  extern "C" int name(void *, void *, void *) {                                                    \
    return 1;                                                                                      \
  }
#define VIEW_MATCH(name)                                                                           \
  extern "C" int name(void *, const void *, int) {                                                 \
    return 1;                                                                                      \
  }
#define VIEW_GETREAL(name)                                                                         \
  extern "C" void *name(void *) {                                                                  \
    return nullptr;                                                                                \
  }
#define VIEW_COUNT(name)                                                                           \
  extern "C" int name(void *, void *, int) {                                                       \
    return 0;                                                                                      \
  }
#define VIEW_HAS_CHILD(name)                                                                       \
  extern "C" int name(void *, ddl_node_t *, int) {                                                 \
    return 0;                                                                                      \
  }
VIEW_GET_CHILD(dom_get_child_pgrpsmp)
VIEW_FIRST(dom_first_element_pgrpsmp)
VIEW_NEXT(dom_next_element_pgrpsmp)
VIEW_VALUE(dom_value_pgrpelt)
VIEW_MATCH(dom_match_pgrpelt)
VIEW_GETREAL(dom_groups_pgetreal)
VIEW_COUNT(dom_count_values_pgrpsmp)
VIEW_HAS_CHILD(dom_has_child_pgroups)
VIEW_FIRST(dom_first_element_pgrpctn)
VIEW_NEXT(dom_next_element_pgrpctn)
VIEW_EMPTY(dom_empty_pgrpctn)
VIEW_COUNT(dom_count_values_pgrpctn)
VIEW_GET_CHILD(dom_get_child_mersmp)
VIEW_PARENT(dom_get_parent_mer)
VIEW_FIRST(dom_first_element_mersmp)
VIEW_NEXT(dom_next_element_mersmp)
VIEW_VALUE(dom_value_merelt)
VIEW_MATCH(dom_match_merelt)
VIEW_GETREAL(dom_mer_getreal)
VIEW_COUNT(dom_count_values_mersmp)
VIEW_HAS_CHILD(dom_has_child_mer)
VIEW_FIRST(dom_first_element_merctn)
VIEW_NEXT(dom_next_element_merctn)
VIEW_EMPTY(dom_empty_merctn)
