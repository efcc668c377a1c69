// Bootstraps that go wrong, with orben as a process: servers that answer
// 404, 500 or no XML, the DHCP daemon's signal in the auto-image-upgrade
// state, an image whose digest does not match, an install that fails, and a
// device that comes back on the wrong version.
#include <algorithm>

#include "e2e_fixture.h"

namespace {

using namespace tavix::orben_e2e;

// Only the configuration: nothing to download.
Onboarding config_only() {
  Onboarding ob;
  // With no image and no scripts in the onboarding answer, the only step left is the
  // configuration, so the run ends in bootstrap-complete without a download or a reboot.
  ob.image = false;
  ob.pre_script = false;
  ob.post_script = false;
  return ob;
}

class Failures : public OrbenProcess {
protected:
  // Returns a reference into the vector's element; it stays valid as more servers are added
  // because only the unique_ptr moves when the vector grows.
  OrbsrvProcess &server(const std::string &scenario_text) {
    servers_.push_back(
        std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{}, scenario_text));
    EXPECT_TRUE(servers_.back()->running());
    return *servers_.back();
  }
  void TearDown() override {
    // The daemon is torn down before the servers it talks to are cleared.
    OrbenProcess::TearDown();
    servers_.clear();
  }
  // Waits for the notification type to reach srv.
  bool wait_notification(const OrbsrvProcess &srv, const std::string &type, int n = 1) {
    // Polls every 50 ms until the deadline 30 s ahead; the sleep is the loop's step, so the first
    // check runs at once, and the result is false if fewer than n matching notifications arrive in
    // time.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      int seen = 0;
      for (const auto &r : srv.requests())
        seen += notification_type(r) == type ? 1 : 0;
      if (seen >= n)
        return true;
    }
    return false;
  }
  std::vector<std::unique_ptr<OrbsrvProcess>> servers_;
};

// Server lines are written in this order, so orben meets the 404, the 500 and the non-XML answer
// before the server that works.
TEST_F(Failures, BadAnswersMoveOnToTheNextServer) {
  std::string get = std::string("GET ") + kBootstrapPath;
  OrbsrvProcess &missing = server(scenario({route(get, "{\"status\": 404}")}));
  OrbsrvProcess &broken = server(scenario({route(get, "{\"status\": 500}")}));
  OrbsrvProcess &garbage = server(scenario({route(get, ok_body("this is not XML <"))}));
  OrbsrvProcess &good = server(onboarding_scenario(config_only()));
  configure(server_line(missing) + server_line(broken) + server_line(garbage) + server_line(good));
  start();
  ASSERT_TRUE(wait_for("ORBEND Configuration deleted")) << dump();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(final_state(), "Bootstrap complete");
  // Each failing server got at least one bootstrap request, which shows orben reached it before
  // moving to the next.
  for (const OrbsrvProcess *s : {&missing, &broken, &garbage}) {
    ASSERT_FALSE(s->requests().empty());
    EXPECT_EQ(s->requests()[0].path, kBootstrapPath);
  }
  std::vector<std::string> types;
  // The bootstrap GET carries no notification type, so it shows as the leading empty string.
  for (const auto &r : good.requests())
    types.push_back(notification_type(r));
  // The device already runs the newest image: configuration, then done.
  EXPECT_EQ(types, (std::vector<std::string>{"", "configuration-applied", "bootstrap-complete"}));
  EXPECT_EQ(cli_commands().size(), 2u); // the commit and the clean-up commit
}

TEST_F(Failures, DhcpSignalStartsTheConnectInTheAutoImageUpgradeState) {
  OrbsrvProcess &good = server(onboarding_scenario(config_only()));
  configure(server_line(good) + "set chassis auto-image-upgrade\n");
  start();
  ASSERT_TRUE(wait_for("AIU  enabled")) << dump();
  ASSERT_TRUE(wait_for("Start wait on the work queue")) << dump();
  // signal_from(write_pid_file): a process that sends SIGUSR1 and lives on
  // until the test ends it.
  auto signal_from = [&](bool named) {
    // The daemon's pid is captured before the fork, so the child signals orben and not the test.
    pid_t orben = pid_;
    pid_t child = fork();
    if (child == 0) {
      // The delay lets the parent write the child's pid into the DHCP pid file before the signal
      // arrives, in the named case.
      std::this_thread::sleep_for(100ms);
      kill(orben, SIGUSR1);
      pause();
      _exit(0);
    }
    if (named)
      root_.write_file("/var/run/qdhcpd.pid", std::to_string(child) + "\n");
    return child;
  };
  // Another process's signal changes nothing.
  root_.write_file("/var/run/qdhcpd.pid", "1\n");
  pid_t stranger = signal_from(false);
  ASSERT_TRUE(wait_for("Got SIGUSR1")) << dump();
  // Gives the daemon time to react to the stranger's signal; no ev:9 and no request to the server
  // show it did not start the connect.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("ev:9"), 0);
  EXPECT_TRUE(good.requests().empty());
  // The DHCP daemon's starts the connect.
  pid_t dhcpd = signal_from(true);
  ASSERT_TRUE(wait_for("Got SIGUSR1", 2)) << dump();
  ASSERT_TRUE(wait_for("ORBEND Configuration deleted")) << dump();
  // Exactly one ev:9: only the signal from the process named in the pid file started the connect.
  EXPECT_EQ(count("Enqueueing stuff qork queue ev:9"), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(final_state(), "Bootstrap complete");
  // Both children sit in pause(), so they are killed and reaped here.
  for (pid_t p : {stranger, dhcpd}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  // The auto-image-upgrade configuration is cleaned up by an unattended commit.
  std::string commits = root_.read_file("/var/log/vosd-commit.log");
  EXPECT_NE(commits.find(root_.path("/etc/orben/orbend_aiu_cleanup_cfg.xml") + " commit-success"),
            std::string::npos)
      << commits;
}

TEST_F(Failures, DigestMismatchDownloadsAgainAndWrongVersionAfterReboot) {
  Onboarding ob;
  ob.pre_script = ob.post_script = false;
  // The first image served is one byte longer than the digest says.
  std::string images = std::string("{\"image_bytes\": ")
                           .append(std::to_string(kImageBytes + 1))
                           .append("}, {\"image_bytes\": ")
                           .append(std::to_string(kImageBytes))
                           .append("}");
  OrbsrvProcess &srv = server(onboarding_scenario(ob, images));
  configure(server_line(srv));
  start();
  ASSERT_EQ(wait_exit(30s), 128 + SIGKILL) << dump();
  std::vector<std::string> types;
  std::vector<double> image_times;
  for (const auto &r : srv.requests()) {
    std::string t = notification_type(r);
    // The image GET has no notification type either; naming it keeps it apart from the bootstrap
    // GET.
    types.push_back(r.path == kImagePath ? "GET image" : t);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"", "configuration-applied", "GET image",
                                             "image-download-failed", "GET image",
                                             "image-download-successful", "image-installed"}));
  // Back on the old version: the upgrade failed.
  srv.clear_log();
  start();
  ASSERT_TRUE(wait_notification(srv, "bootstrap-failed")) << dump();
  EXPECT_GE(count("Version *Mismatch*"), 1);
  EXPECT_EQ(stop(), 0);
}

