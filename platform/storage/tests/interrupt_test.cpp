// A process killed in the middle of a change: at each step inside the
// allocator where a kill leaves the file between two states (a test hook stops
// the child there with SIGKILL), and at random moments of a child that
// allocates, writes and frees. After each kill the next writable open takes
// the file, repairs what the walk explains, keeps every finished block's
// bytes, and hands out only free space.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

const char *g_stop_at = nullptr;
int g_stop_after = 0;

void stop_here(const char *point) {
  if (g_stop_at != nullptr && strcmp(point, g_stop_at) == 0 && --g_stop_after < 0)
    raise(SIGKILL);
}

// Runs body in a child process with the hook armed and expects it killed.
template <class F> void run_killed(const char *point, int after, F body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_stop_at = point;
    g_stop_after = after;
    dbm_fault_hook = stop_here;
    body();
    _exit(0); // the point was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << point << ": the child was not stopped there (status " << status << ")";
}

uint8_t pattern(uint32_t off, size_t i) {
  return static_cast<uint8_t>((off >> 3) * 31 + i * 7);
}

// A block's first and last 64 bytes carry a pattern of its offset: enough to
// see it overwritten or handed out twice, cheap enough that a random kill
// mostly lands inside the allocator rather than in the filling.
template <class F> void each_marked(size_t n, F f) {
  for (size_t i = 0; i < n; i = (i == 63 && n > 128) ? n - 64 : i + 1)
    f(i);
}

void fill(void *db, void *p, size_t n) {
  uint32_t off = static_cast<uint32_t>(static_cast<uint8_t *>(p) - static_cast<uint8_t *>(db));
  each_marked(n, [&](size_t i) { static_cast<uint8_t *>(p)[i] = pattern(off, i); });
}

bool intact(void *db, uint32_t off, size_t n) {
  auto *p = static_cast<uint8_t *>(db) + off;
  bool ok = true;
  each_marked(n, [&](size_t i) { ok = ok && p[i] == pattern(off, i); });
  return ok;
}

struct Block {
  uint32_t off;
  uint32_t size;
};

