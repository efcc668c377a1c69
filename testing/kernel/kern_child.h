// Fork-per-boot helper for tests of kernel modules: a module booted in the
// shim cannot be unloaded, and its globals (the platform table, the sysctl
// tree, the module's own records) keep what one boot wrote, so each test
// boots in a child process of its own and reports back through a pipe.
#ifndef TAVIX_TESTING_KERNEL_KERN_CHILD_H
#define TAVIX_TESTING_KERNEL_KERN_CHILD_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <kern/shim.h>

namespace tavix::kernel_testing {

// What the child wrote and how it ended: exit status 0 when fn returned,
// 3 when the kernel panicked (out then holds "PANIC: <message>\n" and the
// console), 4 when the pipe failed.
struct Child {
  int status;
  std::string out;
};

inline int &child_pipe_fd() {
  static int fd = -1;
  return fd;
}

inline void child_panic(const char *msg) {
  std::string s = std::string("PANIC: ") + msg + "\n" + kern_console_text();
  if (write(child_pipe_fd(), s.data(), s.size()) < 0) {
  }
  _exit(3);
}

// Runs fn in a child process and returns what it produced.
inline Child in_child(const std::function<std::string()> &fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child_pipe_fd() = fds[1];
    kern_set_panic_hook(child_panic);
    std::string s = fn();
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fds[1], s.data() + off, s.size() - off);
      if (n <= 0) {
        _exit(4);
      }
      off += (size_t)n;
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    out.append(buf, (size_t)n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, out};
}

} // namespace tavix::kernel_testing

#endif
