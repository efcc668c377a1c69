// The rules of the configuration read, driven with input records as the
// database half delivers them: defaults, the "all" interface rule, the
// comparison of a re-read, the certificate wait, the header logo and the
// platform switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "portiqd_fixture.h"
#include "pvidb.h"
#include "sysctl_store.h"
#include <tavix/base/file_replace.h>

namespace {

using tavix::portiqd_test::put;

// Waits of the daemon run at 1/1000 of real time in this binary.
const int kScaled = setenv("TAVIX_TIME_SCALE", "0.001", 1);

class SettingsTest : public tavix::portiqd_test::PortiqdTest {};

TEST_F(SettingsTest, EmptyConfigurationGivesTheDefaults) {
  (void)kScaled;
  portiqd_config_input_t in = input();
  portiqd_settings_t s;
  // The first argument of 1 is check mode, and null means there is no previous settings record.
  ASSERT_EQ(portiqd_settings_build(1, &in, nullptr, &s), 0);
  EXPECT_EQ(s.ps_idle_timeout, 30u);
  EXPECT_EQ(s.ps_request_timeout, 120u);
  EXPECT_EQ(s.ps_max_threads, 10u);
  EXPECT_EQ(s.ps_debug_level, 2u);
  EXPECT_EQ(s.ps_keepalive_timeout, 2u);
  EXPECT_STREQ(s.ps_time_zone, "UTC");
  EXPECT_STREQ(s.ps_jail_dir, "/jail");
  EXPECT_STREQ(s.ps_hdr_logo, "images/hdr_logo.gif");
  EXPECT_STREQ(s.ps_post_auth_url, "NOURL");
  EXPECT_NE(s.ps_host_name[0], '\0');
  // The footer message must end in a four-digit year starting with "20".
  EXPECT_EQ(std::string(s.ps_ftr_msg).rfind("20"), std::strlen(s.ps_ftr_msg) - 4); // the year
}

// An "all" entry in the HTTP list clears both the interface list and the HTTP address. An "all"
// entry in the captive-portal list keeps only "all|". The HTTPS list, which has no "all", passes
// through unchanged together with its address.
TEST_F(SettingsTest, AllInAnInterfaceList) {
  portiqd_config_input_t in = input();
  put(in.pci_http_list, "ge-0/0/0.0|all|");
  put(in.pci_values.ps_http_address, "10.0.0.1");
  put(in.pci_https_list, "ge-0/0/1.0|");
  put(in.pci_values.ps_https_address, "10.0.0.2");
  put(in.pci_cp_list, "ge-0/0/2.0|all|");
  portiqd_settings_t s;
  portiqd_settings_build(1, &in, nullptr, &s);
  EXPECT_STREQ(s.ps_http_interfaces, "");
  EXPECT_STREQ(s.ps_http_address, "");
  EXPECT_STREQ(s.ps_https_interfaces, "ge-0/0/1.0|");
  EXPECT_STREQ(s.ps_https_address, "10.0.0.2");
  EXPECT_STREQ(s.ps_cp_interfaces, "all|");
}

// Each case changes one field of a copy of `old` and states the restart and socket flags expected.
// Clearing the jail or the certificate file changes nothing, and so do the session limit,
// no-appweb and provisioning fields.
TEST_F(SettingsTest, ComparisonRules) {
  struct Case {
    const char *name;
    std::function<void(portiqd_settings_t &)> change;
    int restart, sock;
  } cases[] = {
      {"nothing", [](portiqd_settings_t &) {}, 0, 0},
      {"http port", [](portiqd_settings_t &s) { s.ps_http_port = 8080; }, 1, 0},
      {"footer colour", [](portiqd_settings_t &s) { put(s.ps_ftr_bgcolor, "#000000"); }, 1, 0},
      {"jail", [](portiqd_settings_t &s) { put(s.ps_jail_dir, "/other"); }, 1, 1},
      {"jail to empty", [](portiqd_settings_t &s) { s.ps_jail_dir[0] = '\0'; }, 0, 0},
      {"host name", [](portiqd_settings_t &s) { put(s.ps_host_name, "other"); }, 1, 0},
      {"certificate digest", [](portiqd_settings_t &s) { put(s.ps_cert_digest, "ff"); }, 1, 0},
      {"certificate to empty", [](portiqd_settings_t &s) { s.ps_cert_file[0] = '\0'; }, 0, 0},
      {"interfaces to empty", [](portiqd_settings_t &s) { s.ps_http_interfaces[0] = '\0'; }, 1, 0},
      {"management url", [](portiqd_settings_t &s) { put(s.ps_mgmt_url, "https://x"); }, 1, 0},
      {"session limit", [](portiqd_settings_t &s) { s.ps_session_limit = 9; }, 0, 0},
      {"no-appweb", [](portiqd_settings_t &s) { s.ps_no_appweb = 1; }, 0, 0},
      {"provisioning", [](portiqd_settings_t &s) { s.ps_provisioning = 1; }, 0, 0},
      {"routing table", [](portiqd_settings_t &s) { s.ps_services_rt = 7; }, 1, 0},
      {"time zone", [](portiqd_settings_t &s) { put(s.ps_time_zone, "Europe/Paris"); }, 1, 0},
  };
  // Model 139 is outside the switch upload set, so a time-zone change restarts the server on it.
  set_model("139"); // outside the switch upload set: a time-zone change restarts
  portiqd_config_input_t in = input();
  put(in.pci_http_list, "ge-0/0/0.0|");
  put(in.pci_values.ps_host_name, "gate");
  portiqd_settings_t old;
  portiqd_settings_build(1, &in, nullptr, &old);
  // The certificate fields are set after the build so that the "certificate to empty" case has a
  // value to clear.
  put(old.ps_cert_file, "/c");
  put(old.ps_cert_digest, "aa");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy of `old`, so the changes do not build up from case to
    // case.
    portiqd_settings_t now = old;
    c.change(now);
    int sock = 0, restart = 0;
    portiqd_settings_compare(&old, &now, &sock, &restart);
    EXPECT_EQ(restart, c.restart);
    EXPECT_EQ(sock, c.sock);
  }
  // On a switch-upload model a time-zone change alone does not restart.
  set_model("21");
  portiqd_settings_t now = old;
  put(now.ps_time_zone, "Europe/Paris");
  int sock = 0, restart = 0;
  portiqd_settings_compare(&old, &now, &sock, &restart);
  EXPECT_EQ(restart, 0);
}

