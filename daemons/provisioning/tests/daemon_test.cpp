// The daemon frame and the configuration read: the reads in-process against
// a committed configuration (a table of settings and current-server cases),
// then the program itself in a temporary root: its one-shot modes, a second
// instance refused on the pid lock, and its signals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon_config.h"
#include "log_capture.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"
#include "sysctl_store.h"
#include "temp_root.h"

using namespace tavix::orben;

namespace {

using namespace std::chrono_literals;
using tavix::testing::LogCapture;

class ConfigRoot : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    root_.mkdirs("/var/run/db");
    root_.mkdirs("/var/log");
    root_.mkdirs("/var/tmp");
    // Written from a child too: the writer keeps the schema lock.
    std::string schema = root_.path(tavix::testing::kSchemaFile);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      _exit(tavix::testing::write_schema_file(schema, tavix::testing::kDaemonSchema, &err) == 0
                ? 0
                : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    commit("");
  }
  // Commits from a process of its own, as the committer does: the writer
  // keeps the schema lock for the life of its process.
  void commit(const std::string &statements) {
    std::string schema = root_.path(tavix::testing::kSchemaFile);
    std::string data = root_.path(tavix::testing::kCommittedFile);
    uint32_t seq = ++sequence_;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      _exit(tavix::testing::write_config_file(schema, data, statements, seq, &err) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  uint32_t sequence_ = 0;
};

// ---- in-process reads -------------------------------------------------------

class ConfigRead : public ConfigRoot {
protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    o_ = orbend_init();
    std::snprintf(o_->serial_num, sizeof o_->serial_num, "SN0001");
    orbend_trace_options_register();
  }
  void TearDown() override {
    o_->mutex.lock();
    orbend_delete_server_list(&o_->server_list);
    orbend_clear_current(o_);
    o_->mutex.unlock();
    o_->curr_server_gone.store(0);
  }
  std::vector<std::string> servers() {
    std::vector<std::string> out;
    for (auto *e = o_->server_list.sl_first; e != nullptr; e = e->next) {
      EXPECT_EQ(e->port, 0);
      EXPECT_EQ(e->kind, ORBEND_ENTRY_SERVER);
      out.push_back(e->url);
    }
    return out;
  }
  bool posted(const LogCapture &log) { return log.contains("Enqueueing stuff qork queue ev:0"); }
  orbend_t *o_ = nullptr;
};

TEST_F(ConfigRead, SettingsAndDefaults) {
  const std::string postfix(1100, 'p');
  struct Case {
    std::string statements;
    int rfc;
    std::string postfix, ca_file;
    std::vector<std::string> servers;
    int aiu;
  } cases[] = {
      {"", 0, ORBEND_DEFAULT_URI_POSTFIX, ORBEND_DEFAULT_CA_CERT_FILE, {}, 0},
      {"set system orben rfc-compliant\n"
       "set system orben uri-postfix custom/\n"
       "set system orben ca-certificate-file /etc/ca.pem\n"
       "set system orben server https://a.example/\n"
       "set system orben server https://b.example/\n"
       "set system orben server https://c.example/\n"
       "set chassis auto-image-upgrade\n",
       1,
       "custom/",
       "/etc/ca.pem",
       {"https://a.example/", "https://b.example/", "https://c.example/"},
       1},
      {"set system orben no-rfc-compliant\nset system commit factory-settings\n"
       "set system orben uri-postfix " +
           postfix + "\n",
       0,
       postfix.substr(0, 1023),
       ORBEND_DEFAULT_CA_CERT_FILE,
       {},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.statements);
    commit(c.statements);
    LogCapture log;
    orbend_config_read(0);
    EXPECT_EQ(o_->rfc_compliant.load(), c.rfc);
    EXPECT_EQ(std::string(o_->uri_postfix), c.postfix);
    EXPECT_EQ(std::string(o_->ca_cert_file), c.ca_file);
    EXPECT_EQ(servers(), c.servers);
    EXPECT_EQ(o_->aiu_enabled.load(), c.aiu);
    EXPECT_TRUE(log.contains(c.aiu ? "AIU  enabled" : "AIU NOT enabled"));
    EXPECT_TRUE(posted(log));
  }
}

TEST_F(ConfigRead, CurrentServerAcrossRereads) {
  commit("set system orben server https://a.example/\nset system orben server "
         "https://b.example/\n");
  struct Case {
    const char *url, *parent;
    long port;
    int gone;
  } cases[] = {
      {"https://b.example/", "", 0, 0},                   // still configured: kept current
      {"https://z.example/", "", 0, 1},                   // removed from the configuration
      {"https://b.example/", "", 443, 1},                 // another port is another server
      {"https://b.example/", "https://a.example/", 0, 1}, // a redirect target never survives
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.parent);
    o_->mutex.lock();
    std::snprintf(o_->curr_url, sizeof o_->curr_url, "%s", c.url);
    std::snprintf(o_->curr_parent_url, sizeof o_->curr_parent_url, "%s", c.parent);
    o_->curr_port = c.port;
    o_->mutex.unlock();
    o_->curr_server_gone.store(c.gone ? 0 : 1);
    orbend_sm_set_state(ORBEND_ST_CONNECTING);
    orbend_config_read(0);
    // A server still configured stays current. The post that ends the read
    // finds a dropped one and starts again from the first configured server.
    EXPECT_EQ(o_->curr_server_gone.load(), 0);
    EXPECT_STREQ(o_->curr_url, c.gone ? "https://a.example/" : c.url);
    EXPECT_STREQ(o_->curr_parent_url, c.gone ? "" : c.parent);
    EXPECT_EQ(o_->curr_port, c.gone ? 0 : c.port);
    EXPECT_EQ(orbend_sm_get_state(), c.gone ? ORBEND_ST_INIT : ORBEND_ST_CONNECTING);
  }
  orbend_sm_reset_for_test();
}

