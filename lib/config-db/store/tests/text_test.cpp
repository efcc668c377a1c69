// Statement and path texts against golden texts.
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

class Text : public StoreTest {
protected:
  // path is a copy, so the null terminator db_find_by_name needs is added without touching the
  // caller's list.
  void *find(std::vector<const char *> path) {
    path.push_back(nullptr);
    return db_find_by_name(db_, root(), path.data(), 0, nullptr, 0);
  }
};

TEST_F(Text, StatementsAndPathsMatchGoldenTexts) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  ASSERT_EQ(
      db_attr_set(db_, sys, node("veltrin-config/system/host-name"), "edge one", nullptr, 0, 0), 0);
  ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/port"), "8080", nullptr, 0, 0), 0);
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *ge = make(ifs, "veltrin-config/interfaces/interface", {"ge-0"});
  ASSERT_EQ(
      db_attr_set(db_, ge, node("veltrin-config/interfaces/interface/mtu"), "1500", nullptr, 0, 0),
      0);
  void *rt = make(root(), "veltrin-config/routing");
  // Two identifier texts, prefix then metric, for the two-key route list.
  void *r = make(rt, "veltrin-config/routing/route", {"10.0.0.0/8", "5"});
  char buf[256];
  struct Case {
    const char *what;
    void *obj;
    const char *statement;
    const char *path;
  } cases[] = {
      {"quoted value", find({"system", "host-name"}), "host-name \"edge one\"",
       "[edit system host-name]"},
      {"plain value", find({"system", "port"}), "port 8080", "[edit system port]"},
      {"one identifier", ge, "interface ge-0", "[edit interfaces interface ge-0]"},
      {"value in an element", find({"interfaces", "interface", "ge-0", "mtu"}), "mtu 1500",
       "[edit interfaces interface ge-0 mtu]"},
      {"two identifiers", r, "route 10.0.0.0/8 metric 5",
       "[edit routing route 10.0.0.0/8 metric 5]"},
      {"top level", sys, "system", "[edit system]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.obj, nullptr);
    EXPECT_STREQ(db_get_statement(c.obj, nullptr, buf, sizeof buf, 1), c.statement);
    EXPECT_STREQ(db_get_path2(db_, c.obj, nullptr, nullptr, buf, sizeof buf, 1), c.path);
  }
  // The statement below an object, named by its node.
  EXPECT_STREQ(
      db_get_path2(db_, sys, node("veltrin-config/system/level"), nullptr, buf, sizeof buf, 1),
      "[edit system level]");
  // A default of a node without object.
  EXPECT_STREQ(db_get_statement(nullptr, node("veltrin-config/system/motd"), buf, sizeof buf, 1),
               "motd hello");
  // Statements from identifier texts not yet stored.
  const char *texts[16] = {"10.1.0.0/16", "7"};
  db_get_statement_using_idents(node("veltrin-config/routing/route"), texts, buf, sizeof buf);
  EXPECT_STREQ(buf, "route 10.1.0.0/16 metric 7");
  // Cut texts never overrun.
  char small[8];
  EXPECT_EQ(db_get_statement(r, nullptr, small, sizeof small, 1), nullptr);
  EXPECT_EQ(strlen(small), 7u);
  char two[2] = "x";
  // With room for one character only, the path comes back empty rather than cut.
  EXPECT_STREQ(db_get_path2(db_, ge, nullptr, nullptr, two, sizeof two, 1), "");
  EXPECT_STREQ(db_edit_default_banner_tag(nullptr), "[edit ");
  // The dynamic kind adds "dynamic " after the banner tag; the bit is cleared again so TearDown's
  // close sees the file as opened.
  db_header(db_)->dh_kind |= DB_KIND_DYNAMIC;
  EXPECT_STREQ(db_get_path2(db_, ge, nullptr, nullptr, buf, sizeof buf, 1),
               "[edit dynamic interfaces interface ge-0]");
  db_header(db_)->dh_kind &= ~uint32_t(DB_KIND_DYNAMIC);
  // Releases every reference the test took through make.
  for (void *o : {sys, ifs, ge, rt, r})
    db_clear_ref(db_, o, 1);
}

} // namespace
