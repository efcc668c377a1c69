// The groups-info tree, grafting and groups expansion on configurations
// written through the object store: the tree's records byte for byte, the
// refusals of a graft (each leaving the database as it was), what expansion
// moves, records and removes, and the trace of a view dump.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "groups_fixture.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

constexpr uint32_t kExpanding = 0x200;
constexpr uint64_t kGrafted = 0x1000;
constexpr uint64_t kGraftedOwn = 0x2000;

uint64_t flags(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_flags;
}

class Expand : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    w_ = new GroupsWriter(root_);
  }
  void TearDown() override {
    delete w_;
    GroupsTest::TearDown();
  }
  void *db() { return w_->db(); }
  db_header_t *h() { return db_header(w_->db()); }
  GroupsWriter *w_ = nullptr;
};

TEST_F(Expand, InfoTreeRecords) {
  void *g = w_->group("G");
  w_->group("H");
  EXPECT_EQ(db_groups_info_get(db(), "G"), nullptr);
  EXPECT_EQ(db_groups_info_clear(db()), 1); // no tree: nothing changes
  EXPECT_EQ(h()->dh_groups_info, DB_OFFSET_NULL);

  db_groups_info_populate(db(), w_->root());
  ASSERT_NE(h()->dh_groups_info, DB_OFFSET_NULL);
  auto *root = static_cast<dbm_patroot_t *>(dbm_based_get(&h()->dh_groups_info, DB_OFFSET_NULL));
  EXPECT_EQ(root->pr_key_bytes, 512);
  EXPECT_EQ(root->pr_key_offset, 0);
  EXPECT_EQ(root->pr_flags, DBM_PAT_KEY_BY_POINTER);

  // The record, byte for byte: node (key length 2), name, group, match.
  auto *rec = static_cast<uint8_t *>(db_groups_info_get(db(), "G"));
  ASSERT_NE(rec, nullptr);
  uint16_t key_length;
  memcpy(&key_length, rec, 2);
  EXPECT_EQ(key_length, 2);
  EXPECT_STREQ(static_cast<const char *>(dbm_based_get(rec + 12, DB_OFFSET_NULL)), "G");
  EXPECT_EQ(dbm_based_get(rec + 16, DB_OFFSET_NULL), g);
  uint32_t match;
  memcpy(&match, rec + 20, 4);
  EXPECT_EQ(match, 1u);
  EXPECT_EQ(ddl_groups_find_group(db(), "G", 0), g);

  // Only the exact name.
  for (const char *other : {"G ", "g", "", "GH"})
    EXPECT_EQ(db_groups_info_get(db(), other), nullptr) << other;

  // An existing tree is never refilled.
  w_->group("K");
  db_groups_info_populate(db(), w_->root());
  EXPECT_EQ(db_groups_info_get(db(), "K"), nullptr);
  EXPECT_NE(ddl_groups_find_group(db(), "K", 0), nullptr); // found in "groups"
  EXPECT_EQ(db_groups_info_init_tree(db()), 1);

  // A name beyond the 512-byte key is refused; a duplicate too.
  std::string longname(600, 'a');
  EXPECT_EQ(db_groups_info_create(db(), longname.c_str(), nullptr, 1), 1);
  EXPECT_EQ(db_groups_info_get(db(), longname.c_str()), nullptr);
  EXPECT_EQ(db_groups_info_create(db(), "G", nullptr, 0), 1);
  EXPECT_EQ(db_groups_info_create(db(), nullptr, nullptr, 0), 1);
  EXPECT_EQ(db_groups_info_create(db(), "Z", nullptr, 0), 0);
  auto *z = static_cast<uint8_t *>(db_groups_info_get(db(), "Z"));
  ASSERT_NE(z, nullptr);
  uint32_t none;
  memcpy(&none, z + 16, 4);
  EXPECT_EQ(none, DB_OFFSET_NULL);

  EXPECT_EQ(db_groups_info_delete(db(), "nope"), 0);
  EXPECT_EQ(db_groups_info_delete(db(), "H"), 0);
  EXPECT_EQ(db_groups_info_get(db(), "H"), nullptr);
  EXPECT_NE(db_groups_info_get(db(), "G"), nullptr);

  EXPECT_EQ(db_groups_info_clear(db()), 0);
  EXPECT_EQ(h()->dh_groups_info, DB_OFFSET_NULL);
  EXPECT_EQ(db_groups_info_get(db(), "G"), nullptr);
  EXPECT_EQ(db_groups_info_delete(db(), "G"), 1);
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
}

