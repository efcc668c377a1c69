// Two processes map one file at different slot addresses: each builds a
// 10,000-node tree the other reads (growth made by one is seen by the other),
// and the lock excludes across processes. A reader in another process leaves
// the file as it found it, bytes and modification time, while a writer that
// holds the file open still waits for it and is waited for.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

constexpr int kNodes = 10000;

struct Rec {
  dbm_patnode_t node;
  uint8_t key[4];
};

void key_of(uint32_t i, uint8_t *k, uint32_t salt) {
  uint32_t v = i * 2654435761u + salt; // odd multiplier: distinct keys
  k[0] = static_cast<uint8_t>(v >> 24);
  k[1] = static_cast<uint8_t>(v >> 16);
  k[2] = static_cast<uint8_t>(v >> 8);
  k[3] = static_cast<uint8_t>(v);
}

// 0 when the tree at root holds exactly the kNodes keys of salt, in order.
int check_tree(void *root, uint32_t salt) {
  for (uint32_t i = 0; i < kNodes; i++) {
    uint8_t k[4];
    key_of(i, k, salt);
    auto *r = static_cast<Rec *>(dbm_patricia_get(root, 4, k));
    if (r == nullptr || memcmp(r->key, k, 4) != 0)
      return 1;
  }
  int n = 0;
  uint8_t last[4] = {0, 0, 0, 0};
  for (auto *r = static_cast<Rec *>(dbm_patricia_find_next(root, nullptr)); r != nullptr;
       r = static_cast<Rec *>(dbm_patricia_find_next(root, r)), n++)
    if (n > 0 && memcmp(last, r->key, 4) >= 0)
      return 2;
    else
      memcpy(last, r->key, 4);
  return n == kNodes ? 0 : 3;
}

int build_tree(dbm_t db, void *root, uint32_t salt) {
  if (dbm_lock(db) < 0)
    return 10;
  for (uint32_t i = 0; i < kNodes; i++) {
    auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    if (r == nullptr)
      return 11;
    dbm_patricia_node_init_length(r, 0);
    key_of(i, r->key, salt);
    if (!dbm_patricia_add(root, r))
      return 12;
  }
  return dbm_unlock(db) < 0 ? 13 : 0;
}

bool send(int fd, uint64_t v) {
  return write(fd, &v, sizeof(v)) == sizeof(v);
}
uint64_t recv(int fd) {
  uint64_t v = ~0ull;
  return read(fd, &v, sizeof(v)) == sizeof(v) ? v : ~0ull;
}

int child(const std::string &dir, int in, int out) {
  int flags = 0x0C | DBM_O_CREATE;
  // Another database first, so this process's slot differs from the parent's.
  dbm_t other = dbm_open((dir + "/other.db").c_str(), nullptr, 64, 0x10000, &flags);
  flags = 0x0C;
  dbm_t db = dbm_open((dir + "/shared.db").c_str(), nullptr, 64, 0x10000, &flags);
  if (other == nullptr || db == nullptr)
    return 20;
  auto *hdr = static_cast<uint8_t *>(dbm_header(db));
  send(out, reinterpret_cast<uintptr_t>(db));
  if (int r = build_tree(db, hdr, 1))
    return r;
  send(out, 1);
  if (recv(in) != 2)
    return 21;
  if (dbm_lock(db) < 0)
    return 22;
  int r = check_tree(hdr + 8, 2);
  dbm_unlock(db);
  if (r)
    return 30 + r;
  if (dbm_lock(db) < 0)
    return 23;
  send(out, 3);
  usleep(200000);
  *reinterpret_cast<volatile uint32_t *>(hdr + 16) = 0xfeed;
  dbm_unlock(db);
  dbm_close(db);
  dbm_close(other);
  return 0;
}

TEST_F(DbDir, TwoProcessesShareOneFile) {
  dbm_t db = create("shared.db", 64, 0x10000);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  auto *hdr = static_cast<uint8_t *>(dbm_header(db));
  dbm_patricia_root_init(hdr, 0, 4, 0);
  dbm_patricia_root_init(hdr + 8, 0, 4, 0);
  ASSERT_EQ(dbm_close(db), 0);

  int down[2], up[2];
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(up), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    _exit(child(dir_, down[0], up[1]));
  }
  close(down[0]);
  close(up[1]);
  int flags = 0x0C;
  db = dbm_open(path("shared.db").c_str(), nullptr, 64, 0x10000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  hdr = static_cast<uint8_t *>(dbm_header(db));
  uint64_t child_addr = recv(up[0]);
  EXPECT_NE(child_addr, reinterpret_cast<uintptr_t>(db));
  ASSERT_EQ(recv(up[0]), 1u);
  EXPECT_GT(dbm_size(db), 0x10000u); // the child's tree grew the file
  ASSERT_EQ(dbm_lock(db), 0);
  EXPECT_EQ(check_tree(hdr, 1), 0);
  ASSERT_EQ(dbm_unlock(db), 0);
  ASSERT_EQ(build_tree(db, hdr + 8, 2), 0);
  ASSERT_TRUE(send(down[1], 2));
  ASSERT_EQ(recv(up[0]), 3u);
  ASSERT_EQ(dbm_lock(db), 0); // waits for the child's unlock
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(hdr + 16), 0xfeedu);
  ASSERT_EQ(dbm_unlock(db), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  EXPECT_EQ(dbm_close(db), 0);
  close(down[1]);
  close(up[0]);
}

