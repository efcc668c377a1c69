// Web-server supervision end to end, in a network namespace of its own: the
// daemon (this binary run with --portiqd, portiqd's main) starts the web-server stand-in, which
// serves the jail over HTTPS on 127.0.0.1 and [::1]; SIGHUP changes the port, kill -9 restarts the
// server, stray servers are removed, SIGTERM leaves nothing listening. The stand-in's own refusal
// and reload rules are checked too, and that its reload never stops listening.
//
// The daemon reads the configuration database the test writes with the
// daemons' schema fixture; settings() takes "key value" lines and turns them
// into configuration statements.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>

#include "daemon_config.h"
#include "daemon_harness.h"
#include "log_capture.h"
#include "portiqd.h"
#include "sysroot.h"
#include "temp_root.h"

namespace {

using namespace tavix::portiqd_test;
using namespace std::chrono_literals;

constexpr const char *kPage = "<html>jail page</html>\n";

// "http_port N", "https_port N" (on the system-generated certificate),
// "orben 1|2" (provisioning without or with a server), "no_appweb 1".
std::string statements(const std::string &settings) {
  std::istringstream in(settings);
  std::string key, out = "set system host-name gate\n";
  unsigned long v;
  const std::string wm = "set system services web-management ";
  while (in >> key >> v) {
    std::string n = std::to_string(v);
    if (key == "http_port")
      out.append(wm).append("http port ").append(n).append("\n");
    else if (key == "https_port")
      out.append(wm)
          .append("https port ")
          .append(n)
          .append("\n")
          .append(wm)
          .append("https system-generated-certificate\n");
    else if (key == "orben" && v == 2)
      out.append("set system orben server https://p.example/\n");
    else if (key == "orben" && v == 1)
      out.append("set system orben rfc-compliant\n");
    else if (key == "no_appweb" && v != 0)
      out.append(wm).append("limits no-appweb\n");
  }
  return out;
}

std::string g_self;

class SupervisionTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    for (const char *d : {"/var/log", "/var/run", "/jail/var/etc", "/jail/etc", "/jail/html",
                          "/jail/tmp/uploads", "/usr/sbin", "/dev", "/var/db/certs/system-cert",
                          "/var/db/certs/system-key-pair", "/var/tmp/orben/jail/var/etc",
                          "/var/tmp/orben/jail/html/orben", "/var/tmp/orben/jail/tmp"})
      root_.mkdirs(d);
    ASSERT_EQ(symlink("/dev/urandom", root_.path("/dev/urandom").c_str()), 0);
    ASSERT_EQ(symlink(PORTIQD_HTTPD, root_.path("/usr/sbin/httpd").c_str()), 0);
    root_.write_file("/jail/html/index.html", kPage);
    root_.write_file("/jail/etc/mime.types", "text/html html\n");
    cert_ = root_.path("/var/db/certs/system-cert/system-generated.cert");
    Result r = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1,IP:::1 -keyout " +
                  root_.path("/var/db/certs/system-key-pair/system-generated.priv") + " -out " +
                  cert_ + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    events_ = root_.path("/var/log/events");
    root_.mkdirs("/var/run/db");
    std::string err;
    ASSERT_EQ(tavix::testing::write_schema_file(root_.path(tavix::testing::kSchemaFile),
                                                tavix::testing::kDaemonSchema, &err),
              0)
        << err;
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      wait_exit(daemon_, 10s);
    }
  }

  // Writes the configuration; "fail 1" writes a file that is no database.
  void settings(const std::string &text) {
    const std::string data = root_.path(tavix::testing::kCommittedFile);
    if (text.rfind("fail", 0) == 0) {
      root_.write_file(tavix::testing::kCommittedFile, "not a configuration database");
      return;
    }
    std::string err;
    ASSERT_EQ(tavix::testing::write_config_file(root_.path(tavix::testing::kSchemaFile), data,
                                                statements(text), seq_++, &err),
              0)
        << err;
  }
  void start() {
    daemon_ = spawn({g_self, "--portiqd", "-N"},
                    {"TAVIX_LOG_CAPTURE=" + events_, "TAVIX_ROOT=" + root_.dir()});
    ASSERT_GT(daemon_, 0);
  }
  pid_t httpd() const { return child_of(daemon_); }
  std::string fetch(const std::string &url) {
    return sh("curl -s --max-time 3 --cacert " + cert_ + " " + url).out;
  }
  bool serves(const std::string &url) {
    return wait_for([&] { return fetch(url) == kPage; });
  }
  bool logged(const std::string &tag) {
    for (const auto &r : tavix::testing::LogCapture::read_file(events_))
      if (r.tag == tag)
        return true;
    return false;
  }

  bool logged_trace(const std::string &text) const {
    return root_.read_file(PQ_TRACE_PATH).find(text) != std::string::npos;
  }
  // What the daemon and the web server wrote, for failure messages.
  std::string diag() const {
    std::string out = "--- portiqd trace\n" + root_.read_file(PQ_TRACE_PATH);
    out += "--- httpd.log\n" + root_.read_file("/var/log/httpd.log");
    for (const auto &r : tavix::testing::LogCapture::read_file(events_))
      out += "--- event " + r.tag + ": " + r.message + "\n";
    return out;
  }

  pid_t daemon_ = 0;
  uint32_t seq_ = 1;
  std::string cert_, events_;
};