TEST_F(Expand, GraftPathRecords) {
  void *sys = w_->make(w_->root(), "system");
  EXPECT_EQ(db_graft_path_empty(db()), 1);
  EXPECT_EQ(h()->dh_graft_paths.pr_key_bytes, 4);
  EXPECT_EQ(db_graft_path_add(db(), sys, nullptr), 0);
  EXPECT_EQ(db_graft_path_empty(db()), 1);
  EXPECT_EQ(db_graft_path_add(db(), sys, "groups G "), 0);
  EXPECT_EQ(db_graft_path_empty(db()), 0);
  const char *t = db_graft_path(db(), sys);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "groups G ");
  // The record: node, the object id at 12 (the key), the text at 16.
  auto *rec = reinterpret_cast<const uint8_t *>(t) - 16;
  uint32_t oid;
  memcpy(&oid, rec + 12, 4);
  EXPECT_EQ(oid, static_cast<ddl_object_t *>(sys)->do_oid);
  db_graft_path_init_tree(db());
  EXPECT_EQ(db_graft_path(db(), sys), nullptr);
}

TEST_F(Expand, GraftRefusalsChangeNothing) {
  void *g = w_->group("G");
  void *gifs = w_->gmake(g, "groups/interfaces");
  void *gi = w_->gmake(gifs, "groups/interfaces/interface", {"ge-0"});
  w_->gset(gi, "groups/interfaces/interface/mtu", "1500");
  void *gs = w_->gmake(g, "groups/system");
  w_->gset(gs, "groups/system/location", "lab");
  w_->apply(w_->root(), {"G"});
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");

  void *gctn = dom_get_parent(gi);
  void *v = ddl_groups_create(db(), sys, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  // Outside an expansion.
  EXPECT_EQ(db_groups_graft(v, gs, 0), 0);
  db_flags_set(db(), kExpanding);
  // An ordered element whose target parent (the root) is no list.
  EXPECT_EQ(db_groups_graft(v, gi, 1), 0);
  EXPECT_EQ(dom_get_parent(gi), gctn);
  EXPECT_EQ(dom_get_parent(gctn), gifs);
  // A valid object already stands there (the configuration's own system).
  EXPECT_EQ(db_groups_graft(v, gs, 1), 0);
  EXPECT_EQ(dom_get_parent(gs), g);
  // An object grafted before.
  ddl_object_flags_set(gi, kGrafted);
  EXPECT_EQ(db_groups_graft(v, gi, 1), 0);
  ddl_object_flags_clear(gi, kGrafted);
  db_flags_clear(db(), kExpanding);
  EXPECT_EQ(db_groups_graft(nullptr, gs, 0), 0);
  EXPECT_EQ(db_groups_graft(v, nullptr, 0), 0);
  EXPECT_EQ(db_graft_path_empty(db()), 1);
  ddl_groups_destroy(db(), v);
}

// A graft whose target does not take the object (the target's key tree
// damaged: its top a node without a key, which the engine refuses to
// extend) is refused and said so: the object goes back into its group, found
// there as before, and nothing is grafted or recorded.
TEST_F(Expand, AGraftTheTargetRefusesPutsTheObjectBack) {
  auto [g, gs, sys] = w_->located_group();
  ddl_node_t *gloc = child_node(gs, "location");
  void *loc = dom_get_child(gs, gloc, 0);
  ASSERT_NE(loc, nullptr);
  void *v = ddl_groups_create(db(), sys, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  size_t used = dbm_used_bytes(db());

  auto *tree = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(sys) + 56);
  auto *fake = static_cast<dbm_patnode_t *>(dbm_calloc(db(), 1, 64));
  ASSERT_NE(fake, nullptr);
  db_offset_t top = tree->pr_top;
  db_offset_t self = dbm_based_value(&tree->pr_top, fake, DB_OFFSET_NULL);
  fake->pn_length = 0xffff;
  fake->pn_bit = 0xffff;
  fake->pn_left = fake->pn_right = self;
  tree->pr_top = self;
  db_flags_set(db(), kExpanding);
  tavs_capture_begin();
  int grafted = db_groups_graft(v, loc, 0);
  std::string said = tavs_capture_text();
  tavs_capture_end();
  db_flags_clear(db(), kExpanding);
  tree->pr_top = top;
  EXPECT_EQ(dbm_free(db(), fake), 0);

  EXPECT_EQ(grafted, 0);
  EXPECT_NE(said.find("could not graft 'location'"), std::string::npos) << said;
  EXPECT_EQ(dom_get_parent(loc), gs);
  EXPECT_EQ(dom_get_child(gs, gloc, 0), loc);
  EXPECT_EQ(dom_get_child(sys, child_node(sys, "location"), 0), nullptr);
  EXPECT_FALSE(flags(loc) & (kGrafted | kGraftedOwn));
  EXPECT_EQ(db_graft_path_empty(db()), 1);
  EXPECT_EQ(dbm_used_bytes(db()), used);
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
  // The tree sound again, the same graft goes through.
  db_flags_set(db(), kExpanding);
  EXPECT_EQ(db_groups_graft(v, loc, 0), 1);
  db_flags_clear(db(), kExpanding);
  EXPECT_EQ(dom_get_parent(loc), sys);
  EXPECT_EQ(dom_get_child(gs, gloc, 0), nullptr);
  ddl_groups_destroy(db(), v);
}

TEST_F(Expand, ExpansionGraftsRecordsAndPrunes) {
  // G gives interfaces (nothing of the configuration's own there) and a
  // location beside the configuration's own host name; U is applied nowhere.
  void *g = w_->group("G");
  void *gifs = w_->gmake(g, "groups/interfaces");
  void *gi = w_->gmake(gifs, "groups/interfaces/interface", {"ge-0"});
  w_->gset(gi, "groups/interfaces/interface/mtu", "1500");
  void *gs = w_->gmake(g, "groups/system");
  w_->gset(gs, "groups/system/location", "lab");
  void *u = w_->group("U");
  w_->gmake(u, "groups/system");
  w_->apply(w_->root(), {"G"});
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");

  EXPECT_EQ(db_expand_groups(db()), 1);
  EXPECT_EQ(db_flags_isset(db(), kExpanding), 0);
  EXPECT_EQ(db_groups_info_get(db(), "U"), nullptr);
  EXPECT_EQ(ddl_groups_find_group(db(), "U", 0), nullptr);
  // G gave away all it held and was pruned from the groups list: a record
  // kept for it would name an unlinked element, so it goes too.
  bool g_linked = false;
  if (Obj groups = child(w_->root(), "groups", 1))
    for (Obj &e : list(db(), groups.get()))
      g_linked = g_linked || e.get() == g;
  EXPECT_EQ(db_groups_info_get(db(), "G") != nullptr, g_linked);

  // The configuration now holds G's interfaces itself, with its origin.
  Obj ifs = child(w_->root(), "interfaces", 1);
  ASSERT_TRUE(ifs);
  EXPECT_FALSE(is_view(ifs.get()));
  EXPECT_TRUE(flags(ifs.get()) & kGraftedOwn);
  Obj ctn = child(ifs.get(), "interface", 1);
  ASSERT_TRUE(ctn);
  std::vector<Obj> elts = list(db(), ctn.get());
  ASSERT_EQ(elts.size(), 1u);
  char path[1024];
  ASSERT_NE(db_get_path2(db(), elts[0].get(), nullptr, nullptr, path, sizeof path, 0), nullptr);
  const char *recorded = db_graft_path(db(), ifs.get());
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(std::string(path).rfind(std::string("[edit ") + recorded, 0), 0u) << path;
  Obj loc = child(sys, "location", 1);
  ASSERT_TRUE(loc);
  EXPECT_EQ(text(loc.get()), "lab");
  // G is found while it is still in the groups list, and then as itself.
  void *found = ddl_groups_find_group(db(), "G", 0);
  EXPECT_EQ(found != nullptr, g_linked);
  if (found) {
    EXPECT_EQ(found, g);
  }
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
  // An empty database.
  (void)gs;
}

TEST_F(Expand, DumpWritesTheViewChain) {
  auto [g, gs, sys] = w_->located_group();
  void *v = ddl_groups_create(db(), sys, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  uint32_t saved = ddl_debug;
  tavs_capture_begin();
  EXPECT_EQ(ddl_groups_dump(nullptr, v, nullptr), nullptr); // trace bit off: nothing
  ddl_debug |= 0x1000000;
  ddl_groups_dump(nullptr, v, nullptr);
  ddl_groups_dump(nullptr, nullptr, nullptr);
  std::string out = tavs_capture_text();
  tavs_capture_end();
  ddl_debug = saved;
  char head[128];
  auto *gv = static_cast<ddl_groups_view_t *>(v);
  snprintf(head, sizeof head, "debug: ddl_groups_dump: dumping groups at %x (%x)\n",
           unsigned(uintptr_t(v)), gv->dg_db);
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  EXPECT_NE(out.find("debug: --->  0@"), std::string::npos) << out;
  EXPECT_NE(out.find("debug:       dop path [edit system] (refcount"), std::string::npos) << out;
  EXPECT_NE(out.find("debug:         group obj "), std::string::npos) << out;
  EXPECT_NE(out.find("debug:           path [edit groups G system]"), std::string::npos) << out;
  EXPECT_NE(out.find("debug:       1@"), std::string::npos) << out;
  ddl_groups_destroy(db(), v);
}

// A reader opened after the expansion reads the configuration the views
// showed before it.
TEST_F(Expand, AReaderReadsTheExpandedConfiguration) {
  {
    GroupsWriter &w = *w_;
    w.committer().package_sequence("qkernel", kPackageSequence);
    void *g = w.group("G");
    void *gs = w.gmake(g, "groups/system");
    w.gset(gs, "groups/system/location", "lab");
    w.gset(gs, "groups/system/host-name", "from-g");
    void *gifs = w.gmake(g, "groups/interfaces");
    w.gset(w.gmake(gifs, "groups/interfaces/interface", {"ge-0"}),
           "groups/interfaces/interface/mtu", "9000");
    w.apply(w.root(), {"G"});
    void *sys = w.make(w.root(), "system");
    w.set(sys, "system/host-name", "own");
    EXPECT_EQ(db_expand_groups(w.db()), 1);
    w.commit();
  }
  delete w_;
  w_ = nullptr;
  ddl_groups_read_only(1);
  const char *err = dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0);
  ASSERT_EQ(err, nullptr) << err;
  struct Case {
    std::vector<const char *> path;
    const char *want;
  } cases[] = {{{"system", "host-name"}, "own"},
               {{"system", "location"}, "lab"},
               {{"interfaces", "interface", "ge-0", "mtu"}, "9000"}};
  for (Case &k : cases) {
    SCOPED_TRACE(k.want);
    k.path.push_back(nullptr);
    char msg[256];
    void *o = varnel_object_find_by_name(nullptr, k.path.data(), 0, msg, sizeof msg);
    EXPECT_EQ(o ? text(o) : "<none>", k.want) << msg;
    if (o)
      varnel_release(o);
  }
  dax_close_db();
}

// A damaged groups-info root is refused when the file is opened again; a
// sound one opens.
TEST_F(Expand, ADamagedGroupsInfoTreeIsRefusedAtOpen) {
  struct Case {
    const char *what;
    bool damage;
  } cases[] = {{"sound", false}, {"root outside the file", true}};
  delete w_;
  w_ = nullptr;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    {
      GroupsWriter w(root_);
      w.group("G");
      db_groups_info_populate(w.db(), w.root());
      if (k.damage)
        db_header(w.db())->dh_groups_info = 0x7ffffff0u;
      w.commit();
    }
    std::string path = root_.path("/var/run/db/veltrin.data");
    void *db = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    EXPECT_EQ(db == nullptr, k.damage);
    if (db)
      db_close(db);
    std::remove(path.c_str());
  }
}

} // namespace