TEST_F(SettingsTest, FirstReadSetsBothFlagsAndReadsAgainCompare) {
  // `next` is static because a lambda that captures nothing is needed to convert to the reader's
  // function-pointer type.
  static portiqd_config_input_t next;
  next = input();
  portiqd_db_reader = [](int, portiqd_config_input_t *in, char *, size_t) {
    *in = next;
    return 0;
  };
  int sock = 0, restart = 0;
  // The first read has no earlier settings to compare with, so it raises both flags.
  EXPECT_EQ(portiqd_config_read(0, &sock, &restart), 0);
  EXPECT_EQ(sock, 1);
  EXPECT_EQ(restart, 1);
  sock = restart = 0;
  EXPECT_EQ(portiqd_config_read(0, &sock, &restart), 0);
  EXPECT_EQ(sock + restart, 0);
  // The jail path does not exist, so the daemon falls back to "/jail". The effective settings are
  // unchanged, so no flag is raised.
  put(next.pci_values.ps_jail_dir, "/nowhere"); // missing: falls back to "/jail"
  EXPECT_EQ(portiqd_config_read(0, &sock, &restart), 0);
  EXPECT_EQ(sock + restart, 0);
  EXPECT_NE(trace_text().find("Could not locate configured jail: /nowhere"), std::string::npos);
  next.pci_missing_value = 1;
  // In check mode a missing value makes the read return 2. Null flag pointers are accepted here.
  EXPECT_EQ(portiqd_config_read(1, nullptr, nullptr), 2);
  // A configuration that cannot be opened changes nothing.
  portiqd_db_reader = [](int, portiqd_config_input_t *in, char *, size_t) {
    in->pci_values.ps_http_port = 99;
    return -1;
  };
  uint16_t port = portiqd_state.pst_settings.ps_http_port;
  EXPECT_EQ(portiqd_config_read(0, &sock, &restart), 1);
  EXPECT_EQ(portiqd_state.pst_settings.ps_http_port, port);
  // The database reader is restored so later tests use the real read.
  portiqd_db_reader = portiqd_config_read_db;
}

