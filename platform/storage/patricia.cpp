// Patricia trees whose 12-byte nodes the callers embed in their records, in a
// database file or in process memory. The engine never allocates: a tree of n
// keys is n nodes.
//
// Shape. Keys are read as bit strings in which every byte is preceded by a
// "present" bit (1 for a byte of the key, 0 past its end), so a key that is a
// prefix of another differs from it at a present bit and sorts first; byte
// bits are taken from the most significant one. Each node tests one bit
// (pn_bit) and has two links; a link to a node whose bit is not greater than
// the linking node's is an upward link and designates that node's key. The
// top node (root->pr_top) tests no bit (0xFFFF, taken as -1): its left link
// leads to the rest of the tree and its right link points to itself. Every
// key is designated by exactly one upward link, so in-order traversal of the
// upward links gives the keys in order.
//
// Links are based pointers relative to the base of the mapping that holds the
// root (0 for process memory, where links are plain 32-bit addresses). All
// nodes of a tree lie in the mapping of its root.
//
// A tree in a file another process wrote may be damaged: every link and key
// is checked against the file's used size where it is followed (Tree::at,
// Tree::key), and a search or walk that meets a bad one ends as if the key
// were absent. Searches and walks end anyway: a downward link tests a
// greater bit than the node it leaves.
//
// Ordered walks. Each thread keeps a finger: the tree, the node find_next
// last returned and the nodes of the search path down to it at which the
// path went left, with the change count of the mapping (a word of the engine
// header that every add, delete and root initialisation bumps; one
// process-wide counter for trees in process memory). A find_next from that
// node with the count unchanged resumes from the saved turns, as a cursor
// would: amortised one node per step, each link checked with one compare
// against the file's used size saved with the finger. Anything else (another
// node, a change, a link that fails the quick check) searches from the top
// with every check and saves the new path.
//
// Indexes of large trees. A search costs one dependent load per level, about
// log2(n) of them, and below the levels the caches hold each is a miss; a
// walk can ask for its next node only one link ahead. A thread that keeps
// reading one large tree that does not change therefore builds, in its own
// memory, an index of it: the nodes in key order, and a hash table from the
// first L bytes of a key to the first node in key order that begins with
// them (L the length its lookups ask for). A lookup is then one probe and
// the node; lookups in key order compare the node after the last answer first
// and probe nothing; a walk reads the order ahead of itself and asks for the
// nodes it will return, a batch at a time. An index is the tree as it stood
// when it was built: it is used only while the change count and the mapping
// epoch are the ones it was built under, a hit is checked against the node's
// own key, and a key the index does not find is searched for in the tree, so
// nothing is reported absent on the index's word alone. The build walks the
// tree with every check a search makes and gives up on a tree that meets a
// damaged link, holds more nodes than its file could, or gives its keys out
// of order.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage_internal.h"

using namespace tavix::storage;

namespace {

constexpr uint16_t kTopBit = 0xffff;
using Node = dbm_patnode_t;

struct Tree {
  dbm_patroot_t *root;
  uintptr_t base;
  uintptr_t end = 0; // used end of the mapping (0: process memory, unchecked)

  explicit Tree(void *r) : Tree(r, dbm_page_word(r) & ~uintptr_t{1}) {}
  // A tree of the mapping at b, whose page words may not be installed yet
  // (an open finishing a delete).
  Tree(void *r, uintptr_t b) : root(static_cast<dbm_patroot_t *>(r)), base(b) {
    if (base != 0)
      end = base + __atomic_load_n(&reinterpret_cast<EngineHeader *>(base)->eh_file_size,
                                   __ATOMIC_RELAXED);
  }

  static bool null(uint32_t v) { return v == DB_OFFSET_NULL || v == 0; }
  // [a, a + n) lies in the file the tree belongs to (always, in process
  // memory); a link or key that does not is damage, reported once.
  bool fits(uintptr_t a, size_t n) const {
    if (end == 0 || (a >= base && a <= end && n <= end - a))
      return true;
    dbm_damage_report(root, "a tree link that leads outside the file");
    return false;
  }
  // The node a link designates; nullptr for a null link or a damaged one
  // (outside the file, misaligned). Every walk stops at nullptr.
  Node *at(uint32_t v) const {
    if (null(v))
      return nullptr;
    uintptr_t a = base + v;
    if (end != 0 && a % 4 != 0) {
      dbm_damage_report(root, "a misaligned tree link");
      return nullptr;
    }
    if (!fits(a, sizeof(Node)))
      return nullptr;
    return reinterpret_cast<Node *>(a);
  }
  uint32_t off(const Node *n) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n) - base);
  }
  static int eb(const Node *n) { return n->pn_bit == kTopBit ? -1 : n->pn_bit; }
  // Asks for the key of a node a search passes: the node it ends at is one
  // of them (an upward link designates a node of the path), and its key,
  // compared last, often lies on another cache line than its links.
  void prefetch_key(const Node *n) const {
    if (!(root->pr_flags & DBM_PAT_KEY_BY_POINTER))
      __builtin_prefetch(reinterpret_cast<const uint8_t *>(n) + sizeof(Node) + root->pr_key_offset);
  }

  unsigned len(const Node *n) const { return n->pn_length ? n->pn_length : root->pr_key_bytes; }
  // The node's key, nullptr when it is longer than any key or lies outside
  // the file.
  const uint8_t *key(const Node *n) const {
    unsigned l = len(n);
    if (l > DBM_PAT_MAX_KEY)
      return nullptr;
    const uint8_t *field =
        reinterpret_cast<const uint8_t *>(n) + sizeof(Node) + root->pr_key_offset;
    if (!(root->pr_flags & DBM_PAT_KEY_BY_POINTER))
      return fits(reinterpret_cast<uintptr_t>(field), l) ? field : nullptr;
    if (!fits(reinterpret_cast<uintptr_t>(field), sizeof(uint32_t)))
      return nullptr;
    uint32_t v;
    memcpy(&v, field, sizeof(v));
    return fits(base + v, l) ? reinterpret_cast<const uint8_t *>(base + v) : nullptr;
  }
  // The top node, or nullptr for an empty tree (also a top whose links are
  // null, or a damaged one).
  Node *top() const {
    Node *t = at(root->pr_top);
    return t == nullptr || null(t->pn_left) || null(t->pn_right) ? nullptr : t;
  }
};

// Changes of trees in process memory (trees in a mapping count in its
// header); read and bumped atomically.
uint32_t g_memory_changes = 0;

uint32_t *change_word_of(uintptr_t base) {
  return base == 0 ? &g_memory_changes : &reinterpret_cast<EngineHeader *>(base)->eh_tree_changes;
}

void bump_changes(uintptr_t base) {
  __atomic_fetch_add(change_word_of(base), 1, __ATOMIC_RELAXED);
}

inline int kbit(const uint8_t *k, unsigned len, unsigned i) {
  unsigned j = i / 9, r = i % 9;
  if (j >= len)
    return 0;
  if (r == 0)
    return 1;
  return (k[j] >> (8 - r)) & 1;
}

// First bit at which the two keys differ, -1 when equal.
int first_diff(const uint8_t *a, unsigned la, const uint8_t *b, unsigned lb) {
  unsigned n = la < lb ? la : lb;
  for (unsigned j = 0; j < n; j++)
    if (a[j] != b[j])
      return static_cast<int>(9 * j + 1 + (__builtin_clz(static_cast<unsigned>(a[j] ^ b[j])) - 24));
  return la == lb ? -1 : static_cast<int>(9 * n);
}

