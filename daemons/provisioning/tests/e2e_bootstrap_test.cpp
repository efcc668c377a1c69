// Whole bootstraps with orben as a process: redirect to a second server,
// pre-script, configuration commit, image download, install, the played
// reboot and the restart on the new image, checked through the servers'
// request logs, the stand-ins' records and orben's traces.
#include "e2e_fixture.h"

namespace {

using namespace tavix::orben_e2e;

constexpr const char *kBootstrapPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001";
constexpr const char *kNotifyPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001/notification";
constexpr const char *kImagePath = "/images/tavix.tgz";

// The onboarding answer: pre-script, post-script, a configuration and the
// new image (any part may be left out).
struct Onboarding {
  bool pre_script = true;
  bool post_script = true;
  bool configuration = true;
  bool image = true;
  std::string md5 = image_md5();
};

std::string onboarding_xml(const Onboarding &ob) {
  std::string x = "<onboarding-information>";
  if (ob.image)
    x.append("<boot-image><name>")
        .append(kImageName)
        .append("</name><md5>")
        .append(ob.md5)
        .append("</md5><path>images/tavix.tgz</path></boot-image>");
  if (ob.pre_script)
    x.append("<pre-configuration-script>")
        .append(base64("#!/bin/sh\necho pre-script >\"$TAVIX_ROOT/pre-script.marker\"\n"))
        .append("</pre-configuration-script>");
  if (ob.configuration)
    x.append("<configuration><config><configuration><system><host-name>zt-switch</host-name>"
             "</system></configuration></config></configuration>");
  if (ob.post_script)
    x.append("<post-configuration-script>")
        .append(base64("#!/bin/sh\necho post-script >\"$TAVIX_ROOT/post-script.marker\"\n"))
        .append("</post-configuration-script>");
  return x.append("</onboarding-information>");
}

// The second server's routes: onboarding, image and notifications.
std::string onboarding_scenario(const Onboarding &ob) {
  return scenario({route(std::string("GET ") + kBootstrapPath, ok_body(onboarding_xml(ob))),
                   route(std::string("GET ") + kImagePath,
                         "{\"image_bytes\": " + std::to_string(kImageBytes) + "}"),
                   route("POST *", "{\"status\": 200}")});
}

// The first server only redirects to the second, naming CA2 as its anchor.
std::string redirect_scenario(const OrbsrvProcess &second) {
  std::string body = "<output><redirect-information><bootstrap-server><address>https://127.0.0.2";
  body.append("</address><port>")
      .append(std::to_string(second.port()))
      .append("</port><trust-anchor>")
      .append(tavix::testing::orbsrv_ca_text("ca2.b64"))
      .append("</trust-anchor></bootstrap-server></redirect-information></output>");
  return scenario({route(std::string("GET ") + kBootstrapPath, ok_body(body))});
}

// "METHOD address path [type]" lines of a server's log.
std::vector<std::string> request_lines(const OrbsrvProcess &srv) {
  std::vector<std::string> out;
  for (const auto &r : srv.requests()) {
    std::string line = r.method + " " + r.address + " " + r.path;
    std::string type = notification_type(r);
    if (!type.empty())
      line.append(" ").append(type);
    out.push_back(line);
  }
  return out;
}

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
      "op url " + root_.path("/etc/orben/orbend_commit.kivo") + " filename " + persistent +
          "orbend_downloaded_cfg.xml action merge format xml",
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
