// Protection and summary flags, and traversal drivers.
#include <string>

#include "schema_client.h"
#include "store_fixture.h"
#include "store_internal.h"

using namespace tavix::varnel_test;

namespace {

// The fixture adds nothing to StoreTest, so each test opens its own database with open_db and
// releases every reference it made before it returns.
class Protect : public StoreTest {};

TEST_F(Protect, ProtectedStatementsRefuseChangesWithAWarning) {
  ASSERT_NE(open_db(), nullptr);
  void *acc = make(root(), "veltrin-config/access");
  void *k1 = make(acc, "veltrin-config/access/key", {"alpha-secret"});
  void *k2 = make(acc, "veltrin-config/access/key", {"beta-secret"});
  // Protecting both keys sets DOF_PROTECTED on each of them, and the checks below show that
  // DOF_REMOVING is set on every ancestor up to the root.
  ASSERT_EQ(db_set_protect(db_, k1, 1), 0);
  ASSERT_EQ(db_set_protect(db_, k2, 1), 0);
  EXPECT_TRUE(O(k1)->do_flags & DOF_PROTECTED);
  EXPECT_TRUE(O(acc)->do_flags & DOF_REMOVING);
  EXPECT_TRUE(O(root())->do_flags & DOF_REMOVING);
  // A protected value refuses a change.
  ASSERT_EQ(db_set_attr_name(db_, k1, "scope", "all"), 0);
  void *scope = dom_get_child(k1, node("veltrin-config/access/key/scope"), 0);
  ASSERT_NE(scope, nullptr);
  // With the scope attribute protected, the next change still returns 0. The value is not
  // replaced, and the refusal shows up only as the captured warning text.
  ASSERT_EQ(db_set_protect(db_, scope, 1), 0);
  tavs_capture_begin();
  EXPECT_EQ(db_set_attr_name(db_, k1, "scope", "none"), 0);
  std::string text = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(text.find("[access key /* SECRET-DATA */ scope] is protected, 'access key /* "
                      "SECRET-DATA */ scope' cannot be changed"),
            std::string::npos)
      << text;
  // The warning prints a placeholder in place of the key's identifier, so the identifier itself
  // must not appear anywhere in the captured text.
  EXPECT_EQ(text.find("alpha-secret"), std::string::npos);
  EXPECT_EQ(dom_get_child(k1, node("veltrin-config/access/key/scope"), 0), scope);
  // Deleting under protection is refused too.
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  EXPECT_EQ(db_object_delete(db_, k1, node("veltrin-config/access/key"), 1), 1);
  db_set_object_auth_method(nullptr);
  ASSERT_EQ(db_set_protect(db_, scope, 0), 0);
  // One of two protected siblings unprotected: the parent stays marked.
  ASSERT_EQ(db_set_protect(db_, k1, 0), 0);
  EXPECT_TRUE(O(acc)->do_flags & DOF_REMOVING);
  ASSERT_EQ(db_unprotect_all(db_, root()), 0);
  EXPECT_FALSE(O(acc)->do_flags & DOF_REMOVING);
  EXPECT_FALSE(O(root())->do_flags & DOF_REMOVING);
  EXPECT_EQ(db_set_attr_name(db_, k1, "scope", "all"), 0);
  EXPECT_EQ(db_clear_attr_name(db_, k1, "scope"), 0);
  // Setting an attribute name that the schema does not define returns 1.
  EXPECT_EQ(db_set_attr_name(db_, k1, "nonesuch", "x"), 1);
  db_clear_ref(db_, k1, 1);
  db_clear_ref(db_, k2, 1);
  db_clear_ref(db_, acc, 1);
}

TEST_F(Protect, TraversalDriversCountAndStop) {
  ASSERT_NE(open_db(), nullptr);
  void *vl = make(root(), "veltrin-config/vlans");
  for (const char *id : {"1", "2", "3", "4", "5"})
    db_clear_ref(db_, make(vl, "veltrin-config/vlans/vlan", {id}), 1);
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  // With 2 as the third argument the count is 3 of the five elements; with 0 all five are counted.
  EXPECT_EQ(db_elements_count(db_, ctn, 2, 0), 3);
  EXPECT_EQ(db_elements_count(db_, ctn, 0, 0), 5);
  int n = 0;
  void *ident = nullptr;
  // Each call takes the previous element and fills ident for the element it returns. The loop ends
  // when the call returns nullptr, after five elements.
  for (void *e = db_traverse_container(db_, ctn, nullptr, &ident, 0); e;
       e = db_traverse_container(db_, ctn, e, &ident, 0)) {
    EXPECT_NE(ident, nullptr);
    n++;
  }
  EXPECT_EQ(n, 5);
  // A non-list object is yielded once.
  void *once = db_traverse_container(db_, vl, nullptr, nullptr, 0);
  EXPECT_EQ(once, vl);
  EXPECT_EQ(db_traverse_container(db_, vl, once, nullptr, 0), nullptr);
  int visits = 0;
  EXPECT_EQ(db_traverse_object(
                db_, root(),
                [](void *, void *, void *a) {
                  ++*static_cast<int *>(a);
                  return 1;
                },
                &visits, 0),
            1);
  EXPECT_EQ(visits, 1);
  visits = 0;
  EXPECT_EQ(db_traverse_object(
                db_, vl,
                [](void *, void *, void *a) {
                  ++*static_cast<int *>(a);
                  return 0;
                },
                &visits, 0),
            0);
  EXPECT_EQ(visits, 1 + 1 + 5 * 2); // vlans, the list, five elements with their ids
  EXPECT_EQ(db_is_inactive(ctn), 0);
  db_clear_ref(db_, vl, 1);
}

} // namespace