// Follows left links from the link p -> x down to the first upward link.
Node *leftmost(const Tree &t, Node *p, Node *x) {
  while (x != nullptr && Tree::eb(x) > Tree::eb(p)) {
    p = x;
    x = t.at(x->pn_left);
  }
  return x;
}

// The node designated by the search for key (the only candidate for an equal
// key), nullptr when the search meets a damaged link; with left_turn, also
// the node where the search last went left.
// *levels (when given): the number of nodes the search went down.
Node *search(const Tree &t, Node *top, const uint8_t *key, unsigned len, Node **left_turn,
             int *levels = nullptr) {
  Node *p = top, *x = t.at(top->pn_left);
  Node *turn = nullptr;
  int depth = 0;
  while (x != nullptr && Tree::eb(x) > Tree::eb(p)) {
    p = x;
    depth++;
    t.prefetch_key(p);
    if (kbit(key, len, p->pn_bit)) {
      x = t.at(p->pn_right);
    } else {
      turn = p;
      x = t.at(p->pn_left);
    }
  }
  if (left_turn)
    *left_turn = turn;
  if (levels)
    *levels = depth;
  return x;
}

// The first node whose key is greater than key (strictly), or nullptr.
Node *next_after(const Tree &t, const uint8_t *key, unsigned len) {
  Node *top = t.top();
  if (top == nullptr)
    return nullptr;
  Node *turn = nullptr;
  Node *leaf = search(t, top, key, len, &turn);
  const uint8_t *lkey = leaf != nullptr ? t.key(leaf) : nullptr;
  if (lkey == nullptr)
    return nullptr;
  int d = first_diff(key, len, lkey, t.len(leaf));
  if (d >= 0) {
    // Walk again down to where bit d would branch; the subtree below holds
    // every key sharing key's first d bits.
    Node *p = top, *x = t.at(top->pn_left);
    turn = nullptr;
    while (x != nullptr && Tree::eb(x) > Tree::eb(p) && x->pn_bit < d) {
      p = x;
      if (kbit(key, len, p->pn_bit)) {
        x = t.at(p->pn_right);
      } else {
        turn = p;
        x = t.at(p->pn_left);
      }
    }
    if (x == nullptr)
      return nullptr;
    if (!kbit(key, len, static_cast<unsigned>(d)))
      return leftmost(t, p, x); // key sorts before the whole subtree
  }
  if (turn == nullptr)
    return nullptr;
  return leftmost(t, turn, t.at(turn->pn_right));
}

// ---- Indexes of large trees (see the opening) ----

// Lookups that go down fewer levels than this never count towards an index:
// their tree is small enough for the caches.
constexpr int kIndexDepth = 12;
// A second whole walk of a tree of at least this many nodes, with no change
// between, builds its index.
constexpr uint32_t kIndexWalkSteps = 1024;
// Positions fit 24 bits of a hash entry.
constexpr uint32_t kIndexMaxNodes = (1u << 24) - 1;
// A walk through an index asks for the records it will return in batches of
// this many, one batch ahead of itself: it stays between one and two batches
// ahead. Asked for one or two at each step, the records came late: each
// step's code is long enough that only a few steps' requests were in flight
// at once; a batch puts them all in flight together.
constexpr uint32_t kIndexBatch = 32;
constexpr uint32_t kNoHash = 0xffffffffu;
// How many positions ahead of itself a run of lookups in key order asks for
// the node it will want.
constexpr uint32_t kIndexHintAhead = 4;

// Indexes built in the process; a build's number tells it from the others.
std::atomic<unsigned long> g_index_builds{0};
// Lookups this thread's indexes answered from the position after the last
// answer (for the tests).
__thread unsigned long t_index_follows __attribute__((tls_model("initial-exec"))) = 0;