TEST_F(ConfigRead, CheckModeChangesNothing) {
  commit("set system orben uri-postfix other/\nset system orben server https://a.example/\n");
  std::snprintf(o_->uri_postfix, sizeof o_->uri_postfix, "before/");
  LogCapture log;
  orbend_config_read(1);
  EXPECT_STREQ(o_->uri_postfix, "before/");
  EXPECT_EQ(o_->server_list.sl_first, nullptr);
  EXPECT_FALSE(posted(log));
  // Without a trace-options reader the read stops before any setting.
  orbend_config_read(0);
  EXPECT_STREQ(o_->uri_postfix, "other/");
  daemon_trace_set_config_reader(nullptr);
  log.clear();
  commit("set system orben uri-postfix third/\n");
  orbend_config_read(0);
  EXPECT_STREQ(o_->uri_postfix, "other/");
  EXPECT_FALSE(log.with_tag("ORBEND_TRACEOPTIONS_FLAG_FAILED").empty());
  EXPECT_FALSE(posted(log));
}

// ---- the program ---------------------------------------------------------------

class Program : public ConfigRoot {
protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    root_.mkdirs("/var/run");
    events_ = root_.path("/var/log/events");
    ASSERT_EQ(sysctl_store_set("hw.chassis.serialid", SYSCTL_KIND_STRING, "SN0001", 7, 0), 0);
    ASSERT_EQ(sysctl_store_set("kern.version", SYSCTL_KIND_STRING, "tavix 25.1R1 build", 19, 0), 0);
    // The state machine's start and end commit the user-script
    // configuration through the management daemon.
    root_.write_file("/usr/sbin/vosd", "#!/bin/sh\necho '<commit-success/>'\n");
    chmod(root_.path("/usr/sbin/vosd").c_str(), 0755);
  }
  pid_t start(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ORBEN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string capture = "TAVIX_LOG_CAPTURE=" + events_;
    pid_t pid = fork();
    if (pid == 0) {
      putenv(const_cast<char *>(capture.c_str()));
      putenv(const_cast<char *>("TAVIX_TIME_SCALE=0.05"));
      std::vector<char *> a;
      for (std::string &s : argv)
        a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    return pid;
  }
  static int wait_exit(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid)
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int count(const std::string &text) {
    int n = 0;
    for (const auto &r : LogCapture::read_file(events_))
      if (r.message.find(text) != std::string::npos)
        ++n;
    return n;
  }
  bool wait_count(const std::string &text, int n) {
    for (int i = 0; i < 500; ++i) {
      if (count(text) >= n)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string dump() {
    std::string out;
    for (const auto &r : LogCapture::read_file(events_))
      out.append(r.message).append("\n");
    return out;
  }
  std::string events_;
};

TEST_F(Program, OneShotModes) {
  EXPECT_EQ(wait_exit(start({"-v"})), 255);
  EXPECT_EQ(count("ORBEND_TRACE: [CONFIG] main: Usage: orben [-C][-N][-d debug_leve]"), 1);
  EXPECT_EQ(wait_exit(start({"-C", "-d", "3", "-X"})), 0);
  EXPECT_EQ(count("main: Parsed cli options: xml:1,logLevel:3, vflag:0"), 1);
  EXPECT_NE(access(root_.path(ORBEND_PID_PATH).c_str(), F_OK), 0);
}

TEST_F(Program, SignalsAndSecondInstance) {
  commit("set system orben server https://a.example/\nset chassis auto-image-upgrade\n");
  pid_t pid = start({"-N"});
  ASSERT_TRUE(wait_count("Waiting in sigwait", 1));
  EXPECT_EQ(count("Device serialnum:SN0001"), 1);
  EXPECT_EQ(count("Device image version:25.1R1"), 1);
  // The first read: the package line before and after the trace options,
  // the configured server and the auto-image-upgrade switch.
  EXPECT_EQ(count("PKG:qkernel Sq:"), 2) << dump();
  EXPECT_EQ(count("URLADDR: https://a.example/"), 1) << dump();
  EXPECT_EQ(count("AIU  enabled"), 1) << dump();
  struct stat st;
  ASSERT_EQ(stat(root_.path("/var/tmp/orben").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(root_.path(ORBEND_TRACE_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second instance: three lock attempts, then it gives up.
  EXPECT_EQ(wait_exit(start({"-N"})), 255);
  EXPECT_EQ(count("Number of pid lock retries [3]"), 1);
  EXPECT_EQ(count("Another instance of this program is running"), 1);
  EXPECT_EQ(count("Unable to lock PID file:"), 1);

  // SIGUSR1 without a DHCP daemon, SIGALRM and SIGPIPE change nothing.
  for (int sig : {SIGUSR1, SIGALRM, SIGPIPE})
    kill(pid, sig);
  ASSERT_TRUE(wait_count("Got SIGUSR1", 1));
  EXPECT_EQ(count("ev:9"), 0);
  // SIGHUP reads the configuration again.
  commit("set system orben server https://b.example/\n");
  kill(pid, SIGHUP);
  ASSERT_TRUE(wait_count("Got SIGHUP", 1));
  ASSERT_TRUE(wait_count("URLADDR: https://b.example/", 1)) << dump();
  EXPECT_EQ(count("PKG:qkernel Sq:"), 4);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(count("Enqueueing stuff qork queue ev:10"), 1);
  // The state machine ended through its terminate action.
  EXPECT_EQ(count("orbend_act_got_sigterm: Got SIGTERM, Current state -Terminating-"), 1) << dump();
}

TEST_F(Program, RefusesAPersistentDirectoryOthersCanWrite) {
  root_.mkdirs("/var/tmp/orben");
  ASSERT_EQ(chmod(root_.path("/var/tmp/orben").c_str(), 0777), 0);
  EXPECT_EQ(wait_exit(start({"-N"})), 255);
  EXPECT_EQ(count("must belong to uid"), 1);
}

// A SIGHUP that arrives while orben is still starting (here: while its first
// read of the platform attributes waits on a FIFO put in the attribute's
// place) does not end it: it stays pending and reads the configuration once
// more when the signal loop runs.
TEST_F(Program, SighupDuringStartUpRereadsOnce) {
  commit("set system orben server https://a.example/\n");
  std::string fifo = root_.path("/var/run/sysctl/hw.product.model");
  root_.mkdirs("/var/run/sysctl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Lets every reader of the FIFO through (it reads as no attribute) until the
  // test ends.
  std::atomic<bool> done{false};
  std::thread opener;
  pid_t pid = start({"-N"});
  // The process waits in its open of the FIFO: its start-up is under way.
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr;
    sc >> nr;
    waiting = nr == std::to_string(SYS_openat) || nr == std::to_string(SYS_open);
    if (!waiting)
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waiting);
  kill(pid, SIGHUP);
  opener = std::thread([&] {
    while (!done) {
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0)
        close(fd);
      std::this_thread::sleep_for(5ms);
    }
  });
  bool got = wait_count("Got SIGHUP", 1);
  EXPECT_TRUE(got) << dump();
  if (got) {
    ASSERT_TRUE(wait_count("Waiting in sigwait", 2)) << dump();
    EXPECT_EQ(count("Got SIGHUP"), 1);
    EXPECT_EQ(count("URLADDR: https://a.example/"), 2) << dump();
    kill(pid, SIGTERM);
  }
  EXPECT_EQ(wait_exit(pid), 0);
  done = true;
  opener.join();
}

} // namespace
