// Black-box tests of the storage engine on real files: the window, opening and
// refusing files, handle words, the lock, the allocator against a model, and
// corruption detection.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbm.h"
#include "ppool.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

uintptr_t U(const void *p) {
  return reinterpret_cast<uintptr_t>(p);
}
uint32_t *word(dbm_t db, size_t off) {
  return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(db) + off);
}

TEST(Window, AddressesAreOrderedAndFit32Bits) {
  uintptr_t compat = U(dbm_compat_address("/var/run/db/veltrin.db"));
  uintptr_t schema = U(dbm_schema_address());
  ASSERT_NE(compat, 0u) << dbm_last_error();
  EXPECT_LT(compat, schema);
  EXPECT_LT(schema, uintptr_t{1} << 32);
  EXPECT_LE(schema - compat, 0xffffffffu);
  EXPECT_GE(dbm_config_db_size(reinterpret_cast<void *>(compat)), 1u << 20);
  // The arena lies in the window too: 32-bit fields can point at it.
  void *p = dbm_malloc(nullptr, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_LT(U(p), compat);
  EXPECT_EQ(dbm_page_word(p), 0u);
  EXPECT_EQ(dbm_mal_verify(nullptr, 1), 0);
  EXPECT_EQ(dbm_free(nullptr, p), 0);
}

TEST(Arena, ThreadsAllocateSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      std::vector<void *> mine;
      for (int i = 0; i < 3000; i++) {
        if (mine.empty() || rng() % 3) {
          void *p = dbm_calloc(nullptr, 1, 16 + rng() % 2000);
          if (p != nullptr)
            mine.push_back(p);
        } else {
          dbm_free(nullptr, mine.back());
          mine.pop_back();
        }
      }
      for (void *p : mine)
        dbm_free(nullptr, p);
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(dbm_mal_verify(nullptr, 1), 0) << dbm_last_error();
}

TEST_F(DbDir, CreateThenReopenKeepsCallerWords) {
  int out = 0;
  dbm_t db = create("c.db", 1452, 0x80000, &out);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(out & 3, DBM_OUT_CREATED);
  EXPECT_EQ(out & ~3, 0x0C | DBM_O_CREATE); // in-bits are handed back
  EXPECT_EQ(dbm_header(db), static_cast<uint8_t *>(db) + DBM_USER_HEADER_OFFSET);
  EXPECT_GE(dbm_size(db), 0x80000u);
  EXPECT_EQ(dbm_is_readonly(db), 0);
  EXPECT_GE(dbm_fd(db), 0);
  EXPECT_EQ(std::string(dbm_filename(db)), path("c.db"));
  // The caller's words: package sequences, flags, change time, schema word.
  *word(db, 8) = 0x1234;
  for (int i = 0; i < 256; i++)
    *word(db, 16 + 4 * i) = 0xa0000000u + i;
  *word(db, 1296) = 0x200020;
  *word(db, 1300) = 0x80000001u;
  *word(db, 1304) = 999999;
  memset(dbm_header(db), 0x5c, 1452);
  // The mark: the heap begins on the first 4 KiB boundary after the user
  // header; the bytes before it are the caller's and survive allocation.
  uint32_t mark = *word(db, 4);
  EXPECT_EQ(mark, 4096u);
  memset(static_cast<uint8_t *>(db) + DBM_USER_HEADER_OFFSET + 1452, 0xa5,
         mark - DBM_USER_HEADER_OFFSET - 1452);
  // Growth: allocate well past the initial size.
  for (int i = 0; i < 8; i++)
    ASSERT_NE(dbm_malloc(db, 200000), nullptr) << dbm_last_error();
  EXPECT_GT(dbm_size(db), 0x80000u);
  EXPECT_EQ(*word(db, 4), mark);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  ASSERT_EQ(dbm_sync(db), 0);
  ASSERT_EQ(dbm_close(db), 0);

  int flags = 0x0C;
  db = dbm_open(path("c.db").c_str(), nullptr, 1452, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(flags & 3, 0);
  EXPECT_EQ(*word(db, 8), 0x1234u);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(*word(db, 16 + 4 * i), 0xa0000000u + i);
  EXPECT_EQ(*word(db, 1296), 0x200020u);
  EXPECT_EQ(*word(db, 1300), 0x80000001u);
  EXPECT_EQ(*word(db, 1304), 999999u);
  auto *uh = static_cast<uint8_t *>(dbm_header(db));
  for (int i = 0; i < 1452; i++)
    ASSERT_EQ(uh[i], 0x5c);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  EXPECT_EQ(dbm_close(db), 0);
}

TEST_F(DbDir, OpenFlagsDecideModeAndCreation) {
  // Missing file without the create bit.
  int flags = 0x0C;
  EXPECT_EQ(dbm_open(path("none.db").c_str(), nullptr, 1452, 0x80000, &flags), nullptr);
  EXPECT_EQ(errno, ENOENT);
  dbm_t db = create("f.db");
  ASSERT_NE(db, nullptr);
  // A tree root in the user header and a node, not yet added, with a key:
  // only the handle's mode can stop the add below.
  auto *uh = static_cast<uint8_t *>(dbm_header(db));
  ASSERT_EQ(dbm_patricia_root_init(uh, 0, 4, 0), 0);
  dbm_patricia_node_init_length(uh + 64, 0);
  memcpy(uh + 64 + sizeof(dbm_patnode_t), "key1", 4);
  ASSERT_EQ(dbm_close(db), 0);
  struct Case {
    int flags;
    int readonly;
  } cases[] = {{0x8C, 1}, {0x80, 1},  {0x4080, 1}, {0x1B0, 0}, {0x41B0, 0},
               {0x0C, 0}, {0x120, 0}, {0x130, 0},  {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    int f = c.flags;
    dbm_t h = dbm_open(path("f.db").c_str(), nullptr, 1452, 0x80000, &f);
    ASSERT_NE(h, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_is_readonly(h), c.readonly);
    EXPECT_EQ(f & DBM_OUT_CREATED, 0);
    if (c.readonly) {
      errno = 0;
      EXPECT_EQ(dbm_malloc(h, 32), nullptr);
      EXPECT_EQ(errno, EROFS);
      dbm_patroot_t *root = static_cast<dbm_patroot_t *>(dbm_header(h));
      errno = 0;
      EXPECT_EQ(dbm_patricia_add(root, static_cast<uint8_t *>(dbm_header(h)) + 64), 0);
      EXPECT_EQ(errno, EROFS);
    }
    EXPECT_EQ(dbm_close(h), 0);
  }
}

// A read-only open leaves the walk of the heap to the allocator's check
// (read-only handles never allocate): it takes the file, and the check finds
// the fault.
void expect_open_with_unsound_heap(dbm_t db) {
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_mal_verify(db, 0), -1);
  EXPECT_EQ(dbm_close(db), 0);
}

// A fault the walk of the blocks explains (lists, counters): a read-only open
// reads the file as it is; a writable one repairs it, after which the heap is
// sound and hands out only real free space.
void expect_repaired(const std::string &p, size_t user_header) {
  int flags = 0x8C;
  dbm_t db = dbm_open(p.c_str(), nullptr, user_header, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  EXPECT_EQ(dbm_close(db), 0);
  flags = 0x0C;
  db = dbm_open(p.c_str(), nullptr, user_header, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  for (int i = 0; i < 64; i++)
    ASSERT_NE(dbm_malloc(db, 40 + 8 * i), nullptr);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  EXPECT_EQ(dbm_close(db), 0);
}

TEST_F(DbDir, BadFilesAreRefused) {
  dbm_t db = create("good.db", 1452);
  ASSERT_NE(db, nullptr);
  void *blk = dbm_malloc(db, 64);
  ASSERT_NE(blk, nullptr);
  size_t blk_off = U(blk) - U(db);
  ASSERT_EQ(dbm_close(db), 0);
  std::string good;
  {
    int fd = open(path("good.db").c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    good.resize(st.st_size);
    ASSERT_EQ(pread(fd, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
    close(fd);
  }
  // heap_only: a fault only the walk of the heap finds. The writable open
  // (whose allocator would act on it) refuses the file; a read-only open takes
  // it, and the allocator's check reports it.
  struct Case {
    const char *what;
    std::string bytes;
    size_t user_header;
    bool heap_only = false;
    bool repairable = false;
  } cases[] = {
      {"empty", "", 1452},
      {"short", good.substr(0, 1000), 1452},
      {"truncated", good.substr(0, 0x10000), 1452},
      {"foreign", std::string(0x80000, 'x'), 1452},
      {"wrong header size", good, 24},
      {"bad block",
       [&] {
         std::string s = good;
         s[blk_off - 8] ^= 0x40; // the block's size word
         return s;
       }(),
       1452, true},
      {"bad free list",
       [&] {
         std::string s = good;
         uint32_t bins = 1312;
         for (uint32_t b = 0; b < 88; b++) {
           uint32_t head;
           memcpy(&head, &s[bins + 4 * b], 4);
           if (head != 0) {
             uint32_t bogus = head + 8;
             memcpy(&s[head + 8], &bogus, 4);
             break;
           }
         }
         return s;
       }(),
       1452, true, true},
      {"huge maximum",
       [&] {
         std::string s = good;
         uint32_t v = 0xfff00000u;
         memcpy(&s[1052], &v, 4);
         return s;
       }(),
       1452},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("bad.db");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(fd);
    if (c.repairable) {
      expect_repaired(p, c.user_header);
      continue;
    }
    for (int flags0 : {0x8C, 0x0C}) {
      int flags = flags0;
      errno = 0;
      dbm_t bad = dbm_open(p.c_str(), nullptr, c.user_header, 0x80000, &flags);
      if (c.heap_only && flags0 == 0x8C) {
        expect_open_with_unsound_heap(bad);
        continue;
      }
      EXPECT_EQ(bad, nullptr);
      EXPECT_NE(errno, 0);
      EXPECT_STRNE(dbm_last_error(), "");
    }
  }
  // A corrupted file stays as it was.
  struct stat st;
  ASSERT_EQ(stat(path("bad.db").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), cases[7].bytes.size());
}

TEST_F(DbDir, LockIsRecursiveAndSharedByHandlesOfOneFile) {
  dbm_t a = create("l.db");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dbm_lock_depth(a), 0);
  EXPECT_EQ(dbm_unlock(a), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(dbm_lock(a), 0);
  ASSERT_EQ(dbm_lock(a), 0);
  EXPECT_EQ(dbm_lock_depth(a), 2);
  // The same file again: shares the lock (no self-deadlock) and the descriptor.
  int flags = 0x8C;
  dbm_t b = dbm_open(path("l.db").c_str(), nullptr, 1452, 0x80000, &flags);
  ASSERT_NE(b, nullptr) << dbm_last_error();
  EXPECT_NE(b, a);
  EXPECT_EQ(flags & DBM_OUT_RESELECT, DBM_OUT_RESELECT);
  EXPECT_EQ(dbm_fd(b), dbm_fd(a));
  ASSERT_EQ(dbm_lock(b), 0);
  EXPECT_EQ(dbm_lock_depth(a), 3);
  // Another open file description of the file cannot take the lock meanwhile.
  int other = open(path("l.db").c_str(), O_RDONLY);
  EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), -1);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(dbm_unlock(a), 0);
  EXPECT_EQ(dbm_lock_depth(b), 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  EXPECT_EQ(dbm_close(b), 0);
  EXPECT_EQ(dbm_close(a), 0);
}

TEST_F(DbDir, AllocatorAgreesWithAModel) {
  dbm_t db = create("a.db", 1452, 0x20000);
  ASSERT_NE(db, nullptr);
  std::mt19937 rng(7);
  std::map<uintptr_t, std::pair<size_t, uint8_t>> live; // address -> size, fill byte
  auto check_disjoint_and_intact = [&] {
    uintptr_t end = 0;
    for (auto &[addr, v] : live) {
      ASSERT_GE(addr, end) << "blocks overlap";
      ASSERT_EQ(addr % 8, 0u);
      end = addr + v.first;
      const uint8_t *p = reinterpret_cast<const uint8_t *>(addr);
      for (size_t i = 0; i < v.first; i += 1 + v.first / 16)
        ASSERT_EQ(p[i], v.second);
      ASSERT_EQ(p[v.first - 1], v.second);
    }
  };
  for (int step = 0; step < 6000; step++) {
    if (live.empty() || rng() % 100 < 55) {
      size_t n = rng() % 4 == 0 ? 1 + rng() % 40000 : 1 + rng() % 300;
      void *p = rng() % 2 ? dbm_malloc(db, n) : dbm_calloc(db, 1, n);
      ASSERT_NE(p, nullptr) << dbm_last_error();
      uint8_t fill = static_cast<uint8_t>(rng());
      memset(p, fill, n);
      live[U(p)] = {n, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_EQ(dbm_free(db, reinterpret_cast<void *>(it->first)), 0);
      live.erase(it);
    }
    if (step % 500 == 0) {
      check_disjoint_and_intact();
      ASSERT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
    }
  }
  check_disjoint_and_intact();
  ASSERT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  // Limits: 2 MiB is the largest block; calloc zeroes; overflow is refused.
  void *big = dbm_calloc(db, 1, 2u << 20);
  ASSERT_NE(big, nullptr) << dbm_last_error();
  EXPECT_EQ(static_cast<uint8_t *>(big)[(2u << 20) - 1], 0);
  EXPECT_EQ(dbm_malloc(db, (2u << 20) + 1), nullptr);
  EXPECT_EQ(dbm_calloc(db, SIZE_MAX / 2, 4), nullptr);
  for (auto &[addr, v] : live)
    ASSERT_EQ(dbm_free(db, reinterpret_cast<void *>(addr)), 0);
  ASSERT_EQ(dbm_free(db, big), 0);
  ASSERT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  EXPECT_EQ(dbm_close(db), 0);
}

TEST_F(DbDir, FullDatabaseFailsWithoutHarm) {
  dbm_t db = create("full.db");
  ASSERT_NE(db, nullptr);
  size_t max = dbm_config_db_size(nullptr);
  std::vector<void *> blocks;
  void *p;
  while ((p = dbm_malloc(db, 1u << 20)) != nullptr)
    blocks.push_back(p);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_LE(dbm_size(db), max);
  EXPECT_GT(blocks.size(), max / (2u << 20));
  EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  EXPECT_NE(dbm_malloc(db, 100), nullptr); // small blocks still fit
  EXPECT_EQ(dbm_close(db), 0);
}

// A trial's stores, allocations and frees stay in memory: the file, its
// size and the handle's words are as they were once it ends, and a growth
// it needs extends the trial's view of the file, never the file.
TEST_F(DbDir, ATrialLeavesTheFileAndTheHandleAsTheyWere) {
  dbm_t db = create("t.db");
  ASSERT_NE(db, nullptr);
  void *kept = dbm_malloc(db, 64);
  ASSERT_NE(kept, nullptr);
  memset(kept, 0x11, 64);
  ASSERT_EQ(dbm_close(db), 0);
  int flags = 0x0C;
  // Reopened: its lock words are read through the handle's own mapping.
  db = dbm_open(path("t.db").c_str(), nullptr, 1452, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_trial_begin(db), -1) << "begun without the lock";
  EXPECT_EQ(dbm_trial_end(db), -1) << "ended without a begin";
  ASSERT_EQ(dbm_lock(db), 0);
  size_t size = dbm_size(db), used = dbm_used_bytes(db);
  auto file = [&] {
    struct stat st;
    EXPECT_EQ(fstat(dbm_fd(db), &st), 0);
    EXPECT_EQ(size_t(st.st_size), size) << "the file's length changed";
    std::string bytes(size, '\0');
    EXPECT_EQ(pread(dbm_fd(db), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    return bytes;
  };
  std::string before = file();
  auto *o = static_cast<uint8_t *>(kept);
  ASSERT_EQ(dbm_trial_begin(db), 0) << dbm_last_error();
  memset(kept, 0x22, 64);
  memset(dbm_header(db), 0x33, 16);
  EXPECT_EQ(dbm_free(db, kept), 0);
  void *p = dbm_malloc(db, 1000);
  ASSERT_NE(p, nullptr) << dbm_last_error();
  memset(p, 0x44, 1000);
  // Past the file's end: the view grows, the blocks are memory to write.
  for (int i = 0; i < 3; i++) {
    void *big = dbm_malloc(db, 1u << 20);
    ASSERT_NE(big, nullptr) << dbm_last_error();
    memset(big, 0x55, 1u << 20);
  }
  EXPECT_GT(dbm_size(db), size + (3u << 20)) << "the trial's view did not grow";
  EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  EXPECT_EQ(file(), before) << "a trial's store reached the file";
  EXPECT_EQ(dbm_trial_end(db), 0) << dbm_last_error();
  EXPECT_EQ(o[0], 0x11);
  EXPECT_EQ(dbm_size(db), size);
  EXPECT_EQ(dbm_used_bytes(db), used);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  // The handle allocates, grows and locks as before.
  EXPECT_EQ(dbm_trial_begin(db), 0);
  EXPECT_EQ(dbm_trial_end(db), 0);
  for (int i = 0; i < 4; i++)
    ASSERT_NE(dbm_malloc(db, 200000), nullptr) << dbm_last_error();
  EXPECT_GT(dbm_size(db), size);
  size_t kept_at = U(kept) - U(db);
  EXPECT_EQ(dbm_unlock(db), 0);
  EXPECT_EQ(dbm_close(db), 0);
  flags = 0x0C;
  db = dbm_open(path("t.db").c_str(), nullptr, 1452, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(static_cast<uint8_t *>(db)[kept_at], 0x11) << "the trial's store reached the file";
  EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
  EXPECT_EQ(dbm_close(db), 0);
}

// A trial whose mappings fail (the test hook fails those named): a begin
// whose private mapping fails maps the file back and leaves the handle as it
// was (-1); one that cannot map it back either says so (-2), as does an end
// that cannot (-1), and the handle, which then maps nothing, only closes;
// a growth whose memory cannot be had fails the allocation and the end says
// the trial was cut short (1). The file is as it was in every case.
TEST_F(DbDir, ATrialWhoseMappingFailsSaysWhetherTheHandleStillMapsTheFile) {
  struct Case {
    const char *what;
    const char *fail[2]; // the mappings that fail
    int begin, end;      // what begin and end return (end not called after a failed begin)
  } cases[] = {
      {"the private mapping fails", {"trial.private"}, -1, 0},
      {"no mapping can be made", {"trial.private", "trial.shared"}, -2, 0},
      {"the file cannot be mapped back at the end", {"trial.shared"}, 0, -1},
      {"a growth's memory cannot be had", {"trial.grow"}, 0, 1},
  };
  dbm_t db = create("m.db");
  ASSERT_NE(db, nullptr);
  void *kept = dbm_malloc(db, 64);
  ASSERT_NE(kept, nullptr);
  memset(kept, 0x11, 64);
  size_t kept_at = U(kept) - U(db);
  ASSERT_EQ(dbm_close(db), 0);
  // The file past the engine's header (whose lock words every open changes).
  auto content = [&] {
    int fd = open(path("m.db").c_str(), O_RDONLY);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    std::string bytes(size_t(st.st_size), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
    return bytes.substr(DBM_USER_HEADER_OFFSET);
  };
  static const Case *now;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    now = &c;
    std::string before = content();
    int flags = 0x0C;
    db = dbm_open(path("m.db").c_str(), nullptr, 1452, 0x80000, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_lock(db), 0);
    dbm_trial_map_hook = [](const char *what) {
      for (const char *f : now->fail)
        if (f != nullptr && strcmp(f, what) == 0)
          return ENOMEM;
      return 0;
    };
    int begun = dbm_trial_begin(db);
    EXPECT_EQ(begun, c.begin) << dbm_last_error();
    if (begun == -1) {
      // As it was: it reads, allocates and frees.
      EXPECT_EQ(static_cast<uint8_t *>(db)[kept_at], 0x11);
      void *p = dbm_malloc(db, 100);
      EXPECT_NE(p, nullptr) << dbm_last_error();
      EXPECT_EQ(dbm_free(db, p), 0) << dbm_last_error();
    } else if (begun == 0) {
      memset(static_cast<uint8_t *>(db) + kept_at, 0x22, 64);
      if (c.end == 1) {
        EXPECT_EQ(dbm_malloc(db, 1u << 20), nullptr) << "a growth without its memory";
      }
      EXPECT_EQ(dbm_trial_end(db), c.end) << dbm_last_error();
    }
    if (begun == 0 && c.end >= 0) {
      EXPECT_EQ(static_cast<uint8_t *>(db)[kept_at], 0x11) << "the trial's store stays";
      EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
    }
    dbm_trial_map_hook = nullptr;
    EXPECT_EQ(dbm_unlock(db), 0);
    EXPECT_EQ(dbm_close(db), 0);
    if (begun != -1) {
      EXPECT_TRUE(content() == before) << "the file changed";
    }
  }
}

TEST_F(DbDir, FullWindowRefusesOpensCleanly) {
  std::vector<dbm_t> open;
  dbm_t db;
  char name[32];
  for (int i = 0; i < 1000; i++) {
    snprintf(name, sizeof(name), "w%d.db", i);
    if ((db = create(name, 64, 0x4000)) == nullptr)
      break;
    open.push_back(db);
  }
  ASSERT_EQ(db, nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_GE(open.size(), 20u);
  // The refused file was left empty, so a later create formats it.
  EXPECT_EQ(dbm_close(open.back()), 0);
  open.pop_back();
  int out = 0;
  db = create(name, 64, 0x4000, &out);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(out & DBM_OUT_CREATED, DBM_OUT_CREATED);
  open.push_back(db);
  for (dbm_t h : open)
    EXPECT_EQ(dbm_close(h), 0);
}

TEST_F(DbDir, InitialSizesBeyondTheWindowAreRefused) {
  const size_t cases[] = {
      SIZE_MAX,                 // rounds up to 0
      SIZE_MAX - 4095,          // rounds up to 0
      SIZE_MAX - 5000,          // rounds to a slot size of 0, a file size of ~4 GiB
      (size_t{1} << 32) + 4096, // a file size of 8 KiB once cut to 32 bits
  };
  for (size_t initial : cases) {
    SCOPED_TRACE(initial);
    errno = 0;
    EXPECT_EQ(create("big.db", 64, initial), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    struct stat st;
    ASSERT_EQ(stat(path("big.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0); // nothing allocated, nothing formatted
  }
}

TEST_F(DbDir, VerifyCatchesCorruptedBlocksAndFreeRefusesBadPointers) {
  struct Case {
    const char *what;
    void (*damage)(uint8_t *blk, uint8_t *freed);
  } cases[] = {
      {"size word", [](uint8_t *b, uint8_t *) { b[-8] ^= 0x10; }},
      {"check word", [](uint8_t *b, uint8_t *) { b[-3] ^= 1; }},
      {"in-use bit", [](uint8_t *b, uint8_t *) { b[-8] &= ~1; }},
      {"free block footer",
       [](uint8_t *, uint8_t *f) {
         uint32_t size;
         memcpy(&size, f - 8, 4);
         size &= ~7u;
         f[size - 8 - 4] ^= 0x8;
       }},
      {"free list link", [](uint8_t *, uint8_t *f) { f[0] ^= 0x40; }},
      {"overrun into the next header", [](uint8_t *b, uint8_t *) { memset(b, 0xee, 72); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dbm_t db = create("v.db");
    ASSERT_NE(db, nullptr);
    auto *a = static_cast<uint8_t *>(dbm_malloc(db, 64));
    auto *f = static_cast<uint8_t *>(dbm_malloc(db, 200));
    auto *c2 = static_cast<uint8_t *>(dbm_malloc(db, 64));
    ASSERT_TRUE(a && f && c2);
    ASSERT_EQ(dbm_free(db, f), 0);
    ASSERT_EQ(dbm_mal_verify(db, 0), 0);
    c.damage(a, f);
    EXPECT_EQ(dbm_mal_verify(db, 0), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_STRNE(dbm_last_error(), "");
    ASSERT_EQ(dbm_close(db), 0);
    ASSERT_EQ(unlink(path("v.db").c_str()), 0);
  }
  dbm_t db = create("w.db");
  auto *a = static_cast<uint8_t *>(dbm_malloc(db, 64));
  ASSERT_EQ(dbm_free(db, a), 0);
  EXPECT_EQ(dbm_free(db, a), -1); // double free
  EXPECT_EQ(dbm_free(db, a + 8), -1);
  int local;
  EXPECT_EQ(dbm_free(db, &local), -1);
  EXPECT_EQ(dbm_mal_verify(db, 0), 0);
  EXPECT_EQ(dbm_close(db), 0);
}

// Files crafted so that every block header on the heap walk is sound while a
// free list or the header words lie: the open must refuse them, since the
// allocator would hand out (and write through) whatever the lists name.
TEST_F(DbDir, OpenRepairsFreeListsAndRefusesSizesThatLie) {
  dbm_t db = create("good.db", 1452);
  ASSERT_NE(db, nullptr);
  auto *a = static_cast<uint8_t *>(dbm_malloc(db, 64));
  auto *f = static_cast<uint8_t *>(dbm_malloc(db, 200));
  ASSERT_NE(dbm_malloc(db, 64), nullptr);
  ASSERT_TRUE(a && f);
  const uint32_t a_off = static_cast<uint32_t>(U(a) - U(db)) - 8;
  const uint32_t f_off = static_cast<uint32_t>(U(f) - U(db)) - 8;
  ASSERT_EQ(dbm_free(db, f), 0);
  ASSERT_EQ(dbm_close(db), 0);
  std::string good;
  {
    int fd = open(path("good.db").c_str(), O_RDONLY);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    good.resize(st.st_size);
    ASSERT_EQ(pread(fd, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
    close(fd);
  }
  auto get = [](const std::string &s, uint32_t off) {
    uint32_t v;
    memcpy(&v, &s[off], 4);
    return v;
  };
  auto put = [](std::string &s, uint32_t off, uint32_t v) { memcpy(&s[off], &v, 4); };
  // The check word is the size word ^ offset ^ a constant: learn the constant
  // from a sound header.
  const uint32_t salt = get(good, a_off + 4) ^ get(good, a_off) ^ a_off;
  const uint32_t f_size = get(good, f_off) & ~7u;
  const uint32_t kBins = 1312, kBinMap = 1060;
  auto bin_of_head = [&](const std::string &s, uint32_t head) {
    for (uint32_t b = 0; b < 88; b++)
      if (get(s, kBins + 4 * b) == head)
        return b;
    return 88u;
  };
  const uint32_t f_bin = bin_of_head(good, f_off);
  ASSERT_LT(f_bin, 88u);
  // A free header written into the payload of block a (in use), at forged.
  const uint32_t forged = a_off + 8;
  auto forge = [&](std::string &s, uint32_t size) {
    put(s, forged, size | 2);
    put(s, forged + 4, (size | 2) ^ forged ^ salt);
    put(s, forged + 8, 0);
    put(s, forged + 12, 0);
  };
  // Lists that lie are rebuilt from the walk by a writable open (the forged
  // headers are inside a block in use, which the walk never enters).
  struct Case {
    const char *what;
    std::string bytes;
    bool repairable = true;
  } cases[] = {
      {"list entry inside a block in use",
       [&] {
         std::string s = good;
         forge(s, f_size); // same size, so same list: it replaces f there
         put(s, kBins + 4 * f_bin, forged);
         return s;
       }()},
      {"list entry whose size runs past the heap",
       [&] {
         std::string s = good;
         forge(s, 0x7ffffff0u); // list 85: 2^30 and above
         put(s, kBins + 4 * 85, forged);
         put(s, kBinMap + 8, get(s, kBinMap + 8) | (1u << (85 % 32)));
         put(s, kBins + 4 * f_bin, get(s, f_off + 8)); // f leaves its list
         if (get(s, kBins + 4 * f_bin) == 0)
           put(s, kBinMap + 4 * (f_bin / 32),
               get(s, kBinMap + 4 * (f_bin / 32)) & ~(1u << (f_bin % 32)));
         return s;
       }()},
      {"user header size wrapping the heap start",
       [&] {
         std::string s = good;
         put(s, 1044, 0xfffff801u); // header 2048 + this + 4095 wraps to 4096
         return s;
       }(),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("bad.db");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(fd);
    if (c.repairable) {
      expect_repaired(p, 0);
      continue;
    }
    for (int flags0 : {0x8C, 0x0C}) {
      int flags = flags0;
      errno = 0;
      dbm_t bad = dbm_open(p.c_str(), nullptr, 0, 0x80000, &flags);
      EXPECT_EQ(bad, nullptr);
      EXPECT_EQ(errno, EINVAL);
      if (bad != nullptr)
        dbm_close(bad);
    }
  }
}

// A block in use may hold bytes that read as a block header (the file's data
// is anyone's): freeing a pointer behind such a header must be refused when
// the header's size cannot be a block of this heap, and change nothing.
TEST_F(DbDir, FreeRefusesHeadersWhoseSizeLeavesTheHeap) {
  struct Case {
    const char *what;
    uint32_t end; // offset, modulo 2^32, at which the forged block ends
    bool past;    // or: the forged block ends this far past the heap's end
  } cases[] = {
      {"size wrapping past 2^32 into the engine header", 0, false},
      {"size wrapping past 2^32 into the user header", 2048, false},
      {"size wrapping past 2^32 to the block itself", 4096, false},
      {"size running past the heap", 64, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dbm_t db = create("f.db");
    ASSERT_NE(db, nullptr);
    auto *a = static_cast<uint8_t *>(dbm_malloc(db, 256));
    ASSERT_NE(a, nullptr);
    const uint32_t a_off = static_cast<uint32_t>(U(a) - U(db)) - 8;
    const uint32_t salt = *word(db, a_off + 4) ^ *word(db, a_off) ^ a_off;
    // The forged header sits 64 bytes into a's payload.
    const uint32_t o = a_off + 8 + 64;
    // Either o + size == 2^32 + end, or o + size == heap end + end.
    uint32_t size = c.past ? static_cast<uint32_t>(dbm_size(db)) - o + c.end
                           : static_cast<uint32_t>((uint64_t{1} << 32) - o + c.end);
    *word(db, o) = size | 3;
    *word(db, o + 4) = (size | 3) ^ o ^ salt;
    ASSERT_EQ(dbm_mal_verify(db, 1), 0); // a's payload is the caller's
    errno = 0;
    EXPECT_EQ(dbm_free(db, static_cast<uint8_t *>(db) + o + 8), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0); // nothing changed
    EXPECT_EQ(dbm_free(db, a), 0);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0);
    ASSERT_EQ(dbm_close(db), 0);
    ASSERT_EQ(unlink(path("f.db").c_str()), 0);
  }
}

TEST_F(DbDir, SchemaMapsAtItsFixedAddressOrNotAtAll) {
  void *at = dbm_schema_address();
  int flags = 0x1B0;
  dbm_t s = dbm_open(path("schema.db").c_str(), at, 3800, 81920, &flags);
  ASSERT_EQ(s, at) << dbm_last_error();
  EXPECT_EQ(flags & DBM_OUT_CREATED, DBM_OUT_CREATED);
  // What schema creation reads: the allocation mark, an offset from the base.
  // Node slots from (end of user header / 80 + 1) * 80 up to it are free for
  // the creator to lay out without disturbing the allocator.
  uint32_t end = DBM_USER_HEADER_OFFSET + 3800, first = (end / 80 + 1) * 80;
  uint32_t mark = *word(s, 4);
  ASSERT_GT(mark, first);
  *word(s, 8) = (mark - first) / 80;
  EXPECT_EQ(*word(s, 8), 28u);
  memset(static_cast<uint8_t *>(s) + first, 0x77, *word(s, 8) * 80);
  EXPECT_GE(dbm_size(s), 81920u);
  // Based pointers resolve with the base; the schema's null is 0.
  auto *field = word(s, DBM_USER_HEADER_OFFSET + 8);
  void *target = dbm_malloc(s, 80);
  ASSERT_EQ(dbm_based_set(field, target, DB_OFFSET_SCHEMA_NULL), 0);
  EXPECT_EQ(*field, U(target) - U(s));
  EXPECT_EQ(dbm_based_get(field, DB_OFFSET_SCHEMA_NULL), target);
  *field = 0;
  EXPECT_EQ(dbm_based_get(field, DB_OFFSET_SCHEMA_NULL), nullptr);
  // The address is taken: a second fixed open fails cleanly.
  flags = 0x80;
  ASSERT_EQ(dbm_sync(s), 0);
  EXPECT_EQ(dbm_mal_verify(s, 1), 0) << dbm_last_error();
  dbm_t again = dbm_open(path("schema.db").c_str(), at, 3800, 81920, &flags);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(errno, EBUSY);
  // Without a fixed address it maps elsewhere, read-only.
  flags = 0x4080;
  dbm_t other = dbm_open(path("schema.db").c_str(), nullptr, 3800, 81920, &flags);
  ASSERT_NE(other, nullptr) << dbm_last_error();
  EXPECT_NE(other, at);
  EXPECT_EQ(dbm_close(other), 0);
  EXPECT_EQ(dbm_close(s), 0);
  flags = 0x80;
  s = dbm_open(path("schema.db").c_str(), at, 3800, 81920, &flags);
  EXPECT_EQ(s, at);
  EXPECT_EQ(dbm_close(s), 0);
}

TEST_F(DbDir, BasedPointersResolveThroughPageWords) {
  dbm_t db = create("b.db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbm_page_word(db), U(db));
  EXPECT_EQ(dbm_page_word(static_cast<uint8_t *>(db) + 0x7ffff), U(db));
  auto *rec = static_cast<uint32_t *>(dbm_malloc(db, 16));
  void *target = dbm_malloc(db, 16);
  ASSERT_EQ(dbm_based_set(rec, target, DB_OFFSET_NULL), 0);
  EXPECT_EQ(*rec, U(target) - U(db));
  EXPECT_EQ(dbm_based_get(rec, DB_OFFSET_NULL), target);
  ASSERT_EQ(dbm_based_set(rec, nullptr, DB_OFFSET_NULL), 0);
  EXPECT_EQ(*rec, DB_OFFSET_NULL);
  // A field in process memory holds the plain address of an arena block.
  static uint32_t global_field;
  void *arena = dbm_malloc(nullptr, 32);
  ASSERT_EQ(dbm_based_set(&global_field, arena, DB_OFFSET_NULL), 0);
  EXPECT_EQ(global_field, static_cast<uint32_t>(U(arena)));
  EXPECT_EQ(dbm_based_get(&global_field, DB_OFFSET_NULL), arena);
  // A target above 4 GiB cannot be stored in 32 bits.
  static int high;
  if (U(&high) >> 32) {
    EXPECT_EQ(dbm_based_set(&global_field, &high, DB_OFFSET_NULL), -1);
    EXPECT_EQ(errno, ERANGE);
  }
  dbm_free(nullptr, arena);
  ASSERT_EQ(dbm_sync(db), 0);
  ASSERT_EQ(dbm_close(db), 0);

  // The same file as a pool member: page words carry bit 0 and resolve
  // through ppool_fetch to the member's own mapping.
  dbm_t p = ppool_open(path("b.db").c_str(), 0, 0, 0);
  ASSERT_NE(p, nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_page_word(p), U(p) | 1);
  // Find the record again: it is the first block of the heap.
  auto *rec2 = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(p) + (U(rec) - U(db)));
  *reinterpret_cast<volatile uint32_t *>(&global_field) = 0;
  EXPECT_EQ(*rec2, DB_OFFSET_NULL);
  EXPECT_EQ(dbm_based_get(rec2, DB_OFFSET_NULL), nullptr);
  // Word 8 of the header block: write through a second, writable handle.
  int flags = 0x0C;
  dbm_t w = dbm_open(path("b.db").c_str(), nullptr, 1452, 0, &flags);
  ASSERT_NE(w, nullptr);
  auto *wrec = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(w) + (U(rec) - U(db)));
  void *wtarget = static_cast<uint8_t *>(w) + (U(target) - U(db));
  ASSERT_EQ(dbm_based_set(wrec, wtarget, DB_OFFSET_NULL), 0);
  void *seen = dbm_based_get(rec2, DB_OFFSET_NULL);
  EXPECT_EQ(U(seen), U(p) + (U(target) - U(db)));
  EXPECT_EQ(ppool_fetch(U(p), rec2), seen);
  EXPECT_EQ(ppool_get_dbmp(U(p), seen), p);
  *wrec = 0x7ffffff0; // past the end of the file: refused, not a fault
  EXPECT_EQ(ppool_fetch(U(p), rec2), nullptr);
  ppool_close(p);
  EXPECT_EQ(dbm_page_word(p), U(p));
  EXPECT_EQ(dbm_close(p), 0);
  EXPECT_EQ(dbm_close(w), 0);
}

// Checked reads: a link is followed only to a target inside the file that is
// aligned and long enough; anything else reads as null, is counted, and is
// reported once per open. Trees whose links or keys are damaged end their
// searches and walks as if the key were absent.
TEST_F(DbDir, CheckedReadsRefuseDamagedLinksAndReportOnce) {
  dbm_t db = create("c.db");
  ASSERT_NE(db, nullptr);
  static std::vector<std::string> reports;
  reports.clear();
  dbm_damage_hook = [](const char *path, const char *what, unsigned long) {
    reports.push_back(std::string(path) + ": " + what);
  };
  auto *rec = static_cast<uint32_t *>(dbm_malloc(db, 16));
  auto *target = static_cast<uint8_t *>(dbm_malloc(db, 64));
  ASSERT_EQ(dbm_based_set(rec, target, DB_OFFSET_NULL), 0);
  size_t used = dbm_size(db);
  struct Case {
    const char *what;
    uint32_t value;
    size_t size, align;
    bool ok;
  } cases[] = {
      {"sound", uint32_t(U(target) - U(db)), 64, 8, true},
      {"null", DB_OFFSET_NULL, 64, 8, false},
      {"misaligned", uint32_t(U(target) - U(db) + 4), 16, 8, false},
      {"past the end", uint32_t(used - 8), 16, 1, false},
      {"at the very end", uint32_t(used - 16), 16, 1, true},
      {"far outside", 0x7ffffff0u, 1, 1, false},
  };
  unsigned long damage = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *rec = c.value;
    void *got = dbm_based_checked(rec, DB_OFFSET_NULL, c.size, c.align);
    EXPECT_EQ(got != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(U(got), U(db) + c.value);
    }
    damage += !c.ok && c.value != DB_OFFSET_NULL;
    EXPECT_EQ(dbm_damage_count(db), damage);
  }
  EXPECT_EQ(reports.size(), 1u); // once per open
  EXPECT_EQ(dbm_span_checked(target, 64, 8), 1);
  EXPECT_EQ(dbm_span_checked(static_cast<uint8_t *>(db) + used - 4, 8, 1), 0);
  EXPECT_EQ(dbm_used_size_at(target), used);
  // Process memory is resolved unchecked.
  static uint32_t field;
  void *arena = dbm_malloc(nullptr, 32);
  ASSERT_EQ(dbm_based_set(&field, arena, DB_OFFSET_NULL), 0);
  EXPECT_EQ(dbm_based_checked(&field, DB_OFFSET_NULL, 4096, 8), arena);
  EXPECT_EQ(dbm_used_size_at(arena), 0u);
  dbm_free(nullptr, arena);

  // A tree of three records whose links are damaged one at a time.
  struct Rec {
    dbm_patnode_t node;
    uint32_t key;
  };
  auto *root = static_cast<dbm_patroot_t *>(dbm_malloc(db, sizeof(dbm_patroot_t)));
  ASSERT_EQ(dbm_patricia_root_init(root, 0, 4, 0), 0);
  Rec *recs[3];
  for (uint32_t i = 0; i < 3; i++) {
    recs[i] = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    dbm_patricia_node_init_length(recs[i], 0);
    recs[i]->key = __builtin_bswap32(i + 1);
    ASSERT_NE(dbm_patricia_add(root, recs[i]), 0);
  }
  for (Rec *r : recs)
    for (uint32_t *link : {&r->node.pn_left, &r->node.pn_right}) {
      uint32_t saved = *link;
      for (uint32_t bad : {0x7ffffff0u, saved + 2}) {
        *link = bad;
        for (Rec *x : recs)
          (void)dbm_patricia_get(root, 4, &x->key);
        int n = 0;
        for (void *x = dbm_patricia_find_next(root, nullptr); x && n < 10;
             x = dbm_patricia_find_next(root, x))
          n++;
        EXPECT_LE(n, 3);
        // The same damage met by a walk already under way (resuming from
        // where it stands, the tree unchanged as far as it can tell).
        *link = saved;
        void *x = dbm_patricia_find_next(root, nullptr);
        *link = bad;
        for (n = 0; x && n < 10; x = dbm_patricia_find_next(root, x))
          n++;
        EXPECT_LE(n, 3);
      }
      *link = saved;
    }
  int n = 0;
  for (void *x = dbm_patricia_find_next(root, nullptr); x; x = dbm_patricia_find_next(root, x))
    n++;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(reports.size(), 1u);
  dbm_damage_hook = nullptr;
  ASSERT_EQ(dbm_close(db), 0);
}

} // namespace
