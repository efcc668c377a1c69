// Trees checked against std::map on long random sequences: exact lookups,
// key order, prefix ranges, duplicates, delete and re-add; for variable,
// fixed and by-pointer keys, in a database file and in process memory.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbm.h"
#include "test_util.h"

// Indexes built by this process, and lookups of this thread that its indexes
// answered from the position after the last answer (patricia.cpp; for the
// tests).
namespace tavix::storage {
unsigned long patricia_index_builds();
unsigned long patricia_index_follows();
} // namespace tavix::storage

namespace {

enum class Layout { Variable, Fixed4, ByPointer };
enum class Memory { File, Arena };

struct Param {
  Layout layout;
  Memory memory;
};

class TreeVsMap : public tavix::storage_test::DbDir, public ::testing::WithParamInterface<Param> {
protected:
  void SetUp() override {
    DbDir::SetUp();
    if (GetParam().memory == Memory::File) {
      db_ = create("t.db", 64, 0x40000);
      ASSERT_NE(db_, nullptr) << dbm_last_error();
      root_ = dbm_header(db_);
    } else {
      root_ = &process_root_; // a root outside the window: links are plain addresses
    }
    switch (GetParam().layout) {
    case Layout::Variable:
      dbm_patricia_root_init(root_, 0, 1, 0);
      break;
    case Layout::Fixed4:
      dbm_patricia_root_init(root_, 0, 4, 0);
      break;
    case Layout::ByPointer:
      dbm_patricia_root_init(root_, 1, 64, 0);
      break;
    }
  }
  void TearDown() override {
    for (auto &[k, n] : model_)
      release(n);
    for (void *n : spare_)
      release(n);
    if (db_ != nullptr) {
      EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
      dbm_close(db_);
    }
    DbDir::TearDown();
  }

  std::string random_key(std::mt19937 &rng) {
    static const uint8_t alphabet[] = {0x00, 0x01, 0x61, 0x80, 0xff};
    size_t len = GetParam().layout == Layout::Fixed4 ? 4 : 1 + rng() % 5;
    std::string k;
    for (size_t i = 0; i < len; i++)
      k.push_back(static_cast<char>(alphabet[rng() % 5]));
    return k;
  }

  // A record: the 12-byte node, then the key (or a based pointer to it).
  void *make(const std::string &k) {
    void *dbp = GetParam().memory == Memory::File ? db_ : nullptr;
    auto *rec = static_cast<uint8_t *>(dbm_malloc(dbp, 12 + (k.size() > 4 ? k.size() : 4)));
    if (rec == nullptr)
      return nullptr;
    if (GetParam().layout == Layout::ByPointer) {
      auto *copy = static_cast<uint8_t *>(dbm_malloc(dbp, k.size()));
      memcpy(copy, k.data(), k.size());
      dbm_based_set(rec + 12, copy, DB_OFFSET_NULL);
    } else {
      memcpy(rec + 12, k.data(), k.size());
    }
    dbm_patricia_node_init_length(rec, GetParam().layout == Layout::Fixed4 ? 0 : k.size());
    return rec;
  }
  // Adds k to the tree and the model unless the model has it; *added says
  // whether it did.
  void add_key(const std::string &k, bool *added = nullptr) {
    if (model_.count(k))
      return;
    void *n = make(k);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(dbm_patricia_add(root_, n), 0);
    model_[k] = n;
    if (added != nullptr)
      *added = true;
  }
  void release(void *n) {
    void *dbp = GetParam().memory == Memory::File ? db_ : nullptr;
    if (GetParam().layout == Layout::ByPointer)
      dbm_free(dbp, dbm_based_get(static_cast<uint8_t *>(n) + 12, DB_OFFSET_NULL));
    dbm_free(dbp, n);
  }
  static bool has_prefix(const std::string &k, const std::string &key, unsigned bits) {
    unsigned bytes = bits / 8, rest = bits % 8;
    if (k.size() < bytes + (rest ? 1 : 0))
      return false;
    if (k.compare(0, bytes, key, 0, bytes) != 0)
      return false;
    if (rest == 0)
      return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return ((static_cast<uint8_t>(k[bytes]) ^ static_cast<uint8_t>(key[bytes])) & mask) == 0;
  }
  void check_order() {
    auto it = model_.begin();
    for (void *n = dbm_patricia_find_next(root_, nullptr); n != nullptr;
         n = dbm_patricia_find_next(root_, n), ++it) {
      ASSERT_NE(it, model_.end()) << "tree has more nodes than the model";
      ASSERT_EQ(n, it->second);
    }
    ASSERT_EQ(it, model_.end()) << "tree has fewer nodes than the model";
  }

