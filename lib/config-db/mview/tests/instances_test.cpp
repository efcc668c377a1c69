// Finding the live ephemeral instances and opening them as a merge view:
// member order (list file, directory newest first, default instance, static
// database), the live-instance test, the daemon-specific file names, the
// analytics instance, the disable file, the static member chosen by the open
// flags, bad list lines and directory entries, and the 17-instance limit.
#include <fcntl.h>
#include <sys/stat.h>

#include <string.h>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ddl_mview.h"
#include "mview_fixture.h"
#include "ppool.h"
#include "schema_client.h"

using namespace tavix::testing;

namespace {

class Instances : public MviewTest {
protected:
  void TearDown() override {
    ddl_set_das_need_analytics_db(0);
    if (schema_open_)
      ddl_schema_close();
    MviewTest::TearDown();
  }
  void open_schema(const char *daemon = "portiqd") {
    ASSERT_EQ(ddl_schema_open(schema().c_str(), nullptr, 0), 0);
    schema_open_ = true;
    das_set_daemon_name(daemon);
  }
  // Member file names of a merge view opened with flags, in member order,
  // and the host name the merged root reads.
  std::vector<std::string> members(int flags, std::string *host = nullptr) {
    void *env = merge_view_open(0, nullptr, flags);
    EXPECT_NE(env, nullptr);
    std::vector<std::string> names;
    if (!env)
      return names;
    dbm_t m[PPOOL_ENV_MAX + 1] = {};
    int n = ppool_get_dbmps(env, m, PPOOL_ENV_MAX);
    for (int i = 0; i < n; i++)
      names.push_back(dbm_filename(m[i]));
    if (host) {
      void *root = ddl_get_das_root_gop();
      void *sys = dom_get_child(root, child_node(nullptr, "system"), 0);
      ddl_make_ref(sys);
      void *hn = sys ? dom_get_child(sys, child_node(child_node(nullptr, "system"), "host-name"), 0)
                     : nullptr;
      *host = value_of(hn);
      ddl_clear_ref(sys);
    }
    EXPECT_EQ(db_header(env)->dh_kind, uint32_t(DB_KIND_MERGE_VIEW));
    merge_view_close(env);
    EXPECT_EQ(ddl_get_das_is_merge_view(), 0);
    return names;
  }
  void set_mtime(const std::string &path, time_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  void static_data() {
    write_db(schema(), committed(), 0, 0, [](Writer &w) {
      void *sys = w.make(w.root(), "system");
      w.set(sys, "host-name", "static");
    });
  }
  bool schema_open_ = false;
};

TEST_F(Instances, MemberOrderAndLiveness) {
  live(listed("a"), "a");
  root_.write_file("/var/run/db/veltrin.eph_b.data", ""); // size 0
  write_db(schema(), listed("c"), DB_KIND_VERSIONED, 0, [](Writer &w) {
    w.make(w.root(), "system"); // never committed: counter 1
  });
  live(listed("tavix-analytics"), "analytics");
  live(in_dir("old"), "old");
  live(in_dir("new"), "new");
  live(in_dir("eq-2"), "eq2");
  live(in_dir("eq-1"), "eq1");
  live(in_dir(".hidden"), "hidden");
  live(in_dir("x.lck.data"), "lck");
  root_.write_file("/var/run/db/eph/junk", "not a database\n");
  live(default_instance(), "default");
  static_data();
  // Opening a database touches its file, so the times are set again before
  // every open.
  auto times = [&] {
    set_mtime(in_dir("old"), 1000, 5);
    set_mtime(in_dir("new"), 2000, 0);
    set_mtime(in_dir("eq-1"), 1500, 7);
    set_mtime(in_dir("eq-2"), 1500, 7);
    set_mtime(in_dir("junk"), 3000, 0);
  };
  // Bad lines: a path outside the stem, an empty name, a line too long for
  // the line buffer (its tail must not count as a name of its own).
  std::string list = "a\nb\nc\n../../../tmp/x\n\n";
  list.append(1500, 'z').append("a\n");
  list += "tavix-analytics\n";
  root_.write_file("/var/etc/ephinst.conf", list);

  open_schema();
  EXPECT_EQ(eph_is_configured(), 1);
  std::string host;
  std::vector<std::string> want = {listed("a"),    in_dir("new"), in_dir("eq-1"),
                                   in_dir("eq-2"), in_dir("old"), default_instance(),
                                   committed()};
  times();
  EXPECT_EQ(members(1, &host), want);
  EXPECT_EQ(host, "a");
  // Flags 3: the committed data file only; 0: no static member.
  times();
  EXPECT_EQ(members(3), want);
  want.pop_back();
  times();
  EXPECT_EQ(members(0), want);

  // The analytics instance takes its place in file order when asked for.
  ddl_set_das_need_analytics_db(1);
  std::vector<std::string> with = members(0);
  ASSERT_GE(with.size(), 2u);
  EXPECT_EQ(with[1], listed("tavix-analytics"));
  ddl_set_das_need_analytics_db(0);

  // An empty disable file leaves the default instance; one with content
  // removes it.
  root_.write_file("/var/etc/disable_def_eph", "");
  times();
  EXPECT_EQ(members(0), want);
  root_.write_file("/var/etc/disable_def_eph", "1");
  want.pop_back();
  times();
  EXPECT_EQ(members(0), want);
}

TEST_F(Instances, VosdNamesWithoutDataSuffix) {
  live(root_.path("/var/run/db/veltrin.eph_a"), "bare");
  live(listed("a"), "suffixed");
  live(root_.path("/var/run/db/veltrin.eph"), "bare default");
  root_.write_file("/var/etc/ephinst.conf", "a\n");
  open_schema("vosd");
  std::string host;
  std::vector<std::string> want = {root_.path("/var/run/db/veltrin.eph_a"),
                                   root_.path("/var/run/db/veltrin.eph")};
  EXPECT_EQ(members(0, &host), want);
  EXPECT_EQ(host, "bare");
  das_set_daemon_name("portiqd");
  EXPECT_EQ(members(0), std::vector<std::string>{listed("a")});
}

TEST_F(Instances, NothingLiveMeansNoMergeView) {
  root_.write_file("/var/etc/ephinst.conf", "missing\n");
  root_.write_file("/var/etc/disable_def_eph", "x");
  live(default_instance(), "disabled");
  root_.write_file("/var/run/db/eph/damaged", std::string(8192, '\x5a'));
  open_schema();
  EXPECT_EQ(eph_is_configured(), 0);
}

TEST_F(Instances, SeventeenInstancesAtMost) {
  std::string list;
  for (int i = 0; i < 18; i++) {
    std::string name = std::string("i").append(std::to_string(i));
    live(listed(name.c_str()), name.c_str());
    list += name + "\n";
  }
  root_.write_file("/var/etc/ephinst.conf", list);
  open_schema();
  tavs_capture_begin();
  std::vector<std::string> got = members(0);
  std::string said = tavs_capture_text();
  tavs_capture_end();
  ASSERT_EQ(got.size(), size_t(MVIEW_MAX_INSTANCES));
  EXPECT_EQ(got.back(), listed("i16"));
  EXPECT_NE(said.find("beyond 17"), std::string::npos) << said;
}

} // namespace
