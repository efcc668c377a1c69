// Patricia trees checked against std::map under random adds, deletes and
// lookups, with keys drawn from a tiny alphabet so that shared prefixes and
// keys that begin other keys are common; plus fixed-length prefix matching
// and keys reached through a pointer.
#include "patricia.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Test record: the node, then up to 8 key bytes right behind it, where the first test's root, set
// up with a zero offset, finds them.
struct Rec {
  patricia_node_t node;
  uint8_t key[8];
};

// Reads a node's key back through the tree, with its length, so embedded zero bytes survive and
// the result compares directly with the std::map keys.
std::string key_str(const patricia_root_t &root, const patricia_node_t *n) {
  unsigned len = 0;
  const uint8_t *k = patricia_key(&root, n, &len);
  return std::string(reinterpret_cast<const char *>(k), len);
}

// Keys of the map that begin with the first bits of prefix.
std::vector<std::string> with_prefix(const std::map<std::string, Rec *> &m, const std::string &p,
                                     unsigned bits) {
  // Bits are compared most significant first: bit b is bit 7 - b % 8 of byte b / 8, so bits = 9
  // checks all of byte 0 and the top bit of byte 1. Output follows std::map order, which compares
  // bytes as unsigned and puts a key before longer keys it begins.
  std::vector<std::string> out;
  for (const auto &[k, r] : m) {
    if (k.size() * 8 < bits)
      continue;
    bool ok = true;
    for (unsigned b = 0; b < bits && ok; b++) {
      unsigned i = b / 8, s = 7 - b % 8;
      ok = ((static_cast<uint8_t>(k[i]) >> s) & 1) == ((static_cast<uint8_t>(p[i]) >> s) & 1);
    }
    if (ok)
      out.push_back(k);
  }
  return out;
}

TEST(Patricia, MatchesStdMapUnderRandomOperations) {
  std::mt19937 rng(12345);
  // Five symbols and lengths 1 to 5 give 5 + 25 + 125 + 625 + 3125 = 3905 possible keys, so over
  // 20000 steps many adds repeat a key and many deletes find one.
  const uint8_t alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  auto random_key = [&] {
    std::string k(1 + rng() % 5, '\0');
    for (auto &c : k)
      c = static_cast<char>(alphabet[rng() % 5]);
    return k;
  };
  patricia_root_t root;
  // Keys of up to 8 bytes, stored in the record at offset 0 from the node's end.
  patricia_root_init(&root, 0, 8, 0);
  std::map<std::string, Rec *> model;
  // The pool keeps every linked record alive until the test ends; a record deleted from the tree
  // stays allocated here.
  std::vector<std::unique_ptr<Rec>> pool;

  for (int step = 0; step < 20000; step++) {
    std::string k = random_key();
    switch (rng() % 4) {
    case 0:
    case 1: { // add
      auto r = std::make_unique<Rec>();
      std::memcpy(r->key, k.data(), k.size());
      patricia_node_init_length(&r->node, static_cast<unsigned>(k.size()));
      int added = patricia_add(&root, &r->node);
      // 1 means linked; an existing key gives 0, and the unlinked record is freed when r goes out
      // of scope.
      ASSERT_EQ(added, model.count(k) ? 0 : 1) << "step " << step;
      if (added) {
        model[k] = r.get();
        EXPECT_EQ(patricia_add(&root, &r->node), 0) << "added twice";
        pool.push_back(std::move(r));
      }
      break;
    }
    case 2: { // delete
      auto it = model.find(k);
      if (it == model.end()) {
        Rec stray;
        std::memcpy(stray.key, k.data(), k.size());
        patricia_node_init_length(&stray.node, static_cast<unsigned>(k.size()));
        EXPECT_EQ(patricia_delete(&root, &stray.node), 0);
      } else {
        ASSERT_EQ(patricia_delete(&root, &it->second->node), 1) << "step " << step;
        EXPECT_FALSE(patricia_node_in_tree(&it->second->node));
        model.erase(it);
      }
      break;
    }
    default: { // lookups
      patricia_node_t *n = patricia_get(&root, static_cast<unsigned>(k.size()), k.data());
      auto it = model.find(k);
      ASSERT_EQ(n, it == model.end() ? nullptr : &it->second->node) << "step " << step;
      // Prefix length from 0, which matches every key, up to the whole key.
      unsigned bits = rng() % (static_cast<unsigned>(k.size()) * 8 + 1);
      auto want = with_prefix(model, k, bits);
      std::vector<std::string> got;
      for (patricia_node_t *m = patricia_subtree_match(&root, bits, k.data()); m != nullptr;
           m = patricia_subtree_next(&root, m, bits))
        got.push_back(key_str(root, m));
      ASSERT_EQ(got, want) << "prefix " << bits << " bits, step " << step;
    }
    }
    // Every 500 steps and at the last one, a full in-order walk must list exactly the model's keys
    // in the model's order.
    if (step % 500 == 0 || step == 19999) {
      std::vector<std::string> walk;
      for (patricia_node_t *n = patricia_find_next(&root, nullptr); n != nullptr;
           n = patricia_find_next(&root, n)) {
        ASSERT_TRUE(patricia_node_in_tree(n));
        walk.push_back(key_str(root, n));
      }
      std::vector<std::string> want;
      for (const auto &[key, r] : model)
        want.push_back(key);
      ASSERT_EQ(walk, want) << "step " << step;
      ASSERT_EQ(patricia_is_empty(&root), model.empty());
    }
  }
  // Empty the tree completely in random order.
  std::vector<Rec *> left;
  for (const auto &[k, r] : model)
    left.push_back(r);
  std::shuffle(left.begin(), left.end(), rng);
  for (Rec *r : left)
    ASSERT_EQ(patricia_delete(&root, &r->node), 1);
  EXPECT_TRUE(patricia_is_empty(&root));
  EXPECT_EQ(patricia_find_next(&root, nullptr), nullptr);
}

