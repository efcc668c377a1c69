// Inline forms of the schema-node helpers the lookups call most (a node by
// id, its name, its children, the node it refers to, the schema file's
// bounds): the exported ddl_node_* functions are thin wrappers over these,
// and the schema sources call them directly, so a helper costs one call
// instead of a chain of calls through the library's exported names.
#ifndef TAVIX_LIB_CONFIG_DB_SCHEMA_NODE_INLINE_H
#define TAVIX_LIB_CONFIG_DB_SCHEMA_NODE_INLINE_H

#include <stdint.h>

#include "ddl_schema.h"

extern "C" {
// The storage engine's page table, when the engine is linked into the process.
extern uintptr_t **dbm_vmbase_map __attribute__((weak));
}

namespace tavix::varnel::schema_internal {

// The bytes of the process schema's file while it is open (set by the open,
// cleared by the close); 0/0 when the tables were not read from a file.
extern uintptr_t map_begin, map_end;
// Entries of the node-id table: the image's length for a schema laid in
// memory, the entries that lie inside the mapping for a schema file (worked
// out when it opens); UINT32_MAX when no schema is open.
extern uint32_t node_count;
bool in_map(uintptr_t a, uint64_t len);

inline bool map_has(uintptr_t a, uint64_t len) {
  if (!map_end)
    return true;
  return a >= map_begin && a <= map_end && len <= map_end - a;
}

// A based pointer stored inside the process schema's file must point back
// into it: a damaged file's offset past its end resolves to no target.
inline void *inside(const ddl_offset_t *field, void *target) {
  uintptr_t f = reinterpret_cast<uintptr_t>(field), t = reinterpret_cast<uintptr_t>(target);
  if (map_end && f >= map_begin && f < map_end && (t < map_begin || t >= map_end))
    return nullptr;
  return target;
}

inline void *sptr(const ddl_offset_t *field) {
  if (!field || *field == 0)
    return nullptr;
  if (schema_base_address)
    return inside(field, reinterpret_cast<void *>(schema_base_address + *field));
  uintptr_t a = reinterpret_cast<uintptr_t>(field);
  uintptr_t w = 0;
  if (&dbm_vmbase_map && dbm_vmbase_map && (a >> 32) == 0) {
    uintptr_t *l2 = dbm_vmbase_map[(a >> 22) & 0x3ff];
    w = l2 ? l2[(a >> 12) & 0x3ff] : 0;
  }
  // The schema is never a pool member; a plain field holds a plain address.
  return inside(field, reinterpret_cast<void *>((w & ~uintptr_t(1)) + *field));
}

inline ddl_node_t *node_by_id(uint32_t id) {
  // The node-id table has no stored length, and ids come from objects read
  // from database files: an id at or past node_count (which keeps a file's
  // entries inside its mapping; 0xffffffff is always past it) is no node, an
  // entry past the table's end in a file names a node of another id or none,
  // and a node outside the mapping, or misaligned, is no node.
  if (!ddc_node || id >= node_count)
    return nullptr;
  auto *n = static_cast<ddl_node_t *>(sptr(&ddc_node[id]));
  if (n && (reinterpret_cast<uintptr_t>(n) % alignof(ddl_node_t) != 0 ||
            !map_has(reinterpret_cast<uintptr_t>(n), sizeof(ddl_node_t)) || n->dn_id != id))
    return nullptr;
  return n;
}

inline const char *node_name(const ddl_node_t *node) {
  if (!node)
    return "";
  const char *n = static_cast<const char *>(sptr(&node->dn_name));
  return n ? n : "";
}

inline ddl_node_t *node_ref(const ddl_node_t *node) {
  return node ? static_cast<ddl_node_t *>(sptr(&node->dn_ref)) : nullptr;
}

inline ddl_node_t *node_deref(ddl_node_t *node) {
  if (node && node->dn_type == TYPE_OBJREF)
    return node_ref(node);
  return node;
}

inline ddl_node_t *node_children(ddl_node_t *node) {
  node = node_deref(node);
  return node ? static_cast<ddl_node_t *>(sptr(&node->dn_children)) : nullptr;
}

// ddl_node_flag(node, flags) != 0.
inline bool node_flag(const ddl_node_t *node, uint64_t flags) {
  if (!node)
    return false;
  if (node->dn_flags & flags)
    return true;
  if (!node->dn_ref)
    return false;
  const ddl_node_t *r = node_ref(node);
  return r && (r->dn_flags & flags);
}

} // namespace tavix::varnel::schema_internal

#endif
