// Key-tree deletes stopped by SIGKILL at each of their writes, in trees shaped
// so that every branch of the delete runs, and the next writable open, itself
// stopped at each of its own writes, finishing them; and the check of a
// whole tree, which finds every kind of unsound tree a killed writer or a
// damaged file leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

constexpr size_t kUserHeader = 64;
// The engine header's tree-delete record and change count (storage_internal.h).
constexpr off_t kTreeDeleteAt = 1112;
constexpr off_t kTreeChangesAt = 1088;

// A member: the node, then its 4-byte key (big-endian, so keys sort as numbers).
struct Rec {
  dbm_patnode_t node;
  uint8_t key[4];
};
static_assert(sizeof(Rec) == 16);

void key_of(uint32_t k, uint8_t out[4]) {
  for (int i = 0; i < 4; i++)
    out[i] = static_cast<uint8_t>(k >> (24 - 8 * i));
}

template <class T> T *at(dbm_t db, uint32_t off) {
  return reinterpret_cast<T *>(static_cast<uint8_t *>(db) + off);
}
uint32_t off_of(dbm_t db, const void *p) {
  return static_cast<uint32_t>(static_cast<const uint8_t *>(p) - static_cast<uint8_t *>(db));
}

// The tree's members by key, as offsets in the file (the same in every
// process that maps it).
struct Members {
  std::vector<std::pair<uint32_t, uint32_t>> by_key; // key, offset
  uint32_t offset(uint32_t key) const {
    for (auto [k, o] : by_key)
      if (k == key)
        return o;
    return 0;
  }
};

struct Accept {
  dbm_t db;
  std::set<uint32_t> offsets;
};
int accept_member(void *node, void *arg) {
  auto *a = static_cast<Accept *>(arg);
  return a->offsets.count(off_of(a->db, node)) != 0;
}

std::string read_file(const std::string &p) {
  std::string s;
  int fd = open(p.c_str(), O_RDONLY);
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}
// Puts the bytes back in place (the same file: its readers' area stays its).
void write_file(const std::string &p, const std::string &s) {
  int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  close(fd);
}
void write_word(const std::string &p, off_t at, uint32_t v) {
  int fd = open(p.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, &v, 4, at), 4);
  close(fd);
}
uint32_t read_word(const std::string &p, off_t at) {
  uint32_t v = 0;
  int fd = open(p.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, &v, 4, at), 4);
  close(fd);
  return v;
}

int g_pipe = -1;
int g_kill_at = -1;
int g_hits = 0;

void record_point(const char *point) {
  std::string line = std::string(point) + "\n";
  if (write(g_pipe, line.data(), line.size()) < 0)
    _exit(3);
}
void kill_at_hit(const char *) {
  if (g_hits++ == g_kill_at)
    raise(SIGKILL);
}

// The fault points body passes, run in a child.
template <class F> std::vector<std::string> points_of(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    dbm_fault_hook = record_point;
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::vector<std::string> points;
  for (size_t b = 0, e; (e = all.find('\n', b)) != std::string::npos; b = e + 1)
    points.push_back(all.substr(b, e - b));
  return points;
}

// Runs body in a child killed at its hit-th fault point.
template <class F> void killed_at(int hit, F body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_kill_at = hit;
    g_hits = 0;
    dbm_fault_hook = kill_at_hit;
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "not stopped at point " << hit << " (status " << status << ")";
}

dbm_t open_writable(const std::string &p) {
  int flags = 0x0C;
  return dbm_open(p.c_str(), nullptr, kUserHeader, 0, &flags);
}

// A writable open, and a delete of the member at off.
void delete_in_child(const std::string &p, uint32_t off) {
  dbm_t db = open_writable(p);
  if (db == nullptr)
    _exit(2);
  dbm_lock(db);
  if (!dbm_patricia_delete(dbm_header(db), at<void>(db, off)))
    _exit(4);
  dbm_unlock(db);
  _exit(0);
}

// A file whose tree (at the user header) holds these keys, added in order:
// the first is the top.
Members make_tree(const std::string &p, const std::vector<uint32_t> &keys) {
  Members m;
  int flags = 0x0C | DBM_O_CREATE;
  dbm_t db = dbm_open(p.c_str(), nullptr, kUserHeader, 0x40000, &flags);
  EXPECT_NE(db, nullptr) << dbm_last_error();
  void *root = dbm_header(db);
  dbm_patricia_root_init(root, 0, 4, 0);
  dbm_lock(db);
  for (uint32_t k : keys) {
    auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    dbm_patricia_node_init_length(r, 0);
    key_of(k, r->key);
    EXPECT_EQ(dbm_patricia_add(root, r), 1);
    m.by_key.push_back({k, off_of(db, r)});
  }
  dbm_unlock(db);
  std::sort(m.by_key.begin(), m.by_key.end());
  dbm_sync(db);
  dbm_close(db);
  return m;
}

