// pamtester, the stock PAM client, authenticating through pam_ostrel: the
// program runs as its own process with pam_wrapper preloaded, which points
// Linux-PAM at the service directory in the test's root instead of /etc.
#include "pam_harness.h"

#include "login.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tavix::ostrel_test;

namespace {

// What a client sees of a run: the output without pam_wrapper's own lines,
// which carry the process id.
std::string client_view(const std::string &out) {
  std::string view;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
    if (out.compare(pos, 6, "PWRAP_") != 0)
      view.append(out, pos, end - pos);
    pos = end;
  }
  return view;
}

class PamtesterTest : public PamTest {
protected:
  void SetUp() override {
    PamTest::SetUp();
    if (!std::filesystem::exists(PAMTESTER) || !std::filesystem::exists(PAM_WRAPPER_LIB))
      GTEST_SKIP() << "pamtester or pam_wrapper not installed";
    // The service must come from the temporary folder, never from /etc.
    ASSERT_FALSE(std::filesystem::exists(std::string("/etc/pam.d/") + kService));
  }

  struct Run {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out; // standard output and error
  };

  // Runs pamtester with the given operations, feeding password on stdin.
  Run pamtester(const char *user, const std::string &password,
                std::vector<std::string> operations) {
    std::vector<std::string> args = {PAMTESTER, "-v", kService, user};
    args.insert(args.end(), operations.begin(), operations.end());
    std::string preload = PAM_WRAPPER_LIB;
    if (std::string(SANITIZER_RUNTIME).size() > 0)
      preload = std::string(SANITIZER_RUNTIME) + ":" + preload; // must load first
    std::vector<std::string> env = {
        "LD_PRELOAD=" + preload,
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + confdir_,
        "PAM_WRAPPER_DISABLE_DEEPBIND=1",
        // The wrapper's release here reads its switch under this name, and
        // clang's sanitizer runtime, which it does not recognise by name,
        // refuses a deep-bound load.
        "UID_WRAPPER_DISABLE_DEEPBIND=1",
        "ASAN_OPTIONS=detect_leaks=0",
        "TAVIX_ROOT=" + root_.dir(),
        "TAVIX_LOGIN_CLOCK=" + std::string(getenv("TAVIX_LOGIN_CLOCK")),
        "TZ=UTC0",
        "TAVIX_LOG_CAPTURE=" + root_.path("/var/log/capture"),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    Run r;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc == 0) {
      std::string line = password + "\n";
      (void)!write(in[1], line.data(), line.size());
    }
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0)
      return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      r.status = WEXITSTATUS(status);
    return r;
  }
};

TEST_F(PamtesterTest, AuthenticatesCountsAndLocksThroughTheServiceFile) {
  std::string user = local_user();
  standard_stack();
  login_conf("login-retries#2:login-lockout-period#5");

  Run ok = pamtester(user.c_str(), "right", {"authenticate", "acct_mgmt"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("successfully authenticated"), std::string::npos) << ok.out;

  Run bad = pamtester(user.c_str(), "wrong", {"authenticate"});
  EXPECT_NE(bad.status, 0) << bad.out;
  EXPECT_EQ(attempts(user.c_str()), 1u);
  EXPECT_FALSE(locked(user.c_str()));
  bad = pamtester(user.c_str(), "wrong", {"authenticate"});
  EXPECT_NE(bad.status, 0) << bad.out;
  EXPECT_TRUE(locked(user.c_str()));

  // While the lock lasts the right password gets exactly the answer a wrong
  // one got, whether the client only authenticates or also runs the account
  // phase, and nothing is counted.
  for (std::vector<std::string> ops :
       {std::vector<std::string>{"authenticate"}, {"authenticate", "acct_mgmt"}}) {
    SCOPED_TRACE(ops.size());
    Run refused = pamtester(user.c_str(), "right", ops);
    EXPECT_EQ(refused.status, bad.status);
    EXPECT_EQ(client_view(refused.out), client_view(bad.out));
    EXPECT_NE(refused.out.find("Authentication failure"), std::string::npos) << refused.out;
  }
  EXPECT_EQ(attempts(user.c_str()), 2u);
  // What the module logged inside pamtester, through the logging library's
  // capture file: priority, tag, message.
  std::string log = root_.read_file("/var/log/capture");
  EXPECT_NE(log.find("35\t-\tAccount for user " + user + " is locked.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG: Updating lock-attempts of user: " + user + "\\t attempts: 2\\n"),
            std::string::npos)
      << log;

  // After the period both kinds of client admit the right password.
  set_clock(kMonday3am + 5 * 60);
  for (std::vector<std::string> ops :
       {std::vector<std::string>{"authenticate"}, {"authenticate", "acct_mgmt"}}) {
    SCOPED_TRACE(ops.size());
    Run after = pamtester(user.c_str(), "right", ops);
    EXPECT_EQ(after.status, 0) << after.out;
  }

  // Alone in the stack as "sufficient", the module admits no one.
  stack("auth sufficient @OSTREL@\n");
  Run alone = pamtester(user.c_str(), "right", {"authenticate"});
  EXPECT_NE(alone.status, 0) << alone.out;
}

} // namespace