TEST_F(DbDir, AKillInsideTheAllocatorIsRepairedByTheNextWriter) {
  struct Case {
    const char *point;
    int after; // hits of the point to let pass
    // What the child does once the database is open.
    void (*edit)(dbm_t db, const std::vector<Block> &live);
  } cases[] = {
      // The example of a kill just before the used-bytes counter moves.
      {"alloc.counted", 0, [](dbm_t db, const std::vector<Block> &) { dbm_malloc(db, 100); }},
      {"alloc.removed", 0, [](dbm_t db, const std::vector<Block> &) { dbm_malloc(db, 100); }},
      {"alloc.remainder", 0, [](dbm_t db, const std::vector<Block> &) { dbm_malloc(db, 100); }},
      // An exact fit takes the whole free block: free one, ask for its size.
      {"alloc.taken", 0,
       [](dbm_t db, const std::vector<Block> &live) {
         dbm_free(db, static_cast<uint8_t *>(db) + live[1].off);
         dbm_malloc(db, live[1].size);
       }},
      // Freeing a block whose next neighbour is free merges the two.
      {"free.unlinked", 0,
       [](dbm_t db, const std::vector<Block> &live) {
         dbm_free(db, static_cast<uint8_t *>(db) + live[3].off);
         dbm_free(db, static_cast<uint8_t *>(db) + live[2].off);
       }},
      // Growth of the file cut short between the old sentinel's new size and
      // the heap's new end.
      {"grow.extended", 0,
       [](dbm_t db, const std::vector<Block> &) {
         for (int i = 0; i < 64; i++)
           dbm_malloc(db, 200000);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.point);
    std::string p = path("k.db");
    unlink(p.c_str());
    dbm_t db = create("k.db", 64, 0x40000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    std::vector<Block> live;
    for (uint32_t n : {40u, 72u, 200u, 88u, 56u, 1000u}) {
      void *b = dbm_malloc(db, n);
      ASSERT_NE(b, nullptr);
      fill(db, b, n);
      live.push_back(
          {static_cast<uint32_t>(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(db)), n});
    }
    // A free block between blocks in use, so lists are not empty.
    ASSERT_EQ(dbm_free(db, static_cast<uint8_t *>(db) + live[4].off), 0);
    live.erase(live.begin() + 4);
    ASSERT_EQ(dbm_close(db), 0);

    run_killed(c.point, c.after, [&] {
      int flags = 0x0C;
      dbm_t w = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
      if (w == nullptr)
        _exit(2);
      c.edit(w, live);
    });

    // A reader takes the file as it is.
    int flags = 0x8C;
    dbm_t ro = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    ASSERT_NE(ro, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_mal_verify(ro, 1), 0);
    ASSERT_EQ(dbm_close(ro), 0);
    // The writer repairs it; the blocks the kill did not touch keep their
    // bytes, and new blocks never overlap them.
    flags = 0x0C;
    dbm_t w = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    ASSERT_NE(w, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_mal_verify(w, 1), 0);
    EXPECT_TRUE(intact(w, live[0].off, live[0].size));
    EXPECT_TRUE(intact(w, live.back().off, live.back().size));
    for (int i = 0; i < 200; i++) {
      void *b = dbm_malloc(w, 24 + 16 * (i % 50));
      ASSERT_NE(b, nullptr) << dbm_last_error();
      uint32_t off = static_cast<uint32_t>(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(w));
      for (const Block &l : {live[0], live.back()})
        ASSERT_TRUE(off + 24 + 16 * (i % 50) <= l.off || off >= l.off + l.size);
    }
    EXPECT_EQ(dbm_mal_verify(w, 1), 0);
    EXPECT_TRUE(intact(w, live[0].off, live[0].size));
    EXPECT_TRUE(intact(w, live.back().off, live.back().size));
    ASSERT_EQ(dbm_close(w), 0);
  }
}

TEST_F(DbDir, AFormatCutShortIsFormattedAgainByACreatingOpen) {
  std::string p = path("f.db");
  run_killed("format.magic", 0, [&] {
    int flags = 0x0C | DBM_O_CREATE;
    dbm_open(p.c_str(), nullptr, 64, 0x40000, &flags);
  });
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0); // a whole file of zeros where the magic should be
  for (int flags0 : {0x0C, 0x8C}) {
    int flags = flags0;
    EXPECT_EQ(dbm_open(p.c_str(), nullptr, 64, 0, &flags), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  int flags = 0x0C | DBM_O_CREATE;
  dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0x40000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(flags & DBM_OUT_CREATED, DBM_OUT_CREATED);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  // The creation mark stays until the caller has laid its own structures.
  EXPECT_EQ(dbm_create_pending(db), 1);
  EXPECT_EQ(dbm_create_done(db), 0);
  EXPECT_EQ(dbm_create_pending(db), 0);
  ASSERT_EQ(dbm_close(db), 0);
  flags = 0x8C;
  db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbm_create_pending(db), 0);
  EXPECT_EQ(dbm_create_done(db), -1);
  EXPECT_EQ(errno, EROFS);
  ASSERT_EQ(dbm_close(db), 0);
  EXPECT_EQ(dbm_create_pending(nullptr), -1);
}

TEST_F(DbDir, PrivateFilesAreCreatedOwnerOnly) {
  mode_t old = umask(022);
  for (auto [flag, mode] : {std::pair{DBM_O_PRIVATE, 0600}, std::pair{0, 0644}}) {
    std::string p = path(flag ? "private.db" : "shared.db");
    int flags = 0x0C | DBM_O_CREATE | flag;
    dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0x40000, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_close(db), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode));
  }
  // An existing file keeps its mode.
  ASSERT_EQ(chmod(path("shared.db").c_str(), 0640), 0);
  int flags = 0x0C | DBM_O_CREATE | DBM_O_PRIVATE;
  dbm_t db = dbm_open(path("shared.db").c_str(), nullptr, 64, 0x40000, &flags);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(dbm_close(db), 0);
  struct stat st;
  ASSERT_EQ(stat(path("shared.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old);
}

// The random form: a child allocates, fills and frees blocks, journaling each
// change before and after in shared memory, and is killed at a random moment.
// Rounds: TAVIX_KILL_ROUNDS (default 150).
TEST_F(DbDir, RandomKillsNeverLoseAFinishedBlock) {
  struct Journal {
    std::atomic<uint32_t> count;   // finished entries
    std::atomic<uint32_t> pending; // 1 while a change is under way
    std::atomic<uint32_t> freeing; // 1 + the entry being freed, else 0
    std::atomic<uint32_t> started; // the editor has its database open
    Block blocks[4096];            // finished live blocks (size 0: freed)
  };
  auto *j = static_cast<Journal *>(
      mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(j, MAP_FAILED);
  const char *env = getenv("TAVIX_KILL_ROUNDS");
  int rounds = env ? atoi(env) : 150;
  std::string p = path("r.db");
  std::mt19937 rng(20261214);
  int repaired_opens = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    new (j) Journal{};
    unlink(p.c_str());
    unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int flags = 0x0C | DBM_O_CREATE;
      dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0x40000, &flags);
      if (db == nullptr)
        _exit(2);
      j->started = 1;
      std::mt19937 r(seed);
      // An editor left running long (a loaded machine wakes the killer late)
      // would fill the database's slot, and a full slot refuses allocations
      // for good reason: it stops at half of what a slot holds instead.
      const size_t budget = dbm_config_db_size(nullptr) / 2;
      size_t live = 0;
      for (;;) {
        uint32_t n = j->count.load();
        j->pending = 1;
        if (n > 0 && r() % 3 == 0) {
          uint32_t k = r() % n;
          if (j->blocks[k].size != 0) {
            j->freeing = k + 1;
            dbm_free(db, static_cast<uint8_t *>(db) + j->blocks[k].off);
            live -= j->blocks[k].size;
            j->blocks[k].size = 0;
            j->freeing = 0;
          }
        } else if (n < 4096) {
          uint32_t size = 16 + r() % (r() % 8 == 0 ? 150000 : 600);
          if (live + size > budget)
            _exit(0);
          live += size;
          void *b = dbm_malloc(db, size);
          if (b == nullptr)
            _exit(3);
          fill(db, b, size);
          j->blocks[n] = {
              static_cast<uint32_t>(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(db)), size};
          j->count = n + 1;
        } else {
          _exit(0);
        }
        j->pending = 0;
      }
    }
    // One round in eight kills the editor while it creates and formats the
    // file; the others once it edits.
    if (round % 8 != 0)
      for (int waited = 0; !j->started.load() && waited < 5000; waited++)
        usleep(1000);
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      FAIL() << "editor failed: " << WEXITSTATUS(status);
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
      continue; // killed before the file existed
    int flags = 0x0C | DBM_O_CREATE;
    dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0x40000, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_mal_verify(db, 1), 0);
    // Every block the journal shows as finished keeps its bytes, before and
    // after the repaired heap hands out more.
    uint32_t n = j->count.load();
    if (uint32_t f = j->freeing.load())
      j->blocks[f - 1].size = 0; // its free may or may not have happened
    for (uint32_t k = 0; k < n; k++)
      ASSERT_TRUE(j->blocks[k].size == 0 || intact(db, j->blocks[k].off, j->blocks[k].size))
          << "block " << k;
    for (int i = 0; i < 20; i++)
      ASSERT_NE(dbm_malloc(db, 24 + 40 * i), nullptr);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0);
    for (uint32_t k = 0; k < n; k++)
      ASSERT_TRUE(j->blocks[k].size == 0 || intact(db, j->blocks[k].off, j->blocks[k].size))
          << "block " << k;
    repaired_opens += j->pending.load();
    ASSERT_EQ(dbm_close(db), 0);
  }
  RecordProperty("rounds", rounds);
  RecordProperty("interrupted_changes", repaired_opens);
  munmap(j, sizeof(Journal));
}