// With the time scale set, the thirty retries for the missing certificate finish quickly. After
// them, HTTPS is switched off in both the settings and the daemon state, and the generated
// configuration has no Listen or SSL line.
TEST_F(SettingsTest, MissingCertificateDisablesHttpsAfterThirtyTries) {
  portiqd_config_input_t in = input();
  in.pci_https = 1;
  in.pci_values.ps_https_port = 443;
  in.pci_cert = PQ_CERT_SYSTEM;
  portiqd_state.pst_https = 1;
  portiqd_settings_t s;
  portiqd_settings_build(0, &in, nullptr, &s);
  EXPECT_EQ(s.ps_https_port, 0);
  EXPECT_STREQ(s.ps_cert_file, "");
  EXPECT_EQ(portiqd_state.pst_https, 0);
  EXPECT_EQ(capture_.with_tag("WEB_CERT_FILE_NOT_FOUND_RETRY").size(), 30u);
  ASSERT_EQ(capture_.with_tag("WEB_CERT_FILE_NOT_FOUND").size(), 1u);
  portiqd_state.pst_settings = s;
  ASSERT_EQ(write_httpd_conf(), 0);
  std::string conf = root_.read_file(PQ_CONF_NORMAL);
  EXPECT_EQ(conf.find("Listen"), std::string::npos);
  EXPECT_EQ(conf.find("SSL"), std::string::npos);

  // With the files present the digests are taken; a renewed certificate under
  // the same path restarts the server.
  root_.write_file("/var/db/certs/system-cert/system-generated.cert", "cert one");
  root_.write_file("/var/db/certs/system-key-pair/system-generated.priv", "key");
  portiqd_settings_t a, b;
  // With both files present the build keeps port 443 and records the certificate's digest as a
  // 32-character string.
  portiqd_settings_build(0, &in, nullptr, &a);
  EXPECT_EQ(a.ps_https_port, 443);
  EXPECT_EQ(std::strlen(a.ps_cert_digest), 32u);
  root_.write_file("/var/db/certs/system-cert/system-generated.cert", "cert two");
  // Passing `a` as the previous record makes `b` differ from it only in the digest of the
  // rewritten certificate, and that alone is enough to restart.
  portiqd_settings_build(0, &in, &a, &b);
  int restart = 0;
  portiqd_settings_compare(&a, &b, nullptr, &restart);
  EXPECT_EQ(restart, 1);

  // Present but off: status 2; a missing key pair disables HTTPS at once.
  in.pci_cert = PQ_CERT_SYSTEM_OFF;
  EXPECT_EQ(portiqd_settings_build(0, &in, nullptr, &b), 2);
  std::filesystem::remove(root_.path("/var/db/certs/system-key-pair/system-generated.priv"));
  in.pci_cert = PQ_CERT_SYSTEM;
  // The captured log is cleared so that only this build's entries are counted.
  capture_.clear();
  portiqd_settings_build(0, &in, nullptr, &b);
  EXPECT_EQ(b.ps_https_port, 0);
  EXPECT_EQ(capture_.with_tag("WEB_KEYPAIR_FILE_NOT_FOUND").size(), 1u);
}

// In check mode the logo setting and the files are left alone. Outside it, the logo is renamed to
// a fixed name that keeps the source's extension and is copied into both /config and the jail's
// var/etc.
TEST_F(SettingsTest, HeaderLogoIsRenamedAndCopied) {
  root_.write_file("/var/tmp/logo.png", "PNG DATA");
  portiqd_config_input_t in = input();
  in.pci_custom_options = 1;
  put(in.pci_values.ps_hdr_logo, "/var/tmp/logo.png");
  portiqd_settings_t s;
  portiqd_settings_build(1, &in, nullptr, &s); // check mode: unchanged, nothing copied
  EXPECT_STREQ(s.ps_hdr_logo, "/var/tmp/logo.png");
  EXPECT_FALSE(std::filesystem::exists(root_.path("/config/veltrin_cp_custom_logo.png")));
  portiqd_settings_build(0, &in, nullptr, &s);
  EXPECT_STREQ(s.ps_hdr_logo, "veltrin_cp_custom_logo.png");
  EXPECT_EQ(root_.read_file("/config/veltrin_cp_custom_logo.png"), "PNG DATA");
  EXPECT_EQ(root_.read_file("/jail/var/etc/veltrin_cp_custom_logo.png"), "PNG DATA");

  struct Case {
    const char *logo;
    const char *expect;
  } cases[] = {
      {"/var/tmp.d/logo", "/var/tmp.d/logo"}, // a dot in a directory is no extension
      {"/var/tmp/missing.gif", "/var/tmp/missing.gif"},
  };
  // A path with no extension, or a source that does not exist, leaves the setting as given.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logo);
    put(in.pci_values.ps_hdr_logo, c.logo);
    portiqd_settings_build(0, &in, nullptr, &s);
    EXPECT_STREQ(s.ps_hdr_logo, c.expect);
  }
  EXPECT_NE(trace_text().find("Could not get file extension for header logo file /var/tmp.d/logo"),
            std::string::npos);
}

