// Links and removals a key tree refuses: a delete or clear whose object its
// parent's tree does not give up fails and frees nothing, and a make whose
// new container or element the tree does not take fails and leaves nothing
// of itself behind. Each refusal is the storage engine's own: the test
// damages a tree by hand (a key that makes the search for an object end at
// another, a linked container hidden by a cleared presence bit, a top node
// without a key) and restores it after.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "schema_client.h"
#include "store_fixture.h"
#include "store_internal.h"

using namespace tavix::varnel_test;
using tavix::varnel::troot;

// The schema actions of the test schema (editing_test.cpp): what ran, and a
// test's own work inside one.
extern std::vector<std::string> g_actions;
extern void (*g_store_action_hook)(ddl_action_call_t *call);

namespace {

class LinkFailures : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  }
  void TearDown() override {
    db_set_object_auth_method(nullptr);
    StoreTest::TearDown();
  }

  // The bytes of o's key in holder's tree (an element tree or a child tree).
  static uint8_t *key_of(void *holder, void *o, size_t *length) {
    const dbm_patroot_t *r = troot(holder);
    const auto *n = static_cast<const dbm_patnode_t *>(o);
    *length = n->pn_length ? n->pn_length : r->pr_key_bytes;
    return static_cast<uint8_t *>(o) + sizeof(dbm_patnode_t) + r->pr_key_offset;
  }

  // The members of holder's tree a walk meets.
  std::vector<void *> members(void *holder) const {
    std::vector<void *> out;
    const dom_model_t *r = dom_row(holder);
    for (void *c = r->dm_first_element(db_, holder, nullptr, 0, nullptr, DOV_DELETED); c;
         c = r->dm_next_element(db_, holder, c, nullptr, 0, nullptr, DOV_DELETED))
      out.push_back(c);
    return out;
  }

  // The delete of o as the editor makes it, with what it reported.
  int delete_reported(void *o, std::string *said) {
    tavs_capture_begin();
    int rc = db_object_delete(db_, o, node_of(o), 1);
    *said = tavs_capture_text();
    tavs_capture_end();
    return rc;
  }

  static ddl_node_t *node_of(void *o) {
    return ddl_node_by_id(static_cast<ddl_object_t *>(o)->do_id);
  }
};

