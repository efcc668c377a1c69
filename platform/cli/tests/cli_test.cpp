// The command-line stand-in as a daemon meets it: installed under a
// temporary root, run with argv words, its records read back from the log and
// its answers, turns and played reboot checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "temp_root.h"

namespace {

// A status of -1 means the child did not exit normally, for example when a signal ended it.
struct CallResult {
  std::string out;
  int status = -1;
};

// Each program name is a symlink to CLI_BIN under the temporary root, so the name the binary was
// started under picks its scenario and its log.
class CliStandIn : public tavix::testing::RootedTest {
protected:
  void install(const std::string &sys_path) {
    // Creates the parent directory first: for "/usr/sbin/cli" the substring up to the last slash
    // is "/usr/sbin".
    root_.mkdirs(sys_path.substr(0, sys_path.rfind('/')));
    ASSERT_EQ(symlink(CLI_BIN, root_.path(sys_path).c_str()), 0);
  }
  // Forks and execs the rooted program with the child's stdout sent into a pipe, collects all
  // output until EOF and only then reaps the child.
  CallResult run(const std::string &sys_path, const std::vector<std::string> &args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string prog = root_.path(sys_path);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // argv[0] is the full rooted path, which the log check later expects verbatim.
      std::vector<char *> argv{prog.data()};
      // execv takes non-const char pointers, so the words are copied out of the const vector
      // first.
      std::vector<std::string> copy = args;
      for (auto &a : copy)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      // Reached only when execv fails; 127 then shows up as a wrong status in the checks.
      _exit(127);
    }
    // The parent must drop its write end, or read never sees EOF and the loop below blocks
    // forever.
    close(fds[1]);
    CallResult r;
    char buf[512];
    ssize_t n;
    // Reading everything before waitpid keeps a child with a lot of output from stalling on a full
    // pipe.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
};

TEST_F(CliStandIn, RecordsEveryCallAndAnswersByTheFirstMatchingRule) {
  install("/usr/sbin/cli");
  // Rules are tried in order; times 1 lets the first software-add rule answer once, so the second
  // identical call falls through to the next rule.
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
  // The cases must run in order: the first call uses up the times-1 rule the second call depends
  // on.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    CallResult r = run("/usr/sbin/cli", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
  std::string log = root_.read_file("/var/log/stand-in/cli.log");
  // One JSON line a call, argv[0] as the program was started, words escaped.
  std::string prog = root_.path("/usr/sbin/cli");
  // The fourth call, led by -c, does not match op url * and gets empty output and status 0, while
  // the fifth, whose words begin with op url, does match.
  EXPECT_NE(log.find(std::string("\"argv\":[\"") + prog +
                     "\",\"-c\",\"request system software add /var/tmp/a.tgz\"]}\n"),
            std::string::npos);
  EXPECT_NE(log.find("\"-c\",\"op url /x \\\"quoted\\\"\\\\ and\\ttab\"]}\n"), std::string::npos);
  // Five calls, so five lines, one record per call.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
  // rfind with position 0 is a starts-with test on the first record.
  EXPECT_EQ(log.rfind("{\"program\":\"cli\",\"pid\":", 0), 0u);
}

TEST_F(CliStandIn, PlaysTheRebootAndServesOtherNames) {
  install("/usr/sbin/cli");
  install("/usr/sbin/named");
  // A paused child stands in for the daemon; its pid goes into the file that the scenario's kill
  // rule names.
  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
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
  // Polls up to 500 times at 10 ms, about five seconds, for the child to end.
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(daemon, &st, WNOHANG);
    if (got == 0)
      usleep(10000);
  }
  // The child is ended and reaped even when the kill rule failed, so nothing is left running; the
  // checks below then fail because got is still 0.
  if (got == 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, &st, 0);
  }
  EXPECT_EQ(got, daemon);
  // The kill rule must have sent SIGKILL, not a softer signal.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  // Another name: its own log, no scenario, nothing printed, status 0.
  CallResult named = run("/usr/sbin/named", {"-u", "bind"});
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(root_.read_file("/var/log/stand-in/named.log").find("\"program\":\"named\""),
            std::string::npos);
  // The cli log must not mention the other program at all.
  EXPECT_EQ(root_.read_file("/var/log/stand-in/cli.log").find("named"), std::string::npos);
}

} // namespace
