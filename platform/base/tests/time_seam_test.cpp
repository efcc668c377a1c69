// scaled_ms rounds a scaled wait up to whole milliseconds (a wait never
// shrinks to nothing), passes -1 (wait for ever) through and stops at
// INT_MAX. The factor is read once per process, so each factor is tried in
// a child of its own.
#include "tavix/base/time_seam.h"

#include <climits>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

struct Case {
  int ms;
  int want;
};

// Runs the cases under factor in a child; returns the index of the first
// case that failed, -1 when all held (-2: the child died).
int first_wrong(const char *factor, const std::vector<Case> &cases) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv(tavix::base::kTimeScaleEnv, factor, 1);
    for (size_t i = 0; i < cases.size(); i++)
      if (tavix::base::scaled_ms(cases[i].ms) != cases[i].want)
        _exit(int(i) + 1);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -2;
  return WEXITSTATUS(status) - 1;
}

TEST(ScaledMs, RoundsUpPassesForeverThroughAndStopsAtTheLargestWait) {
  // 0.5 and 1000 are exact in binary, so each product is what it reads.
  EXPECT_EQ(first_wrong("0.5", {{0, 0}, {1, 1}, {3, 2}, {4, 2}, {-1, -1}, {INT_MAX, 1073741824}}),
            -1);
  EXPECT_EQ(first_wrong("1000", {{1, 1000}, {2147483, 2147483000}, {2147484, INT_MAX}, {-1, -1}}),
            -1);
  // A factor that leaves a fraction of a millisecond still waits one.
  EXPECT_EQ(first_wrong("0.01", {{1, 1}, {150, 2}, {30000, 300}}), -1);
}

} // namespace
