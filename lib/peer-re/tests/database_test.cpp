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

namespace tavix::dovar_test {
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
    // Twice: a read gives back no stored reference it did not take.
    EXPECT_EQ(DV(get_system_commit_synchronize)(db), c.want) << messages();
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
} // namespace tavix::dovar_test

namespace tavix::dovar_test {
namespace {

class SatelliteTest : public DatabaseTest {
protected:
  // Writes [chassis satellite] with these members (changed or not) and
  // their exported files, and opens the committed database for the load.
  void *satellites(const std::vector<std::pair<const char *, bool>> &members) {
    {
      GroupsWriter w(root_);
      void *chassis = w.make(w.root(), "chassis");
      for (const auto &[name, changed] : members) {
        void *sat = w.make(chassis, "chassis/satellite", {name});
        if (!changed)
          ddl_object_flags_clear(sat, DOF_CHANGED);
        root_.write_file(cat("/var/db/", name, "/veltrin.conf+"), cat("chassis ", name, ";\n"));
      }
      w.commit();
    }
    open_schema();
    int reset = 0;
    void *db = db_open(path_veltrin_data(), &reset, 0, 0, 0);
    EXPECT_NE(db, nullptr);
    return db;
  }
  void close_db(void *db) {
    db_close(db);
    ddl_schema_close();
  }
  // Loads a configuration on re0 with the satellites of db; the result.
  int load(void *db) {
    root_.write_file("/var/tmp/veltrin.conf", "system { host-name r; }\n");
    void *peer = connect_re0();
    if (peer == nullptr)
      return -1;
    int by_pull = 0;
    int rc = DV(re_load_config)(nullptr, peer, root_.path("/var/tmp/veltrin.conf").c_str(), nullptr,
                                0, 0, db, &by_pull);
    DV(re_close)(0, peer);
    return rc;
  }
  // The satellites the peer was asked to pull, in order of arrival.
  std::vector<std::string> pulled() const {
    std::vector<std::string> out;
    for (const std::string &r : log_lines()) {
      size_t a = r.find("<satellite-name>");
      if (a != std::string::npos)
        out.push_back(r.substr(a + 16, r.find('<', a + 16) - a - 16));
    }
    return out;
  }
};

TEST_F(SatelliteTest, ChangedSatellitesAreExportedTwoAtATime) {
  vosd_host_set_settings(0, 0, 1); // a satellite-device controller
  // Each export's reply comes late, so that the two of a batch overlap.
  start_peer({"pull-satellite-configuration * delay 20000"});
  void *db = satellites({{"sat-a", true}, {"sat-b", true}, {"sat-c", false}, {"sat-d", true}});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(load(db), 0) << messages();
  close_db(db);
  // Each session's end is sent without waiting for an answer: the peer's
  // session children may log it after the load returned.
  ASSERT_TRUE(wait_log("request-end-session", 4));
  std::vector<std::string> got = pulled();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sat-a", "sat-b", "sat-d"}));
  // Each export has a session of its own; the third starts after both of
  // the first two ended, and those two ran at once.
  std::vector<std::string> events;
  for (const std::string &l : log_lines("")) {
    if (l.rfind("HELLO", 0) == 0)
      events.push_back("open");
    else if (l.find("request-end-session") != std::string::npos)
      events.push_back("end");
  }
  // The load's own session, the first batch of two, then the third.
  EXPECT_EQ(events,
            (std::vector<std::string>{"open", "open", "open", "end", "end", "open", "end", "end"}));
  for (const char *sat : {"sat-a", "sat-b", "sat-d"})
    EXPECT_NE(pulled().end(), std::find(pulled().begin(), pulled().end(), sat));
  EXPECT_EQ(messages(), "");
}

TEST_F(SatelliteTest, FailingExportFailsTheLoad) {
  struct Case {
    const char *name;
    std::vector<std::string> scenario;
    bool controller, suppressed;
    int want;
    size_t exports;
  } cases[] = {
      // One of the first batch fails: the third is never started.
      {"refused",
       {"pull-satellite-configuration 1 reply <xnm-error><message>no room</message></xnm-error>"},
       true,
       false,
       1,
       2},
      {"closed", {"pull-satellite-configuration 1 close"}, true, false, 1, 2},
      {"not a controller", {}, false, false, 0, 0},
      {"suppressed by the client", {}, true, true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vosd_host_reset();
    vosd_host_set_settings(0, 0, c.controller ? 1 : 0);
    vosd_host_client()->tc_no_sat_export = c.suppressed ? 1 : 0;
    std::remove(root_.path("/var/run/db/veltrin.data").c_str());
    start_peer(c.scenario);
    void *db = satellites({{"sat-a", true}, {"sat-b", true}, {"sat-c", true}});
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(load(db), c.want) << messages();
    close_db(db);
    EXPECT_EQ(pulled().size(), c.exports);
    if (c.want != 0) {
      EXPECT_NE(messages().find("Satellite config export to sat-"), std::string::npos)
          << messages();
    }
    stop_peer();
  }
}

} // namespace
} // namespace tavix::dovar_test
