// The management socket of portiqd, black-box: the daemon's event loop runs
// in a thread of this test with the real command tree, and the test speaks
// to "<root>/var/run/portiqd_mgmt" as the management daemon does. Tasks run
// the management-daemon stand-in in its XML mode, answering from a scenario.
#include "portiqd_fixture.h"
#include "mgmt_socket.h"
#include "vistane_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon_harness.h"
#include "mgmt_line_client.h"
#include "mgmt_sock.h"
#include "mgmt_xml.h"
#include "platform_info.h"

namespace {

// Every wait of the daemon and of its children runs at 1/20 of real time.
const bool kScaled = setenv("TAVIX_TIME_SCALE", "0.05", 1) == 0;

constexpr const char *kPrefix = "internal-invoke tavixscript-operation web-management ";

using Client = tavix::testing::MgmtLineClient;

// What the command sender (mgmt_cmd_daemon) hands to its output method.
std::string g_sent;
int capture_send(void *, const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_sent.append(line);
  return n;
}

// Sends command to daemon's management socket with mgmt_cmd_daemon and
// returns the reply text it passed on ("" when it failed).
std::string command_sender(const char *daemon, const std::string &command) {
  g_sent.clear();
  xml_send_method_t before = xml_set_send_method(capture_send);
  int rc = mgmt_cmd_daemon(nullptr, daemon, command.c_str(), 0, nullptr);
  xml_set_send_method(before);
  return rc == 0 ? g_sent : "(failed) " + g_sent;
}

class PortiqdUi : public tavix::portiqd_test::PortiqdTest {
protected:
  void SetUp() override {
    PortiqdTest::SetUp();
    for (const char *d : {"/jail/var/sess", "/usr/sbin", "/etc"})
      root_.mkdirs(d);
    std::filesystem::create_symlink(VOSD_BIN, root_.path("/usr/sbin/vosd"));
    // XML-API children running as nobody must reach their scenario.
    chmod(root_.dir().c_str(), 0755);
    ASSERT_EQ(evCreate(&ctx_), 0);
    portiqd_state.pst_ev = ctx_;
    portiqd_state.pst_settings.ps_idle_timeout = 10;
    before_init();
    portiqd_ui_init(ctx_);
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    evSelectFD(
        ctx_, stop_[0], EV_READ, [](evContext c, void *, int, int) { evStop(c); }, nullptr,
        nullptr);
    loop_ = std::thread([this] { evMainLoopSyncSighdl(ctx_); });
  }
  void TearDown() override {
    // The clients are gone: let the loop see their ends before it stops.
    usleep(100000);
    char b = 1;
    ASSERT_EQ(write(stop_[1], &b, 1), 1);
    loop_.join();
    pxut_release_all();
    evDestroy(ctx_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    vistane_db_reset();
    PortiqdTest::TearDown();
  }
  virtual void before_init() {}
  std::string sock() const { return root_.path("/var/run/portiqd_mgmt"); }
  // A connected client past the sign-on line.
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(sock());
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->until("\r\n").substr(0, 4), "220 ");
    return c;
  }
  void scenario(const std::string &text) { root_.write_file("/etc/vosd-xml.scenario", text); }

  evContext ctx_{};
  int stop_[2] = {-1, -1};
  std::thread loop_;
};