uint64_t key_hash(const uint8_t *k, unsigned l) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ l;
  for (; l >= 8; k += 8, l -= 8) {
    uint64_t w;
    memcpy(&w, k, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (l != 0) {
    uint64_t w = 0;
    memcpy(&w, k, l);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
  }
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// One tree's index, owned by one thread. A hash entry is the node's offset
// (high 32 bits), 8 bits of the key's hash and the node's position + 1 (low
// 24 bits); 0 is an empty entry.
struct Index {
  const void *root = nullptr;
  uintptr_t base = 0;
  const uint32_t *change_word = nullptr;
  uint32_t changes = 0;
  uint64_t epoch = 0;
  uint64_t gen = 0;      // which build: a finger on an earlier one does not resume
  uint64_t last_use = 0; // the thread's clock, to drop the least used
  uint32_t n = 0;
  uint32_t *order = nullptr; // node offsets in key order
  uint32_t hash_len = kNoHash;
  uint64_t mask = 0;
  uint64_t *slots = nullptr;
  // The position of this thread's last answer from the index, and whether
  // it stood at or just after the answer before it (lookups in key order):
  // while so, a lookup first compares the key at the next position, which
  // it has asked for, and reads no hash slot.
  uint32_t last = 0;
  bool in_order = false;

  // Built for this tree, and nothing changed since (the epoch first: the
  // change word lies in a mapping that may be gone).
  bool current(const void *r) const {
    return r == root && map_epoch.load(std::memory_order_relaxed) == epoch &&
           __atomic_load_n(change_word, __ATOMIC_RELAXED) == changes;
  }
  Node *node(uint32_t i) const { return reinterpret_cast<Node *>(base + order[i]); }
  void drop() {
    free(order);
    free(slots);
    order = nullptr;
    slots = nullptr;
    root = nullptr;
    n = 0;
    hash_len = kNoHash;
    last = 0;
    in_order = false;
  }
  bool lookup(const Tree &t, const uint8_t *key, unsigned l, uint32_t *pos, Node **out);
  bool follows(const Tree &t, const uint8_t *key, unsigned l, uint32_t *pos, Node **out) const;
  // The first node in key order whose key begins with the l bytes at key, and
  // its position; false when the table holds none (or has no table for l).
  bool find(const Tree &t, const uint8_t *key, unsigned l, uint32_t *pos, Node **out) const {
    if (slots == nullptr || l != hash_len)
      return false;
    uint64_t h = key_hash(key, l);
    uint64_t tag = h >> 56;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t e = slots[i];
      if (e == 0)
        return false;
      if (((e >> 24) & 0xff) != tag)
        continue;
      Node *x = reinterpret_cast<Node *>(base + (e >> 32));
      const uint8_t *k = t.len(x) >= l ? t.key(x) : nullptr;
      if (k != nullptr && memcmp(k, key, l) == 0) {
        *pos = static_cast<uint32_t>(e & 0xffffff) - 1;
        *out = x;
        return true;
      }
    }
  }
};

// The index's answer for a lookup of the l bytes at key (as Index::find),
// trying the positions of a lookup in key order first.
inline bool Index::lookup(const Tree &t, const uint8_t *key, unsigned l, uint32_t *pos,
                          Node **out) {
  if (slots == nullptr || l != hash_len)
    return false;
  if (in_order && follows(t, key, l, pos, out)) {
    last = *pos;
    t_index_follows++;
  } else {
    if (!find(t, key, l, pos, out))
      return false;
    in_order = *pos == last || *pos == last + 1;
    last = *pos;
    if (!in_order)
      return true;
  }
  // The lookups go in key order: ask for the node a few lookups on, and for
  // its key.
  if (last + kIndexHintAhead < n) {
    Node *x = node(last + kIndexHintAhead);
    __builtin_prefetch(x);
    t.prefetch_key(x);
  }
  return true;
}

// The first node whose key begins with the l bytes at key, when it stands
// at the next position after the last answer or at that one; false else
// (and on a damaged key: the hash table decides).
[[gnu::noinline]] bool Index::follows(const Tree &t, const uint8_t *key, unsigned l, uint32_t *pos,
                                      Node **out) const {
  for (uint32_t c = last + 1, tries = 0; tries < 2; c = last, tries++) {
    if (c >= n)
      continue;
    Node *x = node(c);
    if (t.len(x) < l)
      continue;
    const uint8_t *k = t.key(x);
    if (k == nullptr)
      return false;
    if (memcmp(k, key, l) != 0)
      continue;
    // The first in key order with these bytes: the node before lacks them.
    if (c > 0) {
      Node *p = node(c - 1);
      if (t.len(p) >= l) {
        const uint8_t *pk = t.key(p);
        if (pk == nullptr || memcmp(pk, key, l) == 0)
          return false;
      }
    }
    *pos = c;
    *out = x;
    return true;
  }
  return false;
}

// Keys in tree order: a before b.
bool key_less(const uint8_t *a, unsigned la, const uint8_t *b, unsigned lb) {
  int c = memcmp(a, b, la < lb ? la : lb);
  return c < 0 || (c == 0 && la < lb);
}

// Builds ix for the tree (hash_len: the key length of its hash table, or
// kNoHash for the order alone). False, with ix empty, when the tree is
// damaged, too large or memory runs out.
bool index_build(Index *ix, const Tree &t, Node *top, uint32_t hash_len) {
  ix->drop();
  const uint32_t *change_word = change_word_of(t.base);
  uint32_t changes = __atomic_load_n(change_word, __ATOMIC_RELAXED);
  uint64_t epoch = map_epoch.load(std::memory_order_relaxed);
  uint64_t most = kIndexMaxNodes;
  if (t.end != 0)
    most = std::min<uint64_t>(most, (t.end - t.base) / sizeof(Node));
  uint32_t cap = 1024;
  auto *order = static_cast<uint32_t *>(malloc(cap * sizeof(uint32_t)));
  if (order == nullptr)
    return false;
  uint32_t n = 0;
  bool sound = true;
  // In-order walk: the turns not yet gone right, the deepest last.
  Node *stack[256];
  int sp = 0;
  Node *p = top;
  uint32_t v = top->pn_left;
  for (;;) {
    Node *x = t.at(v);
    while (x != nullptr && Tree::eb(x) > Tree::eb(p)) {
      if (sp == 256) {
        x = nullptr; // deeper than any tree worth an index
        break;
      }
      stack[sp++] = x;
      p = x;
      x = t.at(x->pn_left);
    }
    if (x == nullptr) {
      sound = false;
      break;
    }
    if (n == cap) {
      if (cap >= most) {
        sound = false; // more upward links than the file holds nodes
        break;
      }
      uint32_t bigger = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cap} * 2, most));
      auto *o = static_cast<uint32_t *>(realloc(order, bigger * sizeof(uint32_t)));
      if (o == nullptr) {
        sound = false;
        break;
      }
      order = o;
      cap = bigger;
    }
    order[n++] = t.off(x);
    if (sp == 0)
      break;
    p = stack[--sp];
    v = p->pn_right;
  }
  uint64_t size = 0;
  uint64_t *slots = nullptr;
  if (sound && hash_len != kNoHash) {
    size = 16;
    while (size < uint64_t{n} * 2)
      size *= 2;
    slots = static_cast<uint64_t *>(calloc(size, sizeof(uint64_t)));
    sound = slots != nullptr;
  }
  // The keys, in order and each greater than the one before (else the walk
  // went through a damaged tree), and the first node of each hashed prefix.
  const uint8_t *prev = nullptr;
  unsigned prev_len = 0;
  for (uint32_t i = 0; sound && i < n; i++) {
    Node *x = reinterpret_cast<Node *>(t.base + order[i]);
    const uint8_t *k = t.key(x);
    unsigned l = t.len(x);
    if (k == nullptr || (prev != nullptr && !key_less(prev, prev_len, k, l))) {
      if (k != nullptr)
        dbm_damage_report(t.root, "tree keys out of order");
      sound = false;
      break;
    }
    if (slots != nullptr && l >= hash_len &&
        (prev == nullptr || prev_len < hash_len || memcmp(prev, k, hash_len) != 0)) {
      uint64_t h = key_hash(k, hash_len);
      uint64_t j = h & (size - 1);
      while (slots[j] != 0)
        j = (j + 1) & (size - 1);
      slots[j] = (uint64_t{order[i]} << 32) | ((h >> 56) << 24) | (i + 1);
    }
    prev = k;
    prev_len = l;
  }
  if (!sound) {
    free(order);
    free(slots);
    return false;
  }
  ix->root = t.root;
  ix->base = t.base;
  ix->change_word = change_word;
  ix->changes = changes;
  ix->epoch = epoch;
  ix->gen = g_index_builds.fetch_add(1, std::memory_order_relaxed) + 1;
  ix->n = n;
  ix->order = order;
  ix->hash_len = slots != nullptr ? hash_len : kNoHash;
  ix->mask = size - 1;
  ix->slots = slots;
  return true;
}

// Where find_next stands in this thread: the node it last returned and the
// nodes on the search path down to it at which the path went left (their
// right sides are still to be walked, the deepest first). Everything a step
// checks is kept here, so that a step from the finger reads nothing but the
// tree's nodes and two words: the change count and the mapping epoch.
struct Finger {
  static constexpr int kMaxDepth = 256;
  const void *root = nullptr;
  uintptr_t base = 0;
  const uint32_t *change_word = nullptr; // the count the finger was made under
  uint32_t changes = 0;
  uint64_t epoch = 0; // mappings made or undone in the process since
  // A link v is followed without further checks when (v - 1) < limit and
  // (v & align) == 0: inside the file's used part and aligned (for trees in
  // process memory only null fails). Anything else takes the slow path.
  uint32_t limit = 0;
  uint32_t align = 0;
  const Node *node = nullptr;
  // Standing in an index (ix not null): at position pos of build ix_gen.
  const Index *ix = nullptr;
  uint64_t ix_gen = 0;
  uint32_t pos = 0;
  uint32_t asked = 0; // positions before this one have been asked for
  int depth = 0;
  Node *turns[kMaxDepth];

