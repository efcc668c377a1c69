// The configuration read end to end: statements written into a committed
// (and pending) configuration file, read by portiqd_config_read through the
// read API, and the settings that come out. One table of configurations, the
// comparison of re-reads driven by configuration changes, and a database
// that cannot be opened. The pool-hold ledger is back at its start after
// every read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon_config.h"
#include "ppool.h"
#include "portiqd_fixture.h"
#include "trace_options.h"

namespace {

using namespace tavix::testing;

const int kScaled = setenv("TAVIX_TIME_SCALE", "0.001", 1);
const trace_flag_name_t kFlags[] = {{"all", ~0u}, {nullptr, 0}};

class ConfigDbTest : public tavix::portiqd_test::PortiqdTest {
protected:
  // Order matters: the base SetUp provides root_, and the pool-hold baseline is taken last so that
  // holds made by the schema write and the flag registration count as the starting point.
  void SetUp() override {
    (void)kScaled;
    PortiqdTest::SetUp();
    root_.mkdirs("/var/run/db");
    std::string err;
    ASSERT_EQ(write_schema_file(root_.path(kSchemaFile), kDaemonSchema, &err), 0) << err;
    trace_options_register(kFlags);
    // Every read() compares the ledger with this value, so a read that leaves a pool hold behind
    // fails the test even when its status is right.
    holds_ = ppool_holds(nullptr);
  }
  void TearDown() override {
    // The flag table is unregistered before the base teardown, the reverse of the order SetUp
    // registered it in.
    trace_options_register(nullptr);
    PortiqdTest::TearDown();
  }
  // Both the committed and the pending file get the same statements, each with its own sequence
  // number: the first call writes 1 and 2, the next 3 and 4, so every write is newer than the one
  // before.
  void configure(const std::string &statements) {
    for (const char *f : {kCommittedFile, kPendingFile}) {
      std::string err;
      ASSERT_EQ(write_config_file(root_.path(kSchemaFile), root_.path(f), statements, seq_++, &err),
                0)
          << err;
    }
  }
  // A first read (or a re-read with again) of the configuration.
  int read(int check, int *sock = nullptr, int *restart = nullptr, bool again = false) {
    // A first read clears the settings-read and provisioning-ended flags, so portiqd_config_read
    // reports both sock and restart as a first read does; a re-read keeps them, so only real
    // changes are reported.
    if (!again) {
      portiqd_state.pst_settings_read = 0;
      portiqd_provisioning_ended = 0;
    }
    // These are cleared on every read, so each case sees only the web-management and https state
    // its own configuration produces.
    portiqd_state.pst_web_mgmt = portiqd_state.pst_https = 0;
    int status = portiqd_config_read(check, sock, restart);
    // EXPECT rather than ASSERT, so the status is still returned and the caller's checks still run
    // after a leak.
    EXPECT_EQ(ppool_holds(nullptr), holds_) << "pool holds left";
    return status;
  }
  const portiqd_settings_t &s() const { return portiqd_state.pst_settings; }

