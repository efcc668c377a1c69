// pam_ostrel loaded by real Linux-PAM behind the test password module:
// counting, locking, the secure terminal, unknown users, allowed times,
// mapped logins, bad input, stacking, concurrent failing logins, and a store
// flooded with names.
#include "pam_harness.h"

#include "login.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace tavix::ostrel_test;

namespace {

class OstrelTest : public PamTest {
protected:
  std::string random_name() {
    std::string n;
    for (int i = 0; i < 12; i++)
      n.push_back(static_cast<char>('a' + rng_() % 26));
    return n;
  }
  // Record files in the store (its own dot files aside).
  std::size_t records() {
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(root_.path("/var/db/login-lock")))
      n += e.path().filename().string()[0] != '.';
    return n;
  }
  // Lines saying the store refused a name because it was full.
  static int store_full_lines() {
    int n = 0;
    for (const auto &l : captured_log())
      n += l.text.find("login-lock: the store holds") != std::string::npos;
    return n;
  }
  std::mt19937 rng_{40};
};

TEST_F(OstrelTest, WithoutALockoutPeriodNobodyIsLocked) {
  struct Case {
    const char *what;
    const char *conf; // NULL: no capability file at all
    bool warns;       // the class is unavailable
  } cases[] = {
      {"no file", nullptr, true},
      {"no class", "default:login-retries#1:login-lockout-period#5:\n", true},
      {"defaults", "tavix-login-defaults:\\\n\t:welcome=hi:\n", false},
      {"period 0", "tavix-login-defaults:login-retries#1:login-lockout-period#0:\n", false},
      {"bad period", "tavix-login-defaults:login-retries#1:login-lockout-period#5m:\n", false},
  };
  std::string user = local_user();
  standard_stack();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.conf != nullptr)
      root_.write_file("/etc/login.conf", c.conf);
    captured_log().clear();
    for (int i = 1; i <= 4; i++) {
      EXPECT_EQ(login(user.c_str(), "wrong").auth, PAM_AUTH_ERR);
      EXPECT_EQ(attempts(user.c_str()), static_cast<uint32_t>(i));
    }
    EXPECT_FALSE(locked(user.c_str()));
    EXPECT_EQ(log_has("login class tavix-login-defaults unavailable"), c.warns);
    Outcome ok = login(user.c_str(), "right");
    EXPECT_EQ(ok.auth, PAM_SUCCESS);
    EXPECT_EQ(ok.acct, PAM_SUCCESS);
    EXPECT_EQ(attempts(user.c_str()), 0u);
  }
}

TEST_F(OstrelTest, SecondFailureLocksForTheConfiguredPeriod) {
  std::string user = local_user();
  standard_stack();
  login_conf("login-retries#2:login-lockout-period#5");

  EXPECT_EQ(login(user.c_str(), "wrong").auth, PAM_AUTH_ERR);
  EXPECT_FALSE(locked(user.c_str()));
  EXPECT_TRUE(log_has("DEBUG: Updating lock-attempts of user: " + user + "\t attempts: 1"));
  EXPECT_EQ(login(user.c_str(), "wrong").auth, PAM_AUTH_ERR);
  EXPECT_TRUE(locked(user.c_str()));

  // While locked the right password fails authentication as a wrong one does,
  // and counts nothing; the account phase refuses too.
  captured_log().clear();
  Outcome o = login(user.c_str(), "right", true);
  EXPECT_EQ(o.auth, PAM_AUTH_ERR);
  EXPECT_EQ(o.acct, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("Account for user " + user + " is locked.", LOG_AUTH | LOG_ERR));
  EXPECT_TRUE(log_has("(pam_sm_authenticate): DEBUG: PAM_AUTH_STATUS: success"));
  EXPECT_EQ(attempts(user.c_str()), 2u);

  set_clock(kMonday3am + 4 * 60 + 59);
  EXPECT_EQ(login(user.c_str(), "right").auth, PAM_AUTH_ERR);
  set_clock(kMonday3am + 5 * 60);
  o = login(user.c_str(), "right");
  EXPECT_EQ(o.auth, PAM_SUCCESS);
  EXPECT_EQ(o.acct, PAM_SUCCESS);
  EXPECT_EQ(attempts(user.c_str()), 0u);
}

