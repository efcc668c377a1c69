// Name trees over variable-length patricia keys: the key is the name with its
// NUL, stored right after the data word.
#include "name_tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// patricia measures the key offset from the end of patricia_node_t. The name follows nn_data, so
// the offset is nn_name's position minus the node size; root_init stores it as a uint8_t.
constexpr unsigned kKeyOffset = offsetof(name_tree_node_t, nn_name) - sizeof(patricia_node_t);
// entry_of casts a patricia node to its entry, which is valid only because the node is the entry's
// first member.
static_assert(offsetof(name_tree_node_t, nn_node) == 0);

name_tree_node_t *entry_of(patricia_node_t *n) {
  return reinterpret_cast<name_tree_node_t *>(n);
}
} // namespace

extern "C" void name_tree_init(name_tree_t *tree) {
  // The tree takes variable-length keys; NAME_TREE_MAX + 1 leaves room for the NUL, and each entry
  // sets its own length in name_tree_add.
  patricia_root_init(&tree->nt_root, 0, NAME_TREE_MAX + 1, kKeyOffset);
  tree->nt_count = 0;
}

extern "C" void name_tree_destroy(name_tree_t *tree) {
  if (tree == nullptr)
    return;
  // The successor is taken before n is deleted, because patricia_find_next walks by n's key while
  // n is still in the tree.
  patricia_node_t *n = patricia_find_next(&tree->nt_root, nullptr);
  while (n != nullptr) {
    patricia_node_t *next = patricia_find_next(&tree->nt_root, n);
    patricia_delete(&tree->nt_root, n);
    std::free(n);
    n = next;
  }
  tree->nt_count = 0;
}

extern "C" name_tree_node_t *name_tree_add(name_tree_t *tree, const char *name, uintptr_t data) {
  if (tree == nullptr || name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = std::strlen(name);
  if (len > NAME_TREE_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  // The key includes the NUL, so a name that begins a longer one still differs from it. The lookup
  // reports EEXIST before anything is allocated.
  if (patricia_get(&tree->nt_root, static_cast<unsigned>(len + 1), name) != nullptr) {
    errno = EEXIST;
    return nullptr;
  }
  // One block holds the node, the data word and the name with its NUL.
  auto *e = static_cast<name_tree_node_t *>(std::malloc(sizeof(name_tree_node_t) + len + 1));
  if (e == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  patricia_node_init_length(&e->nn_node, static_cast<unsigned>(len + 1));
  e->nn_data = data;
  std::memcpy(e->nn_name, name, len + 1);
  if (!patricia_add(&tree->nt_root, &e->nn_node)) { // cannot happen after the lookup
    std::free(e);
    errno = EEXIST;
    return nullptr;
  }
  tree->nt_count++;
  return e;
}

extern "C" name_tree_node_t *name_tree_lookup(const name_tree_t *tree, const char *name) {
  if (tree == nullptr || name == nullptr)
    return nullptr;
  size_t len = std::strlen(name);
  // A name longer than NAME_TREE_MAX can never have been added, so the lookup stops here.
  if (len > NAME_TREE_MAX)
    return nullptr;
  patricia_node_t *n = patricia_get(&tree->nt_root, static_cast<unsigned>(len + 1), name);
  return n != nullptr ? entry_of(n) : nullptr;
}

extern "C" int name_tree_delete(name_tree_t *tree, const char *name) {
  // A null tree or name also gives ENOENT, because lookup returns null for it.
  name_tree_node_t *e = name_tree_lookup(tree, name);
  if (e == nullptr) {
    errno = ENOENT;
    return -1;
  }
  patricia_delete(&tree->nt_root, &e->nn_node);
  std::free(e);
  tree->nt_count--;
  return 0;
}

extern "C" name_tree_node_t *name_tree_next_node(const name_tree_t *tree,
                                                 const name_tree_node_t *prev) {
  if (tree == nullptr)
    return nullptr;
  patricia_node_t *n =
      patricia_find_next(&tree->nt_root, prev != nullptr ? &prev->nn_node : nullptr);
  return n != nullptr ? entry_of(n) : nullptr;
}

extern "C" int name_tree_is_empty(const name_tree_t *tree) {
  // A null tree counts as empty.
  return tree == nullptr || patricia_is_empty(&tree->nt_root);
}
