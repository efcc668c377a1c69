// A file marked as closed cleanly is opened for writing without a walk of its
// heap, so the allocator checks each free-list link and boundary tag before it
// follows one. Here a file is made, closed cleanly, and damaged while closed;
// a second process then opens it for writing and allocates and frees: it must
// not crash, must never hand out a block twice, and must report the damage and
// repair the heap, or refuse the file where the repair cannot make it sound.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

constexpr int kWrite = 0x0C;
constexpr off_t kCleanAt = 1672;
constexpr off_t kBinsAt = 1312;
constexpr int kBins = 88;
constexpr size_t kHdr = 64;
constexpr size_t kBlock = 200;

uint32_t read_word(const std::string &p, off_t at) {
  uint32_t v = 0xdeadbeef;
  int fd = open(p.c_str(), O_RDONLY);
  if (fd >= 0 && pread(fd, &v, 4, at) != 4)
    v = 0xdeadbeef;
  close(fd);
  return v;
}

bool write_word(const std::string &p, off_t at, uint32_t v) {
  int fd = open(p.c_str(), O_RDWR);
  bool ok = fd >= 0 && pwrite(fd, &v, 4, at) == 4;
  close(fd);
  return ok;
}

// The layout the damage is aimed at: eight blocks of 200 bytes (208 with
// their header) with every other one freed, closed cleanly. Offsets are of
// the blocks' headers in the file.
struct Layout {
  std::vector<uint32_t> live;     // blocks 0, 2, 4, 6
  std::vector<uint32_t> free_208; // blocks 1, 3, 5 (7 merged with the free rest)
  uint32_t head = 0;              // the one of them at the head of their list
};

Layout make_file(const std::string &p) {
  Layout l;
  unlink(p.c_str());
  int flags = kWrite | DBM_O_CREATE;
  dbm_t db = dbm_open(p.c_str(), nullptr, kHdr, 0x40000, &flags);
  EXPECT_NE(db, nullptr) << dbm_last_error();
  if (db == nullptr)
    return l;
  std::vector<uint32_t> at;
  for (int i = 0; i < 8; i++) {
    auto *b = static_cast<uint8_t *>(dbm_malloc(db, kBlock)); // left zero, as the file made it
    at.push_back(static_cast<uint32_t>(b - static_cast<uint8_t *>(db)) - 8);
  }
  for (int i = 0; i < 8; i++) {
    if (i % 2 == 0) {
      l.live.push_back(at[i]);
      continue;
    }
    EXPECT_EQ(dbm_free(db, static_cast<uint8_t *>(db) + at[i] + 8), 0);
    if (i < 7)
      l.free_208.push_back(at[i]);
  }
  EXPECT_EQ(dbm_sync(db), 0);
  EXPECT_EQ(dbm_close(db), 0);
  EXPECT_EQ(read_word(p, kCleanAt), 0x4e4c4356u) << "not closed cleanly";
  for (int b = 0; b < kBins; b++)
    for (uint32_t f : l.free_208)
      if (read_word(p, kBinsAt + 4 * b) == f)
        l.head = f;
  EXPECT_NE(l.head, 0u);
  return l;
}

std::vector<std::string> g_reports;
void keep_report(const char *, const char *what, unsigned long) {
  g_reports.push_back(what);
}

