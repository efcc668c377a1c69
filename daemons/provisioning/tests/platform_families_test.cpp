// The SARVO, zelo72xx and tulka hook sets and the choice between them: the
// command-line program and the management daemon are shell stand-ins that
// record their arguments; the name server and the set-up script are the
// command-line stand-in under their names. Sleeps run through the time seam,
// scaled down.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <libxml/parser.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_apply.h"
#include "orbend_platform.h"
#include "platform_info.h"
#include "pvidb.h"
#include "cli_standin_fixture.h"
#include "sysctl_store.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;
namespace tt = tavix::testing;

const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.001", 1) == 0; }();

class Families : public OrbenRoot {
protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    OrbenRoot::SetUp();
    root_.mkdirs("/bin");
    ASSERT_EQ(symlink("/bin/sh", root_.path("/bin/sh").c_str()), 0);
    tt::install_standin_script(root_, "/etc/orben/orbend_setup.sh");
    hooks_.p_data = o_->hooks.p_data;
    orbend_platform_tavix_set_hooks(&hooks_);
  }
  void TearDown() override {
    // The platform data back to the defaults for the other tests.
    hooks_.p_data = o_->hooks.p_data;
    orbend_platform_tavix_set_hooks(&hooks_);
    OrbenRoot::TearDown();
  }
  // A shell stand-in that records the arguments of every call, then runs
  // body.
  void fake_program(const char *sys_path, const std::string &body) {
    OrbenRoot::fake_program(sys_path, body, ArgsLog::kEveryCall);
  }
  // Shell text that counts the stand-in's calls in the file "$0.<name>" and
  // leaves the count in $n, with shell built-ins only (each program started
  // costs time).
  static std::string counter(const std::string &name) {
    std::string f = "\"$0." + name + "\"";
    return "n=0; [ -f " + f + " ] && read n < " + f + "; n=$((n+1)); echo $n > " + f + "\n";
  }
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
      ++n;
    return n;
  }
  orbend_platform_hooks_t hooks_{};
};

// ---- platform selection ------------------------------------------------------

class Selection : public Families {
protected:
  void TearDown() override {
    // Back to the default set for the other tests of this program.
    std::free(o_->hooks.p_data);
    platform_info_reset_for_test();
    sysctl_store_remove("hw.product.model");
    sysctl_store_remove("hw.product.pvi_model");
    orbend_platform_data_alloc();
    platform_info_reset_for_test();
    Families::TearDown();
  }
  // Chooses the platform again for a model name and "hw.product.pvi_model".
  void select(const char *model, const char *pvi_model) {
    platform_info_reset_for_test();
    ASSERT_EQ(
        sysctl_store_set("hw.product.model", SYSCTL_KIND_STRING, model, std::strlen(model) + 1, 0),
        0);
    ASSERT_EQ(sysctl_store_set("hw.product.pvi_model", SYSCTL_KIND_STRING, pvi_model,
                               std::strlen(pvi_model) + 1, 0),
              0);
    std::free(o_->hooks.p_data);
    orbend_platform_data_alloc();
  }
  std::string install_text() {
    char cmd[ORBEND_TEXT_LEN];
    o_->hooks.install_image_cmd(cmd, sizeof cmd, "i.tgz", 0);
    return cmd;
  }
};

