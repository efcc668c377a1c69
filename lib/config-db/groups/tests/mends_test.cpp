// Where the views are sounder than a literal reading: a stored object handed
// back by the finish step keeps its own count, and the schema ids the views
// translate group content with follow the schema open now.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "groups_internal.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

class Mends : public GroupsTest {};

TEST_F(Mends, AStoredObjectHandedBackKeepsItsCount) {
  GroupsWriter w(root_);
  void *ifs = w.gmake(w.group("G"), "groups/interfaces");
  void *e = w.gmake(ifs, "groups/interfaces/interface", {"ge-0"});
  ddl_object_flags_set(e, 0x2000); // moved into the configuration by a graft
  unsigned before = refs(e);
  // A view over nothing of its own whose background object is that element:
  // the finish step hands the element back.
  auto *v = static_cast<ddl_groups_view_t *>(
      ddl_groups_make_object(w.db(), nullptr, e, node_of(e), MODEL_GRPELT, 0));
  db_make_ref(w.db(), e, 1);
  v->dg_gop = dg_word(e);
  db_make_ref(w.db(), e, 1);
  auto *list = static_cast<uint32_t *>(ddl_calloc(nullptr, 4, sizeof(uint32_t)));
  list[0] = dg_word(e);
  v->dg_groups = dg_word(list);
  v->dg_groups_size = 4;
  v->dg_ngroups = 1;
  EXPECT_EQ(ddl_groups_finish(v), e);
  EXPECT_EQ(refs(e), before); // no count written over it, nothing left held
  // With the persisted view in use and nothing persisted, an object stands
  // for itself, its count untouched.
  void *sys = w.make(w.root(), "system");
  unsigned sys_refs = refs(sys);
  db_flags_set(w.db(), 0x10000);
  EXPECT_EQ(ddl_groups_create(w.db(), sys, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT), sys);
  db_flags_clear(w.db(), 0x10000);
  EXPECT_EQ(refs(sys), sys_refs);
}

// A parent view whose list holds entries of different schema nodes (group
// content "groups G system" and the configuration's "system"): the child
// view finds each entry's "nest" under that entry's own node.
TEST_F(Mends, EachParentEntryGivesItsChildUnderItsOwnNode) {
  GroupsWriter w(root_);
  void *gs = w.gmake(w.group("G"), "groups/system");
  void *gnest = w.gmake(gs, "groups/system/nest");
  void *sys = w.make(w.root(), "system");
  void *nest = w.make(sys, "system/nest");
  ASSERT_TRUE(gs && gnest && sys && nest);
  auto *pv = static_cast<ddl_groups_view_t *>(
      ddl_groups_make_object(w.db(), nullptr, sys, node_of(sys), MODEL_GRPSMP, 0));
  ASSERT_NE(pv, nullptr);
  auto *list = static_cast<uint32_t *>(ddl_calloc(nullptr, 4, sizeof(uint32_t)));
  list[0] = dg_word(gs);
  list[1] = dg_word(sys);
  for (void *e : {gs, sys})
    db_make_ref(w.db(), e, 1);
  pv->dg_groups = dg_word(list);
  pv->dg_groups_size = 4;
  pv->dg_ngroups = 2;
  ddl_groups_view_t *v = ddl_groups_make(w.db(), pv, nest, node_of(nest), MODEL_GRPSMP, 0);
  ASSERT_NE(v, nullptr);
  std::vector<void *> got;
  auto *vl = static_cast<uint32_t *>(dg_ptr(v->dg_groups));
  for (uint32_t i = 0; vl && i < v->dg_ngroups; i++)
    got.push_back(dg_ptr(vl[i]));
  EXPECT_EQ(got, (std::vector<void *>{gnest, nest}));
  ddl_groups_free(v);
  ddl_groups_free(pv);
}

// Pruning that empties a group removes the group element and with it the
// groups-info record naming it: no later lookup follows the unlinked element.
// A group that stays keeps its record.
TEST_F(Mends, PruningAGroupAwayDropsItsInfoRecord) {
  GroupsWriter w(root_);
  void *gs = w.gmake(w.group("G"), "groups/system");
  void *kept = w.gmake(w.group("H"), "groups/system");
  w.set(kept, "groups/system/location", "x");
  db_groups_info_populate(w.db(), w.root());
  struct Case {
    const char *name;
    bool present;
  } before[] = {{"G", true}, {"H", true}}, after[] = {{"G", false}, {"H", true}};
  for (const Case &c : before)
    EXPECT_EQ(db_groups_info_get(w.db(), c.name) != nullptr, c.present) << c.name;
  db_groups_graft_prune(w.db(), gs);
  for (const Case &c : after) {
    SCOPED_TRACE(c.name);
    void *info = db_groups_info_get(w.db(), c.name);
    EXPECT_EQ(info != nullptr, c.present);
    if (info) {
      EXPECT_EQ(ddl_groups_find_group(w.db(), c.name, 0), db_groups_info_group(info));
    }
  }
  EXPECT_EQ(ddl_groups_find_group(w.db(), "G", 0), nullptr);
}

// The next child of the root view after a group's top-level object, on the
// schema open now.
std::string next_after_group_system(const TempRoot &root, const char *file) {
  Committer c(root, file);
  void *g = c.make(c.root(), "groups", {"G"}, 0x3);
  void *gs = c.make(g, "groups/system", {}, 0x3);
  c.set(gs, "groups/system/location", "x", DTF_GROUPS);
  void *ifs = c.make(c.root(), "interfaces");
  c.make(ifs, "interfaces/interface", {"ge-0"});
  void *ap = c.make(c.root(), "apply-groups", {"G"});
  (void)ap;
  void *v = ddl_groups_create(c.db(), c.root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  std::string out = "<none>";
  if (void *n = dom_row(v)->dm_next_element(c.db(), v, gs, nullptr, 0, nullptr, 1)) {
    Obj next(n);
    out = ddl_node_name(node_of(next.get()));
  }
  ddl_groups_destroy(c.db(), v);
  return out;
}

TEST_F(Mends, GroupIdsFollowASchemaOpenedAgain) {
  EXPECT_EQ(next_after_group_system(root_, "/var/run/db/a.data"), "interfaces");
  // A schema with one more root statement: every id below "groups" moves.
  std::string b =
      std::string(groups_schema()) + "node veltrin-config/zzz type=object model=2 flags=config\n";
  write_schema(root_, b.c_str());
  EXPECT_EQ(next_after_group_system(root_, "/var/run/db/b.data"), "interfaces");
}

} // namespace
