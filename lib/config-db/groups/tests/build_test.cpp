// Building groups views on configurations written through the object store:
// what ddl_groups_create gives, the precedence of inherited content and the
// views' methods, with the edge cases of view construction.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "groups_internal.h"
#include "ppool.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

// Fixture that gives each test a fresh GroupsWriter over the fixture's root. The writer is created
// after the base SetUp and deleted before the base TearDown, so it lives only while the store it
// writes through exists.
class Build : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    w_ = new GroupsWriter(root_);
  }
  void TearDown() override {
    delete w_;
    GroupsTest::TearDown();
  }
  // Renders a view or stored object through the writer's database into text, one node per line,
  // indented two spaces per level, in the form the expected trees below are written.
  std::string tree(void *o) {
    std::string out;
    render(w_->db(), o, out);
    return out;
  }
  GroupsWriter *w_ = nullptr;
};

// Root applies G. Own host-name "own" beats G's "from-g", and location comes only from G. The
// wildcard element <ge-*> lends mtu 9000 to ge-0/0/0 but not to xe-1, whose name does not start
// with ge-.
TEST_F(Build, SmokeRootInheritsAGroup) {
  void *g = w_->group("G");
  void *gs = w_->gmake(g, "groups/system");
  w_->gset(gs, "groups/system/host-name", "from-g");
  w_->gset(gs, "groups/system/location", "lab");
  void *gifs = w_->gmake(g, "groups/interfaces");
  void *gi = w_->gmake(gifs, "groups/interfaces/interface", {"<ge-*>"});
  w_->gset(gi, "groups/interfaces/interface/mtu", "9000");
  w_->apply(w_->root(), {"G"});
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge = w_->make(ifs, "interfaces/interface", {"ge-0/0/0"});
  w_->set(ge, "interfaces/interface/description", "uplink");
  w_->make(ifs, "interfaces/interface", {"xe-1"});

  // DEFAULTS with OPT_OUT is the flag set most tests here pass to ddl_groups_create.
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  // The inherited mtu is listed before the own description of ge-0/0/0, and each element shows its
  // key again as a name leaf.
  EXPECT_EQ(tree(v), "system\n"
                     "  host-name own\n"
                     "  location lab\n"
                     "interfaces\n"
                     "  interface\n"
                     "    interface [ge-0/0/0]\n"
                     "      name ge-0/0/0\n"
                     "      mtu 9000\n"
                     "      description uplink\n"
                     "    interface [xe-1]\n"
                     "      name xe-1\n");
  // Each view made by ddl_groups_create is released through ddl_groups_destroy on the same
  // database.
  ddl_groups_destroy(w_->db(), v);
}

} // namespace

namespace {

// Internal steps of the groups layer the tests drive directly.

constexpr uint32_t kGroupsDebug = 0x1000000;

// Captures the groups debug lines of a scope.
class Traces {
public:
  // Saves ddl_debug before setting the groups debug bit, then starts capture. The destructor ends
  // capture before restoring the saved mask, so the debug setting returns to its earlier value
  // when the scope ends.
  Traces() : saved_(ddl_debug) {
    ddl_debug |= kGroupsDebug;
    tavs_capture_begin();
  }
  ~Traces() {
    tavs_capture_end();
    ddl_debug = saved_;
  }
  std::string text() const { return tavs_capture_text(); }
  // The appended newline makes the wanted text end a line, so "ab" does not match a captured line
  // "abc".
  bool has(const std::string &line) const { return text().find(line + "\n") != std::string::npos; }

private:
  uint32_t saved_;
};

// The elements of a stored container.
std::vector<Obj> list_of(void *ctn) {
  // Lists with no database handle and 0 as the third argument; used on the stored apply-groups
  // container in ExpansionMarksAppliedGroups.
  return list(nullptr, ctn, 0);
}

// Reads a view's group list. dg_groups is a word that dg_ptr turns into an array of words, each
// resolved again by dg_ptr. The walk stops at dg_ngroups or at the first zero word, and a null
// array gives an empty vector.
std::vector<void *> entries(void *v) {
  auto *gv = static_cast<ddl_groups_view_t *>(v);
  std::vector<void *> out;
  auto *w = static_cast<uint32_t *>(dg_ptr(gv->dg_groups));
  for (uint32_t i = 0; w && i < gv->dg_ngroups && w[i]; i++)
    out.push_back(dg_ptr(w[i]));
  return out;
}

// Given group content, a plain attribute or an existing view, ddl_groups_create returns the same
// pointer, with that object's reference count and the global view count both unchanged.
TEST_F(Build, ObjectsReturnedUnchanged) {
  void *g = w_->group("G");
  void *gs = w_->gmake(g, "groups/system");
  w_->gset(gs, "groups/system/host-name", "g");
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");
  Obj host = child(sys, "host-name", 0);
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  struct Case {
    const char *what;
    void *obj;
  } cases[] = {{"group content", gs}, {"attribute", host.get()}, {"groups view", v}};
  // The live view count must read the same after every call in the loop, which shows that none of
  // them built a view.
  long views = ddl_groups_view_count();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned before = refs(c.obj);
    EXPECT_EQ(ddl_groups_create(w_->db(), c.obj, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT), c.obj);
    EXPECT_EQ(refs(c.obj), before);
    EXPECT_EQ(ddl_groups_view_count(), views);
  }
  ddl_groups_destroy(w_->db(), v);
}

