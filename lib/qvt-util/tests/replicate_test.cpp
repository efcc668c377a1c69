// File replication: which engine acts and towards which host, over platform
// fixtures in the sysctl store (a standalone chassis with two engines, a
// cluster, a router-family multichassis virtual chassis, the attribute-driven
// model), with the command-line stand-in playing rcp and rsh. Time limits run
// through the time seam, scaled by 0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "platform_info.h"
#include "cli_standin_fixture.h"
#include "replicate.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace {

namespace tt = tavix::testing;
using tavix::testing::LogCapture;
using Words = std::vector<std::string>;

const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.1", 1) == 0; }();

class Replicate : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    platform_info_reset_for_test();
    tt::install_standin(root_, "/bin/rcp");
    tt::install_standin(root_, "/usr/bin/rsh");
    root_.write_file("/var/db/leases", "lease\n");
    root_.write_file("/var/db/a b'c", "x\n");
  }
  void TearDown() override { platform_info_reset_for_test(); }

  void load(const char *name) {
    char err[256] = "";
    std::string path = std::string(PI_FIXTURES) + "/" + name + ".sysctl";
    ASSERT_GE(sysctl_fixture_load(path.c_str(), err, sizeof err), 0) << err;
    platform_info_reset_for_test();
  }
  static void set_int(const char *name, int32_t v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0) << name;
    platform_info_reset_for_test();
  }
  // A cluster capability record: group 3, this node's chassis id.
  static void cluster_caps(int local_chassis_id) {
    nmchassis_caps_t caps{};
    caps.nc_group = NMCHASSIS_GROUP_CLUSTER;
    caps.nc_local_chassis_id = local_chassis_id;
    caps.nc_max_chassis = 2;
    ASSERT_EQ(sysctl_store_set("hw.re.qhost_capabilities_update", SYSCTL_KIND_OPAQUE, &caps,
                               sizeof caps, 0),
              0);
    platform_info_reset_for_test();
  }
  Words argv_of(const char *program, size_t n) {
    auto calls = tt::wait_standin_calls(root_, program, n);
    if (calls.size() < n)
      return {"<no call " + std::to_string(n) + ">"};
    return calls[n - 1].argv;
  }
  size_t calls(const char *program) { return tt::standin_calls(root_, program).size(); }
  std::string at(const char *sys_path) { return root_.path(sys_path); }
};

TEST_F(Replicate, OtherEngineAbsentPresentAlive) {
  load("standalone_two_re");
  // Absent: nothing starts; the copy reports absence through errno.
  set_int("hw.ore.present", 0);
  EXPECT_EQ(replicate_delete_ore("/var/db/leases"), 0);
  EXPECT_EQ(replicate_push_ore_bg("/var/db/leases", 41), 0);
  EXPECT_EQ(replicate_pull_ore("/var/db/leases", 1, 0, 41), 0);
  EXPECT_EQ(replicate_lease_file("/var/db/leases"), 0);
  errno = 0;
  EXPECT_EQ(replicate_push_ore("/var/db/leases", 1, 0, 0, 0), 1);
  EXPECT_EQ(errno, REPLICATE_ERRNO_ABSENT);
  // Present but not alive.
  set_int("hw.ore.present", 1);
  set_int("hw.ore.alive", 0);
  EXPECT_EQ(replicate_push_ore_bg("/var/db/leases", 41), REPLICATE_ORE_DEAD);
  errno = 0;
  EXPECT_EQ(replicate_push_ore("/var/db/leases", 1, 0, 1, 0), 1);
  EXPECT_EQ(errno, REPLICATE_ERRNO_ABSENT);
  EXPECT_EQ(calls("rcp"), 0u);
  EXPECT_EQ(calls("rsh"), 0u);
  // A push of a file that is not there.
  EXPECT_EQ(replicate_push_ore("/var/db/none", 1, 0, 0, 0), 1);
  EXPECT_EQ(replicate_lease_file("/var/db/none"), REPLICATE_NO_FILE);
  // Not alive, but not required to be: the copy runs.
  EXPECT_EQ(replicate_push_ore("/var/db/leases", 1, 0, 0, 0), 0);
  EXPECT_EQ(argv_of("rcp", 1),
            (Words{"rcp", "-l", "-T", at("/var/db/leases"), "re0:/var/db/leases"}));
  // Alive: the detached push.
  set_int("hw.ore.alive", 1);
  EXPECT_EQ(replicate_push_ore_bg("/var/db/leases", 41), 0);
  EXPECT_EQ(argv_of("rcp", 2), (Words{"rcp", "-T", at("/var/db/leases"), "re0:/var/db/leases"}));
  // A backup engine does not push, it pulls.
  set_int("hw.re.mastership", 0);
  EXPECT_EQ(replicate_push_ore_bg("/var/db/leases", 41), 0);
  EXPECT_EQ(replicate_pull_ore("/var/db/leases", 1, 0, 41), 0);
  EXPECT_EQ(argv_of("rcp", 3),
            (Words{"rcp", "-l", "-T", "re0:/var/db/leases", at("/var/db/leases")}));
  EXPECT_EQ(replicate_pull_dir_ore("/var/db/sub/", 0, 0), 0);
  EXPECT_EQ(argv_of("rcp", 4), (Words{"rcp", "-r", "-T", "re0:/var/db/sub/", at("/var/db/sub/")}));
  EXPECT_EQ(replicate_pull_into_dir_ore("/var/db/f", 1, 0, 41), 0);
  EXPECT_EQ(argv_of("rcp", 5), (Words{"rcp", "-l", "-T", "re0:/var/db/f", at("/var/db/")}));
  EXPECT_EQ(calls("rcp"), 5u);
}

