// Files a writer killed by an earlier build left with a key tree unsound (see
// data/: each with its own schema, crash-schema.txt): a delete cut short
// between its writes, and then a delete of the node that cut left reachable
// only as a key, reported as done, its block freed and reused. The writable
// open after that unclean close checks every key tree: each file is repaired
// (every walk ends, walks and lookups agree, and no element either met
// before is lost) or refused with a message that names the list. A third
// file holds a move cut short in the add of its element, which the writable
// open finishes.
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbm.h"
#include "ddl_store.h"
#include "log_capture.h"
#include "schema_builder.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace {

// A walk that takes more steps than this goes round.
constexpr size_t kWalkBound = 200000;

struct List {
  const char *parent; // nullptr: the root
  const char *list;
} const kLists[] = {
    {"veltrin-config/interfaces", "veltrin-config/interfaces/interface"},
    {"veltrin-config/vlans", "veltrin-config/vlans/vlan"},
    {"veltrin-config/routing", "veltrin-config/routing/route"},
    {nullptr, "veltrin-config/policy"},
};

std::string data_path(const char *name) {
  return std::string(CRASH_FILES_DIR) + "/" + name;
}

std::string slurp(FILE *f) {
  std::string s;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
    s.append(buf, n);
  return s;
}

// The key of an element, without its version: what names it in its list.
std::string key_of(void *e) {
  int n = 0;
  void *k = dom_row(e)->dm_value(e, nullptr, &n);
  return std::string(static_cast<const char *>(k), size_t(n));
}

// What the lists hold as one open of the file sees them: the keys a walk of
// each list meets (and whether it ended), and the keys a lookup finds among
// every member its key tree links to.
struct View {
  std::map<int, std::multiset<std::string>> walked;
  std::map<int, std::set<std::string>> found;
  bool walks_end = true;
};

class CrashFiles : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    FILE *f = fopen(data_path("crash-schema.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    schema_ = new tavix::testing::SchemaBuilder(slurp(f));
    fclose(f);
    schema_->load_in_memory();
    // 128 MiB of memory: the object-id map the files were written with.
    uint32_t mem = 128u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
  }
  void TearDown() override {
    schema_->unload();
    delete schema_;
  }
  // The file, gunzipped in place of the configuration database.
  std::string unpack(const char *name) {
    std::string cmd = "gzip -dc '" + data_path(name) + "'";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string bytes = slurp(p);
    EXPECT_EQ(pclose(p), 0);
    root_.write_file("/var/run/db/veltrin.db", bytes);
    return root_.path("/var/run/db/veltrin.db");
  }
  ddl_node_t *node(const char *path) const { return schema_->node(path); }
  void *container(void *db, const List &l) {
    void *root = db_root_get(db);
    void *parent = l.parent ? (root ? dom_get_child(root, node(l.parent), 0) : nullptr) : root;
    return parent ? dom_get_child(parent, node(l.list), 0) : nullptr;
  }
  // Every member a list's key tree links to, by any link (a node the walk
  // misses stays linked to from above): an object whose parent is the list.
  std::vector<void *> linked_members(void *db, void *ctn) {
    std::vector<void *> out;
    auto base = reinterpret_cast<uintptr_t>(db);
    size_t used = dbm_size(db);
    auto *root = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(ctn) + 56);
    uint32_t self = uint32_t(reinterpret_cast<uintptr_t>(ctn) - base);
    std::set<uint32_t> seen;
    std::vector<uint32_t> todo{root->pr_top};
    while (!todo.empty() && seen.size() < kWalkBound) {
      uint32_t o = todo.back();
      todo.pop_back();
      if (o % 8 != 0 || o + sizeof(ddl_object_t) > used || !seen.insert(o).second)
        continue;
      auto *e = reinterpret_cast<ddl_object_t *>(base + o);
      if (e->do_parent != self || e->do_model != int(dom_row(ctn)->dm_child_model))
        continue;
      out.push_back(e);
      todo.push_back(e->do_node.pn_left);
      todo.push_back(e->do_node.pn_right);
    }
    return out;
  }
  View look(void *db) {
    View v;
    size_t steps = 0;
    for (int i = 0; i < int(std::size(kLists)); i++) {
      void *ctn = container(db, kLists[i]);
      if (ctn == nullptr)
        continue;
      const dom_model_t *r = dom_row(ctn);
      for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e;
           e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0)) {
        if (++steps > kWalkBound) {
          v.walks_end = false;
          break;
        }
        v.walked[i].insert(key_of(e));
      }
      if (r->dm_child_model == MODEL_LNGELT)
        continue; // no key tree
      for (void *m : linked_members(db, ctn)) {
        std::string k = key_of(m);
        void *e = r->dm_first_element(db, ctn, k.data(), int(k.size()), nullptr, 0);
        if (e != nullptr && key_of(e) == k)
          v.found[i].insert(k);
      }
    }
    return v;
  }
  tavix::testing::SchemaBuilder *schema_ = nullptr;
};