struct Route {
  patricia_node_t node;
  // Padding between node and address makes the key offset nonzero.
  uint32_t pad;
  uint8_t addr[4];
};

TEST(Patricia, FixedLengthKeysAndPrefixes) {
  patricia_root_t root;
  // The key offset is counted from the end of the node, not from the start of the record.
  patricia_root_init(&root, 0, 4, offsetof(Route, addr) - sizeof(patricia_node_t));
  const uint8_t addrs[][4] = {
      {10, 0, 0, 1}, {10, 0, 1, 1}, {10, 1, 0, 0}, {192, 168, 1, 1}, {10, 0, 0, 2}};
  Route r[5];
  for (int i = 0; i < 5; i++) {
    std::memcpy(r[i].addr, addrs[i], 4);
    // Length 0: the key is the tree's fixed 4 bytes, so the 4-byte get below finds it and a 3-byte
    // get does not.
    patricia_node_init_length(&r[i].node, 0);
    ASSERT_EQ(patricia_add(&root, &r[i].node), 1);
  }
  const uint8_t net10[4] = {10, 0, 0, 0};
  struct Case {
    unsigned bits;
    int count;
  } cases[] = {{8, 4}, {16, 3}, {24, 2}, {32, 0}, {0, 5}, {1, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    int n = 0;
    for (patricia_node_t *m = patricia_subtree_match(&root, c.bits, net10); m != nullptr;
         m = patricia_subtree_next(&root, m, c.bits))
      n++;
    EXPECT_EQ(n, c.count);
  }
  const uint8_t k[4] = {10, 0, 0, 2};
  EXPECT_EQ(patricia_get(&root, 4, k), &r[4].node);
  EXPECT_EQ(patricia_get(&root, 3, k), nullptr);
  // Order: 10.0.0.1, 10.0.0.2, 10.0.1.1, 10.1.0.0, 192.168.1.1
  const int order[] = {0, 4, 1, 2, 3};
  patricia_node_t *n = nullptr;
  for (int i : order) {
    n = patricia_find_next(&root, n);
    ASSERT_EQ(n, &r[i].node);
  }
  EXPECT_EQ(patricia_find_next(&root, n), nullptr);
  // A key longer than the tree's is refused.
  Route big;
  patricia_node_init_length(&big.node, 5);
  EXPECT_EQ(patricia_add(&root, &big.node), 0);
}

TEST(Patricia, KeysThroughAPointer) {
  struct Named {
    patricia_node_t node;
    const char *name;
  };
  patricia_root_t root;
  // Keys read through the pointer in each record, up to 32 bytes.
  patricia_root_init(&root, 1, 32, 0);
  const char *names[] = {"member", "member-range", "to", "m"};
  Named e[4];
  for (int i = 0; i < 4; i++) {
    e[i].name = names[i];
    // Lengths count the terminating NUL, so lookups pass 7 and 13, and a 6-byte "member" matches
    // nothing.
    patricia_node_init_length(&e[i].node, static_cast<unsigned>(std::strlen(names[i]) + 1));
    ASSERT_EQ(patricia_add(&root, &e[i].node), 1);
  }
  EXPECT_EQ(patricia_get(&root, 7, "member"), &e[0].node);
  EXPECT_EQ(patricia_get(&root, 13, "member-range"), &e[1].node);
  EXPECT_EQ(patricia_get(&root, 6, "member"), nullptr);
  // "m" with its NUL comes first: its second byte, 0, sorts below the 'e' of the other keys that
  // start with m.
  EXPECT_EQ(patricia_find_next(&root, nullptr), &e[3].node);
}

} // namespace
