// Name trees: lookup by text, a writable data word, name order, and
// destruction of whatever is left.
#include "name_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

TEST(NameTree, LookupOrderDataAndDestroy) {
  name_tree_t t;
  name_tree_init(&t);
  EXPECT_TRUE(name_tree_is_empty(&t));
  for (const char *n : {"ge-0/0/10", "ge-0/0/1", "ge-0/0/2", "xe-1/0/0", "ge-0/0/1.0"})
    ASSERT_NE(name_tree_add(&t, n, 1), nullptr) << n;
  EXPECT_EQ(name_tree_add(&t, "ge-0/0/2", 0), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(t.nt_count, 5u);

  name_tree_node_t *e = name_tree_lookup(&t, "ge-0/0/2");
  ASSERT_NE(e, nullptr);
  e->nn_data = 0;
  EXPECT_EQ(name_tree_lookup(&t, "ge-0/0/2")->nn_data, 0u);
  EXPECT_EQ(name_tree_lookup(&t, "ge-0/0/"), nullptr);

  std::vector<std::string> order;
  for (name_tree_node_t *n = name_tree_next_node(&t, nullptr); n != nullptr;
       n = name_tree_next_node(&t, n))
    order.emplace_back(n->nn_name);
  EXPECT_EQ(order, (std::vector<std::string>{"ge-0/0/1", "ge-0/0/1.0", "ge-0/0/10", "ge-0/0/2",
                                             "xe-1/0/0"}));

  // The deletion walk callers use: take the first entry, delete it by name.
  name_tree_node_t *first = name_tree_next_node(&t, nullptr);
  ASSERT_EQ(name_tree_delete(&t, first->nn_name), 0);
  EXPECT_EQ(name_tree_delete(&t, "ge-0/0/1"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(t.nt_count, 4u);
  EXPECT_EQ(name_tree_add(&t, std::string(NAME_TREE_MAX + 1, 'x').c_str(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_NE(name_tree_add(&t, std::string(NAME_TREE_MAX, 'x').c_str(), 0), nullptr);

  name_tree_destroy(&t); // frees the rest; the sanitizer checks for leaks
  EXPECT_TRUE(name_tree_is_empty(&t));
  EXPECT_EQ(name_tree_next_node(&t, nullptr), nullptr);
}

} // namespace
