// Index tables: the documented corner cases, and a million random operations
// checked against std::map with every block accounted for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "itable.h"

namespace {

// Counts live blocks and can fail the n-th allocation.
struct Arena {
  std::set<void *> live;
  // Counts every allocation attempt, the refused one included, so fail_at = 2 refuses only the
  // third call and later calls succeed again; the default of -1 never matches because the count
  // starts at 0.
  long allocs = 0;
  long fail_at = -1;
  // Set when release receives a pointer that is not live, such as a second release of the same
  // block.
  bool bad_free = false;

  static void *alloc(void *arg, size_t n) {
    auto *a = static_cast<Arena *>(arg);
    if (a->allocs++ == a->fail_at)
      return nullptr;
    void *p = std::malloc(n);
    // Filling new blocks with 0x5A makes a table that assumes zeroed memory show stray entries or
    // wrong counts.
    std::memset(p, 0x5A, n); // the table must clear what it allocates
    a->live.insert(p);
    return p;
  }
  static void release(void *arg, void *p) {
    auto *a = static_cast<Arena *>(arg);
    if (!a->live.erase(p))
      a->bad_free = true;
    std::free(p);
  }
};

// Maps v to v * 16 + 16, so every value is non-null and distinct per v; P(0) is 16, which keeps an
// entry at index 0 apart from the nullptr that lookup returns for a missing index.
void *P(uintptr_t v) {
  return reinterpret_cast<void *>(v * 16 + 16);
}

TEST(Itable32, NewTableAcceptsTheLastIndexAndFindsNothingElse) {
  itable32_t *t = itable32_create();
  ASSERT_NE(t, nullptr);
  uint32_t last = 0xFFFFFFFF, other = 17;
  EXPECT_EQ(itable32_lookup(t, &other), nullptr);
  EXPECT_EQ(itable32_insert(t, P(1), &last), ITABLE_OK);
  EXPECT_EQ(itable32_lookup(t, &last), P(1));
  EXPECT_EQ(itable32_lookup(t, &other), nullptr);
  EXPECT_EQ(itable32_lookup(nullptr, &other), nullptr);
  // destroy returns how many entries were still stored, here the single one at 0xFFFFFFFF.
  EXPECT_EQ(itable32_destroy(t), 1u);
}

TEST(Itable32, LimitsFollowTheHighHalf) {
  Arena a;
  itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
  uint32_t i70001 = 70001, i70000 = 70000, low = 5;
  EXPECT_EQ(itable32_insert(t, P(0), &low), ITABLE_OK);
  // For the 32-bit table the limit is the highest accepted index: 70000 is stored below, while
  // 70001 gets ITABLE_ELIMIT and leaves no entry.
  itable32_set_limit(t, 70000);
  EXPECT_EQ(itable32_insert(t, P(1), &i70001), ITABLE_ELIMIT);
  EXPECT_EQ(itable32_lookup(t, &i70001), nullptr);
  EXPECT_EQ(itable32_insert(t, P(2), &i70000), ITABLE_OK);
  uint16_t h1 = 1, h3 = 3;
  auto *sub1 = static_cast<itable16_t *>(itable16_lookup(t->it32_top, &h1));
  ASSERT_NE(sub1, nullptr);
  // 70000 = 65536 + 4464, so high half 1 may hold low halves 0..4464, and its sub-table limit is
  // one past that, 4465.
  EXPECT_EQ(sub1->it16_limit, 4465u); // low halves up to 4464
  // A later limit restores the old high half and limits an existing one.
  uint32_t i3 = (3u << 16) | 7;
  itable32_set_limit(t, 0xFFFFFFFF);
  ASSERT_EQ(itable32_insert(t, P(3), &i3), ITABLE_OK);
  // 200000 = 3 * 65536 + 3392, so high half 3 is capped at 3393 while high half 1, now below the
  // top high half, gets the full 65536.
  itable32_set_limit(t, 200000);
  EXPECT_EQ(sub1->it16_limit, 65536u);
  auto *sub3 = static_cast<itable16_t *>(itable16_lookup(t->it32_top, &h3));
  ASSERT_NE(sub3, nullptr);
  EXPECT_EQ(sub3->it16_limit, 3393u);
  // A limit of 0 changes nothing.
  itable32_set_limit(t, 0);
  // The 32-bit table keeps the limit value as given, not a per-half count.
  EXPECT_EQ(t->it32_limit, 200000u);
  itable32_set_limit(nullptr, 5);
  // A sub-table created later gets its limit at creation.
  itable32_remove(t, &i3);
  EXPECT_EQ(itable16_lookup(t->it32_top, &h3), nullptr);
  uint32_t i3b = (3u << 16) | 1;
  ASSERT_EQ(itable32_insert(t, P(4), &i3b), ITABLE_OK);
  sub3 = static_cast<itable16_t *>(itable16_lookup(t->it32_top, &h3));
  EXPECT_EQ(sub3->it16_limit, 3393u);
  // Remaining entries: 5, 70000 and i3b.
  EXPECT_EQ(itable32_destroy(t), 3u);
  EXPECT_TRUE(a.live.empty());
  EXPECT_FALSE(a.bad_free);
}

TEST(Itable32, RemovingTheLastEntryOfASubTableDestroysIt) {
  Arena a;
  itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
  // Three entries in three different high halves (0, 2 and 5), so each gets its own sub-table.
  uint32_t i1 = 10, i2 = (2u << 16) | 9, i3 = (5u << 16) | 1;
  for (uint32_t *i : {&i1, &i2, &i3})
    ASSERT_EQ(itable32_insert(t, P(*i), i), ITABLE_OK);
  const size_t with_three = a.live.size();
  itable32_remove(t, &i2);
  EXPECT_EQ(itable32_lookup(t, &i2), nullptr);
  EXPECT_LT(a.live.size(), with_three);
  uint32_t at = 0;
  // The walk from 10 skips high half 2, whose sub-table was just removed, and lands on i3.
  EXPECT_EQ(itable32_getnext(t, &i1, &at), P(i3));
  EXPECT_EQ(at, i3);
  // Removing the highest entry lowers the high-water mark to one past the next highest.
  itable32_remove(t, &i3);
  // With i2 and i3 gone the highest entry is 10, so the mark drops to 11; add then hands out that
  // index.
  EXPECT_EQ(t->it32_next, 11u);
  uint32_t got = 0;
  ASSERT_EQ(itable32_add(t, P(99), &got), ITABLE_OK);
  EXPECT_EQ(got, 11u);
  EXPECT_EQ(itable32_destroy(t), 2u);
  EXPECT_TRUE(a.live.empty());
}

TEST(Itable32, GetnextWalksAcrossSubTableBorders) {
  itable32_t *t = itable32_create();
  // 65535 ends the first sub-table and 65536 starts the next; inserting in descending order shows
  // that the walk follows index order, not insertion order.
  uint32_t a = 65535, b = 65536, c = 0x12345678;
  for (uint32_t *i : {&c, &b, &a})
    ASSERT_EQ(itable32_insert(t, P(*i), i), ITABLE_OK);
  uint32_t at = 0;
  // A null start walks from the beginning and yields the lowest stored index.
  EXPECT_EQ(itable32_getnext(t, nullptr, &at), P(a));
  EXPECT_EQ(at, a);
  // The same variable serves as start and output; getnext returns the first entry strictly above
  // the start.
  EXPECT_EQ(itable32_getnext(t, &at, &at), P(b));
  EXPECT_EQ(at, b);
  EXPECT_EQ(itable32_getnext(t, &at, &at), P(c));
  EXPECT_EQ(at, c);
  EXPECT_EQ(itable32_getnext(t, &at, &at), nullptr);
  EXPECT_EQ(itable32_getnext(t, &at, nullptr), nullptr);
  EXPECT_EQ(itable32_destroy(t), 3u);
}

TEST(Itable32, DestroyReleasesEveryBlock) {
  Arena a;
  itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
  uint32_t idx[] = {1, 4096 * 3 + 7, 0xFFFF0000};
  for (uint32_t &i : idx)
    ASSERT_EQ(itable32_insert(t, P(i), &i), ITABLE_OK);
  EXPECT_EQ(itable32_destroy(t), 3u);
  EXPECT_TRUE(a.live.empty());
  EXPECT_FALSE(a.bad_free);
}

TEST(Itable32, ReplaceSwapsOnlyInsideTheUsedRange) {
  Arena a;
  itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
  // With 100 as the only entry the mark is 101: 70 is an empty slot below it, 200 lies past it and
  // 1 << 20 is in high half 16, which has no sub-table.
  uint32_t i = 100, hole = 70, beyond = 200, other_half = 1u << 20;
  ASSERT_EQ(itable32_insert(t, P(1), &i), ITABLE_OK);
  EXPECT_EQ(itable32_replace(t, &i, P(2)), P(1));
  EXPECT_EQ(itable32_lookup(t, &i), P(2));
  EXPECT_EQ(itable32_replace(t, &i, P(2)), P(2));
  EXPECT_EQ(itable32_replace(t, &hole, P(3)), nullptr); // empty slot below the mark: stored
  EXPECT_EQ(itable32_lookup(t, &hole), P(3));
  EXPECT_EQ(itable32_replace(t, &beyond, P(4)), nullptr); // past the mark: nothing stored
  EXPECT_EQ(itable32_lookup(t, &beyond), nullptr);
  const size_t blocks = a.live.size();
  // Either no sub-table is created for high half 16 or an empty one is released again; the block
  // count must not change.
  EXPECT_EQ(itable32_replace(t, &other_half, P(5)), nullptr);
  EXPECT_EQ(a.live.size(), blocks); // no empty sub-table left behind
  EXPECT_EQ(itable32_destroy(t), 2u);
  EXPECT_TRUE(a.live.empty());
}

TEST(Itable32, AllocationFailuresKeepEarlierEntries) {
  // allocs also counts the allocations made by itable32_create_ex, so fail values below that count
  // never trigger during the inserts.
  for (long fail = 0; fail < 12; fail++) {
    SCOPED_TRACE(fail);
    Arena a;
    itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
    if (!t) {
      EXPECT_TRUE(a.live.empty());
      continue;
    }
    a.fail_at = fail;
    std::map<uint32_t, void *> kept;
    uint32_t idx[] = {3, 70000, 4096 * 5, 0x80000001};
    for (uint32_t &i : idx) {
      int rc = itable32_insert(t, P(i), &i);
      // An allocation failure may refuse only the insert that needed the block; entries stored
      // earlier must stay reachable.
      ASSERT_TRUE(rc == ITABLE_OK || rc == ITABLE_ENOMEM);
      if (rc == ITABLE_OK)
        kept[i] = P(i);
    }
    uint32_t got;
    if (itable32_add(t, P(7), &got) == ITABLE_OK)
      kept[got] = P(7);
    for (auto &[i, p] : kept)
      EXPECT_EQ(itable32_lookup(t, &i), p);
    // A refused insert must not raise the mark: it stays one past the highest index actually
    // stored.
    EXPECT_EQ(t->it32_next, kept.empty() ? 0u : kept.rbegin()->first + 1);
    EXPECT_EQ(itable32_destroy(t), kept.size());
    EXPECT_TRUE(a.live.empty());
  }
}

TEST(Itable16, AddFillsHolesByMode) {
  for (uint8_t reuse : {0, 1}) {
    SCOPED_TRACE(int(reuse));
    itable16_t *t = itable16_create_default();
    // For the 16-bit table the limit is one past the highest index, so limit 4 allows indices 0..3
    // and index 4 gets ITABLE_ELIMIT.
    itable16_set_limit(t, 4);
    itable16_set_reuse(t, reuse);
    uint16_t out = 0;
    if (reuse) {
      // Reuse mode fills the hole before the limit is reached.
      uint16_t i0 = 0, i2 = 2, i1 = 1;
      itable16_insert(t, P(0), &i0);
      itable16_insert(t, P(2), &i2);
      ASSERT_EQ(itable16_add(t, P(9), &out), ITABLE_OK);
      EXPECT_EQ(out, 1);
      itable16_remove(t, &i1);
    } else {
      for (int k = 0; k < 4; k++) {
        ASSERT_EQ(itable16_add(t, P(k), &out), ITABLE_OK);
        EXPECT_EQ(out, k);
      }
      // Without reuse, add hands out 0..3 in order and reports ITABLE_ENOMEM once all four are
      // taken.
      EXPECT_EQ(itable16_add(t, P(5), &out), ITABLE_ENOMEM);
      uint16_t one = 1;
      itable16_remove(t, &one);
      // Once the mark has reached the limit, add falls back to a hole even without reuse, here
      // index 1.
      ASSERT_EQ(itable16_add(t, P(6), &out), ITABLE_OK);
      EXPECT_EQ(out, 1);
    }
    // With reuse the table holds 0 and 2, so append takes 3; without reuse all four indices are
    // filled and append fails.
    EXPECT_EQ(itable16_append(t, P(8), &out), reuse ? ITABLE_OK : ITABLE_ENOMEM);
    uint16_t four = 4;
    EXPECT_EQ(itable16_insert(t, P(1), &four), ITABLE_ELIMIT);
    itable16_set_limit(t, 0);
    itable16_set_limit(t, 65537);
    // Both 0 and 65537 are ignored, so the limit stays 4.
    EXPECT_EQ(t->it16_limit, 4u);
    itable16_destroy(t);
  }
}

TEST(Itable16, ReuseModeFindsHolesInReleasedGroupsAtTheLimit) {
  Arena a;
  itable16_t *t = itable16_create(Arena::alloc, Arena::release, &a);
  itable16_set_reuse(t, 1);
  itable16_set_limit(t, 4097);
  // Only index 4096's blocks exist and they hold no hole; group 0 was released.
  uint16_t top = 4096, low = 5;
  ASSERT_EQ(itable16_insert(t, P(1), &top), ITABLE_OK);
  ASSERT_EQ(itable16_insert(t, P(2), &low), ITABLE_OK);
  itable16_remove(t, &low);
  // out starts at 1 so that a result of 0 proves add actually wrote it.
  uint16_t out = 1;
  ASSERT_EQ(itable16_add(t, P(3), &out), ITABLE_OK);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(itable16_destroy(t), 2u);
  EXPECT_TRUE(a.live.empty());
}

// Random operations against std::map. Indices cluster around block, group and
// sub-table borders so that blocks and sub-tables come and go all the time.
TEST(Itable32, AgreesWithStdMapOverAMillionOperations) {
  Arena a;
  itable32_t *t = itable32_create_ex(Arena::alloc, Arena::release, &a);
  std::map<uint32_t, void *> ref;
  // A fixed seed makes any failing op number reproducible.
  std::mt19937 rng(20261214);
  auto pick = [&]() -> uint32_t {
    static const uint32_t highs[] = {0, 1, 2, 7, 0x8000, 0xFFFE};
    uint32_t h = highs[rng() % std::size(highs)];
    switch (rng() % 4) {
    case 0:
      return h << 16 | (rng() % 200);
    case 1:
      return h << 16 | (65536 - 1 - rng() % 200);
    case 2:
      // Offsets 0..129 past each multiple of 4096 keep entries crossing the borders of group-sized
      // ranges.
      return h << 16 | (4096 * (rng() % 16) + rng() % 130);
    default:
      return h << 16 | (rng() & 0xFFFF);
    }
  };
  for (long op = 0; op < 1000000; op++) {
    const uint32_t r = rng() % 100;
    // Once the map holds entries, half the picks reuse one of the eight lowest existing indices,
    // so removes, lookups and replaces often hit stored entries.
    uint32_t i = ref.empty() || rng() % 2
                     ? pick()
                     : std::next(ref.begin(), rng() % std::min<size_t>(ref.size(), 8))->first;
    // Split: 35% insert, 30% remove, 15% lookup, 10% getnext, 5% replace, 5% add.
    if (r < 35) {
      void *p = P(op);
      ASSERT_EQ(itable32_insert(t, p, &i), ITABLE_OK);
      ref[i] = p;
    } else if (r < 65) {
      itable32_remove(t, &i);
      ref.erase(i);
    } else if (r < 80) {
      auto it = ref.find(i);
      ASSERT_EQ(itable32_lookup(t, &i), it == ref.end() ? nullptr : it->second) << op;
    } else if (r < 90) {
      // upper_bound gives the first key strictly above i, which matches what getnext returns.
      auto it = ref.upper_bound(i);
      uint32_t at = 0;
      void *p = itable32_getnext(t, &i, &at);
      if (it == ref.end()) {
        ASSERT_EQ(p, nullptr) << op;
      } else {
        ASSERT_EQ(p, it->second) << op;
        ASSERT_EQ(at, it->first);
      }
    } else if (r < 95) {
      auto it = ref.find(i);
      // Replace runs only on stored indices, since for an absent index the outcome depends on
      // where it lies relative to the mark.
      if (it != ref.end()) {
        void *p = P(op);
        ASSERT_EQ(itable32_replace(t, &i, p), it->second);
        it->second = p;
      }
    } else {
      if (rng() % 50 == 0)
        itable32_set_reuse(t, uint8_t(rng() % 2));
      uint32_t got = 0;
      void *p = P(op);
      int rc = itable32_add(t, p, &got);
      if (rc == ITABLE_OK) {
        // add may choose any free index in either reuse mode, so the check is only that the index
        // was not already in use.
        ASSERT_EQ(ref.count(got), 0u) << op;
        ref[got] = p;
      }
    }
    // The mark must equal one past the highest stored index after every operation.
    ASSERT_EQ(t->it32_next, ref.empty() ? 0u : ref.rbegin()->first + 1) << op;
  }
  // A full walk sees exactly the map.
  size_t seen = 0;
  uint32_t at = 0;
  auto it = ref.begin();
  for (void *p = itable32_getnext(t, nullptr, &at); p;
       p = itable32_getnext(t, &at, &at), ++it, ++seen) {
    ASSERT_NE(it, ref.end());
    ASSERT_EQ(at, it->first);
    ASSERT_EQ(p, it->second);
  }
  EXPECT_EQ(seen, ref.size());
  // Emptying the table returns every block but the table and its top table.
  for (auto &[i, p] : ref) {
    uint32_t k = i;
    itable32_remove(t, &k);
  }
  // The two blocks left are the table itself and its top table.
  EXPECT_EQ(a.live.size(), 2u);
  EXPECT_EQ(t->it32_next, 0u);
  EXPECT_EQ(itable32_destroy(t), 0u);
  EXPECT_TRUE(a.live.empty());
  EXPECT_FALSE(a.bad_free);
}

TEST(Itable16, AddAgreesWithAModelOfFreeIndices) {
  Arena a;
  itable16_t *t = itable16_create(Arena::alloc, Arena::release, &a);
  itable16_set_limit(t, 9000);
  std::map<uint16_t, void *> ref;
  std::mt19937 rng(7);
  for (long op = 0; op < 200000; op++) {
    if (rng() % 1000 == 0)
      itable16_set_reuse(t, uint8_t(rng() % 2));
    if (rng() % 2) {
      uint16_t out = 0;
      int rc = itable16_add(t, P(op), &out);
      // Below 9000 entries, add must succeed with an unused index under the limit whatever the
      // reuse mode; at 9000 it must fail.
      if (ref.size() < 9000) {
        ASSERT_EQ(rc, ITABLE_OK) << op;
        ASSERT_LT(out, 9000);
        ASSERT_EQ(ref.count(out), 0u);
        ref[out] = P(op);
      } else {
        ASSERT_EQ(rc, ITABLE_ENOMEM);
      }
    } else if (!ref.empty()) {
      // Removes either one of the 64 lowest entries or the highest one, so the mark falls as well
      // as holes appearing.
      auto it = std::next(ref.begin(), rng() % std::min<size_t>(ref.size(), 64));
      if (rng() % 2)
        it = std::prev(ref.end());
      uint16_t k = it->first;
      itable16_remove(t, &k);
      ref.erase(it);
    }
    ASSERT_EQ(t->it16_next, ref.empty() ? 0u : ref.rbegin()->first + 1u);
  }
  EXPECT_EQ(itable16_destroy(t), ref.size());
  EXPECT_TRUE(a.live.empty());
}

} // namespace