  // The finger stands at n of this tree and nothing changed since (the
  // epoch first: the change word lies in a mapping that may be gone).
  bool resumes(const void *r, const void *n) const {
    return n == node && r == root && n != nullptr &&
           map_epoch.load(std::memory_order_relaxed) == epoch &&
           __atomic_load_n(change_word, __ATOMIC_RELAXED) == changes;
  }
  void forget() {
    root = nullptr;
    node = nullptr;
    ix = nullptr;
  }
  // Stands at position i of the index (which is current).
  void set_index(const Index *x, uint32_t i) {
    root = x->root;
    base = x->base;
    change_word = x->change_word;
    changes = x->changes;
    epoch = x->epoch;
    ix = x;
    ix_gen = x->gen;
    pos = i;
    asked = i;
    node = x->node(i);
  }
  // Asks for the records of the next batch of positions not yet asked for.
  // The caller reads each record, which goes on past the node: its first
  // two lines.
  [[gnu::noinline]] void ask_ahead() {
    uint32_t from = std::max(asked, pos);
    uint32_t to = std::min(from + kIndexBatch, ix->n);
    for (uint32_t i = from; i < to; i++) {
      const char *a = reinterpret_cast<const char *>(ix->node(i));
      __builtin_prefetch(a);
      __builtin_prefetch(a + 64);
    }
    asked = to;
  }
  // The node after the finger's own in its index (*out: nullptr at the end);
  // false when the index was rebuilt since (the caller searches instead).
  bool index_step(Node **out) {
    if (ix->gen != ix_gen) {
      forget();
      return false;
    }
    if (++pos >= ix->n) {
      forget();
      *out = nullptr;
      return true;
    }
    if (asked < pos + kIndexBatch)
      ask_ahead();
    node = ix->node(pos);
    *out = const_cast<Node *>(node);
    return true;
  }
  void set(const Tree &t, const Node *n) {
    ix = nullptr;
    root = t.root;
    base = t.base;
    change_word = change_word_of(t.base);
    changes = __atomic_load_n(change_word, __ATOMIC_RELAXED);
    epoch = map_epoch.load(std::memory_order_relaxed);
    if (t.end != 0) {
      uint64_t used = t.end - t.base;
      limit = used > sizeof(Node)
                  ? static_cast<uint32_t>(std::min<uint64_t>(used - sizeof(Node), 0xfffffffeu))
                  : 0;
      align = 3;
    } else {
      limit = 0xfffffffeu;
      align = 0;
    }
    node = n;
  }
  // Follows left links from p down to the first upward link, pushing every
  // node passed (the walk goes right there later, so its right side is asked
  // for at once). nullptr at a link that fails the quick check, or when the
  // path is deeper than the finger holds: the caller searches instead.
  Node *descend(Node *p, uint32_t v) {
    for (;;) {
      if (__builtin_expect((v - 1) >= limit || (v & align) != 0, 0))
        return nullptr;
      Node *x = reinterpret_cast<Node *>(base + v);
      if (Tree::eb(x) <= Tree::eb(p))
        return x;
      if (depth == kMaxDepth)
        return nullptr;
      turns[depth++] = x;
      __builtin_prefetch(reinterpret_cast<const void *>(base + x->pn_right));
      p = x;
      v = x->pn_left;
    }
  }
  // The node after the finger's own (*out: nullptr at the end of the tree);
  // false when the caller must search instead.
  bool step(Node **out) {
    if (depth == 0) {
      forget();
      *out = nullptr;
      return true;
    }
    Node *turn = turns[--depth];
    Node *x = descend(turn, turn->pn_right);
    if (x == nullptr) {
      forget();
      return false;
    }
    node = x;
    *out = x;
    // The next step starts at the right side of the deepest turn left,
    // asked for when that turn was saved. Nothing below it is asked for
    // here: its address is in that node, and reading it would wait for the
    // load the prefetch started.
    return true;
  }
  // Starts at the first node of the tree; nullptr when the caller must
  // search instead.
  Node *first(const Tree &t, Node *top) {
    set(t, nullptr);
    depth = 0;
    Node *x = descend(top, top->pn_left);
    if (x == nullptr)
      forget();
    node = x;
    return x;
  }
  // Stands at n (in the tree) after a search: the left turns of the search
  // path of n's key from the top.
  void record(const Tree &t, Node *top, Node *n) {
    const uint8_t *key = t.key(n);
    unsigned len = t.len(n);
    depth = 0;
    Node *p = top, *x = t.at(top->pn_left);
    while (key != nullptr && x != nullptr && Tree::eb(x) > Tree::eb(p)) {
      p = x;
      bool l = !kbit(key, len, p->pn_bit);
      if (l) {
        if (depth == kMaxDepth) {
          forget();
          return;
        }
        turns[depth++] = p;
      }
      x = t.at(l ? p->pn_left : p->pn_right);
    }
    if (x != n) {
      forget();
      return;
    }
    set(t, n);
  }
};

// A (tree, key length) whose deep lookups are being counted towards an
// index, under one change count.
struct Candidate {
  const void *root = nullptr;
  uint32_t len = 0;
  uint32_t changes = 0;
  uint64_t epoch = 0;
  uint32_t count = 0;
  uint64_t levels = 0; // summed over the lookups counted
};

// What a thread keeps of its reads: the finger, up to two indexes (at most a
// few MB each: 4 bytes of order and at most 16 of hash table per node) and
// the lookups and the walk counted towards one.
struct Reads {
  Finger finger;
  Index ix[2];
  Candidate cand[4];
  unsigned next_cand = 0;
  uint64_t clock = 0;
  // The walk under way: its tree, the count and epoch it began under, the
  // steps taken since.
  const void *walk_root = nullptr;
  uint32_t walk_changes = 0;
  uint64_t walk_epoch = 0;
  uint32_t walk_steps = 0;

  ~Reads() {
    for (Index &x : ix)
      x.drop();
  }
  // The tree's index while it is current. Stale ones (of any tree: a closed
  // file's stays stale) are dropped on the way.
  Index *index_of(const void *root) {
    Index *found = nullptr;
    for (Index &x : ix) {
      if (x.root == nullptr)
        continue;
      if (!x.current(x.root))
        x.drop();
      else if (x.root == root)
        found = &x;
    }
    if (found != nullptr)
      found->last_use = ++clock;
    return found;
  }
  // Builds the tree's index in place of its old one or of the one used
  // least recently.
  Index *build(const Tree &t, Node *top, uint32_t hash_len) {
    Index *x = &ix[0];
    for (Index &y : ix)
      if (y.root == t.root || (x->root != t.root && y.last_use < x->last_use))
        x = &y;
    if (!index_build(x, t, top, hash_len))
      return nullptr;
    x->last_use = ++clock;
    return x;
  }
  // A lookup of len key bytes went down levels nodes: counted, and once
  // the tree has had about n/8 such lookups (2^(levels - 4), n about
  // 2^(levels - 1)) without a change, its index is built: the build reads
  // each node about twice, roughly what those lookups cost, so a tree read
  // once costs at most twice what it did and one read again costs less.
  void note_lookup(const Tree &t, Node *top, uint32_t len, int levels) {
    if (levels < kIndexDepth)
      return;
    if (Index *x = index_of(t.root); x != nullptr && x->hash_len == len)
      return; // a key the index lacks is absent: a build would change nothing
    uint32_t changes = __atomic_load_n(change_word_of(t.base), __ATOMIC_RELAXED);
    uint64_t epoch = map_epoch.load(std::memory_order_relaxed);
    Candidate *c = nullptr;
    for (Candidate &k : cand)
      if (k.root == t.root && k.len == len)
        c = &k;
    if (c == nullptr)
      c = &cand[next_cand++ % 4];
    if (c->root != t.root || c->len != len || c->changes != changes || c->epoch != epoch)
      *c = Candidate{t.root, len, changes, epoch, 0, 0};
    c->count++;
    c->levels += static_cast<uint64_t>(levels);
    uint64_t average = c->levels / c->count;
    if (c->count < (1u << std::min<uint64_t>(average - 4, 20)))
      return;
    c->count = 0; // a build that fails waits as long again
    c->levels = 0;
    build(t, top, len);
  }
  // A walk of the tree starts: after a whole walk of a large tree that has
  // not changed since, its index (when it has none) is built and the walk
  // goes through it.
  Index *note_walk(const Tree &t, Node *top) {
    Index *x = index_of(t.root);
    uint32_t changes = __atomic_load_n(change_word_of(t.base), __ATOMIC_RELAXED);
    uint64_t epoch = map_epoch.load(std::memory_order_relaxed);
    if (x == nullptr && walk_root == t.root && walk_changes == changes && walk_epoch == epoch &&
        walk_steps >= kIndexWalkSteps)
      x = build(t, top, kNoHash);
    walk_root = t.root;
    walk_changes = changes;
    walk_epoch = epoch;
    walk_steps = 0;
    return x;
  }
};

