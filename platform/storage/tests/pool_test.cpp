// The database pool: environments and their members, open positions, holds
// that outlive a close, and nesting access brackets.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbm.h"
#include "ppool.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

class Pool : public DbDir {
protected:
  static std::string member(int i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "m%d.db", i);
    return buf;
  }
  // Creates n small configuration databases m0.db .. m<n-1>.db; member i
  // carries i in its first user-header word and a block at a known offset.
  void make_members(int n) {
    for (int i = 0; i < n; i++) {
      std::string name = member(i);
      dbm_t db = create(name.c_str(), 1452, 0x10000);
      ASSERT_NE(db, nullptr) << dbm_last_error();
      *static_cast<uint32_t *>(dbm_header(db)) = static_cast<uint32_t>(i);
      auto *blk = static_cast<uint32_t *>(dbm_malloc(db, 16));
      block_off_ = reinterpret_cast<uintptr_t>(blk) - reinterpret_cast<uintptr_t>(db);
      ASSERT_EQ(dbm_sync(db), 0);
      ASSERT_EQ(dbm_close(db), 0);
    }
  }
  uintptr_t block_off_ = 0;
};

TEST_F(Pool, EnvironmentKeepsMembersInOpeningOrder) {
  make_members(PPOOL_ENV_MAX + 1);
  void *env = ppool_init_env(dbm_compat_address(nullptr), dbm_config_db_size(nullptr), 0);
  ASSERT_NE(env, nullptr) << dbm_last_error();
  // Usable as a database handle with its own zeroed 1452-byte user header.
  auto *uh = static_cast<uint8_t *>(dbm_header(env));
  for (unsigned i = 0; i < PPOOL_ENV_HEADER; i++)
    ASSERT_EQ(uh[i], 0);
  *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(env) + 1296) = 0x20;
  EXPECT_EQ(dbm_lock(env), 0);
  EXPECT_EQ(dbm_unlock(env), 0);
  EXPECT_EQ(dbm_page_word(env), reinterpret_cast<uintptr_t>(env));

  std::vector<dbm_t> opened;
  for (int i = 0; i < PPOOL_ENV_MAX; i++) {
    std::string p = path(member(i).c_str());
    dbm_t m = ppool_open_in_env(p.c_str(), env, i % 2);
    ASSERT_NE(m, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_is_readonly(m), 1);
    EXPECT_EQ(dbm_page_word(m), reinterpret_cast<uintptr_t>(m) | 1);
    opened.push_back(m);
  }
  std::string extra = path(member(PPOOL_ENV_MAX).c_str());
  EXPECT_EQ(ppool_open_in_env(extra.c_str(), env, 1), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ppool_open_in_env(path("missing.db").c_str(), env, 1), nullptr);

  dbm_t array[PPOOL_ENV_MAX + 1];
  memset(array, 0xab, sizeof(array));
  EXPECT_EQ(ppool_get_dbmps(env, array, PPOOL_ENV_MAX), PPOOL_ENV_MAX);
  for (int i = 0; i < PPOOL_ENV_MAX; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(array[i], opened[i]);
    EXPECT_EQ(*static_cast<uint32_t *>(dbm_header(array[i])), static_cast<uint32_t>(i));
    void *obj = static_cast<uint8_t *>(array[i]) + block_off_;
    EXPECT_EQ(ppool_get_open_seq(obj), i);
    EXPECT_EQ(ppool_get_dbmp(reinterpret_cast<uintptr_t>(array[i]), obj), array[i]);
    std::string p = path(member(i).c_str());
    EXPECT_EQ(ppool_get_dbmp_by_path(env, p.c_str()), array[i]);
  }
  dbm_t few[4];
  EXPECT_EQ(ppool_get_dbmps(env, few, 4), 4);
  EXPECT_EQ(ppool_get_dbmp_by_path(env, "/nowhere"), nullptr);
  int local = 0;
  EXPECT_EQ(ppool_get_open_seq(&local), -1);
  ppool_close_env(env);
  EXPECT_EQ(dbm_filename(opened[0]), nullptr); // closed with the environment
}