// The node whose upward link designates the member at off (off itself when
// its own link does), found by reading every member's links.
uint32_t designator(dbm_t db, const Members &m, uint32_t off) {
  auto bit = [&](uint32_t o) {
    uint16_t b = at<dbm_patnode_t>(db, o)->pn_bit;
    return b == 0xffff ? -1 : static_cast<int>(b);
  };
  for (auto [k, o] : m.by_key) {
    auto *x = at<dbm_patnode_t>(db, o);
    uint32_t top = static_cast<dbm_patroot_t *>(dbm_header(db))->pr_top;
    for (uint32_t l : {x->pn_left, x->pn_right})
      if (l == off && bit(off) <= bit(o) && !(o == top && l == x->pn_right))
        return o;
  }
  return 0;
}

// After the writable open: the tree is sound and holds every member but the
// one deleted, by lookup and by walk; the deleted one is in no tree. Then it
// goes in again and two others come out.
void expect_finished(const std::string &p, const Members &m, uint32_t gone) {
  dbm_t db = open_writable(p);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  EXPECT_EQ(*at<uint32_t>(db, kTreeDeleteAt), 0u) << "the record is left";
  void *root = dbm_header(db);
  dbm_lock(db);
  Accept a{db, {}};
  for (auto [k, o] : m.by_key)
    a.offsets.insert(o);
  size_t n = 0;
  EXPECT_EQ(dbm_patricia_check(root, accept_member, &a, &n), 0) << dbm_last_error();
  EXPECT_EQ(n, m.by_key.size() - 1);
  std::vector<uint32_t> walked;
  for (void *x = dbm_patricia_find_next(root, nullptr); x != nullptr && walked.size() <= n + 1;
       x = dbm_patricia_find_next(root, x))
    walked.push_back(off_of(db, x));
  std::vector<uint32_t> want;
  for (auto [k, o] : m.by_key) {
    uint8_t key[4];
    key_of(k, key);
    void *found = dbm_patricia_get(root, 4, key);
    if (o == gone) {
      EXPECT_EQ(found, nullptr) << "key " << k;
      continue;
    }
    want.push_back(o);
    EXPECT_EQ(found, at<void>(db, o)) << "key " << k;
  }
  EXPECT_EQ(walked, want);
  auto *g = at<dbm_patnode_t>(db, gone);
  EXPECT_EQ(g->pn_left, DB_OFFSET_NULL);
  EXPECT_EQ(g->pn_right, DB_OFFSET_NULL);
  // The tree takes further changes.
  dbm_patricia_node_init_length(g, 0);
  EXPECT_EQ(dbm_patricia_add(root, g), 1);
  int removed = 0;
  for (auto [k, o] : m.by_key)
    if (o != gone && removed < 2) {
      EXPECT_EQ(dbm_patricia_delete(root, at<void>(db, o)), 1) << "key " << k;
      a.offsets.erase(o);
      removed++;
    }
  EXPECT_EQ(dbm_patricia_check(root, accept_member, &a, &n), 0) << dbm_last_error();
  EXPECT_EQ(n, m.by_key.size() - static_cast<size_t>(removed));
  dbm_unlock(db);
  dbm_close(db);
}

// Added in this order, they give a node of every shape a case needs (0x18
// designates 0x10 and its other link leads down to 0x1c).
const std::vector<uint32_t> kKeys = {0x50, 0x10, 0x18, 0x1c, 0x90, 0xc0, 0x30, 0xe0, 0x70,
                                     0x20, 0xb0, 0x60, 0xd0, 0x40, 0x80, 0xa0, 0x58};

// Which member of the tree a case deletes.
enum class Pick {
  Top,          // the top node (q is another node, which becomes the top)
  OwnLink,      // a node whose own upward link designates it (q is n)
  OtherSubtree, // q is another node whose other link leads down
  OtherOwnLink, // q is another node whose other link designates q itself
  Last,         // the only key: the tree empties
};