TEST_F(SupervisionTest, ServesFollowsChangesRestartsAndStops) {
  settings("http_port 8080\nhttps_port 8443\n");
  start();
  ASSERT_TRUE(serves("https://127.0.0.1:8443/index.html")) << diag();
  EXPECT_TRUE(serves("https://[::1]:8443/index.html"));
  EXPECT_TRUE(serves("http://127.0.0.1:8080/index.html"));
  const pid_t web = httpd();
  ASSERT_GT(web, 0);

  // A SIGHUP that changes the port: the new port serves, the old one is
  // refused, and the web server is the same process.
  settings("http_port 8080\nhttps_port 9443\n");
  kill(daemon_, SIGHUP);
  EXPECT_TRUE(serves("https://127.0.0.1:9443/index.html"));
  EXPECT_TRUE(wait_for([] { return !port_open(8443); }));
  EXPECT_EQ(httpd(), web);

  // A configuration that cannot be opened keeps the settings and the server.
  settings("fail 1\n");
  kill(daemon_, SIGHUP);
  EXPECT_TRUE(wait_for([&] { return logged("WEB_CONFIGURATION_UPDATE"); }));
  EXPECT_TRUE(serves("https://127.0.0.1:9443/index.html"));
  EXPECT_EQ(httpd(), web);

  // kill -9 of the web server: a new one serves about 3 seconds later and
  // nothing of the old one is left.
  settings("http_port 8080\nhttps_port 9443\n");
  pid_t server = 0; // lighttpd, below its keeper
  ASSERT_TRUE(wait_for([&] { return (server = child_of(serving_keeper(web))) > 0; })) << diag();
  auto killed = std::chrono::steady_clock::now();
  kill(web, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return !alive(server); }, 5s));
  ASSERT_TRUE(wait_for(
      [&] {
        pid_t p = httpd();
        return p > 0 && p != web;
      },
      10s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 2500ms);
  EXPECT_TRUE(serves("https://127.0.0.1:9443/index.html"));

  // SIGTERM: exit 0 and nothing listening.
  const pid_t web2 = httpd();
  kill(daemon_, SIGTERM);
  EXPECT_EQ(wait_exit(daemon_), 0);
  daemon_ = 0;
  EXPECT_TRUE(wait_for([&] { return !alive(web2); }, 10s));
  EXPECT_TRUE(
      wait_for([] { return !port_open(9443) && !port_open(8080) && !port_open(9443, true); }, 10s));
}

