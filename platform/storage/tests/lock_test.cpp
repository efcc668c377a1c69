// The database lock between processes: no system call when uncontended,
// writers exclude readers and each other, a process killed while holding the
// lock leaves it free, and a writer and readers hammering one file never let a
// reader see half of a change.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;
using Clock = std::chrono::steady_clock;

constexpr int kRW = 0x0C;
constexpr int kRO = 0x8C;

class Lock : public DbDir {
protected:
  // A database only its writers can read (mode 0600), as the system keeps
  // them; closed again, so that every open below sees the mode.
  void SetUp() override {
    DbDir::SetUp();
    dbm_t db = create("lock.db", 64, 0x10000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_close(db), 0);
    ASSERT_EQ(chmod(path("lock.db").c_str(), 0600), 0);
  }
  dbm_t open_db(int flags0) {
    int flags = flags0;
    return dbm_open(path("lock.db").c_str(), nullptr, 64, 0x10000, &flags);
  }
  // An open with flags0 takes the lock at once (within 2 s) and lets go.
  void expect_lock_free(int flags0) {
    dbm_t db = open_db(flags0);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    auto t0 = Clock::now();
    ASSERT_EQ(dbm_lock(db), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    ASSERT_EQ(dbm_unlock(db), 0);
    EXPECT_EQ(dbm_close(db), 0);
  }
};

// Ends a forked child: with SIGKILL when it succeeded, since an ordinary
// exit under valgrind scans the child's whole copy of the address space for
// leaks (slow, and about memory that is the parent's); with the code else.
[[noreturn]] void leave(int code) {
  if (code == 0)
    raise(SIGKILL);
  _exit(code);
}

// A child that ended by leave(0).
bool succeeded(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool send_byte(int fd, char c) {
  return write(fd, &c, 1) == 1;
}
char recv_byte(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// A child that opens the database (flags), takes the lock, reports 'L' on up
// and then holds it until told (a byte on down) or killed.
pid_t holder(const std::string &file, int flags0, int up, int down) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  int flags = flags0;
  dbm_t db = dbm_open(file.c_str(), nullptr, 64, 0x10000, &flags);
  if (db == nullptr || dbm_lock(db) != 0)
    _exit(1);
  send_byte(up, 'L');
  recv_byte(down);
  dbm_unlock(db);
  leave(0);
}

TEST_F(Lock, UncontendedLockAndUnlockMakeNoSystemCall) {
  for (int flags : {kRW, kRO}) {
    SCOPED_TRACE(flags);
    dbm_t db = open_db(flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_lock(db), 0); // the first lock takes this process's place
    ASSERT_EQ(dbm_unlock(db), 0);
    unsigned long before = dbm_lock_syscalls();
    for (int i = 0; i < 1000; i++) {
      ASSERT_EQ(dbm_lock(db), 0);
      ASSERT_EQ(dbm_lock(db), 0);
      ASSERT_EQ(dbm_lock_depth(db), 2);
      ASSERT_EQ(dbm_unlock(db), 0);
      ASSERT_EQ(dbm_unlock(db), 0);
    }
    EXPECT_EQ(dbm_lock_syscalls(), before);
    EXPECT_EQ(dbm_close(db), 0);
  }
}

// mode: the file's mode; with read bits but no write bits for others,
// writers also take flock for readers that may only read the file.
TEST_F(Lock, WritersExcludeReadersAndEachOther) {
  struct Case {
    int held, wanted;
    bool waits;
    mode_t mode;
  } cases[] = {
      {kRW, kRW, true, 0600},  {kRW, kRO, true, 0600}, {kRO, kRW, true, 0600},
      {kRO, kRO, false, 0600}, {kRW, kRO, true, 0644}, {kRO, kRW, true, 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " then " << c.wanted << " mode " << c.mode);
    ASSERT_EQ(chmod(path("lock.db").c_str(), c.mode), 0);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = holder(path("lock.db"), c.held, up[1], down[0]);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(recv_byte(up[0]), 'L');
    // A lock that must wait is released after a while, and takes at least
    // that (so does its open, which reads the header under the lock); one
    // that need not wait is taken while the holder still holds its own.
    pid_t releaser = -1;
    if (c.waits) {
      releaser = fork();
      if (releaser == 0) {
        usleep(200 * 1000);
        send_byte(down[1], 'U');
        leave(0);
      }
    }
    auto t0 = Clock::now();
    dbm_t db = open_db(c.wanted);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_lock(db), 0);
    if (c.waits)
      EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
    else
      ASSERT_TRUE(send_byte(down[1], 'U'));
    ASSERT_EQ(dbm_unlock(db), 0);
    int status = 0;
    if (releaser > 0)
      waitpid(releaser, &status, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(succeeded(status));
    EXPECT_EQ(dbm_close(db), 0);
    for (int fd : {up[0], up[1], down[0], down[1]})
      close(fd);
  }
}

TEST_F(Lock, AProcessKilledHoldingTheLockLeavesItFree) {
  struct Case {
    int held, wanted;
  } cases[] = {{kRW, kRW}, {kRW, kRO}, {kRO, kRW}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " then " << c.wanted);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = holder(path("lock.db"), c.held, up[1], down[0]);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(recv_byte(up[0]), 'L');
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    expect_lock_free(c.wanted);
    for (int fd : {up[0], up[1], down[0], down[1]})
      close(fd);
  }
  // The killed processes' places in the lock table are taken again: many
  // more processes than it has places come and go.
  for (int i = 0; i < 100; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      dbm_t db = open_db(kRO);
      leave(db != nullptr && dbm_lock(db) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(succeeded(status)) << i;
  }
}

// A writer word that names a place beyond the lock table (a damaged file)
// belongs to no writer: the next locker clears it instead of reading past
// the table.
TEST_F(Lock, AWriterWordNamingNoPlaceIsCleared) {
  uint32_t w = (static_cast<uint32_t>(getpid()) & 0x3fffff) | (127u << 22);
  int fd = open(path("lock.db").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &w, sizeof w, DBM_LOCK_WORDS_OFFSET), static_cast<ssize_t>(sizeof w));
  close(fd);
  for (int flags : {kRW, kRO})
    expect_lock_free(flags);
}

// The writer keeps two copies of a counter and a tree holding exactly that
// many records; a reader under the lock must always find them equal.
struct Shared {
  dbm_patroot_t root;
  uint32_t a;
  uint32_t b;
};
struct Rec {
  dbm_patnode_t node;
  uint32_t key;
};

// The shared words of file opened with flags0 by a hammering child, or
// nullptr (reported) when it cannot be opened.
Shared *open_shared(const std::string &file, int flags0, dbm_t *db) {
  int flags = flags0;
  *db = dbm_open(file.c_str(), nullptr, 64, 0x10000, &flags);
  if (*db == nullptr) {
    fprintf(stderr, "open %s: %s\n", file.c_str(), dbm_last_error());
    return nullptr;
  }
  return static_cast<Shared *>(dbm_header(*db));
}

int writer(const std::string &file, Clock::time_point until) {
  dbm_t db;
  Shared *s = open_shared(file, kRW, &db);
  if (s == nullptr)
    return 1;
  uint32_t next = 0;
  while (Clock::now() < until) {
    if (dbm_lock(db) != 0)
      return 2;
    volatile uint32_t *a = &s->a;
    *a = *a + 1;
    auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    if (r == nullptr)
      return 3;
    dbm_patricia_node_init_length(r, 0);
    r->key = __builtin_bswap32(next++);
    if (!dbm_patricia_add(&s->root, r))
      return 4;
    sched_yield(); // let a reader try its luck in the middle of the change
    *reinterpret_cast<volatile uint32_t *>(&s->b) = *a;
    if (dbm_unlock(db) != 0)
      return 5;
  }
  return 0;
}

int reader(const std::string &file, Clock::time_point until) {
  dbm_t db;
  Shared *s = open_shared(file, kRO, &db);
  if (s == nullptr)
    return 1;
  int rounds = 0;
  // On a loaded machine a reader may get no turn before the writer stops:
  // it then reads once after, within a minute.
  auto last = until + std::chrono::seconds(60);
  while (Clock::now() < until || (rounds == 0 && Clock::now() < last)) {
    if (dbm_lock(db) != 0)
      return 2;
    uint32_t a = s->a, b = s->b, n = 0;
    for (void *r = dbm_patricia_find_next(&s->root, nullptr); r != nullptr;
         r = dbm_patricia_find_next(&s->root, r))
      n++;
    if (dbm_unlock(db) != 0)
      return 3;
    if (a != b || n != a)
      return 4;
    rounds++;
  }
  return rounds > 0 ? 0 : 5;
}

TEST_F(Lock, AWriterAndReadersHammeringOneFileNeverShowHalfAChange) {
  {
    dbm_t db = open_db(kRW);
    ASSERT_NE(db, nullptr);
    auto *s = static_cast<Shared *>(dbm_header(db));
    ASSERT_EQ(dbm_patricia_root_init(&s->root, 0, 4, 0), 0);
    s->a = s->b = 0;
    ASSERT_EQ(dbm_close(db), 0);
  }
  auto until = Clock::now() + std::chrono::seconds(3);
  pid_t kids[4];
  for (int i = 0; i < 4; i++) {
    kids[i] = fork();
    if (kids[i] == 0)
      leave(i == 0 ? writer(path("lock.db"), until) : reader(path("lock.db"), until));
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(succeeded(status)) << "child " << k << " status " << status;
  }
  dbm_t db = open_db(kRO);
  ASSERT_NE(db, nullptr);
  auto *s = static_cast<Shared *>(dbm_header(db));
  EXPECT_GT(s->a, 0u);
  EXPECT_EQ(s->a, s->b);
  EXPECT_EQ(dbm_close(db), 0);
}

} // namespace