// Damages the first free block's list link: a fault only the walk of the
// heap finds (and repairs).
void damage_free_list(const std::string &p) {
  int fd = open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint32_t b = 0; b < 88; b++) {
    uint32_t head = 0;
    ASSERT_EQ(pread(fd, &head, 4, 1312 + 4 * b), 4);
    if (head != 0) {
      uint32_t bogus = head + 8;
      ASSERT_EQ(pwrite(fd, &bogus, 4, head + 8), 4);
      close(fd);
      return;
    }
  }
  close(fd);
  FAIL() << "no free block";
}

uint32_t header_word(const std::string &p, off_t at) {
  uint32_t v = 0;
  int fd = open(p.c_str(), O_RDONLY);
  if (fd >= 0 && pread(fd, &v, 4, at) != 4)
    v = 0xdeadbeef;
  close(fd);
  return v;
}

// A child that opens the file for writing, allocates, says so and waits to
// be killed: a writer that dies holding the file.
pid_t writer_killed_later(const std::string &p, int *ready_fd) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int flags = 0x0C;
    dbm_t w = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    if (w == nullptr || dbm_malloc(w, 200) == nullptr)
      _exit(2);
    char c = 1;
    if (write(fds[1], &c, 1) != 1)
      _exit(3);
    pause();
    _exit(0);
  }
  close(fds[1]);
  *ready_fd = fds[0];
  return pid;
}

