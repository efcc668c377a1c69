// Objects and models: the model table, flag histories of versioned objects,
// keyed lists in their three orders, visibility across versions and
// reference counting.
#include <arpa/inet.h>

#include <vector>

#include <cstring>
#include <string>
#include <vector>

#include "ddl_groups.h"
#include "ddl_schema.h"
#include "ddl_types.h"
#include "ppool.h"
#include "schema_client.h"
#include "store_fixture.h"
#include "store_internal.h"

using namespace tavix::varnel_test;

namespace {

// Checks each row of dom_model_table against the expected names, child model and byte size. The
// row index is the model number, so renumbering or inserting a model must change this table. The
// child column gives the element model a container holds (basic container 4 holds 3, ordered
// container 6 holds 5), 1 for objects whose children are attributes, and 0 for the rest.
TEST(ModelTable, RowsMatchTheModels) {
  // One expected row: model number, both names, the child model and the object size in bytes.
  struct Row {
    int model;
    const char *short_name, *long_name;
    int child, size;
  } rows[] = {
      {0, "none", "none", 0, 0},
      {1, "attrib", "attribute", 0, 48},
      {2, "simple", "simple container", 1, 64},
      {3, "baselt", "basic element", 1, 64},
      {4, "basctn", "basic container", 3, 64},
      {5, "ordelt", "ordered element", 1, 72},
      {6, "ordctn", "ordered container", 5, 68},
      {7, "mulelt", "multi-identified element", 1, 72},
      {8, "mulctn", "multi-identified container", 7, 68},
      {9, "lngelt", "long identifier element", 1, 76},
      {10, "lngctn", "long identifier container", 9, 60},
      {11, "grpsmp", "group simple container", 1, 96},
      {12, "grpelt", "group element", 1, 96},
      {13, "grpctn", "group container", 12, 96},
      {14, "diffctn", "diff container", 0, 72},
      {15, "model_dyn_smp", "dynamic object simple", 0, 88},
      {16, "model_dyn_elt", "dynamic object element", 0, 88},
      {17, "model_dyn_ctn", "dynamic object container", 0, 88},
      {18, "model_dyn_att", "dynamic object attribute", 0, 88},
      {19, "pgrpsmp", "persist group simple container", 1, 60},
      {20, "pgrpelt", "persist group element", 1, 60},
      {21, "pgrpctn", "persist group container", 20, 60},
      {22, "mersmp", "merge simple container", 1, 72},
      {23, "merelt", "merge element", 1, 72},
      {24, "merctn", "merge container", 23, 72},
  };
  // SCOPED_TRACE carries the short name, so a failure shows which model's row differs.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.short_name);
    const dom_model_t &m = dom_model_table[r.model];
    EXPECT_STREQ(m.dm_short_name, r.short_name);
    EXPECT_STREQ(m.dm_long_name, r.long_name);
    EXPECT_EQ(int(m.dm_child_model), r.child);
    EXPECT_EQ(int(m.dm_size), r.size);
    // Every listed row, model 0 included, must have dm_get_parent set.
    EXPECT_NE(m.dm_get_parent, nullptr);
  }
  // The entry after the last model must compare byte for byte equal to a value-initialised
  // dom_model_t, so the table ends on an all-empty row.
  const dom_model_t empty{};
  EXPECT_EQ(memcmp(&dom_model_table[25], &empty, sizeof empty), 0);
  // Pins the row at 24 pointer-sized words, so adding or widening a member of dom_model_t fails
  // here first.
  EXPECT_EQ(sizeof(dom_model_t), 24 * sizeof(void *));
  std::vector<int> containers;
  // The scan runs to 25 inclusive, so the empty row must not count as a container either.
  for (int m = 0; m <= 25; m++)
    if (dom_is_container_model(m))
      containers.push_back(m);
  // Container status does not follow the child column alone: diff container 14 and dynamic
  // container 17 have child 0 and are still containers.
  EXPECT_EQ(containers, (std::vector<int>{4, 6, 8, 10, 13, 14, 17, 21, 24}));
  // The name tables are indexed by model number (and by flag index for ddl_object_flags_names).
  // ddl_model_names carries the MODEL_ prefix and ddl_object_model_names does not.
  EXPECT_STREQ(ddl_model_names[6], "MODEL_ORDCTN");
  EXPECT_STREQ(ddl_object_model_names[14], "DIFFCTN");
  EXPECT_STREQ(ddl_object_flags_names[2].name, "changed");
}

class Objects : public StoreTest {};

