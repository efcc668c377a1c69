// Change marks and deletion records across interface ranges on a writer's
// database: a change inside a range reaches its member interfaces (also those
// declared in groups) and the other ranges, a change to an interface marks
// the membership statements that cover it, and the deletion of an element
// named by a range leaves one deletion record per member interface, read back
// with the store's walk and by the records' own tree.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_groups.h"
#include "ifrange.h"
#include "ifrange_schema.h"
#include "model_traits.h"
#include "schema_client.h"

using namespace tavix::testing;

namespace {

constexpr uint64_t kChanged = 0x4;
constexpr uint64_t kMarked = 0x20;
constexpr uint64_t kRange = 0x40000;
constexpr uint64_t kCommitted = 0x40;

uint64_t flags(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_flags;
}
int model_of_object(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_model;
}
ddl_node_t *node(const void *o) {
  return ddl_node_by_id(static_cast<const ddl_object_t *>(o)->do_id);
}

// Every stored object at and below o.
void all_objects(void *o, std::vector<void *> &out) {
  out.push_back(o);
  const dom_model_t *r = dom_row(o);
  if (!r->dm_first_element || !r->dm_next_element)
    return;
  for (void *c = r->dm_first_element(nullptr, o, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(nullptr, o, c, nullptr, 0, nullptr, 0))
    all_objects(c, out);
}

// The element of list whose value is text, or NULL.
void *element_with(void *list, const char *text) {
  std::vector<void *> all;
  all_objects(list, all);
  for (void *o : all) {
    char value[64];
    ifrange_attribute_text(o, value, sizeof value);
    if (tavix::varnel::model_is_element(static_cast<ddl_object_t *>(o)->do_model) &&
        strcmp(value, text) == 0)
      return o;
  }
  return nullptr;
}

// Deleted children reported by the store's walk under o.
std::set<std::string> walk(void *db, void *o) {
  std::set<std::string> out;
  ddop_walk(
      db, o,
      [](void *, ddop_entry_t *, const char *text, int length, void *user) {
        static_cast<std::set<std::string> *>(user)->insert(
            std::string(text, strnlen(text, size_t(length))));
        return 0;
      },
      &out, 0);
  return out;
}

// Every path of the current deletion records ("a/b/c", with "*" after an
// entry flagged deleted).
void record_paths(dbm_patroot_t *tree, const std::string &prefix, std::set<std::string> &out) {
  for (auto *e = static_cast<ifrange_ddop_t *>(dbm_patricia_find_next(tree, nullptr)); e;
       e = static_cast<ifrange_ddop_t *>(dbm_patricia_find_next(tree, e))) {
    std::string p = prefix + (prefix.empty() ? "" : "|") +
                    std::string(e->ide_text, strnlen(e->ide_text, e->ide_text_len));
    out.insert(p + ((e->ide_flags & 1) ? "*" : ""));
    record_paths(&e->ide_children, p, out);
  }
}
std::set<std::string> records(void *db) {
  std::set<std::string> out;
  record_paths(ddop_current_set(db), "", out);
  return out;
}

int allow_all(uint32_t, uint32_t, void *, int, const char **) {
  return 1;
}

class Marks : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // A list keyed by a device name (no logical unit) that a range may name.
    schema_ += "node veltrin-config/protocols/lacp type=object model=2 flags=config\n"
               "node veltrin-config/protocols/lacp/interface type=object model=6 "
               "flags=config,setof,list nidents=1\n"
               "node veltrin-config/protocols/lacp/interface/name type=interface-device "
               "flags=config,identmatch,identifier,nokeyword,allow-ifrange value-size=60 model=1\n"
               "node veltrin-config/protocols/lacp/interface/disable type=string flags=config "
               "value-size=16 model=1\n"
               // A list container whose deletion records hang as a list.
               "node veltrin-config/protocols/ports type=object model=2 flags=config\n"
               "node veltrin-config/protocols/ports/interface type=object model=10 "
               "flags=config,setof,list nidents=1\n"
               "node veltrin-config/protocols/ports/interface/name type=interface-name "
               "flags=config,identmatch,identifier,nokeyword,allow-ifrange value-size=60 model=1\n"
               "node veltrin-config/protocols/ports/interface/disable type=string flags=config "
               "value-size=16 model=1\n";
    write_schema(root_, schema_.c_str());
    ddl_groups_read_only(0);
    c_ = new Committer(root_);
    db_set_object_auth_method(allow_all);
  }
  void TearDown() override {
    db_set_object_auth_method(nullptr);
    delete c_;
    ConfigTest::TearDown();
  }
  void *db() { return c_->db(); }
  void *ifs() { return c_->make(c_->root(), "interfaces"); }
  void *itf(const char *name, void *parent = nullptr, uint32_t make = 0x1) {
    std::string pre = make & 0x2 ? "groups/" : "";
    void *i = c_->make(parent ? c_->make(parent, (pre + "interfaces").c_str(), {}, make) : ifs(),
                       (pre + "interfaces/interface").c_str(), {name}, make);
    return i;
  }
  // A range element with its membership statements; it and everything in it
  // carry the interface-range flag, as the store gives them.
  void *range(const char *name, std::vector<const char *> members,
              std::vector<std::pair<const char *, const char *>> ranges = {}) {
    void *r = c_->make(ifs(), "interfaces/interface-range", {name});
    for (const char *m : members)
      c_->make(r, "interfaces/interface-range/member", {m});
    for (auto &mr : ranges) {
      void *e = c_->make(r, "interfaces/interface-range/member-range", {mr.first});
      c_->set(e, "interfaces/interface-range/member-range/to", mr.second);
    }
    flag_all(r, kRange);
    return r;
  }
  void *attr(void *o, const char *name) { return ifrange_child(o, name, 0); }
  void flag_all(void *o, uint64_t bits) {
    std::vector<void *> all;
    all_objects(o, all);
    for (void *x : all)
      ddl_object_flags_set(x, bits);
  }
  // Clears the change marks (and, with commit, marks every object committed),
  // as a finished commit leaves the database.
  void settle(bool commit = false) {
    std::vector<void *> all;
    all_objects(c_->root(), all);
    for (void *o : all) {
      ddl_object_flags_clear(o, kChanged | kMarked);
      if (commit)
        ddl_object_flags_set(o, kCommitted);
    }
  }
  std::vector<void *> carrying(uint64_t bits) {
    std::vector<void *> all, out;
    all_objects(c_->root(), all);
    for (void *o : all)
      if ((flags(o) & bits) == bits)
        out.push_back(o);
    return out;
  }
  void remove(void *o) { ASSERT_EQ(db_object_delete(db(), o, node(o), 1), 0); }