TEST_F(OstrelTest, AuthenticationAloneRefusesALockedUser) {
  // Programs that only authenticate (no account phase) see the lock too.
  std::string user = local_user();
  stack("auth required @AUTH@ password=right\nauth required @OSTREL@\n");
  login_conf("login-retries#2:login-lockout-period#5");
  ASSERT_EQ(login_lock_add(5, user.c_str()), 0);
  EXPECT_EQ(login(user.c_str(), "right").auth, PAM_AUTH_ERR);
  EXPECT_EQ(login(user.c_str(), "wrong").auth, PAM_AUTH_ERR);
  EXPECT_EQ(attempts(user.c_str()), 1u); // only the wrong one counted
  set_clock(kMonday3am + 5 * 60);
  EXPECT_EQ(login(user.c_str(), "right").auth, PAM_SUCCESS);
  // An unlocked user with the right password passes as before.
  EXPECT_EQ(login("root", "right").auth, PAM_SUCCESS);
}

TEST_F(OstrelTest, SecureTerminalIsNeitherLockedNorChecked) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  root_.write_file("/etc/securetty", slave_name.substr(5) + "\n");

  std::string user = local_user();
  standard_stack();
  login_conf("login-retries#2:login-lockout-period#5");
  int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
  Outcome f1 = login(user.c_str(), "wrong");
  Outcome f2 = login(user.c_str(), "wrong");
  bool locked_after = locked(user.c_str());
  int lock_rc = login_lock_add(5, user.c_str()); // a lock from elsewhere
  Outcome ok = login(user.c_str(), "right");
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(slave);
  close(master);

  EXPECT_EQ(f1.auth, PAM_AUTH_ERR);
  EXPECT_EQ(f2.auth, PAM_AUTH_ERR);
  EXPECT_FALSE(locked_after);
  ASSERT_EQ(lock_rc, 0);
  EXPECT_EQ(ok.acct, PAM_SUCCESS);
  // Off the secure terminal the same lock holds.
  EXPECT_EQ(login(user.c_str(), "right").auth, PAM_AUTH_ERR);
}

TEST_F(OstrelTest, UserWithoutLocalEntryIsUnknown) {
  standard_stack();
  Outcome o = login("no-such-user-ostrel", "right");
  EXPECT_EQ(o.auth, PAM_SUCCESS);
  EXPECT_EQ(o.acct, PAM_USER_UNKNOWN);
  EXPECT_TRUE(log_has("User no-such-user-ostrel is authenticated successfully but no logical "
                      "login-id configured.",
                      LOG_AUTH | LOG_ERR));
}

TEST_F(OstrelTest, ForbiddenTimeRefusesAllButRoot) {
  std::string user = local_user();
  standard_stack();
  root_.write_file("/etc/login.times", "* Mon-Fri 09:00-17:00\n");
  Outcome o = login(user.c_str(), "right");
  EXPECT_EQ(o.auth, PAM_SUCCESS);
  EXPECT_EQ(o.acct, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("UI_AUTH_BAD_TIME: Login not allowed at this time for user '" + user + "'",
                      LOG_AUTH | LOG_NOTICE));
  EXPECT_EQ(LOG_AUTH | LOG_NOTICE, 37);

  EXPECT_EQ(login("root", "wrong").auth, PAM_AUTH_ERR);
  EXPECT_EQ(attempts("root"), 1u);
  o = login("root", "right");
  EXPECT_EQ(o.acct, PAM_SUCCESS);
  EXPECT_EQ(attempts("root"), 0u);

  set_clock(kMonday3am + 7 * 3600); // 10:00
  EXPECT_EQ(login(user.c_str(), "right").acct, PAM_SUCCESS);
}

