/*
 * The kernel's patricia-tree primitives, as its modules call them: a root
 * allocated with malloc(9) for a fixed key length, nodes initialised with
 * that length, add (refuses an existing key), exact get, subtree match and
 * delete. A thin layer over platform/trees' intrusive trees: each record
 * embeds a patricia_node_t with its key right after it, and no operation
 * but the root's allocation takes memory.
 *
 * Left out: variable-length keys and the lookup-with-mask forms. Not
 * thread-safe: the owning module serialises each tree with its own lock.
 */
#ifndef TAVIX_KERN_KPATRICIA_H
#define TAVIX_KERN_KPATRICIA_H

#include <patricia.h>

#include <kern/malloc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty root for keys of keylen bytes placed key_offset bytes after
 * each record's node; NULL when malloc(type, M_NOWAIT) fails. */
static inline patricia_root_t *kpatricia_root_init(unsigned keylen, unsigned key_offset,
                                                   struct malloc_type *type) {
  patricia_root_t *root = (patricia_root_t *)malloc(sizeof(*root), type, M_NOWAIT | M_ZERO);
  if (root != NULL) {
    patricia_root_init(root, 0, keylen, key_offset);
  }
  return root;
}

static inline void kpatricia_root_free(patricia_root_t *root, struct malloc_type *type) {
  if (root != NULL) {
    free(root, type);
  }
}

static inline void kpatricia_node_init(patricia_node_t *node, unsigned keylen) {
  patricia_node_init_length(node, keylen);
}

/* 1 when added, 0 when the key is present already. */
static inline int kpatricia_add(patricia_root_t *root, patricia_node_t *node) {
  return patricia_add(root, node);
}

static inline patricia_node_t *kpatricia_get(const patricia_root_t *root, unsigned keylen,
                                             const void *key) {
  return patricia_get(root, keylen, key);
}

/* The first record whose key begins with the first prefix_bits bits of key. */
static inline patricia_node_t *kpatricia_subtree_match(const patricia_root_t *root,
                                                       unsigned prefix_bits, const void *key) {
  return patricia_subtree_match(root, prefix_bits, key);
}

/* 1 when removed, 0 when the node was not in the tree. */
static inline int kpatricia_delete(patricia_root_t *root, patricia_node_t *node) {
  return patricia_delete(root, node);
}

static inline patricia_node_t *kpatricia_next(const patricia_root_t *root,
                                              const patricia_node_t *node) {
  return patricia_find_next(root, node);
}

#ifdef __cplusplus
}
#endif

#endif
