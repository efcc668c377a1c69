// In a set-user-id program the caller's $TAVIX_ROOT and $TAVIX_LOGIN_CLOCK are
// ignored: the caller of su must not choose the lock store or the time.
#include "temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Spawns prog with an environment holding only TAVIX_ROOT=root and TAVIX_LOGIN_CLOCK=42, and
// returns everything it wrote to standard output; a failed pipe, a failed spawn or a silent
// program all give an empty string.
std::string run(const std::string &prog, const std::string &root) {
  std::string env_root = "TAVIX_ROOT=" + root, env_clock = "TAVIX_LOGIN_CLOCK=42";
  char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
  char *envp[] = {env_root.data(), env_clock.data(), nullptr};
  int out[2];
  if (pipe(out) != 0)
    return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or read never sees end of file and the loop below
  // blocks after the child exits.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // pid is only set when posix_spawn succeeded, so only then is there a child to reap.
  if (rc == 0)
    waitpid(pid, nullptr, 0);
  return text;
}

TEST(LoginSecureEnv, SetUserIdProgramIgnoresRootAndClock) {
  tavix::testing::TempRoot root;
  // Run plainly, the probe honours both variables: the path lands under the temporary root and the
  // clock reads 42.
  std::string plain = run(SECURE_PROBE, root.dir());
  EXPECT_EQ(plain, root.dir() + "/etc/login.conf\n42\n");

  struct passwd *nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr)
    GTEST_SKIP() << "needs root and the account nobody to make a set-user-id copy";
  std::string copy = root.path("/probe");
  std::filesystem::copy_file(SECURE_PROBE, copy);
  ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
  ASSERT_EQ(chown(copy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // 04755 adds the set-user-id bit, so the copy runs with nobody as effective user while the real
  // user stays root.
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  std::string secure = run(copy, root.dir());
  if (secure.empty())
    GTEST_SKIP() << "the set-user-id copy did not run (nosuid file system?)";
  // Set-user-id, the path resolves against the system root and the clock is not the caller's 42.
  EXPECT_EQ(secure.substr(0, secure.find('\n')), "/etc/login.conf");
  EXPECT_EQ(secure.find("\n42\n"), std::string::npos) << secure;
}

} // namespace