// A delete whose removal the tree refuses: the object's key made to name
// its neighbour, so that the tree's search for it ends at the neighbour
// (as in a tree a killed delete left half done, where the search for the
// node that took the deleted one's place ends early). The delete fails,
// says so, and the object stays whole, allocated, found and walked; once
// the tree is sound again it deletes.
TEST_F(LinkFailures, ARemovalTheTreeRefusesFailsTheDeleteAndFreesNothing) {
  ASSERT_NE(open_db(), nullptr);
  struct Objects {
    void *holder, *target, *neighbour;
    std::function<void *()> find; // the target by its path (no reference kept)
  };
  auto list = [&](const char *parent_path, const char *path,
                  std::vector<std::vector<const char *>> ids) -> Objects {
    void *parent = make(root(), parent_path);
    std::vector<void *> e;
    for (auto &i : ids) {
      e.push_back(make(parent, path, i));
      db_clear_ref(db_, e.back(), 1);
    }
    db_clear_ref(db_, parent, 1);
    return {dom_get_parent(e[0]), e[1], e[2], [this, parent, path, i = ids[1]] {
              void *f = make(parent, path, i, 0);
              db_clear_ref(db_, f, 1);
              return f;
            }};
  };
  struct Case {
    const char *name;
    std::function<Objects()> setup;
  } cases[] = {
      {"plain list",
       [&] {
         return list("veltrin-config/vlans", "veltrin-config/vlans/vlan", {{"10"}, {"20"}, {"30"}});
       }},
      {"ordered list",
       [&] {
         return list("veltrin-config/interfaces", "veltrin-config/interfaces/interface",
                     {{"ge-0/0/1"}, {"ge-0/0/2"}, {"ge-0/0/3"}});
       }},
      {"multi-identifier list",
       [&] {
         return list("veltrin-config/routing", "veltrin-config/routing/route",
                     {{"10.0.1.0/24", "5"}, {"10.0.2.0/24", "5"}, {"10.0.3.0/24", "5"}});
       }},
      {"value in an object's child tree",
       [&] {
         void *sys = make(root(), "veltrin-config/system");
         ddl_node_t *port = node("veltrin-config/system/port");
         EXPECT_EQ(
             db_attr_set(db_, sys, node("veltrin-config/system/host-name"), "r1", nullptr, 0, 0),
             0);
         EXPECT_EQ(db_attr_set(db_, sys, port, "8080", nullptr, 0, 0), 0);
         db_clear_ref(db_, sys, 1);
         return Objects{sys, dom_get_child(sys, port, 0),
                        dom_get_child(sys, node("veltrin-config/system/host-name"), 0),
                        [sys, port] { return dom_get_child(sys, port, 0); }};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Objects o = c.setup();
    ASSERT_TRUE(o.holder && o.target && o.neighbour);
    std::vector<void *> before = members(o.holder);
    size_t length = 0, other = 0;
    uint8_t *key = key_of(o.holder, o.target, &length);
    const uint8_t *theirs = key_of(o.holder, o.neighbour, &other);
    ASSERT_EQ(length, other);
    std::vector<uint8_t> saved(key, key + length);
    memcpy(key, theirs, length);
    size_t used = dbm_used_bytes(db_);

    std::string said;
    EXPECT_NE(delete_reported(o.target, &said), 0);
    EXPECT_NE(said.find("could not remove"), std::string::npos) << said;
    memcpy(key, saved.data(), length);

    EXPECT_EQ(dbm_used_bytes(db_), used); // nothing freed
    EXPECT_EQ(o.find(), o.target);
    EXPECT_EQ(members(o.holder), before);
    EXPECT_EQ(static_cast<ddl_object_t *>(o.target)->do_refcount, 1);
    EXPECT_EQ(dom_get_parent(o.target), o.holder);
    uint32_t words[3];
    EXPECT_EQ(dbm_intent_get(db_, words), 0u);
    EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
    EXPECT_EQ(db_sanity_check(db_), 0);

    // The tree sound again, the same delete goes through.
    EXPECT_EQ(db_object_delete(db_, o.target, node_of(o.target), 1), 0);
    EXPECT_EQ(o.find(), nullptr);
    EXPECT_EQ(members(o.holder).size(), before.size() - 1);
  }
}

// The last element of a list goes, and the container's own removal from
// its parent's child tree is refused: the element is deleted, the container
// stays linked (empty) instead of being freed under its parent's link, and
// goes once the tree is sound.
TEST_F(LinkFailures, AContainerTheTreeRefusesStaysWhenItsListEmpties) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system"); // the container's neighbour
  ddl_node_t *cg = node("veltrin-config/cgroups");
  auto make_one = [&] {
    void *e = make(root(), "veltrin-config/cgroups", {"g1"});
    db_clear_ref(db_, e, 1);
    return e;
  };
  // What the delete gives back when the tree is sound: element and container.
  void *e = make_one();
  size_t used = dbm_used_bytes(db_);
  ASSERT_EQ(db_object_delete(db_, e, cg, 1), 0);
  ASSERT_EQ(dom_get_child(root(), cg, 0), nullptr);
  size_t whole = used - dbm_used_bytes(db_);

  e = make_one();
  void *ctn = dom_get_parent(e);
  size_t length = 0, other = 0;
  uint8_t *key = key_of(root(), ctn, &length);
  const uint8_t *theirs = key_of(root(), sys, &other);
  ASSERT_EQ(length, other);
  std::vector<uint8_t> saved(key, key + length);
  memcpy(key, theirs, length);
  used = dbm_used_bytes(db_);
  tavs_capture_begin();
  EXPECT_EQ(db_object_delete(db_, e, cg, 1), 0); // the element itself went
  std::string said = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(said.find("could not remove"), std::string::npos) << said;
  size_t freed = used - dbm_used_bytes(db_);
  memcpy(key, saved.data(), length);
  ASSERT_LT(freed, whole); // the container was not freed

  EXPECT_EQ(dom_get_child(root(), cg, 0), ctn);
  EXPECT_TRUE(members(ctn).empty());
  EXPECT_EQ(static_cast<ddl_object_t *>(ctn)->do_refcount, 1);
  EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
  // Once the tree gives it up, it goes.
  used = dbm_used_bytes(db_);
  db_clear_empty_object(db_, ctn);
  EXPECT_EQ(dom_get_child(root(), cg, 0), nullptr);
  EXPECT_EQ(used - dbm_used_bytes(db_), whole - freed);
  EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
  EXPECT_EQ(db_sanity_check(db_), 0);
  db_clear_ref(db_, sys, 1);
}

// A make whose new list container its parent's tree refuses: a container
// of the same node is linked without its presence bit (what a maker killed
// between link and bit left before the bit went first), so the lookup finds
// none and the new one's key is taken. The make fails, the bit is back as it
// was, and the new container is given back.
TEST_F(LinkFailures, AMakeWhoseContainerTheTreeRefusesLeavesNothing) {
  ASSERT_NE(open_db(), nullptr);
  ddl_node_t *vlan = node("veltrin-config/vlans/vlan");
  void *vl = make(root(), "veltrin-config/vlans");
  db_clear_ref(db_, make(vl, "veltrin-config/vlans/vlan", {"10"}), 1);
  void *hidden = dom_get_child(vl, vlan, 0);
  ASSERT_NE(hidden, nullptr);
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(vl) + 48);
  unsigned aid = vlan->dn_aid;
  map[aid / 32] &= ~(1u << (aid % 32));
  size_t used = dbm_used_bytes(db_);

  tavs_capture_begin();
  void *made = make(vl, "veltrin-config/vlans/vlan", {"20"});
  std::string said = tavs_capture_text();
  tavs_capture_end();
  EXPECT_EQ(made, nullptr);
  EXPECT_NE(said.find("statement creation failed: vlan"), std::string::npos) << said;
  EXPECT_EQ(ddl_aidmap_isset(vl, aid), 0);
  EXPECT_EQ(members(vl), std::vector<void *>{hidden});
  EXPECT_EQ(dbm_used_bytes(db_), used);
  EXPECT_EQ(dbm_mal_verify(db_, 1), 0);

  map[aid / 32] |= 1u << (aid % 32);
  EXPECT_EQ(dom_get_child(vl, vlan, 0), hidden);
  void *e10 = make(vl, "veltrin-config/vlans/vlan", {"10"}, 0);
  EXPECT_NE(e10, nullptr);
  db_clear_ref(db_, e10, 1);
  EXPECT_EQ(make(vl, "veltrin-config/vlans/vlan", {"20"}, 0), nullptr);
  EXPECT_EQ(db_sanity_check(db_), 0);
  db_clear_ref(db_, vl, 1);
}