// The second process: opens the file for writing (the mark lets it skip the
// walk), allocates six blocks of 200 bytes, frees two of the blocks it found
// in use, allocates two more, and checks that no block it was given overlaps
// another or one still in use from before. Its exit code: 0 as expected,
// 1 refused as expected, 10+ a fault.
int second_process(const std::string &p, const Layout &l, bool expect_refused) {
  dbm_damage_hook = keep_report;
  int flags = kWrite;
  dbm_t db = dbm_open(p.c_str(), nullptr, kHdr, 0, &flags);
  if (db == nullptr)
    return 10;
  auto *base = static_cast<uint8_t *>(db);
  // [start, end) of every block held: the ones from before, then ours.
  std::vector<std::pair<uint32_t, uint32_t>> held;
  for (uint32_t o : l.live)
    held.emplace_back(o + 8, o + 8 + kBlock);
  bool failed = false;
  auto take = [&](size_t n) {
    auto *b = static_cast<uint8_t *>(dbm_malloc(db, n));
    if (b == nullptr) {
      failed = true;
      return true;
    }
    auto s = static_cast<uint32_t>(b - base), e = static_cast<uint32_t>(s + n);
    for (auto [hs, he] : held)
      if (s < he && hs < e)
        return false;
    held.emplace_back(s, e);
    memset(b, 0x5a, n); // as a caller fills its block
    return true;
  };
  for (int i = 0; i < 6; i++)
    if (!take(kBlock))
      return 11; // handed out twice
  for (int i : {0, 2}) {
    if (dbm_free(db, base + l.live[i] + 8) != 0)
      failed = true;
    else
      held.erase(held.begin() + (i == 0 ? 0 : 1));
  }
  for (int i = 0; i < 2; i++)
    if (!take(kBlock + 64))
      return 12;
  if (g_reports.empty())
    return 13; // damage unreported
  if (failed != expect_refused)
    return 14;
  if (!expect_refused && dbm_mal_verify(db, 1) != 0)
    return 15; // reported as repaired, yet unsound
  if (expect_refused && (errno != EILSEQ || dbm_malloc(db, 8) != nullptr))
    return 16;
  if (dbm_damage_count(db) == 0)
    return 17;
  dbm_sync(db);
  dbm_close(db);
  return expect_refused ? 1 : 0;
}

int run_second_process(const std::string &p, const Layout &l, bool expect_refused) {
  pid_t pid = fork();
  if (pid == 0)
    _exit(second_process(p, l, expect_refused));
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid)
    return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// Each case changes one word of the closed file, the check word of its header