TEST_F(PortiqdUi, LoginLogoutAndUpdateKeepTheSessionFile) {
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) + "login user root session-id \"s 1\" from 10.0.0.9",
                         "</web-management-session>");
  EXPECT_NE(r.find("<user>root</user>"), std::string::npos) << r;
  EXPECT_NE(r.find("<idle-timeout>600</idle-timeout>"), std::string::npos) << r;
  std::string f = root_.read_file(VISTANE_USERS_FILE);
  EXPECT_NE(f.find("<session-id>\"s 1\"</session-id>"), std::string::npos) << f;
  EXPECT_NE(f.find("<from>10.0.0.9</from>"), std::string::npos);

  // A login class with an idle time replaces the settings' time-out.
  root_.write_file("/etc/login.conf", "root:\\\n\t:idletime#90:\n");
  r = c->ask(std::string(kPrefix) + "login user root session-id s2", "</web-management-session>");
  EXPECT_NE(r.find("<idle-timeout>90</idle-timeout>"), std::string::npos) << r;

  EXPECT_NE(c->ask(std::string(kPrefix) + "update session-id s2", "<success/>").find("<success/>"),
            std::string::npos);
  EXPECT_NE(c->ask(std::string(kPrefix) + "logout session-id s2", "<success/>").find("<success/>"),
            std::string::npos);
  f = root_.read_file(VISTANE_USERS_FILE);
  EXPECT_EQ(f.find("<session-id>s2</session-id>"), std::string::npos);

  // Unmatched lines get the library's answer; stray quotes and long values
  // are answered without harm.
  EXPECT_NE(c->ask("no such command", "Unrecognized command").find("500 "), std::string::npos);
  auto d = client();
  std::string longsid(300, 'z');
  r = d->ask(std::string(kPrefix) + "login user \\\\\\\"x session-id " + longsid + "\" from",
             "</web-management-session>");
  EXPECT_NE(r.find("web-management-session"), std::string::npos) << r;
  EXPECT_NE(root_.read_file(VISTANE_USERS_FILE).find(std::string(40, 'z') + "</session-id>"),
            std::string::npos);
  r = d->ask(std::string(kPrefix) + "login user o'brien session-id s3", "</xnm:error>");
  EXPECT_NE(r.find("not recorded"), std::string::npos) << r;
}

TEST_F(PortiqdUi, ShowVersionInItsThreeForms) {
  auto c = client();
  for (const char *form : {"brief", "detail", "extensive"}) {
    SCOPED_TRACE(form);
    std::string r = c->ask(std::string("show version ") + form, "</software-information>");
    EXPECT_NE(r.find("<name>portiqd</name>"), std::string::npos) << r;
    EXPECT_EQ(r.find("<build-host>") != std::string::npos, std::strcmp(form, "brief") != 0);
  }
}

TEST_F(PortiqdUi, APeerThatIsNotRootIsRefused) {
  // The child's answer comes through a pipe: the server's SIGCHLD handler,
  // running in this process, may reap the child before the test does.
  int answer[2];
  ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char r = 2;
    if (setuid(65534) == 0) {
      Client c(sock());
      r = !c.ok() ? 3 : c.until("\r\n", 3000).empty() ? 0 : 1;
    }
    ssize_t w = write(answer[1], &r, 1);
    _exit(w == 1 ? 0 : 4);
  }
  ASSERT_GT(pid, 0);
  close(answer[1]);
  char r = -1;
  ASSERT_EQ(read(answer[0], &r, 1), 1) << "the child gave no answer";
  close(answer[0]);
  waitpid(pid, nullptr, 0); // or already reaped by the server
  // 3: the socket itself refused the connection (its mode), 0: we did.
  EXPECT_TRUE(r == 0 || r == 3) << int(r);
  auto c = client();
  EXPECT_NE(c->ask("show version brief", "</software-information>").find("software-information"),
            std::string::npos);
}

