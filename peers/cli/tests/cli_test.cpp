// The command-line stand-in as a daemon meets it: installed under a
// temporary root, run with argv words, its records read back from the log and
// its answers, turns and played reboot checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli_standin_fixture.h"
#include "temp_root.h"

namespace {

// Standard output of one run and its exit code. status stays -1 when the child did not exit
// normally, for example when a signal killed it.
struct CallResult {
  std::string out;
  int status = -1;
};

// Every helper resolves a program path through root_.path, so all programs run from the temporary
// root that RootedTest provides.
class CliStandIn : public tavix::testing::RootedTest {
protected:
  // Hands the path and this test's root to install_standin; tests call it before start or run use
  // that path.
  void install(const std::string &sys_path) { tavix::testing::install_standin(root_, sys_path); }
  // Starts the program at sys_path without waiting for it (output to
  // /dev/null), optionally with SIGTERM blocked as a daemon's child has it.
  pid_t start(const std::string &sys_path, bool term_blocked = false) {
    std::string prog = root_.path(sys_path);
    pid_t pid = fork();
    if (pid == 0) {
      // The blocked mask is inherited across execl, so the program begins with SIGTERM held
      // pending and must unblock it to see the signal.
      if (term_blocked) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
      }
      // Output is discarded, so nobody has to drain a pipe while the program runs; start's callers
      // read what it did from its log instead.
      freopen("/dev/null", "w", stdout);
      // These fixed words are what the server test expects to find as the logged argv after the
      // installed path.
      execl(prog.c_str(), prog.c_str(), "-c", "/etc/named.conf", nullptr);
      // Reached only if execl fails. _exit skips the atexit handlers and stdio flushing that the
      // forked child inherited from the test process.
      _exit(127);
    }
    return pid;
  }
  // The child's wait status once it ends (SIGKILL after 10 s).
  static int reap(pid_t pid) {
    int st = 0;
    // 1000 polls of 10 ms give about 10 s. WNOHANG returns 0 while the child still runs.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid)
        return st;
      usleep(10000);
    }
    // Ends a child that outlived the polls, so the blocking waitpid cannot hang. Expected statuses
    // are exit 3 or SIGTERM, so a SIGKILL here still fails the case.
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return st;
  }
  // Runs the program to its end; input, when given, is its standard input.
  CallResult run(const std::string &sys_path, const std::vector<std::string> &args,
                 const std::string &input = "") {
    // fds carries the child's standard output to the parent; in carries input to the child's
    // standard input.
    int fds[2];
    int in[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(pipe(in), 0);
    std::string prog = root_.path(sys_path);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      close(in[0]);
      // The child must close in[1]: while it holds the write end of its own stdin, it never sees
      // end of input.
      close(in[1]);
      std::vector<char *> argv{prog.data()};
      // argv needs non-const char *, which data() gives only on a non-const string. The copy lives
      // in the child until execv replaces it.
      std::vector<std::string> copy = args;
      for (auto &a : copy)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    // If the parent kept fds[1] open, the read loop below would never reach end of file.
    close(fds[1]);
    close(in[0]);
    // The whole input is written and in[1] closed before output is read. With the default empty
    // input, the child sees end of input at once.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    CallResult r;
    char buf[512];
    ssize_t n;
    // Ends when every write end of fds is closed, normally when the child exits.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    // A signal death becomes -1, so a test expecting 0 also catches a crash.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
};

TEST_F(CliStandIn, RecordsEveryCallAndAnswersByTheFirstMatchingRule) {
  install("/usr/sbin/cli");
  // Rules are tried top to bottom. The first software add rule has times 1, so the first call gets
  // the error with status 1 and the second falls through to the next rule.
  root_.write_file("/etc/stand-in/cli.scenario", "# software add fails once, then succeeds\n"
                                                 "match *request system software add*\n"
                                                 "times 1\n"
                                                 "out ERROR: not enough space\n"
                                                 "status 1\n"
                                                 "match *request system software add*\n"
                                                 "out Installing package\n"
                                                 "match show version\n"
                                                 "out Tavix: 21.1R1.2\n"
                                                 "out FPC 0 Online\n"
                                                 "match op url *\n"
                                                 "out <rpc-error>bad</rpc-error>\n"
                                                 "status 3\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-c", "request system software add /var/tmp/a.tgz"}, "ERROR: not enough space\n", 1},
      {{"-c", "request system software add /var/tmp/a.tgz"}, "Installing package\n", 0},
      {{"show", "version"}, "Tavix: 21.1R1.2\nFPC 0 Online\n", 0},
      {{"-c", "op url /x \"quoted\"\\ and\ttab"}, "", 0},
      {{"op", "url", "/etc/s.kivo"}, "<rpc-error>bad</rpc-error>\n", 3},
  };
  for (const auto &c : cases) {
    // Labels a failure with the call's last word.
    SCOPED_TRACE(c.args.back());
    CallResult r = run("/usr/sbin/cli", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
  std::string log = root_.read_file("/var/log/stand-in/cli.log");
  // One JSON line a call, argv[0] as the program was started, words escaped.
  std::string prog = root_.path("/usr/sbin/cli");
  // argv[0] is logged as the full path under the temporary root, because run passes prog as
  // argv[0].
  EXPECT_NE(log.find(std::string("\"argv\":[\"") + prog +
                     "\",\"-c\",\"request system software add /var/tmp/a.tgz\"]}\n"),
            std::string::npos);
  // In the log, each quote becomes backslash-quote, the backslash is doubled and the tab becomes
  // backslash-t.
  EXPECT_NE(log.find("\"-c\",\"op url /x \\\"quoted\\\"\\\\ and\\ttab\"]}\n"), std::string::npos);
  // Five calls, five lines: each call writes exactly one line, including the calls that answered
  // with an error status.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
  // rfind from position 0 tests only a prefix: the first record begins with the program name, then
  // the pid.
  EXPECT_EQ(log.rfind("{\"program\":\"cli\",\"pid\":", 0), 0u);
}

// The password a daemon passes on standard input never reaches the log, and
// the log is readable by its owner only, also when an older version left it
// open to everyone.
TEST_F(CliStandIn, LogsThatAPasswordArrivedNotItsText) {
  install("/usr/sbin/cli");
  const std::string log = "/var/log/stand-in/cli.log";
  // The second pass starts from an existing log with mode 0644. This checks that the mode is
  // tightened to 0600 on an old file as well as set on a new one.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "log left 0644" : "new log");
    // Removes the previous pass's log; the failure on a missing file in the first pass is ignored.
    unlink(root_.path(log).c_str());
    if (existing) {
      root_.write_file(log, "{\"program\":\"cli\",\"pid\":1,\"argv\":[\"cli\"]}\n");
      ASSERT_EQ(chmod(root_.path(log).c_str(), 0644), 0);
    }
    CallResult r =
        run("/usr/sbin/cli", {"-c", "op url /etc/s.kivo root_password", "-"}, "pa ss\"word\n");
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat(root_.path(log).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = root_.read_file(log);
    EXPECT_EQ(text.find("ss\\\"word"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
    // The record keeps the full argv but logs input as "secret" in place of the text.
    EXPECT_NE(
        text.find("\"argv\":[\"" + root_.path("/usr/sbin/cli") +
                  "\",\"-c\",\"op url /etc/s.kivo root_password\",\"-\"],\"input\":\"secret\"}\n"),
        std::string::npos)
        << text;
    // An existing log keeps its old line and gains one more, so it counts 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), existing ? 2 : 1);
  }
  // Nothing on standard input: the log says so.
  run("/usr/sbin/cli", {"-c", "op url /etc/s.kivo root_password", "-"});
  EXPECT_NE(root_.read_file(log).find("\"input\":\"none\"}\n"), std::string::npos);
}

TEST_F(CliStandIn, PlaysTheRebootAndServesOtherNames) {
  install("/usr/sbin/cli");
  install("/usr/sbin/named");
  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  // The child plays the daemon named in the pid file. pause returns only when a handler catches a
  // signal, so under default actions the child ends by the signal itself.
  if (daemon == 0) {
    pause();
    _exit(0);
  }
  root_.write_file("/var/run/orben.pid", std::to_string(daemon) + "\n");
  root_.write_file("/etc/stand-in/cli.scenario", "match *request system reboot\n"
                                                 "kill /var/run/orben.pid\n"
                                                 "out Shutdown NOW!\n");
  CallResult r = run("/usr/sbin/cli", {"-c", "request system reboot"});
  EXPECT_EQ(r.out, "Shutdown NOW!\n");
  EXPECT_EQ(r.status, 0);
  // The kill came before the answer: the daemon has ended (or the test ends it).
  int st = 0;
  pid_t got = 0;
  // Up to 500 polls of 10 ms, about 5 s.
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(daemon, &st, WNOHANG);
    if (got == 0)
      usleep(10000);
  }
  // Sends SIGTERM only if the daemon is still alive, so the checks below fail on the wrong signal
  // instead of hanging.
  if (got == 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, &st, 0);
  }
  EXPECT_EQ(got, daemon);
  // The scenario's kill line is expected to have sent SIGKILL.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  // Another name: its own log, no scenario, nothing printed, status 0.
  CallResult named = run("/usr/sbin/named", {"-u", "bind"});
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(root_.read_file("/var/log/stand-in/named.log").find("\"program\":\"named\""),
            std::string::npos);
  // Each program name logs to its own file, so the named call leaves no trace in cli.log.
  EXPECT_EQ(root_.read_file("/var/log/stand-in/cli.log").find("named"), std::string::npos);
}

TEST_F(CliStandIn, ServersRunUntilSignalledAndRecordTheSignal) {
  namespace tt = tavix::testing;
  install("/usr/sbin/named");
  // after is the scenario line played once the rule matches. recorded lists, in order, the signals
  // logged after the start record.
  struct Case {
    const char *after;
    bool term_blocked; // started by a daemon that blocks the signals it waits for
    int status;        // exit status, or -signal
    std::vector<int> recorded;
  } cases[] = {
      {"until-signal", false, 3, {SIGTERM}},
      {"until-signal", true, 3, {SIGTERM}},
      {"ignore-term", false, 3, {SIGTERM, SIGINT}},
      {"hang", false, -SIGTERM, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.after) + (c.term_blocked ? " (SIGTERM blocked)" : ""));
    // A fresh log per case, so the record counts start at zero.
    unlink(root_.path("/var/log/stand-in/named.log").c_str());
    // For example, until-signal gives "match -c *\nuntil-signal\nstatus 3\n": any call starting
    // with -c matches.
    tt::standin_scenario(root_, "named",
                         std::string("match -c *\n").append(c.after).append("\nstatus 3\n"));
    pid_t pid = start("/usr/sbin/named", c.term_blocked);
    // Waits for the start record, so SIGTERM is sent only after the program has logged that it is
    // running.
    auto calls = tt::wait_standin_calls(root_, "named", 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pid, pid);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{root_.path("/usr/sbin/named"), "-c", "/etc/named.conf"}));
    kill(pid, SIGTERM);
    // Only the ignore-term case expects more than one recorded signal.
    if (c.recorded.size() > 1) {
      // SIGTERM is recorded and ignored: it still runs until SIGINT.
      ASSERT_EQ(tt::wait_standin_calls(root_, "named", 2).size(), 2u);
      // 0 from WNOHANG means the program is still running after its SIGTERM was recorded.
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
      kill(pid, SIGINT);
    }
    int st = reap(pid);
    if (c.status >= 0) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.status);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), -c.status);
    }
    calls = tt::standin_calls(root_, "named");
    std::vector<int> signals;
    // Every record after the first is a signal record: same pid, empty argv, one signal.
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].pid, pid);
      EXPECT_TRUE(calls[i].argv.empty());
      signals.push_back(calls[i].signal);
    }
    EXPECT_EQ(signals, c.recorded);
  }
}

TEST_F(CliStandIn, ScriptRunByTheShellRecordsUnderItsOwnName) {
  tavix::testing::install_standin_script(root_, "/etc/orben/orbend_setup.sh");
  tavix::testing::standin_scenario(root_, "orbend_setup.sh", "match mount *\nout mounted\n");
  // The single quotes keep '/a b/' as one word through the shell; the record shows it as one argv
  // entry with its blank.
  std::string cmd = std::string("/bin/sh ")
                        .append(root_.path("/etc/orben/orbend_setup.sh"))
                        .append(" mount '/a b/'");
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = "";
  EXPECT_NE(fgets(line, sizeof line, p), nullptr);
  // pclose returns the shell's wait status, so 0 means it exited with 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_STREQ(line, "mounted\n");
  auto calls = tavix::testing::standin_calls(root_, "orbend_setup.sh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{
                               root_.path("/var/lib/stand-in/orbend_setup.sh"), "mount", "/a b/"}));
}

} // namespace
