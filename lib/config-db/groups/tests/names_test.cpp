// Group names and identifiers: expansion of "${...}" references, finding a
// group, the chassis and routing-engine decision, the routing-engine number
// from the platform, identifier extraction and matching, and the name of the
// group inherited content came from. The platform here is this test
// program's: it answers the platform-identity names the library binds by
// name (a standalone product unless a test says otherwise).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "groups_internal.h"
#include "schema_client.h"
#include "sysctl_store.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

// ---- The program's platform -------------------------------------------------

namespace {
// The leading fields of a product row as the platform library lays it out.
struct TestProduct {
  uint16_t model;
  uint16_t base, series, reserved;
  uint32_t line, flags;
  const char *texts[4];
  int32_t slot, fpcs, pic;
  uint32_t sfm, pfe;
  int32_t re;
};
TestProduct g_product{0, 0, 1, 0, 0, 0, {}, 1, 1, 1, 0, 1, 1};
} // namespace

extern "C" TestProduct *product_info_data(void) {
  return &g_product;
}

namespace {

class Names : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    g_product = TestProduct{0, 0, 1, 0, 0, 0, {}, 1, 1, 1, 0, 1, 1};
    w_ = new GroupsWriter(root_);
  }
  void TearDown() override {
    delete w_;
    GroupsTest::TearDown();
  }
  static std::string expand(const char *name, int size = 255, int *rc = nullptr) {
    char buf[300];
    memset(buf, 'x', sizeof buf);
    int r = ddl_groups_expand_group_name(name, buf, size);
    if (rc)
      *rc = r;
    return r ? std::string(buf) : std::string("<0>");
  }
  GroupsWriter *w_ = nullptr;
};

TEST_F(Names, ExpansionOnAStandaloneProduct) {
  ddl_set_routing_engine_number(-1);
  EXPECT_EQ(ddl_get_routing_engine_number(), 0); // one routing engine: 0
  struct Case {
    const char *name;
    const char *out;
  } cases[] = {
      {"re0", "re0"},           // no reference: copied
      {"${re0", "${re0"},       // no closing brace: copied
      {"${re}", "${re}"},       // one routing engine: copied literally
      {"${node}x", "${node}x"}, // not a cluster-capable model
      {"", ""},                 // nothing to expand
      {"a$b", "a$b"},           // a "$" without "{"
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand(c.name), c.out);
  }
  // Two routing engines in slot 1: every "re..." reference becomes re1.
  g_product.re = 2;
  int one = 1;
  sysctl_store_set("hw.re.slotid", SYSCTL_KIND_INT, &one, sizeof one, 0);
  ddl_set_routing_engine_number(-1);
  EXPECT_EQ(ddl_get_routing_engine_number(), 1);
  for (const char *n : {"${re0}", "${re}", "${rexyz}"})
    EXPECT_EQ(expand(n), "re1") << n;
  EXPECT_EQ(expand("g-${re0}-x"), "g-re1-x");
  // A substitution that does not fit ends with 0 and a cut, terminated text.
  char small[6];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(ddl_groups_expand_group_name("abc${re0}", small, sizeof small), 0);
  EXPECT_STREQ(small, "abcre");
  // Plain text is cut at the buffer and terminated (result 1).
  EXPECT_EQ(expand("abcdefgh${x}", 5), "abcd");
}