TEST_F(PortiqdUi, ForegroundTaskStreamsItsReply) {
  scenario("get-hostname reply <host-name>edge1</host-name>\n"
           "get-text reply <output>line one\\nline two</output>\n");
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) +
                             "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                             "\"&lt;rpc&gt;&lt;get-hostname/&gt;&lt;/rpc&gt;\"",
                         "</host-name>\n");
  EXPECT_NE(r.find("<host-name>\nedge1\n</host-name>\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("rpc-reply"), std::string::npos);
  EXPECT_NE(root_.read_file("/var/log/vosd-xml.log").find("<rpc><get-hostname/></rpc>"),
            std::string::npos);
}

TEST_F(PortiqdUi, RunCommandReplyStreamsTheCommandOutput) {
  scenario("do-it run-command /usr/bin/id -un\n");
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) +
                             "task start tavixscript vosd-execute-as-user nobody tavixscript-rpc "
                             "<rpc><do-it/></rpc> task-id 77",
                         "\n.\r\n");
  ASSERT_NE(r.find("215 "), std::string::npos) << r;
  EXPECT_NE(r.find("\nnobody\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("run-command"), std::string::npos) << r;
}

TEST_F(PortiqdUi, FreeFormOutputLinesOfADotAreStuffed) {
  // The command prints lines that are, or begin with, the end mark.
  root_.write_file("/usr/bin/dots", "#!/bin/sh\nprintf 'first\\n.\\n..\\n.x\\nlast\\n'\n");
  ASSERT_EQ(chmod(root_.path("/usr/bin/dots").c_str(), 0755), 0);
  scenario("do-dots run-command " + root_.path("/usr/bin/dots") + "\n");
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) +
                             "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                             "<rpc><do-dots/></rpc> task-id 78",
                         "\n.\r\n");
  ASSERT_NE(r.find("215 "), std::string::npos) << r;
  // Every line that begins with "." carries one more; the reply ends once,
  // after the last line.
  EXPECT_NE(r.find("\nfirst\n..\n...\n..x\nlast\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\n.\n"), std::string::npos) << r;
}