  dbm_t db_ = nullptr;
  void *root_ = nullptr;
  static dbm_patroot_t process_root_;
  std::map<std::string, void *> model_;
  std::vector<void *> spare_;
};
dbm_patroot_t TreeVsMap::process_root_;

TEST_P(TreeVsMap, AgreesOnLongRandomSequences) {
  std::mt19937 rng(1234 + static_cast<int>(GetParam().layout) * 7 +
                   static_cast<int>(GetParam().memory));
  auto *root = static_cast<dbm_patroot_t *>(root_);
  EXPECT_EQ(root->pr_top, DB_OFFSET_NULL);
  EXPECT_EQ(dbm_patricia_find_next(root_, nullptr), nullptr);
  for (int step = 0; step < 20000; step++) {
    std::string k = random_key(rng);
    int op = rng() % 100;
    auto it = model_.find(k);
    if (op < 45) { // add (a duplicate key is refused and the node stays out)
      void *n = make(k);
      ASSERT_NE(n, nullptr);
      int r = dbm_patricia_add(root_, n);
      if (it == model_.end()) {
        ASSERT_NE(r, 0);
        model_[k] = n;
      } else {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(static_cast<dbm_patnode_t *>(n)->pn_left, DB_OFFSET_NULL);
        ASSERT_EQ(dbm_patricia_delete(root_, n), 0); // not in the tree
        release(n);
      }
    } else if (op < 75) { // delete
      if (it != model_.end()) {
        ASSERT_NE(dbm_patricia_delete(root_, it->second), 0);
        auto *node = static_cast<dbm_patnode_t *>(it->second);
        ASSERT_EQ(node->pn_left, DB_OFFSET_NULL);
        ASSERT_EQ(node->pn_right, DB_OFFSET_NULL);
        ASSERT_EQ(dbm_patricia_delete(root_, it->second), 0);
        if (rng() % 2) {
          ASSERT_NE(dbm_patricia_add(root_, it->second), 0); // re-add the same node
        } else {
          release(it->second);
          model_.erase(it);
        }
      }
    } else if (op < 85) { // exact get
      void *n = dbm_patricia_get(root_, static_cast<unsigned>(k.size()), k.data());
      ASSERT_EQ(n, it == model_.end() ? nullptr : it->second);
    } else if (op < 93) { // next after a key that may or may not be present
      void *probe = make(k);
      auto want = model_.upper_bound(k);
      ASSERT_EQ(dbm_patricia_find_next(root_, probe),
                want == model_.end() ? nullptr : want->second);
      release(probe);
    } else { // prefix range
      unsigned bits = static_cast<unsigned>(rng() % (k.size() * 8 + 1));
      std::vector<void *> want, got;
      for (auto &[mk, n] : model_)
        if (has_prefix(mk, k, bits))
          want.push_back(n);
      for (void *n = dbm_patricia_subtree_match(root_, bits, k.data()); n != nullptr;
           n = dbm_patricia_subtree_next(root_, n, bits, k.data()))
        got.push_back(n);
      ASSERT_EQ(got, want) << "prefix of " << bits << " bits";
    }
    if (step % 1000 == 0)
      check_order();
  }
  check_order();
  // Empty the tree in order, taking the successor first.
  for (void *n = dbm_patricia_find_next(root_, nullptr); n != nullptr;) {
    void *next = dbm_patricia_find_next(root_, n);
    ASSERT_NE(dbm_patricia_delete(root_, n), 0);
    n = next;
  }
  EXPECT_EQ(root->pr_top, DB_OFFSET_NULL);
}

// Ordered walks resume from where the thread's last step left off: they must
// stay right when the walk hops between trees, restarts from another node,
// meets a change between two steps, or goes deeper than a remembered path.
TEST_P(TreeVsMap, WalksStayInOrderAcrossChangesAndOtherTrees) {
  std::mt19937 rng(99);
  auto add = [&](const std::string &k) { add_key(k); };
  for (int i = 0; i < 300; i++)
    add(random_key(rng));
  // A chain of prefixes: a path deeper than a walk remembers.
  if (GetParam().layout == Layout::Variable)
    for (size_t len = 1; len <= 300; len++)
      add(std::string(len, '\x61'));
  // A second tree in the same memory, walked in step with the first.
  dbm_patroot_t other_root;
  void *other = &other_root;
  if (db_ != nullptr)
    other = static_cast<uint8_t *>(dbm_header(db_)) + 16;
  dbm_patricia_root_init(other, 0, 4, 0);
  std::vector<void *> other_nodes;
  for (uint32_t i = 0; i < 50; i++) {
    void *dbp = GetParam().memory == Memory::File ? db_ : nullptr;
    auto *rec = static_cast<uint8_t *>(dbm_malloc(dbp, 16));
    ASSERT_NE(rec, nullptr);
    dbm_patricia_node_init_length(rec, 0);
    uint32_t key = __builtin_bswap32(i * 7);
    memcpy(rec + 12, &key, 4);
    ASSERT_NE(dbm_patricia_add(other, rec), 0);
    other_nodes.push_back(rec);
  }
  void *o = nullptr;
  auto it = model_.begin();
  for (void *n = dbm_patricia_find_next(root_, nullptr); n != nullptr; ++it) {
    ASSERT_NE(it, model_.end());
    ASSERT_EQ(n, it->second);
    o = dbm_patricia_find_next(other, o);
    int op = rng() % 10;
    if (op == 0 && std::next(it) != model_.end()) {
      // Delete the successor and add a key of its own in its place.
      auto victim = std::next(it);
      ASSERT_NE(dbm_patricia_delete(root_, victim->second), 0);
      spare_.push_back(victim->second);
      model_.erase(victim);
      add(random_key(rng));
    } else if (op == 1) {
      // Start again from an earlier node: the walk goes on from there.
      auto back = model_.begin();
      void *m = dbm_patricia_find_next(root_, back->second);
      ASSERT_EQ(m, std::next(back) == model_.end() ? nullptr : std::next(back)->second);
    }
    n = dbm_patricia_find_next(root_, n);
  }
  EXPECT_EQ(it, model_.end());
  for (void *r : other_nodes) {
    ASSERT_NE(dbm_patricia_delete(other, r), 0);
    dbm_free(GetParam().memory == Memory::File ? db_ : nullptr, r);
  }
}

// A large tree read over and over gets an index of its own in the reading
// thread: lookups, prefix ranges and walks must give what the tree gives,
// while it holds and after every change (the index is then stale), also when
// walks restart from any node and run beside lookups in another tree.
TEST_P(TreeVsMap, LargeTreeReadOverAndOverAgreesAcrossChanges) {
  std::mt19937 rng(4321);
  auto big_key = [&] {
    size_t len = GetParam().layout == Layout::Fixed4 ? 4 : 3 + rng() % 3;
    std::string k;
    for (size_t i = 0; i < len; i++)
      k.push_back(static_cast<char>(rng() & 0xff));
    return k;
  };
  std::vector<std::string> keys;
  auto add = [&](const std::string &k) {
    bool added = false;
    add_key(k, &added);
    if (added)
      keys.push_back(k);
  };
  while (model_.size() < 8000)
    add(big_key());
  // The first node with the prefix, from the model.
  auto first_with = [&](const std::string &key, unsigned bits) -> void * {
    for (auto it = model_.lower_bound(key.substr(0, bits / 8)); it != model_.end(); ++it)
      if (has_prefix(it->first, key, bits))
        return it->second;
    return nullptr;
  };
  auto lookups = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      std::string k = keys[rng() % keys.size()];
      bool present = model_.count(k) != 0;
      if (i % 8 == 0) { // a key that is probably absent
        k = big_key();
        present = model_.count(k) != 0;
      }
      SCOPED_TRACE(i);
      void *want = present ? model_[k] : nullptr;
      ASSERT_EQ(dbm_patricia_get(root_, static_cast<unsigned>(k.size()), k.data()), want);
      unsigned bits = static_cast<unsigned>(k.size() * 8);
      if (i % 16 == 1)
        bits -= 8; // a shorter prefix: the first of a range
      ASSERT_EQ(dbm_patricia_subtree_match(root_, bits, k.data()), first_with(k, bits));
    }
  };
  unsigned long builds = tavix::storage::patricia_index_builds();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    lookups(12000);
    for (int walk = 0; walk < 3; walk++) // a walk again goes through the index
      check_order();
    // Steps from nodes the walk does not stand at.
    for (int i = 0; i < 300; i++) {
      auto it = model_.find(keys[rng() % keys.size()]);
      if (it == model_.end())
        continue;
      auto want = std::next(it);
      ASSERT_EQ(dbm_patricia_find_next(root_, it->second),
                want == model_.end() ? nullptr : want->second);
    }
    // A prefix range walked with _next.
    std::string k = keys[rng() % keys.size()];
    std::vector<void *> want, got;
    for (auto &[mk, n] : model_)
      if (has_prefix(mk, k, 8))
        want.push_back(n);
    for (void *n = dbm_patricia_subtree_match(root_, 8, k.data()); n != nullptr;
         n = dbm_patricia_subtree_next(root_, n, 8, k.data()))
      got.push_back(n);
    ASSERT_EQ(got, want);
    // Changes: the next reads must not use what the thread knew before.
    for (int i = 0; i < 50; i++) {
      auto it = model_.find(keys[rng() % keys.size()]);
      if (it != model_.end()) {
        ASSERT_NE(dbm_patricia_delete(root_, it->second), 0);
        spare_.push_back(it->second);
        model_.erase(it);
      }
      add(big_key());
    }
    check_order();
  }
  EXPECT_GE(tavix::storage::patricia_index_builds() - builds, 3u); // once per round at least
}

