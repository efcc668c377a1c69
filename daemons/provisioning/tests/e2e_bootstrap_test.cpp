// Whole bootstraps with orben as a process: redirect to a second server,
// pre-script, configuration commit, image download, install, the played
// reboot and the restart on the new image, checked through the servers'
// request logs, the stand-ins' records and orben's traces.
#include "e2e_fixture.h"
#include "orbend_sm.h"

using namespace tavix::orben;

namespace {

using namespace tavix::orben_e2e;

class Bootstrap : public OrbenProcess {
protected:
  void SetUp() override {
    OrbenProcess::SetUp();
    second_ = std::make_unique<OrbsrvProcess>(
        root_.dir(), OrbsrvProcess::Options{"127.0.0.2", "srv2.crt", "srv2.key"},
        onboarding_scenario({}));
    ASSERT_TRUE(second_->running());
    first_ = std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{},
                                             redirect_scenario(*second_));
    ASSERT_TRUE(first_->running());
  }
  void TearDown() override {
    OrbenProcess::TearDown();
    first_.reset();
    second_.reset();
  }
  std::unique_ptr<OrbsrvProcess> first_, second_;
};

TEST_F(Bootstrap, ConfigurationFirstThenImageRebootAndRestart) {
  configure(server_line(*first_));
  start();
  // The stand-in's reboot kills the daemon.
  ASSERT_EQ(wait_exit(30s), 128 + SIGKILL) << dump();
  EXPECT_TRUE(has_state_file()) << dump();
  EXPECT_EQ(root_.read_file("/pre-script.marker"), "pre-script\n");
  std::string persistent = root_.path("/var/tmp/orben/");
  std::vector<std::string> expected_cli = {
      std::string("op url ") + root_.path("/etc/orben/orbend_commit.kivo") + " filename " +
          persistent + "orbend_downloaded_cfg.xml action merge format xml",
      std::string("request system software add /var/tmp/") + kImageName,
      "request system reboot",
  };
  EXPECT_EQ(cli_commands(), expected_cli);
  EXPECT_EQ(first_->requests().size(), 1u);
  EXPECT_EQ(first_->requests()[0].path, kBootstrapPath);

  // The new image came up: the daemon starts in state 9, runs the
  // post-script and reports "bootstrap-complete".
  set_version(kNewVersion);
  start();
  ASSERT_TRUE(wait_for("ORBEND Configuration deleted")) << dump();
  EXPECT_EQ(root_.read_file("/post-script.marker"), "post-script\n");
  EXPECT_FALSE(has_state_file());
  EXPECT_EQ(count("orbend_sm_var_init: ORBEND curr state 9"), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(final_state(), "Bootstrap complete") << dump();
  // No second reboot.
  EXPECT_EQ(cli_commands().size(), expected_cli.size() + 1);

  std::string notify = std::string("POST 127.0.0.2 ") + kNotifyPath + " ";
  std::string get = std::string("GET 127.0.0.2 ");
  std::vector<std::string> expected = {
      get + kBootstrapPath,
      notify + "pre-script-success",
      notify + "configuration-applied",
      get + kImagePath,
      notify + "image-download-successful",
      notify + "image-installed",
      notify + "post-script-success",
      notify + "bootstrap-complete",
  };
  EXPECT_EQ(request_lines(*second_), expected) << dump();
  // "bootstrap-complete" carries the host keys.
  for (const auto &r : second_->requests()) {
    if (notification_type(r) == "bootstrap-complete") {
      EXPECT_NE(r.body.find("sampleRsaKey"), std::string::npos) << r.body;
    }
  }
}

} // namespace