  std::string schema_ = tavix::varnel_test::schema();
  Committer *c_ = nullptr;
};

TEST_F(Marks, ChangeInsideARangeReachesMembersGroupsAndSiblings) {
  void *ge1 = itf("ge-0/0/1");
  c_->set(ge1, "interfaces/interface/mtu", "1500");
  void *ge2 = itf("ge-0/0/2");
  void *ge5 = itf("ge-0/0/5");
  void *r = range("R", {"ge-0/0/[1-2]"}, {{"ge-0/1/0", "ge-0/1/1"}});
  c_->set(r, "interfaces/interface-range/mtu", "9000");
  void *mtu = attr(r, "mtu");
  ddl_object_flags_set(mtu, kRange);
  void *s = range("S", {"ge-0/0/5"});
  void *g = c_->make(c_->root(), "groups", {"G"});
  void *gge2 = itf("ge-0/0/2", g, 0x3);
  void *gge7 = itf("ge-0/0/7", g, 0x3);
  settle();

  ddl_ifranges_set_changed_by_object(db(), mtu);

  // Members: the mtu at their position is marked, or the interface itself.
  void *ge1_mtu = attr(ge1, "mtu");
  EXPECT_EQ(flags(ge1_mtu) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(ge2) & kChanged, kChanged);
  EXPECT_EQ(flags(gge2) & kChanged, kChanged);
  EXPECT_EQ(flags(ge5) & (kChanged | kMarked), 0u);
  EXPECT_EQ(flags(gge7) & (kChanged | kMarked), 0u);
  // The other range, both interface lists, R's membership statements.
  EXPECT_EQ(flags(s) & kChanged, kChanged);
  EXPECT_EQ(flags(attr(s, "member")) & kMarked, 0u);
  EXPECT_EQ(flags(dom_get_parent(ge1)) & kChanged, kChanged);
  EXPECT_EQ(flags(dom_get_parent(gge2)) & kChanged, kChanged);
  EXPECT_EQ(flags(attr(r, "member")) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(attr(r, "member-range")) & (kChanged | kMarked), kChanged | kMarked);

  // Group content and the root are left alone; so is a change outside
  // anything a range may name.
  void *wide = c_->make(c_->root(), "wide");
  settle();
  ddl_ifranges_set_changed_by_object(db(), gge2);
  ddl_ifranges_set_changed_by_object(db(), c_->root());
  ddl_ifranges_set_changed_by_object(db(), nullptr);
  ddl_ifranges_set_changed_by_object(db(), wide);
  EXPECT_TRUE(carrying(kChanged).empty());
  EXPECT_TRUE(carrying(kMarked).empty());
}