std::string contents(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a reader child and the writer parent tell each other.
struct Meeting {
  std::atomic<int> step;         // how far the reader got
  std::atomic<int> writer_in;    // the writer holds the lock
  std::atomic<int> reader_saw;   // the reader held its lock while the writer did
  std::atomic<int> writer_early; // the writer got the lock while the reader held it
};

void wait_step(Meeting *m, int step) {
  for (int i = 0; i < 20000 && m->step.load() < step; i++)
    usleep(500);
}

// The reader: opens read-only, looks every key up under its lock and closes,
// twice (the merge view's readers open and close per read); then, with the
// writer present, holds its lock for a while and takes it again while the
// writer holds it.
int reader(const std::string &p, Meeting *m) {
  for (int round = 0; round < 2; round++) {
    int flags = 0x8C;
    dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
    if (db == nullptr)
      return 2;
    if (dbm_is_readonly(db) != 1 || dbm_lock(db) != 0)
      return 3;
    int r = check_tree(static_cast<uint8_t *>(dbm_header(db)), 5);
    if (dbm_unlock(db) != 0 || r != 0)
      return 10 + r;
    if (dbm_sync(db) != 0 || dbm_close(db) != 0) // a reader's sync writes nothing
      return 4;
  }
  m->step = 1; // the parent looks at the file now
  wait_step(m, 2);
  int flags = 0x8C;
  dbm_t db = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
  if (db == nullptr || dbm_lock(db) != 0)
    return 5;
  m->step = 3; // holding the shared lock: the writer must wait
  usleep(200000);
  if (m->writer_in.load())
    m->writer_early = 1;
  m->step = 4;
  dbm_unlock(db);
  // Now the writer holds the lock (it says so) and we must wait for it.
  for (int i = 0; i < 20000 && !m->writer_in.load(); i++)
    usleep(500);
  if (dbm_lock(db) != 0)
    return 6;
  if (m->writer_in.load())
    m->reader_saw = 1;
  int r = check_tree(static_cast<uint8_t *>(dbm_header(db)), 5);
  dbm_unlock(db);
  dbm_close(db);
  return r == 0 ? 0 : 20 + r;
}

TEST_F(DbDir, AReadOnlyOpenWritesNothingAndAWriterStillExcludesIt) {
  std::string p = path("ro.db");
  {
    dbm_t db = create("ro.db", 64, 0x10000);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    auto *hdr = static_cast<uint8_t *>(dbm_header(db));
    dbm_patricia_root_init(hdr, 0, 4, 0);
    ASSERT_EQ(build_tree(db, hdr, 5), 0);
    ASSERT_EQ(dbm_sync(db), 0);
    ASSERT_EQ(dbm_close(db), 0);
  }
  auto *m = static_cast<Meeting *>(
      mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  // The writer has the file open throughout, as the editing daemon does;
  // its open is done before the file's time and bytes are taken.
  int flags = 0x0C;
  dbm_t w = dbm_open(p.c_str(), nullptr, 64, 0, &flags);
  ASSERT_NE(w, nullptr) << dbm_last_error();
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  std::string before = contents(p);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    _exit(reader(p, m));
  wait_step(m, 1);
  ASSERT_EQ(m->step.load(), 1) << "the reader did not get through its reads";
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  std::string after = contents(p);
  size_t at = 0;
  while (at < before.size() && at < after.size() && before[at] == after[at])
    at++;
  EXPECT_EQ(at, before.size()) << "first changed byte at " << at;
  EXPECT_EQ(after.size(), before.size());

  // The reader holds its lock: the writer waits until it lets go.
  m->step = 2;
  wait_step(m, 3);
  ASSERT_EQ(m->step.load(), 3);
  ASSERT_EQ(dbm_lock(w), 0);
  m->writer_in = 1;
  EXPECT_EQ(m->step.load(), 4) << "the writer took the lock while the reader held it";
  usleep(200000); // the reader now waits for us
  m->writer_in = 0;
  ASSERT_EQ(dbm_unlock(w), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(m->writer_early.load(), 0);
  EXPECT_EQ(m->reader_saw.load(), 0) << "the reader took the lock while the writer held it";
  EXPECT_EQ(dbm_close(w), 0);

  // The readers' area beside the file goes with its last user.
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  char area[128];
  snprintf(area, sizeof area, "/dev/shm/tavix-dbm-%llx-%llx",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  EXPECT_NE(access(area, F_OK), 0) << area << " left behind";
  munmap(m, sizeof(Meeting));
}

} // namespace
