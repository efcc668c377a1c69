// Black-box test of toyd: started as its own process under a private system
// root, driven over its socket and with signals, checked through its exit
// status, its echo and the events it logged to the capture file.
#include "log_capture.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using tavix::testing::LogCapture;
using tavix::testing::LogRecord;

class ToydTest : public tavix::testing::RootedTest {
protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start(std::vector<std::string> args) {
    capture_ = root_.path("/var/log/toyd.events");
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TAVIX_LOG_CAPTURE=", 18) != 0)
        env.emplace_back(*e);
    env.push_back("TAVIX_LOG_CAPTURE=" + capture_);
    args.insert(args.begin(), TOYD_PATH);
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, TOYD_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  // Waits until an event with the tag has been logged (or 10 s have passed).
  bool wait_event(std::string_view tag) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      for (auto &r : LogCapture::read_file(capture_))
        if (r.tag == tag)
          return true;
    return false;
  }

  int connect_daemon() {
    std::string path = root_.path("/var/run/toyd.sock");
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un sa {};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return fd;
      close(fd);
    }
    return -1;
  }

  // Waits for the daemon to end; returns its wait status, or -1 on time-out.
  int wait_exit() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
    }
    return -1;
  }

  pid_t pid_ = -1;
  std::string capture_;
};

TEST_F(ToydTest, ServesTimerSignalsAndStopsOnSigterm) {
  start({"-t", "150"});
  int fd = connect_daemon();
  ASSERT_GE(fd, 0) << "toyd never listened";
  // Two lines in one write, the second split across writes: both echoed in order.
  ASSERT_EQ(write(fd, "hello\nwor", 9), 9);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(write(fd, "ld\r\n", 4), 4);
  std::string got;
  char buf[64];
  while (got.size() < 12) {
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello\nworld\n");
  close(fd);

  ASSERT_TRUE(wait_event("TOY_TIMER"));
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(wait_event("TOY_SIGHUP"));
  // The daemon survives SIGHUP and still serves.
  fd = connect_daemon();
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int st = wait_exit();
  ASSERT_NE(st, -1) << "toyd did not stop on SIGTERM";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::vector<std::string> tags;
  bool echoed_hello = false;
  for (auto &r : LogCapture::read_file(capture_)) {
    ASSERT_GE(r.priority, 0) << "malformed capture line: " << r.message;
    if (!r.tag.empty()) {
      EXPECT_EQ(r.message.rfind(r.tag + ": ", 0), 0u) << r.message;
      tags.push_back(r.tag);
    }
    if (r.tag == "TOY_REQUEST" && r.message.find("'hello'") != std::string::npos)
      echoed_hello = true;
  }
  EXPECT_TRUE(echoed_hello);
  for (const char *t : {"TOY_STARTED", "TOY_PEER_ACCEPTED", "TOY_REQUEST", "TOY_TIMER",
                        "TOY_SIGHUP", "TOY_SIGTERM", "TOY_EXITED"}) {
    EXPECT_NE(std::find(tags.begin(), tags.end(), t), tags.end()) << t;
  }
  EXPECT_NE(root_.read_file("/var/log/toyd").find("on_sighup: handled in the loop"),
            std::string::npos);
}

TEST_F(ToydTest, BadOptionFailsClearly) {
  start({"-t", "soon"});
  int st = wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

} // namespace