// A versioned object keeps a history of flag words, one per version that changed them. Reading
// with a traversal version answers the newest record at or below it.
TEST_F(Objects, FlagHistoryAnswersForOlderVersions) {
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  db_header_t *h = db_header(db_);
  void *sys = make(root(), "veltrin-config/system");
  ASSERT_NE(sys, nullptr);
  ddl_object_t *o = O(sys);
  // An object made in a versioned file is stamped with the file's current version, here 1.
  EXPECT_EQ(o->do_version, 1u);
  // Version 3 stamps F3, version 5 stamps F5, version 8 the current flags.
  const uint64_t F1 = o->do_flags; // as created in version 1
  const uint64_t F3 = 0x100000001ULL, F5 = 0x200000040ULL, F8 = 0x400000080ULL;
  // Each step moves the header version and the traversal version together before
  // db_changed_object_add and dop_set_flags_version, so each call leaves a record stamped with
  // that version.
  struct Step {
    uint32_t version;
    uint64_t flags;
  } steps[] = {{3, F3}, {5, F5}, {8, F8}};
  for (const Step &s : steps) {
    h->dh_version = s.version;
    db_set_traverse_version(s.version);
    db_changed_object_add(sys);
    dop_set_flags_version(sys, s.flags, 1);
  }
  // do_flags_version holds the newest stamp, which is 8 after the three steps.
  EXPECT_EQ(o->do_flags_version, 8u);
  struct Read {
    uint32_t traverse;
    uint64_t want;
  } reads[] = {{9, F8}, {8, F8}, {6, F5}, {4, F3}, {2, F1}, {0, 0}};
  for (const Read &r : reads) {
    db_set_traverse_version(r.traverse);
    EXPECT_EQ(dop_get_flags_version(sys), r.want) << "traverse " << r.traverse;
  }
  // A new version drops the one-version bits and keeps the high word.
  h->dh_version = 9;
  db_set_traverse_version(9);
  // The change flags are set in version 9 with last argument 0, unlike the steps above.
  dop_set_flags_version(sys, DOF_CHANGED | DOF_MARK_CHANGED | DOF_GROUPS_CHANGED, 0);
  db_set_traverse_version(10);
  h->dh_version = 10;
  dop_set_flags_version(sys, 0x8, 0);
  // Version 10 reads F8 plus the new 0x8, without the change flags version 9 added.
  EXPECT_EQ(dop_get_flags_version(sys), F8 | 0x8);
  // Setting twice in one version pushes one record; clearing absent bits none.
  dop_set_flags_version(sys, 0x10, 0);
  dop_clear_flags_version(sys, 0x1000);
  dop_rollback_flags_version(sys, 10);
  db_set_traverse_version(9);
  // After the rollback, traversal 9 reads the version-9 flags, so 0x8 and 0x10 sat in the one
  // version-10 record that was dropped.
  EXPECT_EQ(dop_get_flags_version(sys), F8 | DOF_CHANGED | DOF_MARK_CHANGED | DOF_GROUPS_CHANGED);
  dop_rollback_flags_version(sys, 3); // not its last stamp: nothing
  // The rollback of 10 left 9 as the newest stamp. The rollback of 3 changed nothing.
  EXPECT_EQ(o->do_flags_version, 9u);
  // The header and traversal go back to version 1 before the object is released.
  h->dh_version = 1;
  db_set_traverse_version(1);
  db_clear_ref(db_, sys, 1);
}

// In an unversioned file do_version stays 0 and db_changed_object_add leaves do_flags_version
// alone. ddl_object_flags_set writes straight into do_flags, high word included.
TEST_F(Objects, UnversionedFlagsArePlainWords) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  EXPECT_EQ(O(sys)->do_version, 0u);
  uint32_t before = O(sys)->do_flags_version;
  db_changed_object_add(sys);
  EXPECT_EQ(O(sys)->do_flags_version, before);
  ddl_object_flags_set(sys, 0x100000000ULL);
  EXPECT_EQ(O(sys)->do_flags & 0x100000000ULL, 0x100000000ULL);
  ddl_object_flags_clear(sys, 0x100000000ULL);
  db_clear_ref(db_, sys, 1);
}

// Elements are made in the order ge-0, ae-1, lo-9, which is not key order. The ordered container
// must walk them in exactly that order.
TEST_F(Objects, OrderedListsKeepTheUsersOrder) {
  ASSERT_NE(open_db(), nullptr);
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *a = make(ifs, "veltrin-config/interfaces/interface", {"ge-0"});
  void *b = make(ifs, "veltrin-config/interfaces/interface", {"ae-1"});
  void *c = make(ifs, "veltrin-config/interfaces/interface", {"lo-9"});
  ASSERT_TRUE(a && b && c);
  void *ctn = dom_get_child(ifs, node("veltrin-config/interfaces/interface"), 0);
  ASSERT_NE(ctn, nullptr);
  EXPECT_EQ(O(ctn)->do_model, MODEL_ORDCTN);
  // Each element from db_first_element and db_next_element is released only after its successor is
  // fetched, so the walk goes on from an element still held.
  auto order = [&] {
    std::vector<std::string> names;
    for (void *e = db_first_element(db_, ctn, nullptr, 0, 0); e;) {
      int len = 0;
      // For a list element, dm_value answers its identifier text.
      names.push_back(static_cast<const char *>(dom_row(e)->dm_value(e, nullptr, &len)));
      void *n = db_next_element(db_, ctn, e, nullptr, 0, 0);
      db_clear_ref(db_, e, 1);
      e = n;
    }
    return names;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"ge-0", "ae-1", "lo-9"}));
  // Backwards from the last.
  EXPECT_EQ(dom_prev_element(db_, ctn, c, 0), b);
  EXPECT_EQ(dom_prev_element(db_, ctn, a, 0), nullptr);
  // dom_prev_element_works reports 1 for this container, matching the two backward steps above: c
  // back to b, and nothing before a.
  EXPECT_EQ(dom_prev_element_works(ctn), 1);
  // Keyed lookup goes by the tree.
  EXPECT_EQ(dom_row(ctn)->dm_first_element(db_, ctn, "lo-9", 5, nullptr, 0), c);
  // Move b in front of the first: remove and insert before a.
  ASSERT_EQ(dom_row(ctn)->dm_remove_element(db_, ctn, b, nullptr, 0), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"ge-0", "lo-9"}));
  // The last argument picks the side of the neighbour: 1 puts b in front of a, and 0 with c below
  // puts b after c.
  ASSERT_EQ(dom_row(ctn)->dm_add_element(db_, ctn, b, nullptr, a, 1), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"ae-1", "ge-0", "lo-9"}));
  ASSERT_EQ(dom_row(ctn)->dm_remove_element(db_, ctn, b, nullptr, 0), 0);
  ASSERT_EQ(dom_row(ctn)->dm_add_element(db_, ctn, b, nullptr, c, 0), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"ge-0", "lo-9", "ae-1"}));
  for (void *e : {a, b, c})
    db_clear_ref(db_, e, 1);
  db_clear_ref(db_, ifs, 1);
}