// The position of n in the index, when its hash table finds it (the nodes
// sharing n's hashed prefix are few: the versions of one key); false else.
bool index_position(const Index &ix, const Tree &t, Node *n, uint32_t *pos) {
  const uint8_t *k = t.key(n);
  Node *first;
  if (k == nullptr || ix.hash_len == kNoHash || t.len(n) < ix.hash_len ||
      !ix.find(t, k, ix.hash_len, pos, &first))
    return false;
  uint32_t want = t.off(n);
  for (uint32_t i = *pos; i < ix.n && i < *pos + 64; i++)
    if (ix.order[i] == want) {
      *pos = i;
      return true;
    }
  return false;
}

// This thread's reads, made at its first read and freed when the thread
// ends. Reached through a pointer in the initial TLS block: one load, where
// a thread_local object of a shared library costs a call per access.
__thread Reads *t_reads __attribute__((tls_model("initial-exec"))) = nullptr;
pthread_key_t g_reads_key;
pthread_once_t g_reads_once = PTHREAD_ONCE_INIT;

void reads_free(void *r) {
  delete static_cast<Reads *>(r);
}

[[gnu::noinline]] Reads *reads_make() {
  pthread_once(&g_reads_once, [] { pthread_key_create(&g_reads_key, reads_free); });
  auto *r = new (std::nothrow) Reads;
  if (r != nullptr && pthread_setspecific(g_reads_key, r) != 0) {
    delete r;
    return nullptr;
  }
  t_reads = r;
  return r;
}

inline Reads *reads() {
  Reads *r = t_reads;
  return __builtin_expect(r != nullptr, 1) ? r : reads_make();
}

bool writable_tree(const Tree &t, const void *node) {
  if (t.base != 0) {
    Mapping *m = owner_of(t.root);
    if (m != nullptr && m->readonly) {
      errno = EROFS;
      return false;
    }
  }
  if (node != nullptr) {
    uintptr_t a = reinterpret_cast<uintptr_t>(node);
    if ((dbm_page_word(node) & ~uintptr_t{1}) != t.base || a < t.base ||
        a - t.base >= 0xffffffffu) {
      errno = EINVAL; // the node is not reachable from the root's mapping
      return false;
    }
  }
  return true;
}

// Expanded end of a prefix of the given number of ordinary bits.
unsigned prefix_end(unsigned prefix_bits) {
  unsigned bytes = prefix_bits / 8, rest = prefix_bits % 8;
  return 9 * bytes + (rest ? 1 + rest : 0);
}

bool has_prefix(const Tree &t, const Node *n, unsigned prefix_bits, const uint8_t *key) {
  unsigned bytes = prefix_bits / 8, rest = prefix_bits % 8;
  unsigned need = bytes + (rest ? 1 : 0);
  if (t.len(n) < need)
    return false;
  const uint8_t *k = t.key(n);
  if (k == nullptr || memcmp(k, key, bytes) != 0)
    return false;
  if (rest == 0)
    return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((k[bytes] ^ key[bytes]) & mask) == 0;
}

// find_next when the finger cannot step: a search from the top with every
// check, which leaves the finger at the node it returns. Kept out of line so
// that a step from the finger saves no registers it does not use.
[[gnu::noinline]] void *find_next_searched(void *root, void *node, Reads *r) {
  Tree t(root);
  Node *top = t.top();
  Finger *f = r != nullptr ? &r->finger : nullptr;
  if (top == nullptr) {
    if (f != nullptr)
      f->forget();
    return nullptr;
  }
  if (node == nullptr) {
    Index *ix = r != nullptr ? r->note_walk(t, top) : nullptr;
    if (ix != nullptr && ix->n != 0) {
      f->set_index(ix, 0);
      return ix->node(0);
    }
    Node *first = f != nullptr ? f->first(t, top) : nullptr;
    return first != nullptr ? first : leftmost(t, top, t.at(top->pn_left));
  }
  auto *n = static_cast<Node *>(node);
  if (r != nullptr) {
    uint32_t pos;
    Index *ix = r->index_of(root);
    if (ix != nullptr && index_position(*ix, t, n, &pos)) {
      f->set_index(ix, pos);
      Node *next;
      f->index_step(&next);
      return next;
    }
  }
  const uint8_t *key = t.key(n);
  Node *next = key != nullptr ? next_after(t, key, t.len(n)) : nullptr;
  if (f != nullptr) {
    if (next != nullptr)
      f->record(t, top, next);
    else
      f->forget();
  }
  return next;
}

// ---- Deletes a kill may cut short ----
//
// A delete takes node n out of its tree in writes another process sees
// apart. Let q be the node whose upward link designates n (the last node the
// search for n's key passes) and s q's other link. Then:
//   1. the link down to q takes s: q is no longer a branch point, and its key
//      stays designated by the upward link that designated it;
//   2-4. q takes n's bit and both links (a right link to itself when n is the
//      top): q is still reached only as a key, so no search reads them;
//   5. the link down to n designates q, which takes n's place;
//   6. n's links are cleared, the mark of a node in no tree.
// When q is n, step 5 alone (the link down to n takes s) takes n out; when n
// is the last key, the root's top word is cleared. Searches and walks find
// every other key after every step, but between 1 and 5 n is a branch point
// whose key no link designates and q is reached only as a key: a later delete
// of q finds no link down to it, and a caller that then frees q leaves the
// tree linked to a freed block. So a delete in a file is recorded in the
// engine header before its first write (the root, n, q and the change count,
// which every tree change bumps) and cleared after its last, and a record a
// killed process left is finished by the next writable open, before its
// caller sees the file, or by the next add or delete in that file. The
// finisher reads the state off the tree, not off the record: the search for
// n's key from the top meets
//   - n and q on the way down: nothing is written yet (or step 1 only, when s
//     was q itself, which writes nothing): the delete runs again whole;
//   - n and not q: step 1 is done: steps 2-6 are made again from n's links;
//   - not n: step 5 is done: n's links are cleared.
// Every write of a branch moves the tree to a later branch or to the end, so
// a finisher killed half-way is finished by the next one. A record whose
// change count is not the file's was left behind by a build that does not
// know it and then changed a tree: it is dropped, and the tree is left to
// the open's check (dbm_patricia_check). Trees in process memory keep no
// record and pass no fault point.

inline EngineHeader *header_at(uintptr_t base) {
  return reinterpret_cast<EngineHeader *>(base);
}

inline void fault_point(const Tree &t, const char *point) {
  if (t.base != 0 && dbm_fault_hook != nullptr)
    dbm_fault_hook(point);
}

void record_delete(const Tree &t, const Node *n, const Node *q) {
  EngineHeader *h = header_at(t.base);
  h->eh_tree_delete[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t.root) - t.base);
  h->eh_tree_delete[2] = t.off(n);
  h->eh_tree_delete[3] = t.off(q);
  h->eh_tree_delete[4] = __atomic_load_n(&h->eh_tree_changes, __ATOMIC_RELAXED);
  __atomic_store_n(&h->eh_tree_delete[0], kTreeDeleteMark, __ATOMIC_RELEASE); // the words first
  fault_point(t, "tree.del.record");
}

void clear_delete(uintptr_t base) {
  __atomic_store_n(&header_at(base)->eh_tree_delete[0], 0u, __ATOMIC_RELEASE);
}

