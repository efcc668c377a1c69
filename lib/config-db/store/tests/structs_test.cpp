// Objects handed out as C structures laid out by the schema.
#include <cstring>
#include <string>

#include "store_fixture.h"
#include "store_internal.h"

using namespace tavix::varnel_test;

namespace {

// Field offsets in the comments match what layout() writes onto the nodes; secret and big are both
// pointed at 28, the pad field, which the tests never read.
struct SystemStruct {
  const char *host_name; // 0
  uint32_t port;         // 8
  uint32_t timeout;      // 12
  const char *motd;      // 16
  int32_t level;         // 24
  uint32_t pad;
};
// Must equal the struct size layout() gives the system node, or every offset check fails.
static_assert(sizeof(SystemStruct) == 32);

// The pad keeps label at offset 8, where layout() places it.
struct VlanStruct {
  uint32_t id; // 0
  uint32_t pad;
  const char *label; // 8
};

class Structs : public StoreTest {
protected:
  // Writes the layout straight onto the in-memory schema nodes, so it must run before the test
  // builds any structure; only the two container nodes get a nonzero size.
  void layout() {
    auto set = [&](const char *path, uint16_t size, uint16_t offset) {
      node(path)->dn_struct_size = size;
      node(path)->dn_struct_offset = offset;
    };
    set("veltrin-config/system", sizeof(SystemStruct), 0);
    set("veltrin-config/system/host-name", 0, 0);
    set("veltrin-config/system/port", 0, 8);
    set("veltrin-config/system/timeout", 0, 12);
    set("veltrin-config/system/motd", 0, 16);
    set("veltrin-config/system/level", 0, 24);
    set("veltrin-config/system/secret", 0, 28);
    set("veltrin-config/system/big", 0, 28);
    // Statements without a field in this layout.
    set("veltrin-config/system/master-password", 0, 0xffff);
    set("veltrin-config/system/commit", 0, 0xffff);
    set("veltrin-config/vlans/vlan", sizeof(VlanStruct), 0);
    set("veltrin-config/vlans/vlan/id", 0, 0);
    set("veltrin-config/vlans/vlan/label", 0, 8);
  }
};

TEST_F(Structs, FilledFromValuesAndDefaults) {
  layout();
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  // Both values are set explicitly; timeout and motd are left to come from the schema defaults.
  ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/host-name"), "edge-1", nullptr, 0, 0),
            0);
  ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/port"), "8080", nullptr, 0, 0), 0);
  // The strings are stored after the 32-byte structure: "edge-1" takes 6+1 = 7 bytes and the
  // default "hello" 5+1 = 6, so 32+7+6 = 45.
  EXPECT_EQ(db_struct_size(db_, sys, nullptr, 0), int(sizeof(SystemStruct) + 7 + 6));
  auto *st = static_cast<SystemStruct *>(db_struct(db_, sys, 0));
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->host_name, "edge-1");
  EXPECT_EQ(st->port, 8080u);
  EXPECT_EQ(st->timeout, 30u); // the schema default
  EXPECT_STREQ(st->motd, "hello");
  // Level has neither a value nor a default, so it reads as 0.
  EXPECT_EQ(st->level, 0);
  db_struct_free(db_, sys, st);
  // The port's stored text "8080" plus its terminator: 5 bytes.
  EXPECT_EQ(db_data_size(db_, dom_get_child(sys, node("veltrin-config/system/port"), 0), nullptr),
            5);
  char buf[16];
  EXPECT_EQ(db_data_get(db_, dom_get_child(sys, node("veltrin-config/system/port"), 0), nullptr,
                        buf, sizeof buf),
            0);
  EXPECT_STREQ(buf, "8080");
  // Gives back the reference make returned.
  db_clear_ref(db_, sys, 1);
}

TEST_F(Structs, OneStructurePerElement) {
  layout();
  ASSERT_NE(open_db(), nullptr);
  void *vl = make(root(), "veltrin-config/vlans");
  // Made out of order so the walk's ascending result shows the list's own ordering.
  for (const char *id : {"30", "10", "20"}) {
    void *e = make(vl, "veltrin-config/vlans/vlan", {id});
    ASSERT_EQ(db_attr_set(db_, e, node("veltrin-config/vlans/vlan/label"),
                          (std::string("v") + id).c_str(), nullptr, 0, 0),
              0);
    // The list keeps each element; only the reference from make is released.
    db_clear_ref(db_, e, 1);
  }
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  void *cursor = nullptr;
  std::string seen;
  for (void *st = db_struct_next(db_, ctn, &cursor, nullptr, 0); st;
       st = db_struct_next(db_, ctn, &cursor, st, 0)) {
    auto *v = static_cast<VlanStruct *>(st);
    seen += std::to_string(v->id) + ":" + v->label + " ";
  }
  EXPECT_EQ(seen, "10:v10 20:v20 30:v30 ");
  // The cursor comes back null once the last element has been handed out.
  EXPECT_EQ(cursor, nullptr);
  // A non-container object is its own single element.
  void *once = db_struct_next(db_, vl, &cursor, nullptr, 0);
  ASSERT_NE(once, nullptr);
  EXPECT_EQ(db_struct_next(db_, vl, &cursor, once, 0), nullptr);
  db_clear_ref(db_, vl, 1);
}

} // namespace