// The identifiers go in as 300, 20, 1000, 7 and come back as 7, 20, 300, 1000, which is numeric
// order. Text order would have been 1000, 20, 300, 7.
TEST_F(Objects, BasicListsAreInKeyOrder) {
  ASSERT_NE(open_db(), nullptr);
  void *vl = make(root(), "veltrin-config/vlans");
  for (const char *id : {"300", "20", "1000", "7"})
    db_clear_ref(db_, make(vl, "veltrin-config/vlans/vlan", {id}), 1);
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  ASSERT_NE(ctn, nullptr);
  EXPECT_EQ(O(ctn)->do_model, MODEL_BASCTN);
  EXPECT_EQ(dom_count_values(db_, ctn, 0), 4);
  std::vector<uint32_t> ids;
  for (void *e = db_get_next_traverse(db_, ctn, nullptr, 0); e;
       e = db_get_next_traverse(db_, ctn, e, 0)) {
    int len = 0;
    uint32_t k;
    // The element's value is a 4-byte id in network order. memcpy avoids an unaligned read, and
    // ntohl turns it into the number.
    memcpy(&k, dom_row(e)->dm_value(e, nullptr, &len), 4);
    EXPECT_EQ(len, 4);
    ids.push_back(ntohl(k));
    // The element's identifier is an attribute child with the plain value.
    void *id = dom_get_child(e, node("veltrin-config/vlans/vlan/id"), 0);
    ASSERT_NE(id, nullptr);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 20, 300, 1000}));
  // Making an existing element again finds it.
  uint32_t flags = 0x1;
  const char *texts[16] = {"20"};
  void *again = db_object_make(db_, vl, node("veltrin-config/vlans/vlan"), texts, nullptr, nullptr,
                               &flags, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(flags & 0x4, 0u);
  db_clear_ref(db_, again, 1);
  db_clear_ref(db_, vl, 1);
}

TEST_F(Objects, MultiIdentifiedKeysWalkByFirstIdentifier) {
  ASSERT_NE(open_db(), nullptr);
  void *rt = make(root(), "veltrin-config/routing");
  struct R {
    const char *prefix, *metric;
  } routes[] = {{"10.0.0.0/8", "20"}, {"10.0.0.0/8", "5"}, {"192.168.0.0/16", "1"}};
  for (const R &r : routes)
    db_clear_ref(db_, make(rt, "veltrin-config/routing/route", {r.prefix, r.metric}), 1);
  void *ctn = dom_get_child(rt, node("veltrin-config/routing/route"), 0);
  ASSERT_NE(ctn, nullptr);
  EXPECT_EQ(O(ctn)->do_model, MODEL_MULCTN);
  // Key prefix: aid 0 and the first identifier's stored text.
  const char *texts[16] = {"10.0.0.0/8"};
  uint32_t opts = 0;
  // dom_key_size gives the buffer size for the key. dom_make_key fills the buffer and writes the
  // used size back into size.
  int size = dom_key_size(node("veltrin-config/routing/route"), texts, &opts);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> key(static_cast<size_t>(size));
  ASSERT_EQ(dom_make_key(node("veltrin-config/routing/route"), texts, &opts, key.data(), &size,
                         nullptr, 0),
            0);
  int n = 0;
  const dom_model_t *r = dom_row(ctn);
  for (void *e = r->dm_first_element(db_, ctn, key.data(), size, nullptr, 0); e;
       e = r->dm_next_element(db_, ctn, e, key.data(), size, nullptr, 0))
    n++;
  EXPECT_EQ(n, 2);
  // No identifier text at all: an empty key.
  const char *none[16] = {};
  // A key with no identifier texts has size 0. So does a node with no identifiers, such as
  // system/port, even when texts are given.
  EXPECT_EQ(dom_key_size(node("veltrin-config/routing/route"), none, nullptr), 0);
  EXPECT_EQ(dom_key_size(node("veltrin-config/system/port"), texts, nullptr), 0);
  db_clear_ref(db_, rt, 1);
}

