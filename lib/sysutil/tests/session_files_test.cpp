// Session files found up the parent chain, adopted by their owner, and removed
// at the owner's exit. Each case that depends on exit runs in forked children.
#include "session_files.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavix::testing::RootedTest;

bool file_exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Runs fn in a forked child and returns its exit status. With run_atexit the
// child ends through exit() so its exit handlers run (a session owner); else
// through _exit(), as a program started with exec would not inherit them.
template <typename Fn> int in_child(Fn fn, bool run_atexit = false, pid_t *child = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    int r = fn();
    if (run_atexit)
      std::exit(r);
    _exit(r);
  }
  if (child != nullptr)
    *child = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class SessionFiles : public RootedTest {};

TEST_F(SessionFiles, ChildFindsItsParentsFileAndLeavesIt) {
  pid_t owner = 0;
  EXPECT_EQ(in_child(
                [&] {
                  // The owner names its file, creates it, and a grandchild finds it.
                  std::string made = create_perm_file();
                  if (made != root_.path("/var/run/" + std::to_string(getpid()) + ".perm"))
                    return 1;
                  std::ofstream(made) << "perm";
                  int r = in_child([&] { return std::string(get_perm_file(0)) == made ? 0 : 2; });
                  if (r != 0)
                    return r;
                  return file_exists(made) ? 0 : 3; // the grandchild's exit kept it
                },
                true, &owner),
            0);
  // The owner's own exit removed it.
  EXPECT_FALSE(file_exists(root_.path("/var/run/" + std::to_string(owner) + ".perm")));
}

TEST_F(SessionFiles, OwnerAdoptsItsExistingFileWhichGoesAtExit) {
  pid_t owner = 0;
  int status = in_child(
      [&] {
        std::string mine = root_.path("/var/run/" + std::to_string(getpid()) + ".env");
        std::ofstream(mine) << "env";
        return std::string(get_env_file(0)) == mine ? 0 : 1;
      },
      true, &owner);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(file_exists(root_.path("/var/run/" + std::to_string(owner) + ".env")));
}

TEST_F(SessionFiles, EveryFileNamedForAnotherPidGoesAtExit) {
  // An owner that names files for several pids leaves none of them behind.
  struct Case {
    const char *kind;
    char *(*create)(pid_t);
  } cases[] = {
      {"perm", create_perm_file_pid},
      {"env", create_env_file_pid},
      {"class", rad_class_file_pname},
  };
  root_.mkdirs("/var/run");
  root_.mkdirs("/tmp");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    std::string first, second;
    EXPECT_EQ(in_child(
                  [&] {
                    for (pid_t pid : {4001, 4002, 4001}) {
                      std::string made = c.create(pid);
                      std::ofstream(made) << "data";
                      (pid == 4001 ? first : second) = made;
                    }
                    return file_exists(first) && file_exists(second) ? 0 : 1;
                  },
                  true),
              0);
    std::string dir = std::string(c.kind) == "class" ? "/tmp/" : "/var/run/";
    EXPECT_FALSE(file_exists(root_.path(dir + "4001." + c.kind)));
    EXPECT_FALSE(file_exists(root_.path(dir + "4002." + c.kind)));
  }
}

TEST_F(SessionFiles, NothingUpTheChainGivesEmpty) {
  EXPECT_STREQ(get_env_file(0), "");
  EXPECT_STREQ(get_class_file_pname(0), "");
  EXPECT_STREQ(get_file(0, 7), "");
}