TEST_F(Marks, ANewMemberPatternMarksTheInterfacesItMatches) {
  void *ge1 = itf("ge-0/0/1");
  void *ge5 = itf("ge-0/0/5");
  void *ge6 = itf("ge-0/0/8");
  void *r = range("R", {"ge-0/0/1"});
  void *s = range("S", {"ge-0/0/9"}, {{"ge-0/1/0", "ge-0/1/3"}});
  void *t = range("T", {}, {{"ge-0/2/0", "ge-0/2/3"}});
  settle();
  void *added = c_->make(r, "interfaces/interface-range/member", {"ge-0/0/[5-7]"});
  ddl_object_flags_set(added, kRange);
  settle();

  ddl_ifranges_set_changed_by_object(db(), added);

  EXPECT_EQ(flags(ge5) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(ge1) & (kChanged | kMarked), 0u);
  EXPECT_EQ(flags(ge6) & (kChanged | kMarked), 0u);
  for (void *other : {s, t})
    for (const char *name : {"member", "member-range"})
      if (void *st = attr(other, name)) {
        EXPECT_EQ(flags(st) & (kChanged | kMarked), kChanged | kMarked) << name;
      }
  EXPECT_EQ(attr(t, "member"), nullptr);
  // The matched interface got no change below it: only the interface.
  std::vector<void *> marked = carrying(kMarked);
  EXPECT_EQ(marked.size(), 4u);
}

TEST_F(Marks, AChangeToAnInterfaceMarksTheFirstStatementsThatCoverIt) {
  void *ge3 = itf("ge-0/0/3");
  c_->set(ge3, "interfaces/interface/mtu", "1500");
  void *r1 = range("R1", {"ge-0/0/[1-2]", "ge-0/0/[3-4]"},
                   {{"ge-0/0/0", "ge-0/0/2"}, {"ge-0/0/2", "ge-0/0/4"}});
  void *r2 = range("R2", {"ge-0/0/3", "ge-0/0/[0-5]"});
  void *r3 = range("R3", {"ge-0/0/*", "ge-0/0/[3,4]"},
                   {{"ge-0/0/3", "ge-0/0/3"}, {"ge-0/0/1", "ge-0/0/8"}});
  void *r4 = range("R4", {"ge-1/0/3"});
  settle();
  // R2's exact statement changed already: the next one that covers counts.
  void *r2_exact = element_with(attr(r2, "member"), "ge-0/0/3");
  ASSERT_NE(r2_exact, nullptr);
  ddl_object_flags_set(r2_exact, kChanged);

  ddl_ifranges_set_changed_by_object(db(), attr(ge3, "mtu"));

  auto changed_elements = [&](void *range, const char *list) {
    std::vector<std::string> out;
    std::vector<void *> all;
    if (void *l = attr(range, list))
      all_objects(l, all);
    for (void *o : all)
      if (o != r2_exact &&
          tavix::varnel::model_is_element(static_cast<ddl_object_t *>(o)->do_model) &&
          (flags(o) & kChanged)) {
        char text[64];
        ifrange_element_name(o, text, sizeof text);
        out.push_back(text);
      }
    return out;
  };
  EXPECT_EQ(changed_elements(r1, "member"), std::vector<std::string>{"ge-0/0/[3-4]"});
  EXPECT_EQ(changed_elements(r1, "member-range"), std::vector<std::string>{"ge-0/0/2"});
  EXPECT_EQ(changed_elements(r2, "member"), std::vector<std::string>{"ge-0/0/[0-5]"});
  EXPECT_EQ(changed_elements(r3, "member").size(), 1u);
  EXPECT_EQ(changed_elements(r3, "member-range").size(), 1u);
  EXPECT_TRUE(changed_elements(r4, "member").empty());
  EXPECT_TRUE(carrying(kMarked).empty());
}

