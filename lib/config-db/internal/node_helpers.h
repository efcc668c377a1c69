// Helpers every layer of the configuration library shares: the limits of a
// list element's identifiers and key, the debug categories of ddl_debug,
// bounded error messages, and inline forms of the schema-node lookups made
// on hot paths. One copy of each for the library.
// The inline lookups answer from the node's own words when those settle the
// question (a clear presence bit, a flag set on the node itself, no
// referenced node) and ask the schema otherwise, so the answers are always
// the schema's.
#ifndef TAVIX_LIB_CONFIG_DB_INTERNAL_NODE_HELPERS_H
#define TAVIX_LIB_CONFIG_DB_INTERNAL_NODE_HELPERS_H

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>

#include "compat.h"
#include "ddl_schema.h"
#include "schema_client.h"
#include "upcalls.h"

namespace tavix::varnel {

// ---- Limits of a list element --------------------------------------------------
// Identifiers of one list element: canonical texts travel in arrays of this
// many slots, indexed by the identifier child's dn_aid.
constexpr int kMaxIdents = 16;
// Longest key of a list element. Longer keys are refused except in
// long-identifier containers (MODEL_LNGCTN), whose elements sit in a linked
// list rather than a tree keyed by them.
constexpr int kMaxKey = 250;

// ---- Debug categories ------------------------------------------------------
// Bits of ddl_debug, named as in ddl_debug_bits (schema/names.cpp).
constexpr uint32_t kDebugNetconf = 0x1;
constexpr uint32_t kDebugGram = 0x2;
constexpr uint32_t kDebugMemory = 0x4;
constexpr uint32_t kDebugDbase = 0x8;
constexpr uint32_t kDebugAction = 0x10;
constexpr uint32_t kDebugCommit = 0x20;
constexpr uint32_t kDebugLoad = 0x40;
constexpr uint32_t kDebugSave = 0x80;
constexpr uint32_t kDebugCommands = 0x100;
constexpr uint32_t kDebugPropagate = 0x200;
constexpr uint32_t kDebugForeign = 0x400;
constexpr uint32_t kDebugWarning = 0x800;
constexpr uint32_t kDebugConstraint = 0x1000;
constexpr uint32_t kDebugObvious = 0x2000;
constexpr uint32_t kDebugType = 0x4000;
constexpr uint32_t kDebugToken = 0x8000;
constexpr uint32_t kDebugSanity = 0x10000;
constexpr uint32_t kDebugInsane = 0x20000;
constexpr uint32_t kDebugAuth = 0x40000;
constexpr uint32_t kDebugAnnoying = 0x80000;
constexpr uint32_t kDebugShowIds = 0x100000;
constexpr uint32_t kDebugDaemon = 0x200000;
constexpr uint32_t kDebugSchema = 0x400000;
constexpr uint32_t kDebugMore = 0x800000;
constexpr uint32_t kDebugGroups = 0x1000000;
constexpr uint32_t kDebugRend = 0x2000000;
constexpr uint32_t kDebugXml = 0x4000000;
constexpr uint32_t kDebugCmdAuth = 0x8000000;
constexpr uint32_t kDebugRange = 0x10000000;
constexpr uint32_t kDebugTamScript = 0x40000000;
constexpr uint32_t kDebugPGroups = 0x80000000;

// True when any of the categories in cat is on.
inline bool debug_on(uint32_t cat) {
  return (ddl_debug & cat) != 0;
}

// ---- Error messages --------------------------------------------------------

// A printf-style message into the caller's optional buffer, always bounded
// and terminated; a NULL buffer or a size of 0 or less writes nothing.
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

// ---- The C boundary --------------------------------------------------------

// Runs body, the whole of an extern "C" function that allocates with the
// standard containers: a failed allocation (std::bad_alloc) makes the function
// return fail with errno ENOMEM instead of unwinding into its C caller.
template <class R, class F> R c_boundary(R fail, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    errno = ENOMEM;
    return fail;
  }
}

// ---- Schema nodes ----------------------------------------------------------

// An object-reference node stands for the node it refers to.
inline ddl_node_t *eff(ddl_node_t *n) {
  return n && n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
}

// The node whose identifiers key an object: its schema node after the
// object-reference rule.
inline ddl_node_t *key_node(const void *o) {
  return eff(ddl_node_by_id(ddl_object_node_id(o)));
}

// A node flag, set on the node or on the node it refers to
// (ddl_node_flag(n, f) != 0).
inline bool node_has(const ddl_node_t *n, uint64_t f) {
  if (!n)
    return false;
  if (n->dn_flags & f)
    return true;
  return n->dn_ref && ddl_node_flag(n, f);
}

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

// The first child node of a node (after the object-reference rule), NULL
// when none.
inline ddl_node_t *first_child(ddl_node_t *node) {
  ddl_node_t *n = eff(node);
  if (!n || n->dn_nchildren == 0)
    return nullptr;
  // ddl_node_children(n): the object-reference rule applies once more.
  ddl_node_t *m = eff(n);
  ddl_node_t *c = m ? static_cast<ddl_node_t *>(ddl_sptr(&m->dn_children)) : nullptr;
  return c && c->dn_name ? c : nullptr;
}
inline bool has_children(ddl_node_t *node) {
  return first_child(node) != nullptr;
}

inline const char *node_value(const ddl_node_t *n) {
  return static_cast<const char *>(ddl_sptr(&n->dn_value));
}

// True for nodes whose values must never appear in a message.
inline bool is_secret_node(const ddl_node_t *n) {
  return n && (n->dn_type == TYPE_UNREADABLE || (n->dn_flags & DNF_SECRET));
}

} // namespace tavix::varnel

#endif