// The server reads the file it was started with: after provisioning ends,
// the one write to the provisioning path is a reload, and the write to the
// normal path restarts the server on that file.
TEST_F(SupervisionTest, ProvisioningEndMovesTheServerToTheNormalFile) {
  auto conf_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmd.substr(cmd.rfind('\0', cmd.size() - 2) + 1);
  };
  root_.write_file("/var/tmp/orben/jail/html/orben/index.html", kPage);
  settings("http_port 8080\norben 2\n");
  start();
  ASSERT_TRUE(serves("http://127.0.0.1:8080/index.html")) << diag();
  const pid_t web = httpd();
  EXPECT_EQ(conf_of(web), root_.path(PQ_CONF_PROVISIONING) + '\0');

  settings("http_port 8080\n"); // provisioning ended
  kill(daemon_, SIGHUP);
  EXPECT_TRUE(wait_for([&] { return logged_trace("portiqd sending SIGUSR1 to httpd"); }));
  EXPECT_EQ(httpd(), web);

  kill(daemon_, SIGHUP);
  ASSERT_TRUE(wait_for([&] {
    pid_t p = httpd();
    return p > 0 && p != web;
  })) << diag();
  EXPECT_EQ(conf_of(httpd()), root_.path(PQ_CONF_NORMAL) + '\0');
  EXPECT_TRUE(serves("http://127.0.0.1:8080/index.html")) << diag();
}

TEST_F(SupervisionTest, RemovesOnlyStrayServersOfThisRoot) {
  const std::string conf = "Chroot /jail\nDocumentRoot \"/html\"\n";
  root_.write_file(PQ_CONF_NORMAL, conf);
  const pid_t stray = spawn({root_.path("/usr/sbin/httpd"), "--config", root_.path(PQ_CONF_NORMAL)},
                            {"TAVIX_ROOT=" + root_.dir()});
  tavix::testing::TempRoot other; // sets TAVIX_ROOT to itself until it goes
  other.mkdirs("/usr/sbin");
  other.mkdirs("/var/run");
  other.write_file(PQ_CONF_NORMAL, conf);
  ASSERT_EQ(symlink(PORTIQD_HTTPD, other.path("/usr/sbin/httpd").c_str()), 0);
  const pid_t foreign =
      spawn({other.path("/usr/sbin/httpd"), "--config", other.path(PQ_CONF_NORMAL)},
            {"TAVIX_ROOT=" + other.dir()});
  // The shell's sleep outlives the shell's SIGKILL below: it must not hold the
  // test's output open, or the test runner waits for it.
  const pid_t lookalike =
      spawn({"/bin/sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1", "httpd", "--config-x"});
  ASSERT_TRUE(wait_for([&] { return child_of(stray) > 0 && child_of(foreign) > 0; }));

  setenv("TAVIX_ROOT", root_.dir().c_str(), 1);
  settings("http_port 0\n");
  start();
  ASSERT_TRUE(wait_for([&] { return httpd() > 0; }));
  EXPECT_NE(httpd(), stray);
  EXPECT_EQ(wait_exit(stray, 5s), 128 + SIGKILL);
  EXPECT_TRUE(alive(foreign));
  EXPECT_TRUE(alive(lookalike));
  kill(foreign, SIGTERM);
  EXPECT_EQ(wait_exit(foreign, 10s), 0);
  kill(lookalike, SIGKILL);
  wait_exit(lookalike, 10s);
}

