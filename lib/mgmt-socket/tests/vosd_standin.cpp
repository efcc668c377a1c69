// A stand-in for the management daemon, started by mgmt_sock_vosd in the
// tests. On its standard input and output (the socket pair) it answers:
//   args   its arguments, one line, separated by blanks
//   fds    the descriptors it has open from 3 up, or "none"
//   exit   exits with status 0 (so does end of input)
// With "-L pidfile" it instead holds the pid file of a running instance, says
// "ready" and waits for SIGTERM.
#include "pidfile.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "-L") == 0) {
    int fd = pid_lock(argv[2]);
    if (fd < 0 || pid_update(fd) != 0)
      return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string cmd(line);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
      cmd.pop_back();
    if (cmd == "args") {
      std::string all;
      for (int i = 0; i < argc; ++i) {
        if (i > 0)
          all += ' ';
        all += argv[i];
      }
      std::printf("%s\n", all.c_str());
    } else if (cmd == "fds") {
      std::string list;
      if (DIR *d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (struct dirent *e = readdir(d)) {
          int fd = std::atoi(e->d_name);
          if (e->d_name[0] != '.' && fd >= 3 && fd != self) {
            if (!list.empty())
              list += ' ';
            list += e->d_name;
          }
        }
        closedir(d);
      }
      std::printf("%s\n", list.empty() ? "none" : list.c_str());
    } else if (cmd == "exit") {
      return 0;
    }
    std::fflush(stdout);
  }
  return 0;
}
