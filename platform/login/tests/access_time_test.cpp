// Allowed login times: day sets, windows across midnight, own rules beating
// the "*" rules, and a broken file that refuses rather than admits.
#include "login.h"
#include "login_internal.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <pwd.h>

using tavix::testing::RootedTest;

namespace {
// Monday 2026-12-14 at hh:mm, as struct tm.
struct tm at(int wday, int hh, int mm) {
  // Only the weekday (0 is Sunday), hour and minute are set and every other field stays zero, so
  // each case below is fixed by those three values alone.
  struct tm tm = {};
  tm.tm_wday = wday;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  return tm;
}
} // namespace

TEST(AccessTimeRules, WindowsAndDays) {
  // The lowercase "sat" is accepted, a window whose start equals its end admits the whole day
  // (alice on Saturday at 03:00), and the night window wraps midnight, so Monday's night reaches
  // Tuesday 05:59 but Wednesday 05:59 is refused.
  const char *text = "# office hours\n"
                     "alice Mon-Fri 09:00-17:30\n"
                     "alice sat 10:00-10:00\n"
                     "night Fri-Mon 22:00-06:00\n"
                     "* any 08:00-09:00\n"
                     "\n";
  std::vector<tavix::login::TimeRule> rules;
  int bad = 0;
  // The comment and blank lines are skipped, so parsing succeeds; bad would carry the failing
  // line's number, as the next test shows.
  ASSERT_TRUE(tavix::login::parse_time_rules(text, &rules, &bad));
  struct Case {
    const char *user;
    struct tm when;
    bool allowed;
  } cases[] = {
      {"alice", at(1, 9, 0), true},
      {"alice", at(1, 17, 29), true},
      {"alice", at(1, 17, 30), false},
      {"alice", at(5, 8, 59), false}, // own rules win over *
      {"alice", at(6, 3, 0), true},
      {"alice", at(0, 12, 0), false},
      {"night", at(5, 23, 0), true},
      {"night", at(2, 5, 59), true}, // Tuesday morning: Monday's night
      {"night", at(3, 5, 59), false},
      {"night", at(4, 12, 0), false},
      {"bob", at(3, 8, 30), true},
      {"bob", at(3, 9, 0), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.when.tm_wday) + " " +
                 std::to_string(c.when.tm_hour) + ":" + std::to_string(c.when.tm_min));
    EXPECT_EQ(tavix::login::time_allowed(rules, c.user, c.when), c.allowed);
  }
  // No rule for the user and no "*": any time.
  std::vector<tavix::login::TimeRule> only_alice(rules.begin(), rules.begin() + 2);
  EXPECT_TRUE(tavix::login::time_allowed(only_alice, "carol", at(0, 3, 0)));
}

TEST(AccessTimeRules, MalformedLinesAreReported) {
  const char *bad_lines[] = {"alice Mon-Fri 09:00\n",       "alice Mon-Fry 09:00-10:00\n",
                             "alice any 25:00-26:00\n",     "alice any 09:60-10:00\n",
                             "alice any 24:00-10:00\n",     "alice any 9:00-10:00 extra\n",
                             "alice Mon,,Tue 09:00-10:00\n"};
  for (const char *text : bad_lines) {
    SCOPED_TRACE(text);
    std::vector<tavix::login::TimeRule> rules;
    int bad = 0;
    // The valid comment line in front makes each bad line the second, which is why bad must be 2;
    // one bad line fails the whole parse.
    std::string t = std::string("# ok\n") + text;
    EXPECT_FALSE(tavix::login::parse_time_rules(t, &rules, &bad));
    EXPECT_EQ(bad, 2);
  }
}

class AccessTimeTest : public RootedTest {
protected:
  void SetUp() override {
    // UTC makes the fixed clock read 03:00 in local fields; the 05:00 used later is the same clock
    // plus 7200 seconds.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Monday 2026-12-14 03:00 UTC.
    setenv("TAVIX_LOGIN_CLOCK", "1797217200", 1);
  }
  void TearDown() override { unsetenv("TAVIX_LOGIN_CLOCK"); }
  struct passwd pw_ {};
  struct passwd *user(const char *name) {
    pw_.pw_name = const_cast<char *>(name);
    return &pw_;
  }
};

TEST_F(AccessTimeTest, UsesTheFileAndTheClock) {
  EXPECT_EQ(evaluate_access_time(user("alice")), 0); // no file: any time
  root_.write_file("/etc/login.times", "alice Mon 02:00-04:00\n");
  EXPECT_EQ(evaluate_access_time(user("alice")), 0);
  setenv("TAVIX_LOGIN_CLOCK", "1797224400", 1); // 05:00
  EXPECT_NE(evaluate_access_time(user("alice")), 0);
  EXPECT_EQ(evaluate_access_time(user("bob")), 0);
  // One unparsable line makes the whole file refuse, even bob, who has no rule.
  root_.write_file("/etc/login.times", "alice Mon 02:00-04:00\nbroken\n");
  EXPECT_NE(evaluate_access_time(user("bob")), 0);
  // A null passwd is refused, not admitted.
  EXPECT_NE(evaluate_access_time(nullptr), 0);
}
