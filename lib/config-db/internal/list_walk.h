// One step of a list walk, shared by the store's traversal and the access
// layer's container visits: a daemon's walk calls it once per element, so it
// is a direct call inside the library rather than an exported one.
#ifndef TAVIX_LIB_CONFIG_DB_INTERNAL_LIST_WALK_H
#define TAVIX_LIB_CONFIG_DB_INTERNAL_LIST_WALK_H

#include <stdint.h>

namespace tavix::varnel {

// db_traverse_container without an identifier object: the element after
// prev (the first for NULL) of list, referenced, with prev's reference given
// back; NULL at the end. Flag bit 0 skips inactive objects.
__attribute__((visibility("hidden"))) void *traverse_step(void *db, void *list, void *prev,
                                                          int flags);

// ddf_no_inactive of the access layer's visit flags, inline.
inline int skip_inactive(uint32_t flags) {
  return (flags & 1) ? 0 : 1;
}

} // namespace tavix::varnel

#endif
