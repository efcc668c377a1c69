// A daemon's container walk over the lists it meets: a stored basic list
// (the walk's inline step), the same list in a pooled mapping, closed under
// the walk or not, and a list that inherits group content, read through its
// groups view (the view model's own step). Each walk gives the elements the
// list's model gives, holds one pool hold while an element of a mapping is
// in hand, and leaves no hold and no view behind.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "dbm.h"
#include "ddl_access.h"
#include "ddl_groups.h"
#include "groups_fixture.h"
#include "ppool.h"

using namespace tavix::testing;

namespace {

// The access schema with a basic list keyed by a name.
std::string vlans_schema() {
  std::string s = kAccessSchema;
  s.append("node veltrin-config/vlans type=object model=2 flags=config\n");
  s.append(
      "node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1\n");
  s.append("node veltrin-config/vlans/vlan/name type=string "
           "flags=config,identmatch,identifier,nokeyword value-size=32 model=1\n");
  return s;
}

int model(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_model;
}

// An element's key as text. A stored element's is read from the element
// itself, which needs no schema and so reads after a close too.
std::string key_text(void *e) {
  if (model(e) == MODEL_BASELT || model(e) == MODEL_ORDELT) {
    int len = 0;
    const char *v = static_cast<const char *>(dom_row(e)->dm_value(e, nullptr, &len));
    return v && len > 0 ? std::string(v, strnlen(v, size_t(len))) : "?";
  }
  char id[64];
  return varnel_extract_id(e, id, sizeof id);
}

class Visit : public GroupsTest {
protected:
  // A basic list: v3 inactive, v5 invalid.
  void write_vlans() {
    write_schema(root_, vlans_schema().c_str());
    Committer c(root_);
    c.package_sequence("qkernel", kPackageSequence);
    void *vl = c.make(c.root(), "vlans");
    for (const char *n : {"v5", "v2", "v6", "v1", "v4", "v3"}) {
      void *e = c.make(vl, "vlans/vlan", {n});
      if (strcmp(n, "v3") == 0)
        ddl_object_flags_set(e, DOF_INACTIVE);
      if (strcmp(n, "v5") == 0)
        ddl_object_flags_set(e, DOF_INVALID);
    }
    c.commit();
  }
  // Interfaces inheriting from group G (ge-1 inactive).
  void write_groups() {
    write_schema(root_, groups_schema());
    GroupsWriter w(root_);
    w.committer().package_sequence("qkernel", kPackageSequence);
    void *gifs = w.gmake(w.group("G"), "groups/interfaces");
    w.gset(w.gmake(gifs, "groups/interfaces/interface", {"<ge-*>"}),
           "groups/interfaces/interface/mtu", "9000");
    w.apply(w.root(), {"G"});
    void *ifs = w.make(w.root(), "interfaces");
    for (const char *n : {"ge-0", "xe-0", "ge-1"}) {
      void *e = w.make(ifs, "interfaces/interface", {n});
      if (strcmp(n, "ge-1") == 0)
        ddl_object_flags_set(e, DOF_INACTIVE);
    }
    w.commit();
  }
  // The walk as the list's model steps it: first and next element with the
  // traversal's skip-inactive argument, each referenced and the previous one
  // released; with the pool holds outstanding at each element (a view holds
  // the objects it shows).
  static std::vector<std::string> model_walk(void *list, uint32_t visit_flags,
                                             std::vector<long> *holds) {
    int flags = ddf_no_inactive(visit_flags);
    std::vector<std::string> seen;
    const dom_model_t *r = dom_row(list);
    void *db = varnel_get_dbmp();
    void *e = ddl_make_ref(r->dm_first_element(db, list, nullptr, 0, nullptr, flags));
    while (e) {
      seen.push_back(key_text(e));
      holds->push_back(ppool_holds(nullptr));
      void *next = ddl_make_ref(r->dm_next_element(db, list, e, nullptr, 0, nullptr, flags));
      ddl_clear_ref(e);
      e = next;
    }
    return seen;
  }
};

TEST_F(Visit, EveryListGivesWhatItsModelGives) {
  struct Case {
    const char *name;
    bool groups;     // the interfaces with group content, else the vlans
    bool pooled;     // opened through the pool (a vmm.conf line)
    uint32_t flags;  // varnel_visit_container's flags
    int close_after; // elements handed out before dax_close_db (0: none)
    int model;       // the list's model
    std::vector<std::string> want;
  };
  const std::vector<std::string> shown = {"v1", "v2", "v4", "v6"};
  const std::vector<std::string> all = {"v1", "v2", "v3", "v4", "v5", "v6"};
  const Case cases[] = {
      {"stored list", false, false, 0, 0, MODEL_BASCTN, shown},
      {"stored list, inactive elements too", false, false, 1, 0, MODEL_BASCTN, all},
      {"pooled mapping", false, true, 0, 0, MODEL_BASCTN, shown},
      {"pooled mapping closed under the walk", false, true, 0, 2, MODEL_BASCTN, shown},
      // ge-0 inherits and comes as a view; xe-0 inherits nothing and comes
      // as the stored element.
      {"groups view", true, false, 0, 0, MODEL_GRPCTN, {"ge-0", "xe-0"}},
      {"groups view, inactive elements too",
       true,
       false,
       1,
       0,
       MODEL_GRPCTN,
       {"ge-0", "xe-0", "ge-1"}},
      {"groups view over a pooled mapping", true, true, 0, 0, MODEL_GRPCTN, {"ge-0", "xe-0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(root_.path("/var/run/db/veltrin.data").c_str());
    ddl_groups_read_only(0);
    if (c.groups)
      write_groups();
    else
      write_vlans();
    if (c.pooled)
      root_.write_file("/var/etc/vmm.conf", "portiqd 1048576 1048576 0\n");
    else
      unlink(root_.path("/var/etc/vmm.conf").c_str());
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
    EXPECT_EQ((dbm_page_word(varnel_get_dbmp()) & 1) != 0, c.pooled);
    std::vector<const char *> path = {c.groups ? "interfaces" : "vlans",
                                      c.groups ? "interface" : "vlan", nullptr};
    void *list = varnel_object_find_by_name(nullptr, path.data(), 0, nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(model(list), c.model);
    std::vector<long> holds;
    EXPECT_EQ(model_walk(list, c.flags, &holds), c.want);
    const long base = ppool_holds(nullptr);
    std::vector<std::string> seen;
    void *e = nullptr;
    while (varnel_visit_container(list, &e, c.flags)) {
      // The element's own holds, and the walk's on an element of a mapping.
      long own = seen.size() < holds.size() ? holds[seen.size()] : -1;
      EXPECT_EQ(ppool_holds(nullptr), own + (dbm_page_word(e) != 0 ? 1 : 0)) << key_text(e);
      seen.push_back(key_text(e));
      if (int(seen.size()) == c.close_after)
        dax_close_db();
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(ppool_holds(nullptr), base);
    // Closed under the walk, the list's own hold keeps the mapping until this
    // release, which reads the list before it lets the mapping go.
    varnel_release(list);
    if (varnel_get_dbmp())
      dax_close_db();
    EXPECT_EQ(ppool_holds(nullptr), holds_at_start_);
    EXPECT_EQ(ddl_groups_view_count(), views_at_start_);
  }
  unlink(root_.path("/var/etc/vmm.conf").c_str());
}

} // namespace