TEST_F(Selection, ByModelAndPviModel) {
  // The attribute-driven platform's attributes: web support and operator
  // edition on, auto image upgrade off, the persistent directory of the root.
  int32_t on = 1, off = 0;
  ASSERT_EQ(pvidb_set_value("orbend.aiu_supported", SYSCTL_KIND_INT, &off, sizeof off), 0);
  ASSERT_EQ(pvidb_set_value("orbend.vistane_supported", SYSCTL_KIND_INT, &on, sizeof on), 0);
  ASSERT_EQ(pvidb_set_value("orbend.is_nrvn", SYSCTL_KIND_INT, &on, sizeof on), 0);
  ASSERT_EQ(pvidb_set_value("orbend.orb_led_supported", SYSCTL_KIND_INT, &off, sizeof off), 0);
  for (const char *p : {"orbend.persistent_dir", "orbend.image_dir"})
    ASSERT_EQ(pvidb_set_value(p, SYSCTL_KIND_STRING, "/var/tmp/orben/", 16), 0);
  const std::string sarvo = "/usr/sbin/cli -c \"request vmhost software add /var/tmp/orben/i.tgz\"";
  const std::string zelo =
      "/usr/sbin/cli -c \"request system software add /var/tmp/orben/i.tgz unlink no-copy\"";
  const std::string plain = "/usr/sbin/cli -c \"request system software add /var/tmp/orben/i.tgz\"";
  struct Case {
    const char *pvi_model;
    const std::string &install;
    bool mounts;
    uint8_t aiu;
  } cases[] = {
      {"sarvo3-xyz", sarvo, true, 0},      {"SARVO3", sarvo, true, 0},
      {"zelo7240-48t", zelo, true, 1},     {"ZELO7240", zelo, true, 1},
      {"zelo6120-24p", zelo, true, 1},     {"ZELO6120", plain, false, 0},
      {"something-else", plain, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pvi_model);
    unlink(root_.path("/var/log/stand-in/orbend_setup.sh.log").c_str());
    select("zev", c.pvi_model);
    EXPECT_EQ(install_text(), c.install);
    orbend_platform_data_t *d = o_->hooks.p_data;
    EXPECT_EQ(d->aiu_supported, c.aiu);
    EXPECT_EQ(d->vistane_supported, 1);
    EXPECT_EQ(d->is_nrvn, 1);
    auto calls = tt::standin_calls(root_, "orbend_setup.sh");
    if (!c.mounts) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    // The script at "/etc/orben/orbend_setup.sh" hands its words to the
    // stand-in's link of that name.
    std::vector<std::string> want = {root_.path("/var/lib/stand-in/orbend_setup.sh"), "mount",
                                     root_.path("/var/tmp/orben/")};
    EXPECT_EQ(calls[0].argv, want);
  }
}

TEST_F(Selection, TulkaModelsNeverReadThePlatformStore) {
  // Attributes that would turn web support off and auto image upgrade on.
  int32_t on = 1, off = 0;
  ASSERT_EQ(pvidb_set_value("orbend.aiu_supported", SYSCTL_KIND_INT, &on, sizeof on), 0);
  ASSERT_EQ(pvidb_set_value("orbend.vistane_supported", SYSCTL_KIND_INT, &off, sizeof off), 0);
  ASSERT_EQ(pvidb_set_value("orbend.persistent_dir", SYSCTL_KIND_STRING, "/pvi/", 6), 0);
  for (const char *model : {"qtr2150", "qtr2360"}) {
    SCOPED_TRACE(model);
    select(model, "sarvo");
    orbend_platform_data_t *d = o_->hooks.p_data;
    EXPECT_STREQ(d->run_dir, "/jail/var/run/");
    EXPECT_EQ(d->vistane_supported, 1);
    EXPECT_EQ(d->aiu_supported, 0);
    EXPECT_STREQ(d->persistent_dir, "/var/tmp/orben/");
    EXPECT_EQ(install_text(), "/usr/sbin/cli -c \"request system software add /var/tmp/i.tgz\"");
    EXPECT_EQ(o_->hooks.setup_op_userscript(1), 1);
  }
  EXPECT_TRUE(tt::standin_calls(root_, "orbend_setup.sh").empty());
}

TEST_F(Selection, PlatformStoreErrorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is known of the attributes: the first read fails with ENOENT.
  EXPECT_EXIT(
      {
        logging_set_mode(LOGGING_MODE_STDERR);
        select("zev", "sarvo");
      },
      testing::ExitedWithCode(255),
      "orbend_platform_zev_data_init: support orb_led:0 vistane:0 nrvn:0");
}

// ---- SARVO -------------------------------------------------------------------

class Sarvo : public Families {
protected:
  void SetUp() override {
    Families::SetUp();
    orbend_platform_sarvo_set_hooks(&hooks_);
    fake_program("/usr/sbin/vosd", "echo commit-success");
    fake_program("/usr/sbin/cli", "echo 'commit complete'");
    tt::install_standin(root_, "/usr/sbin/named");
    tt::standin_scenario(root_, "named", "match *\nuntil-signal\n");
  }
  void TearDown() override {
    hooks_.setup_user_access(0); // never leave a name server behind
    // The routing socket a test opened belongs to its root: the next test
    // opens its own.
    orbend_gencfg_reset_for_test();
    o_->hooks.p_data->led_supported = 0;
    Families::TearDown();
  }
  static bool alive(int pid) { return kill(pid, 0) == 0; }
};

