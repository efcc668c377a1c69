// A rename in a versioned database of elements made in an earlier version:
// an interface with two values and a group with a nested list element, made
// in version 1 and renamed in version 2. Readers of version 2 see each
// element under its new name with all its configuration, readers of version
// 1 the old element with its children; the key trees stay sound, a writable
// open after an unclean close accepts the file, and deleting the new element
// in the same version leaves the old one and its children whole.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "dbm.h"
#include "store_fixture.h"
#include "store_internal.h"

namespace tavix::varnel_test {
namespace {

using tavix::varnel::check_key_trees;

const char *const kIf = "veltrin-config/interfaces/interface";
const char *const kGroup = "veltrin-config/cgroups";

// What each version shows of the two lists.
const char *const kVersion1 =
    "veltrin-config{interfaces{interface{interface{name=a mtu=1500 description=uplink}}} "
    "cgroups{cgroups{name=g when{peers{peers{name=p}}}}}}";
const char *const kVersion2 =
    "veltrin-config{interfaces{interface{interface{name=b mtu=1500 description=uplink}}} "
    "cgroups{cgroups{name=h when{peers{peers{name=p}}}}}}";
const char *const kVersion2Deleted = "veltrin-config{interfaces{}}";

class VersionedRename : public StoreTest {
protected:
  void *lookup(void *parent, const char *list, const char *name) {
    const char *texts[16] = {name};
    uint32_t f = 0;
    return db_object_make(db_, parent, node(list), texts, nullptr, nullptr, &f, 0);
  }
  void *interfaces() { return dom_get_child(root(), node("veltrin-config/interfaces"), 0); }
  std::string view(uint32_t version) {
    uint32_t saved = db_set_traverse_version(version);
    std::string s = dump_config(db_, root());
    db_set_traverse_version(saved);
    return s;
  }
  // Version 1's configuration, committed, and version 2 begun.
  void build() {
    ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
    void *ifs = make(root(), "veltrin-config/interfaces");
    void *a = make(ifs, kIf, {"a"});
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(set_value(a, "veltrin-config/interfaces/interface/mtu", "1500"), 0);
    ASSERT_EQ(set_value(a, "veltrin-config/interfaces/interface/description", "uplink"), 0);
    void *g = make(root(), kGroup, {"g"});
    ASSERT_NE(g, nullptr);
    void *when = make(g, "veltrin-config/cgroups/when");
    ASSERT_NE(when, nullptr);
    void *p = make(when, "veltrin-config/cgroups/when/peers", {"p"});
    ASSERT_NE(p, nullptr);
    for (void *o : {p, when, g, a, ifs})
      db_clear_ref(db_, o, 1);
    commit_all(root());
    ddop_clear(db_);
    db_header(db_)->dh_version = 2;
    db_set_traverse_version(2);
    ASSERT_EQ(view(1), kVersion1);
  }
  void rename(void *parent, const char *list, const char *from, const char *to) {
    void *e = lookup(parent, list, from);
    ASSERT_NE(e, nullptr) << from;
    const char *texts[16] = {to};
    void *n = db_rename(db_, parent, e, node(list), texts, 0);
    EXPECT_NE(n, nullptr) << from << " to " << to;
    db_clear_ref(db_, e, 1);
  }
  // Every kept child of the old elements still names its element as parent.
  void expect_old_children_at_home() {
    uint32_t saved = db_set_traverse_version(1);
    for (auto [parent, list, name] :
         {std::tuple{interfaces(), kIf, "a"}, std::tuple{root(), kGroup, "g"}}) {
      void *e = lookup(parent, list, name);
      ASSERT_NE(e, nullptr) << name;
      const dom_model_t *r = dom_row(e);
      int kids = 0;
      for (void *c = r->dm_first_element(db_, e, nullptr, 0, nullptr, DOV_DELETED); c;
           c = r->dm_next_element(db_, e, c, nullptr, 0, nullptr, DOV_DELETED), kids++)
        EXPECT_EQ(dom_get_parent(c), e) << name << ": child " << kids;
      EXPECT_GE(kids, 2) << name;
      db_clear_ref(db_, e, 1);
    }
    db_set_traverse_version(saved);
  }
  void expect_sound_trees() {
    std::string report;
    EXPECT_EQ(check_key_trees(db_, &report), 0) << report;
    EXPECT_EQ(db_sanity_check(db_), 0);
  }
};

TEST_F(VersionedRename, AnEarlierVersionsElementKeepsItsChildrenUnderBothNames) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_NO_FATAL_FAILURE(rename(interfaces(), kIf, "a", "b"));
  ASSERT_NO_FATAL_FAILURE(rename(root(), kGroup, "g", "h"));
  EXPECT_EQ(view(2), kVersion2);
  EXPECT_EQ(view(1), kVersion1);
  expect_sound_trees();
  expect_old_children_at_home();

  // A writer that exits without closing: the next writable open checks the
  // file after the unclean close, accepts it, and everything is there.
  close_db();
  pid_t pid = fork();
  if (pid == 0)
    _exit(open_db(DB_KIND_VERSIONED) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr) << dbm_last_error();
  EXPECT_EQ(dbm_open_unclean(db_), 1);
  db_set_traverse_version(2);
  EXPECT_EQ(view(2), kVersion2);
  EXPECT_EQ(view(1), kVersion1);
  expect_sound_trees();

  // The new elements deleted in the version that made them: gone for good,
  // while the old ones and their children stay for version 1.
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  for (auto [parent, list, name] :
       {std::tuple{interfaces(), kIf, "b"}, std::tuple{root(), kGroup, "h"}}) {
    void *e = lookup(parent, list, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(db_object_delete(db_, e, node(list), 1), 0) << name;
    db_clear_ref(db_, e, 1);
  }
  // What the deletes freed is handed out again.
  void *ifs = interfaces();
  for (const char *name : {"c", "d", "e"}) {
    void *e = make(ifs, kIf, {name});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(set_value(e, "veltrin-config/interfaces/interface/description", "filler-filler"), 0);
    EXPECT_EQ(db_object_delete(db_, e, node(kIf), 1), 0);
    db_clear_ref(db_, e, 1);
  }
  db_set_object_auth_method(nullptr);
  EXPECT_EQ(view(2), kVersion2Deleted);
  EXPECT_EQ(view(1), kVersion1);
  expect_sound_trees();
  expect_old_children_at_home();
}

} // namespace
} // namespace tavix::varnel_test
