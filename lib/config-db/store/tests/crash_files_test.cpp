// Files a writer killed by an earlier build left with a key tree unsound (see
// data/: each with its own schema, crash-schema.txt): a delete cut short
// between its writes, and then a delete of the node that cut left reachable
// only as a key, reported as done, its block freed and reused. The writable
// open after that unclean close checks every key tree: each file is repaired
// (every walk ends, walks and lookups agree, and no element either met
// before is lost) or refused with a message that names the list. A third
// file holds a move cut short in the add of its element, which the writable
// open finishes. Five more have one or two words changed (a pending record
// that does not match the file, a ring cut without its record, a node id),
// and a table changes one word of each kind of pending record or of an
// object the open follows: each file is finished soundly or refused, left as
// it was found. A second set (with the schema of the open's fuzz target,
// unclean-schema.txt) holds a rename whose finish must grow a full file, and
// what an earlier state of the file or a stray bit leaves: a header tree's
// top inside a freed block, the flag that hides the root; rows of that table
// hold a free block's header spanning blocks in use and a header page from
// before a delete. An opened file must stay sound through a session that
// adds to each list and the opens after it. The trial of the open's repairs
// is run with its mappings failing.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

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
  // The schema text the files were written with (data/).
  virtual const char *schema_file() const { return "crash-schema.txt"; }
  void SetUp() override {
    FILE *f = fopen(data_path(schema_file()).c_str(), "r");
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
  // The whole file's bytes.
  static std::string read_all(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
      return {};
    std::string s = slurp(f);
    fclose(f);
    return s;
  }
  // The bytes of the file past the engine's header (whose lock words and
  // clean mark every open changes).
  std::string past_header(const std::string &path) {
    std::string s = read_all(path);
    return s.size() > kEngineHeader ? s.substr(kEngineHeader) : std::string();
  }
  // A new element in each list, through the store's make (which places it
  // in the key tree and the order ring): found by its key afterwards.
  void add_to_each_list(void *db) {
    const char *keys[][2] = {
        {"ge-9/9/9", nullptr}, {"4000", nullptr}, {"192.0.2.0/24", "7"}, {"added-policy", nullptr}};
    db_lock(db);
    for (int i = 0; i < int(std::size(kLists)); i++) {
      SCOPED_TRACE(kLists[i].list);
      void *root = db_root_get(db);
      ASSERT_NE(root, nullptr);
      void *parent = root;
      uint32_t f = 1;
      if (kLists[i].parent != nullptr)
        parent = db_object_make(db, root, node(kLists[i].parent), nullptr, nullptr, nullptr, &f, 0);
      ASSERT_NE(parent, nullptr);
      const char *texts[16] = {keys[i][0], keys[i][1]};
      f = 1;
      void *e = db_object_make(db, parent, node(kLists[i].list), texts, nullptr, nullptr, &f, 0);
      EXPECT_NE(e, nullptr) << "an add to the list fails";
      if (e != nullptr)
        db_clear_ref(db, e, 1);
      if (kLists[i].parent != nullptr)
        db_clear_ref(db, parent, 1);
    }
    db_unlock(db);
  }
  // Every walk ends and meets each element once, and what the key trees link
  // to is what the walks meet.
  void expect_sound(void *db) {
    View v = look(db);
    EXPECT_TRUE(v.walks_end);
    for (int i = 0; i < int(std::size(kLists)); i++) {
      SCOPED_TRACE(kLists[i].list);
      std::set<std::string> walked(v.walked[i].begin(), v.walked[i].end());
      EXPECT_EQ(walked.size(), v.walked[i].size()) << "an element met twice";
      if (i != 3) { // long identifiers: no key tree
        EXPECT_EQ(walked, v.found[i]) << "the walk and the key tree disagree";
      }
    }
  }
  // Opened sound, and still sound after an add to each list, read-only and
  // writable.
  void expect_sound_through_a_session(void *db, const std::string &path) {
    expect_sound(db);
    EXPECT_EQ(dbm_mal_verify(db, 1), 0) << dbm_last_error();
    add_to_each_list(db);
    expect_sound(db);
    View added = look(db);
    db_close(db);
    for (int flags : {DBM_O_RDONLY, 0}) {
      SCOPED_TRACE(flags ? "read-only open" : "writable open");
      db = db_open2(path.c_str(), nullptr, nullptr, flags, 0);
      ASSERT_NE(db, nullptr) << "refused after a session that added to each list";
      expect_sound(db);
      EXPECT_EQ(look(db).walked, added.walked);
      db_close(db);
    }
  }
  // The file opened writable: refused (nullptr: opened) with its message
  // in the log and left as found past the engine header; or opened sound,
  // sound still after an add to each list, and read-only after its close.
  void opened_sound_or_refused(const char *file, const char *refusal) {
    std::string before = engine_alone(file);
    std::string path = unpack(file);
    tavix::testing::LogCapture log;
    void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    if (refusal != nullptr) {
      EXPECT_EQ(db, nullptr) << "opened";
      if (db != nullptr) {
        db_close(db);
        return;
      }
      EXPECT_TRUE(log.contains("refused")) << "refused without saying why";
      EXPECT_TRUE(log.contains(refusal)) << "the message does not say what";
      EXPECT_TRUE(past_header(path) == before) << "a refused file was changed";
      return;
    }
    ASSERT_NE(db, nullptr) << dbm_last_error();
    expect_sound_through_a_session(db, path);
  }
  // The file past the engine header once an open of the storage engine
  // alone has made of it what it makes before the store looks at the file:
  // it completes what a killed writer left of an allocator change or of a
  // key-tree delete, and a file the store refuses keeps that.
  std::string engine_alone(const char *file) {
    std::string path = unpack(file);
    open_engine_alone(path);
    return past_header(path);
  }
  // An open of the storage engine alone, with the flags the store's open
  // gives it, closed at once.
  static void open_engine_alone(const std::string &path) {
    int flags = 0x0C | DBM_O_PRIVATE | DBM_O_RECLAIM | DBM_O_RECLAIM_LATER;
    if (dbm_t e = dbm_open(path.c_str(), dbm_compat_address(path.c_str()), DB_HEADER_SIZE,
                           DB_INITIAL_SIZE, &flags))
      dbm_close(e);
  }
  static constexpr size_t kEngineHeader = 2048;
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

namespace {

// Files with one or two words changed, as a disk, a build that wrote them
// differently or a record left from another change leaves them, their clean
// mark clear (data/, with the schema above): the writable open finishes each
// soundly (every walk ends and meets what the lookups and key trees hold, and
// a further add to each list works, also seen by a read-only open after it)
// or refuses it, saying why, with the file as it was past the engine header.
TEST_F(CrashFiles, ADamagedFileIsOpenedSoundOrRefusedUntouched) {
  struct Case {
    const char *file;
    const char *refusal; // in the log when refused; nullptr: opened sound
  } cases[] = {
      // An ordered list's ring cut in an unlink whose record was lost,
      // beside a sound tree: the order of the list is lost.
      {"F1-ring-half-no-record.db.gz", "its order ring does not close"},
      // A rename whose child word names the new element.
      {"H1-rename-child-is-new.db.gz", "the record of a rename"},
      // A move whose reference's ring word leads into another list.
      {"H4b-move-anchor-next-into-other-list.db.gz", "the record of a move"},
      // A key-tree delete record naming another tree's node: dropped, the
      // trees are sound.
      {"H5-tdel-node-of-other-tree.db.gz", nullptr},
      // The node id of the ordered list's container names no node.
      {"N1-min-ordctn-node-id.db.gz", "interfaces"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    opened_sound_or_refused(c.file, c.refusal);
  }
}

} // namespace

namespace {

// ---- A table of damaged words over every finishing ----------------------
//
// A sound file (the H5 file without its stray record: 5 elements in each
// list, with values and comments), a writer killed at a fault point of
// one change (which leaves that change's record), then one word changed: a
// word of the record, or of an object the finishing or the open's checks
// follow. The writable open then runs in a child with a time limit: it must
// not crash, hang or draw a sanitizer report, and must either refuse the
// file, leaving it as it found it past the engine header, or open it sound
// (every walk ends and meets once what the key trees hold, and an add to
// each list works).

// A change a writer makes, killed at the first pass of a fault point.
struct Writer {
  const char *point; // nullptr: no writer, the sound file as it is
  void (*change)(void *db, CrashFiles *t);
};

// A word to write at a file offset.
struct Patch {
  uint32_t at, word;
};

// What the file holds once a writer was killed, read through a read-only
// open: the record words and the offsets of the objects a damage names.
struct Layout {
  uint32_t intent[4] = {};
  uint32_t tdel[5] = {};
  uint32_t ctn[4] = {};    // the lists' containers
  uint32_t elt[4][8] = {}; // their elements in walk order
  int count[4] = {};
  uint32_t value_of[4][8] = {}; // an element's value at position 1 (0 none)
  uint32_t key_word[4][8] = {}; // the first word of a keyed element's key
  uint32_t ident_end[8] = {};   // the word of a long identifier's last byte
  uint32_t freed = 0;           // a block given back before the writer ran
  uint32_t used = 0;            // bytes of the file in use
  uint32_t first_key[2] = {};   // the first 8 key bytes of list 0's first element
  uint32_t db_flags = 0;        // the callers' flags word of the engine header
  // A free block's header (size, check) over the plain list's second
  // element's block and the block after it, as an earlier state of the file
  // could have left it there: its check word valid.
  Patch free_span[2] = {};
  Patch used_span[2] = {}; // the same, in use
  // The header of the block before the record's first object, in use and
  // grown over that object's block, its check word valid.
  Patch swallow_named[2] = {};
  // The store header's words before the writer ran, where they differ: a
  // header page a lost write left from that state.
  std::vector<Patch> stale_header;
};

constexpr uint32_t kIntentAt = 1096, kTreeDeleteAt = 1112;
// Offsets inside objects: the parent word, the size (16 bits, with the pad
// word after it), the node id, the ring words of ordered elements and the
// first word of ordered and long-identifier containers.
constexpr uint32_t kParentAt = offsetof(ddl_object_t, do_parent);
constexpr uint32_t kIdAt = offsetof(ddl_object_t, do_id);
constexpr uint32_t kSizeAt = offsetof(ddl_object_t, do_size);
constexpr uint32_t kNextAt = 64, kOrderedFirstAt = 64, kLongFirstAt = 56;
// The tree root's key words (after its top word), a long-identifier
// element's key link.
constexpr uint32_t kTreeKeyWordsAt = 56 + 4, kLongKeyLinkAt = 64;
// The key of an ordered or two-identifier element; the root word of the
// store's header (after the engine's 2048 bytes); an element's child tree's
// top word (a list's key tree's).
constexpr uint32_t kKeyAt = 72, kRootWordAt = 2048 + offsetof(db_header_t, dh_root);
constexpr uint32_t kChildTreeAt = 56;
constexpr uint32_t kKindWordAt = 2048 + offsetof(db_header_t, dh_kind);
// The annotations tree's top; the callers' flags word of the engine header.
constexpr uint32_t kAnnotationsTopAt = 2048 + offsetof(db_header_t, dh_annotations);
constexpr uint32_t kDbFlagsAt = offsetof(dbm_engine_header_t, eh_db_flags);
// A heap block's header: its size word (bit 0 in use, bit 1 previous in
// use) and check word (the size word ^ its offset ^ this salt), as the
// engine writes them (platform/storage/heap.cpp).
constexpr uint32_t kBlockCheckSalt = 0x5a17c0deu;
constexpr uint32_t kHeapStartAt = 1056; // the engine header's word: the first block

class DamagedWords : public CrashFiles {
protected:
  // The sound base file's bytes, and the freed block's offset in it.
  void make_base() {
    std::string path = unpack("H5-tdel-node-of-other-tree.db.gz");
    patch(path, {{kTreeDeleteAt, 0}}); // its record, which names another tree's node
    void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    ASSERT_NE(db, nullptr);
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
    db_lock(db);
    void *vlans = dom_get_child(db_root_get(db), node("veltrin-config/vlans"), 0);
    ASSERT_NE(vlans, nullptr);
    const char *texts[16] = {"3999"};
    uint32_t f = 1;
    void *e = db_object_make(db, vlans, node("veltrin-config/vlans/vlan"), texts, nullptr, nullptr,
                             &f, 0);
    ASSERT_NE(e, nullptr);
    freed_ = file_offset(db, e);
    db_clear_ref(db, e, 1);
    ASSERT_EQ(db_object_delete(db, e, node("veltrin-config/vlans/vlan"), 0), 0);
    db_unlock(db);
    db_close(db);
    FILE *in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    base_ = slurp(in);
    fclose(in);
  }
  static uint32_t file_offset(void *db, void *o) {
    return uint32_t(static_cast<uint8_t *>(o) - static_cast<uint8_t *>(db));
  }
  // The base file in place, a writer run on it and killed at its point.
  std::string prepare(const Writer &w) {
    root_.write_file("/var/run/db/veltrin.db", base_);
    std::string path = root_.path("/var/run/db/veltrin.db");
    if (w.point == nullptr) {
      clear_clean_mark(path);
      return path;
    }
    pid_t pid = fork();
    if (pid == 0) {
      static const char *point;
      point = w.point;
      void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
      if (db == nullptr)
        _exit(3);
      db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
      dbm_fault_hook = [](const char *p) {
        if (strcmp(p, point) == 0)
          raise(SIGKILL);
      };
      db_lock(db);
      w.change(db, this);
      _exit(4); // the point was never passed
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer was not killed at " << w.point << " (status " << status << ")";
    return path;
  }
  void clear_clean_mark(const std::string &path) { patch(path, {{DBM_LOCK_WORDS_OFFSET + 8, 0}}); }
  static void patch(const std::string &path, const std::vector<Patch> &words) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Patch &p : words)
      ASSERT_EQ(pwrite(fd, &p.word, 4, p.at), 4);
    close(fd);
  }
  Layout layout(const std::string &path) {
    Layout l;
    l.freed = freed_;
    void *db = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    EXPECT_NE(db, nullptr);
    if (db == nullptr)
      return l;
    auto *h = static_cast<const uint8_t *>(db);
    memcpy(l.intent, h + kIntentAt, sizeof l.intent);
    memcpy(&l.db_flags, h + kDbFlagsAt, 4);
    for (uint32_t at = 2048; at + 4 <= 4096 && at + 4 <= base_.size(); at += 4) {
      uint32_t was, now;
      memcpy(&was, base_.data() + at, 4);
      memcpy(&now, h + at, 4);
      if (was != now)
        l.stale_header.push_back({at, was});
    }
    memcpy(l.tdel, h + kTreeDeleteAt, sizeof l.tdel);
    l.used = uint32_t(dbm_size(db));
    for (int i = 0; i < int(std::size(kLists)); i++) {
      void *ctn = container(db, kLists[i]);
      if (ctn == nullptr)
        continue;
      l.ctn[i] = file_offset(db, ctn);
      const dom_model_t *r = dom_row(ctn);
      for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e && l.count[i] < 8;
           e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0)) {
        int k = l.count[i]++;
        l.elt[i][k] = file_offset(db, e);
        if (i != 3)
          memcpy(&l.key_word[i][k], static_cast<uint8_t *>(e) + kKeyAt, 4);
        if (i == 0 && k == 0)
          memcpy(l.first_key, static_cast<uint8_t *>(e) + kKeyAt, sizeof l.first_key);
        void *m = dom_tree_match(reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(e) + 56),
                                 nullptr, 0);
        for (; m != nullptr && (obj_of(m)->do_model != MODEL_ATTRIB || obj_of(m)->do_aid != 1);
             m = dom_tree_next(reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(e) + 56), m,
                               0)) {
        }
        l.value_of[i][k] = m != nullptr ? file_offset(db, m) : 0;
        // A long-identifier element's link to its identifier's value bytes.
        uint32_t link = 0;
        memcpy(&link, static_cast<uint8_t *>(e) + 64, 4);
        void *ident = i == 3 && link != DB_OFFSET_NULL
                          ? static_cast<uint8_t *>(db) + link - sizeof(ddl_object_t)
                          : nullptr;
        if (ident != nullptr)
          l.ident_end[k] = (file_offset(db, ident) + obj_of(ident)->do_size - 1) & ~3u;
      }
    }
    if (l.count[1] > 1) {
      auto word = [&](uint32_t at) {
        uint32_t w;
        memcpy(&w, h + at, 4);
        return w;
      };
      uint32_t o = l.elt[1][1] - 8, first = word(o) & ~7u;
      uint32_t size = first + (word(o + first) & ~7u);
      uint32_t w = size | (word(o) & 2); // free, the previous block's bit kept
      l.free_span[0] = {o, w};
      l.free_span[1] = {o + 4, w ^ o ^ kBlockCheckSalt};
      l.used_span[0] = {o, w | 1};
      l.used_span[1] = {o + 4, (w | 1) ^ o ^ kBlockCheckSalt};
    }
    if (l.intent[0] != 0) {
      auto word = [&](uint32_t at) {
        uint32_t w;
        memcpy(&w, h + at, 4);
        return w;
      };
      uint32_t named = l.intent[1] - 8;
      for (uint32_t o = word(kHeapStartAt), size; o < named; o += size) {
        size = word(o) & ~7u;
        if (size == 0)
          break;
        if (o + size == named) {
          uint32_t w = (size + (word(named) & ~7u)) | 1 | (word(o) & 2);
          l.swallow_named[0] = {o, w};
          l.swallow_named[1] = {o + 4, w ^ o ^ kBlockCheckSalt};
        }
      }
    }
    db_close(db);
    return l;
  }
  static const ddl_object_t *obj_of(void *o) { return static_cast<const ddl_object_t *>(o); }
  // The writable open in a child: 0 opened sound, 10 refused and the file
  // unchanged past the header; anything else (a signal, a sanitizer's exit,
  // the alarm) fails.
  int open_in_child(const std::string &path, std::string *said) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      alarm(120);
      std::string before = past_header(path);
      tavix::testing::LogCapture log;
      void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
      auto say = [&](const std::string &s) {
        ssize_t n = write(pipefd[1], s.data(), s.size());
        (void)n;
      };
      if (db == nullptr) {
        say(log.contains("refused") ? "refused" : "refused without a message");
        _exit(past_header(path) == before && log.contains("refused") ? 10 : 11);
      }
      std::string why;
      bool ok = sound(db, &why);
      add_to_each_list(db);
      ok = ok && !::testing::Test::HasFailure() && sound(db, &why);
      db_close(db);
      // Sound still, read-only and writable, once the session closed.
      for (int flags : {DBM_O_RDONLY, 0}) {
        if (!ok)
          break;
        db = db_open2(path.c_str(), nullptr, nullptr, flags, 0);
        if (db == nullptr) {
          ok = false;
          why = std::string(flags ? "read-only" : "writable") +
                " open refuses it after a session that added to each list";
          break;
        }
        ok = sound(db, &why);
        db_close(db);
      }
      say(ok ? "opened sound" : "opened unsound: " + why);
      _exit(ok ? 0 : 12);
    }
    close(pipefd[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    *said = n > 0 ? std::string(buf, size_t(n)) : std::string("(nothing)");
    if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The checks of expect_sound, as a verdict.
  bool sound(void *db, std::string *why) {
    View v = look(db);
    if (!v.walks_end) {
      *why = "a walk does not end";
      return false;
    }
    for (int i = 0; i < int(std::size(kLists)); i++) {
      std::set<std::string> walked(v.walked[i].begin(), v.walked[i].end());
      if (walked.size() != v.walked[i].size()) {
        *why = std::string(kLists[i].list) + ": an element met twice";
        return false;
      }
      if (i != 3 && walked != v.found[i]) {
        *why = std::string(kLists[i].list) + ": the walk and the key tree disagree";
        return false;
      }
    }
    // A long-identifier element is found by a lookup of its own identifier
    // (or one with an equal identifier).
    void *longs = container(db, kLists[3]);
    const dom_model_t *lr = longs != nullptr ? dom_row(longs) : nullptr;
    size_t met = 0;
    for (void *e = lr ? lr->dm_first_element(db, longs, nullptr, 0, nullptr, 0) : nullptr;
         e != nullptr && met < kWalkBound;
         e = lr->dm_next_element(db, longs, e, nullptr, 0, nullptr, 0), met++) {
      int len = 0;
      void *key = dom_row(e)->dm_value(e, nullptr, &len);
      if (key == nullptr || len <= 0)
        continue;
      void *found = lr->dm_first_element(db, longs, key, len, nullptr, 0);
      if (found != e && (found == nullptr || dom_row(found)->dm_match(found, key, len) != 0)) {
        *why = std::string(kLists[3].list) + ": an element its own identifier does not find";
        return false;
      }
    }
    // Each element's values are its own: every member of its child tree
    // names it as parent (a value moved from another element stays in that
    // one's tree too).
    for (const List &list : kLists) {
      void *ctn = container(db, list);
      const dom_model_t *r = ctn != nullptr ? dom_row(ctn) : nullptr;
      size_t steps = 0;
      for (void *e = r ? r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0) : nullptr;
           e != nullptr && steps < kWalkBound;
           e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0), steps++) {
        auto *tree = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(e) + 56);
        uint32_t self = file_offset(db, e);
        int n = 0;
        for (void *m = dom_tree_match(tree, nullptr, 0); m != nullptr && n < 64;
             m = dom_tree_next(tree, m, 0), n++)
          if (obj_of(m)->do_parent != self) {
            *why = std::string(list.list) + ": a value of an element is another's";
            return false;
          }
      }
    }
    return true;
  }
  std::string base_;
  uint32_t freed_ = 0;
};