TEST_F(Sarvo, EntriesByNode) {
  struct Case {
    const char *xml;
    int result;
    const char *target; // nullptr: no entry
  } cases[] = {
      {"<configuration><system/></configuration>", 1, "Local"},
      {"<vnf vnf-name=\" herb eo3\n\"><c/></vnf>", 1, "Local"},
      {"<vnf vnf-name=\"qdm\"><c/></vnf>", 1, "qdm"},
      {"<vnf vnf-name=\"ipsec-nm\"><c/></vnf>", 1, "ipsec-nm"},
      {"<ipsec-nm><c/></ipsec-nm>", 1, "ipsec-nm"},
      {"<vnf vnf-name=\"other-guest\"><c/></vnf>", 0, nullptr},
      {"<vnf><c/></vnf>", 0, nullptr},
      {"<vnf vnf-name=\"  \"><c/></vnf>", 0, nullptr},
  };
  LogCapture cap;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    xmlDoc *doc = xmlReadMemory(c.xml, static_cast<int>(std::strlen(c.xml)), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    orbend_vnf_entry_t *list = nullptr, **tail = &list;
    EXPECT_EQ(hooks_.create_conf_entry(xmlDocGetRootElement(doc), "<c/>", &tail), c.result);
    xmlFreeDoc(doc);
    if (c.target == nullptr) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    own(list);
    EXPECT_STREQ(list->name, c.target);
    EXPECT_STREQ(list->conf_op, "merge");
    EXPECT_EQ(tail, &list->next);
  }
  EXPECT_TRUE(cap.contains("Invalid/no vnf-name received in the config XML"));
  EXPECT_TRUE(cap.contains("NO vnf-name in the config XML"));
}

TEST_F(Sarvo, ApplyByTarget) {
  auto entry = [&](const char *name) {
    return own(orbend_create_vnf_conf_entry("<configuration/>", name, "merge"));
  };
  // qdm is left alone: nothing runs.
  EXPECT_EQ(hooks_.apply_config(entry("qdm")), 1);
  EXPECT_EQ(args("/usr/sbin/cli"), "");
  // The device itself commits through the op script.
  EXPECT_EQ(hooks_.apply_config(entry("Local")), 1);
  EXPECT_NE(args("/usr/sbin/cli").find("orbend_commit.kivo"), std::string::npos);
  // Any other guest gets a load of its own.
  fake_program("/usr/sbin/cli", "echo '<ok/>'");
  EXPECT_EQ(hooks_.apply_config(entry("ipsec-nm")), 1);
  EXPECT_NE(args("/usr/sbin/cli").find("xml merge ipsec-nm | display xml"), std::string::npos);
  fake_program("/usr/sbin/cli", "echo '<rpc-error/>'");
  EXPECT_EQ(hooks_.apply_config(entry("ipsec-nm")), 0);
}

TEST_F(Sarvo, UserAccessStartsOneNameServerAndReapsIt) {
  LogCapture cap;
  EXPECT_EQ(hooks_.setup_user_access(1), 1);
  EXPECT_EQ(hooks_.setup_user_access(1), 1); // already configured: nothing more
  auto calls = tt::wait_standin_calls(root_, "named", 1);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> want = {"/usr/sbin/named", "-c",
                                   root_.path("/etc/orben/orbend_named.conf")};
  EXPECT_EQ(calls[0].argv, want);
  int pid = calls[0].pid;
  EXPECT_TRUE(alive(pid));
  std::string commits = args("/usr/sbin/vosd");
  EXPECT_EQ(count(commits, "orbend_dhcp_server_cfg_sarvo3.xml"), 1u);
  EXPECT_EQ(count(commits, "orbend_web_mgmt_cfg.xml"), 1u);
  EXPECT_TRUE(cap.contains("DHCP Server successfully configured"));
  EXPECT_TRUE(cap.contains("Web-management successfully configured"));

  // Removal: SIGTERM to that child alone, which is reaped.
  fake_program("/usr/sbin/vosd", "echo commit-success");
  fake_program("/usr/sbin/cli", "");
  EXPECT_EQ(hooks_.setup_user_access(0), 1);
  EXPECT_FALSE(alive(pid)); // not even a zombie: reaped
  // SIGTERM is what it got, unless the (scaled) grace ran out before the
  // name server was scheduled again and SIGKILL ended it first.
  calls = tt::standin_calls(root_, "named");
  ASSERT_GE(calls.size(), 1u);
  if (calls.size() > 1) {
    EXPECT_EQ(calls[1].signal, SIGTERM);
  }
  EXPECT_EQ(args("/usr/sbin/cli"), "-c\nclear dhcp server binding all\n--\n");
  commits = args("/usr/sbin/vosd");
  EXPECT_NE(commits.find("orbend_dhcp_cleanup_cfg.xml"), std::string::npos);
  EXPECT_NE(commits.find("orbend_web_mgmt_cfg_cleanup.xml"), std::string::npos);
  EXPECT_TRUE(cap.contains("ORBEND Child process succesfully closed!"));
  EXPECT_TRUE(cap.contains("Web-management Configuration deleted"));

  // Set up again after a removal: a new name server.
  EXPECT_EQ(hooks_.setup_user_access(1), 1);
  EXPECT_EQ(tt::wait_standin_calls(root_, "named", calls.size() + 1).size(), calls.size() + 1);
}