TEST_F(CrashFiles, AnUnsoundKeyTreeIsRepairedOrRefusedAtTheWritableOpen) {
  struct Case {
    const char *file;
    const char *list; // the list whose tree is unsound, named when refused
  } cases[] = {
      {"walk-misses-vlan-120.db.gz", "vlans vlan"},
      {"walk-never-ends.db.gz", "vlans vlan"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = unpack(c.file);
    // What a read-only open sees, which changes nothing.
    void *ro = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    ASSERT_NE(ro, nullptr);
    View before = look(ro);
    db_close(ro);
    tavix::testing::LogCapture log;
    void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    if (db == nullptr) {
      EXPECT_TRUE(log.contains("unsound key tree")) << "refused without saying why";
      EXPECT_TRUE(log.contains(c.list)) << "the message does not name the list";
      continue;
    }
    View after = look(db);
    EXPECT_TRUE(after.walks_end);
    for (int i = 0; i < int(std::size(kLists)); i++) {
      SCOPED_TRACE(kLists[i].list);
      std::set<std::string> walked(after.walked[i].begin(), after.walked[i].end());
      EXPECT_EQ(walked.size(), after.walked[i].size()) << "an element met twice";
      if (dom_model_table[MODEL_LNGCTN].dm_child_model != 0 && i == 3)
        continue; // lookups of long identifiers go through the ring
      EXPECT_EQ(walked, after.found[i]) << "the walk and the lookups disagree";
      for (const std::string &k : before.found[i])
        EXPECT_EQ(walked.count(k), 1u) << "an element found before is lost";
      for (const std::string &k : before.walked[i])
        EXPECT_EQ(walked.count(k), 1u) << "an element walked before is lost";
    }
    db_close(db);
  }
}

// An ordered list keeps every element in its ring too: its unsound key tree
// is rebuilt from the ring at the open after an unclean close, and a kill in
// the middle of the rebuild (a tree that holds some of the ring) is rebuilt
// again at the next; a linked element whose parent word is empty gets it.
TEST_F(CrashFiles, AnOrderedListsUnsoundKeyTreeIsRebuiltFromItsOrder) {
  std::string path = root_.path("/var/run/db/veltrin.db");
  root_.mkdirs("/var/run/db");
  void *db = db_open2(path.c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
  ASSERT_NE(db, nullptr);
  db_lock(db);
  if (db_root_get(db) == nullptr)
    db_initialize(db);
  void *parent = dom_get_child(db_root_get(db), node(kLists[0].parent), 0);
  if (parent == nullptr) {
    uint32_t f = 1;
    parent = db_object_make(db, db_root_get(db), node(kLists[0].parent), nullptr, nullptr, nullptr,
                            &f, 0);
    ASSERT_NE(parent, nullptr);
    db_clear_ref(db, parent, 1);
  }
  for (int k = 0; k < 40; k++) {
    std::string name = "ge-0/0/" + std::to_string(k);
    const char *texts[16] = {name.c_str()};
    uint32_t f = 1;
    void *e = db_object_make(db, parent, node(kLists[0].list), texts, nullptr, nullptr, &f, 0);
    ASSERT_NE(e, nullptr);
    db_clear_ref(db, e, 1);
  }
  View made = look(db);
  ASSERT_EQ(made.walked[0].size(), 40u);
  // Damage: an element's left link leads outside the file; then the tree
  // as a rebuild killed half-way leaves it (the top and nothing else).
  void *ctn = container(db, kLists[0]);
  auto *root = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(ctn) + 56);
  auto *top = reinterpret_cast<dbm_patnode_t *>(static_cast<uint8_t *>(db) + root->pr_top);
  struct Damage {
    const char *what;
    void (*apply)(dbm_patroot_t *root, dbm_patnode_t *top);
  } damages[] = {
      {"a link outside the file",
       [](dbm_patroot_t *, dbm_patnode_t *top) { top->pn_left = 0x7ffffff0; }},
      {"a rebuild cut short",
       [](dbm_patroot_t *root, dbm_patnode_t *top) { top->pn_left = root->pr_top; }},
      // An older build's copy killed between its link and its parent word.
      {"a linked element without its parent word",
       [](dbm_patroot_t *, dbm_patnode_t *top) {
         reinterpret_cast<ddl_object_t *>(top)->do_parent = DB_OFFSET_NULL;
       }},
  };
  db_unlock(db);
  db_close(db);
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    ASSERT_NE(db, nullptr);
    ctn = container(db, kLists[0]);
    root = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(ctn) + 56);
    top = reinterpret_cast<dbm_patnode_t *>(static_cast<uint8_t *>(db) + root->pr_top);
    d.apply(root, top);
    // Not closed cleanly: the clean mark goes (as a kill leaves it).
    db_sync(db);
    db_close(db);
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint32_t zero = 0;
    fseek(f, DBM_LOCK_WORDS_OFFSET + 8, SEEK_SET);
    fwrite(&zero, 4, 1, f);
    fclose(f);
    db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    ASSERT_NE(db, nullptr);
    View after = look(db);
    EXPECT_TRUE(after.walks_end);
    std::set<std::string> walked(after.walked[0].begin(), after.walked[0].end());
    EXPECT_EQ(walked.size(), 40u);
    EXPECT_EQ(walked, after.found[0]);
    EXPECT_EQ(after.walked[0], made.walked[0]);
    db_close(db);
  }
}

