// Login-lock store: counting, locking with expiry by the clock, clearing,
// corrupt records, odd user names, secure terminals, concurrent writers in
// separate processes, removal of stale records, the record limit, the share
// of names without a local entry, and records of earlier layouts.
#include "login.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <tavix/base/fnv.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// A name made of a prefix and a number (built without string concatenation,
// which g++ 12 misreads at -O3 as an overlapping copy).
std::string numbered(const char *prefix, long long n) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%lld", prefix, n);
  return buf;
}
} // namespace

using tavix::testing::RootedTest;

namespace {

std::vector<std::string> g_log;

void capture(int, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_log.emplace_back(buf);
}

class LoginLockTest : public RootedTest {
protected:
  void SetUp() override {
    g_log.clear();
    login_set_logfunc(capture);
    set_clock(1797217200);
  }
  void TearDown() override {
    login_set_logfunc(nullptr);
    login_lock_set_period(-1);
    unsetenv("TAVIX_LOGIN_CLOCK");
  }
  static void set_clock(long long t) { setenv("TAVIX_LOGIN_CLOCK", std::to_string(t).c_str(), 1); }
  uint32_t attempts(const char *user) {
    login_lock_record rec;
    EXPECT_GE(login_lock_find(user, &rec), 0);
    return rec.lr_attempts;
  }
  // Counts one failure each for count names prefix0.. of class cls, one
  // second apart from t, and locks them when locked is set.
  void fill(const char *prefix, int count, int cls, long long t, bool locked) {
    for (int i = 0; i < count; i++) {
      set_clock(t + i);
      std::string name = numbered(prefix, i);
      ASSERT_EQ(login_lock_attempts_update_class(name.c_str(), cls), 1) << name;
      if (locked) {
        ASSERT_EQ(login_lock_add(60, name.c_str()), 0) << name;
      }
    }
  }
  bool on_file(const std::string &name) {
    return std::filesystem::exists(root_.path("/var/db/login-lock/" + name));
  }
  // Record files in the store (its own dot files aside).
  std::size_t records() {
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(root_.path("/var/db/login-lock")))
      n += e.path().filename().string()[0] != '.';
    return n;
  }
};

} // namespace

TEST_F(LoginLockTest, CountsLocksAndExpires) {
  login_lock_record rec;
  EXPECT_EQ(login_lock_find("alice", &rec), 1);
  EXPECT_STREQ(rec.lr_user, "alice");
  EXPECT_EQ(rec.lr_attempts, 0u);

  EXPECT_EQ(login_lock_attempts_update("alice"), 1);
  EXPECT_EQ(login_lock_attempts_update("alice"), 2);
  EXPECT_EQ(login_lock_attempts_update("bob"), 1);
  EXPECT_EQ(login_lock_find("alice", &rec), 1);

  ASSERT_EQ(login_lock_add(5, "alice"), 0);
  ASSERT_EQ(login_lock_find("alice", &rec), 0);
  EXPECT_STREQ(rec.lr_user, "alice");
  EXPECT_EQ(rec.lr_attempts, 2u);
  EXPECT_EQ(rec.lr_lock_end - rec.lr_lock_start, 300);

  set_clock(1797217200 + 299);
  EXPECT_EQ(login_lock_find("alice", nullptr), 0);
  EXPECT_EQ(login_lock_attempts_update("alice"), 3); // still locked: keeps counting
  set_clock(1797217200 + 300);
  EXPECT_EQ(login_lock_find("alice", nullptr), 1);
  EXPECT_EQ(login_lock_attempts_update("alice"), 1); // the lock ran out: a fresh count

  EXPECT_EQ(login_lock_add(0, "alice"), -1);
  EXPECT_EQ(errno, EINVAL);

  // At the far end of the clock a lock still ends in the future, not the past.
  set_clock(INT64_MAX - 100);
  ASSERT_EQ(login_lock_add(INT_MAX, "alice"), 0);
  ASSERT_EQ(login_lock_find("alice", &rec), 0);
  EXPECT_EQ(rec.lr_lock_end, INT64_MAX);
}