TEST_F(OstrelTest, MappedLoginIsLockedUnderItsActualName) {
  std::string local = local_user();
  standard_stack("password=right map=remote-joe:" + local);

  ASSERT_EQ(login_lock_add(5, "remote-joe"), 0);
  Outcome o = login("remote-joe", "right", true);
  EXPECT_EQ(o.auth, PAM_AUTH_ERR);
  EXPECT_EQ(o.acct, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("Account for user remote-joe is locked."));
  EXPECT_TRUE(log_has("(pam_sm_acct_mgmt): DEBUG: PAM_ACTUAL_USER: remote-joe"));

  // The template user's lock does not bind the mapped login; the template's
  // count is the one cleared.
  set_clock(kMonday3am + 300);
  ASSERT_EQ(login_lock_add(5, local.c_str()), 0);
  ASSERT_EQ(login_lock_attempts_update("remote-joe"), 1);
  o = login("remote-joe", "right");
  EXPECT_EQ(o.acct, PAM_SUCCESS);
  EXPECT_EQ(attempts(local.c_str()), 0u);
  EXPECT_EQ(attempts("remote-joe"), 1u);

  // Time rules are the template user's.
  root_.write_file("/etc/login.times", std::string(local) + " Sun 00:00-01:00\n");
  EXPECT_EQ(login("remote-joe", "right").acct, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("for user '" + local + "'"));
}

TEST_F(OstrelTest, BadInputIsRefusedWithALogLine) {
  stack("auth required @OSTREL@\naccount required @OSTREL@\n");
  for (const char *user : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(user == nullptr ? "absent" : "empty");
    captured_log().clear();
    Outcome o = login(user, "x", true);
    EXPECT_NE(o.auth, PAM_SUCCESS);
    EXPECT_NE(o.acct, PAM_SUCCESS);
    EXPECT_TRUE(log_has("No user-name provided for lockout verification.", LOG_AUTH | LOG_ERR));
  }

  // A corrupt lock record: counted nowhere, admitted nowhere.
  std::string user = local_user();
  standard_stack();
  root_.write_file("/var/db/login-lock/" + user, "not a record");
  captured_log().clear();
  EXPECT_EQ(login(user.c_str(), "wrong").auth, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("lock-attempts of user " + user + " not updated"));
  Outcome o = login(user.c_str(), "right", true);
  EXPECT_EQ(o.auth, PAM_AUTH_ERR);
  EXPECT_EQ(o.acct, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("lock state of user " + user + " unreadable"));
  // The reason logged is the record's, not that of the terminal check after it.
  EXPECT_TRUE(log_has("unreadable (" + std::string(std::strerror(EBADMSG)) + ")"));
  EXPECT_EQ(root_.read_file("/var/db/login-lock/" + user), "not a record");

  // A name with control bytes reaches the log defanged.
  captured_log().clear();
  EXPECT_EQ(login("evil\nforged line", "wrong").auth, PAM_AUTH_ERR);
  EXPECT_TRUE(log_has("user: evil?forged line"));
  EXPECT_FALSE(log_has("evil\n"));
}

