// The database file: golden headers of new versioned and unversioned
// databases, refusal of damaged files, handle words, pending-state queries
// and the object-id allocator.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ddl_util.h"
#include "log_capture.h"
#include "schema_client.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

using Header = std::vector<uint8_t>;

void put32(Header &h, size_t off, uint32_t v) {
  memcpy(&h[off], &v, 4);
}
void put_tree(Header &h, size_t off, uint16_t key_bytes, uint8_t key_offset, uint8_t flags) {
  put32(h, off, 0xFFFFFFFFu);
  memcpy(&h[off + 4], &key_bytes, 2);
  h[off + 6] = key_offset;
  h[off + 7] = flags;
}

// The header every new database must have, apart from the words that depend
// on the moment (daemon sequence numbers) and on the allocator (the based
// pointer to the object-id bitmap); those are checked on their own.
Header golden(uint32_t kind, uint32_t version, uint32_t map_size) {
  Header h(DB_HEADER_SIZE, 0);
  put32(h, 0, kind);
  for (size_t off : {8u, 72u, 76u, 1220u, 1264u, 1268u, 1292u, 1296u})
    put32(h, off, 0xFFFFFFFFu);
  put_tree(h, 16, 4, 0, 0);   // annotations by oid
  put_tree(h, 24, 2, 16, 0);  // sessions by id
  put_tree(h, 32, 4, 0, 0);   // object information by oid
  put_tree(h, 40, 63, 0, 1);  // logical routers by name
  put_tree(h, 48, 255, 0, 1); // apply-groups by name
  put32(h, 56, map_size);
  put_tree(h, 64, 4, 0, 0);       // graft paths, keyed by object id
  put_tree(h, 1212, 3072, 32, 0); // deletion records
  put_tree(h, 1232, 4, 0, 0);     // interface-range paths by oid
  put_tree(h, 1240, 4, 0, 0);     // check constraints
  put32(h, 1272, version);
  put_tree(h, 1276, 4, 0, 0); // version information
  put32(h, 1284, 0xFFFFFFFFu);
  return h;
}

class Database : public StoreTest {};

TEST_F(Database, NewHeadersMatchTheGoldenLayout) {
  struct Case {
    const char *what;
    int kind;
    uint32_t version;
  } cases[] = {{"unversioned", 0, 0}, {"versioned", DB_KIND_VERSIONED, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("/var/run/db/") + c.what + ".db";
    root_.mkdirs("/var/run/db");
    int created = 0;
    void *db = db_open2(root_.path(name).c_str(), &created, nullptr, DBM_O_CREATE, c.kind);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(int(tavs_client_data.tcd_versioned_db), c.kind ? 1 : 0);
    db_header_t *h = db_header(db);
    Header got(reinterpret_cast<uint8_t *>(h), reinterpret_cast<uint8_t *>(h) + DB_HEADER_SIZE);
    // The moment-dependent words: seconds since boot for each schema daemon
    // (none, vosd, portiqd, orben).
    uint32_t up = uint32_t(time(nullptr) - system_boottime());
    for (int i = 0; i < 4; i++) {
      EXPECT_LE(h->dh_daemon_seq[i], up);
      EXPECT_GE(h->dh_daemon_seq[i] + 5, up);
      memset(&got[188 + 4 * i], 0, 4);
    }
    // The bitmap: a zeroed block of the map size inside the file.
    auto *map = static_cast<uint8_t *>(dbm_based_get(&h->dh_oidmap.om_map, DB_OFFSET_NULL));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(map, map + 0x40000), std::vector<uint8_t>(0x40000, 0));
    memset(&got[60], 0, 4);
    if (c.kind & DB_KIND_VERSIONED) {
      // The deletion records of version 1: an empty set.
      struct Version {
        uint32_t next, version;
        dbm_patroot_t tree;
      };
      auto *v = static_cast<Version *>(dbm_based_get(&h->dh_version_deletions, DB_OFFSET_NULL));
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->next, 0xFFFFFFFFu);
      EXPECT_EQ(v->version, 1u);
      EXPECT_EQ(v->tree.pr_top, 0xFFFFFFFFu);
      memset(&got[1284], 0xFF, 4);
    }
    Header want = golden(uint32_t(c.kind), c.version, 0x40000);
    for (size_t i = 0; i < DB_HEADER_SIZE; i++)
      EXPECT_EQ(got[i], want[i]) << "header byte " << i;
    EXPECT_EQ(db_root_get(db), nullptr);
    EXPECT_FALSE(db_flags_isset(db, DBF_NO_ROOT));
    db_close(db);
  }
}