TEST_F(DamagedWords, EachIsFinishedSoundlyOrRefusedUntouched) {
  make_base();
  ASSERT_FALSE(base_.empty());
  // The writers. Element k of list i, in walk order, from the file as the
  // writer opens it (the fixture's container() and look()).
  static decltype(this) self;
  self = this;
  auto element = [](void *db, int i, int k) -> void * {
    void *ctn = self->container(db, kLists[i]);
    const dom_model_t *r = dom_row(ctn);
    void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0);
    while (k-- > 0 && e != nullptr)
      e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0);
    return e;
  };
  static void *(*elt)(void *, int, int);
  elt = element;
  const Writer none{nullptr, nullptr};
  const Writer swap{"value.cleared", [](void *db, CrashFiles *) {
                      db_attr_set(db, elt(db, 0, 2),
                                  self->node("veltrin-config/interfaces/interface/mtu"), "4321",
                                  nullptr, 0, 0);
                    }};
  const Writer move{
      "move.removed", [](void *db, CrashFiles *) {
        void *parent = dom_get_child(db_root_get(db), self->node(kLists[0].parent), 0);
        db_insert_next_to(db, parent, elt(db, 0, 1), elt(db, 0, 3), self->node(kLists[0].list), 1);
      }};
  const Writer rename{"rename.child", [](void *db, CrashFiles *) {
                        void *parent =
                            dom_get_child(db_root_get(db), self->node(kLists[0].parent), 0);
                        const char *idents[16] = {"ge-7/7/7"};
                        db_rename(db, parent, elt(db, 0, 2), self->node(kLists[0].list), idents, 0);
                      }};
  const Writer add{"ordered.tree", [](void *db, CrashFiles *) {
                     void *parent = dom_get_child(db_root_get(db), self->node(kLists[0].parent), 0);
                     const char *texts[16] = {"ge-8/8/8"};
                     uint32_t f = 1;
                     db_object_make(db, parent, self->node(kLists[0].list), texts, nullptr, nullptr,
                                    &f, 0);
                   }};
  const Writer remove{"ordered.tree", [](void *db, CrashFiles *) {
                        db_object_delete(db, elt(db, 0, 3), self->node(kLists[0].list), 0);
                      }};
  const Writer tdel{"tree.del.plink", [](void *db, CrashFiles *) {
                      db_object_delete(db, elt(db, 1, 2), self->node(kLists[1].list), 0);
                    }};
  // A delete of the interfaces container with its commented elements run to
  // its end, then a value set killed: the store header as the delete left
  // it differs from the base's (its annotations tree lost the comments).
  const Writer deleted{"value.cleared", [](void *db, CrashFiles *) {
                         void *root = db_root_get(db);
                         void *ifs = dom_get_child(root, self->node(kLists[0].parent), 0);
                         db_object_delete(db, ifs, self->node(kLists[0].parent), 0);
                         db_attr_set(db, elt(db, 1, 2),
                                     self->node("veltrin-config/vlans/vlan/label"), "relabelled",
                                     nullptr, 0, 0);
                       }};
  struct Case {
    const char *what;
    const Writer *writer;
    std::vector<Patch> (*damage)(const Layout &l);
  };
  // Each writer's record undamaged is finished, and the file opened sound.
  auto nothing = [](const Layout &) { return std::vector<Patch>{}; };
  for (const Writer *w : {&none, &swap, &move, &rename, &add, &remove, &tdel}) {
    SCOPED_TRACE(w->point ? w->point : "no writer");
    std::string path = prepare(*w);
    std::string said;
    Layout l = layout(path);
    patch(path, nothing(l));
    EXPECT_EQ(open_in_child(path, &said), 0) << said;
  }
  // Lists: 0 ordered (interfaces), 1 plain (vlans), 2 two identifiers
  // (routing), 3 long identifiers (policy).
  const Case cases[] = {
      // Value set: the new value another object's, or no object at all.
      {"value set: the new value is another element's value", &swap,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 8, l.value_of[2][0]}};
       }},
      {"value set: the object is its own parent", &swap,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[1] + kParentAt, l.intent[1]}};
       }},
      // Move.
      {"move: the reference's next word leads into another list", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{(l.intent[3] & ~1u) + 68, l.elt[1][1]}};
       }},
      {"move: the reference is another list's element", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 12, l.elt[1][1] | 1}};
       }},
      {"move: the element is its own parent", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[2] + kParentAt, l.intent[2]}};
       }},
      {"move: the container's first word is misaligned", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kOrderedFirstAt, l.elt[0][0] + 4}};
       }},
      {"move: the container's first word leads near the file's end", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kOrderedFirstAt, l.used - 16}};
       }},
      {"move: the container is 60 bytes", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kSizeAt, 60}};
       }},
      {"move: the container hangs from one of its elements", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kParentAt, l.elt[0][0]}};
       }},
      {"move: a sibling's child tree leads outside the file", &move,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[0][0] + kChildTreeAt, 0x7ffffff0}};
       }},
      // Rename.
      {"rename: a sibling's child tree leads outside the file", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[0][0] + kChildTreeAt, 0x7ffffff0}};
       }},
      {"rename: the child on its way is the new element", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 12, l.intent[2]}};
       }},
      {"rename: the child on its way is the old element", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 12, l.intent[1]}};
       }},
      {"rename: the old element is another list's", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 4, l.elt[2][1]}};
       }},
      {"rename: the child on its way is another element's value", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 12, l.value_of[0][0]}};
       }},
      {"rename: the block before the old element grows over it (a header in use)", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{l.swallow_named[0], l.swallow_named[1]};
       }},
      {"rename: the new element's node id names no node", &rename,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[2] + kIdAt, 0x7fffff}};
       }},
      // Add.
      {"add: the element is another list's", &add,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 8, l.elt[2][0]}};
       }},
      {"add: the element's next word leads outside the heap", &add,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[2] + kNextAt, 0x7ffffff0}};
       }},
      {"add: the element's next word leads into another list", &add,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[2] + kNextAt, l.elt[2][2]}};
       }},
      {"add: the container is 60 bytes", &add,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kSizeAt, 60}};
       }},
      // Removal.
      {"remove: the element is a freed block", &remove,
       [](const Layout &l) {
         return std::vector<Patch>{{kIntentAt + 8, l.freed}};
       }},
      {"remove: the element's previous word leads into another list", &remove,
       [](const Layout &l) {
         return std::vector<Patch>{{l.intent[2] + 68, l.elt[2][3]}};
       }},
      // Key-tree delete.
      {"key-tree delete: the node is another tree's (a value in an element's)", &tdel,
       [](const Layout &l) {
         return std::vector<Patch>{{kTreeDeleteAt + 8, l.value_of[0][1]},
                                   {kTreeDeleteAt + 12, l.value_of[0][1]}};
       }},
      {"key-tree delete: the node (not its replacement) is another tree's", &tdel,
       [](const Layout &l) {
         return std::vector<Patch>{{kTreeDeleteAt + 8, l.value_of[0][1]}};
       }},
      {"key-tree delete: the node is a freed block", &tdel,
       [](const Layout &l) {
         return std::vector<Patch>{{kTreeDeleteAt + 8, l.freed}, {kTreeDeleteAt + 12, l.freed}};
       }},
      // The open's checks of trees and rings, no record.
      {"no record: the ordered container's node id names no node", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kIdAt, 0x7fffff}};
       }},
      {"no record: an ordered ring skips an element", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[0][1] + kNextAt, l.elt[0][3]}};
       }},
      {"no record: an ordered tree is rebuilt from a ring two of whose elements share a key", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kChildTreeAt, 0x7ffffff0},
                                   {l.elt[0][1] + kKeyAt, l.first_key[0]},
                                   {l.elt[0][1] + kKeyAt + 4, l.first_key[1]}};
       }},
      {"no record: a long-identifier list's first word leads nowhere", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[3] + kLongFirstAt, l.freed}};
       }},
      {"no record: a plain-list element's node id names no node", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[1][2] + kIdAt, 0x2f30}};
       }},
      {"no record: a two-identifier element's parent is another list", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[2][1] + kParentAt, l.ctn[0]}};
       }},
      // The key words of a list's tree root (key bytes, key offset, flags):
      // an ordered list's tree is laid again from its ring, a plain list's
      // is refused.
      {"no record: an ordered list's tree root has another key layout", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[0] + kTreeKeyWordsAt, 0x4b6c5fd3}};
       }},
      {"no record: a plain list's tree root has another key offset", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ctn[1] + kTreeKeyWordsAt, 0x00300004}};
       }},
      {"no record: a long-identifier element's key link leads before the file", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.elt[3][0] + kLongKeyLinkAt, 1}};
       }},
      // Keys and the root word a check that trusts them lets through.
      {"no record: a two-identifier key's byte that no branch tests", &none,
       [](const Layout &l) {
         int last = l.count[2] - 1;
         return std::vector<Patch>{{l.elt[2][last] + kKeyAt, l.key_word[2][last] ^ 0x0800}};
       }},
      {"no record: a long identifier's value without its end", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{l.ident_end[1], 0x41414141}};
       }},
      {"no record: the root word is null", &none,
       [](const Layout &) {
         return std::vector<Patch>{{kRootWordAt, 0xffffffff}};
       }},
      {"no record: the kind word names a merge view", &none,
       [](const Layout &) {
         return std::vector<Patch>{{kKindWordAt, DB_KIND_MERGE_VIEW}};
       }},
      // Words an earlier state of the file or a stray bit leaves.
      {"no record: the annotations tree's top names a freed block", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{kAnnotationsTopAt, l.freed}};
       }},
      {"no record: the flags word hides the root", &none,
       [](const Layout &l) {
         return std::vector<Patch>{{kDbFlagsAt, l.db_flags | DBF_NO_ROOT}};
       }},
      {"no record: a free block's header spans a plain-list element and the block after it", &none,
       [](const Layout &l) {
         return std::vector<Patch>{l.free_span[0], l.free_span[1]};
       }},
      {"no record: a block's header in use spans a plain-list element and the block after it",
       &none,
       [](const Layout &l) {
         return std::vector<Patch>{l.used_span[0], l.used_span[1]};
       }},
      {"value set: the store header as it was before the delete of a commented list", &deleted,
       [](const Layout &l) { return l.stale_header; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = prepare(*c.writer);
    Layout l = layout(path);
    ASSERT_GE(l.count[c.writer == &deleted ? 1 : 0], 4);
    for (const Patch &p : c.damage(l))
      ASSERT_NE(p.at, 0u) << "the damage found nothing to change";
    patch(path, c.damage(l));
    std::string said;
    int verdict = open_in_child(path, &said);
    EXPECT_TRUE(verdict == 0 || verdict == 10) << "verdict " << verdict << ": " << said;
    printf("%-70s %s\n", c.what, said.c_str());
  }
}

} // namespace