TEST_F(OstrelTest, SufficientPositionNeverAdmitsAFailedLogin) {
  std::string user = local_user();
  struct Case {
    const char *stack;
    bool right_password_admitted;
  } cases[] = {
      {"auth sufficient @OSTREL@\n", false},
      {"auth optional @AUTH@ password=right\nauth sufficient @OSTREL@\n", true},
      {"auth sufficient @OSTREL@\nauth optional @AUTH@ password=right\n", true},
      {"auth required @OSTREL@\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stack);
    stack(std::string(c.stack) + "account required @OSTREL@\n");
    EXPECT_NE(login(user.c_str(), "wrong").auth, PAM_SUCCESS);
    EXPECT_EQ(login(user.c_str(), "right").auth == PAM_SUCCESS, c.right_password_admitted);
  }
}

TEST_F(OstrelTest, TwentyConcurrentFailuresCountTwenty) {
  constexpr int kProcs = 20;
  std::string user = local_user();
  standard_stack();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      _exit(login(user.c_str(), "wrong").auth == PAM_AUTH_ERR ? 0 : 1);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(attempts(user.c_str()), static_cast<uint32_t>(kProcs));
}

// Every failed name is counted, with or without a local password entry: a
// remote user whom the password module maps onto a local template user only
// once authenticated is locked after its retries, as a local user is. Names
// without a local entry keep to half the store, so a flood of invented names
// gives up neither that lock nor a local user's lock or count.
TEST_F(OstrelTest, RemoteNameIsLockedAndInventedNamesKeepToHalfTheStore) {
  std::string user = local_user();
  standard_stack("password=right map=remote-joe:" + user);
  login_conf("login-retries#3:login-lockout-period#5");
  auto refused_with_right_password = [&](const char *name) {
    Outcome o = login(name, "right", true);
    return o.auth == PAM_AUTH_ERR && o.acct == PAM_AUTH_ERR;
  };
  for (const char *name : {"remote-joe", user.c_str()}) {
    SCOPED_TRACE(name);
    for (uint32_t i = 1; i <= 3; i++) {
      EXPECT_FALSE(locked(name));
      ASSERT_EQ(login(name, "wrong").auth, PAM_AUTH_ERR);
      EXPECT_EQ(attempts(name), i);
    }
    EXPECT_TRUE(locked(name));
    EXPECT_TRUE(refused_with_right_password(name));
  }
  EXPECT_TRUE(log_has("Account for user remote-joe is locked."));
  ASSERT_EQ(login("root", "wrong").auth, PAM_AUTH_ERR); // a count without a lock

  // 600 invented names fail within the lock-out period, a few a second.
  captured_log().clear();
  std::vector<std::string> invented;
  for (int i = 0; i < 600; i++) {
    set_clock(kMonday3am + 1 + i / 4);
    invented.push_back(random_name());
    ASSERT_EQ(login(invented.back().c_str(), "wrong").auth, PAM_AUTH_ERR);
  }
  // Each was counted; past their share the oldest gave way, never a lock
  // and never a local user's record.
  EXPECT_EQ(records(), LOGIN_LOCK_NONLOCAL_MAX + 2u); // with the locked pair and root
  EXPECT_EQ(attempts(invented.front().c_str()), 0u);
  EXPECT_EQ(attempts(invented.back().c_str()), 1u);
  EXPECT_EQ(store_full_lines(), 0);
  EXPECT_FALSE(log_has("not updated"));
  EXPECT_TRUE(locked("remote-joe"));
  EXPECT_TRUE(locked(user.c_str()));
  EXPECT_EQ(attempts("root"), 1u);
  EXPECT_TRUE(refused_with_right_password("remote-joe"));
  EXPECT_TRUE(refused_with_right_password(user.c_str()));
  // An invented name is still refused with a wrong password, and the password
  // module decides with the right one (the account phase refuses it later).
  std::string extra = random_name();
  EXPECT_EQ(login(extra.c_str(), "right").auth, PAM_SUCCESS);
  EXPECT_EQ(login(extra.c_str(), "wrong").auth, PAM_AUTH_ERR);
}

// A store filled to its limit all the same (by names the system knows) makes
// room for a real user's failure by giving up its oldest record without a
// lock in force, and a lock in force is never given up.
TEST_F(OstrelTest, AFullStoreMakesRoomAndKeepsItsLocks) {
  std::string user = local_user();
  standard_stack();
  login_conf("login-retries#2:login-lockout-period#5");
  ASSERT_EQ(login_lock_add(60, user.c_str()), 0); // a lock longer than the period

  // A store filled to its limit (by whatever names) still counts a real
  // user's failure: the oldest record without a lock in force goes.
  // Failures half a second apart, all within the 5-minute period: nothing is
  // stale, and filler1 holds the oldest failure.
  for (int i = 1; i < LOGIN_LOCK_RECORDS_MAX; i++) {
    set_clock(kMonday3am + i / 2);
    ASSERT_EQ(login_lock_attempts_update(("filler" + std::to_string(i)).c_str()), 1) << i;
  }
  ASSERT_EQ(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  captured_log().clear();
  ASSERT_EQ(login("root", "wrong").auth, PAM_AUTH_ERR);
  EXPECT_EQ(attempts("root"), 1u);
  EXPECT_EQ(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/login-lock/filler1")));
  EXPECT_TRUE(std::filesystem::exists(root_.path("/var/db/login-lock/filler2")));
  EXPECT_EQ(store_full_lines(), 0);

  // Past the period the stale names make room; the locked user stays locked.
  set_clock(kMonday3am + 6 * 60 + LOGIN_LOCK_RECORDS_MAX);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(login(random_name().c_str(), "wrong").auth, PAM_AUTH_ERR);
  EXPECT_LE(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  EXPECT_TRUE(std::filesystem::exists(root_.path("/var/db/login-lock/" + user)));
  EXPECT_EQ(login(user.c_str(), "right", true).auth, PAM_AUTH_ERR);
  EXPECT_TRUE(locked(user.c_str()));
}

} // namespace