// Lookups in key order through a large tree's index compare the node after
// the last answer before any hash probe, and walks through the index ask for
// records a batch ahead: both must give what the tree gives when the
// lookups repeat a key, skip absent keys or go backwards, right after the
// node at the next position was deleted and a key added after the last
// answer (the index is then stale), once a new index is built, and when the
// tree changes in the middle of a walk through the index.
TEST_P(TreeVsMap, LargeTreeInKeyOrderAgreesAcrossChanges) {
  using tavix::storage::patricia_index_builds;
  using tavix::storage::patricia_index_follows;
  std::mt19937 rng(8765);
  bool fixed = GetParam().layout == Layout::Fixed4;
  auto add = [&](const std::string &k) { add_key(k); };
  auto four = [](uint32_t v) {
    std::string k(4, '\0');
    for (int i = 0; i < 4; i++)
      k[size_t(i)] = static_cast<char>(v >> (24 - 8 * i));
    return k;
  };
  auto value = [](const std::string &k) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
      v = v << 8 | static_cast<uint8_t>(k[size_t(i)]);
    return v;
  };
  // 4-byte keys (an index hashes the length its lookups ask for); outside
  // Fixed4 some are followed by longer keys that begin with them, as the
  // versions of an element follow it.
  while (model_.size() < 8000) {
    std::string k = four(static_cast<uint32_t>(rng()) & 0xfffffff0u);
    add(k);
    if (!fixed && rng() % 4 == 0)
      add(k + static_cast<char>(rng() & 0xff));
  }
  auto fours = [&] {
    std::vector<std::string> v;
    for (auto &[k, n] : model_)
      if (k.size() == 4)
        v.push_back(k);
    return v;
  };
  // The tree's answers for a 4-byte key, exact and as a prefix.
  auto check = [&](const std::string &k) {
    auto it = model_.find(k);
    ASSERT_EQ(dbm_patricia_get(root_, 4, k.data()), it == model_.end() ? nullptr : it->second);
    auto first = model_.lower_bound(k);
    void *want =
        first != model_.end() && first->first.compare(0, 4, k) == 0 ? first->second : nullptr;
    ASSERT_EQ(dbm_patricia_subtree_match(root_, 32, k.data()), want);
  };
  // Random lookups until the tree has a current index.
  auto build = [&] {
    std::vector<std::string> keys = fours();
    unsigned long builds = patricia_index_builds();
    for (int i = 0; i < 40000 && patricia_index_builds() == builds; i++)
      check(keys[rng() % keys.size()]);
    ASSERT_GT(patricia_index_builds(), builds);
  };
  // Deletes the next 4-byte key after k and adds the one right after k.
  auto change_after = [&](const std::string &k) {
    auto next = model_.upper_bound(k);
    while (next != model_.end() && next->first.size() != 4)
      ++next;
    if (next != model_.end()) {
      ASSERT_NE(dbm_patricia_delete(root_, next->second), 0);
      spare_.push_back(next->second);
      model_.erase(next);
    }
    add(four(value(k) + 1));
  };

  build();
  std::vector<std::string> keys = fours();
  {
    SCOPED_TRACE("key order");
    unsigned long follows = patricia_index_follows();
    for (const std::string &k : keys)
      check(k);
    EXPECT_GT(patricia_index_follows() - follows, keys.size() / 2);
  }
  {
    SCOPED_TRACE("repeats, absent keys between, backwards");
    for (size_t i = 0; i < 2000; i++) {
      check(keys[i]);
      check(keys[i]);
      check(four(value(keys[i]) + 1)); // absent: keys step by 16
    }
    for (size_t i = 2000; i-- > 1000;)
      check(keys[i]);
  }
  {
    SCOPED_TRACE("the next node deleted, a key added after the last answer");
    for (size_t i = 0; i + 1 < keys.size(); i++) {
      SCOPED_TRACE(i);
      check(keys[i]);
      if (i % 1000 != 500)
        continue;
      change_after(keys[i]);
      for (size_t j = i; j < i + 20 && j < keys.size(); j++) { // the index is stale
        check(keys[j]);
        check(four(value(keys[j]) + 1));
      }
      build();
      unsigned long follows = patricia_index_follows();
      for (size_t j = i; j < i + 20 && j < keys.size(); j++) { // a new index
        check(keys[j]);
        check(four(value(keys[j]) + 1));
      }
      EXPECT_GT(patricia_index_follows(), follows);
    }
  }
  {
    SCOPED_TRACE("a change in the middle of a walk through the index");
    for (int walk = 0; walk < 4; walk++) {
      SCOPED_TRACE(walk);
      if (walk == 2)
        build(); // the walks before went through the index a walk builds
      auto it = model_.begin();
      int step = 0;
      for (void *n = dbm_patricia_find_next(root_, nullptr); n != nullptr; ++it, ++step) {
        ASSERT_NE(it, model_.end());
        ASSERT_EQ(n, it->second);
        if (step == 3000 + 100 * walk && it->first.size() == 4)
          change_after(it->first);
        n = dbm_patricia_find_next(root_, n);
      }
      ASSERT_EQ(it, model_.end());
    }
    check_order();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TreeVsMap,
                         ::testing::Values(Param{Layout::Variable, Memory::File},
                                           Param{Layout::Fixed4, Memory::File},
                                           Param{Layout::ByPointer, Memory::File},
                                           Param{Layout::Variable, Memory::Arena},
                                           Param{Layout::Fixed4, Memory::Arena},
                                           Param{Layout::ByPointer, Memory::Arena}));

