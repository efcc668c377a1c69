// Login classes: numbers are found in the right record, malformed values give
// the caller's error value, and absent files or classes are reported as such.
#include "login.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>

using tavix::testing::RootedTest;

class LoginClassTest : public RootedTest {};

TEST_F(LoginClassTest, ReadsNumbersOfTheNamedClass) {
  // Backslash continuation lines join one record, an alias between '|' matches, and a longer name
  // such as login-retries-extra is not taken for login-retries; '@' marks it absent, so the
  // default 3 applies despite a later #5, while a bad, empty, '=' or overflowing value gives the
  // error -1 and a negative value stands.
  struct Case {
    const char *file;
    long long retries; // login-retries with default 3 and error -1
  } cases[] = {
      {"tavix-login-defaults:\\\n\t:login-retries#2:\\\n\t:login-lockout-period#5:\n", 2},
      {"# comment\nother:login-retries#9:\nx|tavix-login-defaults|y:login-retries#7:\n", 7},
      {"tavix-login-defaults:login-retries-extra#4:login-retries#5:\n", 5},
      {"tavix-login-defaults:login-retries@:login-retries#5:\n", 3},
      {"tavix-login-defaults:login-lockout-period#1:\n", 3},
      {"tavix-login-defaults:login-retries#2x:\n", -1},
      {"tavix-login-defaults:login-retries#:\n", -1},
      {"tavix-login-defaults:login-retries=2:\n", -1},
      {"tavix-login-defaults:login-retries:\n", -1},
      {"tavix-login-defaults:login-retries#99999999999999999999999:\n", -1},
      {"tavix-login-defaults:login-retries#-4:\r\n", -4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    root_.write_file("/etc/login.conf", c.file);
    login_class_t *lc = login_class_open("tavix-login-defaults");
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(login_class_num(lc, "login-retries", 3, -1), c.retries);
    login_class_close(lc);
  }
}

TEST_F(LoginClassTest, MissingFileOrClassIsENOENT) {
  // errno is cleared first so each check sees only what login_class_open set.
  errno = 0;
  EXPECT_EQ(login_class_open("tavix-login-defaults"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A class named only in a commented line is still missing, and the default record is not used in
  // its place.
  root_.write_file("/etc/login.conf", "default:login-retries#2:\n#tavix-login-defaults:x#1:\n");
  errno = 0;
  EXPECT_EQ(login_class_open("tavix-login-defaults"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(login_class_open(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Closing a null handle must be accepted.
  login_class_close(nullptr);
}
