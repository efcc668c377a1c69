// Pid files and the daemon-control table with real processes: a second
// instance is refused at once, a stale file names nobody, and the table finds
// the running instance and its program file.
#include "daemon_control.h"
#include "fdpass.h"
#include "pidfile.h"
#include "privilege.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PidFile : public tavix::testing::RootedTest {};

int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(PidFile, SecondProcessIsRefusedAtOnce) {
  int fd = pid_lock("/var/run/portiqd.pid");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(pid_update(fd), 0);
  EXPECT_EQ(root_.read_file("/var/run/portiqd.pid"), std::to_string(getpid()) + "\n");
  pid_t me = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    errno = 0;
    if (pid_lock("/var/run/portiqd.pid") != -1 || errno != EWOULDBLOCK)
      _exit(1);
    if (pid_get_process("/var/run/portiqd.pid") != me)
      _exit(2);
    _exit(0);
  }
  EXPECT_EQ(wait_status(child), 0);
  close(fd);

  // The holder is gone: the file stays, but names nobody, and a new daemon can start.
  errno = 0;
  EXPECT_EQ(pid_get_process("/var/run/portiqd.pid"), -1);
  EXPECT_EQ(errno, ESRCH);
  fd = pid_lock("/var/run/portiqd.pid");
  ASSERT_GE(fd, 0);

  struct Case {
    const char *content;
  } bad[] = {{""}, {"abc\n"}, {"-5\n"}, {"12x\n"}, {"99999999999\n"}};
  for (const auto &c : bad) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, c.content, strlen(c.content), 0), static_cast<ssize_t>(strlen(c.content)));
    errno = 0;
    EXPECT_EQ(pid_get_process("/var/run/portiqd.pid"), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  close(fd);
  errno = 0;
  EXPECT_EQ(pid_get_process("/var/run/none.pid"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PidFile, DaemonTableFindsTheRunningInstance) {
  ASSERT_NE(daemon_control_lookup("vosd"), nullptr);
  EXPECT_STREQ(daemon_control_lookup("vosd")->dc_program, "/usr/sbin/vosd");
  errno = 0;
  EXPECT_EQ(daemon_control_lookup("nosuchd"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  char path[64];
  EXPECT_EQ(daemon_control_running_program("vosd", path, sizeof path), -1) << "not running";

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int fd = pid_lock("/var/run/vosd.pid");
    if (fd < 0 || pid_update(fd) != 0)
      _exit(1);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  EXPECT_EQ(daemon_control_pid("vosd"), child);
  ASSERT_EQ(daemon_control_running_program("vosd", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), "/proc/" + std::to_string(child) + "/exe");
  EXPECT_EQ(access(path, X_OK), 0);
  char a[PATH_MAX] = {}, b[PATH_MAX] = {};
  ASSERT_GT(readlink(path, a, sizeof a - 1), 0);
  ASSERT_GT(readlink("/proc/self/exe", b, sizeof b - 1), 0);
  EXPECT_STREQ(a, b);
  char tiny[4];
  EXPECT_EQ(daemon_control_running_program("vosd", tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  kill(child, SIGTERM);
  wait_status(child);
  EXPECT_EQ(daemon_control_pid("vosd"), -1);
}

// A process started with more privilege than it runs with: real user nobody,
// effective and saved root. Lowering and raising move only the effective id,
// any number of times; a process with equal ids changes nothing.
TEST(Privilege, LowerAndRaiseMoveTheEffectiveUserOnly) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to set up a set-user-id process";
  constexpr uid_t kNobody = 65534;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (priv_lower() != 0 || priv_raise() != 0 || geteuid() != 0)
      _exit(1);
    if (setresuid(kNobody, 0, 0) != 0)
      _exit(2);
    for (int round = 0; round < 2; round++) {
      uid_t r, e, s;
      if (priv_lower() != 0 || getresuid(&r, &e, &s) != 0 || r != kNobody || e != kNobody || s != 0)
        _exit(3);
      if (priv_lower() != 0 || geteuid() != kNobody)
        _exit(4);
      if (priv_raise() != 0 || getresuid(&r, &e, &s) != 0 || r != kNobody || e != 0 || s != 0)
        _exit(5);
    }
    _exit(0);
  }
  EXPECT_EQ(wait_status(child), 0);
}

} // namespace

// A passed descriptor is a working copy of the sender's: data written to it
// arrives at the peer of the original; a message without one is refused.
TEST(FdPass, PassedSocketReachesTheSamePeer) {
  int carrier[2], conn[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, carrier), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, conn), 0);
  ASSERT_EQ(fdpass_send_fd(carrier[0], conn[0]), 0);
  close(conn[0]);
  int got = fdpass_recv_fd(carrier[1]);
  ASSERT_GE(got, 0);
  ASSERT_EQ(write(got, "hi", 2), 2);
  char buf[4] = {};
  ASSERT_EQ(read(conn[1], buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");
  EXPECT_EQ(fdpass_send_fd(carrier[0], -1), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(write(carrier[0], "x", 1), 1);
  EXPECT_EQ(fdpass_recv_fd(carrier[1]), -1);
  EXPECT_EQ(errno, EBADMSG);
  close(carrier[0]);
  EXPECT_EQ(fdpass_recv_fd(carrier[1]), -1);
  EXPECT_EQ(errno, ECONNRESET);
  for (int fd : {got, conn[1], carrier[1]})
    close(fd);
}