// The same lines read back by the command sender: the stuffing dot is
// removed, so each line arrives as the command printed it.
TEST_F(PortiqdUi, FreeFormLinesOfADotReachTheCommandSenderUnchanged) {
  root_.write_file("/usr/bin/dots", "#!/bin/sh\nprintf 'first\\n.\\n.x\\n..x\\nlast\\n'\n");
  ASSERT_EQ(chmod(root_.path("/usr/bin/dots").c_str(), 0755), 0);
  scenario("do-dots run-command " + root_.path("/usr/bin/dots") + "\n");
  std::string r = command_sender("portiqd", std::string(kPrefix) +
                                                "task start tavixscript vosd-execute-as-user "
                                                "root tavixscript-rpc <rpc><do-dots/></rpc> "
                                                "task-id 79");
  EXPECT_NE(r.find("first\n.\n.x\n..x\nlast\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("(failed)"), std::string::npos) << r;
}

TEST_F(PortiqdUi, ASecondForegroundTaskReleasesTheFirst) {
  scenario("get-hostname reply <host-name>edge1</host-name>\n");
  auto c = client();
  for (const char *id : {"11", "12"}) {
    SCOPED_TRACE(id);
    std::string r = c->ask(std::string(kPrefix) +
                               "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                               "<rpc><get-hostname/></rpc> task-id " +
                               id,
                           "</host-name>\n");
    EXPECT_NE(r.find("edge1"), std::string::npos) << r;
  }
  // The connection holds task 12 now; task 11 was released when 12 took its
  // place, instead of staying for ever.
  auto d = client();
  std::string show =
      std::string(kPrefix) + "task show output vosd-execute-as-user root handler text task-id ";
  d->send(show + "11");
  EXPECT_NE(d->reply_or_error("</output>\n").find("No such child process: 11"), std::string::npos);
  d->send(show + "12");
  EXPECT_NE(d->reply_or_error("</output>\n").find("edge1"), std::string::npos);
  // Closing the connection releases the task it holds.
  c->close();
  std::string r;
  for (int i = 0; i < 100 && r.find("No such child") == std::string::npos; i++) {
    usleep(50000);
    d->send(show + "12");
    r = d->reply_or_error("</output>\n");
  }
  EXPECT_NE(r.find("No such child process: 12"), std::string::npos) << r;
}

// A connection that goes away releases its foreground task only while that
// task is still its own: clients choose task ids, so the id it stored may
// have been released and taken by another client's task meanwhile.
TEST_F(PortiqdUi, ClosingAConnectionSparesAnotherTaskUnderItsOldId) {
  scenario("get-hostname reply <host-name>edge1</host-name>\n"
           "bg reply <output>still here</output>\n");
  auto a = client();
  EXPECT_NE(a->ask(std::string(kPrefix) +
                       "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                       "<rpc><get-hostname/></rpc> task-id 30",
                   "</host-name>\n")
                .find("edge1"),
            std::string::npos);
  // Another client releases task 30 and starts its own task under that id.
  auto b = client();
  std::string show =
      std::string(kPrefix) + "task show output vosd-execute-as-user root handler text task-id 30";
  EXPECT_NE(b->ask(std::string(kPrefix) + "task close vosd-execute-as-user root task-id 30 release",
                   "<success/>")
                .find("<success/>"),
            std::string::npos);
  EXPECT_NE(b->ask(std::string(kPrefix) +
                       "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                       "<rpc><bg/></rpc> background task-id 30",
                   "</web-management-task-information>")
                .find("<task-id>30</task-id>"),
            std::string::npos);
  a->close();
  usleep(300000); // the daemon has seen the end of a
  std::string r;
  for (int i = 0; i < 100 && r.find("done=\"done\"") == std::string::npos &&
                  r.find("No such child") == std::string::npos;
       i++) {
    usleep(20000);
    b->send(show);
    r = b->reply_or_error("</output>\n");
  }
  EXPECT_NE(r.find("still here"), std::string::npos) << r;
}

TEST_F(PortiqdUi, BackgroundTaskOutputInEveryRendering) {
  scenario("bg reply <output>first\\nsecond</output>\n");
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) +
                             "task start tavixscript vosd-execute-as-user nobody tavixscript-rpc "
                             "<rpc><bg/></rpc> background task-id 5",
                         "</web-management-task-information>");
  EXPECT_NE(r.find("<task-id>5</task-id>"), std::string::npos) << r;
  EXPECT_NE(r.find("tavix:seconds="), std::string::npos) << r;
  std::string show =
      std::string(kPrefix) + "task show output vosd-execute-as-user nobody task-id 5 ";
  std::string text;
  for (int i = 0; i < 100 && text.find("done=\"done\"") == std::string::npos; i++) {
    c->send(show + "handler text");
    text = c->reply_or_error("</output>\n");
    if (text.find("</xnm:error>") != std::string::npos)
      break;
    usleep(50000);
  }
  EXPECT_EQ(text, "<output done=\"done\">\nfirst\nsecond\n</output>\n");
  EXPECT_EQ(c->ask(show + "handler xml", "</output>\n"), "<output>\nfirst\nsecond\n</output>\n");
  EXPECT_EQ(c->ask(show + "handler wrapped-xml", "</rpc-reply>\n"),
            "<rpc-reply>\n<output>\nfirst\nsecond\n</output>\n\n</rpc-reply>\n");
  EXPECT_NE(c->ask(show + "handler json", "</xnm:error>").find("No such output handler: json"),
            std::string::npos);
  // Ownership, unknown ids and bad signal names.
  struct Case {
    const char *line, *error;
  } cases[] = {
      {"task close vosd-execute-as-user daemon task-id 5", "Not process owner: daemon"},
      {"task close vosd-execute-as-user nobody task-id 6", "No such child process: 6"},
      {"task close task-id 0", "Missing parameter: user task"},
      {"task signal vosd-execute-as-user nobody task-id 5 signal bogus", "invalid signal: bogus"},
      {"task signal vosd-execute-as-user nobody task-id 9 signal term",
       "could not send term signal to child: no such child"},
      {"task signal vosd-execute-as-user nobody", "Missing parameter: task signal-name"},
      {"task show output task-id 5", "Missing parameter: user handler"},
      {"task start tavixscript vosd-execute-as-user a vosd-execute-as-user b tavixscript-rpc "
       "<rpc><bg/></rpc>",
       "is set more than once"},
      {"task start tavixscript vosd-execute-as-user a tavixscript-rpc <rpc/>",
       "Missing parameter: tavixscript_rpc"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    std::string e = c->ask(std::string(kPrefix) + k.line, "</xnm:error>");
    EXPECT_NE(e.find(k.error), std::string::npos) << e;
    EXPECT_NE(e.find("<source-daemon>httpd</source-daemon>"), std::string::npos);
  }
  EXPECT_NE(c->ask(std::string(kPrefix) + "task close vosd-execute-as-user root task-id 5 release",
                   "<success/>")
                .find("<success/>"),
            std::string::npos);
  EXPECT_NE(c->ask(show + "handler text", "</xnm:error>").find("No such child process: 5"),
            std::string::npos);
}

TEST_F(PortiqdUi, MalformedReplyGetsAnErrorAndReleasesTheTask) {
  scenario("broken raw <rpc-reply><a></b></rpc-reply>\n");
  auto c = client();
  std::string r = c->ask(std::string(kPrefix) +
                             "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                             "<rpc><broken/></rpc> task-id 3",
                         "</xnm:error>");
  EXPECT_NE(r.find("malformed reply"), std::string::npos) << r;
  EXPECT_NE(c->ask(std::string(kPrefix) +
                       "task show output vosd-execute-as-user root task-id 3 handler xml",
                   "</xnm:error>")
                .find("No such child process: 3"),
            std::string::npos);
}

TEST_F(PortiqdUi, ClosingTheConnectionReleasesAForegroundTask) {
  scenario("slow delay 3000 reply <x/>\n");
  auto c = client();
  c->send(std::string(kPrefix) +
          "task start tavixscript vosd-execute-as-user root tavixscript-rpc <rpc><slow/></rpc> "
          "task-id 42");
  auto d = client();
  std::string show =
      std::string(kPrefix) + "task show output vosd-execute-as-user root task-id 42 handler text";
  EXPECT_NE(d->ask(show, "</output>\n").find("<output>"), std::string::npos);
  c->close();
  std::string r;
  for (int i = 0; i < 100; i++) {
    d->send(show);
    r = d->reply_or_error("</output>\n");
    if (r.find("No such child") != std::string::npos)
      break;
    usleep(50000);
  }
  EXPECT_NE(r.find("No such child process: 42"), std::string::npos) << r;
}

TEST_F(PortiqdUi, UnreferencedBackgroundTaskIsReleasedByItsTimer) {
  ASSERT_TRUE(kScaled);
  scenario("bg reply <output>x</output>\n");
  auto c = client();
  c->ask(std::string(kPrefix) + "task start tavixscript vosd-execute-as-user root tavixscript-rpc "
                                "<rpc><bg/></rpc> background task-id 8 max-unreferenced-time 30",
         "</web-management-task-information>");
  // 30 s scaled is 1.5 s; nobody looks the task up meanwhile.
  usleep(2500000);
  c->send(std::string(kPrefix) +
          "task show output vosd-execute-as-user root task-id 8 handler xml");
  EXPECT_NE(c->reply_or_error("</output>\n").find("No such child process: 8"), std::string::npos);
}

// The branch security-gateway family keeps the table in memory and writes
// it 10 s (scaled) after the last change; the first change after such a
// write is written at once.
class TulkaUi : public PortiqdUi {
protected:
  void before_init() override {
    set_model("52");
    ASSERT_TRUE(router_is_tulkasme());
    init_vistane_users_read();
  }
  size_t count(const std::string &what) const {
    std::string t = trace_text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
      n++;
    return n;
  }
};

TEST_F(TulkaUi, ChangesAreWrittenOnceAfterTheAlarm) {
  ASSERT_TRUE(kScaled);
  auto c = client();
  c->ask(std::string(kPrefix) + "login user root session-id t1", "</web-management-session>");
  c->ask(std::string(kPrefix) + "logout session-id t1", "<success/>");
  EXPECT_FALSE(std::filesystem::exists(root_.path(VISTANE_USERS_FILE)));
  EXPECT_EQ(count("dump vistane xml"), 0u);
  // 10 s scaled is 0.5 s; the loop writes once the alarm's signal reached it
  // (the file is replaced whole, after the trace line).
  auto written = [&](const char *what) {
    return tavix::portiqd_test::wait_for([&] {
      return std::filesystem::exists(root_.path(VISTANE_USERS_FILE)) &&
             root_.read_file(VISTANE_USERS_FILE).find(what) != std::string::npos;
    });
  };
  EXPECT_TRUE(written("<web-management-users"));
  EXPECT_EQ(count("dump vistane xml"), 1u);
  std::string f = root_.read_file(VISTANE_USERS_FILE);
  EXPECT_NE(f.find("<web-management-users"), std::string::npos) << trace_text();
  EXPECT_EQ(f.find("t1"), std::string::npos);
  // The next change is written at once (the login's idle pass is that
  // change); the addition after it waits for the alarm again.
  c->ask(std::string(kPrefix) + "login user root session-id t2", "</web-management-session>");
  EXPECT_EQ(count("Alarm on TULKA is reset"), 1u);
  EXPECT_EQ(count("dump vistane xml"), 2u);
  EXPECT_TRUE(written("<session-id>t2</session-id>"));
}

// vosd's web-management login forwards portiqd's reply in a free-form block
// of its own: it reads portiqd's free-form lines without their stuffing dot
// and stuffs every line it forwards, so the command sender reading vosd gets
// portiqd's lines, its end mark among them, as portiqd meant them.
class VosdForwarding : public tavix::portiqd_test::PortiqdTest {
protected:
  void TearDown() override {
    if (vosd_ > 0) {
      kill(vosd_, SIGTERM);
      tavix::portiqd_test::wait_exit(vosd_);
    }
    if (portiqd_.joinable()) {
      shutdown(listener_, SHUT_RDWR);
      portiqd_.join();
    }
    if (listener_ >= 0)
      ::close(listener_);
    PortiqdTest::TearDown();
  }
  // A stand-in for portiqd's socket: the sign-on, one command line read,
  // then answer, for each connection.
  void fake_portiqd(std::string answer) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s",
                  root_.path("/var/run/portiqd_mgmt").c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    portiqd_ = std::thread([this, answer] {
      for (int c; (c = accept(listener_, nullptr, nullptr)) >= 0; ::close(c)) {
        const char hello[] = "220 portiqd ready\r\n";
        (void)!write(c, hello, sizeof hello - 1);
        char ch;
        while (read(c, &ch, 1) == 1 && ch != '\n') {
        }
        (void)!write(c, answer.data(), answer.size());
      }
    });
  }
  void start_vosd() {
    vosd_ = tavix::portiqd_test::spawn({VOSD_BIN});
    std::string sock = root_.path("/var/run/vosd_mgmt");
    ASSERT_TRUE(tavix::portiqd_test::wait_for([&] { return access(sock.c_str(), F_OK) == 0; }));
  }
  int listener_ = -1;
  std::thread portiqd_;
  pid_t vosd_ = 0;
};

TEST_F(VosdForwarding, FreeFormLinesOfADotSurviveBothHops) {
  // portiqd's lines ".", ".x" and "..x", stuffed as it sends them.
  fake_portiqd("215 Data follows, terminated by \".\"\r\n..\r\n..x\r\n...x\r\n.\r\n");
  start_vosd();
  std::string r = command_sender("vosd", "web-management login user root session-id s1");
  EXPECT_EQ(r, "215 Data follows, terminated by \".\"\n.\n.x\n..x\n.\n");
}

} // namespace