TEST_F(Names, RoutingEngineNumberFromThePlatform) {
  struct Case {
    const char *what;
    uint16_t model;
    int32_t re;
    int slot; // -1: no sysctl
    int want;
  } cases[] = {
      {"one routing engine", 16, 1, 1, 0},    {"two, slot 1", 16, 2, 1, 1},
      {"reduced model, slot 3", 81, 2, 3, 1}, {"reduced model, slot 2", 162, 2, 2, 0},
      {"other model, slot 3", 16, 2, 3, 3},   {"no slot id: stays unset", 16, 2, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_product.model = c.model;
    g_product.re = c.re;
    if (c.slot >= 0)
      sysctl_store_set("hw.re.slotid", SYSCTL_KIND_INT, &c.slot, sizeof c.slot, 0);
    else
      sysctl_store_remove("hw.re.slotid");
    ddl_set_routing_engine_number(-1);
    EXPECT_EQ(ddl_get_routing_engine_number(), c.want);
  }
  ddl_set_routing_engine_number(4);
  EXPECT_EQ(ddl_get_routing_engine_number(), 4);
  ddl_set_chassis_id(-7);
  EXPECT_EQ(ddl_get_chassis_id(), 0);
  ddl_set_chassis_id(3);
  EXPECT_EQ(ddl_get_chassis_id(), 3);
}

TEST_F(Names, FindingGroupsAndTheirNames) {
  void *a = w_->group("A");
  void *as = w_->gmake(a, "groups/system");
  w_->gset(as, "groups/system/host-name", "h");
  void *re1 = w_->group("re1");
  (void)re1;
  g_product.re = 2;
  ddl_set_routing_engine_number(1);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), "A", 0), a);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), "${re0}", 1), re1);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), "${re0}", 0), nullptr);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), "missing", 1), nullptr);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), std::string(300, 'A').c_str(), 1), nullptr);
  EXPECT_EQ(ddl_groups_find_group(w_->db(), "A", 1), a);
  // The chassis decision: negative RE number and skip flag: every name.
  for (const char *n : {"re0", "re1", "lcc0-re0", "anything"})
    EXPECT_EQ(groups_match_chassis(w_->db(), n, 0, -1, 1), 1) << n;
  EXPECT_EQ(groups_match_chassis(w_->db(), "re0", 0, 1, 1), 0);
  EXPECT_EQ(groups_match_chassis(w_->db(), "re1", 0, 1, 1), 1);
  // The group an inherited object came from.
  Obj host = child(as, "host-name", 0);
  char buf[64];
  EXPECT_EQ(ddl_groups_get_name(w_->db(), host.get(), buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "A");
  EXPECT_EQ(ddl_groups_get_name(w_->db(), as, buf, 2, 0), 0);
  EXPECT_STREQ(buf, "A"); // cut to the buffer, terminated
  void *sys = w_->make(w_->root(), "system");
  EXPECT_EQ(ddl_groups_get_name(w_->db(), sys, buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ddl_groups_get_name(w_->db(), w_->root(), buf, sizeof buf, 0), 1);
  EXPECT_EQ(ddl_groups_get_name(w_->db(), nullptr, nullptr, 0, 0), 1);
  // A view's name comes from its real object; the view of a real object.
  w_->apply(w_->root(), {"A"});
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  Obj vs = child(v, "system");
  ASSERT_NE(vs.get(), nullptr);
  EXPECT_EQ(dom_groups_getreal(v), w_->root());
  EXPECT_EQ(ddl_groups_find_virtual_object(vs.get(), w_->root()), v);
  EXPECT_EQ(ddl_groups_find_virtual_object(vs.get(), a), nullptr);
  ddl_groups_destroy(w_->db(), v);
}

TEST_F(Names, ApplyingNamedGroups) {
  // re0, re1 and X describe every interface; each case applies its groups
  // on an interface of its own.
  for (const char *name : {"re0", "re1", "X"}) {
    void *ifs = w_->gmake(w_->group(name), "groups/interfaces");
    w_->gset(w_->gmake(ifs, "groups/interfaces/interface", {"<*>"}),
             "groups/interfaces/interface/description", name);
  }
  void *ifs = w_->make(w_->root(), "interfaces");
  struct Case {
    const char *what;
    std::vector<const char *> apply, except;
    int re;
    const char *description;
    const char *trace; // a line the build writes
  } cases[] = {
      {"missing group only traced",
       {"nope", "X"},
       {},
       0,
       "X",
       "ddl_groups_add_one_group: group 'nope' not found"},
      {"this routing engine's group",
       {"${re}", "X"},
       {},
       1,
       "re1",
       "groups_match_chassis: not found in groups info - re1"},
      {"the other engine's group is skipped",
       {"re0", "X"},
       {},
       1,
       "X",
       "ddl_groups_add_one_group: group 're0' not re1"},
      {"unset engine: every group applies",
       {"re0", "X"},
       {},
       -1,
       "re0",
       "ddl_groups_find_group: not found in groups info - re0"},
      {"applied and excepted at one level",
       {"X", "re0"},
       {"X"},
       0,
       "re0",
       "ddl_grousp_add_one_group: group 'X' excepted"},
  };
  g_product.re = 2;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("if") + std::to_string(n++);
    void *e = w_->make(ifs, "interfaces/interface", {name.c_str()});
    w_->apply(e, c.apply);
    if (!c.except.empty())
      w_->apply(e, c.except, true);
    if (c.re < 0) {
      int none = -1;
      sysctl_store_set("hw.re.slotid", SYSCTL_KIND_INT, &none, sizeof none, 0);
      ddl_set_routing_engine_number(-1);
    } else {
      ddl_set_routing_engine_number(c.re);
    }
    uint32_t saved = ddl_debug;
    ddl_debug |= 0x1000000;
    tavs_capture_begin();
    void *v = ddl_groups_create(w_->db(), e, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    std::string traces = tavs_capture_text();
    tavs_capture_end();
    ddl_debug = saved;
    EXPECT_NE(traces.find(std::string(c.trace).append("\n")), std::string::npos) << traces;
    ASSERT_TRUE(is_view(v));
    Obj d = child(v, "description");
    EXPECT_EQ(text(d.get()), c.description);
    ddl_groups_destroy(w_->db(), v);
  }
}

TEST_F(Names, IdentifierExtractionAndMatching) {
  void *g = w_->group("G");
  void *gifs = w_->gmake(g, "groups/interfaces");
  void *wild = w_->gmake(gifs, "groups/interfaces/interface", {"<ge-*>"});
  void *plain = w_->gmake(gifs, "groups/interfaces/interface", {"ge-1"});
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge0 = w_->make(ifs, "interfaces/interface", {"ge-0/0/0"});
  ddl_node_t *in = node_of(ge0);
  char buf[4096];
  const char *ids[16];
  ASSERT_EQ(ddl_groups_extract_idents(nullptr, ge0, in, ids, buf, sizeof buf), 0);
  EXPECT_STREQ(ids[0], "ge-0/0/0");
  for (int i = 1; i < 16; i++)
    EXPECT_EQ(ids[i], nullptr);
  // Too small a buffer fails (with its trace); a node without children
  // gives 0.
  uint32_t saved = ddl_debug;
  ddl_debug |= 0x1000000;
  tavs_capture_begin();
  EXPECT_EQ(ddl_groups_extract_idents(nullptr, ge0, in, ids, buf, 4), 1);
  EXPECT_STREQ(tavs_capture_text(), "debug: dg_extract_idents: not enough room for name (9)\n");
  tavs_capture_end();
  ddl_debug = saved;
  EXPECT_EQ(ddl_groups_extract_idents(nullptr, ge0, child_node(ge0, "mtu"), ids, buf, 64), 0);
  struct Case {
    const char *what;
    void *x;
    const char *ident;
    bool own_pattern; // the configuration object's identifier is a pattern
    int match, wild;
  } cases[] = {
      {"pattern covers the name", wild, "ge-0/0/0", false, 1, 1},
      {"pattern does not cover", wild, "xe-0", false, 0, 0},
      {"plain equal", plain, "ge-1", false, 1, 0},
      {"plain different", plain, "ge-2", false, 0, 0},
      {"own pattern covers the group's name", plain, "<ge-*>", true, 1, 0},
      {"group pattern covers the own pattern's text", wild, "<ge-1*>", true, 1, 1},
      {"own pattern covers nothing", plain, "<xe-*>", true, 0, 0},
      {"an identifier over 1024 bytes", plain, nullptr, true, 0, 0},
  };
  std::string big = std::string("<") + std::string(2000, 'g') + ">";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const char *one[16] = {c.ident ? c.ident : big.c_str()};
    if (c.own_pattern)
      ddl_object_flags_set(ge0, 0x80);
    int w = -1;
    EXPECT_EQ(dg_match_idents(c.x, in, ge0, one, &w), c.match);
    if (c.match) {
      EXPECT_EQ(w, c.wild);
    }
    ddl_object_flags_clear(ge0, 0x80);
  }
  EXPECT_EQ(ddl_groups_is_wildcard("<"), 0);
  EXPECT_EQ(ddl_groups_is_wildcard("<>"), 1);
  EXPECT_EQ(ddl_groups_is_wildcard(nullptr), 0);
  int w = 0;
  // A pattern fnmatch cannot close is matched as it reads it, never past it.
  EXPECT_EQ(ddl_groups_match_string("<[>", "x", &w), 0);
  EXPECT_EQ(w, 1);
}

