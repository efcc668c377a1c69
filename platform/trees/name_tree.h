/*
 * Name trees: sets of text names in key order, each entry with one data word
 * the caller may read and overwrite (nn_data). Built on the patricia trees;
 * each entry is one allocation holding the node, the word and a copy of the
 * name. Not thread-safe.
 */
#ifndef TAVIX_PLATFORM_TREES_NAME_TREE_H
#define TAVIX_PLATFORM_TREES_NAME_TREE_H

#include "patricia.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAME_TREE_MAX 1023 /* longest name in bytes, without the NUL */

typedef struct name_tree {
  patricia_root_t nt_root;
  size_t nt_count; /* number of entries */
} name_tree_t;

typedef struct name_tree_node {
  patricia_node_t nn_node; /* private */
  uintptr_t nn_data;       /* the caller's data word */
  char nn_name[];          /* the name with its NUL; do not change it */
} name_tree_node_t;

/* Makes tree empty. */
void name_tree_init(name_tree_t *tree);
/* Frees every entry; the tree is empty afterwards. */
void name_tree_destroy(name_tree_t *tree);
/* Adds a name with its data word. Returns the entry (owned by the tree), or
 * NULL with errno EEXIST (name present), EINVAL (NULL or too long) or ENOMEM. */
name_tree_node_t *name_tree_add(name_tree_t *tree, const char *name, uintptr_t data);
/* The entry of a name, or NULL. */
name_tree_node_t *name_tree_lookup(const name_tree_t *tree, const char *name);
/* Removes and frees the entry of a name. 0, or -1 with errno ENOENT. */
int name_tree_delete(name_tree_t *tree, const char *name);
/* The entry after prev in name order (the first when prev is NULL), or NULL. */
name_tree_node_t *name_tree_next_node(const name_tree_t *tree, const name_tree_node_t *prev);
/* 1 when the tree has no entry. */
int name_tree_is_empty(const name_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