TEST_F(LoginLockTest, ClearKeepsALockInForce) {
  login_lock_attempts_update("alice");
  ASSERT_EQ(login_lock_add(1, "alice"), 0);
  ASSERT_EQ(login_lock_attempts_clear("alice"), 0);
  EXPECT_EQ(login_lock_find("alice", nullptr), 0);
  EXPECT_EQ(attempts("alice"), 0u);
  set_clock(1797217200 + 60);
  login_lock_attempts_update("alice");
  ASSERT_EQ(login_lock_attempts_clear("alice"), 0);
  login_lock_record rec;
  EXPECT_EQ(login_lock_find("alice", &rec), 1);
  EXPECT_EQ(rec.lr_attempts, 0u);
  EXPECT_EQ(rec.lr_lock_end, 0);
  EXPECT_EQ(login_lock_attempts_clear("nobody-here"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/login-lock/nobody-here")));
}

TEST_F(LoginLockTest, CorruptRecordIsReportedAndKeptUntilCleared) {
  ASSERT_EQ(login_lock_attempts_update("alice"), 1);
  std::string rec = root_.path("/var/db/login-lock/alice");
  struct Damage {
    const char *what;
    std::string bytes;
  } damages[] = {
      {"truncated", root_.read_file("/var/db/login-lock/alice").substr(0, 60)},
      {"garbage", std::string(120, 'x')},
      {"flipped",
       [&] {
         std::string s = root_.read_file("/var/db/login-lock/alice");
         s[8] ^= 1; // the count, without fixing the checksum
         return s;
       }()},
  };
  std::string good = root_.read_file("/var/db/login-lock/alice");
  for (const auto &d : damages) {
    SCOPED_TRACE(d.what);
    root_.write_file("/var/db/login-lock/alice", d.bytes);
    g_log.clear();
    errno = 0;
    EXPECT_EQ(login_lock_find("alice", nullptr), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(login_lock_attempts_update("alice"), -1);
    EXPECT_EQ(login_lock_add(5, "alice"), -1);
    EXPECT_EQ(root_.read_file("/var/db/login-lock/alice"), d.bytes);
    ASSERT_FALSE(g_log.empty());
    EXPECT_NE(g_log.back().find("corrupt"), std::string::npos) << g_log.back();
  }
  // An empty file is a record not yet written: no count, no lock.
  root_.write_file("/var/db/login-lock/alice", "");
  EXPECT_EQ(login_lock_find("alice", nullptr), 1);
  EXPECT_EQ(login_lock_attempts_update("alice"), 1);
  // A record copied from another user is corrupt too.
  ASSERT_EQ(login_lock_attempts_update("bob"), 1);
  root_.write_file("/var/db/login-lock/alice", root_.read_file("/var/db/login-lock/bob"));
  EXPECT_EQ(login_lock_find("alice", nullptr), -1);
  ASSERT_EQ(login_lock_attempts_clear("alice"), 0);
  EXPECT_EQ(login_lock_find("alice", nullptr), 1);
  EXPECT_EQ(login_lock_attempts_update("alice"), 1);
  // A longer corrupt record is cut back to size when replaced.
  root_.write_file("/var/db/login-lock/alice", std::string(500, 'z'));
  ASSERT_EQ(login_lock_attempts_clear("alice"), 0);
  EXPECT_EQ(login_lock_attempts_update("alice"), 1);
}

TEST_F(LoginLockTest, OddNamesStayInsideTheStoreAndApart) {
  const char *names[] = {"..", ".",     "../etc/passwd", "a/b",     "a%2Fb",
                         "%",  "x y\n", "\xff\x01",      ".hidden", "a.b"};
  int n = 0;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(login_lock_attempts_update(name), 1);
    n++;
  }
  for (const char *name : names)
    EXPECT_EQ(attempts(name), 1u) << name;
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(root_.path("/var/db/login-lock"))) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, n);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/etc")));

  std::string longest(LOGIN_LOCK_USER_MAX, '/');
  EXPECT_EQ(login_lock_attempts_update(longest.c_str()), 1);
  std::string too_long(LOGIN_LOCK_USER_MAX + 1, 'a');
  for (const char *bad : {"", too_long.c_str(), static_cast<const char *>(nullptr)}) {
    errno = 0;
    EXPECT_EQ(login_lock_attempts_update(bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(login_lock_find(bad, nullptr), -1);
    EXPECT_EQ(login_lock_attempts_clear(bad), -1);
  }
}

TEST_F(LoginLockTest, SecureTerminalIsTheListedStandardInput) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);

  int no_file = login_lock_is_secure_tty();
  root_.write_file("/etc/securetty", "# consoles\nconsole\n");
  int unlisted = login_lock_is_secure_tty();
  root_.write_file("/etc/securetty", "console\n  " + slave_name.substr(5) + "  \n");
  int listed = login_lock_is_secure_tty();

  dup2(saved, STDIN_FILENO);
  close(saved);
  close(slave);
  close(master);
  EXPECT_EQ(no_file, 0);
  EXPECT_EQ(unlisted, 0);
  EXPECT_NE(listed, 0);
  if (isatty(STDIN_FILENO) == 0) {
    EXPECT_EQ(login_lock_is_secure_tty(), 0);
  }
}