TEST_F(SessionFiles, AWalkPastARememberedPidThatIsNotOursGoesOnUpTheChain) {
  // The file sits at the test program's parent, so every walk below passes
  // the pid the helpers remembered before it gets there. A walk that
  // returns to a pid it met does not end: the alarm then kills the child.
  pid_t top = getppid();
  if (top < 2)
    GTEST_SKIP() << "the test program has no parent to walk to";
  const std::string want = root_.path("/tmp/" + std::to_string(top) + ".class");
  std::ofstream(want) << "class";
  auto walk_finds_it = [&] {
    alarm(10);
    return std::string(get_class_file_pname(0)) == want ? 0 : 1;
  };
  struct Case {
    const char *how;
    int (*run)(const std::function<int()> &walk);
  } cases[] = {
      // A child looks up its own files, then forks a child that walks.
      {"remembered by the parent of the walker",
       [](const std::function<int()> &walk) {
         get_env_file(0);
         return in_child(walk);
       }},
      // A by-pid deletion names the process above the walker.
      {"remembered by a deletion for another pid",
       [](const std::function<int()> &walk) {
         delete_perm_file_by_pid(getppid());
         return walk();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(in_child([&] { return c.run(walk_finds_it); }), 0);
  }
}

TEST_F(SessionFiles, ClassFileMustBeARegularFileOfRootOrTheCaller) {
  std::string mine = root_.path("/tmp/" + std::to_string(getpid()) + ".class");
  EXPECT_EQ(in_child([&] {
              // A symbolic link planted at the parent's name is not a class file.
              symlink("/etc/passwd", mine.c_str());
              return std::string(get_class_file_pname(0)).empty() ? 0 : 1;
            }),
            0);
  unlink(mine.c_str());
  std::ofstream(mine) << "class";
  EXPECT_EQ(in_child([&] { return std::string(get_class_file_pname(0)) == mine ? 0 : 1; }), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(in_child([&] { return std::string(get_class_file_pname(0)).empty() ? 0 : 1; }), 0);
  }
}

TEST_F(SessionFiles, ClassFileIsReadThroughTheDescriptorChecked) {
  std::string mine = root_.path("/tmp/" + std::to_string(getpid()) + ".class");
  root_.mkdirs("/tmp");
  EXPECT_EQ(in_child([&] { return open_class_file(0) == -1 && errno == ENOENT ? 0 : 1; }), 0);
  std::ofstream(mine) << "class-data";
  EXPECT_EQ(in_child([&] {
              int fd = open_class_file(0);
              char buf[32] = {};
              bool ok = fd >= 0 && read(fd, buf, sizeof buf - 1) == 10 &&
                        std::string(buf) == "class-data" &&
                        std::string(get_class_file_pname(0)) == mine;
              if (fd >= 0)
                close(fd);
              return ok ? 0 : 1;
            }),
            0);
  unlink(mine.c_str());
  std::ofstream(mine + ".real") << "x";
  ASSERT_EQ(symlink((mine + ".real").c_str(), mine.c_str()), 0);
  EXPECT_EQ(in_child([&] { return open_class_file(0) == -1 ? 0 : 1; }), 0);
}

TEST_F(SessionFiles, DeletionsByKindAndPid) {
  EXPECT_EQ(in_child([&] {
              std::string perm = create_perm_file();
              std::ofstream(perm) << "x";
              if (delete_file(3) != -1 || !file_exists(perm))
                return 1;
              delete_env_file_by_pid(4242);
              if (std::string(create_perm_file()) != perm)
                return 2;
              if (delete_file(0) != 0 || file_exists(perm))
                return 3;
              return 0;
            }),
            0);
}

TEST_F(SessionFiles, WritersFormat) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  EXPECT_GT(write_to_perm_file(f, "%s=\"%s\"\n", "allow-commands", R"(show "all" "x")"), 0);
  EXPECT_GT(write_to_env_file(f, "%s=%s\n", "TERM", "vt100"), 0);
  fclose(f);
  EXPECT_EQ(std::string(buf, len), "allow-commands=\"show all x\"\nTERM=vt100\n");
  free(buf);
}

TEST(SessionPpid, ParentOfAChildAndOfNothing) {
  pid_t me = getpid();
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(get_ppid(child), me);
  EXPECT_EQ(get_ppid(me), getppid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(get_ppid(child), 0);
}

} // namespace
