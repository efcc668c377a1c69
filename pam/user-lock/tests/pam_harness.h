// Drives real Linux-PAM through a service file in the test's own root: the
// stack names the test password module and pam_ostrel by absolute path, the
// conversation answers every prompt with the password, and the module's log
// lines are captured by the syslog functions this test program defines.
#ifndef TAVIX_PAM_USER_LOCK_TESTS_PAM_HARNESS_H
#define TAVIX_PAM_USER_LOCK_TESTS_PAM_HARNESS_H

#include "temp_root.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <string>
#include <vector>

namespace tavix::ostrel_test {

struct LogLine {
  int priority;
  std::string text;
};

// Lines written through syslog/vsyslog by this process since the last clear.
std::vector<LogLine> &captured_log();
bool log_has(const std::string &needle, int priority = -1);

struct Outcome {
  int auth = -1; // pam_authenticate result
  int acct = -1; // pam_acct_mgmt result, -1 when not run
};

class PamTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the service file; "@AUTH@" and "@OSTREL@" become the module paths.
  void stack(const std::string &lines);
  // The standard stack: password module required, then pam_ostrel.
  void standard_stack(const std::string &auth_args = "password=right");
  void login_conf(const std::string &caps);
  static void set_clock(long long t);

  // One login: authenticate, and when that succeeds (or always) the account
  // phase. user NULL leaves PAM_USER unset.
  Outcome login(const char *user, const char *password, bool acct_always = false);

  uint32_t attempts(const char *user);
  bool locked(const char *user);

  std::string confdir_;
  static constexpr const char *kService = "ostrel-test";
  static constexpr long long kMonday3am = 1797217200; // Mon 2026-12-14 03:00 UTC
};

// A local account other than root, from the password database.
std::string local_user();

} // namespace tavix::ostrel_test

#endif