// A mover killed inside the add of its element (the file holds the add's
// record and the element with no parent): the writable open finishes the
// add, the element's parent included, and every open's walk then meets all
// 40 interfaces, ge-0/0/5 among them, as the lookups find them.
TEST_F(CrashFiles, AMoveCutInItsAddKeepsAllInterfaces) {
  std::string path = unpack("move-cut-in-add.db.gz");
  for (int flags : {0, DBM_O_RDONLY}) {
    SCOPED_TRACE(flags ? "read-only open" : "writable open");
    void *db = db_open2(path.c_str(), nullptr, nullptr, flags, 0);
    ASSERT_NE(db, nullptr) << dbm_last_error();
    EXPECT_EQ(db_sanity_check(db), 0);
    View v = look(db);
    EXPECT_TRUE(v.walks_end);
    std::set<std::string> walked(v.walked[0].begin(), v.walked[0].end());
    EXPECT_EQ(v.walked[0].size(), 40u);
    EXPECT_EQ(walked, v.found[0]) << "the walk and the lookups disagree";
    EXPECT_EQ(v.found[0].size(), 40u);
    bool moved = false;
    for (const std::string &k : walked)
      moved = moved || strcmp(k.c_str(), "ge-0/0/5") == 0;
    EXPECT_TRUE(moved) << "ge-0/0/5 is not met by the walk";
    db_close(db);
  }
}

} // namespace
