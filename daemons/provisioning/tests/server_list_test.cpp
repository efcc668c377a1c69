// The server tree and its rotation: the fixed cases of a configured list with
// one redirect, and random trees against a model of the depth-first order.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orbend_server_list.h"

using namespace tavix::orben;

namespace {

class ServerList : public ::testing::Test {
protected:
  void SetUp() override {
    logging_set_capture([](void *, const logging_record_t *) {}, nullptr);
    o_ = orbend_init();
    reset();
  }
  void TearDown() override {
    reset();
    logging_set_capture(nullptr, nullptr);
  }
  void reset() {
    tavix::base::LockGuard guard(o_->mutex);
    orbend_delete_server_list(&o_->server_list);
    orbend_clear_current(o_);
  }
  orbend_server_entry_t *add(orbend_server_list_t *list, const std::string &url, long port = 0,
                             orbend_server_entry_t *parent = nullptr) {
    orbend_server_entry_t *e =
        orbend_allocate_server_entry(url.c_str(), url.size() + 1, ORBEND_ENTRY_SERVER, parent);
    e->port = port;
    if (parent != nullptr)
      parent->kind = ORBEND_ENTRY_REDIRECT;
    orbend_list_append(list, e);
    return e;
  }
  // The next choice as "url:result".
  std::string next() {
    int r = orbend_get_next_server();
    return std::string(o_->curr_url) + ":" + std::to_string(r);
  }
  orbend_t *o_ = nullptr;
};

TEST_F(ServerList, RotationWithRedirect) {
  orbend_server_entry_t *a = add(&o_->server_list, "A");
  add(&o_->server_list, "B");
  EXPECT_EQ(next(), "A:1");
  // A redirected to R1 and R2 (port 8443), which come right after it.
  add(&a->children, "R1", 0, a);
  auto *r2 = add(&a->children, "R2", 8443, a);
  r2->cert = strdup("anchor");
  EXPECT_EQ(next(), "R1:1");
  EXPECT_EQ(std::string(o_->curr_parent_url), "A");
  EXPECT_EQ(next(), "R2:1");
  EXPECT_EQ(o_->curr_port, 8443);
  ASSERT_NE(o_->curr_cert, nullptr);
  EXPECT_STREQ(o_->curr_cert, "anchor");
  EXPECT_EQ(next(), "B:1");
  EXPECT_EQ(a->children.sl_first, nullptr); // the branch was dropped on leaving R2
  EXPECT_EQ(o_->curr_cert, nullptr);
  EXPECT_EQ(next(), "A:2");
  EXPECT_EQ(next(), "B:1");
}

TEST_F(ServerList, LookupsAndEdges) {
  EXPECT_EQ(next(), ":0"); // nothing configured: the current server is cleared
  orbend_server_entry_t *a = add(&o_->server_list, "A");
  add(&a->children, "R", 0, a);
  struct Case {
    const char *url;
    long port;
    const char *parent;
    int found;
  } cases[] = {
      {"A", 0, nullptr, 1}, {"A", 0, "", 1},      {"A", 1, nullptr, 0}, {"A", 0, "X", 0},
      {"R", 0, "A", 1},     {"R", 0, "", 0},      {"", 0, nullptr, 0},  {nullptr, 0, nullptr, 0},
      {"R", 0, "AX", 0},    {"B", 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(null)");
    orbend_server_entry_t *slot = nullptr;
    EXPECT_EQ(orbend_find_server_entry_with_name(c.url, c.port, c.parent, &slot), c.found);
    EXPECT_EQ(slot != nullptr, c.found == 1);
  }
  // A current server that is no longer in the tree: back to the first, result 2.
  std::snprintf(o_->curr_url, sizeof o_->curr_url, "gone");
  EXPECT_EQ(next(), "A:2");

  char url[ORBEND_TEXT_LEN], parent[ORBEND_TEXT_LEN];
  long port = 7;
  EXPECT_EQ(orbend_get_first_server_url(url, parent, &port, sizeof url), 1);
  EXPECT_STREQ(url, "A");
  EXPECT_STREQ(parent, "");
  EXPECT_EQ(port, 0);
}

// A random tree of unique servers; the model is the preorder in which a
// redirecting entry is followed by its children.
struct Node {
  std::string url;
  long port;
  std::vector<Node> kids;
};

void preorder(const std::vector<Node> &nodes, std::vector<std::string> *out) {
  for (const Node &n : nodes) {
    out->push_back(n.url);
    preorder(n.kids, out);
  }
}

TEST_F(ServerList, RandomTreesFollowTheModel) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    reset();
    int serial = 0;
    std::function<std::vector<Node>(int)> make = [&](int depth) {
      std::vector<Node> v;
      int n = static_cast<int>(rng() % (depth == 0 ? 4 : 3)) + (depth == 0 ? 1 : 0);
      for (int i = 0; i < n; ++i) {
        std::string name("s");
        name.append(std::to_string(serial++));
        Node node{name, static_cast<long>(rng() % 2) * 443, {}};
        if (depth < 3 && rng() % 3 == 0)
          node.kids = make(depth + 1);
        v.push_back(std::move(node));
      }
      return v;
    };
    std::vector<Node> tree = make(0);
    std::function<void(orbend_server_list_t *, orbend_server_entry_t *, const std::vector<Node> &)>
        link = [&](orbend_server_list_t *list, orbend_server_entry_t *parent,
                   const std::vector<Node> &nodes) {
          for (const Node &n : nodes) {
            orbend_server_entry_t *e = add(list, n.url, n.port, parent);
            link(&e->children, e, n.kids);
          }
        };
    link(&o_->server_list, nullptr, tree);

    std::vector<std::string> want;
    preorder(tree, &want);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(next(), want[i] + ":1") << "round " << round << " step " << i;
    // Every branch was dropped: the second pass is the configured list only.
    for (size_t i = 0; i < tree.size(); ++i)
      ASSERT_EQ(next(), tree[i].url + (i == 0 ? ":2" : ":1")) << "round " << round;
    ASSERT_EQ(next(), tree[0].url + ":2");
  }
}

} // namespace