// With no groups defined, the root comes back as is, and the opt-out trace names the reason. Once
// a group exists but is applied nowhere, system also comes back as is.
TEST_F(Build, OptingOutAndObjectsWithoutGroupContent) {
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");
  // Root references are sampled once and compared after each call, so no call may keep a reference
  // on the root.
  unsigned root_refs = refs(w_->root());
  {
    Traces t;
    EXPECT_EQ(ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT),
              w_->root());
    EXPECT_TRUE(t.has("ddl_groups: opting out (no groups defined)")) << t.text();
  }
  EXPECT_EQ(refs(w_->root()), root_refs);
  // Groups exist but none applies: no view is kept for system.
  w_->gmake(w_->group("unused"), "groups/system");
  long views = ddl_groups_view_count();
  EXPECT_EQ(ddl_groups_create(w_->db(), sys, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT), sys);
  EXPECT_EQ(ddl_groups_view_count(), views);
  EXPECT_EQ(refs(w_->root()), root_refs);
  // Without the opt-out flag the root gets a view even so (its list empty).
  void *v = ddl_groups_create(w_->db(), w_->root(), 0);
  EXPECT_EQ(v, w_->root()); // nothing applies and nothing below applies groups
}

// Own apply-groups of ge-0 come before inherited ones, so G's mtu 3000 wins there. ge-1 only
// inherits P then Q, so P's 1000 wins. P reached twice at ge-0 counts once and Q is excepted,
// giving two sources at each interface.
TEST_F(Build, PrecedenceExceptAndGroupsReachedTwice) {
  // Root applies P then Q; interface ge-0 applies G and P again, and excepts
  // Q. Every group sets the mtu of every interface.
  for (const char *name : {"P", "Q", "G"}) {
    void *g = w_->group(name);
    void *ifs = w_->gmake(g, "groups/interfaces");
    void *i = w_->gmake(ifs, "groups/interfaces/interface", {"<*>"});
    // Picks the mtu from the name's first letter: P 1000, Q 2000, G 3000.
    std::string mtu = name[0] == 'P' ? "1000" : name[0] == 'Q' ? "2000" : "3000";
    w_->gset(i, "groups/interfaces/interface/mtu", mtu.c_str());
    w_->gset(i, "groups/interfaces/interface/description", name);
  }
  w_->apply(w_->root(), {"P", "Q"});
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge0 = w_->make(ifs, "interfaces/interface", {"ge-0"});
  void *ge1 = w_->make(ifs, "interfaces/interface", {"ge-1"});
  w_->apply(ge0, {"G", "P"});
  // The true argument makes this the except list that drops Q from what ge-0 inherits.
  w_->apply(ge0, {"Q"}, true);
  (void)ge1;
  struct Case {
    void *obj;
    const char *mtu;
    size_t sources;
  } cases[] = {{ge0, "3000", 2}, {ge1, "1000", 2}};
  for (const Case &c : cases) {
    void *v = ddl_groups_create(w_->db(), c.obj, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    ASSERT_TRUE(is_view(v));
    Obj mtu = child(v, "mtu");
    EXPECT_EQ(text(mtu.get()), c.mtu);
    // G and P at ge-0 (P once, Q excepted); P and Q at ge-1.
    EXPECT_EQ(entries(v).size(), c.sources);
    ddl_groups_destroy(w_->db(), v);
  }
  // A fresh view is built here to check the order of the two entries by their descriptions, not
  // only their number.
  void *v = ddl_groups_create(w_->db(), ge0, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  std::vector<void *> e = entries(v);
  ASSERT_EQ(e.size(), 2u);
  Obj d0 = child(e[0], "description", 1), d1 = child(e[1], "description", 1);
  EXPECT_EQ(text(d0.get()), "G"); // own apply-groups first
  EXPECT_EQ(text(d1.get()), "P"); // then the parent's, P standing once
  ddl_groups_destroy(w_->db(), v);
}

// The built-in groups tavix-yang and tavix-defaults follow the root's own A in that order. The
// create flags choose which of them join: DEFAULTS gives both, YANG gives only tavix-yang, and
// OPT_OUT alone gives A by itself.
TEST_F(Build, BuiltInGroupsAtTheRoot) {
  for (const char *name : {"A", "tavix-yang", "tavix-defaults"}) {
    void *g = w_->group(name);
    w_->gset(w_->gmake(g, "groups/system"), "groups/system/location", name);
  }
  w_->apply(w_->root(), {"A"});
  w_->make(w_->root(), "system");
  struct Case {
    int flags;
    std::vector<const char *> order;
  } cases[] = {{DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, {"A", "tavix-yang", "tavix-defaults"}},
               {DG_CREATE_YANG | DG_CREATE_OPT_OUT, {"A", "tavix-yang"}},
               {DG_CREATE_OPT_OUT, {"A"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    void *v = ddl_groups_create(w_->db(), w_->root(), c.flags);
    std::vector<void *> e = entries(v);
    ASSERT_EQ(e.size(), c.order.size());
    for (size_t i = 0; i < e.size(); i++)
      EXPECT_EQ(e[i], ddl_groups_find_group(w_->db(), c.order[i], 0)) << i;
    // The 0x8 object flag of the view is checked only for flag sets sharing a bit with 0x300.
    if (c.flags & 0x300) {
      EXPECT_TRUE(static_cast<ddl_object_t *>(v)->do_flags & 0x8);
    }
    ddl_groups_destroy(w_->db(), v);
  }
}

// Plain group elements join only when their key equals the object's: P's ge-0 joins and ge-1 does
// not. The wildcards <ge-*> and <*-0> both match ge-0 and come first, while <xe-*> stays out. A
// wildcard match sets DGF_WILDCARD on the view.
TEST_F(Build, WildcardElementsAreAllAddedPlainOnesByKey) {
  void *w = w_->group("W");
  void *wifs = w_->gmake(w, "groups/interfaces");
  for (const char *n : {"<ge-*>", "<*-0>", "<xe-*>"})
    w_->gset(w_->gmake(wifs, "groups/interfaces/interface", {n}),
             "groups/interfaces/interface/description", n);
  void *p = w_->group("P");
  void *pifs = w_->gmake(p, "groups/interfaces");
  for (const char *n : {"ge-1", "ge-0"})
    w_->gset(w_->gmake(pifs, "groups/interfaces/interface", {n}),
             "groups/interfaces/interface/description", n);
  w_->apply(w_->root(), {"W", "P"});
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge0 = w_->make(ifs, "interfaces/interface", {"ge-0"});
  void *v = ddl_groups_create(w_->db(), ge0, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  std::vector<void *> e = entries(v);
  ASSERT_EQ(e.size(), 3u);
  const char *expect[] = {"<ge-*>", "<*-0>", "ge-0"};
  for (size_t i = 0; i < e.size(); i++) {
    Obj d = child(e[i], "description");
    EXPECT_EQ(text(d.get()), expect[i]);
  }
  EXPECT_TRUE(static_cast<ddl_groups_view_t *>(v)->dg_flags & DGF_WILDCARD);
  ddl_groups_destroy(w_->db(), v);
}

// Drives ddl_groups_add_group_object directly on a hand-built view, adding objs[0] before objs[1].
// For example, fa 0x200 marks objs[0] as a default, so the list becomes {1, 0}.
TEST_F(Build, DefaultAndWeakEntriesInTheList) {
  // Three group elements of one interface; flags 9 (default value) and 10
  // (weak entry) decide their places.
  std::vector<void *> objs;
  for (const char *name : {"A", "B", "C"}) {
    void *ifs = w_->gmake(w_->group(name), "groups/interfaces");
    objs.push_back(w_->gmake(ifs, "groups/interfaces/interface", {"ge-0"}));
  }
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge0 = w_->make(ifs, "interfaces/interface", {"ge-0"});
  struct Case {
    const char *what;
    uint64_t fa, fb;
    bool with_dop;
    std::vector<int> expect; // indexes into objs
  } cases[] = {
      {"plain entries append", 0, 0, true, {0, 1}},
      {"a default entry moves behind", 0x200, 0, true, {1, 0}},
      {"a weak default entry yields its slot", 0x600, 0, true, {1}},
      {"a weak newcomer behind a default stays out", 0x200, 0x400, true, {0}},
      {"a weak newcomer stays out beside a foreground", 0, 0x400, true, {0}},
      {"a weak last entry yields to a newcomer", 0x400, 0, true, {1}},
      {"a weak sole source yields to a later one", 0x400, 0, false, {1}},
      {"a weak sole source is kept", 0x400, 0x400, false, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (void *o : objs)
      ddl_object_flags_clear(o, 0x600);
    ddl_object_flags_set(objs[0], c.fa);
    ddl_object_flags_set(objs[1], c.fb);
    ddl_node_t *n = node_of(ge0);
    // Builds an empty view over ge0 for the grpelt model. Its refcount is set to 1 by hand so that
    // ddl_clear_ref at the end of the case releases it.
    auto *v = static_cast<ddl_groups_view_t *>(
        ddl_groups_make_object(w_->db(), nullptr, ge0, n, MODEL_GRPELT, 0));
    v->dg_obj.do_refcount = 1;
    // with_dop gives the view a foreground: ge0 gains a reference and is stored as a word in
    // dg_dop. Without it, a weak first entry yields to a later plain one but stays when the later
    // one is weak too.
    if (c.with_dop) {
      db_make_ref(w_->db(), ge0, 1);
      v->dg_dop = dg_word(ge0);
    }
    ddl_groups_add_group_object(w_->db(), v, objs[0], nullptr);
    ddl_groups_add_group_object(w_->db(), v, objs[1], nullptr);
    std::vector<void *> want;
    for (int i : c.expect)
      want.push_back(objs[size_t(i)]);
    EXPECT_EQ(entries(v), want);
    ddl_clear_ref(v);
  }
  for (void *o : objs)
    ddl_object_flags_clear(o, 0x600);
}

// The root view hides groups and apply-groups from lookup, has_child and counting. Under system,
// own values beat group values, and the first group beats later ones. Own static-address keeps A's
// dhcp out of lookups, though the count still includes it.
TEST_F(Build, MethodsOfTheViews) {
  void *a = w_->group("A");
  void *as = w_->gmake(a, "groups/system");
  w_->gset(as, "groups/system/host-name", "a-host");
  w_->gset(as, "groups/system/dhcp", "yes");
  w_->gset(as, "groups/system/timeout", "5");
  void *aifs = w_->gmake(a, "groups/interfaces");
  for (const char *n : {"b", "c"})
    w_->gmake(aifs, "groups/interfaces/interface", {n});
  w_->gmake(aifs, "groups/interfaces/interface", {"<w*>"});
  void *b = w_->group("B");
  void *bifs = w_->gmake(b, "groups/interfaces");
  for (const char *n : {"c", "d"})
    w_->gmake(bifs, "groups/interfaces/interface", {n});
  void *bs = w_->gmake(b, "groups/system");
  w_->gset(bs, "groups/system/timeout", "7");
  w_->apply(w_->root(), {"A", "B"});
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");
  w_->set(sys, "system/static-address", "10.0.0.1");
  void *ifs = w_->make(w_->root(), "interfaces");
  for (const char *n : {"a", "b"})
    w_->make(ifs, "interfaces/interface", {n});

  void *root = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(root));
  void *db = w_->db();
  // "groups" and "apply-groups" are hidden at the root.
  EXPECT_FALSE(child(root, "groups"));
  EXPECT_FALSE(child(root, "apply-groups"));
  EXPECT_EQ(dom_has_child(root, child_node(root, "groups"), 1), 0);
  EXPECT_EQ(dom_has_child(root, child_node(root, "apply-groups"), 1), 0);
  EXPECT_EQ(dom_has_child(root, child_node(root, "system"), 1), 1);
  // system, interfaces: the foreground's two; "groups" and "apply-groups" not.
  EXPECT_EQ(dom_count_values(db, root, 0), 2);
  {
    Obj s = child(root, "system");
    ASSERT_TRUE(is_view(s.get()));
    Obj host = child(s.get(), "host-name");
    EXPECT_EQ(text(host.get()), "own");   // the foreground wins
    EXPECT_FALSE(child(s.get(), "dhcp")); // the other alternative is set here
    Obj t = child(s.get(), "timeout");
    EXPECT_EQ(text(t.get()), "5"); // the first group wins
    // host-name, static-address; timeout once per group holding it; the
    // count does not apply the choice rule, so dhcp counts too.
    EXPECT_EQ(dom_count_values(db, s.get(), 0), 5);
    // By position and with a key length.
    uint8_t pos = child_node(s.get(), "timeout")->dn_aid;
    const dom_model_t *row = dom_row(s.get());
    Obj byk = Obj(row->dm_first_element(db, s.get(), &pos, 1, nullptr, 1));
    EXPECT_EQ(text(byk.get()), "5");
    EXPECT_EQ(row->dm_next_element(db, s.get(), byk.get(), &pos, 1, nullptr, 1), nullptr);
  }
  {
    Obj i = child(root, "interfaces");
    Obj ctn = child(i.get(), "interface");
    // Merged containers take the MODEL_GRPCTN model rather than a plain one.
    ASSERT_EQ(model(ctn.get()), MODEL_GRPCTN);
    std::vector<std::string> keys;
    for (Obj &e : list(db, ctn.get()))
      keys.push_back(text(e.get()));
    // Own a and b merge with A's b and c and B's c and d, each key once; A's <w*> adds no element
    // of its own.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(dom_count_values(db, ctn.get(), 0), 4);
    EXPECT_EQ(dom_count_values(db, ctn.get(), 3), 3);
    EXPECT_EQ(dom_empty(db, ctn.get(), nullptr), 0);
  }
  ddl_groups_destroy(db, root);
}

// Nests kNestLevels levels under system on both the group and the config side. chain holds the
// root, system and each nest level, so reaching index 66 (67 levels) needs kNestLevels of at least
// 65.
TEST_F(Build, AncestorChainsAndPathsOfViews) {
  void *g = w_->group("G");
  void *gp = w_->gmake(g, "groups/system");
  std::string gpath = "groups/system";
  for (int i = 0; i < kNestLevels; i++) {
    gpath += "/nest";
    gp = w_->gmake(gp, gpath.c_str());
  }
  w_->gset(gp, (gpath + "/leaf").c_str(), "deep");
  w_->apply(w_->root(), {"G"});
  void *p = w_->make(w_->root(), "system");
  std::string path = "system";
  std::vector<void *> chain{w_->root(), p};
  for (int i = 0; i < kNestLevels; i++) {
    path += "/nest";
    p = w_->make(p, path.c_str());
    chain.push_back(p);
  }
  // chain[k] has k + 1 levels up to the root (itself included). Deep
  // levels inherit through their parents' lists; past 65 levels the object
  // is given back unchanged, with a trace.
  struct Case {
    int levels;
    bool view;
  } cases[] = {{61, true}, {62, true}, {63, true}, {65, true}, {66, false}, {67, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.levels);
    void *o = chain[size_t(c.levels - 1)];
    Traces t;
    void *v = ddl_groups_create(w_->db(), o, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    if (!c.view) {
      EXPECT_EQ(v, o);
      EXPECT_TRUE(t.has("ddl_groups_init: ancestor chain over 65 levels"));
      continue;
    }
    ASSERT_TRUE(is_view(v));
    EXPECT_EQ(entries(v).size(), 1u);
    ddl_groups_destroy(w_->db(), v);
  }
}

} // namespace

namespace {

// A applies itself and B, A's element applies B and A, and B applies A back. Expansion still lists
// ae then be once each. C's element is DOF_INACTIVE and adds nothing, so mtu is A's 1, not C's 3,
// and description falls through to B's.
TEST_F(Build, NestedGroupsCyclesAndInactiveContent) {
  // A applies B inside its interface content and itself at its top; B
  // applies A back; C's element for ge-0 is inactive.
  void *a = w_->group("A");
  w_->gapply(a, {"A", "B"});
  void *aifs = w_->gmake(a, "groups/interfaces");
  void *ae = w_->gmake(aifs, "groups/interfaces/interface", {"<*>"});
  w_->gset(ae, "groups/interfaces/interface/mtu", "1");
  w_->gapply(ae, {"B", "A"});
  void *b = w_->group("B");
  w_->gapply(b, {"A"});
  void *bifs = w_->gmake(b, "groups/interfaces");
  void *be = w_->gmake(bifs, "groups/interfaces/interface", {"ge-0"});
  w_->gset(be, "groups/interfaces/interface/mtu", "2");
  w_->gset(be, "groups/interfaces/interface/description", "from-b");
  w_->gapply(be, {"A"});
  void *c = w_->group("C");
  void *cifs = w_->gmake(c, "groups/interfaces");
  void *ce = w_->gmake(cifs, "groups/interfaces/interface", {"ge-0"});
  w_->gset(ce, "groups/interfaces/interface/mtu", "3");
  ddl_object_flags_set(ce, DOF_INACTIVE);
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge0 = w_->make(ifs, "interfaces/interface", {"ge-0"});
  w_->apply(ge0, {"C", "A"});
  void *v = ddl_groups_create(w_->db(), ge0, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  // A's element, then B's (nested in A's element): each once; C adds nothing.
  EXPECT_EQ(entries(v), (std::vector<void *>{ae, be}));
  Obj mtu = child(v, "mtu"), d = child(v, "description");
  EXPECT_EQ(text(mtu.get()), "1");
  EXPECT_EQ(text(d.get()), "from-b"); // behind A's, which has none
  ddl_groups_destroy(w_->db(), v);
}

// Bits 0x8008 are cleared beforehand and database flag 0x200 is set only around create, so the
// checks see only what this expansion marks. Both groups get 0x8000; the container and A's value
// get 0x8, while Q's value stays unmarked.
TEST_F(Build, ExpansionMarksAppliedGroups) {
  void *a = w_->group("A");
  w_->gset(w_->gmake(a, "groups/system"), "groups/system/location", "x");
  void *q = w_->group("Q");
  w_->gset(w_->gmake(q, "groups/system"), "groups/system/location", "y");
  ddl_object_flags_set(q, 0x400000); // applying Q collects nothing
  w_->apply(w_->root(), {"A", "Q"});
  w_->make(w_->root(), "system");
  ddl_node_t *an = child_node(w_->root(), "apply-groups");
  void *list = dom_get_child(w_->root(), an, 0);
  std::vector<void *> values;
  for (Obj &e : list_of(list))
    values.push_back(e.get());
  ASSERT_EQ(values.size(), 2u);
  // Clears both checked bits on the groups, on both values and on the container, so earlier writes
  // cannot satisfy the expectations.
  for (void *o : {a, q, values[0], values[1], list})
    ddl_object_flags_clear(o, 0x8008);
  db_flags_set(w_->db(), 0x200);
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  db_flags_clear(w_->db(), 0x200);
  EXPECT_TRUE(ddl_object_flags(a) & 0x8000);      // group used
  EXPECT_TRUE(ddl_object_flags(q) & 0x8000);      // used as well
  EXPECT_TRUE(ddl_object_flags(values[0]) & 0x8); // has apply-groups, up its chain
  EXPECT_TRUE(ddl_object_flags(list) & 0x8);
  EXPECT_FALSE(ddl_object_flags(values[1]) & 0x8); // Q collects nothing
  ddl_groups_destroy(w_->db(), v);
}

} // namespace