// The presence map is read only from objects whose model keeps one and whose
// recorded size covers it: an attribute may end at byte 48, a short object
// is damaged, and views and containers keep other words there. Each object
// is allocated at exactly its size, so a read past it shows under the
// address sanitizer.
TEST_F(Objects, PresenceMapReadOnlyWhereTheObjectKeepsOne) {
  struct Case {
    const char *name;
    int model;
    uint16_t size;
    int answer; // ddl_aidmap_isset for aid 3 with every byte past 48 set
  } cases[] = {
      {"attribute ending at 48", MODEL_ATTRIB, 48, -1},
      {"simple object cut to 48", MODEL_SIMPLE, 48, -1},
      {"simple object", MODEL_SIMPLE, 64, 1},
      {"basic element", MODEL_BASELT, 64, 1},
      {"basic container", MODEL_BASCTN, 64, -1},
      {"persisted-groups view", MODEL_PGRPSMP, 60, -1},
      {"merge-view object", MODEL_MERSMP, 72, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is exactly c.size bytes of 0xff. After the header is zeroed, any map the object
    // keeps reads as all ones.
    std::vector<uint8_t> bytes(c.size, 0xff);
    auto *h = reinterpret_cast<ddl_object_t *>(bytes.data());
    std::memset(h, 0, sizeof *h);
    h->do_model = uint8_t(c.model);
    h->do_size = c.size;
    h->do_parent = DB_OFFSET_NULL;
    // ddl_aidmap_isset answers 1 where the model keeps a map and the size covers it, and -1
    // otherwise.
    EXPECT_EQ(ddl_aidmap_isset(bytes.data(), 3), c.answer);
    // A groups view takes over the map only from an object that keeps one.
    auto *v = static_cast<ddl_groups_view_t *>(ddl_groups_make_object(
        nullptr, nullptr, bytes.data(), node("veltrin-config"), MODEL_GRPSMP, 0));
    ASSERT_NE(v, nullptr);
    // The view's dg_aidmap is all ones only when the source keeps a map, and zero in every other
    // case.
    EXPECT_EQ(v->dg_aidmap, c.answer == 1 ? ~uint64_t(0) : 0u);
    ddl_groups_free(v);
  }
}

TEST_F(Objects, ChildLookupChecksTheNode) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/port"), "8080", nullptr, 0, 0), 0);
  // Same aid (1) under another parent node: not this object's child.
  EXPECT_EQ(node("veltrin-config/interfaces")->dn_aid, node("veltrin-config/system/port")->dn_aid);
  // dom_get_child matches the node as well as the aid, so interfaces, which shares aid 1 with
  // port, is not found under system.
  EXPECT_EQ(dom_get_child(sys, node("veltrin-config/interfaces"), 0), nullptr);
  void *port = db_get_child(db_, sys, node("veltrin-config/system/port"));
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(O(port)->do_size, 52);
  // db_get_child hands back a counted reference: the count is 2 while it is held, and the clear
  // below gives it back.
  EXPECT_EQ(O(port)->do_refcount, 2);
  db_clear_ref(db_, port, 1);
  // The set port has its map bit and level, never set, does not. Aid 64 is past the map and
  // answers -1.
  EXPECT_NE(ddl_aidmap_isset(sys, node("veltrin-config/system/port")->dn_aid), 0);
  EXPECT_EQ(ddl_aidmap_isset(sys, node("veltrin-config/system/level")->dn_aid), 0);
  EXPECT_EQ(ddl_aidmap_isset(sys, 64), -1);
  EXPECT_EQ(db_get_child_by_name_active(db_, sys, "nonesuch"), nullptr);
  // db_is_changed answers 1 for the object just made and 0 for a null object.
  EXPECT_EQ(db_is_changed(db_, nullptr, sys), 1);
  EXPECT_EQ(db_is_changed(db_, nullptr, nullptr), 0);
  db_clear_ref(db_, sys, 1);
}

// The 16-bit count saturates at 0xFFFF. Once there, further makes leave it, and clears neither
// count it down nor free the object.
TEST_F(Objects, ReferenceCountSaturatesAndNeverFrees) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  O(sys)->do_refcount = 0xFFFE;
  db_make_ref(db_, sys, 1);
  EXPECT_EQ(O(sys)->do_refcount, 0xFFFF);
  db_make_ref(db_, sys, 1); // stays saturated, reported
  EXPECT_EQ(O(sys)->do_refcount, 0xFFFF);
  for (int i = 0; i < 10; i++)
    db_clear_ref(db_, sys, 1); // never counted down, never freed
  EXPECT_EQ(O(sys)->do_refcount, 0xFFFF);
  // A normal count goes back in, so the last clear takes the ordinary path.
  O(sys)->do_refcount = 2;
  db_clear_ref(db_, sys, 1);
}

TEST_F(Objects, ReadOnlyDatabasesDoNotCount) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  db_clear_ref(db_, sys, 1);
  // db_sync writes the file out before a second, read-only handle opens it.
  db_sync(db_);
  void *ro =
      db_open2(root_.path("/var/run/db/veltrin.db").c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  ASSERT_NE(ro, nullptr);
  void *r = db_root_get(ro);
  ASSERT_NE(r, nullptr);
  void *s = db_get_child(ro, r, node("veltrin-config/system"));
  ASSERT_NE(s, nullptr);
  // Through the read-only handle the count reads 1 and db_clear_ref leaves it at 1.
  EXPECT_EQ(O(s)->do_refcount, 1);
  db_clear_ref(ro, s, 1);
  EXPECT_EQ(O(s)->do_refcount, 1);
  db_close(ro);
}

TEST_F(Objects, VersionedRemovalKeepsOlderObjects) {
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  db_header_t *h = db_header(db_);
  void *vl = make(root(), "veltrin-config/vlans");
  db_clear_ref(db_, make(vl, "veltrin-config/vlans/vlan", {"10"}), 1);
  db_clear_ref(db_, make(vl, "veltrin-config/vlans/vlan", {"11"}), 1);
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  // Version 2: vlan 10 goes; vlan 11 made in version 2 would simply go.
  h->dh_version = 2;
  db_set_traverse_version(2);
  // Vlan 10 is first in key order.
  void *e10 = db_first_element(db_, ctn, nullptr, 0, 0);
  ASSERT_NE(e10, nullptr);
  // Deleting in version 2 something made in version 1 marks it rather than unlinking it.
  EXPECT_EQ(db_object_delete_leaf(db_, e10, node("veltrin-config/vlans/vlan"), 1), 0);
  auto count = [&](uint32_t traverse, int options) {
    db_set_traverse_version(traverse);
    int n = 0;
    const dom_model_t *r = dom_row(ctn);
    for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, options); e;
         e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, options))
      n++;
    return n;
  };
  // Traversal 2 sees only vlan 11. Traversal 1 still sees both. DOV_DELETED makes the walk include
  // the marked element. dom_count_values with option 0 counts both.
  EXPECT_EQ(count(2, 0), 1);
  EXPECT_EQ(count(1, 0), 2);
  EXPECT_EQ(count(2, DOV_DELETED), 2);
  EXPECT_EQ(dom_count_values(db_, ctn, 0), 2);
  EXPECT_TRUE(ddl_object_flags(e10) & DOF_VERSION_DELETED);
  // The deleted element keeps its DOF_VERSION_DELETED flag and its link to its parent.
  EXPECT_NE(O(e10)->do_parent, DB_OFFSET_NULL);
  db_set_traverse_version(2);
  db_clear_ref(db_, e10, 1);
  db_clear_ref(db_, vl, 1);
}

} // namespace

