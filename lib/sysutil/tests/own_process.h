// Test helper: runs a case's body in a forked child. The library keeps some
// answers once per process by design (whether the box is a virtual chassis,
// the larkin instance id, the guest-domain and chassis ids, the permissions
// file a process adopted, ...) and splits its host-table rows in place on
// first use. A case that reads or fills such state runs its body here, so it
// meets that state as a process of its own would, whether the program runs
// whole or case by case, and leaves nothing behind for the cases after it.
// A child inherits its parent's memory: this holds only while no case that
// runs in the test process itself fills that state.
#ifndef TAVIX_LIB_SYSUTIL_TESTS_OWN_PROCESS_H
#define TAVIX_LIB_SYSUTIL_TESTS_OWN_PROCESS_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix::pelsa_test {

// Exit status of a child whose body skipped the rest of the case.
constexpr int kOwnProcessSkipped = 77;

// Runs body in a forked child and fails the calling test unless the child
// exits with status 0; a body that skipped skips the calling test. The
// child's failures are printed there as they happen; it exits with 1 when it
// had any. It ends through exit(), so a sanitizer's leak check at exit still
// covers the body. Call it last in a test: a skip returns from it only.
template <typename Fn> void in_own_process(Fn body) {
  std::fflush(nullptr); // nothing buffered before the fork is written twice
  pid_t pid = fork();
  if (pid == 0) {
    body();
    std::exit(::testing::Test::HasFailure()  ? 1
              : ::testing::Test::IsSkipped() ? kOwnProcessSkipped
                                             : 0);
  }
  ASSERT_GT(pid, 0) << "fork: " << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOwnProcessSkipped)
    GTEST_SKIP() << "skipped in its own process (see above)";
  bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "the case failed in its own process (see above); wait status " << status;
}

} // namespace tavix::pelsa_test

#endif
