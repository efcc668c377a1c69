// Process helpers of the gatekeeper's black-box tests: run a command and
// collect its output, find a process's children, wait for a condition, and
// probe loopback ports.
#ifndef TAVIX_DAEMONS_GATEKEEPER_TESTS_DAEMON_HARNESS_H
#define TAVIX_DAEMONS_GATEKEEPER_TESTS_DAEMON_HARNESS_H

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavix::portiqd_test {

struct Result {
  int status = -1; // exit status, or -1 when the command did not exit
  std::string out;
};

// Runs a shell command line and collects its standard output.
inline Result sh(const std::string &cmd) {
  Result r;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Starts argv (with extra environment entries) as a child; returns its pid.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string &e : env)
      putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> a;
    for (const std::string &s : argv)
      a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child; returns its exit status, 128+signal, or -1 on timeout.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline bool wait_for(const std::function<bool()> &cond,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The state letter and parent of a process ('\0' when it is gone). Read with
// plain read(2): a process may vanish while its file is read.
inline char proc_state(pid_t pid, pid_t *ppid = nullptr) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return '\0';
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return '\0';
  std::string text(buf, static_cast<size_t>(n));
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 > text.size())
    return '\0';
  if (ppid != nullptr)
    *ppid = static_cast<pid_t>(std::atol(text.c_str() + close_paren + 4));
  return text[close_paren + 2];
}
inline bool alive(pid_t pid) {
  char s = proc_state(pid);
  return s != '\0' && s != 'Z' && s != 'X';
}

// Live children of parent.
inline std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    pid_t pp = 0;
    if (pid > 0 && alive(pid) && proc_state(pid, &pp) != '\0' && pp == parent)
      out.push_back(pid);
  }
  if (d != nullptr)
    closedir(d);
  return out;
}
inline pid_t child_of(pid_t parent) {
  std::vector<pid_t> c = children(parent);
  return c.empty() ? 0 : c.front();
}

// The keeper of the serving lighttpd below a web server stand-in: of the
// stand-in's children, the one that has a live child (the keeper forked
// ahead for the next start has none). 0 while there is not exactly one, as
// while the keeper of a server a reload replaced is still finishing. The
// order of pids says nothing here: pids wrap around on a machine that forks
// a lot, so the keeper forked last may hold the lowest.
inline pid_t serving_keeper(pid_t web) {
  pid_t found = 0;
  for (pid_t keeper : children(web))
    if (!children(keeper).empty()) {
      if (found != 0)
        return 0;
      found = keeper;
    }
  return found;
}

// True when a TCP connection to the loopback port is accepted.
inline bool port_open(unsigned port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  close(fd);
  return ok;
}

// The path of this program, for running it again as a helper process.
inline std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Moves this process into a network namespace of its own with loopback up
// (needs root). False when that fails.
inline bool enter_loopback_namespace() {
  return unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

} // namespace tavix::portiqd_test

#endif
