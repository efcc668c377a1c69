// The readers' area in the shared-memory directory, which every local user
// may write to: whatever another user puts at an area's name leaves the
// database writable and never hides a reader from a writer, and the areas of
// files replaced by rename go even when their last reader was killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbm.h"
#include "test_util.h"

namespace {

using tavix::storage_test::DbDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string area_name(dev_t dev, ino_t ino) {
  char name[128];
  snprintf(name, sizeof name, "/dev/shm/tavix-dbm-%llx-%llx", static_cast<unsigned long long>(dev),
           static_cast<unsigned long long>(ino));
  return name;
}

std::string area_of(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? area_name(st.st_dev, st.st_ino) : "";
}

dbm_t open_as(const std::string &p, bool writable) {
  int flags = writable ? 0x0C : 0x8C;
  return dbm_open(p.c_str(), nullptr, 64, 0, &flags);
}

enum class Squat { Directory, Socket, Fifo, File };

// As user nobody, in a child process, puts an object of the kind at name.
bool squat_as_nobody(Squat kind, const std::string &name) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNogroup) != 0 || setuid(kNobody) != 0)
      _exit(10);
    switch (kind) {
    case Squat::Directory:
      _exit(mkdir(name.c_str(), 0777) == 0 ? 0 : 1);
    case Squat::Socket: {
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", name.c_str());
      _exit(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : 1);
    }
    case Squat::Fifo:
      _exit(mkfifo(name.c_str(), 0600) == 0 ? 0 : 1);
    case Squat::File: {
      // An area's size, readable and writable by its owner only.
      int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      _exit(fd >= 0 && ftruncate(fd, 4096) == 0 ? 0 : 1);
    }
    }
    _exit(2);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class Area : public DbDir {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to act as another user";
    DbDir::SetUp();
  }
  void TearDown() override {
    for (const std::string &name : squats_)
      remove_squat(name);
    DbDir::TearDown();
  }
  // Puts another user's object at name, removed at the latest by TearDown
  // (a freed inode number may go to the next test's file). What is at the
  // name before is an area left by a file of that inode number that is
  // gone (a process of another test killed while it held it): the file
  // whose number it is now has not been opened since it was made and closed.
  bool squat(Squat kind, const std::string &name) {
    remove_squat(name);
    squats_.push_back(name);
    return squat_as_nobody(kind, name);
  }
  static void remove_squat(const std::string &name) {
    if (rmdir(name.c_str()) != 0)
      unlink(name.c_str());
  }
  // Makes a database file of this test (closed, synced) and returns its path.
  std::string make_db(const char *name) {
    dbm_t db = create(name, 64, 0x10000);
    EXPECT_NE(db, nullptr) << dbm_last_error();
    if (db != nullptr) {
      EXPECT_EQ(dbm_sync(db), 0);
      EXPECT_EQ(dbm_close(db), 0);
    }
    return path(name);
  }
  std::vector<std::string> squats_;
};

// A writable open, an allocation under the writer's lock and a read-only
// open of the file, in this process; 0 when all of them work.
int write_and_read(const std::string &p) {
  dbm_t w = open_as(p, true);
  if (w == nullptr)
    return 1;
  int rc = 0;
  if (dbm_lock(w) != 0)
    rc = 2;
  else if (dbm_malloc(w, 100) == nullptr || dbm_unlock(w) != 0)
    rc = 3;
  dbm_t r = open_as(p, false);
  if (rc == 0 && (r == nullptr || dbm_lock(r) != 0 || dbm_unlock(r) != 0))
    rc = 4;
  if (r != nullptr)
    dbm_close(r);
  dbm_close(w);
  return rc;
}