TEST_F(Database, ReopenKeepsKindAndMapSize) {
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  uint32_t stored = db_header(db_)->dh_oidmap.om_length;
  close_db();
  ddl_oidmap_set_size(0x100);
  tavs_client_data.tcd_versioned_db = 0;
  int created = 1;
  db_ = db_open2(root_.path("/var/run/db/veltrin.db").c_str(), &created, nullptr, 0, 0);
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(tavs_client_data.tcd_versioned_db, 1u);
  EXPECT_EQ(ddl_oidmap_get_size(), stored);
  ASSERT_NE(root(), nullptr);
  EXPECT_EQ(ddl_node_by_id(static_cast<ddl_object_t *>(root())->do_id), node("veltrin-config"));
}

TEST_F(Database, DamagedFilesAreRefused) {
  ASSERT_NE(open_db(), nullptr);
  close_db();
  std::string path = root_.path("/var/run/db/veltrin.db");
  std::string good = root_.read_file("/var/run/db/veltrin.db");
  struct Case {
    const char *what;
    size_t offset; // where garbage goes
    size_t length;
    size_t truncate; // 0: keep the size
  } cases[] = {
      {"engine header", 0, 64, 0},
      {"allocator area", 4096, 4096, 0},
      {"truncated", 0, 0, 3000},
      {"empty", 0, 0, 1},
  };
  tavix::testing::LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    for (size_t i = 0; i < c.length && c.offset + i < bad.size(); i++)
      bad[c.offset + i] = char(0xA5 ^ i);
    if (c.truncate)
      bad.resize(c.truncate);
    root_.write_file("/var/run/db/veltrin.db", bad);
    ddl_debug |= 0x20000; // verify on every open
    void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    ddl_debug &= ~0x20000u;
    EXPECT_EQ(db, nullptr);
    if (db)
      db_close(db);
  }
}

TEST_F(Database, HandleWordsAndFlags) {
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(db_get_ctime(nullptr), 0);
  EXPECT_EQ(db_flags_isset(nullptr, DBF_CHANGED), 0);
  db_flags_set(db_, DBF_CHANGED | DBF_ALL_CHANGED);
  EXPECT_TRUE(db_flags_isset(db_, DBF_ALL_CHANGED));
  db_initialize(db_);
  EXPECT_FALSE(db_flags_isset(db_, DBF_CHANGED | DBF_ALL_CHANGED));
  static_cast<dbm_engine_header_t *>(db_)->eh_ctime_sec = 0x80000001u;
  EXPECT_LT(db_get_ctime(db_), 0);
  db_update_ctime(db_);
  EXPECT_NEAR(double(db_get_ctime(db_)), double(time(nullptr)), 5);
  EXPECT_EQ(db_header(nullptr), nullptr);
  EXPECT_EQ(sdb_header(db_), static_cast<void *>(db_header(db_)));
  db_flags_set(db_, DBF_NO_ROOT);
  EXPECT_EQ(db_root_get(db_), nullptr);
  db_flags_clear(db_, DBF_NO_ROOT);
  EXPECT_NE(db_root_get(db_), nullptr);
}