TEST_F(Sarvo, NameServerIgnoringTermIsKilledAfterTheGrace) {
  tt::standin_scenario(root_, "named", "match *\nignore-term\n");
  EXPECT_EQ(hooks_.setup_user_access(2), 1);
  auto calls = tt::wait_standin_calls(root_, "named", 1);
  ASSERT_EQ(calls.size(), 1u);
  int pid = calls[0].pid;
  EXPECT_EQ(hooks_.setup_user_access(0), 1);
  EXPECT_FALSE(alive(pid));
  calls = tt::standin_calls(root_, "named");
  ASSERT_GE(calls.size(), 1u);
  if (calls.size() > 1) {
    EXPECT_EQ(calls[1].signal, SIGTERM); // recorded, ignored, then SIGKILL
  }
}

TEST_F(Sarvo, SetUpFailures) {
  LogCapture cap;
  // No name server to start: the set-up fails and commits nothing.
  unlink(root_.path("/usr/sbin/named").c_str());
  EXPECT_EQ(hooks_.setup_user_access(1), 0);
  EXPECT_EQ(args("/usr/sbin/vosd"), "");
  EXPECT_TRUE(cap.contains("Could not fork the child process"));
  EXPECT_TRUE(cap.contains("Commit Failed. Unable to do initial configuration"));
  EXPECT_TRUE(cap.contains("request system zeroize"));
  // A commit that fails.
  tt::install_standin(root_, "/usr/sbin/named");
  fake_program("/usr/sbin/vosd", "echo commit-failed");
  EXPECT_EQ(hooks_.setup_user_access(1), 0);
  cap.clear();
  EXPECT_EQ(hooks_.setup_user_access(0), 0);
  EXPECT_TRUE(cap.contains("Commit Failed. Unable to do configuration cleanup"));
}

TEST_F(Sarvo, CleanupRunsTheDefaultThenTheRemoval) {
  EXPECT_EQ(hooks_.setup_user_access(1), 1);
  int pid = tt::wait_standin_calls(root_, "named", 1).at(0).pid;
  fake_program("/usr/sbin/cli", "echo 'commit complete'");
  hooks_.config_cleanup();
  EXPECT_FALSE(alive(pid));
  std::string cli = args("/usr/sbin/cli");
  size_t merge = cli.find("orbend_cleanup_cfg.xml action merge");
  size_t clear = cli.find("clear dhcp server binding all");
  ASSERT_NE(merge, std::string::npos);
  ASSERT_NE(clear, std::string::npos);
  EXPECT_LT(merge, clear);
}