TEST(Patricia, CallerLayoutsAndEmptyConventions) {
  // An object keyed by 5 bytes 23 bytes past its node, as the child trees do.
  struct Obj {
    dbm_patnode_t node;
    uint8_t pad[23];
    uint8_t key[5];
  };
  static_assert(offsetof(Obj, key) == 35);
  dbm_patroot_t root;
  ASSERT_EQ(dbm_patricia_root_init(&root, 0, 5, 23), 0);
  EXPECT_EQ(dbm_patricia_root_init(&root, 0, DBM_PAT_MAX_KEY + 1, 0), -1);
  EXPECT_EQ(dbm_patricia_root_init(&root, 0, 5, 256), -1);
  ASSERT_EQ(dbm_patricia_root_init(&root, 0, 5, 23), 0);
  auto *objs = static_cast<Obj *>(dbm_calloc(nullptr, 3, sizeof(Obj)));
  ASSERT_NE(objs, nullptr);
  for (int i = 0; i < 3; i++) {
    dbm_patricia_node_init_length(&objs[i].node, 0);
    objs[i].key[4] = static_cast<uint8_t>(3 - i);
    ASSERT_NE(dbm_patricia_add(&root, &objs[i]), 0);
  }
  EXPECT_EQ(dbm_patricia_find_next(&root, nullptr), &objs[2]);
  uint8_t k[5] = {0, 0, 0, 0, 2};
  EXPECT_EQ(dbm_patricia_get(&root, 5, k), &objs[1]);
  // A top node whose links are null counts as empty.
  auto *top = reinterpret_cast<dbm_patnode_t *>(static_cast<uintptr_t>(root.pr_top));
  EXPECT_NE(top->pn_left, DB_OFFSET_NULL);
  EXPECT_NE(top->pn_right, DB_OFFSET_NULL);
  db_offset_t saved = top->pn_right;
  top->pn_right = DB_OFFSET_NULL;
  EXPECT_EQ(dbm_patricia_get(&root, 5, k), nullptr);
  EXPECT_EQ(dbm_patricia_find_next(&root, nullptr), nullptr);
  top->pn_right = saved;
  EXPECT_EQ(dbm_patricia_get(&root, 5, k), &objs[1]);
  dbm_free(nullptr, objs);
  // A node outside 32 bits cannot join a tree whose links are 32-bit.
  static Obj high;
  if (reinterpret_cast<uintptr_t>(&high) >> 32) {
    dbm_patricia_node_init_length(&high.node, 0);
    EXPECT_EQ(dbm_patricia_add(&root, &high), 0);
  }
}

} // namespace
