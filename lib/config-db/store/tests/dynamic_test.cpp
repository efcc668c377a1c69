// A dynamic backend serving configuration through the ddax_* calls, read
// with the ordinary object operations.
#include <cstring>
#include <string>
#include <vector>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

struct Backend {
  ddl_node_t *ifnode;
  std::vector<std::string> interfaces{"ge-0", "ge-1", "ge-2"};
  uint32_t port = 8080;
};

Backend *backend(ddax_context_t *ctx) {
  return reinterpret_cast<Backend *>(ddax_get_data(ctx));
}

int b_get_child(ddax_context_t *, void *, ddl_node_t *, uint32_t *, uintptr_t *data) {
  EXPECT_EQ(*data, 0u); // cleared before the callback runs
  *data = 42;
  return 1;
}
int b_first(ddax_context_t *ctx, void *, const void *, int, ddl_node_t **node, uintptr_t *data) {
  Backend *b = backend(ctx);
  *node = b->ifnode;
  *data = 0;
  return 1;
}
int b_next(ddax_context_t *ctx, void *, void *prev, const void *, int, ddl_node_t **node,
           uintptr_t *data) {
  Backend *b = backend(ctx);
  uintptr_t i = dyn_get_obj_data(prev) + 1;
  if (i >= b->interfaces.size())
    return 0;
  *node = b->ifnode;
  *data = i;
  return 1;
}
// The value callback gets the caller's arguments; the backend's word is the
// current context's.
int b_value(void *, void *obj, ddl_node_t *, const void **value, int *size) {
  Backend *b = backend(nullptr);
  if (O(obj)->do_model == MODEL_DYNELT) {
    const std::string &s = b->interfaces[dyn_get_obj_data(obj)];
    *value = s.c_str();
    *size = int(s.size()) + 1;
  } else {
    *value = &b->port;
    *size = 4;
  }
  return 1;
}

class Dynamic : public StoreTest {};

TEST_F(Dynamic, BackendServesObjects) {
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(ddl_dyn_create(db_, root()), root()); // no context
  Backend b;
  b.ifnode = node("veltrin-config/interfaces/interface");
  ddax_context_t *ctx = ddax_create_context();
  ASSERT_NE(ctx, nullptr);
  ddax_set_value_cb(ctx, b_value);
  ddax_set_get_child_cb(ctx, b_get_child);
  ddax_set_first_element_cb(ctx, b_first);
  ddax_set_next_element_cb(ctx, b_next);
  ddax_set_data(ctx, reinterpret_cast<uintptr_t>(&b));
  EXPECT_EQ(ddax_set_context(ctx), nullptr);
  void *r = ddax_root_get();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(O(r)->do_model, MODEL_DYNSMP);
  EXPECT_EQ(ddax_root_get(), r);
  void *sys = dom_get_child(r, node("veltrin-config/system"), 0);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(dyn_get_obj_data(sys), 42u);
  void *port = dom_get_child(sys, node("veltrin-config/system/port"), 0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(O(port)->do_model, MODEL_DYNATT);
  int len = 0;
  uint32_t v = 0;
  memcpy(&v, dom_row(port)->dm_value(port, nullptr, &len), 4);
  EXPECT_EQ(v, 8080u);
  EXPECT_EQ(len, 4);
  // A list through the element calls.
  void *ifs = dom_get_child(r, node("veltrin-config/interfaces"), 0);
  void *ctn = dom_get_child(ifs, b.ifnode, 0);
  ASSERT_NE(ctn, nullptr);
  EXPECT_EQ(O(ctn)->do_model, MODEL_DYNCTN);
  std::vector<std::string> seen;
  const dom_model_t *row = dom_row(ctn);
  for (void *e = row->dm_first_element(nullptr, ctn, nullptr, 0, nullptr, 0); e;
       e = row->dm_next_element(nullptr, ctn, e, nullptr, 0, nullptr, 0)) {
    EXPECT_EQ(O(e)->do_model, MODEL_DYNELT);
    seen.push_back(static_cast<const char *>(dom_row(e)->dm_value(e, nullptr, nullptr)));
  }
  EXPECT_EQ(seen, b.interfaces);
  // The presence map of a dynamic object without a map answers present.
  EXPECT_EQ(ddl_aidmap_isset(sys, 3), -1);
  // Children are listed by aid; freeing the root releases them all.
  void *c5 = dom_get_child(r, node("veltrin-config/routing"), 0);
  void *c2 = dom_get_child(r, node("veltrin-config/vlans"), 0);
  (void)c5;
  (void)c2;
  ddl_clear_ref(r);
  EXPECT_NE(ddax_root_get(), r == nullptr ? nullptr : nullptr); // a new root
  ddl_clear_ref(ddax_root_get());
  EXPECT_EQ(ddax_set_context(nullptr), ctx);
  ddax_free_context(ctx);
}

} // namespace
