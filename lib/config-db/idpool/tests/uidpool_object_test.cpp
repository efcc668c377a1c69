// Names and ids of configuration objects. The objects are stand-ins: this
// program defines the access-layer calls (parent, key identifiers, release)
// and the schema lookups the pool makes, over a small tree of its own, so
// the name rules are checked without a database: identifiers from the root
// down, escaping, object references, keyless containers, failures, and every
// parent taken is given back.
#include "uidpool.h"

#include "ddl_schema.h"
#include "ddl_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct FakeObject {
  uint32_t node_id;
  FakeObject *parent;
  std::vector<std::string> idents; // an empty text cannot be read
};

std::map<uint32_t, ddl_node_t> nodes;
std::map<const ddl_node_t *, ddl_node_t *> refs;
int holds = 0;

ddl_node_t *node(uint32_t id, int nidents, uint16_t type = 0) {
  ddl_node_t &n = nodes[id];
  n = ddl_node_t{};
  n.dn_id = id;
  n.dn_nidents = static_cast<uint8_t>(nidents);
  n.dn_type = type;
  return &n;
}

} // namespace

extern "C" {
uint32_t ddl_object_node_id(const void *object) {
  return static_cast<const FakeObject *>(object)->node_id;
}
ddl_node_t *ddl_node_by_id(uint32_t id) {
  auto it = nodes.find(id);
  return it != nodes.end() ? &it->second : nullptr;
}
ddl_node_t *ddl_node_ref(const ddl_node_t *n) {
  auto it = refs.find(n);
  return it != refs.end() ? it->second : nullptr;
}
void *dax_get_parent(void *obj) {
  FakeObject *p = static_cast<FakeObject *>(obj)->parent;
  if (p != nullptr)
    ++holds;
  return p;
}
int dax_get_stringr_by_ident(void *elt, int n, char *buf, int size) {
  auto *o = static_cast<FakeObject *>(elt);
  if (n < 0 || static_cast<size_t>(n) >= o->idents.size() || o->idents[n].empty())
    return 0;
  std::snprintf(buf, static_cast<size_t>(size), "%s", o->idents[n].c_str());
  return 1;
}
int dax_release_object(void **objp) {
  if (objp != nullptr && *objp != nullptr) {
    --holds;
    *objp = nullptr;
  }
  return 0;
}
}

namespace {

class ObjectNames : public ::testing::Test {
protected:
  ObjectNames() {
    nodes.clear();
    refs.clear();
    holds = 0;
    node(1, 0);              // root
    node(2, 0);              // interfaces: a container without keys
    node(3, 1);              // interface: name
    node(4, 1);              // unit: number
    node(5, 0, TYPE_OBJREF); // a reference to the unit node
    refs[&nodes[5]] = &nodes[4];
    node(6, 0, TYPE_OBJREF); // a reference to nothing: no identifiers
    node(7, 2);              // two keys
    uidpool_init(&pool_);
  }
  ~ObjectNames() override {
    uidpool_destroy(&pool_);
    EXPECT_EQ(holds, 0) << "a parent was not given back";
  }
  std::string name(FakeObject *o, size_t size, int *result) {
    char buf[512];
    *result = uidpool_get_name(nullptr, o, buf, size);
    return buf;
  }

  uidpool_t pool_;
  FakeObject root_{1, nullptr, {}};
  FakeObject interfaces_{2, &root_, {}};
  FakeObject ge_{3, &interfaces_, {"ge-0/0/0"}};
  FakeObject unit_{4, &ge_, {"0"}};
};

TEST_F(ObjectNames, IdentifiersFromTheRootDown) {
  FakeObject ref_unit{5, &ge_, {"7"}};
  FakeObject dangling{6, &ge_, {"ignored"}};
  FakeObject pair{7, &unit_, {"a_b", "c\\d"}};
  FakeObject unreadable{7, &unit_, {"x", ""}};
  struct Case {
    FakeObject *object;
    size_t size;
    int result;
    const char *name;
  } cases[] = {
      {&unit_, 64, 0, "ge-0/0/0_0"},
      {&ge_, 64, 0, "ge-0/0/0"},
      {&interfaces_, 64, 0, ""},
      {&ref_unit, 64, 0, "ge-0/0/0_7"},
      {&dangling, 64, 0, "ge-0/0/0"},
      {&pair, 64, 0, "ge-0/0/0_0_a\\_b_c\\\\d"},
      {&unreadable, 64, 1, "ge-0/0/0_0_x_"}, // what was written before the failure
      {&unit_, 12, 0, "ge-0/0/0_0"},         // ten characters, the last "_" and the NUL
      {&unit_, 11, 1, "ge-0/0/0_0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int r = -1;
    EXPECT_EQ(name(c.object, c.size, &r), c.name);
    EXPECT_EQ(r, c.result);
  }
}

TEST_F(ObjectNames, IdOfAnObject) {
  ASSERT_EQ(uidpool_add_entry(&pool_, "ge-0/0/0_0", 42), 0);
  EXPECT_EQ(uidpool_get_id(&pool_, &unit_), 42u);
  EXPECT_EQ(uidpool_get_id(&pool_, &ge_), UIDPOOL_NO_ID);
  // A name longer than 255 characters has no id.
  FakeObject longer{4, &ge_, {std::string(250, 'u')}};
  ASSERT_EQ(uidpool_add_entry(&pool_, ("ge-0/0/0_" + std::string(246, 'u')).c_str(), 43), 0);
  EXPECT_EQ(uidpool_get_id(&pool_, &longer), UIDPOOL_NO_ID);
  FakeObject fits{4, &ge_, {std::string(246, 'u')}};
  EXPECT_EQ(uidpool_get_id(&pool_, &fits), 43u);
}

} // namespace
