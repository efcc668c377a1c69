// What an open shares with the handles and opens around it: the lock words,
// read through the first handle's own mapping, stay usable whichever handle
// of the file closes first and whatever the others may store; a reader area
// kept after a read-only close is used again only while it is still the one
// other processes find, and goes when its last reader exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

constexpr int kRecords = 200;

struct Rec {
  dbm_patnode_t node;
  uint8_t key[4];
};

void key_of(uint32_t i, uint8_t *k) {
  uint32_t v = i * 2654435761u + 17;
  k[0] = static_cast<uint8_t>(v >> 24);
  k[1] = static_cast<uint8_t>(v >> 16);
  k[2] = static_cast<uint8_t>(v >> 8);
  k[3] = static_cast<uint8_t>(v);
}

// Adds records [from, to) under the writer's lock; false on a failure.
bool add_records(dbm_t db, uint32_t from, uint32_t to) {
  if (dbm_lock(db) < 0)
    return false;
  bool ok = true;
  for (uint32_t i = from; i < to && ok; i++) {
    auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    ok = r != nullptr;
    if (ok) {
      dbm_patricia_node_init_length(r, 0);
      key_of(i, r->key);
      ok = dbm_patricia_add(dbm_header(db), r) != 0;
    }
  }
  return dbm_unlock(db) == 0 && ok;
}

// Under the handle's lock: records [0, n) are found. The count found.
int found(dbm_t db, uint32_t n) {
  if (dbm_lock(db) < 0)
    return -1;
  int got = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t k[4];
    key_of(i, k);
    auto *r = static_cast<Rec *>(dbm_patricia_get(dbm_header(db), 4, k));
    got += r != nullptr && memcmp(r->key, k, 4) == 0;
  }
  dbm_unlock(db);
  return got;
}

// Gives a new file kRecords records and closes it synced.
void fill_and_close(dbm_t db) {
  ASSERT_NE(db, nullptr) << dbm_last_error();
  dbm_patricia_root_init(dbm_header(db), 0, 4, 0);
  ASSERT_TRUE(add_records(db, 0, kRecords));
  ASSERT_EQ(dbm_sync(db), 0);
  ASSERT_EQ(dbm_close(db), 0);
}

dbm_t open_as(const std::string &p, bool writable) {
  int flags = writable ? 0x0C : 0x8C;
  return dbm_open(p.c_str(), nullptr, 64, 0, &flags);
}

// In a child process: a writable open that takes the writer's lock and
// finds the records. 0 when it does.
int child_writer_finds(const std::string &p, uint32_t n) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20); // a lock left taken would hang the child
    dbm_t db = open_as(p, true);
    if (db == nullptr)
      _exit(1);
    if (found(db, n) != static_cast<int>(n))
      _exit(2);
    if (dbm_mal_verify(db, 1) != 0)
      _exit(3);
    _exit(dbm_close(db) == 0 ? 0 : 4);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string area_of(const std::string &p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0)
    return "";
  char name[128];
  snprintf(name, sizeof name, "/dev/shm/tavix-dbm-%llx-%llx",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  return name;
}

// The area file at name has a slot of this process marked active.
bool area_shows_us_active(const std::string &name) {
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  std::vector<uint32_t> words(1024);
  ssize_t n = pread(fd, words.data(), 4096, 0);
  close(fd);
  uint32_t me = (static_cast<uint32_t>(getpid()) << 1) | 1;
  for (size_t i = 16; n == 4096 && i < words.size(); i++) // slots start at byte 64
    if (words[i] == me)
      return true;
  return false;
}

