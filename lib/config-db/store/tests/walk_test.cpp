// The configuration hierarchy walk along path patterns.
#include <string>
#include <vector>

#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

// Walk callback: collects an attribute's value as text and "?" for any other object; returning 0
// lets the walk go on.
int take_value(void *arg, void *o) {
  auto *out = static_cast<std::vector<std::string> *>(arg);
  int len = 0;
  const char *v = static_cast<const char *>(dom_row(o)->dm_value(o, nullptr, &len));
  out->push_back(static_cast<ddl_object_t *>(o)->do_model == MODEL_ATTRIB ? std::string(v) : "?");
  return 0;
}

class Walk : public StoreTest {};

TEST_F(Walk, PatternsFollowEveryMatch) {
  ASSERT_NE(open_db(), nullptr);
  void *ifs = make(root(), "veltrin-config/interfaces");
  for (const char *n : {"ge-0", "ge-1", "xe-0"}) {
    void *e = make(ifs, "veltrin-config/interfaces/interface", {n});
    // Each description names its interface, so the collected values show which elements the walk
    // reached and in what order.
    db_attr_set(db_, e, node("veltrin-config/interfaces/interface/description"),
                (std::string("d-") + n).c_str(), nullptr, 0, 0);
    db_clear_ref(db_, e, 1);
  }
  std::vector<std::string> seen;
  const char *p1[] = {"interfaces", "interface", "<ge-*>", nullptr};
  // The pattern <ge-*> matches ge-0 and ge-1 but not xe-0.
  EXPECT_EQ(ddl_walk_config_hierarchy(db_, root(), p1, 0, take_value, &seen, nullptr, 0), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"ge-0", "ge-1"}));
  seen.clear();
  const char *p2[] = {"interfaces", "interface", "<*>", "description", nullptr};
  // The wildcard matches every interface, in element order.
  EXPECT_EQ(ddl_walk_config_hierarchy(db_, root(), p2, 0x8, take_value, &seen, nullptr, 0), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"d-ge-0", "d-ge-1", "d-xe-0"}));
  seen.clear();
  const char *p3[] = {"interfaces", "interface", "xe-0", "description", nullptr};
  EXPECT_EQ(ddl_walk_config_hierarchy(db_, root(), p3, 0, take_value, &seen, nullptr, 0), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"d-xe-0"}));
  const char *empty[] = {nullptr};
  seen.clear();
  // An empty pattern still calls back exactly once.
  EXPECT_EQ(ddl_walk_config_hierarchy(db_, root(), empty, 0, take_value, &seen, nullptr, 0), 0);
  EXPECT_EQ(seen.size(), 1u);
  char err[128];
  const char *bad[] = {"interfacez", nullptr};
  // An unknown element with flag 0x20 gives -2 and writes the message into err.
  EXPECT_EQ(ddl_walk_config_hierarchy(db_, root(), bad, 0x20, take_value, &seen, err, sizeof err),
            -2);
  EXPECT_STREQ(err, "invalid path element 'interfacez'");
  // A callback returning nonzero ends the walk, which returns 1; the lambda never reads arg, so
  // nullptr is fine.
  EXPECT_EQ(ddl_walk_config_hierarchy(
                db_, root(), p1, 0, [](void *, void *) { return 1; }, nullptr, nullptr, 0),
            1);
  // No database gives -2.
  EXPECT_EQ(ddl_walk_config_hierarchy(nullptr, root(), p1, 0, take_value, &seen, nullptr, 0), -2);
  // Drops the reference taken by make.
  db_clear_ref(db_, ifs, 1);
}

} // namespace
