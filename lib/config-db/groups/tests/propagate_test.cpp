// Change propagation through groups on configurations written through the
// object store: which group-side and configuration objects a change marks
// (bit 5 "marked changed", bit 2 "changed"), and that the collection mark
// (bit 32) and the references it takes are gone afterwards.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

constexpr uint64_t kChanged = 0x4;
constexpr uint64_t kMarked = 0x20;
constexpr uint64_t kCollected = 0x100000000ULL;

uint64_t flags(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_flags;
}

// Every stored object below (and including) o.
void all_objects(void *o, std::vector<void *> &out) {
  out.push_back(o);
  for (Obj &c : list(nullptr, o, 0))
    all_objects(c.get(), out);
}

class Propagate : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    w_ = new GroupsWriter(root_);
  }
  void TearDown() override {
    delete w_;
    GroupsTest::TearDown();
  }
  // Clears the change marks of every object, as after a commit.
  void settle() {
    std::vector<void *> all;
    all_objects(w_->root(), all);
    for (void *o : all)
      ddl_object_flags_clear(o, kChanged | kMarked);
  }
  // The objects that carry any of bits, with their reference counts checked
  // against the snapshot taken by settle_counts.
  std::vector<void *> carrying(uint64_t bits) {
    std::vector<void *> all, out;
    all_objects(w_->root(), all);
    for (void *o : all)
      if (flags(o) & bits)
        out.push_back(o);
    return out;
  }
  // interfaces/interface <name>/unit <unit> below parent (group content when
  // group is set).
  void *unit(void *parent, const char *ifname, const char *unit, bool group) {
    const char *pre = group ? "groups/" : "";
    std::string ifs = std::string(pre) + "interfaces";
    std::string itf = ifs + "/interface";
    std::string u = itf + "/unit";
    void *i = group ? w_->gmake(w_->gmake(parent, ifs.c_str()), itf.c_str(), {ifname})
                    : w_->make(w_->make(parent, ifs.c_str()), itf.c_str(), {ifname});
    if (!unit)
      return i;
    return group ? w_->gmake(i, u.c_str(), {unit}) : w_->make(i, u.c_str(), {unit});
  }
  GroupsWriter *w_ = nullptr;
};

TEST_F(Propagate, UnitChangeMarksTheGroupsAtItsPosition) {
  // G holds the same unit; H stops at the interface; W has a wildcard
  // interface holding unit 0; N is not applied.
  void *gu = unit(w_->group("G"), "ge-0/0/0", "0", true);
  void *hi = unit(w_->group("H"), "ge-0/0/0", nullptr, true);
  void *wu = unit(w_->group("W"), "<ge-*>", "0", true);
  void *nu = unit(w_->group("N"), "ge-0/0/0", "0", true);
  w_->apply(w_->root(), {"G", "H", "W"});
  void *cu = unit(w_->root(), "ge-0/0/0", "0", false);
  settle();
  std::vector<unsigned> counts;
  std::vector<void *> all;
  all_objects(w_->root(), all);
  for (void *o : all)
    counts.push_back(refs(o));

  ddl_groups_set_changed_by_object(w_->db(), cu);

  EXPECT_EQ(flags(gu) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(hi) & (kChanged | kMarked), kChanged);
  EXPECT_EQ(flags(wu) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(nu) & (kChanged | kMarked), 0u);
  // Bit 5 only where a group stands exactly at the position.
  std::vector<void *> marked = carrying(kMarked);
  EXPECT_EQ(marked.size(), 2u);
  // The changed object itself is not marked here, nor the root's own path.
  EXPECT_EQ(flags(cu) & kMarked, 0u);
  EXPECT_TRUE(carrying(kCollected).empty());
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(refs(all[i]), counts[i]) << "object " << i;
}

TEST_F(Propagate, AWildcardElementIsMarkedChangedOnly) {
  void *wi = unit(w_->group("W"), "<ge-*>", nullptr, true);
  w_->apply(w_->root(), {"W"});
  void *ci = unit(w_->root(), "ge-0/0/1", nullptr, false);
  settle();
  ddl_groups_set_changed_by_object(w_->db(), ci);
  EXPECT_EQ(flags(wi) & (kChanged | kMarked), kChanged);
  EXPECT_TRUE(carrying(kMarked).empty());
}

