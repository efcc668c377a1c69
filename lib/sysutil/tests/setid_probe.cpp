// Reports what the login checks decide in the process it runs as, for the
// test that installs it set-user-id root and runs it as an ordinary user:
//   secure <AT_SECURE>
//   time <evaluate_access_time for the user named by argv[1]>
//   tty <login_lock_is_secure_tty>
//   class <content of the class file open_class_file finds, or "-">
#include "login.h"
#include "session_files.h"

#include <cstdio>
#include <pwd.h>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char **argv) {
  struct passwd pw = {};
  pw.pw_name = argc > 1 ? argv[1] : const_cast<char *>("probe-user");
  std::printf("secure %lu\n", getauxval(AT_SECURE));
  std::printf("time %d\n", evaluate_access_time(&pw));
  std::printf("tty %d\n", login_lock_is_secure_tty());
  std::string content = "-";
  int fd = open_class_file(0);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
  }
  std::printf("class %s\n", content.c_str());
  std::fflush(stdout);
  // No exit handlers: the leak checker of instrumented builds cannot run in a
  // set-user-id process, and the class lookup must not remove the file.
  _exit(0);
}
