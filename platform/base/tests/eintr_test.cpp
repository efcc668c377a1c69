// waitpid_retry waits through signals that interrupt the wait and returns the
// child's status; a pid that is no child is an error, not a hang.
#include "tavix/base/eintr.h"

#include <atomic>
#include <csignal>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::atomic<int> g_alarms{0};
void on_alarm(int) {
  g_alarms++;
}

TEST(WaitpidRetry, WaitsThroughSignalsForTheExitStatus) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm; // no SA_RESTART: each alarm interrupts waitpid
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &old);
  g_alarms = 0;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(300000);
    _exit(7);
  }
  itimerval t{};
  t.it_value.tv_usec = 20000;
  t.it_interval.tv_usec = 20000;
  setitimer(ITIMER_REAL, &t, nullptr);
  int status = 0;
  pid_t r = tavix::base::waitpid_retry(pid, &status);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(r, pid);
  EXPECT_GT(g_alarms.load(), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  errno = 0;
  EXPECT_EQ(tavix::base::waitpid_retry(pid, nullptr), -1);
  EXPECT_EQ(errno, ECHILD);
}

} // namespace
