// Test helper: runs a program (no shell) and collects what it writes, for the
// black-box tests that hand output to xmllint and Python.
#ifndef TAVIX_LIB_OUTPUT_TESTS_RUN_PROCESS_H
#define TAVIX_LIB_OUTPUT_TESTS_RUN_PROCESS_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace tavix::vyo_test {

struct Result {
  int status = -1; // exit status, 128 + signal, or -1 when it did not start
  std::string out;
};

// Runs args[0] found on PATH; out collects its standard output, and its
// standard error too when with_stderr is set.
inline Result run(const std::vector<std::string> &args, bool with_stderr = false) {
  Result r;
  int fds[2];
  if (pipe(fds) != 0)
    return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (with_stderr)
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    r.out.append(buf, size_t(n));
  close(fds[0]);
  int st;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

} // namespace tavix::vyo_test

#endif
