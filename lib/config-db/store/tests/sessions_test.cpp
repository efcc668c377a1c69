// Edit sessions: 32 slots, reclaiming dead ones for the 33rd login, the
// process stack of current sessions, the exclusive locker.
#include <sys/wait.h>
#include <unistd.h>

#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

class Sessions : public StoreTest {};

pid_t dead_pid() {
  pid_t p = fork();
  if (p == 0)
    _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

TEST_F(Sessions, TheThirtyThirdLoginReclaimsADeadSession) {
  ASSERT_NE(open_db(), nullptr);
  pid_t dead = dead_pid();
  int id = -1;
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(db_login(db_, "op", i == 17 ? dead : getpid(), &id), 0);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(db_user_info_count(db_, 1), 32);
  ASSERT_EQ(db_login(db_, "late", getpid(), &id), 0);
  EXPECT_EQ(id, 17); // the dead process's slot
  // A full table of live sessions refuses the next login.
  EXPECT_EQ(db_login(db_, "none", getpid(), &id), 1);
  // Logging out the current session falls back to the one below it.
  EXPECT_EQ(db_user_info_ref_uid, 17);
  EXPECT_EQ(db_logout(db_, 32), 0);
  EXPECT_EQ(db_user_info(db_, 17), nullptr);
  EXPECT_NE(db_user_info_ref_uid, 17);
  db_user_info_clear_all(db_);
  EXPECT_EQ(db_user_info_count(db_, 1), 0);
}

TEST_F(Sessions, ProcessesOfOtherUsersAreNotDead) {
  ASSERT_NE(open_db(), nullptr);
  int id = -1;
  // pid 1 answers kill(pid, 0) with EPERM for an unprivileged test, or 0 for
  // root: either way it is alive and keeps its session.
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(db_login(db_, "op", 1, &id), 0);
  EXPECT_EQ(db_login(db_, "late", getpid(), &id), 1);
  db_user_info_clear_all(db_);
}

TEST_F(Sessions, ExclusiveLocker) {
  ASSERT_NE(open_db(), nullptr);
  int id = -1;
  struct db_user_session *s = db_user_info_create(db_, "op", getpid(), &id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(db_get_exlocker(db_, nullptr), nullptr);
  EXPECT_EQ(db_set_exlocker(db_, nullptr, s), 0);
  EXPECT_EQ(db_get_exlocker(db_, nullptr), s);
  EXPECT_EQ(db_set_exlocker(db_, "lsys1", s), 1); // no such logical system
  db_config_unlock(db_, nullptr);                 // the process's own session holds it
  EXPECT_EQ(db_get_exlocker(db_, nullptr), nullptr);
  EXPECT_EQ(db_user_info_drop(db_, id), 0);
  EXPECT_EQ(db_user_info_drop(db_, id), 1);
}

} // namespace
