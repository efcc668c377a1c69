// httpd.conf as written for each variant of the settings, compared with the
// golden files in tests/golden/ (PORTIQD_UPDATE_GOLDEN=1 rewrites them); the
// web-server stand-in must accept every file, and lighttpd its translation.
// Also: values cannot add directives, and a full disk leaves the old file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "portiqd_fixture.h"

namespace {

using tavix::portiqd_test::put;

// A file that cannot be opened gives an empty string, so a missing golden file compares as empty.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command line; returns its exit status (-1 when it did not exit).
int run(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class HttpdConfTest : public tavix::portiqd_test::PortiqdTest {
protected:
  // Provides the instances file, the mime types, and a throwaway self-signed key and certificate,
  // valid for two days, at the system-generated paths. openssl must succeed or the test stops
  // here.
  void SetUp() override {
    PortiqdTest::SetUp();
    root_.write_file("/var/run/rtslib/instances", "__veltrin_services__ 2 12\n");
    root_.write_file("/jail/etc/mime.types", "text/html html htm\nimage/png png\n");
    root_.mkdirs("/var/db/certs/system-cert");
    root_.mkdirs("/var/db/certs/system-key-pair");
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        root_.path("/var/db/certs/system-key-pair/system-generated.priv") + " -out " +
        root_.path("/var/db/certs/system-cert/system-generated.cert") + " >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0);
  }

public:
  // Settings of a fully configured device; each variant changes them.
  portiqd_config_input_t full() {
    // The interface lists are names each ended by '|'.
    portiqd_config_input_t in = input();
    in.pci_web_mgmt = 1;
    put(in.pci_values.ps_host_name, "gate");
    put(in.pci_values.ps_ftr_msg, "Footer text");
    in.pci_values.ps_http_port = 80;
    put(in.pci_http_list, "ge-0/0/0.0|");
    put(in.pci_values.ps_http_address, "192.0.2.1");
    in.pci_https = 1;
    in.pci_values.ps_https_port = 443;
    put(in.pci_https_list, "ge-0/0/1.0|");
    put(in.pci_values.ps_https_address, "192.0.2.2");
    in.pci_cert = PQ_CERT_SYSTEM;
    put(in.pci_values.ps_mgmt_url, "https://manage.example/");
    put(in.pci_cp_list, "ge-0/0/2.0|ge-0/0/3.0|");
    in.pci_values.ps_secure_auth = 1;
    in.pci_custom_options = 1;
    put(in.pci_values.ps_hdr_bgcolor, "#111111");
    put(in.pci_values.ps_hdr_txtcolor, "#222222");
    put(in.pci_values.ps_hdr_msg, "Welcome");
    put(in.pci_values.ps_bnr_msg, "Be nice");
    put(in.pci_values.ps_frm_hdr_msg, "Sign in");
    put(in.pci_values.ps_frm_hdr_bgcolor, "#333333");
    put(in.pci_values.ps_frm_hdr_txtcolor, "#444444");
    put(in.pci_values.ps_frm_submit_lbl, "Go");
    put(in.pci_values.ps_frm_reset_lbl, "Clear");
    put(in.pci_values.ps_ftr_bgcolor, "#555555");
    put(in.pci_values.ps_ftr_txtcolor, "#666666");
    put(in.pci_values.ps_post_auth_url, "https://after.example/");
    return in;
  }
  // Sets only the host name and footer, leaving both ports at zero; the ports_zero case uses this
  // as is.
  portiqd_config_input_t minimal() {
    portiqd_config_input_t in = input();
    put(in.pci_values.ps_host_name, "gate");
    put(in.pci_values.ps_ftr_msg, "Footer text");
    return in;
  }

protected:
  // Reads in as a re-read would (old block kept for the provisioning rule)
  // and writes the file; returns the system path written.
  std::string write(const portiqd_config_input_t &in) {
    // The old block is copied before the build overwrites pst_settings, so each write sees the
    // previous write's settings as old. The returned path is the one the writer reports having
    // written.
    portiqd_settings_t old = portiqd_state.pst_settings;
    portiqd_state.pst_web_mgmt = in.pci_web_mgmt;
    portiqd_settings_build(0, &in, &old, &portiqd_state.pst_settings);
    EXPECT_EQ(write_httpd_conf(), 0);
    return portiqd_conf_written();
  }

  void expect_golden(const std::string &name, const std::string &sys_path) {
    SCOPED_TRACE(name);
    std::string file = root_.path(sys_path);
    std::string text = slurp(file);
    std::string golden = std::string(PORTIQD_GOLDEN_DIR) + "/" + name + ".conf";
    if (std::getenv("PORTIQD_UPDATE_GOLDEN") != nullptr)
      std::ofstream(golden) << text;
    EXPECT_EQ(text, slurp(golden));
    EXPECT_EQ(run(std::string(PORTIQD_HTTPD) + " --check --config " + file), 0);
    std::string tr = root_.path("/var/run/" + name + ".lighttpd.conf");
    ASSERT_EQ(run(std::string(PORTIQD_HTTPD) + " --check --print --config " + file + " > " + tr),
              0);
    EXPECT_EQ(run("/usr/sbin/lighttpd -tt -f " + tr + " >/dev/null 2>&1"), 0) << slurp(tr);
  }
};

// Each case names the model as a string, builds its settings from the fixture, and gives the path
// the writer must choose.
TEST_F(HttpdConfTest, GoldenFiles) {
  struct Case {
    const char *name;
    const char *model;
    std::function<portiqd_config_input_t(HttpdConfTest &)> settings;
    const char *path;
  } cases[] = {
      {"normal", "10", [](HttpdConfTest &t) { return t.full(); }, PQ_CONF_NORMAL},
      {"ports_zero", "10", [](HttpdConfTest &t) { return t.minimal(); }, PQ_CONF_NORMAL},
      {"provisioning", "10",
       [](HttpdConfTest &t) {
         portiqd_config_input_t in = t.minimal();
         in.pci_values.ps_http_port = 80;
         in.pci_orben = PQ_ORBEN_SERVER;
         return in;
       },
       PQ_CONF_PROVISIONING},
      {"model97_address", "97",
       [](HttpdConfTest &t) {
         portiqd_config_input_t in = t.full();
         in.pci_values.ps_https_port = 0;
         in.pci_https = 0;
         return in;
       },
       PQ_CONF_NORMAL},
      {"security_gateway", "52", [](HttpdConfTest &t) { return t.full(); }, PQ_CONF_NORMAL},
      {"security_gateway_provisioning", "52",
       [](HttpdConfTest &t) {
         portiqd_config_input_t in = t.full();
         in.pci_orben = PQ_ORBEN_SERVER; // the normal paths stay in force
         return in;
       },
       PQ_CONF_NORMAL},
      {"model200", "200", [](HttpdConfTest &t) { return t.full(); }, PQ_CONF_NORMAL},
      {"switch_upload", "21", [](HttpdConfTest &t) { return t.full(); }, PQ_CONF_NORMAL},
      {"header_message_2047", "10",
       [](HttpdConfTest &t) {
         // Spaces go at every tenth position (0, 10, …, 2040), which is 205 of the 2047
         // characters.
         portiqd_config_input_t in = t.full();
         std::string msg(2047, 'm');
         for (size_t i = 0; i < msg.size(); i += 10)
           msg[i] = ' ';
         put(in.pci_values.ps_hdr_msg, msg.c_str());
         return in;
       },
       PQ_CONF_NORMAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroing the settings and the provisioning flag keeps one case's block from acting as the
    // next case's old settings.
    std::memset(&portiqd_state.pst_settings, 0, sizeof portiqd_state.pst_settings);
    portiqd_provisioning_ended = 0;
    set_model(c.model);
    ASSERT_EQ(portiqd_model(), std::atoi(c.model));
    EXPECT_EQ(write(c.settings(*this)), c.path);
    expect_golden(c.name, c.path);
  }
}

// After provisioning ends, the first write still goes to the provisioning path, because the old
// block still shows the server. Only the write after that goes to the normal path.
TEST_F(HttpdConfTest, FirstWriteAfterProvisioningEndsAndTheNext) {
  set_model("10");
  portiqd_config_input_t in = minimal();
  in.pci_values.ps_http_port = 80;
  in.pci_orben = PQ_ORBEN_SERVER;
  EXPECT_EQ(write(in), PQ_CONF_PROVISIONING);
  in.pci_orben = PQ_ORBEN_ABSENT; // provisioning ended
  put(in.pci_values.ps_host_name, "gate");
  EXPECT_EQ(write(in), PQ_CONF_PROVISIONING);
  expect_golden("after_provisioning_first", PQ_CONF_PROVISIONING);
  EXPECT_EQ(write(in), PQ_CONF_NORMAL);
  expect_golden("after_provisioning_next", PQ_CONF_NORMAL);
}

TEST_F(HttpdConfTest, ValuesCannotAddDirectives) {
  set_model("10");
  portiqd_config_input_t in = full();
  // The embedded quote and line breaks must not start new lines. For the host name, the quote and
  // newline end up as one space inside the quoted value.
  put(in.pci_values.ps_host_name, "gate\"\nListen 9999");
  put(in.pci_values.ps_hdr_msg, "hello\r\nListen 9998\n<VirtualHost *:1>");
  put(in.pci_values.ps_time_zone, "UTC\nChroot /");
  put(in.pci_http_list, "ge-0/0/0.0\nListen 9997|");
  write(in);
  std::string conf = root_.read_file(PQ_CONF_NORMAL);
  // "\nListen 999" covers 9999, 9998 and 9997 at once.
  for (const char *bad : {"\nListen 999", "\n<VirtualHost *:1>", "\nChroot /\n"})
    EXPECT_EQ(conf.find(bad), std::string::npos) << bad;
  EXPECT_NE(conf.find("ServerName \"gate Listen 9999\""), std::string::npos);
  EXPECT_EQ(run(std::string(PORTIQD_HTTPD) + " --check --config " + root_.path(PQ_CONF_NORMAL)), 0);
}

// The commit runs in a child because it exits the process on failure. Its log is captured to a
// file so the parent can read it, and SIGXFSZ is ignored so that passing the 512-byte limit fails
// the write instead of killing the child.
TEST_F(HttpdConfTest, FullDiskKeepsTheOldFileAndExits) {
  set_model("10");
  write(full());
  const std::string before = root_.read_file(PQ_CONF_NORMAL);
  const std::string events = root_.path("/var/log/events");
  pid_t pid = fork();
  if (pid == 0) {
    logging_set_capture(nullptr, nullptr);
    logging_capture_to_file(events.c_str());
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {512, 512};
    setrlimit(RLIMIT_FSIZE, &rl);
    portiqd_state.pst_settings_read = 1;
    commit_config(); // the write fails: exits 1
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // The file written earlier must still be intact after the failed write.
  EXPECT_EQ(root_.read_file(PQ_CONF_NORMAL), before);
  bool logged = false;
  for (const auto &r : tavix::testing::LogCapture::read_file(events))
    logged |= r.tag == "WEB_CONFIG_WRITE_ERROR";
  EXPECT_TRUE(logged) << slurp(events);
  EXPECT_TRUE(logged);
}

} // namespace