TEST_F(Names, ValuesRenderedIntoBoundedBuffers) {
  void *sys = w_->make(w_->root(), "system");
  ddl_node_t *hn = child_node(sys, "host-name");
  ASSERT_EQ(db_attr_set(w_->db(), sys, hn, "$long-variable-name", nullptr, DTF_VARIABLE, 0), 0);
  Obj host = child(sys, "host-name", 0);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // A variable value filling the buffer is cut and terminated inside it.
  EXPECT_EQ(dg_value_to_string(host.get(), hn, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, strnlen(buf, sizeof buf)), "$long-v");
  // Without an object: the node's default, or 1 without one.
  EXPECT_EQ(dg_value_to_string(nullptr, hn, buf, sizeof buf), 1);
}

TEST_F(Names, NewElementsOfAContainerView) {
  void *a = w_->group("A");
  void *aifs = w_->gmake(a, "groups/interfaces");
  void *ac = w_->gmake(aifs, "groups/interfaces/interface", {"c"});
  void *b = w_->group("B");
  void *bifs = w_->gmake(b, "groups/interfaces");
  void *bc = w_->gmake(bifs, "groups/interfaces/interface", {"c"});
  void *bd = w_->gmake(bifs, "groups/interfaces/interface", {"d"});
  w_->apply(w_->root(), {"A", "B"});
  w_->gset(w_->gmake(a, "groups/system"), "groups/system/location", "x");
  w_->make(w_->root(), "system");
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  Obj i = child(v, "interfaces");
  Obj ctn = child(i.get(), "interface");
  auto *cv = static_cast<ddl_groups_view_t *>(ctn.get());
  ASSERT_EQ(model(cv), MODEL_GRPCTN);
  ASSERT_EQ(cv->dg_dop, 0u);                       // no configuration interfaces
  EXPECT_EQ(dg_is_new(w_->db(), cv, 0, ac, 1), 1); // first container, no foreground
  EXPECT_EQ(dg_is_new(w_->db(), cv, 1, bc, 1), 0); // shadowed by A's c
  EXPECT_EQ(dg_is_new(w_->db(), cv, 1, bd, 1), 1);
  EXPECT_EQ(dg_is_new(w_->db(), cv, -1, bd, 1), 1); // no cursor
  ddl_groups_destroy(w_->db(), v);
}

} // namespace