// The clean-close mark: set by the last writer's close of a file synced after
// its last allocator change, and only then does the next writable open skip
// the walk of the heap (seen here through a fault only the walk finds: a
// walked file is repaired, a skipped one still has it).
TEST_F(DbDir, OnlyACleanCloseLetsTheNextWriterSkipTheWalk) {
  constexpr off_t kClean = 1672;
  enum Then { kSyncClose, kCloseUnsynced, kWriterKilled, kMarkCleared, kBoundWordChanged };
  struct Case {
    const char *what;
    Then then;
    bool walked;
  } cases[] = {
      {"synced and closed by its only writer", kSyncClose, false},
      {"closed without a sync after an allocation", kCloseUnsynced, true},
      {"another writer died holding it", kWriterKilled, true},
      {"a file from before the mark (its word zero)", kMarkCleared, true},
      {"changed by a writer that does not know the mark", kBoundWordChanged, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("clean.db");
    unlink(p.c_str());
    dbm_t db = create("clean.db", 64, 0x40000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    std::vector<void *> blocks;
    for (uint32_t n : {40u, 72u, 200u, 88u})
      blocks.push_back(dbm_malloc(db, n));
    ASSERT_EQ(dbm_free(db, blocks[2]), 0); // a free block between blocks in use
    EXPECT_EQ(header_word(p, kClean), 0u) << "marked while open for writing";
    int ready = -1;
    pid_t pid = -1;
    if (c.then == kWriterKilled) {
      pid = writer_killed_later(p, &ready);
      ASSERT_GT(pid, 0);
      char ch;
      ASSERT_EQ(read(ready, &ch, 1), 1);
    }
    if (c.then != kCloseUnsynced)
      ASSERT_EQ(dbm_sync(db), 0);
    else
      ASSERT_NE(dbm_malloc(db, 48), nullptr);
    ASSERT_EQ(dbm_close(db), 0);
    if (pid > 0) {
      // Still held by the child: not marked; then the child dies.
      EXPECT_EQ(header_word(p, kClean), 0u);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(ready);
    } else if (c.then != kCloseUnsynced) {
      EXPECT_NE(header_word(p, kClean), 0u);
    } else {
      EXPECT_EQ(header_word(p, kClean), 0u);
    }
    if (c.then == kMarkCleared || c.then == kBoundWordChanged) {
      int fd = open(p.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      uint32_t v = 0;
      off_t at = c.then == kMarkCleared ? kClean : 1080; // the free-block count
      if (c.then == kBoundWordChanged) {
        ASSERT_EQ(pread(fd, &v, 4, at), 4);
      }
      v = c.then == kMarkCleared ? 0 : v + 1;
      ASSERT_EQ(pwrite(fd, &v, 4, at), 4);
      close(fd);
    }
    damage_free_list(p);
    int flags = 0x0C;
    db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(header_word(p, kClean), 0u) << "the mark stays while open for writing";
    EXPECT_EQ(dbm_mal_verify(db, 0) == 0, c.walked);
    ASSERT_EQ(dbm_close(db), 0);
  }
}

// Without a valid mark, a writable open skips the walk only when a writable
// handle of the same process, whose own open walked the file or skipped the
// walk on the mark, holds it still and no holder has died since. Seen, as
// above, through a fault only the walk finds, made while the file is held.
TEST_F(DbDir, AWriterOfThisProcessHoldingTheFileLetsItsNextOpenSkipTheWalk) {
  constexpr off_t kClean = 1672;
  constexpr int kWrite = 0x0C;
  constexpr int kRead = 0x8C;
  enum Held {
    kOwnWriter,             // a writable handle of this process, opened on the mark
    kOwnWriterWalked,       // the same, its open walked (no mark)
    kWriterDied,            // and another writer died holding the file since
    kDeadPlaceRetaken,      // and the dead writer's place was taken by a live one
    kClosedUncleanly,       // every holder closed it without the mark
    kReaderOnMark,          // a read-only handle of this process only, marked
    kReaderNoMark,          // the same, not marked
    kWriterGoneReaderStays, // the verified writer closed, a reader stays
    kOtherProcess,          // a live writer of another process only
  };
  struct Case {
    const char *what;
    Held held;
    bool walked;
  } cases[] = {
      {"a writer of this process opened on the mark", kOwnWriter, false},
      {"a writer of this process whose open walked", kOwnWriterWalked, false},
      {"another writer died since", kWriterDied, true},
      {"a dead writer's place taken by a live writer", kDeadPlaceRetaken, true},
      {"every holder closed without the mark", kClosedUncleanly, true},
      {"only a read-only handle, with the mark", kReaderOnMark, false},
      {"only a read-only handle, no mark", kReaderNoMark, true},
      {"the verified writer closed, a read-only handle stays", kWriterGoneReaderStays, true},
      {"only a writer of another process", kOtherProcess, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("held.db");
    unlink(p.c_str());
    dbm_t db = create("held.db", 64, 0x40000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    std::vector<void *> blocks;
    for (uint32_t n : {40u, 72u, 200u, 88u})
      blocks.push_back(dbm_malloc(db, n));
    ASSERT_EQ(dbm_free(db, blocks[2]), 0); // a free block between blocks in use
    bool marked = c.held == kOwnWriter || c.held == kReaderOnMark || c.held == kOtherProcess;
    if (marked)
      ASSERT_EQ(dbm_sync(db), 0);
    else
      ASSERT_NE(dbm_malloc(db, 48), nullptr); // closed unsynced: no mark
    ASSERT_EQ(dbm_close(db), 0);
    EXPECT_EQ(header_word(p, kClean) != 0, marked);

    std::vector<dbm_t> mine;
    std::vector<std::pair<pid_t, int>> children;
    auto child_writer = [&]() {
      int ready = -1;
      pid_t pid = writer_killed_later(p, &ready);
      EXPECT_GT(pid, 0);
      char ch;
      EXPECT_EQ(read(ready, &ch, 1), 1);
      children.emplace_back(pid, ready);
      return pid;
    };
    auto open_as = [&](int how) {
      int flags = how;
      dbm_t h = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
      EXPECT_NE(h, nullptr) << dbm_last_error();
      if (h != nullptr)
        mine.push_back(h);
      return h;
    };
    switch (c.held) {
    case kOwnWriter:
    case kOwnWriterWalked:
      ASSERT_NE(open_as(kWrite), nullptr);
      break;
    case kWriterDied:
    case kDeadPlaceRetaken: {
      ASSERT_NE(open_as(kWrite), nullptr);
      pid_t dead = child_writer();
      kill(dead, SIGKILL);
      waitpid(dead, nullptr, 0);
      if (c.held == kDeadPlaceRetaken)
        child_writer(); // a live writer in the dead one's place
      break;
    }
    case kClosedUncleanly: {
      dbm_t w = open_as(kWrite);
      ASSERT_NE(w, nullptr);
      ASSERT_NE(dbm_malloc(w, 64), nullptr);
      ASSERT_EQ(dbm_close(w), 0);
      mine.clear();
      EXPECT_EQ(header_word(p, kClean), 0u);
      break;
    }
    case kReaderOnMark:
    case kReaderNoMark:
      ASSERT_NE(open_as(kRead), nullptr);
      break;
    case kWriterGoneReaderStays: {
      dbm_t w = open_as(kWrite);
      ASSERT_NE(w, nullptr);
      ASSERT_NE(open_as(kRead), nullptr);
      ASSERT_EQ(dbm_close(w), 0);
      mine.erase(mine.begin());
      break;
    }
    case kOtherProcess:
      child_writer();
      break;
    }
    damage_free_list(p);
    dbm_t db2 = open_as(kWrite);
    ASSERT_NE(db2, nullptr);
    EXPECT_EQ(header_word(p, kClean), 0u) << "the mark stays while open for writing";
    EXPECT_EQ(dbm_mal_verify(db2, 0) == 0, c.walked);
    for (auto it = mine.rbegin(); it != mine.rend(); ++it)
      EXPECT_EQ(dbm_close(*it), 0);
    for (auto [pid, ready] : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(ready);
    }
  }
}

// A writable open with DBM_O_RECLAIM that walks the heap and is the file's
// only holder frees the blocks nothing refers to: here one a writer killed
// before linking it left. What is referred to stays, whether the offset lies
// in the user header or in a block that is referred to, at any byte and to
// any byte of the block. Asked for later, the open frees nothing and
// dbm_reclaim does, while dbm_reclaim_due says it would: not while another
// handle of the file is open in this process, nor with another writer.
TEST_F(DbDir, AWalkFreesWhatNothingRefersToWhenAsked) {
  constexpr int kLater = 0x0C | DBM_O_RECLAIM | DBM_O_RECLAIM_LATER;
  struct Case {
    const char *what;
    int flags;
    bool another_holder;
    bool freed;
  } cases[] = {
      {"asked, only holder", 0x0C | DBM_O_RECLAIM, false, true},
      {"not asked", 0x0C, false, false},
      {"asked, another writer holds the file", 0x0C | DBM_O_RECLAIM, true, false},
      {"read-only", 0x8C | DBM_O_RECLAIM, false, false},
      {"asked for later, only holder", kLater, false, true},
      {"asked for later, another writer holds the file", kLater, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("reclaim.db");
    unlink(p.c_str());
    dbm_t db = create("reclaim.db", 64, 0x40000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    auto *hdr = static_cast<uint8_t *>(dbm_header(db));
    auto *a = static_cast<uint8_t *>(dbm_malloc(db, 64));
    auto *b = static_cast<uint8_t *>(dbm_malloc(db, 300));
    auto *cc = static_cast<uint8_t *>(dbm_malloc(db, 500));
    ASSERT_TRUE(a && b && cc);
    auto off = [&](const void *q) {
      return static_cast<uint32_t>(static_cast<const uint8_t *>(q) - static_cast<uint8_t *>(db));
    };
    uint32_t v = off(a);
    memcpy(hdr + 8, &v, 4); // the user header refers to a
    v = off(b);
    memcpy(a + 3, &v, 4); // a refers to b at an odd byte
    v = off(cc) + 250;
    memcpy(b + 100, &v, 4); // b refers to the middle of cc
    memset(cc, 0x5c, 500);
    ASSERT_EQ(dbm_close(db), 0);
    // A writer allocates 4000 bytes, links them nowhere and is killed.
    int ready = -1;
    pid_t pid = writer_killed_later(p, &ready);
    ASSERT_GT(pid, 0);
    char ch;
    ASSERT_EQ(read(ready, &ch, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready);
    int holder_ready = -1;
    pid_t holder = -1;
    if (c.another_holder) {
      holder = writer_killed_later(p, &holder_ready);
      ASSERT_GT(holder, 0);
      ASSERT_EQ(read(holder_ready, &ch, 1), 1);
    }
    int flags = 0x0C;
    db = dbm_open(p.c_str(), nullptr, 64, 0, &flags); // not asked: measures only
    ASSERT_NE(db, nullptr);
    size_t before = dbm_used_bytes(db);
    ASSERT_EQ(dbm_close(db), 0); // unsynced: the next open walks again
    flags = c.flags;
    db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    if (c.flags == kLater) {
      ASSERT_EQ(dbm_lock(db), 0);
      EXPECT_EQ(dbm_used_bytes(db), before);
      EXPECT_EQ(dbm_reclaim_due(db), c.freed ? 1 : 0);
      int again = 0x0C;
      dbm_t second = dbm_open(p.c_str(), nullptr, 64, 0, &again);
      ASSERT_NE(second, nullptr) << dbm_last_error();
      EXPECT_EQ(dbm_reclaim_due(db), 0);
      ASSERT_EQ(dbm_close(second), 0);
      EXPECT_EQ(dbm_reclaim_due(db), c.freed ? 1 : 0);
      EXPECT_EQ(dbm_reclaim(db), c.freed ? 208 : 0);
      EXPECT_EQ(dbm_reclaim_due(db), 0);
      ASSERT_EQ(dbm_unlock(db), 0);
    }
    size_t after = dbm_used_bytes(db);
    if (c.freed)
      EXPECT_EQ(before - after, 208u); // the killed writer's block (200 + header)
    else
      EXPECT_EQ(after, before);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0);
    uint8_t *base = static_cast<uint8_t *>(db);
    EXPECT_EQ(memcmp(base + off(cc), std::string(500, '\x5c').data(), 500), 0);
    uint32_t got = 0;
    memcpy(&got, base + off(a) + 3, 4);
    EXPECT_EQ(got, off(b));
    ASSERT_EQ(dbm_close(db), 0);
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      close(holder_ready);
    }
  }
}

// The intent record's words are a root of the reclaim only while the record
// is set: a change cut short may name a block it made and had not linked,
// which its finishing drops, and the cleared record (its kind zeroed, its
// words left) must not keep that block.
TEST_F(DbDir, AClearedIntentRecordKeepsNothingFromTheReclaim) {
  struct Case {
    const char *what;
    bool cleared;
  } cases[] = {
      {"set: the block it names stays", false},
      {"cleared: the block it named is freed", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("intent.db");
    unlink(p.c_str());
    dbm_t db = create("intent.db", 64, 0x40000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    auto *x = static_cast<uint8_t *>(dbm_malloc(db, 100)); // linked nowhere
    ASSERT_NE(x, nullptr);
    uint32_t at = static_cast<uint32_t>(x - static_cast<uint8_t *>(db));
    ASSERT_EQ(dbm_intent_set(db, 0x41545452, 0, at + 40, 0), 0); // any byte of it
    if (c.cleared) {
      ASSERT_EQ(dbm_intent_clear(db), 0);
    }
    size_t before = dbm_used_bytes(db);
    ASSERT_EQ(dbm_close(db), 0); // unsynced: the next open walks
    int flags = 0x0C | DBM_O_RECLAIM;
    db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_open_unclean(db), 1);
    EXPECT_EQ(before - dbm_used_bytes(db), c.cleared ? 112u : 0u); // 100 + header, rounded
    uint32_t words[3];
    EXPECT_EQ(dbm_intent_get(db, words), c.cleared ? 0u : 0x41545452u);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0);
    ASSERT_EQ(dbm_close(db), 0);
  }
}

} // namespace
