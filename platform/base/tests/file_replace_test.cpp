// Whole-file replace: the new content lands under the name only through the
// rename, the directory is synced after it, and every failure leaves the old
// file whole and no "+" file behind. The fsync seam records which descriptors
// are synced and in what order, and makes a chosen sync fail.
#include "tavix/base/file_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tavix/base/write_all.h"
#include "temp_root.h"

namespace {

using tavix::base::FileReplace;

// One fsync seen by the seam: the inode synced, whether it was a directory,
// and what the target name held at that moment.
struct Sync {
  ino_t ino;
  bool dir;
  std::string target_then;
};

std::vector<Sync> g_syncs;
std::string g_target;
int g_fail_at = -1; // index of the sync to fail with EIO; -1: none

std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "<absent>";
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int recording_fsync(int fd) {
  struct stat st {};
  fstat(fd, &st);
  int index = static_cast<int>(g_syncs.size());
  g_syncs.push_back({st.st_ino, S_ISDIR(st.st_mode), read_file(g_target)});
  if (index == g_fail_at) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

class FileReplaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = root_.dir() + "/d";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    path_ = dir_ + "/f";
    g_target = path_;
    g_syncs.clear();
    g_fail_at = -1;
    tavix::base::fsync_fn = recording_fsync;
  }
  void TearDown() override { tavix::base::fsync_fn = ::fsync; }

  void put(const std::string &text) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tavix::base::write_all(fd, text.data(), text.size()));
    close(fd);
  }
  ino_t ino(const std::string &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
  }
  bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

  tavix::testing::TempRoot root_;
  std::string dir_, path_;
};

TEST_F(FileReplaceTest, NewContentThenRenameThenDirectorySync) {
  put("old");
  {
    FileReplace r(path_, 0600);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.tmp(), path_ + "+");
    ASSERT_TRUE(tavix::base::write_all(r.fd(), "new", 3));
    ino_t tmp_ino = ino(r.tmp());
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(ino(path_), tmp_ino);
  }
  EXPECT_EQ(read_file(path_), "new");
  EXPECT_FALSE(exists(path_ + "+"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file's data first, under its own name only; then, after the rename,
  // the directory that holds the name.
  ASSERT_EQ(g_syncs.size(), 2u);
  EXPECT_FALSE(g_syncs[0].dir);
  EXPECT_EQ(g_syncs[0].target_then, "old");
  EXPECT_TRUE(g_syncs[1].dir);
  EXPECT_EQ(g_syncs[1].ino, ino(dir_));
  EXPECT_EQ(g_syncs[1].target_then, "new");
}

// A caller that syncs before committing (to tell a failed write from a
// failed rename) pays for one data sync, not two.
TEST_F(FileReplaceTest, AnEarlySyncIsTheOnlyDataSync) {
  put("old");
  FileReplace r(path_, 0600);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(tavix::base::write_all(r.fd(), "new", 3));
  ASSERT_TRUE(r.sync());
  ASSERT_TRUE(r.commit());
  EXPECT_EQ(read_file(path_), "new");
  ASSERT_EQ(g_syncs.size(), 2u);
  EXPECT_FALSE(g_syncs[0].dir);
  EXPECT_TRUE(g_syncs[1].dir);
}

TEST_F(FileReplaceTest, EveryFailureLeavesTheOldFileWhole) {
  struct Case {
    const char *name;
    int fail_sync;     // index of the failing sync, or -1
    bool give_up;      // the caller stops before commit (its write failed)
    bool block_rename; // the target name is a non-empty directory
  } cases[] = {
      {"caller gives up after a partial write", -1, true, false},
      {"data sync fails", 0, false, false},
      {"rename fails", -1, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.block_rename ? dir_ + "/sub" : path_;
    if (c.block_rename) {
      ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
      int fd = open((target + "/keep").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    } else {
      put("old");
    }
    g_syncs.clear();
    g_fail_at = c.fail_sync;
    {
      FileReplace r(target);
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(tavix::base::write_all(r.fd(), "partial", 7));
      if (!c.give_up) {
        errno = 0;
        EXPECT_FALSE(r.commit());
        EXPECT_NE(errno, 0);
      }
    }
    g_fail_at = -1;
    if (c.block_rename)
      EXPECT_TRUE(exists(target + "/keep"));
    else
      EXPECT_EQ(read_file(path_), "old");
    EXPECT_FALSE(exists(target + "+"));
    for (const Sync &s : g_syncs)
      EXPECT_FALSE(s.dir) << "a directory synced for a replace that did not happen";
  }
}

TEST_F(FileReplaceTest, LinkAtThePlusNameIsReplacedNotFollowed) {
  std::string victim = root_.dir() + "/victim";
  int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tavix::base::write_all(fd, "keep", 4));
  close(fd);
  ASSERT_EQ(symlink(victim.c_str(), (path_ + "+").c_str()), 0);
  FileReplace r(path_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(tavix::base::write_all(r.fd(), "new", 3));
  ASSERT_TRUE(r.commit());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(path_), "new");
}

TEST_F(FileReplaceTest, OpenFailureAndCommitOnce) {
  FileReplace missing(dir_ + "/no/such/f");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(missing.commit());

  FileReplace r(path_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.commit());
  EXPECT_FALSE(r.commit());
  EXPECT_EQ(read_file(path_), "");
}

TEST_F(FileReplaceTest, LowLevelStepsNameTheRightDirectory) {
  // replace_commit: a caller-named temporary file, and the directory synced.
  std::string tmp = dir_ + "/.tmp-1";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tavix::base::write_all(fd, "v", 1));
  ASSERT_EQ(tavix::base::replace_commit(fd, tmp.c_str(), path_.c_str()), 0);
  EXPECT_EQ(read_file(path_), "v");
  ASSERT_EQ(g_syncs.size(), 2u);
  EXPECT_TRUE(g_syncs[1].dir);
  EXPECT_EQ(g_syncs[1].ino, ino(dir_));

  // A failed rename removes the temporary file and closes the descriptor.
  fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tavix::base::replace_commit(fd, tmp.c_str(), (dir_ + "/no/f").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  struct Case {
    std::string path;
    std::string dir;
  } cases[] = {{path_, dir_}, {"/x", "/"}, {"x", "."}, {dir_ + "/", dir_}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    g_syncs.clear();
    ASSERT_EQ(tavix::base::sync_parent_dir(c.path.c_str()), 0);
    ASSERT_EQ(g_syncs.size(), 1u);
    EXPECT_TRUE(g_syncs[0].dir);
    EXPECT_EQ(g_syncs[0].ino, ino(c.dir));
  }
  EXPECT_EQ(tavix::base::sync_parent_dir((dir_ + "/no/f").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