namespace {

TEST_F(Objects, LongIdentifierListsKeepOrderAndFindByText) {
  ASSERT_NE(open_db(), nullptr);
  std::string longname(260, 'p'); // longer than element keys may be elsewhere
  for (const char *n : {"zeta", "alpha", longname.c_str()}) {
    void *e = make(root(), "veltrin-config/policy", {n});
    ASSERT_NE(e, nullptr) << n;
    ASSERT_EQ(db_attr_set(db_, e, node("veltrin-config/policy/action"), "accept", nullptr, 0, 0),
              0);
    db_clear_ref(db_, e, 1);
  }
  void *ctn = dom_get_child(root(), node("veltrin-config/policy"), 0);
  ASSERT_NE(ctn, nullptr);
  EXPECT_EQ(O(ctn)->do_model, MODEL_LNGCTN);
  std::vector<std::string> order;
  const dom_model_t *r = dom_row(ctn);
  for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
       e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0))
    order.push_back(static_cast<const char *>(dom_row(e)->dm_value(e, nullptr, nullptr)));
  // The long-identifier list keeps the order of making (zeta, alpha, then the 260-character name),
  // not key order.
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", longname}));
  EXPECT_EQ(dom_count_values(db_, ctn, 2), 2);
  // db_find_by_name takes a null-terminated path of names: the list, the element's identifier,
  // then the attribute.
  const char *path[] = {"policy", "alpha", "action", nullptr};
  void *a = db_find_by_name(db_, root(), path, 0, nullptr, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(static_cast<const char *>(dom_row(a)->dm_value(a, nullptr, nullptr)), "accept");
  void *alpha = dom_get_parent(a);
  // The length counts the NUL: "alpha" with 6 matches the element's identifier, while "alph" with
  // 5 does not.
  EXPECT_EQ(dom_match(alpha, "alpha", 6), 0);
  EXPECT_NE(dom_match(alpha, "alph", 5), 0);
  EXPECT_EQ(dom_prev_element_works(ctn), 1);
  // An authorization callback that always answers 1 is installed only around the delete and
  // removed right after, so later code runs without it.
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  EXPECT_EQ(db_object_delete(db_, alpha, node("veltrin-config/policy"), 1), 0);
  db_set_object_auth_method(nullptr);
  EXPECT_EQ(dom_count_values(db_, ctn, 0), 2);
}

} // namespace

