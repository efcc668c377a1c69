// Crit-bit (patricia) trees whose branch nodes live inside the records.
//
// Keys are compared as strings of "extended" bits: byte i of a key contributes
// nine bits, first a presence bit (1 while i < length) and then its eight
// bits from the most significant. Two different keys always differ at some
// extended bit, even when one begins the other, and the order of extended bit
// strings is lexicographic byte order with shorter keys first.
//
// A tree of N records has N - 1 branches. Each record carries one branch slot;
// the branch made when a record is added is that record's slot. Invariant:
// a record's slot, when in use, is an ancestor of the record itself. Deleting
// record D removes D's parent branch P (held in the slot of some record M);
// if D's own slot holds another branch Q (an ancestor of P, so of M), Q moves
// into M's freed slot. The invariant holds after every add and delete.
#include "patricia.h"

#include <cstring>

namespace {

constexpr uint8_t kInTree = 0x1;
constexpr uint8_t kSlotUsed = 0x2;

inline bool is_leaf(uintptr_t l) {
  return (l & 1) != 0;
}
inline patricia_node_t *node_of(uintptr_t l) {
  return reinterpret_cast<patricia_node_t *>(l & ~uintptr_t{1});
}
inline uintptr_t leaf(patricia_node_t *n) {
  return reinterpret_cast<uintptr_t>(n) | 1;
}
inline uintptr_t branch(patricia_node_t *n) {
  return reinterpret_cast<uintptr_t>(n);
}

struct Key {
  const uint8_t *p;
  unsigned len;
};

Key key_of(const patricia_root_t *root, const patricia_node_t *n) {
  auto *base = reinterpret_cast<const uint8_t *>(n) + sizeof(patricia_node_t) + root->pr_key_offset;
  const uint8_t *p = base;
  if (root->pr_key_is_ptr)
    std::memcpy(&p, base, sizeof p);
  return {p, n->pn_length != 0 ? n->pn_length : root->pr_key_bytes};
}

// Extended bit b of a key.
inline int bit_of(const Key &k, unsigned b) {
  unsigned i = b / 9, j = b % 9;
  if (i >= k.len)
    return 0;
  if (j == 0)
    return 1;
  return (k.p[i] >> (8 - j)) & 1;
}

// First extended bit where a and b differ; -1 when equal.
long first_diff(const Key &a, const Key &b) {
  unsigned n = a.len < b.len ? a.len : b.len;
  for (unsigned i = 0; i < n; i++) {
    unsigned x = a.p[i] ^ b.p[i];
    if (x != 0) {
      unsigned k = 0;
      while ((x & 0x80) == 0) {
        x <<= 1;
        k++;
      }
      return static_cast<long>(i * 9 + 1 + k);
    }
  }
  return a.len == b.len ? -1 : static_cast<long>(n * 9);
}

bool key_equal(const Key &a, const Key &b) {
  return a.len == b.len && (a.len == 0 || std::memcmp(a.p, b.p, a.len) == 0);
}

// The record reached by following key's bits from l.
patricia_node_t *descend(uintptr_t l, const Key &k) {
  while (!is_leaf(l)) {
    patricia_node_t *br = node_of(l);
    l = br->pn_child[bit_of(k, br->pn_bit)];
  }
  return node_of(l);
}

patricia_node_t *leftmost(uintptr_t l) {
  while (!is_leaf(l))
    l = node_of(l)->pn_child[0];
  return node_of(l);
}

unsigned ext_bits(unsigned prefix_bits) {
  unsigned q = prefix_bits / 8, r = prefix_bits % 8;
  return q * 9 + (r != 0 ? 1 + r : 0);
}

bool same_prefix(const Key &a, const Key &b, unsigned ebits) {
  long d = first_diff(a, b);
  return d < 0 || static_cast<unsigned long>(d) >= ebits;
}

} // namespace

extern "C" void patricia_root_init(patricia_root_t *root, int key_is_ptr, unsigned key_bytes,
                                   unsigned key_offset) {
  root->pr_top = 0;
  root->pr_key_bytes =
      static_cast<uint16_t>(key_bytes > PATRICIA_MAX_KEY ? PATRICIA_MAX_KEY : key_bytes);
  root->pr_key_offset = static_cast<uint8_t>(key_offset);
  root->pr_key_is_ptr = key_is_ptr != 0;
}

extern "C" void patricia_node_init_length(patricia_node_t *node, unsigned length) {
  node->pn_child[0] = node->pn_child[1] = 0;
  node->pn_length =
      static_cast<uint16_t>(length > PATRICIA_MAX_KEY ? PATRICIA_MAX_KEY + 1 : length);
  node->pn_bit = 0;
  node->pn_flags = 0;
}

