// Helpers of the management-socket tests: a client connection with a bounded
// wait, reply readers, and a test daemon run as a separate process.
#ifndef TAVIX_LIB_MGMT_SOCKET_TESTS_MGMT_TEST_UTIL_H
#define TAVIX_LIB_MGMT_SOCKET_TESTS_MGMT_TEST_UTIL_H

#include "mgmt_sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavix::moxet_test {

// A line without its CR LF.
inline std::string chomp(const char *line) {
  std::string s(line);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
    s.pop_back();
  return s;
}

// Every wait of a test client is limited, so a fault fails a test instead of
// hanging it.
inline void limit_waits(mgmt_sock_t *msp, int seconds = 20) {
  msp->ms_timeout.tv_sec = seconds;
  msp->ms_timeout.tv_usec = 0;
  msp->ms_flags |= MSF_TIMEOUT;
}

// The next line, or nullopt on end of input or time-out.
inline std::optional<std::string> next_line(mgmt_sock_t *msp) {
  char *l = mgmt_sock_input(msp, 0);
  if (l == nullptr)
    return std::nullopt;
  return chomp(l);
}

// The lines of one coded reply, up to the line whose mark is a blank; a 215
// reply runs on to the "." line.
inline std::vector<std::string> read_reply(mgmt_sock_t *msp) {
  std::vector<std::string> out;
  bool freeform = false;
  while (auto l = next_line(msp)) {
    out.push_back(*l);
    if (freeform) {
      if (*l == ".")
        break;
      continue;
    }
    if (l->size() >= 4 && l->compare(0, 4, "215 ") == 0) {
      freeform = true;
      continue;
    }
    if (l->size() < 4 || (*l)[3] != '-')
      break;
  }
  return out;
}

inline void send_text(mgmt_sock_t *msp, const std::string &text) {
  ASSERT_EQ(mgmt_sock_write(msp, text.data(), text.size(), 0), static_cast<int>(text.size()));
  ASSERT_EQ(fwbuf_flush(msp->ms_fwbp, 0), 0);
}

// Connects to daemon name, retrying while the daemon starts.
inline mgmt_sock_t *connect_daemon(const char *name) {
  for (int i = 0; i < 1000; ++i) {
    if (mgmt_sock_t *msp = mgmt_sock_connect(name)) {
      limit_waits(msp);
      return msp;
    }
    usleep(10000);
  }
  return nullptr;
}

// A program run as a child process until the object goes.
class Child {
public:
  Child() = default;
  explicit Child(const std::vector<std::string> &args) { start(args); }
  ~Child() { stop(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  void start(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // SIGTERM and reap; the exit status (or 128 + signal).
  int stop() {
    if (pid_ <= 0)
      return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

} // namespace tavix::moxet_test

#endif