TEST_F(Pool, HoldsKeepAClosedMappingUntilReleased) {
  make_members(1);
  dbm_t db = ppool_open(path("m0.db").c_str(), 1u << 30, 1u << 29, 1);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(ppool_holds(nullptr), 0);
  auto *obj = static_cast<uint32_t *>(static_cast<void *>(static_cast<uint8_t *>(db) + block_off_));
  ppool_retain_object(obj);
  ppool_retain_object(obj);
  ppool_retain_object(nullptr);
  int local = 0;
  ppool_retain_object(&local); // process memory: no hold
  EXPECT_EQ(ppool_holds(db), 2);
  EXPECT_EQ(ppool_holds(nullptr), 2);
  ppool_close(db);
  ASSERT_EQ(dbm_close(db), 0);
  // Still mapped and readable while held.
  EXPECT_EQ(*static_cast<uint32_t *>(dbm_header(db)), 0u);
  EXPECT_EQ(dbm_filename(db), path("m0.db"));
  ppool_release_object(obj);
  EXPECT_NE(dbm_filename(db), nullptr);
  ppool_release_object(obj);
  EXPECT_EQ(ppool_holds(nullptr), 0);
  EXPECT_EQ(dbm_filename(db), nullptr); // unmapped by the last release
  ppool_release_object(obj);            // unmatched: ignored
  EXPECT_EQ(ppool_holds(nullptr), 0);
  // The sizes are advice: small ones still map the whole database.
  dbm_t small = ppool_open(path("m0.db").c_str(), 4096, 4096, 0);
  ASSERT_NE(small, nullptr) << dbm_last_error();
  ppool_close(small);
  EXPECT_EQ(dbm_close(small), 0);
  // A handle the pool did not open is left alone by ppool_close.
  int flags = 0x8C;
  dbm_t plain = dbm_open(path("m0.db").c_str(), nullptr, 1452, 0, &flags);
  ASSERT_NE(plain, nullptr);
  ppool_close(plain);
  EXPECT_EQ(dbm_page_word(plain), reinterpret_cast<uintptr_t>(plain));
  EXPECT_EQ(dbm_close(plain), 0);
}

// A walk's step moves its hold from one object to the next. Within one
// mapping the hold stays, so a mapping closed under the walk stays readable
// for the object handed out; across mappings and at either end it is a
// release and a retain.
TEST_F(Pool, MovedHoldsFollowTheObject) {
  make_members(2);
  dbm_t a = ppool_open(path("m0.db").c_str(), 1u << 30, 1u << 29, 1);
  ASSERT_NE(a, nullptr) << dbm_last_error();
  dbm_t b = ppool_open(path("m1.db").c_str(), 1u << 30, 1u << 29, 1);
  ASSERT_NE(b, nullptr) << dbm_last_error();
  auto at = [&](dbm_t db, uintptr_t off) {
    return static_cast<const void *>(static_cast<uint8_t *>(db) + off);
  };
  const void *a1 = at(a, block_off_), *a2 = at(a, block_off_ + 8);
  const void *a_far = at(a, 0x8000), *b1 = at(b, block_off_);
  int local = 0;
  struct Case {
    const char *name;
    const void *from, *to;
    bool held; // from carries a hold before the move
    long a_after, b_after;
  };
  const Case cases[] = {
      {"first step", nullptr, a1, false, 1, 0},
      {"same page", a1, a2, true, 1, 0},
      {"same mapping, other page", a1, a_far, true, 1, 0},
      {"other mapping", a1, b1, true, 0, 1},
      {"last step", a1, nullptr, true, 0, 0},
      {"from an object without a hold", a1, a2, false, 1, 0},
      {"process memory", &local, a1, false, 1, 0},
      {"to process memory", a1, &local, true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held)
      ppool_retain_object(c.from);
    ppool_move_hold(c.from, c.to);
    EXPECT_EQ(ppool_holds(a), c.a_after);
    EXPECT_EQ(ppool_holds(b), c.b_after);
    EXPECT_EQ(ppool_holds(nullptr), c.a_after + c.b_after);
    ppool_release_object(c.to);
    EXPECT_EQ(ppool_holds(nullptr), 0);
  }
  // Closed under the walk: the step to the next object of the mapping keeps
  // it mapped, and the last step unmaps it.
  ppool_retain_object(a1);
  ppool_close(a);
  ASSERT_EQ(dbm_close(a), 0);
  ppool_move_hold(a1, a2);
  EXPECT_EQ(dbm_filename(a), path("m0.db"));
  EXPECT_EQ(*static_cast<const uint32_t *>(dbm_header(a)), 0u);
  ppool_move_hold(a2, nullptr);
  EXPECT_EQ(dbm_filename(a), nullptr);
  EXPECT_EQ(ppool_holds(nullptr), 0);
  ppool_close(b);
  EXPECT_EQ(dbm_close(b), 0);
}

TEST(PoolAccess, BracketsNest) {
  EXPECT_EQ(ppool_access_depth(), 0);
  int a = ppool_access_start();
  int b = ppool_access_start();
  EXPECT_EQ(ppool_access_depth(), 2);
  ppool_access_stop(b);
  EXPECT_EQ(ppool_access_depth(), 1);
  ppool_access_stop(a);
  EXPECT_EQ(ppool_access_depth(), 0);
  ppool_access_stop(a); // unbalanced: ignored
  EXPECT_EQ(ppool_access_depth(), 0);
}

} // namespace