TEST_F(LoginLockTest, ConcurrentProcessesLoseNoCount) {
  constexpr int kProcs = 20, kEach = 5;
  // Stale records that the writers remove among themselves while counting,
  // each also creating a name of its own.
  login_lock_set_period(5);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(login_lock_attempts_update(numbered("stale", i).c_str()), 1);
  set_clock(1797217200 + 600);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1); // wait until every child exists
      int ok = 0;
      for (int k = 0; k < kEach; k++)
        ok += login_lock_attempts_update("alice") > 0;
      ok += login_lock_attempts_update(numbered("own", getpid()).c_str()) == 1;
      _exit(ok == kEach + 1 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]); // EOF releases all children at once
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(attempts("alice"), static_cast<uint32_t>(kProcs * kEach));
  EXPECT_GE(records(), static_cast<std::size_t>(1 + kProcs));      // alice and every own name
  EXPECT_LT(records(), static_cast<std::size_t>(1 + kProcs + 40)); // stale ones went
}

TEST_F(LoginLockTest, NamesWithControlBytesReachTheLogDefanged) {
  const char *user = "eve\nforged: root logged in\r";
  struct Case {
    const char *what;
    void (*damage)(tavix::testing::TempRoot &);
  } cases[] = {
      {"corrupt record",
       [](tavix::testing::TempRoot &r) {
         r.write_file("/var/db/login-lock/eve%0Aforged%3A%20root%20logged%20in%0D", "junk");
       }},
      {"store unusable",
       [](tavix::testing::TempRoot &r) {
         std::filesystem::remove_all(r.path("/var/db/login-lock"));
         r.write_file("/var/db/login-lock", "not a directory");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(root_);
    g_log.clear();
    EXPECT_EQ(login_lock_attempts_update(user), -1);
    ASSERT_FALSE(g_log.empty());
    for (const auto &line : g_log) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      EXPECT_NE(line.find("eve?forged: root logged in?"), std::string::npos) << line;
    }
  }
}

TEST_F(LoginLockTest, StaleRecordsGoAFewPerWriteAndLocksInForceStay) {
  constexpr long long t0 = 1797217200;
  login_lock_set_period(5);
  for (int i = 0; i < 30; i++)
    ASSERT_EQ(login_lock_attempts_update(numbered("user", i).c_str()), 1);
  ASSERT_EQ(login_lock_add(60, "user0"), 0); // a lock longer than the period
  ASSERT_EQ(login_lock_attempts_update("user1"), 2);
  ASSERT_EQ(login_lock_attempts_clear("user1"), 0);

  // Within the period nothing goes.
  set_clock(t0 + 300);
  ASSERT_EQ(login_lock_attempts_update("fresh"), 1);
  EXPECT_EQ(records(), 31u);

  // Past it, each write removes a few stale records, never the locked one.
  set_clock(t0 + 301);
  ASSERT_EQ(login_lock_attempts_update("fresh"), 2);
  EXPECT_GE(records(), 31u - 8);
  EXPECT_LT(records(), 31u);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(login_lock_attempts_clear("fresh"), 0);
  EXPECT_EQ(records(), 2u); // "fresh" and the locked "user0"
  EXPECT_EQ(login_lock_find("user0", nullptr), 0);
  EXPECT_EQ(attempts("user0"), 1u);
  EXPECT_EQ(login_lock_find("user5", nullptr), 1);
  EXPECT_EQ(attempts("user5"), 0u); // gone: a fresh start

  // Once the lock has ended and the period has passed, the record goes too.
  set_clock(t0 + 3600 + 301);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(login_lock_attempts_update("late"), i + 1);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/login-lock/user0")));
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/login-lock/fresh")));

  // Without a period nothing is removed by age.
  login_lock_set_period(-1);
  set_clock(t0 + 99999);
  ASSERT_EQ(login_lock_attempts_update("other"), 1);
  EXPECT_EQ(records(), 2u);
}

TEST_F(LoginLockTest, FullStoreRefusesNewNamesOnlyAndLogsOnce) {
  constexpr long long t0 = 1797217200;
  login_lock_set_period(5);
  // Every record holds a lock in force: nothing may be given up for room.
  for (int i = 0; i < LOGIN_LOCK_RECORDS_MAX; i++) {
    ASSERT_EQ(login_lock_attempts_update(numbered("u", i).c_str()), 1) << i;
    ASSERT_EQ(login_lock_add(5, numbered("u", i).c_str()), 0) << i;
  }
  g_log.clear();
  for (int i = 0; i < 3; i++) {
    errno = 0;
    EXPECT_EQ(login_lock_attempts_update(numbered("new", i).c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find("holds 512 records"), std::string::npos) << g_log[0];
  EXPECT_EQ(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  // Users with a record go on being counted and locked.
  EXPECT_EQ(login_lock_attempts_update("u7"), 2);
  EXPECT_EQ(login_lock_add(60, "u7"), 0);

  // Once records are stale, a new name makes room for itself, and the next
  // full spell is logged again.
  set_clock(t0 + 301);
  EXPECT_EQ(login_lock_attempts_update("new0"), 1);
  EXPECT_LE(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  EXPECT_EQ(login_lock_find("u7", nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/login-lock/.full")));
}

// A full store of records without a lock in force gives up the one whose last
// failure is the oldest for a new name; a locked record is never given up,
// however old its failure.
TEST_F(LoginLockTest, FullStoreGivesUpTheOldestUnlockedRecord) {
  constexpr long long t0 = 1797217200;
  login_lock_set_period(60);
  for (int i = 0; i < LOGIN_LOCK_RECORDS_MAX; i++) {
    set_clock(t0 + i);
    ASSERT_EQ(login_lock_attempts_update(numbered("u", i).c_str()), 1) << i;
  }
  ASSERT_EQ(login_lock_add(60, "u0"), 0); // the oldest failure, locked
  g_log.clear();
  set_clock(t0 + 1000);
  struct Case {
    const char *name;
    const char *given_up;
  } cases[] = {{"new0", "u1"}, {"new1", "u2"}, {"new2", "u3"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(login_lock_attempts_update(c.name), 1) << std::strerror(errno);
    EXPECT_FALSE(
        std::filesystem::exists(root_.path(std::string("/var/db/login-lock/") + c.given_up)));
    EXPECT_EQ(records(), static_cast<std::size_t>(LOGIN_LOCK_RECORDS_MAX));
  }
  EXPECT_EQ(login_lock_find("u0", nullptr), 0); // still locked, record kept
  EXPECT_TRUE(std::filesystem::exists(root_.path("/var/db/login-lock/u0")));
  EXPECT_TRUE(std::filesystem::exists(root_.path("/var/db/login-lock/u4")));
  EXPECT_TRUE(g_log.empty()); // room was made: no refusal to log
}

TEST_F(LoginLockTest, RecordOfTheFirstLayoutIsReadAndRewritten) {
  // The 120-byte record earlier releases wrote: no time of the last failure.
  struct V1 {
    uint32_t magic;
    uint16_t version, user_len;
    uint32_t attempts, reserved;
    int64_t lock_start, lock_end;
    char user[84];
    uint32_t check;
  } v1{};
  static_assert(sizeof(V1) == 120);
  v1.magic = 0x4b4c4c4f;
  v1.version = 1;
  v1.user_len = 5;
  v1.attempts = 3;
  v1.lock_start = 1797217200;
  v1.lock_end = 1797217200 + 300;
  std::memcpy(v1.user, "alice", 5);
  v1.check = tavix::base::fnv1a(&v1, offsetof(V1, check));
  root_.write_file("/var/db/login-lock/alice", std::string(reinterpret_cast<char *>(&v1), 120));

  login_lock_record rec;
  ASSERT_EQ(login_lock_find("alice", &rec), 0);
  EXPECT_EQ(rec.lr_attempts, 3u);
  EXPECT_EQ(login_lock_attempts_update("alice"), 4);
  EXPECT_EQ(root_.read_file("/var/db/login-lock/alice").size(), 128u);
  ASSERT_EQ(login_lock_find("alice", &rec), 0);
  EXPECT_EQ(rec.lr_lock_end, 1797217200 + 300);
}

// Names without a local entry keep to half the store. Past their share a new
// one gives up the oldest non-local record with no lock in force, though
// local records are older; a full store gives up non-local records before
// local ones; a non-local name never takes a local record's place, a lock in
// force is never given up, and a refusal is logged once, not per name, while
// local names still find room. Each case fills a fresh store, the local
// names holding the oldest failures.
TEST_F(LoginLockTest, NonlocalNamesKeepToHalfTheStore) {
  constexpr long long t0 = 1797217200;
  constexpr int kLocal = LOGIN_LOCK_LOCAL, kNonlocal = LOGIN_LOCK_NONLOCAL;
  struct Case {
    const char *what;
    int locals, nonlocals;
    bool nonlocals_locked;
    int new_class;
    const char *given_up;       // by the new name; NULL: it is refused (ENOSPC)
    const char *logged;         // the one line of the refusal
    const char *local_gives_up; // after a refusal, by a new local name ("": nothing)
  } cases[] = {
      {"share full", 10, 256, false, kNonlocal, "n0", nullptr, nullptr},
      {"share full of locks", 10, 256, true, kNonlocal, nullptr,
       "names without a local account hold 256 records", ""},
      {"store full, local name", 492, 20, false, kLocal, "n0", nullptr, nullptr},
      {"store full, non-local name", 492, 20, false, kNonlocal, "n0", nullptr, nullptr},
      {"store full, non-local locks", 492, 20, true, kNonlocal, nullptr,
       "the store holds 512 records", "l0"},
  };
  static_assert(LOGIN_LOCK_NONLOCAL_MAX == 256 && LOGIN_LOCK_RECORDS_MAX == 512);
  login_lock_set_period(60);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.path("/var/db/login-lock"));
    fill("l", c.locals, kLocal, t0, false);
    fill("n", c.nonlocals, kNonlocal, t0 + c.locals, c.nonlocals_locked);
    std::size_t before = records();
    ASSERT_EQ(before, static_cast<std::size_t>(c.locals + c.nonlocals));
    set_clock(t0 + 1000);
    g_log.clear();
    std::string gone;
    if (c.given_up != nullptr) {
      errno = 0;
      EXPECT_EQ(login_lock_attempts_update_class("new", c.new_class), 1) << std::strerror(errno);
      gone = c.given_up;
    } else {
      for (int i = 0; i < 3; i++) {
        errno = 0;
        EXPECT_EQ(login_lock_attempts_update_class(numbered("new", i).c_str(), c.new_class), -1);
        EXPECT_EQ(errno, ENOSPC);
      }
      EXPECT_EQ(records(), before);
      ASSERT_EQ(g_log.size(), 1u);
      EXPECT_NE(g_log[0].find(c.logged), std::string::npos) << g_log[0];
      // Names with a record go on being counted; a local name finds room.
      EXPECT_EQ(login_lock_attempts_update_class("n7", kNonlocal), 2);
      EXPECT_EQ(login_lock_attempts_update_class("new", kLocal), 1);
      gone = c.local_gives_up;
    }
    EXPECT_EQ(records(), before + gone.empty());
    EXPECT_TRUE(gone.empty() || !on_file(gone)) << gone;
    EXPECT_EQ(on_file("l0"), gone != "l0");
    EXPECT_TRUE(on_file("l1") && on_file("n1")); // only the oldest goes
    EXPECT_EQ(g_log.size(), c.given_up != nullptr ? 0u : 1u);
  }
}

// The class lives in the record's once reserved word: records written before
// classes existed (0 there) count as local, 1 is non-local, anything else is
// corrupt. A count without a class keeps the record's class.
TEST_F(LoginLockTest, ClassIsKeptInTheRecordAndOlderRecordsAreLocal) {
  constexpr long long t0 = 1797217200;
  struct V2 {
    uint32_t magic;
    uint16_t version, user_len;
    uint32_t attempts, cls;
    int64_t lock_start, lock_end, last_failure;
    char user[84];
    uint32_t check;
  };
  static_assert(sizeof(V2) == 128);
  auto write_record = [&](const char *user, uint32_t cls) {
    V2 r{};
    r.magic = 0x4b4c4c4f;
    r.version = 2;
    r.user_len = static_cast<uint16_t>(std::strlen(user));
    r.attempts = 1;
    r.cls = cls;
    r.last_failure = t0 - 10; // older than every other record
    std::memcpy(r.user, user, r.user_len);
    r.check = tavix::base::fnv1a(&r, offsetof(V2, check));
    root_.write_file(std::string("/var/db/login-lock/") + user,
                     std::string(reinterpret_cast<char *>(&r), sizeof r));
  };
  auto class_word = [&](const char *user) {
    std::string f = root_.read_file(std::string("/var/db/login-lock/") + user);
    uint32_t cls = ~0u;
    if (f.size() == sizeof(V2))
      std::memcpy(&cls, f.data() + offsetof(V2, cls), sizeof cls);
    return cls;
  };
  struct Case {
    uint32_t cls;
    int find;      // login_lock_find's result
    bool given_up; // by a new non-local name past the share
  } cases[] = {{0, 1, false}, {1, 1, true}, {2, -1, false}};
  login_lock_set_period(60);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cls);
    std::filesystem::remove_all(root_.path("/var/db/login-lock"));
    write_record("old", c.cls);
    EXPECT_EQ(login_lock_find("old", nullptr), c.find);
    fill("n", LOGIN_LOCK_NONLOCAL_MAX - (c.cls == 1), LOGIN_LOCK_NONLOCAL, t0, false);
    set_clock(t0 + 1000);
    ASSERT_EQ(login_lock_attempts_update_class("new", LOGIN_LOCK_NONLOCAL), 1);
    EXPECT_EQ(on_file("old"), !c.given_up);
    EXPECT_EQ(on_file("n0"), c.given_up);
  }

  EXPECT_EQ(login_lock_attempts_update_class("x", LOGIN_LOCK_NONLOCAL), 1);
  EXPECT_EQ(class_word("x"), 1u);
  EXPECT_EQ(login_lock_attempts_update("x"), 2);
  EXPECT_EQ(login_lock_add(5, "x"), 0);
  EXPECT_EQ(login_lock_attempts_clear("x"), 0);
  EXPECT_EQ(class_word("x"), 1u);
  EXPECT_EQ(login_lock_attempts_update_class("x", LOGIN_LOCK_LOCAL), 1);
  EXPECT_EQ(class_word("x"), 0u);
  EXPECT_EQ(login_lock_attempts_update("y"), 1);
  EXPECT_EQ(class_word("y"), 0u);
  for (int bad : {-1, 2}) {
    errno = 0;
    EXPECT_EQ(login_lock_attempts_update_class("x", bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}
