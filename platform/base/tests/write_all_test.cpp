// write_all and send_all: the whole buffer arrives in order through short
// writes and signals; a failure is reported with its errno, never as success.
#include "tavix/base/write_all.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tavix/base/unique_fd.h"

namespace {

using tavix::base::UniqueFd;

std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals++;
}

// A signal handler installed without SA_RESTART, so a blocked write returns
// early: short when some bytes went, EINTR when none did.
class InterruptingSignal {
public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
  struct sigaction old_ {};
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(WriteAll, WholeBufferThroughShortWritesAndSignals) {
  InterruptingSignal sig;
  g_signals = 0;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // A small pipe: the 1 MiB write blocks hundreds of times, and a signal at
  // each block cuts the write short.
  fcntl(wr.get(), F_SETPIPE_SZ, 4096);
  const std::string data = pattern(1 << 20);
  std::atomic<bool> ok{false}, done{false};
  std::thread writer([&] {
    ok = tavix::base::write_all(wr.get(), data.data(), data.size());
    done = true;
  });
  std::string got;
  char buf[1500];
  while (got.size() < data.size()) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = read(rd.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(done);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_TRUE(got == data) << "the bytes arrived out of order or changed";
}

TEST(WriteAll, FailureIsReportedWithErrno) {
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  errno = 0;
  EXPECT_FALSE(tavix::base::write_all(full.get(), "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_FALSE(tavix::base::write_all(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
  // Nothing to write: nothing is written, whatever the descriptor.
  EXPECT_TRUE(tavix::base::write_all(-1, "", 0));
}

TEST(SendAll, WholeBufferAndAGonePeerWithoutSigpipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  const std::string data = pattern(300000);
  std::thread sender(
      [&] { EXPECT_TRUE(tavix::base::send_all(a.get(), data.data(), data.size())); });
  std::string got;
  char buf[4096];
  while (got.size() < data.size()) {
    ssize_t n = read(b.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_TRUE(got == data);
  // The peer is gone: EPIPE, and the process is still here (no SIGPIPE).
  b.reset();
  errno = 0;
  EXPECT_FALSE(tavix::base::send_all(a.get(), "x", 1));
  EXPECT_EQ(errno, EPIPE);
}

} // namespace