namespace {

TEST_F(Objects, DiffContainersHoldChosenChildrenInOrder) {
  ASSERT_NE(open_db(), nullptr);
  // The first clean sets up the tree the diff containers are kept in.
  db_diff_container_clean(); // first call: the tree
  void *vl = make(root(), "veltrin-config/vlans");
  std::vector<void *> e;
  for (const char *id : {"9", "3", "5"})
    e.push_back(make(vl, "veltrin-config/vlans/vlan", {id}));
  // The vlan container is the parent of any of its elements.
  void *ctn = dom_get_parent(e[0]);
  // Elements are added to the diff container as 5, 9, 3. The walk below meets them in that order
  // of adding, not in key order.
  for (int i : {2, 0, 1})
    ASSERT_EQ(db_diff_container_add(db_, e[size_t(i)], nullptr), 0);
  // Adding e[0] a second time still answers 0. Its report is captured rather than printed.
  tavs_capture_begin();
  EXPECT_EQ(db_diff_container_add(db_, e[0], nullptr), 0); // duplicate, reported
  tavs_capture_end();
  void *d = db_diff_container(ctn, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(O(d)->do_model, MODEL_DIFFCTN);
  // With second argument 1 the lookup answers nothing until db_diff_container_needed is called for
  // the container.
  EXPECT_EQ(db_diff_container(ctn, 1), nullptr);
  db_diff_container_needed(ctn);
  EXPECT_EQ(db_diff_container(ctn, 1), d);
  std::vector<void *> order;
  const dom_model_t *r = dom_row(d);
  for (void *c = r->dm_first_element(db_, d, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(db_, d, c, nullptr, 0, nullptr, 0))
    order.push_back(c);
  EXPECT_EQ(order, (std::vector<void *>{e[2], e[0], e[1]}));
  // The first element added has no predecessor in the diff container.
  EXPECT_EQ(r->dm_prev_element(db_, d, e[2], 0), nullptr);
  // Removing e[2] makes e[0], the next one added, the first.
  db_diff_container_delete(db_, e[2], nullptr);
  EXPECT_EQ(r->dm_first_element(db_, d, nullptr, 0, nullptr, 0), e[0]);
  db_diff_container_clean();
  // After the clean, the container has no diff container at all.
  EXPECT_EQ(db_diff_container(ctn, 0), nullptr);
  for (void *x : e)
    db_clear_ref(db_, x, 1);
  db_clear_ref(db_, vl, 1);
}

} // namespace

namespace {

// Each record counts its applications. Adding "corp" twice needs two deletes before the record
// goes. A delete of a missing group answers 0. A null name answers 1. db_groups_apply_clear_all
// drops every record.
TEST_F(Objects, GroupsApplyRecordsCountApplications) {
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(db_groups_apply_add(db_, "corp"), 0);
  EXPECT_EQ(db_groups_apply_add(db_, "corp"), 0);
  EXPECT_EQ(db_groups_apply_add(db_, nullptr), 1);
  ASSERT_NE(db_groups_apply_get(db_, "corp"), nullptr);
  EXPECT_EQ(db_groups_apply_delete(db_, "corp"), 0);
  EXPECT_NE(db_groups_apply_get(db_, "corp"), nullptr); // one application left
  EXPECT_EQ(db_groups_apply_delete(db_, "corp"), 0);
  EXPECT_EQ(db_groups_apply_get(db_, "corp"), nullptr);
  EXPECT_EQ(db_groups_apply_delete(db_, "corp"), 0); // none: nothing to do
  db_groups_apply_add(db_, "a");
  db_groups_apply_add(db_, "b");
  db_groups_apply_clear_all(db_);
  EXPECT_EQ(db_groups_apply_get(db_, "a"), nullptr);
  EXPECT_EQ(db_groups_apply_get(db_, "b"), nullptr);
  EXPECT_EQ(db_sanity_check(db_), 0);
}

// The groups' application records the open after an unclean close takes
// again from the live apply-groups entries (check_key_trees): entries at the
// root, under interfaces and inside group content, each counted by its own
// assign action, then some deleted in the next version of a versioned file.
// The recount must find what those actions left, whatever the records hold.
class ApplyGroupsRecount : public StoreTest {
protected:
  // The fixture rebuilds the schema from kStoreSchema. The groups node becomes a keyed list with
  // interfaces under it, and apply-groups lists are added at the root, under interfaces and under
  // group interfaces. The new schema is then loaded in memory.
  void SetUp() override {
    StoreTest::SetUp();
    // Each apply-groups list runs ddl_assign_apply when an entry is assigned and ddl_delete_apply
    // when one is deleted.
    const std::string actions = " action=assign:__so_lookup__:ddl_assign_apply:-1 "
                                "action=delete:__so_lookup__:ddl_delete_apply:-1\n";
    // Makes two schema lines: an ordered list (model 6) with one identifier, and its name
    // identifier attribute.
    auto entries = [&](const std::string &at) {
      return "node " + at + "/apply-groups type=object model=6 flags=config,setof,list nidents=1" +
             actions + "node " + at +
             "/apply-groups/name type=string flags=config,identmatch,identifier,nokeyword "
             "value-size=64 model=1\n";
    };
    std::string text = tavix::varnel_test::kStoreSchema;
    // An ASSERT inside the lambda returns only from the lambda, so each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE to stop SetUp too.
    auto replace = [&](const std::string &line, const std::string &with) {
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      text.replace(at, line.size(), with);
    };
    const std::string groups = "node veltrin-config/groups type=object model=2 flags=config\n";
    const std::string item = "node veltrin-config/interfaces/interface/description type=string "
                             "flags=config value-size=256 model=1\n";
    ASSERT_NO_FATAL_FAILURE(replace(
        groups, "node veltrin-config/groups type=object model=4 flags=config,setof,list nidents=1\n"
                "node veltrin-config/groups/name type=string "
                "flags=config,identmatch,identifier,nokeyword value-size=64 model=1\n"
                "node veltrin-config/groups/interfaces type=object model=2 flags=config\n"
                "node veltrin-config/groups/interfaces/interface type=object model=6 "
                "flags=config,setof,list nidents=1\n"
                "node veltrin-config/groups/interfaces/interface/name type=string "
                "flags=config,identmatch,identifier,nokeyword value-size=64 model=1\n" +
                    entries("veltrin-config/groups/interfaces/interface") +
                    entries("veltrin-config")));
    // The description line is kept, and the interface's apply-groups lines are placed after it.
    ASSERT_NO_FATAL_FAILURE(replace(item, item + entries("veltrin-config/interfaces/interface")));
    // The old schema is unloaded and deleted before its replacement is built.
    schema_->unload();
    delete schema_;
    schema_ = new tavix::testing::SchemaBuilder(text.c_str());
    schema_->load_in_memory();
    // ppool_holds is read again after the reload, so the new schema's holds are part of the
    // starting figure.
    holds_at_start_ = ppool_holds(nullptr);
  }
  // An entry naming group under holder, counted by its assign action as an
  // add of it counts it; flags 0x3 for one inside group content.
  void apply(void *holder, const std::string &list, const char *group, uint32_t flags = 0x1) {
    // Makes the entry, then fills a call record the way the assign action receives it: the handle
    // in ac_w3[0], the entry as object, its parent in ac_w8[0], and the list's node. It calls
    // ddl_assign_apply directly, so the record counts this entry.
    void *e = make(holder, (list + "/apply-groups").c_str(), {group}, flags);
    ASSERT_NE(e, nullptr) << group;
    ddl_action_call_t c;
    memset(&c, 0, sizeof c);
    c.ac_code = ACT_ASSIGN;
    c.ac_w3[0] = reinterpret_cast<uintptr_t>(db_);
    c.ac_object = e;
    c.ac_w8[0] = reinterpret_cast<uintptr_t>(dom_get_parent(e));
    c.ac_node = node((list + "/apply-groups").c_str());
    EXPECT_EQ(ddl_assign_apply(&c), 0);
    db_clear_ref(db_, e, 1);
  }
  // Every record: "name count[ applied]", in name order.
  std::string records() {
    // Only g1 to g6 are looked up, in that fixed order. A group with no record is left out of the
    // text.
    std::string out;
    for (const char *g : {"g1", "g2", "g3", "g4", "g5", "g6"})
      if (db_groups_apply_t *r = db_groups_apply_get(db_, g))
        out += std::string(out.empty() ? "" : " ") + g + " " + std::to_string(r->ga_count) +
               (r->ga_applied ? " applied" : "");
    return out;
  }
  // check_key_trees as the open runs it: what it finds, then (apply) written.
  int recount(bool apply, std::string *report) {
    // The report is cleared first, so it holds only this run's findings.
    report->clear();
    return tavix::varnel::check_key_trees(db_, report, apply);
  }
};

TEST_F(ApplyGroupsRecount, TheLiveEntriesGiveWhatTheirActionsLeft) {
  const std::string kIf = "veltrin-config/interfaces/interface";
  const std::string kGroupIf = "veltrin-config/groups/interfaces/interface";
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  // Version 1: the root applies g1; interface a g1 and g2, interface b g3,
  // interface d g6; interface c inside group gx (which inherits) g4.
  apply(root(), "veltrin-config", "g1");
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *a = make(ifs, kIf.c_str(), {"a"}), *b = make(ifs, kIf.c_str(), {"b"}),
       *d = make(ifs, kIf.c_str(), {"d"});
  ASSERT_TRUE(a && b && d);
  apply(a, kIf, "g1");
  apply(a, kIf, "g2");
  apply(b, kIf, "g3");
  apply(d, kIf, "g6");
  void *gx = make(root(), "veltrin-config/groups", {"gx"});
  // Flags 0x3 mark the objects made inside group content.
  void *gifs = make(gx, "veltrin-config/groups/interfaces", {}, 0x3);
  void *c = make(gifs, kGroupIf.c_str(), {"c"}, 0x3);
  ASSERT_TRUE(gx && gifs && c);
  apply(c, kGroupIf, "g4", 0x3);
  for (void *o : {c, gifs, gx, ifs})
    db_clear_ref(db_, o, 1);
  commit_all(root());
  ddop_clear(db_);
  // Version 2: b deleted (kept for version 1 with its entry) and a's g2
  // entry (kept, flagged deleted); their delete actions lower the counts.
  db_header(db_)->dh_version = 2;
  db_set_traverse_version(2);
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  ASSERT_EQ(db_object_delete(db_, b, node(kIf.c_str()), 1), 0);
  // Making g2 again under a finds the existing entry, which is then deleted in version 2.
  void *g2 = make(a, (kIf + "/apply-groups").c_str(), {"g2"}, 0);
  ASSERT_NE(g2, nullptr);
  db_clear_ref(db_, g2, 1);
  ASSERT_EQ(db_object_delete(db_, g2, node((kIf + "/apply-groups").c_str()), 1), 0);
  db_clear_ref(db_, a, 1);
  // d deactivated: its entry still counts (the deactivation's actions
  // leave the counts).
  ASSERT_EQ(db_set_active(db_, d, 0), 0);
  db_clear_ref(db_, d, 1);
  // g1 counts the root and interface a. g2 and g3 dropped to nothing when a's entry and interface
  // b were deleted. g4 is counted once inside group gx, and g6 once for the deactivated d.
  const std::string kLeft = "g1 2 applied g4 1 applied g6 1";
  ASSERT_EQ(records(), kLeft);

  std::string report;
  // On records that match the live entries, the recount answers 0.
  EXPECT_EQ(recount(false, &report), 0) << report;

  // Records as a killed delete and older damage leave them: g1 lowered and
  // not applied, g4 gone, g3 back though no live entry names it, g6 applied
  // (a group applied only by elements keeps the word it has: a delete by an
  // inheriting owner leaves it so).
  ASSERT_EQ(tavix::varnel::db_groups_apply_set(db_, "g1", 1), 0);
  db_groups_apply_get(db_, "g1")->ga_applied = 0;
  ASSERT_EQ(tavix::varnel::db_groups_apply_set(db_, "g4", 0), 0);
  ASSERT_EQ(tavix::varnel::db_groups_apply_set(db_, "g3", 3), 0);
  db_groups_apply_get(db_, "g6")->ga_applied = 1;
  const std::string kDamaged = "g1 1 g3 3 g6 1 applied";
  ASSERT_EQ(records(), kDamaged);
  // Finding any difference answers 1, with one report line per group and its former value.
  EXPECT_EQ(recount(false, &report), 1);
  EXPECT_NE(report.find("g1 2 applied (was 1)"), std::string::npos) << report;
  EXPECT_NE(report.find("g3 dropped (was 3)"), std::string::npos) << report;
  EXPECT_NE(report.find("g4 1 applied (was none)"), std::string::npos) << report;
  // With apply false the records stay as they were.
  EXPECT_EQ(records(), kDamaged); // found, not yet written
  EXPECT_EQ(recount(true, &report), 1) << report;
  // After writing, g6 keeps its applied word, since a group applied only by elements is left as
  // found.
  EXPECT_EQ(records(), "g1 2 applied g4 1 applied g6 1 applied");
  // A recount after the write finds nothing more to do.
  EXPECT_EQ(recount(false, &report), 0) << report;
  EXPECT_EQ(db_sanity_check(db_), 0);

  // A records' tree whose record names its group outside the file: the
  // open refuses the file, writing nothing.
  db_groups_apply_t *r = db_groups_apply_get(db_, "g6");
  db_offset_t name = r->ga_name;
  // Points g6's name outside the file. The recount answers -1 and names the records' tree in the
  // report.
  r->ga_name = 0x7ffffff0;
  EXPECT_EQ(recount(false, &report), -1);
  EXPECT_NE(report.find("groups' application records"), std::string::npos) << report;
  // The real offset goes back before close_db, so the close meets a sound record.
  r->ga_name = name;
  // (b, kept for version 1, holds a count of its own for its readers: the
  // fixture's check of every count does not apply.)
  close_db();
}

} // namespace

namespace {

// ddl_diff_state_f answers from three oid maps. Created alone gives 2, created and referenced 3,
// none 1, referenced and activated 4, referenced alone 0.
TEST_F(Objects, DiffStateFollowsTheMaps) {
  ASSERT_NE(open_db(), nullptr);
  ddl_oidmap_t *maps[] = {&ddl_diff_created, &ddl_diff_referenced, &ddl_diff_activated};
  for (ddl_oidmap_t *m : maps)
    ddl_oidmap_reset_map(m);
  ddl_object_t o{};
  o.do_oid = 77;
  struct Case {
    bool created, referenced, activated;
    int state;
  } cases[] = {{true, false, false, 2},
               {true, true, false, 3},
               {false, false, false, 1},
               {false, true, true, 4},
               {false, true, false, 0}};
  for (const Case &c : cases) {
    // All three bits are cleared for oid 77 before each case, so no case inherits the previous
    // one's bits.
    for (ddl_oidmap_t *m : maps)
      ddl_oidmap_clear(m, 77);
    if (c.created)
      ddl_oidmap_set(&ddl_diff_created, 77);
    if (c.referenced)
      ddl_oidmap_set(&ddl_diff_referenced, 77);
    if (c.activated)
      ddl_oidmap_set(&ddl_diff_activated, 77);
    EXPECT_EQ(ddl_diff_state_f(&o), c.state);
  }
  for (ddl_oidmap_t *m : maps)
    ddl_oidmap_free_map(m);
}

} // namespace

namespace {

TEST_F(Objects, ViewMakersCarryTheRealObjectsState) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  O(sys)->do_flags |= DOF_INACTIVE | DOF_PGROUPS_VIEW;
  // A top view is made over the root, then a view of system under it with last argument 1.
  void *top = ddl_groups_make_object(db_, nullptr, root(), node("veltrin-config"), MODEL_GRPSMP, 0);
  ASSERT_NE(top, nullptr);
  O(top)->do_flags = DOF_MARK_CHANGED;
  void *v = ddl_groups_make_object(db_, top, sys, node("veltrin-config/system"), MODEL_GRPSMP, 1);
  ASSERT_NE(v, nullptr);
  // Making the child view takes a reference on top, so top's count reads 2.
  EXPECT_EQ(O(top)->do_refcount, 2);
  // The child view carries system's DOF_INACTIVE but not DOF_PGROUPS_VIEW. It takes
  // DOF_MARK_CHANGED from top, and top gains DOF_CHANGED.
  EXPECT_TRUE(O(v)->do_flags & DOF_INACTIVE);
  EXPECT_FALSE(O(v)->do_flags & DOF_PGROUPS_VIEW);
  EXPECT_TRUE(O(v)->do_flags & DOF_MARK_CHANGED);
  EXPECT_TRUE(O(top)->do_flags & DOF_CHANGED);
  // 96 bytes, the size of the group simple container row in the model table.
  EXPECT_EQ(O(v)->do_size, 96);
  // Model 0 makes no view.
  EXPECT_EQ(ddl_groups_make_object(db_, top, sys, node("veltrin-config/system"), 0, 0), nullptr);
  void *m = ddl_mview_make_object(nullptr, nullptr, node("veltrin-config"), MODEL_MERSMP);
  ASSERT_NE(m, nullptr);
  // A merge view starts with count 0 and the merge simple row's 72 bytes.
  EXPECT_EQ(O(m)->do_refcount, 0);
  EXPECT_EQ(O(m)->do_size, 72);
  ddl_free(nullptr, m);
  ddl_free(nullptr, v);
  ddl_free(nullptr, top);
  // The test flags are cleared from system before it is released.
  O(sys)->do_flags &= ~(DOF_INACTIVE | DOF_PGROUPS_VIEW);
  db_clear_ref(db_, sys, 1);
}

} // namespace

namespace {

TEST_F(Objects, GroupPatternsAndCommittedVersion) {
  int wild = 0;
  // A pattern in angle brackets with * matches ge-0/0/1 and sets wild to 1. A plain pattern
  // matches only equal text.
  EXPECT_EQ(ddl_groups_match_string("<ge-*>", "ge-0/0/1", &wild), 1);
  EXPECT_EQ(wild, 1);
  EXPECT_EQ(ddl_groups_match_string("<ge-*>", "xe-0", nullptr), 0);
  EXPECT_EQ(ddl_groups_match_string("ge-0", "ge-0", nullptr), 1);
  EXPECT_EQ(mview_get_committed_vesion(nullptr), 0u);
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  db_header(db_)->dh_version = 5;
  // The committed version is one below the header's current version (5 gives 4), and a null handle
  // answers 0.
  EXPECT_EQ(mview_get_committed_vesion(db_), 4u);
  db_header(db_)->dh_version = 1;
}

} // namespace