TEST_F(Database, PendingStateQueries) {
  EXPECT_EQ(install_is_pending(), 0);
  EXPECT_EQ(db_commit_is_pending(), 0);
  EXPECT_EQ(reboot_is_pending(), 0);
  root_.write_file("/var/run/pkg-reboot-pending", "");
  root_.write_file("/var/run/commit_at", "10");
  root_.write_file("/var/run/shutdown.pid", "1");
  EXPECT_EQ(install_is_pending(), 1);
  EXPECT_EQ(db_commit_is_pending(), 1);
  EXPECT_EQ(reboot_is_pending(), 0); // nobody holds its lock
  int fd = open(root_.path("/var/run/shutdown.pid").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  pid_t pid = fork();
  if (pid == 0)
    _exit(reboot_is_pending() == 1 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(fd);
  EXPECT_EQ(schema_merge_is_pending(-1), 0);
  int a = open(root_.path("/var/run/commit_at").c_str(), O_RDONLY);
  EXPECT_EQ(schema_merge_is_pending(a), 0); // lock taken and kept
  int b = open(root_.path("/var/run/commit_at").c_str(), O_RDONLY);
  tavs_capture_begin();
  EXPECT_EQ(schema_merge_is_pending(b), 1); // b closed
  EXPECT_NE(std::string(tavs_capture_text()).find("flock returned error: "), std::string::npos);
  tavs_capture_end();
  EXPECT_EQ(qenu_schema_operation_cleanup(a), 0);
}

TEST_F(Database, SanityCheckRunsEveryNthTimeForLargeFiles) {
  ASSERT_NE(open_db(), nullptr);
  // A file of n x 64 KiB is verified on every n-th check; a sound one passes
  // all of them.
  ASSERT_GE(dbm_size(db_), size_t(0x20000));
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(db_sanity_check(db_), 0);
}

TEST_F(Database, ObjectIdsRunOutAndComeBack) {
  ASSERT_NE(open_db(), nullptr);
  db_header_t *h = db_header(db_);
  // A 1-byte map: ids 1 to 7.
  auto *map = static_cast<uint8_t *>(dbm_based_get(&h->dh_oidmap.om_map, DB_OFFSET_NULL));
  ASSERT_NE(map, nullptr);
  uint8_t saved_byte = map[0];
  uint32_t saved_len = h->dh_oidmap.om_length, saved_last = h->dh_last_oid;
  h->dh_oidmap.om_length = 1;
  map[0] = 0;
  h->dh_last_oid = 0;
  ddl_object_t o{};
  o.do_id = ddl_node_by_id(0) ? node("veltrin-config/system/port")->dn_id : 0;
  tavs_capture_begin();
  for (uint32_t want = 1; want <= 7; want++) {
    ASSERT_EQ(db_make_new_oid(db_, &o), 0);
    EXPECT_EQ(o.do_oid, want);
  }
  EXPECT_EQ(db_oid_count(db_), 7u);
  EXPECT_EQ(db_make_new_oid(db_, &o), 1);
  EXPECT_EQ(db_make_new_oid(db_, &o), 1);
  std::string text = tavs_capture_text();
  tavs_capture_end();
  size_t first = text.find("Out of object identifiers! Call support personnel!");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Out of object identifiers!", first + 1), std::string::npos);
  EXPECT_EQ(db_oid_count(db_), 8u); // exhausted: the whole space counts
  o.do_oid = 3;
  db_free_oid(db_, &o);
  ASSERT_EQ(db_make_new_oid(db_, &o), 0);
  EXPECT_EQ(o.do_oid, 3u);
  // A node that is no configuration statement gets no id.
  ddl_object_t cmd{};
  cmd.do_id = node("veltrin-command")->dn_id;
  EXPECT_EQ(db_make_new_oid(db_, &cmd), 0);
  EXPECT_EQ(cmd.do_oid, 0xFFFFFFFFu);
  map[0] = saved_byte;
  h->dh_oidmap.om_length = saved_len;
  h->dh_last_oid = saved_last;
}

TEST_F(Database, FreedIdIsNotReusedAtOnce) {
  ASSERT_NE(open_db(), nullptr);
  ddl_object_t a{}, b{}, c{};
  a.do_id = b.do_id = c.do_id = node("veltrin-config/system/port")->dn_id;
  ASSERT_EQ(db_make_new_oid(db_, &a), 0);
  ASSERT_EQ(db_make_new_oid(db_, &b), 0);
  db_free_oid(db_, &a);
  ASSERT_EQ(db_make_new_oid(db_, &c), 0);
  EXPECT_EQ(c.do_oid, b.do_oid + 1);
  db_free_oid(db_, &b);
  db_free_oid(db_, &c);
}

} // namespace

// Damage in the header's trees or the root object is found when the file is
// opened; damage inside the object tree (a link, a size, a model, a node id)
// is found by the read that meets it: the object reads as missing, the
// damage is logged once, nothing crashes, and nothing is written.
TEST_F(Database, DamagedObjectTreesFailTheReadThatMeetsThem) {
  ASSERT_NE(open_db(), nullptr);
  uintptr_t base = reinterpret_cast<uintptr_t>(db_);
  auto at = [&](void *o, size_t field) { return reinterpret_cast<uintptr_t>(o) - base + field; };
  void *sys = make(root(), "veltrin-config/system");
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *ge0 = make(ifs, "veltrin-config/interfaces/interface", {"ge-0/0/0"});
  void *ge1 = make(ifs, "veltrin-config/interfaces/interface", {"ge-0/0/1"});
  void *pol = make(root(), "veltrin-config/policy", {"p1"});
  std::vector<void *> all;
  collect(root(), &all);
  size_t objects = all.size();
  struct Case {
    const char *what;
    size_t offset;
    uint32_t value;
    bool at_open; // refused by the open
  } cases[] = {
      {"child tree top outside the file", at(root(), 56), 0x7ffffff0u, true},
      {"misaligned tree link", at(sys, 4), uint32_t(at(ge0, 0) + 1), false},
      {"object size below its header", at(ge1, 44), 16, false},
      {"unknown model", at(ge0, 32), 0x00630001u, false},
      {"node id of no schema node", at(ge0, 28), 0x00ffffffu, false},
      {"order link to a non-element", at(ge0, 64), uint32_t(at(sys, 0)), false},
      {"parent link elsewhere", at(pol, 24), uint32_t(at(sys, 0)), false},
      {"session tree top outside the file", at(db_header(db_), 24), 0x7ffffff0u, true},
      {"annotation tree top misaligned", at(db_header(db_), 16), uint32_t(at(sys, 0) + 2), true},
  };
  for (void *o : {sys, ifs, ge0, ge1, pol})
    db_clear_ref(db_, o, 0);
  close_db();
  std::string path = root_.path("/var/run/db/veltrin.db");
  std::string good = root_.read_file("/var/run/db/veltrin.db");
  // The sound file opens and walks whole.
  db_ = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
  ASSERT_NE(db_, nullptr);
  all.clear();
  collect(root(), &all);
  EXPECT_EQ(all.size(), objects);
  EXPECT_EQ(dbm_damage_count(db_), 0u);
  close_db();
  // The lock words change whenever a process locks; nothing else may.
  auto without_lock_words = [](std::string s) {
    std::fill(s.begin() + DBM_LOCK_WORDS_OFFSET, s.begin() + DBM_USER_HEADER_OFFSET, '\0');
    return s;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    ASSERT_LE(c.offset + 4, bad.size());
    memcpy(&bad[c.offset], &c.value, 4);
    root_.write_file("/var/run/db/veltrin.db", bad);
    tavix::testing::LogCapture log;
    db_ = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    if (c.at_open) {
      EXPECT_EQ(db_, nullptr);
      if (db_)
        close_db();
      continue;
    }
    ASSERT_NE(db_, nullptr);
    all.clear();
    collect(root(), &all);
    EXPECT_LT(all.size(), objects);
    // Lookups by path meet the damage too, or miss it; none crashes.
    for (const char *p : {"system", "interfaces interface ge-0/0/0",
                          "interfaces interface ge-0/0/1", "policy p1"}) {
      std::vector<std::string> words;
      for (const char *w = p; *w;) {
        const char *e = strchr(w, ' ');
        words.emplace_back(w, e ? size_t(e - w) : strlen(w));
        w = e ? e + 1 : w + strlen(w);
      }
      std::vector<const char *> path_words;
      for (auto &w : words)
        path_words.push_back(w.c_str());
      path_words.push_back(nullptr);
      char err[256] = "";
      void *o = db_find_by_name(db_, root(), path_words.data(), 0, err, sizeof err);
      if (o)
        db_clear_ref(db_, o, 1);
    }
    EXPECT_GE(dbm_damage_count(db_), 1u);
    close_db();
    size_t reports = 0;
    for (const std::string &l : log.lines())
      reports += l.find("damaged database") != std::string::npos;
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(without_lock_words(root_.read_file("/var/run/db/veltrin.db")),
              without_lock_words(bad));
  }
  root_.write_file("/var/run/db/veltrin.db", good);
}