TEST_F(SupervisionTest, NoAppwebStartsNothing) {
  settings("http_port 8080\nno_appweb 1\n");
  start();
  ASSERT_TRUE(wait_for([&] { return std::ifstream(root_.path(PQ_CONF_NORMAL)).good(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(httpd(), 0);
  EXPECT_FALSE(port_open(8080));
  kill(daemon_, SIGHUP);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(httpd(), 0);
  kill(daemon_, SIGTERM);
  EXPECT_EQ(wait_exit(daemon_), 0);
  daemon_ = 0;
}

TEST_F(SupervisionTest, StandInRefusesBadFilesAndKeepsServingOnABadReload) {
  const std::string conf = root_.path("/jail/var/etc/test.conf");
  const std::string good = "Listen 8081\nChroot /jail\nDocumentRoot \"/html\"\n"
                           "TypesConfig /jail/etc/mime.types\nDirectoryIndex index.html\n";
  root_.write_file("/jail/var/etc/test.conf", "Listen 8081\nNoSuchDirective 1\n");
  Result r = sh(root_.path("/usr/sbin/httpd") + " --config " + conf + " 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("test.conf:2: unknown directive 'NoSuchDirective'"), std::string::npos)
      << r.out;

  root_.write_file("/jail/var/etc/test.conf", good);
  pid_t web = spawn({root_.path("/usr/sbin/httpd"), "--config", conf});
  ASSERT_TRUE(serves("http://127.0.0.1:8081/"));
  pid_t server = serving_keeper(web);
  ASSERT_GT(server, 0);
  root_.write_file("/jail/var/etc/test.conf", "Listen 8082\n<VirtualHost *:8082>\n");
  kill(web, SIGUSR1);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(serves("http://127.0.0.1:8081/"));
  EXPECT_EQ(serving_keeper(web), server);

  std::string moved = good;
  moved.replace(moved.find("8081"), 4, "8082");
  root_.write_file("/jail/var/etc/test.conf", moved);
  kill(web, SIGUSR1);
  EXPECT_TRUE(serves("http://127.0.0.1:8082/"));
  EXPECT_TRUE(wait_for([] { return !port_open(8081); }));
  kill(web, SIGTERM);
  EXPECT_EQ(wait_exit(web), 0);
  EXPECT_FALSE(port_open(8082));
}

// A file the directive check accepts but lighttpd does not (a certificate
// that is not there): refused at the first start with the stand-in's
// message; on a reload the running server stays, and the socket the stand-in
// made for the refused file's new address is closed again.
TEST_F(SupervisionTest, StandInRefusesWhatLighttpdRefusesAndKeepsServing) {
  const std::string conf = root_.path("/jail/var/etc/test.conf");
  const std::string good = "ErrorLog /var/log/test-httpd.log\nListen 8081\nChroot /jail\n"
                           "DocumentRoot \"/html\"\nTypesConfig /jail/etc/mime.types\n"
                           "DirectoryIndex index.html\n";
  const std::string no_cert = good + "Listen 8444\n<VirtualHost *:8444>\n  SSLEngine on\n"
                                     "  SSLCertificateFile \"/var/db/certs/none.cert\"\n"
                                     "  SSLCertificateKeyFile \"/var/db/certs/none.priv\"\n"
                                     "</VirtualHost>\n";
  root_.write_file("/jail/var/etc/test.conf", no_cert);
  Result r = sh(root_.path("/usr/sbin/httpd") + " --config " + conf + " 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("refused: lighttpd does not accept the translation of " + conf),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(port_open(8081));
  EXPECT_FALSE(port_open(8444));

  root_.write_file("/jail/var/etc/test.conf", good);
  pid_t web = spawn({root_.path("/usr/sbin/httpd"), "--config", conf});
  ASSERT_TRUE(serves("http://127.0.0.1:8081/"));
  const pid_t keeper = serving_keeper(web);
  ASSERT_GT(keeper, 0);
  root_.write_file("/jail/var/etc/test.conf", no_cert);
  kill(web, SIGUSR1);
  EXPECT_TRUE(wait_for([&] {
    return root_.read_file("/var/log/test-httpd.log")
               .find("reload refused, the running server stays: lighttpd does not accept " +
                     conf) != std::string::npos;
  })) << root_.read_file("/var/log/test-httpd.log");
  EXPECT_TRUE(serves("http://127.0.0.1:8081/"));
  EXPECT_EQ(serving_keeper(web), keeper);
  EXPECT_TRUE(wait_for([] { return !port_open(8444); }));
  kill(web, SIGTERM);
  EXPECT_EQ(wait_exit(web), 0);
  EXPECT_FALSE(port_open(8081));
}

// A reload keeps the addresses both files name listening the whole time: the
// new lighttpd takes the same sockets before the old one is told to finish,
// so a client connecting throughout is never refused.
TEST_F(SupervisionTest, StandInKeepsListeningThroughReloads) {
  const std::string conf = root_.path("/jail/var/etc/test.conf");
  const std::string file = "Listen 8081\nChroot /jail\nDocumentRoot \"/html\"\n"
                           "TypesConfig /jail/etc/mime.types\nDirectoryIndex ";
  root_.write_file("/jail/var/etc/test.conf", file + "index.html\n");
  pid_t web = spawn({root_.path("/usr/sbin/httpd"), "--config", conf});
  ASSERT_TRUE(serves("http://127.0.0.1:8081/"));

  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, refused{0};
  std::thread prober([&] {
    while (!stop) {
      tries++;
      if (!port_open(8081))
        refused++;
      std::this_thread::sleep_for(1ms); // loopback's ephemeral ports last
    }
  });
  for (const char *index : {"none.html index.html\n", "index.html\n", "other.html index.html\n"}) {
    SCOPED_TRACE(index);
    const pid_t before = serving_keeper(web);
    root_.write_file("/jail/var/etc/test.conf", file + index);
    kill(web, SIGUSR1);
    EXPECT_TRUE(wait_for([&] {
      pid_t now = serving_keeper(web);
      return now > 0 && now != before && children(web).size() <= 2;
    }));
  }
  stop = true;
  prober.join();
  EXPECT_GT(tries.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << tries.load() << " connections";
  EXPECT_TRUE(serves("http://127.0.0.1:8081/"));
  kill(web, SIGTERM);
  EXPECT_EQ(wait_exit(web), 0);
  EXPECT_FALSE(port_open(8081));
}

// The keeper the stand-in forks ahead for its next start may be gone when a
// reload comes (killed by someone): the reload forks another.
TEST_F(SupervisionTest, StandInReloadsAfterItsWaitingKeeperWasKilled) {
  const std::string conf = root_.path("/jail/var/etc/test.conf");
  const std::string good = "Listen 8081\nChroot /jail\nDocumentRoot \"/html\"\n"
                           "TypesConfig /jail/etc/mime.types\nDirectoryIndex index.html\n";
  root_.write_file("/jail/var/etc/test.conf", good);
  pid_t web = spawn({root_.path("/usr/sbin/httpd"), "--config", conf});
  ASSERT_TRUE(serves("http://127.0.0.1:8081/"));
  pid_t waiting = 0;
  ASSERT_TRUE(wait_for([&] {
    for (pid_t p : children(web))
      if (children(p).empty())
        waiting = p;
    return waiting > 0;
  }));
  ASSERT_EQ(kill(waiting, SIGKILL), 0);
  std::string moved = good;
  moved.replace(moved.find("8081"), 4, "8082");
  root_.write_file("/jail/var/etc/test.conf", moved);
  kill(web, SIGUSR1);
  EXPECT_TRUE(serves("http://127.0.0.1:8082/"));
  EXPECT_TRUE(wait_for([] { return !port_open(8081); }));
  EXPECT_TRUE(alive(web));
  kill(web, SIGTERM);
  EXPECT_EQ(wait_exit(web), 0);
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--portiqd") == 0) {
    argv[1] = argv[0];
    return portiqd_main(argc - 1, argv + 1);
  }
  g_self = self_path();
  ::testing::InitGoogleTest(&argc, argv);
  // Every test runs in a network namespace of its own with only loopback.
  if (!enter_loopback_namespace()) {
    std::fprintf(stderr, "cannot create a network namespace (needs root)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