// Steps 2-5: q takes n's bit, links and place (nlink, the link down to n).
void take_place(const Tree &t, Node *n, Node *q, uint32_t *nlink) {
  bool top = nlink == &t.root->pr_top;
  q->pn_bit = n->pn_bit;
  fault_point(t, "tree.del.bit");
  q->pn_left = n->pn_left;
  fault_point(t, "tree.del.left");
  q->pn_right = top ? t.off(q) : n->pn_right;
  fault_point(t, "tree.del.right");
  *nlink = t.off(q);
  fault_point(t, "tree.del.nlink");
}

// Step 6, and the record cleared.
void unlink_node(const Tree &t, Node *n) {
  n->pn_left = DB_OFFSET_NULL;
  fault_point(t, "tree.del.nleft");
  n->pn_right = DB_OFFSET_NULL;
  if (t.base != 0) {
    fault_point(t, "tree.del.node");
    clear_delete(t.base);
  }
}

// Takes n out of the tree whose top is top (see above). 0 with errno
// ENOENT when n is not in it, EILSEQ when the tree is damaged on n's path.
int delete_node(const Tree &t, Node *top, Node *n) {
  bump_changes(t.base);
  if (top == n && t.at(top->pn_left) == top) {
    // The last key: the tree empties.
    if (t.base != 0)
      record_delete(t, n, n);
    t.root->pr_top = DB_OFFSET_NULL;
    fault_point(t, "tree.del.nlink");
    unlink_node(t, n);
    return 1;
  }
  const uint8_t *key = t.key(n);
  unsigned len = t.len(n);
  if (key == nullptr) {
    errno = EILSEQ;
    return 0;
  }
  uint32_t *nlink = top == n ? &t.root->pr_top : nullptr; // link down to n
  uint32_t *plink = &t.root->pr_top;                      // link down to p
  Node *p = top;
  uint32_t *link = &top->pn_left;
  Node *x = t.at(*link);
  while (x != nullptr && Tree::eb(x) > Tree::eb(p)) {
    if (x == n)
      nlink = link;
    plink = link;
    p = x;
    link = kbit(key, len, p->pn_bit) ? &p->pn_right : &p->pn_left;
    x = t.at(*link);
  }
  if (x != n || nlink == nullptr) {
    // Another key's node, or n reached only as a key: a tree a delete cut
    // short by a build that kept no record, or a damaged one.
    errno = x == nullptr || x == n ? EILSEQ : ENOENT;
    return 0;
  }
  // p holds the upward link to n; its other link s replaces p where p hangs,
  // and p takes n's place.
  Node *q = p;
  uint32_t s = (link == &q->pn_right) ? q->pn_left : q->pn_right;
  if (t.base != 0)
    record_delete(t, n, q);
  if (q == n) {
    *nlink = s;
    fault_point(t, "tree.del.nlink");
  } else {
    *plink = s;
    fault_point(t, "tree.del.plink");
    take_place(t, n, q, nlink);
  }
  unlink_node(t, n);
  return 1;
}

// Node x is one of t's: the search for its key from the top meets it.
bool found_in(const Tree &t, const Node *x) {
  const uint8_t *k = t.key(x);
  Node *tp = t.top();
  return k != nullptr && tp != nullptr && search(t, tp, k, t.len(x), nullptr) == x;
}

// n is no longer reached from t's top, as a record says: q has taken its
// place (q is found in t and has n's bit and links), or n was its own upward link's
// holder (q == n), its other link now hanging where it hung, or the tree's
// last key (the top word cleared). Each of n's links still set then names
// n itself or a node of t. Anything else is a node of another tree (or of
// none), which the delete never touched.
bool gone_from(const Tree &t, const Node *n, const Node *q) {
  if (q != n) {
    // q took n's bit and links (its right link its own when it became the
    // top); n's links are cleared left first.
    auto same = [](uint32_t nl, uint32_t ql) { return Tree::null(nl) || nl == ql; };
    return found_in(t, q) && q->pn_bit == n->pn_bit && same(n->pn_left, q->pn_left) &&
           (same(n->pn_right, q->pn_right) || q->pn_right == t.off(q));
  }
  auto ours = [&](uint32_t l) {
    if (Tree::null(l))
      return true;
    const Node *x = t.at(l);
    return x == n || (x != nullptr && found_in(t, x));
  };
  bool last = t.at(n->pn_left) == n && (Tree::null(n->pn_right) || t.at(n->pn_right) == n);
  if (last)
    return Tree::null(t.root->pr_top);
  return ours(n->pn_left) && ours(n->pn_right);
}

// patricia_finish_delete when a record is pending.
[[gnu::noinline]] int finish_delete(uintptr_t base,
                                    bool (*held)(void *ctx, uint32_t off, uint32_t n) = nullptr,
                                    void *ctx = nullptr) {
  EngineHeader *h = header_at(base);
  uint32_t mark = __atomic_load_n(&h->eh_tree_delete[0], __ATOMIC_ACQUIRE);
  uint32_t root = h->eh_tree_delete[1], noff = h->eh_tree_delete[2], qoff = h->eh_tree_delete[3];
  uint32_t used = __atomic_load_n(&h->eh_file_size, __ATOMIC_RELAXED);
  auto inside = [used](uint32_t off, uint32_t size) {
    return off % 4 == 0 && off >= sizeof(EngineHeader) && off <= used && size <= used - off;
  };
  if (mark != kTreeDeleteMark || !inside(root, sizeof(dbm_patroot_t)) ||
      !inside(noff, sizeof(Node)) || !inside(qoff, sizeof(Node)) ||
      h->eh_tree_delete[4] != __atomic_load_n(&h->eh_tree_changes, __ATOMIC_RELAXED)) {
    clear_delete(base);
    return -1;
  }
  Tree t(reinterpret_cast<void *>(base + root), base);
  auto *n = reinterpret_cast<Node *>(base + noff);
  auto *q = reinterpret_cast<Node *>(base + qoff);
  const uint8_t *key = t.key(n);
  unsigned len = t.len(n);
  if (key == nullptr || len == 0) {
    clear_delete(base);
    return -1;
  }
  // An open checks the record against the file before anything is written
  // through it: the root lies in the header's user area or in a block in
  // use, and so do n and q (a record a build that frees blocks without
  // knowing it left names a freed block).
  if (held != nullptr && ((root + sizeof(dbm_patroot_t) > h->eh_heap_start &&
                           !held(ctx, root, sizeof(dbm_patroot_t))) ||
                          !held(ctx, noff, sizeof(Node)) || !held(ctx, qoff, sizeof(Node)))) {
    clear_delete(base);
    return -1;
  }
  // The search for n's key from the root's top word: is n still hanging
  // (and where), and is q still a branch point on the way.
  uint32_t *nlink = nullptr;
  bool q_down = false;
  Node *top = t.at(t.root->pr_top);
  if (top != nullptr) {
    if (top == n)
      nlink = &t.root->pr_top;
    q_down = top == q;
    Node *p = top;
    Node *x = t.at(top->pn_left);
    uint32_t *link = &top->pn_left;
    while (x != nullptr && Tree::eb(x) > Tree::eb(p)) {
      if (x == n)
        nlink = link;
      q_down = q_down || x == q;
      p = x;
      link = kbit(key, len, p->pn_bit) ? &p->pn_right : &p->pn_left;
      x = t.at(*link);
    }
  }
  if (nlink != nullptr && (q == n || q_down)) {
    // Nothing written yet: the delete again, whole. Its own record replaces
    // this one (with the change count it bumps), this one cleared first: a
    // kill in between leaves the tree as it was and no record.
    clear_delete(base);
    Node *tp = t.top();
    return tp != nullptr && delete_node(t, tp, n) ? 1 : -1;
  }
  if (nlink != nullptr) {
    // q was taken out as a branch point: it must still be found as a key
    // before it takes n's place.
    const uint8_t *qkey = t.key(q);
    Node *tp = t.top();
    if (qkey == nullptr || tp == nullptr || search(t, tp, qkey, t.len(q), nullptr) != q) {
      clear_delete(base);
      return -1;
    }
    take_place(t, n, q, nlink);
  }
  if (nlink == nullptr && held != nullptr && !gone_from(t, n, q)) {
    clear_delete(base);
    return -1;
  }
  unlink_node(t, n);
  // The change count moves once the record is gone: a finisher killed
  // before leaves the record matching the count for the next one.
  bump_changes(base);
  return 1;
}