TEST_F(Replicate, ArgumentsByModeChassisAndSelector) {
  // Time limits here are long enough for a loaded machine: only whether one
  // is given matters to the arguments.
  struct Case {
    const char *fixture;
    int mode, selector, recursive, time_limit, force_l;
    Words want;
  } cases[] = {
      {"standalone_two_re", 41, 0, 0, 0, 0, {"rcp", "-l", "-T", "s", "h:d"}},
      {"standalone_two_re", 2, 1, 0, 0, 0, {"rcp", "-l", "-Ji", "s", "h:d"}},
      {"standalone_two_re", 7, 0, 1, 0, 0, {"rcp", "-l", "-r", "-T", "s", "h:d"}},
      {"standalone_two_re", 41, 0, 0, 600, 0, {"rcp", "-T", "s", "h:d"}},
      {"standalone_two_re", 41, 0, 0, 600, 1, {"rcp", "-l", "-T", "s", "h:d"}},
      {"model169", 41, 0, 0, 0, 0, {"rcp", "-l", "-Ji", "s", "h:d"}},
      {"mcvc_qora", 2, 0, 0, 0, 0, {"rcp", "-l", "-JU", "__veltrin_private1__", "s", "h:d"}},
      {"mcvc_qora", 2, 1, 0, 0, 0, {"rcp", "-l", "-JU", "__veltrin_private3__", "s", "h:d"}},
      {"mcvc_qora", 41, 1, 0, 0, 0, {"rcp", "-l", "-T", "s", "h:d"}},
  };
  size_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " mode " << c.mode << " sel " << c.selector);
    load(c.fixture);
    EXPECT_EQ(
        replicate_rcp("s", "h:d", c.recursive, c.time_limit, c.force_l, 0, c.mode, c.selector, 1),
        0);
    EXPECT_EQ(argv_of("rcp", ++n), c.want);
  }
  // The selector from the paths, on the router-family virtual chassis.
  struct Select {
    const char *src, *dst, *instance;
  } selects[] = {{"/l", "sc-master:/r", "__veltrin_private1__"},
                 {"/l", "re1:/r", "__veltrin_private3__"},
                 {"re0:/r", "/l", "__veltrin_private3__"},
                 {"sc-backup:/r", "/l", "__veltrin_private1__"}};
  for (const Select &s : selects) {
    SCOPED_TRACE(testing::Message() << s.src << " -> " << s.dst);
    EXPECT_EQ(replicate_rcp_select(s.src, s.dst, 0, 0, 0, 0, 2), 0);
    EXPECT_EQ(argv_of("rcp", ++n), (Words{"rcp", "-l", "-JU", s.instance, s.src, s.dst}));
  }
  // The shell program: its option by mode, the command split at blanks.
  struct Rsh {
    const char *fixture;
    int mode;
    Words want;
  } rshs[] = {
      {"standalone_two_re", 41, {"rsh", "-t", "30", "-T", "h", "ls", "-l", "/x", "z"}},
      {"model169", 41, {"rsh", "-t", "30", "-Ji", "h", "ls", "-l", "/x", "z"}},
      {"standalone_two_re", 2, {"rsh", "-t", "30", "-Ji", "h", "ls", "-l", "/x", "z"}},
      {"standalone_two_re", 9, {"rsh", "-t", "30", "h", "ls", "-l", "/x", "z"}},
  };
  n = 0;
  for (const Rsh &r : rshs) {
    SCOPED_TRACE(testing::Message() << r.fixture << " mode " << r.mode);
    load(r.fixture);
    EXPECT_EQ(replicate_rsh("h", " ls -l\t /x  z ", r.mode), 0);
    EXPECT_EQ(argv_of("rsh", ++n), r.want);
  }
  // At most 127 words reach the shell program.
  std::string many;
  for (int i = 0; i < 200; ++i)
    many.append("w ");
  EXPECT_EQ(replicate_rsh("h", many.c_str(), 9), 0);
  EXPECT_EQ(argv_of("rsh", ++n).size(), 127u);
}

