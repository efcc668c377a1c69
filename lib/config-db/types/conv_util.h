// Helpers shared by the value converters: bounded copies and fixed-size
// stores that refuse a destination too small. Messages, debug categories and
// schema-node lookups come from the library's node helpers.
#ifndef TAVIX_LIB_CONFIG_DB_TYPES_CONV_UTIL_H
#define TAVIX_LIB_CONFIG_DB_TYPES_CONV_UTIL_H

#include <stdint.h>
#include <string.h>

#include "compat.h"
#include "ddl_types.h"
#include "node_helpers.h"

namespace tavix::varnel {

// The TF_* flags of a node's value type (0 for an unknown type code).
inline uint32_t type_flags_of(const ddl_node_t *n) {
  return n && n->dn_type < TYPE_COUNT ? type_info[n->dn_type].ti_flags : 0;
}

// Copies text into dst bounded by dst_size; a cut copy is a success that
// leaves "string is truncated". A destination with no room fails.
inline int copy_text(void *dst, int dst_size, const char *text, char *errbuf, int errbuf_size) {
  if (!dst || dst_size <= 0 || !text)
    return 1;
  size_t n = strlcpy(static_cast<char *>(dst), text, size_t(dst_size));
  if (n >= size_t(dst_size))
    errf(errbuf, errbuf_size, "string is truncated");
  return 0;
}

// Stores a fixed-size value; fails when the destination is smaller.
inline int put_fixed(void *dst, int dst_size, const void *src, int n, char *errbuf,
                     int errbuf_size) {
  if (!dst || dst_size < n) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", n, dst_size);
    return 1;
  }
  memcpy(dst, src, size_t(n));
  return 0;
}

} // namespace tavix::varnel

#endif
