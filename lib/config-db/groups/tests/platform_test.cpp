// Group-name expansion on platforms loaded into the sysctl store, read
// through the platform-identity library this program exports (as the
// daemons that load the configuration library do).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "platform_info.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace {

class Platform : public tavix::testing::RootedTest {
protected:
  void SetUp() override { platform_info_reset_for_test(); }
  void TearDown() override { platform_info_reset_for_test(); }
  void load(const char *name) {
    char err[256] = "";
    std::string path = std::string(GROUPS_PI_FIXTURES) + "/" + name + ".sysctl";
    ASSERT_GE(sysctl_fixture_load(path.c_str(), err, sizeof err), 0) << err;
  }
  static std::string expand(const char *name) {
    char buf[256];
    return ddl_groups_expand_group_name(name, buf, sizeof buf) ? std::string(buf) : "<0>";
  }
};

TEST_F(Platform, TwoRoutingEnginesInSlotOne) {
  load("standalone_two_re");
  ddl_set_routing_engine_number(-1);
  EXPECT_EQ(ddl_get_routing_engine_number(), 1);
  for (const char *n : {"${re0}", "${re}", "${rexyz}"})
    EXPECT_EQ(expand(n), "re1") << n;
  EXPECT_EQ(expand("re0"), "re0");
  EXPECT_EQ(expand("${re0"), "${re0");
  EXPECT_EQ(expand("${lcc}"), "${lcc}"); // not a line-card chassis: copied
  EXPECT_EQ(groups_match_chassis(nullptr, "re1", 0, 1, 1), 1);
  EXPECT_EQ(groups_match_chassis(nullptr, "re0", 0, 1, 1), 0);
}

TEST_F(Platform, LineCardChassis) {
  load("lcc");
  ddl_set_chassis_id(3);
  EXPECT_EQ(ddl_get_chassis_id(), 3);
  EXPECT_EQ(expand("${lcc}"), "lcc2");
  EXPECT_EQ(expand("g-${lcc}-x"), "g-lcc2-x");
  EXPECT_EQ(expand("${sfc}"), "<0>"); // a role this chassis cannot have
}

TEST_F(Platform, SwitchFabricChassis) {
  load("sfc");
  EXPECT_EQ(expand("${sfc}"), "sfc0");
  EXPECT_EQ(expand("${lcc}"), "<0>");
}

TEST_F(Platform, ClusterNodes) {
  load("cluster");
  EXPECT_EQ(expand("${node}"), "node1");
  EXPECT_EQ(expand("${node}-x"), "node1-x");
  // The same model without clustering: the name cannot exist here.
  platform_info_reset_for_test();
  sysctl_store_remove("hw.re.mcluster_context");
  sysctl_store_remove("hw.re.qhost_capabilities_update");
  EXPECT_EQ(expand("${node}"), "<0>");
  EXPECT_EQ(ddl_groups_find_group(nullptr, "${node}", 1), nullptr);
}

} // namespace