// A record is pending in the file of tree t (see above).
inline bool delete_pending(const Tree &t) {
  return t.base != 0 &&
         __atomic_load_n(&header_at(t.base)->eh_tree_delete[0], __ATOMIC_RELAXED) != 0;
}

// ---- Checking a tree (dbm_patricia_check) ----

// What a check met each node as, by its offset: open addressing, grown
// when half full.
class NodeMarks {
public:
  static constexpr uint8_t kBranch = 1, kKey = 2, kOnPath = 4;
  // The marks of the node at off (off != 0), 0 when first met.
  uint8_t &at(uint32_t off) {
    if (2 * (used_ + 1) > slots_.size())
      grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(off) & mask;; i = (i + 1) & mask) {
      if (slots_[i].off == off)
        return slots_[i].marks;
      if (slots_[i].off == 0) {
        used_++;
        slots_[i].off = off;
        return slots_[i].marks;
      }
    }
  }
  template <class F> void each(F f) const {
    for (const Slot &s : slots_)
      if (s.off != 0)
        f(s.off, s.marks);
  }

private:
  struct Slot {
    uint32_t off = 0;
    uint8_t marks = 0;
  };
  static size_t hash(uint32_t off) { return (off * 0x9e3779b1u) >> 4; }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    used_ = 0;
    for (const Slot &s : old)
      if (s.off != 0)
        at(s.off) = s.marks;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The check's walk: in key order through the downward links, every node met
// once as a branch point and once as a key. nullptr when sound, else what is
// wrong, with the node at *where.
const char *check_tree(const Tree &t, int (*accept)(void *, void *), void *arg, size_t *count,
                       const Node **where) {
  *count = 0;
  *where = nullptr;
  if (Tree::null(t.root->pr_top))
    return nullptr;
  Node *top = t.at(t.root->pr_top);
  if (top == nullptr)
    return "the top link leads outside the file";
  *where = top;
  if (top->pn_bit != kTopBit || t.at(top->pn_right) != top || Tree::null(top->pn_left))
    return "the top node is not one";
  if (accept != nullptr && !accept(top, arg))
    return "a link leads to a node that is no member";
  NodeMarks marks;
  marks.at(t.off(top)) = NodeMarks::kBranch | NodeMarks::kOnPath;
  struct Frame {
    Node *x;
    int side; // the next link to follow: 0 left, 1 right, 2 none
  };
  std::vector<Frame> path{{top, 0}};
  const uint8_t *prev = nullptr;
  unsigned prev_len = 0;
  // The branch point between the key met last and the next one: the node
  // whose right link the walk followed last (the next key is the first of
  // that subtree, the last one met the last of its left).
  const Node *between = nullptr;
  size_t branches = 1, keys = 0;
  while (!path.empty()) {
    Frame &f = path.back();
    Node *p = f.x;
    // The top's right link is its own and designates nothing.
    if (f.side == 2 || (p == top && f.side == 1)) {
      marks.at(t.off(p)) &= static_cast<uint8_t>(~NodeMarks::kOnPath);
      path.pop_back();
      continue;
    }
    if (f.side == 1)
      between = p;
    uint32_t v = f.side++ == 0 ? p->pn_left : p->pn_right;
    Node *y = t.at(v);
    *where = p;
    if (y == nullptr)
      return "a link is null or leads outside the file";
    *where = y;
    uint8_t &m = marks.at(t.off(y));
    if (Tree::eb(y) > Tree::eb(p)) {
      // Bits grow down the tree; a node met twice this way would let a walk
      // go round (or through a subtree twice).
      if (m & NodeMarks::kBranch)
        return "a node is a branch point twice";
      if (accept != nullptr && !accept(y, arg))
        return "a link leads to a node that is no member";
      m = NodeMarks::kBranch | NodeMarks::kOnPath;
      branches++;
      path.push_back({y, 0});
      continue;
    }
    if (!(m & NodeMarks::kOnPath))
      return "an upward link designates a node off its path";
    if (m & NodeMarks::kKey)
      return "a key is designated twice";
    m |= NodeMarks::kKey;
    keys++;
    const uint8_t *k = t.key(y);
    unsigned l = t.len(y);
    if (k == nullptr || l == 0)
      return "a key lies outside the file";
    if (prev != nullptr && !key_less(prev, prev_len, k, l))
      return "keys are out of order";
    if (search(t, top, k, l, nullptr) != y)
      return "a key its own search does not find";
    // Neighbours in key order first differ at the bit of the branch point
    // between them. A key damaged in a bit no node on its path tests still
    // finds itself and may still sort between its neighbours, yet it no
    // longer shares its subtree's prefix: the next add beside it would
    // branch above the subtree and leave keys out of order.
    if (prev != nullptr &&
        (between == nullptr || first_diff(prev, prev_len, k, l) != int(between->pn_bit)))
      return "a key is not the one its path in the tree implies";
    prev = k;
    prev_len = l;
  }
  if (keys != branches) {
    const char *why = "a branch point's key is designated by no link";
    marks.each([&](uint32_t off, uint8_t m) {
      if ((m & NodeMarks::kBranch) && !(m & NodeMarks::kKey))
        *where = t.at(off);
    });
    return why;
  }
  *count = keys;
  *where = nullptr;
  return nullptr;
}

} // namespace

unsigned long tavix::storage::patricia_index_builds() {
  return g_index_builds.load(std::memory_order_relaxed);
}

int tavix::storage::patricia_finish_delete(uintptr_t base,
                                           bool (*held)(void *ctx, uint32_t off, uint32_t n),
                                           void *ctx) {
  if (!patricia_delete_pending(base))
    return 0;
  return finish_delete(base, held, ctx);
}

bool tavix::storage::patricia_delete_pending(uintptr_t base) {
  return __atomic_load_n(&header_at(base)->eh_tree_delete[0], __ATOMIC_ACQUIRE) != 0;
}

namespace tavix::storage {
// Lookups of the calling thread that its indexes answered without a probe,
// from the position after the last answer (for the tests).
unsigned long patricia_index_follows() {
  return t_index_follows;
}
} // namespace tavix::storage