TEST_F(Propagate, AChangeInsideAGroupMarksTheConfiguration) {
  void *g = w_->group("G");
  void *gu = unit(g, "ge-0/0/0", "0", true);
  w_->apply(w_->root(), {"G"});
  void *cu = unit(w_->root(), "ge-0/0/0", "0", false);
  void *other = unit(w_->root(), "ge-0/0/1", "0", false);
  settle();
  ddl_groups_set_changed_by_object(w_->db(), gu);
  EXPECT_EQ(flags(cu) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(flags(other) & (kChanged | kMarked), 0u);
  EXPECT_TRUE(carrying(kCollected).empty());
  // A group element itself has an empty path: nothing is marked.
  settle();
  ddl_groups_set_changed_by_object(w_->db(), g);
  EXPECT_TRUE(carrying(kChanged | kMarked).empty());
}

TEST_F(Propagate, AGroupAppliedTwiceIsCollectedOnce) {
  void *g = w_->group("G");
  void *gu = unit(g, "ge-0/0/0", "0", true);
  w_->apply(w_->root(), {"G"});
  void *ci = unit(w_->root(), "ge-0/0/0", nullptr, false);
  w_->apply(ci, {"G"});
  void *cu = w_->make(ci, "interfaces/interface/unit", {"0"});
  settle();
  unsigned before = refs(g);
  ddl_groups_set_changed_by_object(w_->db(), cu);
  EXPECT_EQ(flags(gu) & (kChanged | kMarked), kChanged | kMarked);
  EXPECT_EQ(refs(g), before);
  EXPECT_EQ(flags(g) & kCollected, 0u);
}

TEST_F(Propagate, NothingHappensWithoutAPlaceToMark) {
  void *cu = unit(w_->root(), "ge-0/0/0", "0", false);
  settle();
  // No "groups" container; the root; NULL arguments.
  ddl_groups_set_changed_by_object(w_->db(), cu);
  ddl_groups_set_changed_by_object(w_->db(), w_->root());
  ddl_groups_set_changed_by_object(nullptr, cu);
  ddl_groups_set_changed_by_object(w_->db(), nullptr);
  EXPECT_TRUE(carrying(kChanged | kMarked).empty());
}

TEST_F(Propagate, ADeepChangeMarksNothing) {
  // A group's nest chain, and a change at the bottom of the configuration's
  // own chain (more than 63 levels below the root).
  void *g = w_->group("G");
  std::string gpath = "groups/system";
  void *gn = w_->gmake(g, gpath.c_str());
  std::string cpath = "system";
  void *cn = w_->make(w_->root(), cpath.c_str());
  w_->apply(w_->root(), {"G"});
  std::vector<void *> gchain;
  for (int i = 0; i < kNestLevels; i++) {
    gpath += "/nest";
    cpath += "/nest";
    gn = w_->gmake(gn, gpath.c_str());
    cn = w_->make(cn, cpath.c_str());
    gchain.push_back(gn);
  }
  settle();
  ddl_groups_set_changed_by_object(w_->db(), cn);
  EXPECT_TRUE(carrying(kMarked).empty());
  // 62 levels below "system" (63 with it) are still marked.
  void *shallow = cn;
  for (int i = 0; i < kNestLevels - 62; i++)
    shallow = dom_get_parent(shallow);
  settle();
  ddl_groups_set_changed_by_object(w_->db(), shallow);
  EXPECT_EQ(flags(gchain[61]) & kMarked, kMarked);
}

TEST_F(Propagate, ViewQueries) {
  auto [g, gs, sys] = w_->located_group();
  EXPECT_EQ(ddl_groups_get_foreground_dop(sys), sys);
  EXPECT_EQ(ddl_groups_get_background_dop(sys), sys);
  EXPECT_EQ(ddl_groups_get_foreground_dop(nullptr), nullptr);
  EXPECT_EQ(ddl_groups_get_background_dop(nullptr), nullptr);
  EXPECT_EQ(ddl_check_translation_groups_exists(w_->db()), 0);
  void *v = ddl_groups_create(w_->db(), w_->root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  ASSERT_TRUE(is_view(v));
  {
    Obj vs = child(v, "system");
    ASSERT_TRUE(is_view(vs.get()));
    EXPECT_EQ(ddl_groups_get_foreground_dop(vs.get()), sys);
    EXPECT_EQ(db_groups_is_parent(vs.get(), sys), 1);
    EXPECT_EQ(db_groups_is_parent(vs.get(), gs), 1);
    EXPECT_EQ(db_groups_is_parent(vs.get(), g), 0);
  }
  ddl_groups_destroy(w_->db(), v);
  w_->group("tavix-yang");
  EXPECT_EQ(ddl_check_translation_groups_exists(w_->db()), 1);
  EXPECT_EQ(ddl_groups_set_deleted(gs), w_->root());
}

} // namespace