TEST_F(DbDir, HandlesOfOneFileKeepTheirLockWhicheverClosesFirst) {
  struct Case {
    const char *name;
    bool first_writable, second_writable;
    bool first_closes_first;
  };
  const Case cases[] = {
      {"read-only, read-only, the first closes first", false, false, true},
      {"read-only, read-only, the second closes first", false, false, false},
      {"read-only, then writable, the read-only closes first", false, true, true},
      {"read-only, then writable, the writable closes first", false, true, false},
      {"writable, then read-only, the writable closes first", true, false, true},
      {"writable, then read-only, the read-only closes first", true, false, false},
      {"writable, writable, the first closes first", true, true, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "h";
    name.append(std::to_string(n++)).append(".db");
    std::string p = path(name.c_str());
    {
      dbm_t db = create(name.c_str(), 64, 0x10000);
      ASSERT_NE(db, nullptr) << dbm_last_error();
      dbm_patricia_root_init(dbm_header(db), 0, 4, 0);
      ASSERT_TRUE(add_records(db, 0, kRecords));
      ASSERT_EQ(dbm_sync(db), 0);
      ASSERT_EQ(dbm_close(db), 0);
    }
    dbm_t a = open_as(p, c.first_writable);
    ASSERT_NE(a, nullptr) << dbm_last_error();
    dbm_t b = open_as(p, c.second_writable);
    ASSERT_NE(b, nullptr) << dbm_last_error();
    uint32_t have = kRecords;
    if (c.second_writable) {
      // The second handle stores to the lock words the first reads.
      ASSERT_TRUE(add_records(b, have, have + 50));
      have += 50;
    }
    EXPECT_EQ(found(a, have), static_cast<int>(have));
    dbm_t stays = c.first_closes_first ? b : a;
    ASSERT_EQ(dbm_close(c.first_closes_first ? a : b), 0);
    // The handle left locks and reads, and (writable) changes the file.
    EXPECT_EQ(found(stays, have), static_cast<int>(have));
    bool stays_writable = c.first_closes_first ? c.second_writable : c.first_writable;
    if (stays_writable) {
      ASSERT_TRUE(add_records(stays, have, have + 50));
      have += 50;
      ASSERT_EQ(dbm_sync(stays), 0);
    }
    // Another process takes the writer's lock meanwhile, and after the close.
    EXPECT_EQ(child_writer_finds(p, have), 0);
    ASSERT_EQ(dbm_close(stays), 0);
    EXPECT_EQ(child_writer_finds(p, have), 0);
    dbm_t again = open_as(p, true);
    ASSERT_NE(again, nullptr) << dbm_last_error();
    EXPECT_EQ(dbm_mal_verify(again, 1), 0);
    EXPECT_EQ(found(again, have), static_cast<int>(have));
    ASSERT_EQ(dbm_close(again), 0);
  }
}

TEST_F(DbDir, AReaderAreaRemovedAfterAReadOnlyCloseIsNotUsedAgain) {
  std::string p = path("kept.db");
  ASSERT_NO_FATAL_FAILURE(fill_and_close(create("kept.db", 64, 0x10000)));
  std::string area = area_of(p);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    dbm_t db = open_as(p, false);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    ASSERT_EQ(dbm_lock(db), 0);
    // The area this reader is in is the one at the area's name, which is
    // where writers of other processes look for readers.
    EXPECT_TRUE(area_shows_us_active(area)) << area;
    ASSERT_EQ(dbm_unlock(db), 0);
    EXPECT_EQ(found(db, kRecords), kRecords);
    ASSERT_EQ(dbm_close(db), 0);
    if (round == 0)
      unlink(area.c_str()); // as a cleaner removing what it thinks is left over
  }
  EXPECT_EQ(child_writer_finds(p, kRecords), 0);
}

TEST_F(DbDir, AReaderAreaGoesWhenItsLastReaderExits) {
  std::string p = path("exit.db");
  ASSERT_NO_FATAL_FAILURE(fill_and_close(create("exit.db", 64, 0x10000)));
  std::string area = area_of(p);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    for (int i = 0; i < 3; i++) {
      dbm_t db = open_as(p, false);
      if (db == nullptr || found(db, kRecords) != kRecords || dbm_close(db) != 0)
        _exit(1);
    }
    exit(access(area.c_str(), F_OK) == 0 ? 0 : 2); // kept while the process lives
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Another process's sweep that held the area at the exit removes it in
  // the exiting reader's place: give that a moment.
  for (int i = 0; i < 200 && access(area.c_str(), F_OK) == 0; i++)
    usleep(20000);
  EXPECT_NE(access(area.c_str(), F_OK), 0) << area << " left behind";
}

} // namespace