TEST_F(DbDir, AKillInAKeyTreeDeleteIsFinishedByTheNextWriter) {
  struct Case {
    const char *name;
    Pick pick;
    const char *must_pass; // a point only this shape of delete passes
  } cases[] = {
      {"the top node", Pick::Top, "tree.del.plink"},
      {"a node its own link designates", Pick::OwnLink, "tree.del.nlink"},
      {"q's other link leads down", Pick::OtherSubtree, "tree.del.plink"},
      {"q's other link designates q", Pick::OtherOwnLink, "tree.del.plink"},
      {"the last key", Pick::Last, "tree.del.nlink"},
  };
  size_t kills = 0, finisher_kills = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("t.db");
    unlink(p.c_str());
    Members m = make_tree(p, c.pick == Pick::Last ? std::vector<uint32_t>{0x42} : kKeys);
    uint32_t gone = 0;
    {
      dbm_t db = open_writable(p);
      ASSERT_NE(db, nullptr);
      uint32_t top = static_cast<dbm_patroot_t *>(dbm_header(db))->pr_top;
      for (auto [k, o] : m.by_key) {
        uint32_t q = designator(db, m, o);
        auto *qn = at<dbm_patnode_t>(db, q);
        bool own = q == o, q_self = q != 0 && (qn->pn_left == q || qn->pn_right == q);
        bool fits = false;
        switch (c.pick) {
        case Pick::Top:
        case Pick::Last:
          fits = o == top;
          break;
        case Pick::OwnLink:
          fits = o != top && own;
          break;
        case Pick::OtherSubtree:
          fits = o != top && !own && !q_self;
          break;
        case Pick::OtherOwnLink:
          fits = o != top && !own && q_self;
          break;
        }
        if (fits && gone == 0)
          gone = o;
      }
      dbm_close(db);
    }
    ASSERT_NE(gone, 0u) << "no member of that shape";
    std::string before = read_file(p);
    std::vector<std::string> points = points_of([&] { delete_in_child(p, gone); });
    ASSERT_NE(std::find(points.begin(), points.end(), c.must_pass), points.end())
        << "the delete passes no point " << c.must_pass;
    for (size_t i = 0; i < points.size(); i++) {
      SCOPED_TRACE("delete killed after " + points[i]);
      write_file(p, before);
      killed_at(static_cast<int>(i), [&] { delete_in_child(p, gone); });
      kills++;
      std::string cut = read_file(p);
      // The open that finishes it, itself killed at each of its own points.
      std::vector<std::string> fin = points_of([&] {
        if (open_writable(p) == nullptr)
          _exit(2);
      });
      for (size_t j = 0; j < fin.size(); j++) {
        SCOPED_TRACE("finishing open killed after " + fin[j]);
        write_file(p, cut);
        killed_at(static_cast<int>(j), [&] { open_writable(p); });
        finisher_kills++;
        expect_finished(p, m, gone);
      }
      write_file(p, cut);
      expect_finished(p, m, gone);
    }
  }
  EXPECT_GT(finisher_kills, 0u);
  RecordProperty("kills", static_cast<int>(kills));
}

// What a build that keeps no record leaves: the delete stopped between q's
// new links and the link down to n. With no record (or one a tree change
// made stale) the open leaves the tree as it is; the check finds it unsound,
// and a delete of q fails (EILSEQ) instead of reporting success.
TEST_F(DbDir, AKillInAKeyTreeDeleteWithoutItsRecordLeavesATreeTheCheckRefuses) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "record made stale" : "no record");
    std::string p = path("t.db");
    unlink(p.c_str());
    Members m = make_tree(p, kKeys);
    uint32_t gone = 0, q = 0;
    {
      dbm_t db = open_writable(p);
      ASSERT_NE(db, nullptr);
      for (auto [k, o] : m.by_key) {
        uint32_t d = designator(db, m, o);
        if (gone == 0 && d != o && o != static_cast<dbm_patroot_t *>(dbm_header(db))->pr_top) {
          gone = o;
          q = d;
        }
      }
      dbm_close(db);
    }
    std::string before = read_file(p);
    std::vector<std::string> points = points_of([&] { delete_in_child(p, gone); });
    auto right = std::find(points.begin(), points.end(), "tree.del.right");
    ASSERT_NE(right, points.end());
    write_file(p, before);
    killed_at(static_cast<int>(right - points.begin()), [&] { delete_in_child(p, gone); });
    if (stale)
      write_word(p, kTreeChangesAt, read_word(p, kTreeChangesAt) + 1);
    else
      write_word(p, kTreeDeleteAt, 0);
    dbm_t db = open_writable(p);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(*at<uint32_t>(db, kTreeDeleteAt), 0u);
    void *root = dbm_header(db);
    dbm_lock(db);
    Accept a{db, {}};
    for (auto [k, o] : m.by_key)
      a.offsets.insert(o);
    EXPECT_EQ(dbm_patricia_check(root, accept_member, &a, nullptr), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(strstr(dbm_last_error(), "off its path"), nullptr) << dbm_last_error();
    // Lookups still find q; its delete finds no link down to it.
    errno = 0;
    EXPECT_EQ(dbm_patricia_delete(root, at<void>(db, q)), 0);
    EXPECT_EQ(errno, EILSEQ);
    dbm_unlock(db);
    dbm_close(db);
  }
}