extern "C" {

int dbm_patricia_root_init(void *root, int key_by_pointer, unsigned key_bytes,
                           unsigned key_offset) {
  if (root == nullptr || key_bytes > DBM_PAT_MAX_KEY || key_offset > 255) {
    errno = EINVAL;
    return -1;
  }
  auto *r = static_cast<dbm_patroot_t *>(root);
  r->pr_top = DB_OFFSET_NULL;
  r->pr_key_bytes = static_cast<uint16_t>(key_bytes);
  r->pr_key_offset = static_cast<uint8_t>(key_offset);
  r->pr_flags = key_by_pointer ? DBM_PAT_KEY_BY_POINTER : 0;
  bump_changes(Tree(root).base);
  return 0;
}

void dbm_patricia_node_init_length(void *node, unsigned key_length) {
  auto *n = static_cast<Node *>(node);
  n->pn_length = static_cast<uint16_t>(key_length > DBM_PAT_MAX_KEY ? 0xffff : key_length);
  n->pn_bit = 0;
  n->pn_left = DB_OFFSET_NULL;
  n->pn_right = DB_OFFSET_NULL;
}

int dbm_patricia_add(void *root, void *node) {
  if (root == nullptr || node == nullptr)
    return 0;
  Tree t(root);
  auto *n = static_cast<Node *>(node);
  unsigned len = t.len(n);
  if (len == 0 || len > DBM_PAT_MAX_KEY || !writable_tree(t, n)) {
    if (len == 0 || len > DBM_PAT_MAX_KEY)
      errno = EINVAL;
    return 0;
  }
  const uint8_t *key = t.key(n);
  if (key == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (delete_pending(t))
    finish_delete(t.base); // a writer killed in a delete of this file
  bump_changes(t.base);
  Node *top = t.top();
  if (top == nullptr) {
    n->pn_bit = kTopBit;
    n->pn_left = n->pn_right = t.off(n);
    t.root->pr_top = t.off(n);
    return 1;
  }
  Node *leaf = search(t, top, key, len, nullptr);
  const uint8_t *lkey = leaf != nullptr ? t.key(leaf) : nullptr;
  if (lkey == nullptr) {
    errno = EINVAL; // a damaged tree is not extended
    return 0;
  }
  int d = first_diff(key, len, lkey, t.len(leaf));
  if (d < 0) {
    errno = EEXIST;
    return 0;
  }
  Node *p = top;
  uint32_t *link = &top->pn_left;
  Node *x = t.at(*link);
  while (x != nullptr && Tree::eb(x) > Tree::eb(p) && x->pn_bit < d) {
    p = x;
    link = kbit(key, len, p->pn_bit) ? &p->pn_right : &p->pn_left;
    x = t.at(*link);
  }
  if (x == nullptr) {
    errno = EINVAL;
    return 0;
  }
  n->pn_bit = static_cast<uint16_t>(d);
  if (kbit(key, len, static_cast<unsigned>(d))) {
    n->pn_right = t.off(n);
    n->pn_left = *link;
  } else {
    n->pn_left = t.off(n);
    n->pn_right = *link;
  }
  *link = t.off(n);
  return 1;
}

int dbm_patricia_delete(void *root, void *node) {
  if (root == nullptr || node == nullptr) {
    errno = EINVAL;
    return 0;
  }
  Tree t(root);
  auto *n = static_cast<Node *>(node);
  if (!writable_tree(t, n))
    return 0;
  if (delete_pending(t))
    finish_delete(t.base); // a writer killed in a delete of this file
  Node *top = t.top();
  if (top == nullptr || Tree::null(n->pn_left) || Tree::null(n->pn_right)) {
    errno = ENOENT;
    return 0;
  }
  return delete_node(t, top, n);
}

void *dbm_patricia_get(void *root, unsigned key_bytes, const void *key) {
  if (root == nullptr || key == nullptr)
    return nullptr;
  Tree t(root);
  Node *top = t.top();
  if (top == nullptr)
    return nullptr;
  auto *k = static_cast<const uint8_t *>(key);
  Reads *r = reads();
  if (r != nullptr) {
    // The index answers a key it holds (the first key with these bytes
    // first is the key itself when present); anything else is searched.
    uint32_t pos;
    Node *x;
    Index *ix = r->index_of(root);
    if (ix != nullptr && ix->lookup(t, k, key_bytes, &pos, &x) && t.len(x) == key_bytes)
      return x;
  }
  int levels = 0;
  Node *leaf = search(t, top, k, key_bytes, nullptr, &levels);
  if (r != nullptr && levels >= kIndexDepth)
    r->note_lookup(t, top, key_bytes, levels);
  if (leaf == nullptr || t.len(leaf) != key_bytes)
    return nullptr;
  const uint8_t *lkey = t.key(leaf);
  if (lkey == nullptr || memcmp(lkey, k, key_bytes) != 0)
    return nullptr;
  return leaf;
}

int dbm_patricia_member(void *root, void *node) {
  if (root == nullptr || node == nullptr)
    return 0;
  Tree t(root);
  auto *n = static_cast<Node *>(node);
  unsigned len = t.len(n);
  const uint8_t *key = t.key(n);
  if (len == 0 || key == nullptr)
    return 0;
  return dbm_patricia_get(root, len, key) == node;
}

void *dbm_patricia_find_next(void *root, void *node) {
  if (root == nullptr)
    return nullptr;
  Reads *r = reads();
  if (r != nullptr && r->finger.resumes(root, node)) {
    Finger *f = &r->finger;
    Node *next;
    r->walk_steps++;
    if (f->ix != nullptr ? f->index_step(&next) : f->step(&next))
      return next;
  }
  return find_next_searched(root, node, r);
}

void *dbm_patricia_subtree_match(void *root, unsigned prefix_bits, const void *key) {
  if (root == nullptr || (key == nullptr && prefix_bits != 0))
    return nullptr;
  Tree t(root);
  Node *top = t.top();
  if (top == nullptr)
    return nullptr;
  auto *k = static_cast<const uint8_t *>(key);
  bool whole_bytes = prefix_bits % 8 == 0 && prefix_bits != 0;
  Reads *r = whole_bytes ? reads() : nullptr;
  if (r != nullptr) {
    uint32_t pos;
    Node *x;
    Index *ix = r->index_of(root);
    if (ix != nullptr && ix->lookup(t, k, prefix_bits / 8, &pos, &x))
      return x;
  }
  unsigned end = prefix_end(prefix_bits);
  unsigned klen = (prefix_bits + 7) / 8;
  int levels = 0;
  Node *p = top, *x = t.at(top->pn_left);
  while (x != nullptr && Tree::eb(x) > Tree::eb(p) && x->pn_bit < end) {
    p = x;
    levels++;
    t.prefetch_key(p);
    x = t.at(kbit(k, klen, p->pn_bit) ? p->pn_right : p->pn_left);
  }
  if (r != nullptr && levels >= kIndexDepth)
    r->note_lookup(t, top, prefix_bits / 8, levels);
  Node *first = leftmost(t, p, x);
  return first != nullptr && has_prefix(t, first, prefix_bits, k) ? first : nullptr;
}

int dbm_patricia_check(void *root, int (*accept)(void *node, void *arg), void *arg, size_t *count) {
  if (root == nullptr) {
    set_error(EINVAL, "dbm_patricia_check: no root");
    return -1;
  }
  Tree t(root);
  size_t n = 0;
  const Node *where = nullptr;
  const char *why;
  try {
    why = check_tree(t, accept, arg, &n, &where);
  } catch (const std::bad_alloc &) {
    set_error(ENOMEM, "key tree at %#lx: out of memory for its check",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root) - t.base));
    return -1;
  }
  if (why != nullptr) {
    set_error(EILSEQ, "key tree at offset %#lx: %s (node at offset %#lx)",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root) - t.base), why,
              where != nullptr ? static_cast<unsigned long>(t.off(where)) : 0ul);
    return -1;
  }
  if (count != nullptr)
    *count = n;
  return 0;
}

void *dbm_patricia_subtree_next(void *root, void *node, unsigned prefix_bits, const void *key) {
  if (node == nullptr)
    return dbm_patricia_subtree_match(root, prefix_bits, key);
  auto *next = static_cast<Node *>(dbm_patricia_find_next(root, node));
  if (next == nullptr)
    return nullptr;
  Tree t(root);
  return has_prefix(t, next, prefix_bits, static_cast<const uint8_t *>(key)) ? next : nullptr;
}

} // extern "C"