TEST_F(Failures, InstallErrorRollsBack) {
  Onboarding ob;
  ob.pre_script = ob.post_script = false;
  OrbsrvProcess &srv = server(onboarding_scenario(ob));
  // The commit succeeds, the software add prints an error and exits with status 1, and the
  // rollback answers normally.
  cli_scenario("match -c op url * action * format xml\n"
               "out commit complete\n"
               "match -c request system software add *\n"
               "out Installing package\n"
               "out ERROR: not enough space on /var\n"
               "status 1\n"
               "match -c request system software rollback\n"
               "out Rolling back\n");
  configure(server_line(srv));
  start();
  ASSERT_TRUE(wait_notification(srv, "image-installation-failed")) << dump();
  EXPECT_EQ(stop(), 0);
  std::vector<std::string> cmds = cli_commands();
  ASSERT_GE(cmds.size(), 3u);
  // cmds[0] is the configuration commit; the failed add is followed straight by the rollback.
  EXPECT_EQ(cmds[1], std::string("request system software add /var/tmp/") + kImageName);
  EXPECT_EQ(cmds[2], "request system software rollback");
  // A failed install never reaches a reboot and leaves no state file behind.
  for (const auto &c : cmds)
    EXPECT_NE(c, "request system reboot");
  EXPECT_FALSE(has_state_file());
}

} // namespace

namespace {

using namespace tavix::orben_e2e;

TEST_F(Failures, BadInputIsRefusedAndTheBootstrapGoesOn) {
  std::string config = "<configuration><config><configuration><system/></configuration></config>"
                       "</configuration>";
  std::string corrupt_script =
      std::string("<onboarding-information><pre-configuration-script>%%%not base64"
                  "</pre-configuration-script>") +
      config + "</onboarding-information>";
  std::string bad_operation =
      std::string("<onboarding-information><configuration-handling>merge;reboot"
                  "</configuration-handling>") +
      config + "</onboarding-information>";
  std::string good = std::string("<onboarding-information>") + config + "</onboarding-information>";
  // The server answers the bootstrap GETs in order: the corrupt script, the bad operation, then
  // the good answer three times.
  std::string answers = ok_body(corrupt_script);
  answers.append(", ").append(ok_body(bad_operation));
  for (int i = 0; i < 3; ++i)
    answers.append(", ").append(ok_body(good));
  OrbsrvProcess &srv = server(scenario({route(std::string("GET ") + kBootstrapPath, answers),
                                        route("POST *", "{\"status\": 200}")}));
  // The commit answers an rpc-error, then output without "commit complete",
  // then commits.
  cli_scenario("match -c op url * action * format xml\n"
               "times 1\n"
               "out <rpc-error><error-message>syntax error</error-message></rpc-error>\n"
               "match -c op url * action * format xml\n"
               "times 1\n"
               "out load complete\n"
               "match -c op url * action * format xml\n"
               "out commit complete\n");
  configure(server_line(srv));
  start();
  ASSERT_TRUE(wait_for("ORBEND Configuration deleted", 1, 60s)) << dump();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(final_state(), "Bootstrap complete");
  // The corrupt script was never written as a script; no command carried
  // the refused load operation.
  EXPECT_NE(access(root_.path("/var/tmp/orben/orbend_user_pre_config_script").c_str(), F_OK), 0);
  for (const auto &c : cli_commands())
    EXPECT_EQ(c.find(';'), std::string::npos) << c;
  std::vector<std::string> types;
  for (const auto &r : srv.requests())
    if (!notification_type(r).empty())
      types.push_back(notification_type(r));
  // Guards the index types.size() - 2 below.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::count(types.begin(), types.end(), "configuration-failed"), 2) << dump();
  // The run ends with a configuration that applied, followed by bootstrap-complete.
  EXPECT_EQ(types[types.size() - 2], "configuration-applied");
  EXPECT_EQ(types.back(), "bootstrap-complete");
}

} // namespace