// A record that does not match the file: its node is one of another tree of
// the file (what is left of a record from another change), or a block given
// back since (a stale record a build that does not know it left, the change
// count unmoved). The writable open checks the record before it writes
// through it: it drops the record and writes nothing past the header, and
// both trees stay sound.
TEST_F(DbDir, AKeyTreeDeleteRecordThatDoesNotMatchTheFileIsDroppedUnused) {
  constexpr uint32_t kMark = 0x4c454454; // "TDEL"
  struct Case {
    const char *name;
    bool freed; // the record's node is a freed block, else another tree's
  } cases[] = {{"a node of another tree", false}, {"a freed block", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("t.db");
    unlink(p.c_str());
    Members m = make_tree(p, kKeys);
    uint32_t root = 0, other_root = 0, node = 0;
    Accept other{nullptr, {}};
    {
      dbm_t db = open_writable(p);
      ASSERT_NE(db, nullptr);
      dbm_lock(db);
      root = off_of(db, dbm_header(db));
      auto *r = static_cast<dbm_patroot_t *>(dbm_malloc(db, sizeof(dbm_patroot_t)));
      ASSERT_NE(r, nullptr);
      dbm_patricia_root_init(r, 0, 4, 0);
      other_root = off_of(db, r);
      for (uint32_t k : {0x11u, 0x22u, 0x33u}) {
        auto *x = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
        dbm_patricia_node_init_length(x, 0);
        key_of(k, x->key);
        ASSERT_EQ(dbm_patricia_add(r, x), 1);
        other.offsets.insert(off_of(db, x));
        node = off_of(db, x);
      }
      if (c.freed) {
        auto *x = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
        node = off_of(db, x);
        // A neighbour in use, so the freed block stays one of its own.
        ASSERT_NE(dbm_malloc(db, sizeof(Rec)), nullptr);
        ASSERT_EQ(dbm_free(db, x), 0);
      }
      dbm_unlock(db);
      dbm_close(db);
    }
    // The record, as a killed writer leaves it (its clean mark cleared).
    write_word(p, kTreeDeleteAt + 4, root);
    write_word(p, kTreeDeleteAt + 8, node);
    write_word(p, kTreeDeleteAt + 12, node);
    write_word(p, kTreeDeleteAt + 16, read_word(p, kTreeChangesAt));
    write_word(p, kTreeDeleteAt, kMark);
    write_word(p, 1672, 0);
    std::string before = read_file(p);
    dbm_t db = open_writable(p);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(*at<uint32_t>(db, kTreeDeleteAt), 0u) << "the record is left";
    dbm_close(db);
    std::string after = read_file(p);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(2048, std::string::npos, before, 2048, std::string::npos) == 0)
        << "written through the record";
    db = open_writable(p);
    ASSERT_NE(db, nullptr);
    dbm_lock(db);
    Accept a{db, {}};
    for (auto [k, o] : m.by_key)
      a.offsets.insert(o);
    size_t n = 0;
    EXPECT_EQ(dbm_patricia_check(dbm_header(db), accept_member, &a, &n), 0) << dbm_last_error();
    EXPECT_EQ(n, m.by_key.size());
    other.db = db;
    EXPECT_EQ(dbm_patricia_check(at<void>(db, other_root), accept_member, &other, &n), 0)
        << dbm_last_error();
    EXPECT_EQ(n, 3u);
    dbm_unlock(db);
    dbm_close(db);
  }
}

