/*
 * Patricia trees in process memory. The caller embeds a patricia_node_t in
 * each record; the key lies in the record at a fixed offset after the node
 * (or, for trees whose keys are reached through a pointer, a pointer to the
 * key lies there). The tree allocates nothing: every node carries the one
 * branch slot the tree needs for it, so adding and deleting never fail for
 * want of memory, and the same layout works wherever the records live.
 *
 * Keys are byte strings of up to the tree's key length (at most
 * PATRICIA_MAX_KEY bytes). Fixed-length trees give every node the tree's
 * length; variable-length trees give each node its own. Order is
 * lexicographic by bytes, a key before any longer key it begins. Not
 * thread-safe: a tree is guarded by its owner's lock.
 */
#ifndef TAVIX_PLATFORM_TREES_PATRICIA_H
#define TAVIX_PLATFORM_TREES_PATRICIA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PATRICIA_MAX_KEY 4096 /* longest key in bytes */

/* Embedded in each record. Fields are private to the tree. */
typedef struct patricia_node {
  uintptr_t pn_child[2]; /* branch slot: children (tagged: bit 0 set for a record) */
  uint16_t pn_length;    /* key bytes; 0: the tree's key length */
  uint16_t pn_bit;       /* branch slot: the bit it tests */
  uint8_t pn_flags;      /* in a tree; branch slot in use */
} patricia_node_t;

typedef struct patricia_root {
  uintptr_t pr_top;      /* top branch or record, 0 when empty */
  uint16_t pr_key_bytes; /* key length of the tree (the longest for variable keys) */
  uint8_t pr_key_offset; /* key (or key pointer) offset after the node */
  uint8_t pr_key_is_ptr; /* the record holds a pointer to its key */
} patricia_root_t;

/* Makes root an empty tree. key_is_ptr: non-zero when each record holds a
 * pointer to its key at key_offset bytes after its node, else the key itself
 * lies there. key_bytes above PATRICIA_MAX_KEY is cut to it. */
void patricia_root_init(patricia_root_t *root, int key_is_ptr, unsigned key_bytes,
                        unsigned key_offset);
/* Prepares a node before its first add; length 0 takes the tree's key length. */
void patricia_node_init_length(patricia_node_t *node, unsigned length);
/* Adds a record. Returns 1, or 0 when the key is already present, the key is
 * longer than the tree's, or the node is already in a tree. */
int patricia_add(patricia_root_t *root, patricia_node_t *node);
/* Removes a record that is in the tree. Returns 1, or 0 when it is not. */
int patricia_delete(patricia_root_t *root, patricia_node_t *node);
/* The record whose key is exactly key (keylen bytes), or NULL. */
patricia_node_t *patricia_get(const patricia_root_t *root, unsigned keylen, const void *key);
/* The record after node in key order; the first record when node is NULL;
 * NULL after the last. */
patricia_node_t *patricia_find_next(const patricia_root_t *root, const patricia_node_t *node);
/* The first record (in key order) whose key begins with the first
 * prefix_bits bits of key, or NULL. key holds at least (prefix_bits + 7) / 8
 * bytes. */
patricia_node_t *patricia_subtree_match(const patricia_root_t *root, unsigned prefix_bits,
                                        const void *key);
/* The record after node that still shares node's first prefix_bits bits, or NULL. */
patricia_node_t *patricia_subtree_next(const patricia_root_t *root, const patricia_node_t *node,
                                       unsigned prefix_bits);
/* 1 while the node is in a tree, else 0. */
int patricia_node_in_tree(const patricia_node_t *node);
/* 1 when the tree is empty. */
int patricia_is_empty(const patricia_root_t *root);
/* The key of a record of this tree, and its length in *lenp (may be NULL). */
const uint8_t *patricia_key(const patricia_root_t *root, const patricia_node_t *node,
                            unsigned *lenp);

#ifdef __cplusplus
}
#endif

#endif
