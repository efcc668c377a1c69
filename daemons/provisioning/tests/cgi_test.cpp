// The CGI socket driven as the web server's CGI programs drive it: real
// connections to <root>/var/run/orben_cgi_comm, requests written whole, in
// parts, cut short or not at all, and the replies compared byte for byte.
// The state machine is not running: the tests set its state and status
// message, and read the events it was posted from the trace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_cgi.h"
#include "orbend_mgmt_socket.h"
#include "orbend_platform.h"
#include "orbend_sm.h"

using namespace tavix::orben;

namespace {

using namespace std::chrono_literals;
using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;

// The 5-second receive time-out lasts 250 ms, and the transfers' stall watch
// (a minute of silence) three seconds: a server's answer on a loaded machine
// must not read as a stall.
const bool kScaled = setenv("TAVIX_TIME_SCALE", "0.05", 1) == 0;

constexpr const char *kSock = "/var/run/orben_cgi_comm";

// What the hooks of slots 8 and 14 saw.
std::vector<int> g_access_calls;
int g_access_result = 1;
std::vector<std::string> g_skip_texts;
int record_access(int mode) {
  g_access_calls.push_back(mode);
  return g_access_result;
}
int record_skip(const char *text) {
  g_skip_texts.emplace_back(text);
  return 0;
}

// A request record: header (operation, 0, total length little-endian), text.
std::string record(int op, const std::string &text, int len = -1) {
  int total = len >= 0 ? len : static_cast<int>(4 + text.size());
  std::string r;
  r.push_back(static_cast<char>(op));
  r.push_back('\0');
  r.push_back(static_cast<char>(total & 0xff));
  r.push_back(static_cast<char>(total >> 8));
  return r + text;
}

// A 1028-byte reply of op carrying text.
std::string reply(int op, const std::string &text) {
  std::string r = record(op, text);
  r.resize(1028, '\0');
  return r;
}

int connect_to(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      break;
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class CgiSock : public OrbenRoot {
protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    OrbenRoot::SetUp();
    root_.mkdirs("/var/run");
    saved_hooks_ = o_->hooks;
    o_->hooks.setup_user_access = record_access;
    o_->hooks.skip = record_skip;
    g_access_calls.clear();
    g_access_result = 1;
    g_skip_texts.clear();
    orbend_sm_set_state(ORBEND_ST_INIT);
    orbend_sm_clear_status_msg();
  }
  void TearDown() override {
    stop();
    // Events a test posted with no state machine to take them (an activation
    // code) are dropped: the next test's state machine must not run them.
    orbend_sm_reset_for_test();
    o_->hooks = saved_hooks_;
    OrbenRoot::TearDown();
  }
  void start() {
    ASSERT_EQ(orbend_cgi_sock_module_init(), 1);
    started_ = true;
  }
  // The clean-up of a terminating daemon; the thread ends.
  void stop() {
    if (!started_)
      return;
    started_ = false;
    orbend_set_terminating(1);
    orbend_cgi_sock_module_cleanup();
    pthread_join(o_->cgi_tid.load(), nullptr);
    o_->cgi_tid.store(pthread_t{});
    orbend_set_terminating(0);
  }
  // Sends the parts (a pause between them) and returns all of the reply.
  std::string exchange(const std::vector<std::string> &parts) {
    int fd = connect_to(root_.path(kSock));
    EXPECT_GE(fd, 0);
    if (fd < 0)
      return "no connection";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(parts[i].size()));
    }
    std::string r = read_to_end(fd);
    close(fd);
    return r;
  }
  std::string exchange(const std::string &req) { return exchange(std::vector<std::string>{req}); }
  // The state file the skip removes.
  void write_state_file() { root_.write_file("/var/tmp/orben/orbend.state", "<state/>"); }
  bool state_file_exists() const {
    return access(root_.path("/var/tmp/orben/orbend.state").c_str(), F_OK) == 0;
  }

  orbend_platform_hooks_t saved_hooks_{};
  bool started_ = false;
};