TEST_F(Marks, DeletingAnElementNamedByARangeRecordsEachMember) {
  struct Case {
    const char *list; // lldp: interface names (a logical unit); lacp: devices
    const char *suffix;
  } cases[] = {{"protocols/lldp/interface", ".0"}, {"protocols/lacp/interface", ""}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.list);
    ddl_set_ignore_ddops(0);
    std::string base = k.list;
    std::string parent = base.substr(0, base.rfind('/'));
    void *proto = c_->make(c_->make(c_->root(), "protocols"), parent.c_str());
    void *r = range("range-r", {"ge-0/0/1", "ge-0/0/4"});
    (void)r;
    void *named = c_->make(proto, k.list, {"range-r"});
    ddl_object_flags_set(named, kRange);
    c_->set(named, (base + "/disable").c_str(), "yes");
    ddl_object_flags_set(attr(named, "disable"), kRange);
    void *keep = c_->make(proto, k.list, {"ge-0/0/9"});
    settle(true);
    // A member statement deleted since the commit still names a member; a
    // member added since then is not recorded.
    void *m4 = element_with(attr(r, "member"), "ge-0/0/4");
    ASSERT_NE(m4, nullptr);
    remove(m4);
    void *fresh = c_->make(r, "interfaces/interface-range/member", {"ge-0/0/2"});
    ddl_object_flags_set(fresh, kRange);
    // An unchanged member statement.
    void *m3 = c_->make(r, "interfaces/interface-range/member", {"ge-0/0/3"});
    ddl_object_flags_set(m3, kRange | kCommitted);
    ddl_object_flags_clear(m3, kChanged | kMarked);

    remove(named);

    void *list = dom_get_parent(keep);
    std::string s = k.suffix;
    EXPECT_EQ(walk(db(), list),
              (std::set<std::string>{"ge-0/0/1" + s, "ge-0/0/3" + s, "ge-0/0/4" + s}));
    std::set<std::string> recs = records(db());
    std::string at = "protocols|" + parent.substr(parent.find('/') + 1) + "|interface|";
    for (const char *m : {"ge-0/0/1", "ge-0/0/3", "ge-0/0/4"}) {
      EXPECT_TRUE(recs.count(at + m + s + "*")) << m;
      EXPECT_TRUE(recs.count(at + m + s + "|disable*")) << m;
    }
    for (const std::string &p : recs) {
      EXPECT_EQ(p.find(at + "range-r"), std::string::npos) << p;
      EXPECT_EQ(p.find("ge-0/0/2" + s), std::string::npos) << p;
    }
    EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
    ddop_clear(db());
    remove(r);
    ddop_clear(db());
    settle();
  }
}

