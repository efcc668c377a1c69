// What libdovar reads from a configuration database: [system commit
// synchronize] of a committed configuration (set directly, or inherited from
// an "apply-groups" group), and the changed satellites of [chassis satellite]
// whose configurations are exported after a pulled load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ddl_groups.h"
#include "ddl_schema.h"
#include "dovar_fixture.h"
#include "groups_fixture.h"
#include "path_table.h"
#include "ppool.h"

namespace dovartest {
namespace {

using tavix::testing::GroupsWriter;

// The root mirrors "groups" position for position (as the groups layer
// needs): groups, system, chassis, then the apply lists (in a placeholder
// below a group).
constexpr const char kSchema[] = R"(
package qkernel 0xb85c0935
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/groups/system type=object model=2 flags=config
node veltrin-config/groups/system/commit type=object model=2 flags=config
node veltrin-config/groups/system/commit/synchronize type=toggle flags=config value-size=1 model=1
node veltrin-config/groups/chassis type=object model=2 flags=config
node veltrin-config/groups/holder type=object model=2 flags=config,placeholder
node veltrin-config/groups/holder/apply-groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/holder/apply-groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/groups/holder/apply-groups-except type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/holder/apply-groups-except/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/commit type=object model=2 flags=config
node veltrin-config/system/commit/synchronize type=toggle flags=config value-size=1 model=1
node veltrin-config/chassis type=object model=2 flags=config
node veltrin-config/chassis/satellite type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/chassis/satellite/satellite-name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/apply-groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/apply-groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/apply-groups-except type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/apply-groups-except/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
)";

class DatabaseTest : public PeerTest {
protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped())
      return;
    tavix::testing::write_schema(root_, kSchema);
    holds_ = ppool_holds(nullptr);
    views_ = ddl_groups_view_count();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(ppool_holds(nullptr), holds_) << "pool holds left";
      EXPECT_EQ(ddl_groups_view_count(), views_) << "groups views left alive";
    }
    PeerTest::TearDown();
  }
  // The host's schema, as the management daemon keeps it open.
  void open_schema() {
    ASSERT_EQ(ddl_schema_open(root_.path("/var/run/db/schema.db").c_str(), nullptr, 0), 0);
  }
  long holds_ = 0;
  long views_ = 0;
};

TEST_F(DatabaseTest, SynchronizeOfTheCommittedConfiguration) {
  struct Case {
    const char *name;
    bool direct, by_group;
    int want;
  } cases[] = {
      {"absent", false, false, 0},
      {"set directly", true, false, 1},
      {"through apply-groups", false, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(root_.path("/var/run/db/veltrin.data").c_str());
    {
      GroupsWriter w(root_);
      if (c.by_group) {
        void *g = w.group("sync");
        void *gs = w.gmake(g, "groups/system");
        void *gc = w.gmake(gs, "groups/system/commit");
        w.gset(gc, "groups/system/commit/synchronize", "synchronize");
        w.apply(w.root(), {"sync"});
      }
      void *sys = w.make(w.root(), "system");
      if (c.direct) {
        void *commit = w.make(sys, "system/commit");
        w.set(commit, "system/commit/synchronize", "synchronize");
      }
      w.commit();
    }
    ASSERT_STREQ(path_veltrin_data(), root_.path("/var/run/db/veltrin.data").c_str());
    open_schema();
    // Opened, read and closed by the library.
    EXPECT_EQ(DV(get_system_commit_synchronize)(nullptr), c.want) << messages();
    // The host's own open database.
    int reset = 0;
    void *db = db_open(path_veltrin_data(), &reset, 0, 0, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(DV(get_system_commit_synchronize)(db), c.want) << messages();
    db_close(db);
    ddl_schema_close();
  }
  EXPECT_EQ(messages(), "");
}

TEST_F(DatabaseTest, MissingCommittedConfiguration) {
  open_schema();
  EXPECT_EQ(DV(get_system_commit_synchronize)(nullptr), 0);
  ddl_schema_close();
  EXPECT_NE(messages().find(cat("Could not open '", path_veltrin_data(), "'")), std::string::npos)
      << messages();
}

} // namespace
} // namespace dovartest