TEST_F(CgiSock, SetUpAndCleanUp) {
  start();
  struct stat st;
  ASSERT_EQ(stat(root_.path(kSock).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0766u);
  EXPECT_EQ(g_access_calls, std::vector<int>{1});
  stop();
  EXPECT_EQ(g_access_calls, (std::vector<int>{1, 0}));
  EXPECT_NE(access(root_.path(kSock).c_str(), F_OK), 0);

  // A refusing access hook: no socket is left behind.
  g_access_result = 0;
  EXPECT_EQ(orbend_cgi_sock_module_init(), 0);
  EXPECT_NE(access(root_.path(kSock).c_str(), F_OK), 0);
  // A run directory whose socket path does not fit an address fails the
  // set-up instead of binding a cut name.
  g_access_result = 1;
  orbend_platform_data_t *d = orbend_get_platform_data();
  std::string saved = d->run_dir;
  std::string deep = "/" + std::string(110, 'r') + "/";
  root_.mkdirs(deep);
  std::snprintf(d->run_dir, sizeof d->run_dir, "%s", deep.c_str());
  EXPECT_EQ(orbend_cgi_sock_module_init(), 0);
  std::snprintf(d->run_dir, sizeof d->run_dir, "%s", saved.c_str());
  EXPECT_EQ(g_access_calls, (std::vector<int>{1, 0, 1}));
}

TEST_F(CgiSock, RequestsWithoutAReply) {
  start();
  LogCapture log;
  struct Case {
    const char *what;
    std::vector<std::string> parts;
  } cases[] = {
      {"empty connection", {}},
      {"3-byte header", {record(3, "").substr(0, 3)}},
      {"length below 4", {record(3, "", 2)}},
      {"unknown operation", {record(9, "xyz")}},
      {"body cut short", {record(4, "secret", 20)}},
      {"activation code", {record(1, "abc")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.parts), "");
  }
  EXPECT_TRUE(g_skip_texts.empty());
  // Only the whole code was posted: "abc" with its terminator.
  EXPECT_EQ(log.with_tag("ORBEND_TRACE").size() > 0, true);
  int posted = 0;
  for (const auto &r : log.records())
    if (r.message.find("Enqueueing stuff qork queue ev:7") != std::string::npos)
      ++posted;
  EXPECT_EQ(posted, 1);
  // A code without text posts nothing; the thread still serves.
  log.clear();
  EXPECT_EQ(exchange(record(1, "")), "");
  EXPECT_FALSE(log.contains("ev:7"));
  EXPECT_EQ(exchange(record(3, "")), std::string("\x03\x00\x08\x00Not ", 8));
}

TEST_F(CgiSock, StateReplies) {
  start();
  use_server("https://orbsrv.example/");
  o_->mutex.lock();
  o_->onboarding.image_name = strdup("tavix-img-25.1R2.tgz");
  o_->onboarding.dl_total = 2000000;
  o_->onboarding.dl_now = 500000;
  o_->onboarding.dl_time = 10;
  o_->mutex.unlock();
  struct Case {
    int state;
    int msg; // status message key, or -1
    std::string text;
  } cases[] = {
      {ORBEND_ST_CONNECTING, -1,
       "state=Connecting\nmsg=INFO 801\tDevice connecting.Please be patient\n"},
      {ORBEND_ST_ACT_REQUIRED, -1,
       "state=Activation required\nactRequired=TRUE\nmsg=INFO 802\tPlease enter the activation "
       "code.\n"},
      // After a refused code the state report carries the reason.
      {ORBEND_ST_ACT_REQUIRED, 11,
       "state=Activation required\nactRequired=TRUE\nactivationCode=ERROR 711\tFailed to "
       "download image.\n"},
      {ORBEND_ST_DOWNLOADING, -1,
       "state=Config applied Downloading image\nimgName=tavix-img-25.1R2.tgz\nimgSize=2.00MB\n"
       "downloaded=25.0\nremTime=30.0\nmsg=INFO 803\tDevice Software image downloading begun. "
       "This operation may take several minutes.\n"},
      {ORBEND_ST_COMPLETE, -1,
       "state=Bootstrap complete\nmsg=INFO 806\tDevice activation complete. Please disconnect "
       "your Laptop.\n"},
      {ORBEND_ST_SKIPPED, -1,
       "state=Skip to Vistane\nmsg=INFO 814\tSkipping to Vistane. Please refresh the page after "
       "some time if no activity.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    orbend_sm_clear_status_msg();
    if (c.msg >= 0)
      orbend_sm_show_msg(c.msg);
    orbend_sm_set_state(c.state);
    EXPECT_EQ(exchange(record(2, "")), reply(2, c.text));
  }
}

TEST_F(CgiSock, SkipAndPlatformInformation) {
  start();
  struct Case {
    int state;
    const char *status;
  } cases[] = {{ORBEND_ST_INIT, "PASS"},
               {ORBEND_ST_CONNECTING, "PASS"},
               {ORBEND_ST_ACT_REQUIRED, "PASS"},
               {ORBEND_ST_ACTIVATED, "FAIL"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    g_skip_texts.clear();
    write_state_file();
    orbend_sm_set_state(c.state);
    LogCapture log;
    // The password arrives in two parts and reaches the hook whole.
    std::string req = record(4, "pa ss\"word");
    EXPECT_EQ(exchange({req.substr(0, 2), req.substr(2, 5), req.substr(7)}),
              reply(2, std::string("skipStatus=") + c.status + "\n"));
    bool pass = std::strcmp(c.status, "PASS") == 0;
    EXPECT_EQ(state_file_exists(), !pass);
    EXPECT_EQ(orbend_sm_get_state(), pass ? ORBEND_ST_SKIPPED : c.state);
    EXPECT_EQ(g_skip_texts,
              pass ? std::vector<std::string>{"pa ss\"word"} : std::vector<std::string>{});
    EXPECT_FALSE(log.contains("ss\"word"));
  }
  // The default skip hook: the command-line program gets the password on its
  // standard input (its last argument word "-" says so), never as an
  // argument word, and no trace holds it.
  root_.mkdirs("/var/log");
  ASSERT_EQ(daemon_trace_initialize(&orbend_trace_ctx, ORBEND_TRACE_PATH), 0);
  orbend_trace_ctx.dtc_flags = 0x1f00;
  root_.write_file("/usr/sbin/cli",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\n");
  chmod(root_.path("/usr/sbin/cli").c_str(), 0755);
  o_->hooks.skip = saved_hooks_.skip;
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  LogCapture log;
  EXPECT_EQ(exchange(record(4, "pa ss\"word")), reply(2, "skipStatus=PASS\n"));
  EXPECT_EQ(root_.read_file("/usr/sbin/cli.args"),
            "-c\nop url " + root_.path("/etc/orben/orbend-tulka-vistane-skip.kivo") +
                " root_password\n-\n");
  EXPECT_EQ(root_.read_file("/usr/sbin/cli.stdin"), "pa ss\"word\n");
  EXPECT_FALSE(log.contains("ss\"word"));
  std::string trace = root_.read_file(ORBEND_TRACE_PATH);
  EXPECT_NE(trace.find("Skip status: skipStatus=PASS"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("ss\"word"), std::string::npos) << trace;

  EXPECT_EQ(exchange(record(5, "")), reply(5, "vistaneSupport=false\n"));
  orbend_get_platform_data()->vistane_supported = 1;
  EXPECT_EQ(exchange(record(5, "ignored")), reply(5, "vistaneSupport=true\n"));
  orbend_get_platform_data()->vistane_supported = 0;
}

TEST_F(CgiSock, SilentPeerDoesNotHoldTheThread) {
  start();
  int silent = connect_to(root_.path(kSock));
  ASSERT_GE(silent, 0);
  // The silent peer is dropped after the receive time-out; the next is served.
  EXPECT_EQ(exchange(record(3, "")).size(), 8u);
  EXPECT_EQ(read_to_end(silent), "");
  close(silent);
}

// Connects as uid (in a child process) and sends a skip request; the exit
// status is 0 when a reply came, 1 when the server closed without one, 2
// when the connection could not be made.
int skip_as(uid_t uid, gid_t gid, const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid) != 0 || setuid(uid) != 0)
      _exit(3);
    int fd = connect_to(path);
    if (fd < 0)
      _exit(2);
    std::string req = record(4, "pw");
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0)
      _exit(1);
    _exit(read_to_end(fd).empty() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(CgiSock, OnlyRootAndTheWebAccountAreServed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as other accounts";
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t nobody_uid = nobody->pw_uid;
  gid_t nobody_gid = nobody->pw_gid;
  chmod(root_.dir().c_str(), 0755);
  start();
  // Another account may connect (mode 0766) but is closed unread: the
  // skip request changes nothing.
  orbend_sm_set_state(ORBEND_ST_ACTIVATED);
  EXPECT_EQ(skip_as(1000, 1000, root_.path(kSock)), 1);
  EXPECT_EQ(skip_as(nobody_uid, nobody_gid, root_.path(kSock)), 0);
  EXPECT_EQ(skip_as(0, 0, root_.path(kSock)), 0);
  orbend_sm_set_state(ORBEND_ST_INIT);
  EXPECT_EQ(skip_as(1000, 1000, root_.path(kSock)), 1);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_INIT);
  EXPECT_TRUE(g_skip_texts.empty());
}

// ---- codes reaching the server ---------------------------------------------------

int install_ok(int) {
  return 1;
}
void fixed_version(char *buf, size_t size) {
  std::snprintf(buf, size, "%s", "25.1R1");
}

// The state machine runs, in state 4, against a server that refuses every
// code: a code from the page (CGI) and one from the operator (management
// socket) each become the password of the next contact.
class Activation : public CgiSock {
protected:
  void SetUp() override {
    CgiSock::SetUp();
    srv_ = std::make_unique<tavix::testing::OrbsrvProcess>(
        root_.dir(), tavix::testing::OrbsrvProcess::Options{},
        R"({"routes": {"GET *": [{"status": 401}]}})");
    ASSERT_TRUE(srv_->running());
    use_server(srv_->url());
    o_->hooks.setup_op_userscript = install_ok;
    o_->hooks.get_device_version = fixed_version;
    // The trace is opened before any thread of the daemon runs, as at start-up.
    root_.mkdirs("/var/log");
    ASSERT_EQ(daemon_trace_initialize(&orbend_trace_ctx, ORBEND_TRACE_PATH), 0);
    orbend_trace_ctx.dtc_flags = ORBEND_TRACE_CGI;
    ASSERT_EQ(orbend_sm_module_init(), 1);
    orbend_sm_set_state(ORBEND_ST_ACT_REQUIRED);
    start();
  }
  void TearDown() override {
    orbend_sm_post_event(ORBEND_EV_TERMINATE, nullptr, 0);
    pthread_join(o_->sm_tid.load(), nullptr);
    srv_.reset();
    CgiSock::TearDown(); // resets the state machine once the CGI thread is stopped
  }
  // Waits for the n-th request; its password ("" when none came).
  std::string password_of_request(size_t n) {
    for (int i = 0; i < 500; ++i) {
      auto reqs = srv_->requests();
      if (reqs.size() >= n) {
        EXPECT_EQ(reqs[n - 1].user.value_or(""), tavix::orben_test::kSerial);
        return reqs[n - 1].password.value_or("");
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  // Waits until the refusal has been handled (state 4 with a message).
  void wait_refused() {
    for (int i = 0; i < 500; ++i) {
      char msg[64];
      if (orbend_sm_get_state() == ORBEND_ST_ACT_REQUIRED &&
          orbend_sm_get_status_msg(msg, sizeof msg) == 1)
        return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the refusal was not handled";
  }
  std::unique_ptr<tavix::testing::OrbsrvProcess> srv_;
};

TEST_F(Activation, CodesFromThePageAndTheOperatorReachTheServer) {
  LogCapture log;
  EXPECT_EQ(exchange(record(1, "abc")), "");
  EXPECT_EQ(password_of_request(1), "abc");
  wait_refused();
  // The page learns that its code was refused.
  EXPECT_EQ(exchange(record(2, "")),
            reply(2, "state=Activation required\nactRequired=TRUE\nactivationCode=abc\n"));
  EXPECT_FALSE(log.contains("activationCode=abc"));
  std::string trace = root_.read_file("/var/log/orbend");
  EXPECT_NE(trace.find("activationCode=<code>"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("activationCode=abc"), std::string::npos) << trace;
  // A request without a code contacts nobody.
  EXPECT_EQ(exchange(record(1, "")), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv_->requests().size(), 1u);

  // The operator's test command: 40 characters, of which 32 are used.
  ASSERT_EQ(orbend_ui_mgmt_init(), 1);
  int fd = connect_to(root_.path("/var/run/orben_mgmt"));
  ASSERT_GE(fd, 0);
  std::string line = "test orben server-authentication-code " + std::string(32, 'c') + "tooslow\n";
  ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(password_of_request(2), std::string(32, 'c'));
  close(fd);
}

} // namespace