// Set by the hook below: the list whose new container gets a damaged key
// tree right after its link, and the node standing in for its top.
void *g_db;
void *g_list_parent;
ddl_node_t *g_list_node;
void *g_fake_top;

// At the first link of a make, the new container's element tree is given a
// top node without a key (longer than any), which the engine refuses to
// extend: the element's own link fails.
void damage_new_container(const char *point) {
  if (strcmp(point, "child.linked") != 0 || g_fake_top)
    return;
  void *ctn = dom_get_child(g_list_parent, g_list_node, 0);
  if (!ctn)
    return;
  g_fake_top = dbm_calloc(g_db, 1, 64);
  if (!g_fake_top)
    return;
  auto *n = static_cast<dbm_patnode_t *>(g_fake_top);
  db_offset_t self = dbm_based_value(&troot(ctn)->pr_top, g_fake_top, DB_OFFSET_NULL);
  n->pn_length = 0xffff;
  n->pn_bit = 0xffff;
  n->pn_left = n->pn_right = self;
  troot(ctn)->pr_top = self;
}

// A make that links a new list container and then cannot link the element:
// the make fails, and the container it linked leaves with the element, its
// presence bit cleared.
TEST_F(LinkFailures, AMakeWhoseElementTheTreeRefusesTakesItsContainerBack) {
  ASSERT_NE(open_db(), nullptr);
  ddl_node_t *vlan = node("veltrin-config/vlans/vlan");
  void *vl = make(root(), "veltrin-config/vlans");
  size_t used = dbm_used_bytes(db_);
  g_db = db_;
  g_list_parent = vl;
  g_list_node = vlan;
  g_fake_top = nullptr;
  dbm_fault_hook = damage_new_container;
  tavs_capture_begin();
  void *made = make(vl, "veltrin-config/vlans/vlan", {"20"});
  std::string said = tavs_capture_text();
  tavs_capture_end();
  dbm_fault_hook = nullptr;
  ASSERT_NE(g_fake_top, nullptr);
  EXPECT_EQ(made, nullptr);
  EXPECT_NE(said.find("statement creation failed: vlan"), std::string::npos) << said;
  EXPECT_EQ(dom_get_child(vl, vlan, 0), nullptr);
  EXPECT_EQ(ddl_aidmap_isset(vl, vlan->dn_aid), 0);
  EXPECT_TRUE(members(vl).empty());
  EXPECT_EQ(dbm_free(db_, g_fake_top), 0);
  EXPECT_EQ(dbm_used_bytes(db_), used);
  EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
  EXPECT_EQ(db_sanity_check(db_), 0);
  // The list is made again, whole.
  void *e = make(vl, "veltrin-config/vlans/vlan", {"20"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(members(dom_get_child(vl, vlan, 0)), std::vector<void *>{e});
  db_clear_ref(db_, e, 1);
  db_clear_ref(db_, vl, 1);
}

// The value a pre-delete action damages (its key made to name the other
// member of its parent's child tree), and what the key was.
void *g_victim;
uint8_t *g_victim_key;
const uint8_t *g_other_key;
size_t g_key_length;
std::vector<uint8_t> g_saved_key;

void damage_in_pre_delete(ddl_action_call_t *call) {
  if (call->ac_code != ACT_PRE_DELETE || call->ac_object != g_victim || !g_saved_key.empty())
    return;
  g_saved_key.assign(g_victim_key, g_victim_key + g_key_length);
  memcpy(g_victim_key, g_other_key, g_key_length);
}

// A value whose removal its object's tree refuses, found first and damaged
// in its pre-delete action: a clear fails, and a set over it keeps the
// value it has and gives the new one back. Nothing is freed either way.
TEST_F(LinkFailures, AValueTheTreeRefusesStaysAndTheChangeFails) {
  ASSERT_NE(open_db(), nullptr);
  ddl_node_t *ssh = node("veltrin-config/services/ssh");
  void *svc = make(root(), "veltrin-config/services");
  ASSERT_EQ(db_attr_set(db_, svc, ssh, "22", nullptr, 0, 0), 0);
  void *value = dom_get_child(svc, ssh, 0);
  ASSERT_NE(value, nullptr);
  // services holds ssh alone: a second member of its child tree (of no
  // schema node, at another attribute id) gives the search somewhere else to
  // end.
  auto *other = static_cast<ddl_object_t *>(dbm_calloc(db_, 1, 64));
  ASSERT_NE(other, nullptr);
  other->do_aid = uint8_t(ssh->dn_aid + 1);
  other->do_parent = DB_OFFSET_NULL;
  dbm_patricia_node_init_length(&other->do_node, 0);
  ASSERT_NE(dbm_patricia_add(troot(svc), other), 0);
  size_t other_length = 0;
  g_victim = value;
  g_victim_key = key_of(svc, value, &g_key_length);
  g_other_key = key_of(svc, other, &other_length);
  ASSERT_EQ(g_key_length, other_length);
  struct Case {
    const char *name;
    std::function<int()> change;
    int result;
  } cases[] = {
      {"set over it", [&] { return db_attr_set(db_, svc, ssh, "2222", nullptr, 0, 0); }, 1},
      {"clear", [&] { return db_attr_clear(db_, svc, ssh, 0); }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = dbm_used_bytes(db_);
    g_saved_key.clear();
    g_actions.clear();
    g_store_action_hook = damage_in_pre_delete;
    tavs_capture_begin();
    int rc = c.change();
    std::string said = tavs_capture_text();
    tavs_capture_end();
    g_store_action_hook = nullptr;
    ASSERT_EQ(g_saved_key.size(), g_key_length);
    memcpy(g_victim_key, g_saved_key.data(), g_key_length);
    EXPECT_EQ(rc, c.result);
    EXPECT_NE(said.find("could not remove the value of 'ssh'"), std::string::npos) << said;
    EXPECT_EQ(g_actions.back(), "pre-delete ssh"); // no delete action, no assign
    EXPECT_EQ(dbm_used_bytes(db_), used);
    EXPECT_EQ(dom_get_child(svc, ssh, 0), value);
    int length = 0;
    uint32_t port = 0;
    const void *v = dom_row(value)->dm_value(value, ssh, &length);
    ASSERT_EQ(length, 4);
    memcpy(&port, v, 4);
    EXPECT_EQ(port, 22u); // the value it had
    uint32_t words[3];
    EXPECT_EQ(dbm_intent_get(db_, words), 0u);
    EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
  }
  ASSERT_NE(dbm_patricia_delete(troot(svc), other), 0);
  EXPECT_EQ(dbm_free(db_, other), 0);
  EXPECT_EQ(db_sanity_check(db_), 0);
  // The tree sound again, the value goes.
  EXPECT_EQ(db_attr_clear(db_, svc, ssh, 0), 0);
  EXPECT_EQ(dom_get_child(svc, ssh, 0), nullptr);
  db_clear_ref(db_, svc, 1);
}

} // namespace

namespace {

// A record of o's id in one of the header's trees keyed by object id (not
// the tree's top), and one link its delete reads first made null: the link
// at the record's own branch point on the side its own key does not take.
// Lookups still find it; the engine refuses to take it out (ENOENT) before
// writing anything.
struct RefusedLink {
  uint32_t *link = nullptr;
  uint32_t saved = 0;
  void refuse(dbm_patroot_t *tree, uint32_t oid) {
    auto *n = static_cast<dbm_patnode_t *>(dbm_patricia_get(tree, 4, &oid));
    ASSERT_NE(n, nullptr);
    ASSERT_NE(dbm_based_get(&tree->pr_top, DB_OFFSET_NULL), n);
    unsigned j = n->pn_bit / 9, r = n->pn_bit % 9;
    const auto *key = reinterpret_cast<const uint8_t *>(&oid);
    int bit = j >= 4 ? 0 : r == 0 ? 1 : (key[j] >> (8 - r)) & 1;
    link = bit ? &n->pn_left : &n->pn_right;
    saved = *link;
    *link = DB_OFFSET_NULL;
    ASSERT_EQ(dbm_patricia_get(tree, 4, &oid), n);
  }
  void restore() {
    if (link)
      *link = saved;
  }
};

// A delete whose object's comment, information or flag-history record its
// tree does not give up: the object leaves its list (its children go), but
// neither it nor its id is freed (the records still name the id), and the
// failure is said.
// A new object gets another id, and no record that was not its own.
TEST_F(LinkFailures, ARecordTheTreeRefusesKeepsTheObjectAndItsId) {
  struct Case {
    const char *name;
    int kind;
    dbm_patroot_t db_header_t::*tree;
    std::function<void(void *)> add; // the record of the element
    const char *said;
  } cases[] = {
      {"comment", 0, &db_header_t::dh_annotations,
       [&](void *e) { ASSERT_EQ(db_comment_add(db_, nullptr, e, "/* kept */"), 0); },
       "its comment record stays"},
      {"information", 0, &db_header_t::dh_object_info,
       [&](void *e) { ASSERT_NE(db_object_info(db_, e, 1), nullptr); },
       "its information record stays"},
      {"flag history", DB_KIND_VERSIONED, &db_header_t::dh_version_tree, [](void *) {},
       "its version record stays"},
  };
  ddl_node_t *vlan = node("veltrin-config/vlans/vlan");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open_db(c.kind, (std::string("/var/run/db/") + c.name + ".db").c_str()), nullptr);
    void *vl = make(root(), "veltrin-config/vlans");
    void *keep = make(vl, "veltrin-config/vlans/vlan", {"10"}); // the list stays
    void *e = make(vl, "veltrin-config/vlans/vlan", {"20"});
    ASSERT_NO_FATAL_FAILURE(c.add(keep)); // the tree's top: the element's record below it
    ASSERT_NO_FATAL_FAILURE(c.add(e));
    db_clear_ref(db_, e, 1);
    void *ctn = dom_get_parent(e);
    uint32_t oid = static_cast<ddl_object_t *>(e)->do_oid;
    dbm_patroot_t *tree = &(db_header(db_)->*c.tree);
    RefusedLink refused;
    ASSERT_NO_FATAL_FAILURE(refused.refuse(tree, oid));

    std::string said;
    EXPECT_EQ(delete_reported(e, &said), 0); // out of the list
    refused.restore();
    EXPECT_NE(said.find("could not free 'vlan': " + std::string(c.said)), std::string::npos)
        << said;
    EXPECT_EQ(members(ctn), std::vector<void *>{keep});
    EXPECT_EQ(static_cast<ddl_object_t *>(e)->do_oid, oid);
    EXPECT_NE(dbm_patricia_get(tree, 4, &oid), nullptr);
    void *next = make(vl, "veltrin-config/vlans/vlan", {"30"});
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, e); // its block is not handed out again
    EXPECT_NE(static_cast<ddl_object_t *>(next)->do_oid, oid);
    EXPECT_EQ(db_comment(db_, next), nullptr);
    EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
    EXPECT_EQ(db_sanity_check(db_), 0);
    for (void *o : {next, keep})
      EXPECT_EQ(db_object_delete(db_, o, vlan, 1), 0);
    db_clear_ref(db_, next, 1);
    db_clear_ref(db_, keep, 1);
    db_clear_ref(db_, vl, 1);
    close_db();
  }
}