TEST_F(Marks, DeleteAndRecreateCyclesKeepTheFileSize) {
  itf("ge-0/0/1");
  range("range-r", {"ge-0/0/[1-2]"});
  void *lldp = c_->make(c_->make(c_->root(), "protocols"), "protocols/lldp");
  size_t size = 0;
  for (int i = 0; i < 110; i++) {
    void *named = c_->make(lldp, "protocols/lldp/interface", {"range-r"});
    ddl_object_flags_set(named, kRange);
    c_->set(named, "protocols/lldp/interface/disable", "yes");
    settle(true);
    remove(named);
    if (i == 9)
      size = dbm_size(db());
  }
  EXPECT_EQ(dbm_size(db()), size);
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
  std::set<std::string> recs = records(db());
  EXPECT_TRUE(recs.count("protocols|lldp|interface|ge-0/0/2.0|disable*"));
  EXPECT_FALSE(recs.count("protocols|lldp|interface|range-r*"));
}

TEST_F(Marks, ShrunkCommonConfigurationIsRecordedUnderEachMember) {
  void *ge1 = itf("ge-0/0/1");
  itf("ge-0/0/2");
  void *r = range("R", {"ge-0/0/[1-2]"});
  c_->set(r, "interfaces/interface-range/mtu", "9000");
  c_->set(r, "interfaces/interface-range/description", "uplinks");
  flag_all(r, kRange);
  settle(true);
  void *description = attr(r, "description");
  ASSERT_EQ(db_attr_clear(db(), r, node(description), 0), 0);
  void *mtu = attr(r, "mtu");

  ddl_ifranges_set_changed_by_object(db(), mtu);

  // What the range lost is recorded under each member; the members and the
  // membership statements are still configured and are not recorded as
  // deleted.
  std::set<std::string> recs = records(db());
  for (const char *m : {"ge-0/0/1", "ge-0/0/2"}) {
    std::string at = std::string("interfaces|interface|") + m;
    EXPECT_TRUE(recs.count(at)) << m;
    EXPECT_FALSE(recs.count(at + "*")) << m;
    EXPECT_TRUE(recs.count(at + "|description*")) << m;
    EXPECT_FALSE(recs.count(at + "|member")) << m;
  }
  for (const std::string &p : recs)
    EXPECT_EQ(p.find("interfaces|interface-range|R|member"), std::string::npos) << p;
  EXPECT_EQ(walk(db(), ge1), std::set<std::string>{"description"});
  EXPECT_TRUE(walk(db(), dom_get_parent(ge1)).empty());
  EXPECT_TRUE(walk(db(), attr(r, "member")).empty());
  EXPECT_EQ(flags(attr(r, "member")) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
}

// The range code reads deletion entries with the store's bounds: an entry
// of the range's records whose text length runs past the file, or whose text
// lacks its NUL, is reported as damage and is not copied under the members.
TEST_F(Marks, DamagedRangeRecordsAreReportedNotCopied) {
  struct Case {
    const char *name;
    void (*damage)(ifrange_ddop_t *e);
  } cases[] = {
      {"text length past the file", [](ifrange_ddop_t *e) { e->ide_text_len = 0x7ffffff0; }},
      {"text without its NUL", [](ifrange_ddop_t *e) { e->ide_text[e->ide_text_len - 1] = 'x'; }},
  };
  int i = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string name = "R" + std::to_string(i++);
    void *r = range(name.c_str(), {"ge-0/0/[1-2]"});
    c_->set(r, "interfaces/interface-range/mtu", "9000");
    c_->set(r, "interfaces/interface-range/description", "uplinks");
    flag_all(r, kRange);
    settle(true);
    ASSERT_EQ(db_attr_clear(db(), r, node(attr(r, "description")), 0), 0);
    // The range's record of its deleted description.
    dbm_patroot_t *tree = ddop_current_set(db());
    ifrange_ddop_t *e = nullptr;
    for (const char *p : {"interfaces", "interface-range", name.c_str(), "description"}) {
      e = static_cast<ifrange_ddop_t *>(dbm_patricia_get(tree, unsigned(strlen(p) + 1), p));
      ASSERT_NE(e, nullptr) << p;
      tree = &e->ide_children;
    }
    k.damage(e);
    unsigned long before = dbm_damage_count(db());

    ddl_ifranges_set_changed_by_object(db(), attr(r, "mtu"));

    EXPECT_GT(dbm_damage_count(db()), before);
    for (const std::string &p : records(db()))
      if (p.rfind("interfaces|interface|", 0) == 0) {
        EXPECT_EQ(p.find("description"), std::string::npos) << p;
      }
    ddop_clear(db());
    remove(r);
    ddop_clear(db());
    settle();
  }
}