TEST_F(Replicate, FileNamesReachTheRemoteShellAsOneQuotedWord) {
  load("standalone_two_re");
  EXPECT_EQ(replicate_delete_ore("/var/db/a b'c"), 0);
  EXPECT_EQ(argv_of("rsh", 1),
            (Words{"rsh", "-t", "30", "-T", "re0", "rm", "'/var/db/a b'\\''c'"}));
  EXPECT_EQ(replicate_delete_ore("/var/db/missing"), 0); // nothing to delete
  EXPECT_EQ(replicate_push_ore("/var/db/a b'c", 1, 0, 1, 0), 0);
  EXPECT_EQ(argv_of("rcp", 1),
            (Words{"rcp", "-l", "-T", at("/var/db/a b'c"), "re0:/var/db/a b'c"}));
}

TEST_F(Replicate, HangingCopyIsKilledAtItsLimit) {
  load("standalone_two_re");
  tt::standin_scenario(root_, "rcp", "match *\nhang\n");
  // A handler and a blocked SIGALRM of the caller's own, to be given back.
  struct sigaction mine {
  }, before{};
  mine.sa_handler = [](int) {};
  sigaction(SIGALRM, &mine, &before);
  sigset_t alarm_set, old_mask, now;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask);
  auto start = std::chrono::steady_clock::now();
  // 20 s scaled by 0.1: long enough for the stand-in to start and record its
  // call on a loaded machine before the limit kills it.
  EXPECT_EQ(replicate_rcp("/l", "re0:/r", 0, 20, 0, 0, 41, 0, 0), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1950));
  EXPECT_LT(took, std::chrono::seconds(10));
  auto rec = tt::standin_calls(root_, "rcp");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(kill(rec[0].pid, 0), 0); // killed and reaped
  struct sigaction after {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGALRM));
  itimerval timer{};
  getitimer(ITIMER_REAL, &timer);
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGALRM, &before, nullptr);
}

TEST_F(Replicate, FailedCopyLogsItsLineAndOutput) {
  load("standalone_two_re");
  tt::standin_scenario(root_, "rcp", "match *\nout rcp: /r: No such file or directory\nstatus 1\n");
  LogCapture cap;
  EXPECT_EQ(replicate_rcp_default("/l", "re0:/r", 0, 0, 0, 0), 1);
  auto ev = cap.with_tag("LIBQVT_REPLICATE_RCP_ERROR");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      ev[0].message,
      "LIBQVT_REPLICATE_RCP_ERROR: rcp -l -T /l re0:/r : rcp: /r: No such file or directory\n");
  EXPECT_EQ(ev[0].fields, (Words{"operation", "operational-status"}));
  EXPECT_EQ(ev[0].priority & 7, 6);
  // Logging off: the same failure, no event.
  cap.clear();
  EXPECT_EQ(replicate_rcp("/l", "re0:/r", 0, 0, 0, 0, 41, 0, 0), 1);
  EXPECT_TRUE(cap.with_tag("LIBQVT_REPLICATE_RCP_ERROR").empty());
  // No copy program at all: the forked child fails, the caller gets 1.
  unlink(root_.path("/bin/rcp").c_str());
  EXPECT_EQ(replicate_rcp("/l", "re0:/r", 0, 0, 0, 0, 41, 0, 1), 1);
  EXPECT_STREQ(errmsg_tavix_replicate_file_tags[0].et_tag, "LIBQVT_REPLICATE_RCP_EXEC_FAILED");
  EXPECT_STREQ(errmsg_tavix_replicate_file_tags[1].et_fields[1], "operational-status");
  EXPECT_EQ(errmsg_tavix_replicate_file_tags[3].et_tag, nullptr);
}