extern "C" int patricia_add(patricia_root_t *root, patricia_node_t *node) {
  if (root == nullptr || node == nullptr || (node->pn_flags & kInTree))
    return 0;
  Key k = key_of(root, node);
  if (k.len > root->pr_key_bytes)
    return 0;
  node->pn_flags = kInTree;
  if (root->pr_top == 0) {
    root->pr_top = leaf(node);
    return 1;
  }
  patricia_node_t *near = descend(root->pr_top, k);
  long crit = first_diff(k, key_of(root, near));
  if (crit < 0) {
    node->pn_flags = 0;
    return 0;
  }
  uintptr_t *link = &root->pr_top;
  while (!is_leaf(*link) && node_of(*link)->pn_bit < crit) {
    patricia_node_t *br = node_of(*link);
    link = &br->pn_child[bit_of(k, br->pn_bit)];
  }
  int dir = bit_of(k, static_cast<unsigned>(crit));
  node->pn_bit = static_cast<uint16_t>(crit);
  node->pn_child[dir] = leaf(node);
  node->pn_child[1 - dir] = *link;
  node->pn_flags |= kSlotUsed;
  *link = branch(node);
  return 1;
}

extern "C" int patricia_delete(patricia_root_t *root, patricia_node_t *node) {
  if (root == nullptr || node == nullptr || !(node->pn_flags & kInTree) || root->pr_top == 0)
    return 0;
  Key k = key_of(root, node);
  uintptr_t *link = &root->pr_top;
  uintptr_t *plink = nullptr; // link to the parent branch of the record
  uintptr_t *qlink = nullptr; // link to the branch held in the record's own slot
  int dir = 0;
  while (!is_leaf(*link)) {
    patricia_node_t *br = node_of(*link);
    if (br == node)
      qlink = link;
    plink = link;
    dir = bit_of(k, br->pn_bit);
    link = &br->pn_child[dir];
  }
  if (node_of(*link) != node)
    return 0;
  if (plink == nullptr) {
    root->pr_top = 0;
  } else {
    patricia_node_t *owner = node_of(*plink); // record whose slot holds the parent branch
    *plink = owner->pn_child[1 - dir];
    if (owner != node) {
      if (node->pn_flags & kSlotUsed) {
        // Move the branch in the leaving record's slot into the freed slot.
        owner->pn_bit = node->pn_bit;
        owner->pn_child[0] = node->pn_child[0];
        owner->pn_child[1] = node->pn_child[1];
        *qlink = branch(owner);
      } else {
        owner->pn_flags &= static_cast<uint8_t>(~kSlotUsed);
      }
    }
  }
  node->pn_flags = 0;
  node->pn_child[0] = node->pn_child[1] = 0;
  return 1;
}

extern "C" patricia_node_t *patricia_get(const patricia_root_t *root, unsigned keylen,
                                         const void *key) {
  if (root == nullptr || root->pr_top == 0 || (key == nullptr && keylen != 0))
    return nullptr;
  Key k{static_cast<const uint8_t *>(key), keylen};
  patricia_node_t *n = descend(root->pr_top, k);
  return key_equal(k, key_of(root, n)) ? n : nullptr;
}

extern "C" patricia_node_t *patricia_find_next(const patricia_root_t *root,
                                               const patricia_node_t *node) {
  if (root == nullptr || root->pr_top == 0)
    return nullptr;
  if (node == nullptr)
    return leftmost(root->pr_top);
  Key k = key_of(root, node);
  uintptr_t l = root->pr_top, right = 0;
  while (!is_leaf(l)) {
    patricia_node_t *br = node_of(l);
    int d = bit_of(k, br->pn_bit);
    if (d == 0)
      right = br->pn_child[1];
    l = br->pn_child[d];
  }
  return right != 0 ? leftmost(right) : nullptr;
}

extern "C" patricia_node_t *patricia_subtree_match(const patricia_root_t *root,
                                                   unsigned prefix_bits, const void *key) {
  if (root == nullptr || root->pr_top == 0 || key == nullptr || prefix_bits > 8u * PATRICIA_MAX_KEY)
    return nullptr;
  Key k{static_cast<const uint8_t *>(key), (prefix_bits + 7) / 8};
  unsigned e = ext_bits(prefix_bits);
  uintptr_t l = root->pr_top;
  while (!is_leaf(l) && node_of(l)->pn_bit < e) {
    patricia_node_t *br = node_of(l);
    l = br->pn_child[bit_of(k, br->pn_bit)];
  }
  patricia_node_t *first = leftmost(l);
  return same_prefix(k, key_of(root, first), e) ? first : nullptr;
}

extern "C" patricia_node_t *patricia_subtree_next(const patricia_root_t *root,
                                                  const patricia_node_t *node,
                                                  unsigned prefix_bits) {
  if (node == nullptr)
    return nullptr;
  patricia_node_t *next = patricia_find_next(root, node);
  if (next == nullptr)
    return nullptr;
  Key a = key_of(root, node);
  if (a.len * 8 < prefix_bits)
    return nullptr;
  return same_prefix(a, key_of(root, next), ext_bits(prefix_bits)) ? next : nullptr;
}

extern "C" int patricia_node_in_tree(const patricia_node_t *node) {
  return node != nullptr && (node->pn_flags & kInTree) ? 1 : 0;
}

extern "C" int patricia_is_empty(const patricia_root_t *root) {
  return root == nullptr || root->pr_top == 0;
}

extern "C" const uint8_t *patricia_key(const patricia_root_t *root, const patricia_node_t *node,
                                       unsigned *lenp) {
  Key k = key_of(root, node);
  if (lenp != nullptr)
    *lenp = k.len;
  return k.p;
}