TEST_F(Sarvo, LineCardsAfterAnUpgrade) {
  // The stand-in counts its calls per card and reports the card online from
  // the given call on (0: never).
  auto cards = [&](int fpc0_at, int fpc1_at) {
    std::string body = "card=${2#show chassis fpc }; card=${card%% *}\n";
    body.append(counter("n$card"))
        .append("at=" + std::to_string(fpc0_at) +
                "; [ \"$card\" = 1 ] && at=" + std::to_string(fpc1_at) + "\n")
        .append("echo\n"
                "if [ \"$at\" -gt 0 ] && [ \"$n\" -ge \"$at\" ]; then\n"
                "  echo \"$card  Online  Testing 3 0 2048 11 25\"\n"
                "else echo \"$card  Offline\"; fi");
    fake_program("/usr/sbin/cli", body);
  };
  struct Case {
    int fpc0_at, fpc1_at, result;
    size_t polls0, polls1;
  } cases[] = {
      {1, 0, 0, 1, 60},  // FPC 1 never: 60 polls of it
      {60, 1, 1, 60, 1}, // FPC 0 on its last poll: FPC 1 gets one
      {0, 1, 0, 60, 0},  // FPC 0 never
      {3, 2, 1, 3, 2},   // both, some polls each
      {58, 4, 0, 58, 3}, // 61 - 58 = 3 polls left for FPC 1
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fpc0_at << " " << c.fpc1_at);
    cards(c.fpc0_at, c.fpc1_at);
    LogCapture cap;
    EXPECT_EQ(hooks_.check_system_health("2.0", "2.0", 0), c.result);
    std::string a = args("/usr/sbin/cli");
    EXPECT_EQ(count(a, "show chassis fpc 0 | grep Online"), c.polls0);
    EXPECT_EQ(count(a, "show chassis fpc 1 | grep Online"), c.polls1);
    if (c.result)
      EXPECT_TRUE(cap.contains("All FPCs online, Upgrade Successful"));
    else
      EXPECT_TRUE(cap.contains(c.polls1 == 0 ? "FPC0 is NOT Online" : "FPC1 is NOT Online"));
  }
  // Versions only, or different versions: no card is polled.
  fake_program("/usr/sbin/cli", "echo Online");
  EXPECT_EQ(hooks_.check_system_health("2.0", "2.0", 1), 1);
  EXPECT_EQ(hooks_.check_system_health("2.0", "2.1", 0), 0);
  EXPECT_EQ(args("/usr/sbin/cli"), "");
}

TEST_F(Sarvo, VmhostCommandsVersionLoginAndLeds) {
  char cmd[ORBEND_TEXT_LEN];
  hooks_.install_image_cmd(cmd, sizeof cmd, "img.tgz", 0);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request vmhost software add /var/tmp/img.tgz\"");
  hooks_.install_image_cmd(cmd, sizeof cmd, "img.tgz", 1);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request vmhost software rollback\"");
  hooks_.reboot_cmd(cmd, sizeof cmd);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request vmhost reboot\"");

  fake_program("/usr/sbin/cli", "echo 'Hostname: sw1'; echo 'Tavix: 19.1R1 [base]'; echo 'Tavix: "
                                "19.2R3'; echo 'Model: sarvo'");
  char version[ORBEND_TEXT_LEN] = "junk";
  hooks_.get_device_version(version, sizeof version);
  EXPECT_STREQ(version, "19.2R3");
  EXPECT_EQ(args("/usr/sbin/cli"), "show\nversion\n--\n");

  LogCapture cap;
  EXPECT_EQ(hooks_.setup_passwdless_login("herbeo3"), 0);
  EXPECT_TRUE(cap.contains("Setting up password less login to herbeo3. This may take a long time"));
  hooks_.set_led(ORBEND_LED_AMBER_BLINK); // no LEDs: nothing sent
  EXPECT_FALSE(cap.contains("encoding led_state"));
  o_->hooks.p_data->led_supported = 1;
  orbend_gencfg_init(); // the daemon opens the routing socket before any LED is set
  hooks_.set_led(ORBEND_LED_AMBER_BLINK);
  hooks_.set_led(9);
  EXPECT_TRUE(cap.contains("encoding led_state <Amber Blink> GENCFG operation[2]"));
  EXPECT_TRUE(cap.contains("ORB led_state <Amber Blink> TLV send SUCCESS"));
  EXPECT_TRUE(cap.contains("encoding led_state <Invalid> GENCFG operation[2]"));
}

// ---- zelo72xx and tulka --------------------------------------------------------