// A copy whose output is larger than a pipe holds (1 MiB) is read while it
// runs: it ends on its own, well within its limit, with its status, and a
// failure logs the start of its output.
TEST_F(Replicate, LargeOutputIsReadWhileTheCopyRuns) {
  load("standalone_two_re");
  std::string line(63, 'x');
  struct Case {
    int status;
    int want;
  } cases[] = {{0, 0}, {1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    std::string rules = "match *\nout first line\n";
    for (int i = 0; i < 16 * 1024; ++i)
      rules.append("out ").append(line).append("\n");
    rules.append("status ").append(std::to_string(c.status)).append("\n");
    tt::standin_scenario(root_, "rcp", rules);
    LogCapture cap;
    auto start = std::chrono::steady_clock::now();
    // 300 s scaled by 0.1: a copy stalled on its pipe would be killed at 30 s.
    EXPECT_EQ(replicate_rcp("/l", "re0:/r", 0, 300, 0, 0, 41, 0, 1), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    auto ev = cap.with_tag("LIBQVT_REPLICATE_RCP_ERROR");
    if (c.want == 0) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].message.find("re0:/r : first line\n" + line), std::string::npos)
        << ev[0].message.substr(0, 200);
  }
  EXPECT_EQ(calls("rcp"), 2u);
}

TEST_F(Replicate, ClusterPeers) {
  load("cluster");
  struct Case {
    int local_chassis_id;
    const char *peer;
  } cases[] = {{2, "node0"}, {1, "node1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.local_chassis_id);
    cluster_caps(c.local_chassis_id);
    ASSERT_TRUE(nmchassis_cluster_is_enabled());
    EXPECT_STREQ(replicate_peer_host(), c.peer);
  }
  // The cluster's protocol master (the fixture's node) pushes to its peer.
  ASSERT_EQ(mcontrol_get_protocol_mode(), 1);
  EXPECT_EQ(replicate_push_peer("/var/db/leases", 1, 0, 0, 0), 0);
  EXPECT_EQ(argv_of("rcp", 1),
            (Words{"rcp", "-l", "-T", at("/var/db/leases"), "node1:/var/db/leases"}));
  EXPECT_EQ(replicate_pull_peer("/var/db/leases", 1, 0, 41), 0); // the master does not pull
  EXPECT_EQ(calls("rcp"), 1u);
}

TEST_F(Replicate, LeaseFileCopiesThenCleansUp) {
  load("standalone_two_re");
  EXPECT_EQ(replicate_lease_file("/var/db/leases"), 0);
  EXPECT_EQ(argv_of("rcp", 1), (Words{"rcp", "-T", at("/var/db/leases"), "re0:/var/db/leases"}));
  EXPECT_EQ(argv_of("rsh", 1), (Words{"rsh", "-t", "30", "-T", "re0",
                                      "/usr/sbin/cleanup_lease_entries", "'/var/db/leases'"}));
  // A copy that fails: no clean-up.
  tt::standin_scenario(root_, "rcp", "match *\nstatus 1\n");
  EXPECT_EQ(replicate_lease_file("/var/db/leases"), 1);
  tt::wait_standin_calls(root_, "rcp", 2);
  EXPECT_EQ(calls("rsh"), 1u);
  // A guest network function's master, no presence checks.
  tt::standin_scenario(root_, "rcp", "");
  EXPECT_EQ(replicate_copy_gnf("/var/db/leases", "/var/db/l2", 0, 1, 0, 0, 3), 0);
  EXPECT_EQ(argv_of("rcp", 3),
            (Words{"rcp", "-l", "-T", at("/var/db/leases"), "gnf3-master:/var/db/l2"}));
}

} // namespace