// The check against trees damaged in each way a walk or a lookup goes wrong.
TEST_F(DbDir, TheTreeCheckFindsEveryUnsoundShape) {
  struct Case {
    const char *name;
    const char *fault; // in the check's message
    // Damages the tree (its members m, a record spare that is no member).
    void (*damage)(dbm_t db, const Members &m, uint32_t spare);
  } cases[] = {
      {"a link to a record that is no member", "no member",
       [](dbm_t db, const Members &, uint32_t spare) {
         auto *top = at<dbm_patnode_t>(db, static_cast<dbm_patroot_t *>(dbm_header(db))->pr_top);
         at<dbm_patnode_t>(db, spare)->pn_bit = 0;
         top->pn_left = spare;
       }},
      {"a key designated twice", "designated twice",
       [](dbm_t db, const Members &m, uint32_t) {
         // An upward link to another node than the top now designates the
         // top, which its own upward link designates too, earlier in key
         // order (the top's key is not the greatest).
         uint32_t top = static_cast<dbm_patroot_t *>(dbm_header(db))->pr_top;
         for (auto it = m.by_key.rbegin(); it != m.by_key.rend(); ++it) {
           uint32_t o = it->second;
           auto *x = at<dbm_patnode_t>(db, o);
           if (o == top)
             continue;
           for (uint32_t *l : {&x->pn_left, &x->pn_right})
             if (*l != top && at<dbm_patnode_t>(db, *l)->pn_bit <= x->pn_bit) {
               *l = top;
               return;
             }
         }
       }},
      {"a subtree reached twice", "branch point twice",
       [](dbm_t db, const Members &m, uint32_t) {
         // Both links of a node lead down to the same child: a walk goes
         // through it twice, and round again from its last key.
         for (auto [k, o] : m.by_key) {
           auto *x = at<dbm_patnode_t>(db, o);
           if (x->pn_bit == 0xffff)
             continue;
           auto down = [&](uint32_t l) {
             uint16_t b = at<dbm_patnode_t>(db, l)->pn_bit;
             return b != 0xffff && b > x->pn_bit;
           };
           if (down(x->pn_left) && !down(x->pn_right)) {
             x->pn_right = x->pn_left;
             return;
           }
         }
       }},
      {"a link outside the file", "outside the file",
       [](dbm_t db, const Members &m, uint32_t) {
         at<dbm_patnode_t>(db, m.by_key[3].second)->pn_left = 0x7ffffff0;
       }},
      {"a key damaged in a byte no branch tests", "its path in the tree implies",
       [](dbm_t db, const Members &m, uint32_t) {
         // Every key's first byte is 0: the greatest one given 1 there still
         // sorts last and its search still finds it, yet an add that meets
         // it would branch above the whole tree.
         at<Rec>(db, m.offset(0xe0))->key[0] = 1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("c.db");
    unlink(p.c_str());
    Members m = make_tree(p, kKeys);
    dbm_t db = open_writable(p);
    ASSERT_NE(db, nullptr);
    void *root = dbm_header(db);
    dbm_lock(db);
    auto *spare = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
    dbm_patricia_node_init_length(spare, 0);
    key_of(0x55, spare->key);
    Accept a{db, {}};
    for (auto [k, o] : m.by_key)
      a.offsets.insert(o);
    size_t n = 0;
    ASSERT_EQ(dbm_patricia_check(root, accept_member, &a, &n), 0) << dbm_last_error();
    EXPECT_EQ(n, kKeys.size());
    c.damage(db, m, off_of(db, spare));
    EXPECT_EQ(dbm_patricia_check(root, accept_member, &a, &n), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(strstr(dbm_last_error(), c.fault), nullptr) << dbm_last_error();
    dbm_unlock(db);
    dbm_close(db);
  }
  // An empty tree, and one in process memory, are sound.
  dbm_patroot_t empty;
  dbm_patricia_root_init(&empty, 0, 4, 0);
  size_t n = 1;
  EXPECT_EQ(dbm_patricia_check(&empty, nullptr, nullptr, &n), 0);
  EXPECT_EQ(n, 0u);
  std::vector<Rec *> recs; // in the process arena: links are 32-bit addresses
  dbm_patroot_t mem;
  dbm_patricia_root_init(&mem, 0, 4, 0);
  for (uint32_t k : kKeys) {
    auto *r = static_cast<Rec *>(dbm_malloc(nullptr, sizeof(Rec)));
    ASSERT_NE(r, nullptr);
    dbm_patricia_node_init_length(r, 0);
    key_of(k, r->key);
    ASSERT_EQ(dbm_patricia_add(&mem, r), 1);
    recs.push_back(r);
  }
  EXPECT_EQ(dbm_patricia_check(&mem, nullptr, nullptr, &n), 0) << dbm_last_error();
  EXPECT_EQ(n, kKeys.size());
  for (Rec *r : recs)
    dbm_free(nullptr, r);
}

} // namespace