TEST_F(Families, Zelo72xxVersionAndInstall) {
  orbend_platform_zelo72xx_set_hooks(&hooks_);
  auto mount = tt::standin_calls(root_, "orbend_setup.sh");
  ASSERT_EQ(mount.size(), 1u);
  EXPECT_EQ(mount[0].argv.at(1), "mount");
  fake_program("/usr/sbin/cli", "echo 'Tavix: 18.1R1'; echo 'Tavix: 18.4R2-S1 extra'");
  char version[ORBEND_TEXT_LEN] = "junk";
  hooks_.get_device_version(version, sizeof version);
  EXPECT_STREQ(version, "18.4R2-S1");
  fake_program("/usr/sbin/cli", "echo 'no version here'");
  hooks_.get_device_version(version, sizeof version);
  EXPECT_STREQ(version, "");
  char cmd[ORBEND_TEXT_LEN];
  hooks_.install_image_cmd(cmd, sizeof cmd, "img.tgz", 0);
  EXPECT_STREQ(cmd,
               "/usr/sbin/cli -c \"request system software add /var/tmp/img.tgz unlink no-copy\"");
  hooks_.install_image_cmd(cmd, sizeof cmd, "img.tgz", 1);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request system software rollback\"");
  EXPECT_EQ(hooks_.p_data->aiu_supported, 1);
}

TEST_F(Families, TulkaCardCheck) {
  orbend_platform_tulka_set_hooks(&hooks_);
  // The stand-in prints the failing output for the first calls and the
  // passing one from the given call on (0: never).
  struct Case {
    const char *failing;
    int pass_at, result;
    size_t attempts;
  } cases[] = {
      {"", 1, 1, 1},                                            // all cards online at once
      {"echo 'PIC 0  Online'; echo 'PIC 1  Offline'", 3, 1, 3}, // one card not online
      {"echo; echo", 2, 1, 2},                                  // empty lines only
      {"", 0, 0, 600},                                          // never: 600 attempts
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failing);
    std::string body = counter("n") + "if [ " + std::to_string(c.pass_at) +
                       " -gt 0 ] && [ \"$n\" -ge " + std::to_string(c.pass_at) +
                       " ]; then\n"
                       "  echo 'PIC 0  Online  4x 10GE'; echo; echo 'PIC 1  Online  8x GE'\n"
                       "else\n  :\n  " +
                       c.failing + "\nfi";
    fake_program("/usr/sbin/cli", body);
    LogCapture cap;
    EXPECT_EQ(hooks_.check_system_health("3.1", "3.1", 0), c.result);
    EXPECT_EQ(count(args("/usr/sbin/cli"), "show chassis fpc pic-status | grep PIC"), c.attempts);
    EXPECT_TRUE(
        cap.contains(c.result ? "Detect FPC Online, Upgrade Succeed" : "FPC is NOT Online"));
    EXPECT_EQ(cap.contains("Detect PIC NOT Online"), c.pass_at == 3);
  }
  fake_program("/usr/sbin/cli", "echo 'PIC 0  Online'");
  EXPECT_EQ(hooks_.check_system_health("3.1", "3.1", 1), 1);
  EXPECT_EQ(hooks_.check_system_health("3.1", "3.2", 0), 0);
  EXPECT_EQ(args("/usr/sbin/cli"), "");
}

TEST_F(Families, TulkaUserScriptsWithoutTheWait) {
  orbend_platform_tulka_set_hooks(&hooks_);
  fake_program("/usr/sbin/vosd", "echo commit-success");
  // The default set waits 60 s (60 ms scaled) before each commit. A wait
  // puts this thread to sleep, a voluntary switch; being preempted on a busy
  // machine is not one.
  rusage before{};
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  EXPECT_EQ(hooks_.setup_op_userscript(1), 1);
  EXPECT_EQ(hooks_.setup_op_userscript(0), 1);
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  EXPECT_EQ(after.ru_nvcsw, before.ru_nvcsw) << "the thread slept";
  EXPECT_EQ(args("/usr/sbin/vosd"), "");
  LogCapture cap;
  root_.write_file("/var/tmp/orben/s.sh", "exit 5\n");
  EXPECT_EQ(hooks_.execute_userscript(root_.path("/var/tmp/orben/s.sh").c_str(), 1), 5);
  EXPECT_TRUE(cap.contains("orbend_platform_tulka_execute_userscript: Execute user script"));
  EXPECT_STREQ(hooks_.p_data->run_dir, "/jail/var/run/");
}

} // namespace