  // Pool-hold count recorded at the end of SetUp.
  long holds_ = 0;
  // Next configuration sequence number; it only grows, two per configure() call.
  uint32_t seq_ = 1;
};

constexpr const char *kWm = "set system services web-management ";

// Prefixes each line with the web-management path, e.g. wm({"http port 80"}) gives "set system
// services web-management http port 80\n".
std::string wm(std::initializer_list<const char *> lines) {
  std::string out;
  for (const char *l : lines)
    out.append(kWm).append(l).append("\n");
  return out;
}

// The cases run in order on one fixture; each one rewrites both files and does a first read, so no
// case depends on the settings of the one before.
TEST_F(ConfigDbTest, SettingsFromTheConfiguration) {
  // The jail directory, the "web" certificate and key pair, and the logo are files that the cases
  // below name in their statements.
  root_.mkdirs("/jail2");
  root_.write_file("/var/db/certs/common/local/web.cert", "certificate");
  root_.write_file("/var/db/certs/common/key-pair/web.priv", "key pair");
  root_.write_file("/var/tmp/logo.png", "PNG");
  using S = const portiqd_settings_t &;
  // check is passed to read() and status is the expected result; expect is null for the cases
  // where only the status is checked.
  struct Case {
    const char *name;
    std::string statements;
    int check, status;
    std::function<void(S)> expect;
  } cases[] = {
      {"empty", "", 0, 0,
       [](S s) {
         // A zero sum means neither the http nor the https port was set.
         EXPECT_EQ(s.ps_http_port + s.ps_https_port, 0);
         EXPECT_EQ(s.ps_idle_timeout, 30u);
         EXPECT_EQ(s.ps_max_threads, 10u);
         EXPECT_STREQ(s.ps_jail_dir, "/jail");
         EXPECT_STREQ(s.ps_hdr_logo, "images/hdr_logo.gif");
         EXPECT_EQ(portiqd_state.pst_web_mgmt, 0);
       }},
      {"system", "set system host-name gate\nset system time-zone Europe/Paris\n", 0, 0,
       [](S s) {
         EXPECT_STREQ(s.ps_host_name, "gate");
         EXPECT_STREQ(s.ps_time_zone, "Europe/Paris");
       }},
      {"web management",
       wm({"http port 8080", "http interface ge-0/0/0.0", "session idle-timeout 15",
           "session session-limit 4", "limits debug-level 5", "limits keep-alive-timeout 3",
           "limits jail-directory /jail2", "control max-threads 20", "management-url https://m/",
           "module-mode", "traceoptions flag all"}) +
           "set interfaces interface ge-0/0/0 unit 0 family inet address 10.0.0.1/24\n",
       0, 0,
       [](S s) {
         EXPECT_EQ(portiqd_state.pst_web_mgmt, 1);
         EXPECT_EQ(s.ps_http_port, 8080);
         // Each listed interface ends with '|'; the address comes from the interface's inet family
         // with the /24 prefix length dropped.
         EXPECT_STREQ(s.ps_http_interfaces, "ge-0/0/0.0|");
         EXPECT_STREQ(s.ps_http_address, "10.0.0.1");
         EXPECT_EQ(s.ps_idle_timeout, 15u);
         EXPECT_EQ(s.ps_session_limit, 4u);
         EXPECT_EQ(s.ps_debug_level, 5u);
         EXPECT_EQ(s.ps_keepalive_timeout, 3u);
         EXPECT_STREQ(s.ps_jail_dir, "/jail2");
         EXPECT_EQ(s.ps_max_threads, 20u);
         EXPECT_STREQ(s.ps_mgmt_url, "https://m/");
         EXPECT_EQ(s.ps_module_mode, 1u);
         EXPECT_EQ(portiqd_state.pst_trace.dtc_flags, ~0u);
       }},
      {"all in the lists",
       wm({"http port 80", "http interface ge-0/0/0.0", "http interface all"}) +
           "set services captive-portal interface ge-0/0/1.0\n"
           "set services captive-portal interface all\n",
       0, 0,
       [](S s) {
         // "all" in the http list leaves both the list and the address empty, while in the
         // captive-portal list it replaces the earlier interface and gives "all|".
         EXPECT_STREQ(s.ps_http_interfaces, "");
         EXPECT_STREQ(s.ps_http_address, "");
         EXPECT_STREQ(s.ps_cp_interfaces, "all|");
       }},
      {"http without its port", wm({"http interface ge-0/0/0.0"}), 1, 2, nullptr},
      {"session without idle-timeout", wm({"session session-limit 3"}), 1, 2, nullptr},
      {"control without max-threads", "set system services web-management control\n", 1, 2,
       nullptr},
      {"pki certificate", wm({"https port 443", "https pki-local-certificate web"}), 0, 0,
       [](S s) {
         EXPECT_EQ(s.ps_https_port, 443);
         EXPECT_STREQ(s.ps_cert_file, "/var/db/certs/common/local/web.cert");
         EXPECT_STREQ(s.ps_keypair_file, "/var/db/certs/common/key-pair/web.priv");
         // Only the digest's length is checked, 32 characters, not its value.
         EXPECT_EQ(std::strlen(s.ps_cert_digest), 32u);
         EXPECT_EQ(portiqd_state.pst_https, 1);
       }},
      {"local certificate", wm({"https port 443", "https local-certificate any"}), 0, 0,
       [](S s) {
         EXPECT_EQ(s.ps_https_port, 443);
         // With local-certificate the certificate path is fixed whatever name is given, and no
         // digest is made.
         EXPECT_STREQ(s.ps_cert_file, "/var/etc/ssl/https.pem");
         EXPECT_STREQ(s.ps_cert_digest, "");
       }},
      {"system certificate present but off",
       wm({"https port 443", "https no-system-generated-certificate"}), 0, 2,
       [](S s) { EXPECT_EQ(s.ps_https_port, 0); }},
      {"https without a certificate", wm({"https port 443"}), 0, 0,
       [](S s) { EXPECT_EQ(s.ps_https_port, 0); }},
      {"provisioning", "set system orben server https://p.example/\n", 0, 0,
       [](S s) {
         EXPECT_EQ(s.ps_provisioning, 1u);
         EXPECT_STREQ(s.ps_jail_dir, "/var/tmp/orben/jail");
       }},
      {"orben without a server", "set system orben rfc-compliant\n", 0, 0,
       [](S s) {
         EXPECT_EQ(s.ps_provisioning, 0u);
         EXPECT_EQ(portiqd_provisioning_ended, 1);
       }},
      {"no-appweb set", wm({"limits no-appweb"}), 0, 0, [](S s) { EXPECT_EQ(s.ps_no_appweb, 1u); }},
      {"no-appweb off", wm({"limits no-no-appweb"}), 0, 0,
       [](S s) { EXPECT_EQ(s.ps_no_appweb, 0u); }},
      {"captive portal",
       "set services captive-portal secure-authentication 5\n"
       "set services captive-portal custom-options header-logo /var/tmp/logo.png\n"
       "set services captive-portal custom-options footer-bgcolor #000000\n"
       "set services captive-portal custom-options header-message \"Hi there\"\n",
       0, 0,
       [](S s) {
         // With check 0 the value 5 reads back as 0; in check mode (the last case) 1 stays 1.
         EXPECT_EQ(s.ps_secure_auth, 0u);
         // Outside check mode the logo path becomes a fixed file name; in check mode the given
         // path is kept.
         EXPECT_STREQ(s.ps_hdr_logo, "veltrin_cp_custom_logo.png");
         EXPECT_STREQ(s.ps_ftr_bgcolor, "#000000");
         EXPECT_STREQ(s.ps_hdr_msg, "Hi there");
         // The header colour was not set, so this is the value the read supplies.
         EXPECT_STREQ(s.ps_hdr_bgcolor, "#1F499B");
       }},
      {"texts cut to their members",
       "set services captive-portal custom-options header-message " + std::string(3000, 'h') +
           "\nset services captive-portal interface " + std::string(70, 'i') + "\n",
       1, 0,
       [](S s) {
         // The 3000-character message keeps PQ_MSG_LEN - 1 characters; the 70-character interface
         // keeps 59, followed by the '|' separator.
         EXPECT_EQ(std::strlen(s.ps_hdr_msg), size_t(PQ_MSG_LEN - 1));
         EXPECT_EQ(std::string(s.ps_cp_interfaces), std::string(59, 'i') + "|");
       }},
      {"captive portal, check mode",
       "set services captive-portal secure-authentication 1\n"
       "set services captive-portal custom-options header-logo /var/tmp/logo.png\n",
       1, 0,
       [](S s) {
         EXPECT_EQ(s.ps_secure_auth, 1u);
         EXPECT_STREQ(s.ps_hdr_logo, "/var/tmp/logo.png");
       }},
  };
  for (const Case &c : cases) {
    // Failures inside the loop are tagged with the case name.
    SCOPED_TRACE(c.name);
    configure(c.statements);
    EXPECT_EQ(read(c.check), c.status);
    if (c.expect)
      c.expect(s());
  }
}

// Each case starts from base with a first read, then re-reads its own configuration and checks
// which of restart and sock the change set.
TEST_F(ConfigDbTest, ReReadsCompareWhatTheConfigurationChanged) {
  root_.mkdirs("/jail2");
  const std::string base = wm({"http port 8080"}) + "set system host-name gate\n";
  struct Case {
    const char *name;
    std::string now;
    int restart, sock;
  } cases[] = {
      {"nothing", base, 0, 0},
      {"footer colour",
       base + "set services captive-portal custom-options footer-bgcolor #000000\n", 1, 0},
      {"http port", wm({"http port 8081"}) + "set system host-name gate\n", 1, 0},
      {"session limit", base + wm({"session idle-timeout 30", "session session-limit 2"}), 0, 0},
      {"jail", base + wm({"limits jail-directory /jail2"}), 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    configure(base);
    int sock = 0, restart = 0;
    ASSERT_EQ(read(0, &sock, &restart), 0);
    // Both outputs are 1 after a first read, hence the sum of 2.
    EXPECT_EQ(sock + restart, 2); // a first read sets both
    configure(c.now);
    sock = restart = 0;
    // again=true keeps the settings-read flag, so this read is compared with the one before.
    EXPECT_EQ(read(0, &sock, &restart, true), 0);
    EXPECT_EQ(restart, c.restart);
    EXPECT_EQ(sock, c.sock);
  }
  // Removing the jail directory again compares it with the default one.
  configure(base + wm({"limits jail-directory /jail2"}));
  // The jail directory is set and read first, then removed and re-read, so the re-read compares
  // the default directory with /jail2 and reports both outputs.
  int sock = 0, restart = 0;
  read(0, &sock, &restart);
  configure(base);
  sock = restart = 0;
  read(0, &sock, &restart, true);
  EXPECT_EQ(restart + sock, 2);
}

// A failed open returns 1, keeps the earlier settings and sets neither sock nor restart.
TEST_F(ConfigDbTest, AConfigurationThatCannotBeOpenedChangesNothing) {
  configure(wm({"http port 8080"}));
  ASSERT_EQ(read(0), 0);
  // Only the committed file is removed; the pending file written by configure() stays.
  std::filesystem::remove(root_.path(kCommittedFile));
  int sock = 0, restart = 0;
  EXPECT_EQ(read(0, &sock, &restart, true), 1);
  EXPECT_EQ(s().ps_http_port, 8080);
  EXPECT_EQ(sock + restart, 0);
  // A file that is no configuration database is refused the same way.
  root_.write_file(kCommittedFile, "not a configuration database");
  // sock and restart are not reset here; they are still 0 from the check above.
  EXPECT_EQ(read(0, &sock, &restart, true), 1);
  EXPECT_EQ(s().ps_http_port, 8080);
}

// The fully configured device of the golden files, written as configuration
// statements: the read through the database gives the same httpd.conf.
TEST_F(ConfigDbTest, AFullConfigurationWritesTheNormalGolden) {
  // The model, the instances file and the system-generated certificate are set so the result can
  // match the golden httpd.conf.
  set_model("10");
  root_.write_file("/var/run/rtslib/instances", "__veltrin_services__ 2 12\n");
  root_.write_file("/var/db/certs/system-cert/system-generated.cert", "certificate");
  root_.write_file("/var/db/certs/system-key-pair/system-generated.priv", "key pair");
  const char *cp = "set services captive-portal ";
  const char *co = "set services captive-portal custom-options ";
  std::string text = std::string("set system host-name gate\n") +
                     wm({"http port 80", "http interface ge-0/0/0.0", "https port 443",
                         "https interface ge-0/0/1.0", "https system-generated-certificate",
                         "management-url https://manage.example/"}) +
                     "set interfaces interface ge-0/0/0 unit 0 family inet address 192.0.2.1/24\n"
                     "set interfaces interface ge-0/0/1 unit 0 family inet address 192.0.2.2/24\n";
  // Captive-portal interfaces and authentication go under cp, and the page texts and colours under
  // co.
  for (const char *l : {"interface ge-0/0/2.0", "interface ge-0/0/3.0", "secure-authentication 1"})
    text.append(cp).append(l).append("\n");
  for (const char *l :
       {"header-bgcolor #111111", "header-text-color #222222", "header-message Welcome",
        "banner-message \"Be nice\"", "form-header-message \"Sign in\"",
        "form-header-bgcolor #333333", "form-header-text-color #444444", "form-submit-label Go",
        "form-reset-label Clear", "footer-message \"Footer text\"", "footer-bgcolor #555555",
        "footer-text-color #666666", "post-authentication-url https://after.example/"})
    text.append(co).append(l).append("\n");
  configure(text);
  ASSERT_EQ(read(0), 0);
  // write_httpd_conf uses the settings left by the read; if the read fails, ASSERT stops the test
  // before anything is written.
  ASSERT_EQ(write_httpd_conf(), 0);
  // If the golden file cannot be opened, want stays empty and the comparison below fails.
  std::ifstream golden(std::string(PORTIQD_GOLDEN_DIR) + "/normal.conf");
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(root_.read_file(PQ_CONF_NORMAL), want.str());
}

// The trace options below [system services web-management]: the flags and
// the file they name, which the daemon's trace lines then go to.
TEST_F(ConfigDbTest, TraceOptionsNameTheTraceFile) {
  // The trace file, its size, its file count and the all flag are all set under web-management
  // traceoptions.
  configure(wm({"traceoptions file web.trace", "traceoptions size 100000", "traceoptions files 2",
                "traceoptions flag all"}));
  ASSERT_EQ(read(1), 0);
  EXPECT_EQ(portiqd_state.pst_trace.dtc_flags, ~0u);
  // A marker line at PQ_TRACE_ALWAYS must then appear in /var/log/web.trace, the file named above.
  PQ_TRACE(PQ_TRACE_ALWAYS, "%s: marker", "test");
  EXPECT_NE(root_.read_file("/var/log/web.trace").find("test: marker"), std::string::npos);
  // An empty configuration drops every traceoptions statement, so the re-read must clear the flags
  // that the first read set.
  configure("");
  ASSERT_EQ(read(1), 0);
  EXPECT_EQ(portiqd_state.pst_trace.dtc_flags, 0u); // no statement: the defaults
}

} // namespace