TEST_F(SettingsTest, CopyLogoRefusesWhatIsNotARegularFile) {
  root_.mkdirs("/dev");
  // Inside the private root, /dev/zero is a link to the real device, so copy_logo sees a
  // non-regular source there.
  ASSERT_EQ(symlink("/dev/zero", root_.path("/dev/zero").c_str()), 0);
  ASSERT_EQ(mkfifo(root_.path("/var/tmp/fifo.png").c_str(), 0600), 0);
  root_.write_file("/config/old.png", "old");
  EXPECT_EQ(copy_logo("/dev/zero", "/config/old.png"), 0);         // would copy for ever
  EXPECT_EQ(copy_logo("/var/tmp/fifo.png", "/config/old.png"), 0); // would block
  EXPECT_EQ(copy_logo("/var/tmp/none.png", "/config/old.png"), 0);
  EXPECT_EQ(root_.read_file("/config/old.png"), "old");
  // A link at the destination is replaced, not written through.
  root_.write_file("/var/tmp/target", "keep");
  root_.write_file("/var/tmp/new.png", "new");
  // The destination is a link to `target`. After the copy, `target` keeps its contents and the
  // destination path holds the new file.
  ASSERT_EQ(symlink(root_.path("/var/tmp/target").c_str(), root_.path("/config/l.png").c_str()), 0);
  EXPECT_EQ(copy_logo("/var/tmp/new.png", "/config/l.png"), 1);
  EXPECT_EQ(root_.read_file("/var/tmp/target"), "keep");
  EXPECT_EQ(root_.read_file("/config/l.png"), "new");
  EXPECT_EQ(copy_logo(nullptr, "/config/l.png"), 0);
}

// The directories synced, seen through the replace helper's fsync seam.
std::vector<ino_t> g_dir_syncs;
// This records the inode of each directory that is fsynced through the replace helper's seam, then
// performs the real fsync.
int note_dir_sync(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    g_dir_syncs.push_back(st.st_ino);
  return fsync(fd);
}

TEST_F(SettingsTest, CopyLogoSyncsTheDirectoryAfterTheRename) {
  // Without the directory sync a crash after the copy was reported done could
  // bring the old logo back.
  root_.write_file("/config/l.png", "old");
  root_.write_file("/var/tmp/new.png", "new");
  struct stat dir {};
  ASSERT_EQ(stat(root_.path("/config").c_str(), &dir), 0);
  g_dir_syncs.clear();
  // The seam is restored right after each call so that no later test records syncs.
  tavix::base::fsync_fn = note_dir_sync;
  int r = copy_logo("/var/tmp/new.png", "/config/l.png");
  tavix::base::fsync_fn = ::fsync;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(root_.read_file("/config/l.png"), "new");
  // Exactly one directory is synced, and it is /config.
  EXPECT_EQ(g_dir_syncs, std::vector<ino_t>{dir.st_ino});
  // A refused copy syncs nothing and leaves no "+" file.
  g_dir_syncs.clear();
  tavix::base::fsync_fn = note_dir_sync;
  r = copy_logo("/var/tmp/none.png", "/config/l.png");
  tavix::base::fsync_fn = ::fsync;
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(g_dir_syncs.empty());
  // The refused copy leaves no temporary "l.png+" file behind.
  EXPECT_NE(access(root_.path("/config/l.png+").c_str(), F_OK), 0);
}

TEST_F(SettingsTest, ModelNotExcluded) {
  struct Case {
    const char *model;
    int expect;
  } cases[] = {{"139", 0}, {"201", 0}, {"184", 1}, {"200", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    set_model(c.model);
    // portiqd_model gives the numeric model id that was set through the store.
    EXPECT_EQ(portiqd_model(), std::atoi(c.model));
    EXPECT_EQ(model_not_excluded(), c.expect);
  }
  // Nothing names a model: the library's fallback row, never excluded.
  std::filesystem::remove_all(root_.path("/var/run/sysctl"));
  platform_info_reset_for_test();
  EXPECT_EQ(model_not_excluded(), 1);
}

TEST_F(SettingsTest, PlatformVariableSwitches) {
  char err[256];
  // The fixture loads model 169's variables. Sub type 1 selects routing, and only there do the
  // pvidb switches apply.
  ASSERT_GE(sysctl_fixture_load(PI_FIXTURES "/model169.sysctl", err, sizeof err), 0) << err;
  set_int("hw.product.product_sub_type", 1); // routing
  ASSERT_EQ(portiqd_model(), 169);
  EXPECT_EQ(need_alias_path_attrib(), 0); // no entry
  uint8_t one = 1, zero = 0;
  ASSERT_EQ(pvidb_set_value("httpd.need_alias_path_attrib", SYSCTL_KIND_OPAQUE, &one, 1), 0);
  ASSERT_EQ(
      pvidb_set_value("httpd.need_appweb_restart_on_timezone_change", SYSCTL_KIND_OPAQUE, &zero, 1),
      0);
  EXPECT_EQ(need_alias_path_attrib(), 1);
  EXPECT_EQ(need_restart_on_timezone_change(), 0);
  // On switching (sub type 2) the switch reads as 0 even though the database entry is 1.
  set_int("hw.product.product_sub_type", 2); // switching: the switches do not apply
  EXPECT_EQ(need_alias_path_attrib(), 0);
}

} // namespace