// An element named by a range in a list container: its deletion record
// hangs in the container's element list, where the members' records cannot
// take its place, so it stays the one record of that deletion and no member
// record is made beside it.
TEST_F(Marks, ARangeNameInAnElementListKeepsItsOneRecord) {
  ddl_set_ignore_ddops(0);
  void *ports = c_->make(c_->make(c_->root(), "protocols"), "protocols/ports");
  range("range-r", {"ge-0/0/1", "ge-0/0/4"});
  void *named = c_->make(ports, "protocols/ports/interface", {"range-r"});
  ddl_object_flags_set(named, kRange);
  c_->set(named, "protocols/ports/interface/disable", "yes");
  ddl_object_flags_set(attr(named, "disable"), kRange);
  void *keep = c_->make(ports, "protocols/ports/interface", {"ge-0/0/9"});
  settle(true);
  ASSERT_EQ(model_of_object(dom_get_parent(keep)), MODEL_LNGCTN);

  remove(named);

  EXPECT_EQ(walk(db(), dom_get_parent(keep)), std::set<std::string>{"range-r"});
  for (const std::string &p : records(db())) {
    SCOPED_TRACE(p);
    EXPECT_EQ(p.find("ge-0/0/1"), std::string::npos);
    EXPECT_EQ(p.find("ge-0/0/4"), std::string::npos);
  }
  EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
}

} // namespace

namespace {

// A deleted member-range whose "to" record is missing or holds no value:
// the range's members cannot be told, so the range-name record stays as it
// is and no member gets one.
TEST_F(Marks, ADeletedMemberRangeWithoutItsEndLeavesTheRangeRecord) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "no \"to\" record" : "\"to\" without a value");
    void *lldp = c_->make(c_->make(c_->root(), "protocols"), "protocols/lldp");
    void *r = range("range-r", {"ge-0/0/1"}, {{"ge-0/1/0", "ge-0/1/1"}});
    void *named = c_->make(lldp, "protocols/lldp/interface", {"range-r"});
    ddl_object_flags_set(named, kRange);
    settle(true);
    void *mr = attr(r, "member-range");
    void *elt = dom_row(mr)->dm_first_element(db(), mr, nullptr, 0, nullptr, 0);
    ASSERT_NE(elt, nullptr);
    remove(elt);
    // The range's own records: member-range "ge-0/1/0" with its "to".
    const char *path[] = {"interfaces",   "interface-range", "range-r",
                          "member-range", "ge-0/1/0",        "to"};
    auto *e = static_cast<ifrange_ddop_t *>(nullptr);
    dbm_patroot_t *tree = ddop_current_set(db());
    ifrange_ddop_t *parent = nullptr;
    for (const char *p : path) {
      parent = e;
      e = static_cast<ifrange_ddop_t *>(dbm_patricia_get(tree, unsigned(strlen(p) + 1), p));
      ASSERT_NE(e, nullptr) << p;
      tree = &e->ide_children;
    }
    if (drop) {
      ASSERT_TRUE(dbm_patricia_delete(&parent->ide_children, e));
      dbm_free(db(), e);
    } else {
      e->ide_key_len = 0;
    }
    tavs_capture_begin();
    remove(named);
    std::string errors = tavs_capture_text();
    tavs_capture_end();
    EXPECT_NE(errors.find("couldn't find end-range in deleted tree for memeber-range"),
              std::string::npos);
    std::set<std::string> recs = records(db());
    EXPECT_TRUE(recs.count("protocols|lldp|interface|range-r*"));
    EXPECT_FALSE(recs.count("protocols|lldp|interface|ge-0/0/1.0*"));
    EXPECT_EQ(dbm_mal_verify(db(), 1), 0);
    ddop_clear(db());
    remove(r);
    ddop_clear(db());
    settle();
  }
}

} // namespace
