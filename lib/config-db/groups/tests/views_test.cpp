// View references and freeing, and the group-parent map, on views made by
// the object store's view maker. The process arena is not watched by the
// address sanitizer, so every test checks the count of live views.
#include <string.h>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_groups.h"
#include "ppool.h"
#include "schema_client.h"

using namespace tavix::testing;

namespace {

class Views : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_);
    committer_ = new Committer(root_); // loads the schema; its root is a stored object
    node_ = dnp_find_root_config();
  }
  void TearDown() override {
    delete committer_;
    ConfigTest::TearDown();
  }
  // A view as the builder makes one: count 1 for its maker.
  ddl_groups_view_t *view(void *parent = nullptr, int model = MODEL_GRPSMP) {
    auto *v = static_cast<ddl_groups_view_t *>(
        ddl_groups_make_object(nullptr, parent, nullptr, node_, model, 1));
    v->dg_obj.do_refcount = 1;
    return v;
  }
  static uint16_t count(const void *v) { return static_cast<const ddl_object_t *>(v)->do_refcount; }

  Committer *committer_ = nullptr;
  ddl_node_t *node_ = nullptr;
};

TEST_F(Views, TheLayoutAndTheMakersFields) {
  static_assert(sizeof(ddl_groups_view_t) == 96);
  long before = ddl_groups_view_count();
  ddl_groups_view_t *root = view();
  ddl_groups_view_t *child = view(root);
  EXPECT_EQ(ddl_groups_view_count(), before + 2);
  EXPECT_EQ(child->dg_obj.do_size, 96);
  EXPECT_EQ(child->dg_node, dg_word(node_));
  EXPECT_EQ(dg_ptr(child->dg_parent), root);
  EXPECT_EQ(count(root), 2); // its maker's and the child's
  ddl_clear_ref(root);
  ddl_clear_ref(child); // the chain goes from its deepest view
  EXPECT_EQ(ddl_groups_view_count(), before);
}

TEST_F(Views, CountsAndFreeing) {
  long before = ddl_groups_view_count();
  void *stored = committer_->root();
  uint16_t stored_count = count(stored);
  EXPECT_EQ(ddl_make_ref(stored), stored);
  ddl_clear_ref(stored);
  EXPECT_EQ(count(stored), stored_count); // stored objects are not counted here
  EXPECT_EQ(ddl_groups_destroy(committer_->db(), stored), 0);
  EXPECT_EQ(count(stored), stored_count);
  EXPECT_EQ(ddl_make_ref(nullptr), nullptr);
  ddl_clear_ref(nullptr);
  ddl_free_if_groups(nullptr);

  ddl_groups_view_t *v = view();
  ddl_make_ref(v);
  ddl_clear_ref(v);
  EXPECT_EQ(count(v), 1); // a count of 2 survives one release
  ddl_clear_ref(v);
  EXPECT_EQ(ddl_groups_view_count(), before);

  v = view();
  v->dg_obj.do_refcount = 0;
  ddl_clear_ref(v); // a count of 0 frees at once
  EXPECT_EQ(ddl_groups_view_count(), before);

  // A saturated count stays and the view is never freed by references.
  v = view();
  v->dg_obj.do_refcount = 0xFFFF;
  ddl_make_ref(v);
  EXPECT_EQ(count(v), 0xFFFF);
  ddl_clear_ref(v);
  EXPECT_EQ(count(v), 0xFFFF);
  EXPECT_EQ(ddl_groups_view_count(), before + 1);
  ddl_free_if_groups(v);
  EXPECT_EQ(ddl_groups_view_count(), before);

  // destroy gives back the caller's reference of a view.
  v = view();
  EXPECT_EQ(ddl_groups_destroy(nullptr, v), 0);
  EXPECT_EQ(ddl_groups_view_count(), before);
}

TEST_F(Views, FreeingReleasesTheGroupListUpToANullEntry) {
  long before = ddl_groups_view_count();
  ddl_groups_view_t *a = view(), *b = view();
  ddl_groups_view_t *v = view();
  auto *list = static_cast<uint32_t *>(ddl_calloc(nullptr, 4, sizeof(uint32_t)));
  list[0] = dg_word(a);
  list[1] = 0;
  list[2] = dg_word(b);
  v->dg_groups = dg_word(list);
  v->dg_groups_size = 4;
  v->dg_ngroups = 3;
  ddl_clear_ref(v);
  EXPECT_EQ(ddl_groups_view_count(), before + 1); // a went with v, b was not reached
  EXPECT_EQ(count(b), 1);
  ddl_clear_ref(b);
  EXPECT_EQ(ddl_groups_view_count(), before);
}

TEST_F(Views, GroupParentMap) {
  long before = ddl_groups_view_count();
  ddl_object_t x{}, y{};
  x.do_oid = 7;
  y.do_oid = 8;
  ddl_groups_view_t *g1 = view(), *g2 = view();
  groups_gp_add(&x, g1); // not started: ignored
  EXPECT_EQ(groups_gp_get_parent(&x), nullptr);
  groups_gp_init();
  groups_gp_add(&x, g1);
  groups_gp_add(&y, g1);
  EXPECT_EQ(count(g1), 3); // one per record
  EXPECT_EQ(groups_gp_get_parent(&y), g1);
  groups_gp_add(&x, g2); // replaces and releases the first
  EXPECT_EQ(groups_gp_get_parent(&x), g2);
  EXPECT_EQ(count(g1), 2);
  groups_gp_clear();
  EXPECT_EQ(groups_gp_get_parent(&x), nullptr);
  groups_gp_add(&x, g2);
  EXPECT_EQ(count(g2), 1);
  ddl_clear_ref(g1);
  ddl_clear_ref(g2);
  EXPECT_EQ(ddl_groups_view_count(), before);
}

} // namespace
