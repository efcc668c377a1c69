// Helpers shared by the value converters: bounded messages, bounded copies,
// fixed-size stores that refuse a destination too small, and schema lookups.
#ifndef VARNEL_CONV_UTIL_H
#define VARNEL_CONV_UTIL_H

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "compat.h"
#include "ddl_types.h"
#include "schema_client.h"

namespace varnel {

inline void errf(char *errbuf, int size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline void errf(char *errbuf, int size, const char *fmt, ...) {
  if (!errbuf || size <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf_safe(errbuf, size_t(size), fmt, ap);
  va_end(ap);
}

inline void errclear(char *errbuf, int size) {
  if (errbuf && size > 0)
    errbuf[0] = 0;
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

inline bool debug_on(uint32_t cat) {
  return (ddl_debug & cat) != 0;
}
constexpr uint32_t DBG_DBASE = 0x8, DBG_ACTION = 0x10, DBG_TYPE = 0x4000, DBG_SHOWIDS = 0x100000;

// Inline forms of the schema lookups the converters make on every call. Each
// answers from the node's own words when those settle the question (a clear
// presence bit, a flag set on the node itself, no referenced node) and asks
// the schema otherwise, so the answers are always the schema's.

// dsf_find_field(node, id) != NULL.
inline bool has_field(const ddl_node_t *node, int id) {
  if (!node || !(node->dn_sparse_map[id / 8] & (1u << (id % 8))))
    return false;
  return dsf_find_field(node, id) != nullptr;
}

// dsf_text(node, id).
inline const char *field_text(const ddl_node_t *node, int id) {
  if (!node || !(node->dn_sparse_map[id / 8] & (1u << (id % 8))))
    return nullptr;
  return dsf_text(node, id);
}

// dsf_ext_flags(node).
inline uint64_t ext_flags(const ddl_node_t *node) {
  if (!node || !(node->dn_sparse_map[DSF_EXT_FLAGS / 8] & (1u << (DSF_EXT_FLAGS % 8))))
    return 0;
  return dsf_ext_flags(node);
}

// ddl_node_flag(node, flags) != 0.
inline bool node_flag(const ddl_node_t *node, uint64_t flags) {
  if (!node)
    return false;
  if (node->dn_flags & flags)
    return true;
  return node->dn_ref && ddl_node_flag(node, flags);
}

// The first child node of a node (after the OBJREF rule), NULL when none.
inline ddl_node_t *first_child(ddl_node_t *node) {
  ddl_node_t *n = node && node->dn_type == TYPE_OBJREF ? ddl_node_ref(node) : node;
  if (!n || n->dn_nchildren == 0)
    return nullptr;
  // ddl_node_children(n): the OBJREF rule applies once more.
  ddl_node_t *m = n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
  ddl_node_t *c = m ? static_cast<ddl_node_t *>(ddl_sptr(&m->dn_children)) : nullptr;
  return c && c->dn_name ? c : nullptr;
}
inline bool has_children(ddl_node_t *node) {
  return first_child(node) != nullptr;
}

inline const char *node_value(const ddl_node_t *n) {
  return static_cast<const char *>(ddl_sptr(&n->dn_value));
}

inline uint32_t type_flags_of(const ddl_node_t *n) {
  return n && n->dn_type < TYPE_COUNT ? type_info[n->dn_type].ti_flags : 0;
}

// True for nodes whose values must never appear in a message.
inline bool is_secret_node(const ddl_node_t *n) {
  return n && (n->dn_type == TYPE_UNREADABLE || (n->dn_flags & DNF_SECRET));
}

} // namespace varnel

#endif