TEST_F(Area, AnotherUsersObjectAtTheAreaNameLeavesTheFileWritable) {
  const struct {
    const char *name;
    Squat kind;
  } cases[] = {
      {"a directory", Squat::Directory},
      {"a bound unix socket", Squat::Socket},
      {"a FIFO", Squat::Fifo},
      {"a file of an area's size", Squat::File},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "squat" + std::to_string(n++) + ".db";
    std::string p = make_db(file.c_str());
    std::string area = area_of(p);
    ASSERT_TRUE(squat(c.kind, area)) << area;
    EXPECT_EQ(write_and_read(p), 0) << dbm_last_error();
    // And in a process of its own, as a tool writing the file would.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      _exit(write_and_read(p));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The object is left where it was: nothing of ours removes another
    // user's object.
    struct stat st;
    EXPECT_EQ(lstat(area.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    remove_squat(area);
  }
}

// The writer opened while the name was taken; the object goes and a reader
// of another process then makes the real area and takes the shared lock.
// The writer's next exclusive lock must wait for that reader to leave.
TEST_F(Area, AWriterThatFoundNoAreaWaitsForAReaderThatMadeOneLater) {
  std::string p = make_db("late.db");
  std::string area = area_of(p);
  ASSERT_TRUE(squat(Squat::Directory, area));
  dbm_t w = open_as(p, true);
  ASSERT_NE(w, nullptr) << dbm_last_error();
  remove_squat(area);
  int locked[2], leaving[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(leaving), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    dbm_t r = open_as(p, false);
    if (r == nullptr || dbm_lock(r) != 0)
      _exit(1);
    char b = 'l';
    if (write(locked[1], &b, 1) != 1)
      _exit(2);
    usleep(300000); // long enough for a writer that does not wait to get in
    // Said before the lock goes: a writer that got in first finds nothing.
    if (write(leaving[1], &b, 1) != 1)
      _exit(3);
    _exit(dbm_unlock(r) == 0 && dbm_close(r) == 0 ? 0 : 4);
  }
  close(locked[1]);
  close(leaving[1]);
  char b;
  ASSERT_EQ(read(locked[0], &b, 1), 1);
  EXPECT_EQ(access(area.c_str(), F_OK), 0) << "the reader made no area";
  ASSERT_EQ(dbm_lock(w), 0);
  pollfd pf = {leaving[0], POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 1) << "the writer got the lock while the reader held it";
  ASSERT_EQ(dbm_unlock(w), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dbm_close(w), 0);
  close(locked[0]);
  close(leaving[0]);
}

// Makes a file at the temporary name an area is made under, modified
// age_s seconds ago.
bool make_temp_name(const std::string &name, int age_s) {
  int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0)
    return false;
  timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= age_s;
  t[1] = t[0];
  bool ok = ftruncate(fd, 4096) == 0 && futimens(fd, t) == 0;
  close(fd);
  return ok;
}

// Each file is replaced by rename, as a commit does; freed inode numbers go
// to other files, as they do on a device; each file's reader is killed while
// it holds the file, so no close removes its area. The areas of the test's
// files must not pile up; nor must the temporary names of makers that died
// before linking theirs, while a maker's recent one stays.
TEST_F(Area, AreasOfReplacedFilesWhoseReadersWereKilledDoNotPileUp) {
  constexpr int kRounds = 60;
  constexpr size_t kMaxLeft = 5;
  std::set<std::string> areas; // of every file this test made
  std::string p = path("cfg.db");
  std::string dead_maker = area_of(make_db("first.db")) + ".dEaD01";
  std::string live_maker = area_of(path("first.db")) + ".LiVe01";
  ASSERT_TRUE(make_temp_name(dead_maker, 3600));
  ASSERT_TRUE(make_temp_name(live_maker, 0));
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    std::string next = make_db("next.db");
    ASSERT_EQ(rename(next.c_str(), p.c_str()), 0);
    // The inode number the replaced file freed goes to another file.
    std::string filler = path(("filler" + std::to_string(i)).c_str());
    int ffd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(ffd, 0);
    close(ffd);
    areas.insert(area_of(p));
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      dbm_t r = open_as(p, false);
      char b = 'h';
      if (r == nullptr || dbm_lock(r) != 0 || write(held[1], &b, 1) != 1)
        _exit(1);
      pause();
      _exit(0);
    }
    close(held[1]);
    char b;
    EXPECT_EQ(read(held[0], &b, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(held[0]);
  }
  size_t left = 0;
  for (const std::string &a : areas)
    left += access(a.c_str(), F_OK) == 0;
  EXPECT_LE(left, kMaxLeft) << "of " << areas.size() << " areas";
  EXPECT_NE(access(dead_maker.c_str(), F_OK), 0) << dead_maker;
  EXPECT_EQ(access(live_maker.c_str(), F_OK), 0) << live_maker;
  for (const std::string &a : areas)
    unlink(a.c_str());
  unlink(dead_maker.c_str());
  unlink(live_maker.c_str());
}

} // namespace