// A diff container whose tree refuses a child (its top a node without a
// key, which the engine does not extend): the add fails and says so, the
// child joins neither the tree nor the walk, and it joins both once the
// tree is sound.
TEST_F(LinkFailures, ADiffContainerThatRefusesAChildLeavesItOut) {
  ASSERT_NE(open_db(), nullptr);
  db_diff_container_clean();
  void *vl = make(root(), "veltrin-config/vlans");
  std::vector<void *> e;
  for (const char *id : {"9", "3", "5"})
    e.push_back(make(vl, "veltrin-config/vlans/vlan", {id}));
  for (int i : {2, 0})
    ASSERT_EQ(db_diff_container_add(db_, e[size_t(i)], nullptr), 0);
  void *d = db_diff_container(dom_get_parent(e[0]), 0);
  ASSERT_NE(d, nullptr);
  auto walk = [&] {
    std::vector<void *> out;
    const dom_model_t *r = dom_row(d);
    for (void *c = r->dm_first_element(db_, d, nullptr, 0, nullptr, 0); c && out.size() < 8;
         c = r->dm_next_element(db_, d, c, nullptr, 0, nullptr, 0))
      out.push_back(c);
    return out;
  };
  auto *refs = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(d) + 64);
  auto *fake = static_cast<dbm_patnode_t *>(ddl_calloc(nullptr, 1, 64));
  ASSERT_NE(fake, nullptr);
  uint32_t top = refs->pr_top;
  fake->pn_length = 0xffff;
  fake->pn_bit = 0xffff;
  fake->pn_left = fake->pn_right = uint32_t(uintptr_t(fake));
  refs->pr_top = uint32_t(uintptr_t(fake));
  tavs_capture_begin();
  int rc = db_diff_container_add(db_, e[1], nullptr);
  std::string said = tavs_capture_text();
  tavs_capture_end();
  refs->pr_top = top;
  ddl_free(nullptr, fake);
  EXPECT_NE(rc, 0);
  EXPECT_NE(said.find("could not add 'vlan' to its diff container"), std::string::npos) << said;
  EXPECT_EQ(walk(), (std::vector<void *>{e[2], e[0]}));
  ASSERT_EQ(db_diff_container_add(db_, e[1], nullptr), 0);
  EXPECT_EQ(walk(), (std::vector<void *>{e[2], e[0], e[1]}));
  db_diff_container_delete(db_, e[1], nullptr);
  EXPECT_EQ(walk(), (std::vector<void *>{e[2], e[0]}));
  db_diff_container_clean();
  for (void *x : e)
    db_clear_ref(db_, x, 1);
  db_clear_ref(db_, vl, 1);
}

} // namespace