namespace {

// ---- Files a writer left, with the fuzz target's schema -------------------
//
// Written with the schema of the open's fuzz target (data/unclean-schema.txt),
// 128 MiB of memory and an object auth method that allows everything: a
// writer killed in a rename in the two-identifier list after it had filled
// the heap (512 KiB, no free block), so that the finish of its record
// allocates and the file must grow, the dead writer's lock words kept; and
// files a writer left when killed, each with damage an earlier state of the
// file or a stray bit leaves.
// A refused file is left as it was found, but for the lock words, the clean
// mark and what the storage engine's own open makes of the same file.
class UncleanFiles : public CrashFiles {
protected:
  const char *schema_file() const override { return "unclean-schema.txt"; }
  void SetUp() override {
    CrashFiles::SetUp();
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  }
  // The words of the file at path that differ from what the engine's own
  // open makes of found (the file's bytes before the store's open), the lock
  // words and clean mark aside; "" when none.
  std::string changed_from(const std::string &found, const std::string &path) {
    std::string side = path + ".engine";
    root_.write_file("/var/run/db/veltrin.db.engine", found);
    open_engine_alone(side);
    std::string x = read_all(side), y = read_all(path), out;
    unlink(side.c_str());
    if (x.size() != y.size())
      out = " size " + std::to_string(x.size()) + " -> " + std::to_string(y.size());
    for (size_t w = 0; w + 4 <= std::min(x.size(), y.size()) && out.size() < 400; w += 4) {
      if (w >= DBM_LOCK_WORDS_OFFSET && w < DBM_USER_HEADER_OFFSET)
        continue;
      uint32_t u, v;
      memcpy(&u, x.data() + w, 4);
      memcpy(&v, y.data() + w, 4);
      if (u != v) {
        char text[64];
        snprintf(text, sizeof text, " %#zx: %#x -> %#x", w, u, v);
        out += text;
      }
    }
    return out;
  }
};

TEST_F(UncleanFiles, AStaleHeaderOrAHiddenRootIsRefusedUntouched) {
  struct Case {
    const char *file;
    const char *refusal;
    bool read_only_refuses; // a header check in constant time sees it
  } cases[] = {
      // The annotations tree's top put back to its value from before a
      // delete: inside a block freed since (whose old header, in use, is
      // still there), which the next add reuses.
      {"f2-stale-annotations-root.db.gz", "a node of a tree of its header lies in no block in use",
       false},
      // The flag that hides the root set, the root intact: every object of
      // the file hidden.
      {"f4-no-root-flag.db.gz", "its flags hide the root", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    opened_sound_or_refused(c.file, c.refusal);
    if (!c.read_only_refuses)
      continue;
    std::string path = unpack(c.file);
    tavix::testing::LogCapture log;
    void *db = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    EXPECT_EQ(db, nullptr) << "opened read-only";
    if (db != nullptr)
      db_close(db);
    EXPECT_TRUE(log.contains(c.refusal)) << "the read-only open does not say what";
  }
}

TEST_F(UncleanFiles, EachIsOpenedSoundOrRefusedAsFound) {
  struct Case {
    const char *file;
    const char *refusal[2]; // what the refusal says; none: opened sound
  } cases[] = {
      // The rename's finish needs the file to grow: tried first, then made.
      {"f3-full-heap-rename-undamaged.db.gz", {}},
      // The routing list's key-tree top names a word inside a node: the
      // trial, growth and all, finds it before the rename is finished.
      {"f3-full-heap-rename-route-tree-top.db.gz",
       {"an unsound key tree once an interrupted change is finished",
        "[edit routing route route]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = unpack(c.file);
    std::string found = read_all(path);
    tavix::testing::LogCapture log;
    void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
    if (c.refusal[0] == nullptr) {
      ASSERT_NE(db, nullptr) << dbm_last_error();
      expect_sound_through_a_session(db, path);
      continue;
    }
    EXPECT_EQ(db, nullptr) << "opened";
    if (db != nullptr) {
      db_close(db);
      continue;
    }
    EXPECT_TRUE(log.contains("refused")) << "refused without saying so";
    for (const char *said : c.refusal)
      EXPECT_TRUE(said == nullptr || log.contains(said)) << "the refusal does not say " << said;
    EXPECT_EQ(changed_from(found, path), "") << "a refused file was changed";
  }
}

// A trial of the open's repairs whose mapping fails (the test hook fails
// the mappings named): where the handle still maps the file, the open goes
// ahead without the trial and says so once, naming the file; where the
// slot may map nothing (neither the private mapping nor the file's own
// could be made, or the file's could not be made back at the end), the
// open refuses, says why, and writes nothing through it. Each open runs in
// a child: a write through the lost slot is a crash.
TEST_F(UncleanFiles, AnOpenWhoseTrialCannotRunGoesAheadOrRefuses) {
  struct Case {
    const char *what;
    const char *fail[2]; // the mappings that fail
    bool opened;
  } cases[] = {
      {"the private mapping fails, the file's is made back", {"trial.private"}, true},
      {"neither mapping can be made", {"trial.private", "trial.shared"}, false},
      {"the file's mapping cannot be made back at the end", {"trial.shared"}, false},
      // The rename's finish needs the file to grow.
      {"memory for a growth of the trial's view cannot be had", {"trial.grow"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = unpack("f3-full-heap-rename-undamaged.db.gz");
    std::string found = read_all(path);
    static const Case *now;
    now = &c;
    pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      dbm_trial_map_hook = [](const char *what) {
        for (const char *f : now->fail)
          if (f != nullptr && strcmp(f, what) == 0)
            return ENOMEM;
        return 0;
      };
      tavix::testing::LogCapture log;
      void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
      dbm_trial_map_hook = nullptr;
      if ((db != nullptr) != now->opened)
        _exit(db != nullptr ? 11 : 12);
      size_t said = 0;
      for (const std::string &line : log.lines())
        said += line.find(path) != std::string::npos &&
                line.find(now->opened ? "without a trial" : "refused") != std::string::npos;
      if (said != 1)
        _exit(13);
      if (db != nullptr) {
        expect_sound(db);
        db_close(db);
      }
      _exit(::testing::Test::HasFailure() ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the open died of signal " << WTERMSIG(status);
    // 11 opened, 12 refused (against the case), 13 not said once, 14 unsound.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!c.opened) {
      EXPECT_EQ(changed_from(found, path), "") << "a refused file was changed";
    }
  }
}

} // namespace