// left valid. "next" and "prev" are a free block's list links (the words at
// its offset + 8 and + 12), "footer" its last word, "check" the check word of
// a header.
TEST_F(DbDir, DamageBehindACleanMarkIsFoundNeverFollowed) {
  enum Target { kHeadNext, kHeadPrev, kFooter, kFreeCheck, kLiveCheck };
  struct Case {
    const char *what;
    Target target;
    uint32_t value; // kUseLive: the header of block 4, in use
    bool refused;   // the heap's walk itself fails: no repair makes it sound
  };
  constexpr uint32_t kUseLive = 1;
  const Case cases[] = {
      {"next link outside the heap", kHeadNext, 0x7ffffff8u, false},
      {"next link at a block in use", kHeadNext, kUseLive, false},
      {"next link unaligned", kHeadNext, 0x2004u, false},
      {"previous link at a block in use", kHeadPrev, kUseLive, false},
      {"footer of a free block beside a block freed", kFooter, 0x10000000u, false},
      {"check word of a free block", kFreeCheck, 0x12345678u, true},
      {"check word of a block in use beside a free one", kLiveCheck, 0x12345678u, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_reports.clear();
    std::string p = path("damaged.db");
    Layout l = make_file(p);
    ASSERT_EQ(l.live.size(), 4u);
    uint32_t value = c.value == kUseLive ? l.live[2] : c.value;
    // Block 3 lies between blocks 2 and 4 (both freed by the second process).
    uint32_t b3 = l.free_208[1];
    off_t at = 0;
    switch (c.target) {
    case kHeadNext:
      at = l.head + 8;
      break;
    case kHeadPrev:
      at = l.free_208[0] + 12;
      break; // the list's last block
    case kFooter:
      at = b3 + 208 - 4;
      break;
    case kFreeCheck:
      at = b3 + 4;
      break;
    case kLiveCheck:
      at = l.live[3] + 4;
      break; // block 6, before the free rest
    }
    ASSERT_TRUE(write_word(p, at, value));
    int rc = run_second_process(p, l, c.refused);
    EXPECT_EQ(rc, c.refused ? 1 : 0) << "(10+: a fault of the second process; 100+: a signal)";
    // A repaired file closes clean; one that met damage no repair mends is not
    // marked, and the next writable open, which walks it, refuses it.
    EXPECT_EQ(read_word(p, kCleanAt) != 0, !c.refused);
    int flags = kWrite;
    dbm_t db = dbm_open(p.c_str(), nullptr, kHdr, 0, &flags);
    EXPECT_EQ(db != nullptr, !c.refused) << dbm_last_error();
    if (db != nullptr) {
      EXPECT_EQ(dbm_mal_verify(db, 1), 0);
      EXPECT_EQ(dbm_close(db), 0);
    }
  }
}

// A damaged file a repair mends closes clean only once a full check passes:
// a handle of this process met the damage, and a second handle of the same
// file closing last checks the heap again before the mark is set.
TEST_F(DbDir, AHandleThatMetDamageMarksTheFileCleanOnlyAfterAFullCheck) {
  std::string p = path("damaged.db");
  Layout l = make_file(p);
  ASSERT_NE(l.head, 0u);
  ASSERT_TRUE(write_word(p, l.head + 8, 0x7ffffff8u));
  g_reports.clear();
  dbm_damage_hook = keep_report;
  int flags = kWrite;
  dbm_t a = dbm_open(p.c_str(), nullptr, kHdr, 0, &flags);
  ASSERT_NE(a, nullptr) << dbm_last_error();
  flags = kWrite;
  dbm_t b = dbm_open(p.c_str(), nullptr, kHdr, 0, &flags);
  ASSERT_NE(b, nullptr) << dbm_last_error();
  EXPECT_NE(dbm_malloc(a, kBlock), nullptr);
  EXPECT_EQ(g_reports.size(), 1u);
  ASSERT_EQ(dbm_sync(a), 0);
  ASSERT_EQ(dbm_close(a), 0);
  // Damage made now, while b holds the file, is what the last close's check
  // must find: the walk refuses it, so the file is not marked.
  ASSERT_EQ(dbm_lock(b), 0);
  auto *base = static_cast<uint8_t *>(b);
  uint32_t lf = 0;
  memcpy(&lf, base + l.free_208[0] + 208 - 4, 4);
  uint32_t bad = lf + 8;
  memcpy(base + l.free_208[0] + 208 - 4, &bad, 4); // a free block's footer
  ASSERT_EQ(dbm_unlock(b), 0);
  ASSERT_EQ(dbm_sync(b), 0);
  ASSERT_EQ(dbm_close(b), 0);
  EXPECT_EQ(read_word(p, kCleanAt), 0u);
  dbm_damage_hook = nullptr;
}

// The check word of the clean mark is the same for files closed by earlier
// builds: a file closed cleanly before it was computed as now still opens
// without a walk (seen through a fault only the walk finds, which such an open
// leaves in place; with the mark cleared the walk repairs it).
TEST_F(DbDir, AFileClosedCleanlyByAnEarlierBuildStillOpensAsClean) {
  std::ifstream in(STORAGE_TEST_DATA "/clean-closed.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 0x10000u);
  for (bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "mark cleared" : "as committed");
    std::string p = path("old.db");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // The second block of the heap (free, after one in use) gets a wrong
    // previous-in-use bit, its check word kept right: nothing the allocator
    // follows, and a fault the walk finds.
    ASSERT_EQ(read_word(p, kCleanAt), 0x4e4c4356u);
    if (cleared) {
      ASSERT_TRUE(write_word(p, kCleanAt, 0));
    }
    uint32_t start = read_word(p, 1056);
    uint32_t size = read_word(p, start) & ~7u;
    uint32_t next = start + size;
    uint32_t w = read_word(p, next), check = read_word(p, next + 4);
    ASSERT_TRUE(write_word(p, next, w ^ 2));
    ASSERT_TRUE(write_word(p, next + 4, check ^ 2));
    int flags = kWrite;
    dbm_t db = dbm_open(p.c_str(), nullptr, kHdr, 0, &flags);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(memcmp(dbm_header(db), "fixture", 8), 0);
    EXPECT_EQ(dbm_mal_verify(db, 0) == 0, cleared) << "walked: " << !cleared;
    ASSERT_EQ(dbm_close(db), 0);
  }
}

} // namespace
