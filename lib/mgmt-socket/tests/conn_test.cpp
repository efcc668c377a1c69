// Tests of the connection object: input and output on a socket pair, waits
// (buffered input, time-outs, descriptors of 1024 and above, the unsolicited
// connection), non-blocking mode, shutdown, release order, and the rolling
// buffer slots under an in-process server.
#include "mgmt_sock.h"
#include "logging.h"
#include "mgmt_test_util.h"
#include "sw_version.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A connection on one end of a socket pair; the other end is a plain descriptor.
struct Pair {
  // The connection for sv[0], left null if socketpair fails; every test asserts or relies on it
  // being set before use.
  mgmt_sock_t *msp = nullptr;
  int peer = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      return;
    // The connection takes over sv[0]: the destructor closes only msp and the peer, and the first
    // test shows that closing the connection closes this descriptor.
    msp = mgmt_sock_fdopen(sv[0], 0);
    peer = sv[1];
  }
  // A test that closes msp itself sets it to nullptr first, so the destructor does not close it a
  // second time.
  ~Pair() {
    if (msp != nullptr)
      mgmt_sock_close(msp, 0);
    if (peer >= 0)
      close(peer);
  }
  // Writes the whole string in one call and fails the test if any part is left; ASSERT here
  // returns only from put, not from the test.
  void put(const std::string &s) const {
    ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size());
  }
  // Takes whatever is waiting, up to 64 KiB, without blocking; nothing waiting, end of stream and
  // an error all give the empty string, so callers loop until empty.
  std::string take() const {
    char buf[65536];
    ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

TEST(Connection, OpensNonBlockingAndReleasesInOrder) {
  static std::vector<std::string> order;
  order.clear();
  Pair p;
  ASSERT_NE(p.msp, nullptr);
  // Only the results are checked: 0 for a live connection and 2 for a null one.
  EXPECT_EQ(get_mgmt_interface_type(p.msp), 0);
  EXPECT_EQ(get_mgmt_interface_type(nullptr), 2);
  // fdopen leaves the connection non-blocking twice over: the MSF_NONBLOCK flag and O_NONBLOCK on
  // the descriptor must agree.
  EXPECT_TRUE(p.msp->ms_flags & MSF_NONBLOCK);
  EXPECT_FALSE(p.msp->ms_flags & MSF_OPENING);
  EXPECT_TRUE(fcntl(p.msp->ms_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 1), 1); // already so: nothing to do
  // The result is the mode before the call: 1 here because it was non-blocking, and 0 two lines
  // down because this call cleared it.
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 0), 1);
  EXPECT_FALSE(fcntl(p.msp->ms_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 1), 0);

  // Kept so the descriptor can still be checked after the connection is closed and p.msp is
  // cleared.
  int fd = p.msp->ms_fd;
  // Each hook records whether the descriptor was still open when it ran, which pins down where in
  // the release it is called.
  p.msp->ms_goodbye = [](mgmt_sock_t *m) {
    order.push_back(fcntl(m->ms_fd, F_GETFD) >= 0 ? "goodbye(open)" : "goodbye(closed)");
  };
  p.msp->ms_close_method = [](mgmt_sock_t *, void *priv) {
    order.push_back(std::string("close:") + static_cast<const char *>(priv));
  };
  p.msp->ms_private = const_cast<char *>("private");
  p.msp->ms_destroy = [](mgmt_sock_t *m) {
    order.push_back(fcntl(m->ms_fd, F_GETFD) >= 0 ? "destroy(open)" : "destroy(closed)");
  };
  mgmt_sock_close(p.msp, 0);
  p.msp = nullptr;
  // Release order: goodbye while the descriptor is open, then the close method with ms_private as
  // its argument, then destroy after the descriptor is closed.
  EXPECT_EQ(order, (std::vector<std::string>{"goodbye(open)", "close:private", "destroy(closed)"}));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // errno is cleared first so that EINVAL proves the null close set it.
  errno = 0;
  mgmt_sock_close(nullptr, 0);
  EXPECT_EQ(errno, EINVAL);
  // Null input is refused in a different way by each call: write gives -1 with EBADF, eof reports
  // 1, xml_eof reports 1 with EINVAL, and input gives nullptr.
  EXPECT_EQ(mgmt_sock_write(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(mgmt_sock_eof(nullptr), 1);
  errno = 0;
  EXPECT_EQ(mgmt_sock_xml_eof(nullptr), 1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mgmt_sock_input(nullptr, 0), nullptr);
}

TEST(Connection, PutsWritesExactlyWhatItIsGiven) {
  Pair p;
  // A null string writes nothing and returns 0, but an empty string is sent as a bare newline
  // (returns 1); "abc" goes out with no line end added.
  EXPECT_EQ(mgmt_sock_puts(p.msp, nullptr, 0), 0);
  EXPECT_EQ(p.take(), "");
  EXPECT_EQ(mgmt_sock_puts(p.msp, "", 0), 1);
  EXPECT_EQ(p.take(), "\n");
  EXPECT_EQ(mgmt_sock_puts(p.msp, "abc", 0), 3);
  EXPECT_EQ(p.take(), "abc");
  // MS_WRITE_LINE appends CRLF: "n=5" is 3 bytes plus 2 gives 5; a trailing "\n" is turned into
  // CRLF, so "lf\n" gives 4; MS_WRITE_NO_CRLF sends "raw" as is.
  EXPECT_EQ(mgmt_sock_printf(p.msp, MS_WRITE_LINE, "n=%d", 5), 5);
  EXPECT_EQ(mgmt_sock_printf(p.msp, MS_WRITE_LINE, "lf\n"), 4);
  EXPECT_EQ(mgmt_sock_printf(p.msp, MS_WRITE_NO_CRLF, "raw"), 3);
  EXPECT_EQ(p.take(), "n=5\r\nlf\r\nraw");
  struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
  // The buffers are sent in order as one stream; the result is the total, 2 + 2 = 4.
  EXPECT_EQ(mgmt_sock_writev(p.msp, iov, 2, 0), 4);
  EXPECT_EQ(p.take(), "abcd");
}

TEST(Connection, InputReadsLinesAndWaitsAcrossPartialLines) {
  Pair p;
  tavix::moxet_test::limit_waits(p.msp, 10);
  // Both CRLF and bare LF end a line; the trailing "thr" has no line end and stays in the input
  // buffer.
  p.put("one\r\ntwo\nthr");
  EXPECT_EQ(tavix::moxet_test::next_line(p.msp).value_or("?"), "one");
  // Reading "one" took all the bytes, so the next line comes from the buffer and not from the
  // socket.
  EXPECT_TRUE(p.msp->ms_flags & MSF_INPUT_READY); // "two" is still buffered
  EXPECT_EQ(tavix::moxet_test::next_line(p.msp).value_or("?"), "two");
  // The line's end arrives only after 200 ms, so the read must wait and join the buffered "thr"
  // with "ee" to give "three".
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.put("ee\n");
  });
  EXPECT_EQ(tavix::moxet_test::next_line(p.msp).value_or("?"), "three");
  late.join();
  // With nothing left in the buffer, the ready flag is cleared.
  EXPECT_FALSE(p.msp->ms_flags & MSF_INPUT_READY);
  // Closing the peer's write half gives end of stream: input returns nullptr and both eof tests
  // report it.
  shutdown(p.peer, SHUT_WR);
  EXPECT_EQ(mgmt_sock_input(p.msp, 0), nullptr);
  EXPECT_TRUE(mgmt_sock_eof(p.msp));
  EXPECT_TRUE(mgmt_sock_xml_eof(p.msp));
}

TEST(Connection, InputTimesOut) {
  Pair p;
  // A 100 ms limit; with MSF_TIMEOUT, input waits no longer than this.
  p.msp->ms_timeout = {0, 100000};
  // A time-out returns nullptr just as end of stream does; the eof test is how the two are told
  // apart.
  EXPECT_EQ(mgmt_sock_input(p.msp, MSF_TIMEOUT), nullptr);
  EXPECT_FALSE(mgmt_sock_eof(p.msp));
  p.put("late\n");
  // The line is returned without its newline.
  EXPECT_STREQ(mgmt_sock_input(p.msp, MSF_TIMEOUT), "late");
}

TEST(Connection, SelectReturnsAtOnceForBufferedInput) {
  Pair p;
  p.put("a\nb\n");
  tavix::moxet_test::limit_waits(p.msp, 5);
  ASSERT_EQ(tavix::moxet_test::next_line(p.msp).value_or("?"), "a");
  mgmt_sock_t *rd[1] = {p.msp};
  // No time limit, nothing new on the socket: the buffered line makes it a poll.
  EXPECT_EQ(mgmt_sock_select(rd, 1, nullptr, 0, nullptr), 1);
  EXPECT_TRUE(p.msp->ms_flags & MSF_INPUT_READY);
  ASSERT_EQ(tavix::moxet_test::next_line(p.msp).value_or("?"), "b");
  // 50 ms with nothing buffered and nothing arriving: the wait times out and returns 0.
  struct timeval t = {0, 50000};
  EXPECT_EQ(mgmt_sock_select(rd, 1, nullptr, 0, &t), 0);
  mgmt_sock_t *wr[1] = {p.msp};
  // An empty socket buffer has room, so the write wait succeeds at once and marks the connection
  // MSF_WRITE_READY.
  EXPECT_EQ(mgmt_sock_select(nullptr, 0, wr, 1, &t), 1);
  EXPECT_TRUE(p.msp->ms_flags & MSF_WRITE_READY);
}

TEST(Connection, SelectTimeOutFlushesQueuedWriters) {
  Pair p;
  int size = 4096;
  // A small send buffer ensures the 1 MiB write cannot go out in one pass.
  setsockopt(p.msp->ms_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string big(1 << 20, 'q');
  // The write reports the full length even though most of it is still unsent; the rest waits in
  // ms_fwbp.
  ASSERT_EQ(mgmt_sock_write(p.msp, big.data(), big.size(), MSF_TIMEOUT), (int)big.size());
  ASSERT_GT(fwbuf_queued(p.msp->ms_fwbp), 0u);
  size_t got = 0;
  // A second connection that never gets input, used only as something to wait on.
  Pair idle;
  mgmt_sock_t *rd[1] = {idle.msp};
  struct timeval t = {0, 1000};
  // Each pass frees up to 64 KiB at the peer, and the next select time-out sends more of p's
  // queue; the loop ends when every byte has arrived.
  while (got < big.size()) {
    got += p.take().size();
    // Nothing is ever readable on idle: each time-out pushes the queue.
    ASSERT_EQ(mgmt_sock_select(rd, 1, nullptr, 0, &t), 0);
  }
  EXPECT_EQ(got, big.size());
  EXPECT_EQ(fwbuf_queued(p.msp->ms_fwbp), 0u);
}

// A write on a connection whose time limit is zero never waits. When its
// socket is full the line is queued, and every other queued writer of the
// process is pushed on, as a time-out of the wait does; a write that went out
// whole leaves MSF_WRITE_READY set.
TEST(Connection, ZeroLimitWriteOnAFullSocketQueuesAndFlushesOthers) {
  Pair other;
  int size = 4096;
  setsockopt(other.msp->ms_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string big(1 << 18, 'q');
  // Leaves part of this write queued on other, as in the test above.
  ASSERT_EQ(mgmt_sock_write(other.msp, big.data(), big.size(), MSF_TIMEOUT), (int)big.size());
  size_t queued = fwbuf_queued(other.msp->ms_fwbp);
  ASSERT_GT(queued, 0u);
  // Reading at the peer makes room, so a later flush of other can make progress.
  size_t got = other.take().size(); // room again on the other socket
  ASSERT_GT(got, 0u);

  Pair full;
  // The socket is empty, so the write goes out whole and sets MSF_WRITE_READY.
  ASSERT_EQ(mgmt_sock_write(full.msp, "a\r\n", 3, MSF_TIMEOUT), 3);
  EXPECT_TRUE(full.msp->ms_flags & MSF_WRITE_READY);
  EXPECT_EQ(full.take(), "a\r\n");
  // Fills the send buffer directly, behind the connection's back, until the socket would block.
  while (send(full.msp->ms_fd, big.data(), 4096, MSG_DONTWAIT) > 0) {
  }
  // The write still reports 6, but all 6 bytes are queued and the ready flag is cleared.
  EXPECT_EQ(mgmt_sock_write(full.msp, "line\r\n", 6, MSF_TIMEOUT), 6);
  EXPECT_EQ(fwbuf_queued(full.msp->ms_fwbp), 6u);
  EXPECT_FALSE(full.msp->ms_flags & MSF_WRITE_READY);
  // The same write also moved some of other's queue, so less of it is queued than before.
  EXPECT_LT(fwbuf_queued(other.msp->ms_fwbp), queued); // pushed on by that write
  // Drains the filler at the peer; once there is room, the flush sends the queued line, and it
  // must arrive after all the filler.
  std::string rest;
  for (std::string s; !(s = full.take()).empty();)
    rest += s;
  EXPECT_EQ(fwbuf_flush(full.msp->ms_fwbp, 0), 0);
  rest += full.take();
  EXPECT_EQ(rest.substr(rest.size() - 6), "line\r\n");
}

TEST(Connection, HighDescriptorsWaitButNeverEnterAnFdSet) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Descriptor 1500 needs a soft limit above it: the limit is raised toward 1600, capped by the
  // hard limit, and the test is skipped if that is not enough.
  if (rl.rlim_cur < 1600) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1600);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1600)
    GTEST_SKIP() << "descriptor limit too low";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // 1500 is above FD_SETSIZE (1024 with glibc), so this descriptor can never be placed in an
  // fd_set.
  ASSERT_EQ(dup2(sv[0], 1500), 1500);
  close(sv[0]);
  mgmt_sock_t *msp = mgmt_sock_fdopen(1500, 0);
  ASSERT_NE(msp, nullptr);
  ASSERT_EQ(write(sv[1], "hi\n", 3), 3);
  mgmt_sock_t *rd[1] = {msp};
  struct timeval t = {5, 0};
  // Waiting on it still works and reports the buffered input.
  EXPECT_EQ(mgmt_sock_select(rd, 1, nullptr, 0, &t), 1);
  EXPECT_STREQ(mgmt_sock_input(msp, 0), "hi");

  fd_set set;
  FD_ZERO(&set);
  int ready = 0, waiting = 0;
  errno = 0;
  // Filling an fd_set is refused for such a descriptor, with -1 and EINVAL, instead of writing
  // past the set.
  EXPECT_EQ(mgmt_sock_select_info(rd, 1, MSF_INPUT_READY, &set, &ready, &waiting), -1);
  EXPECT_EQ(errno, EINVAL);
  mgmt_sock_close(msp, 0);
  close(sv[1]);

  Pair low;
  mgmt_sock_t *l[1] = {low.msp};
  // A low descriptor is added to the set, returned, and counted once in waiting.
  EXPECT_EQ(mgmt_sock_select_info(l, 1, MSF_INPUT_READY, &set, &ready, &waiting), low.msp->ms_fd);
  EXPECT_TRUE(FD_ISSET(low.msp->ms_fd, &set));
  EXPECT_EQ(waiting, 1);
}

TEST(Connection, UnsolicitedInputInterruptsWaits) {
  Pair p, u;
  tavix::moxet_test::limit_waits(p.msp, 5);
  p.put("mine\n");
  u.put("news\nmore\n");
  // Reading "news" leaves "more" in u's buffer; the flag is then cleared by hand, so only the wait
  // below can set it again.
  ASSERT_STREQ(mgmt_sock_input(u.msp, 0), "news"); // "more" stays buffered
  u.msp->ms_flags &= ~MSF_INPUT_READY;
  // Once this is set, every wait on another connection also looks at u.
  unsolicited_msp = u.msp;
  // "mine" can be read on p, but the wait returns nullptr because the unsolicited connection has
  // input, and it marks u ready.
  EXPECT_EQ(mgmt_sock_input(p.msp, 0), nullptr);
  EXPECT_TRUE(u.msp->ms_flags & MSF_INPUT_READY);
  // A write is held back in the same way: it returns 0 and nothing reaches the peer.
  EXPECT_EQ(mgmt_sock_write(p.msp, "x", 1, 0), 0);
  EXPECT_EQ(p.take(), "");
  // MSF_NO_UNSOLICITED makes the wait ignore u, so p's line is read.
  EXPECT_STREQ(mgmt_sock_input(p.msp, MSF_NO_UNSOLICITED), "mine");
  // Cleared so that later tests are not affected.
  unsolicited_msp = nullptr;
}

TEST(Connection, ShutdownForReadingDropsBufferedInput) {
  Pair p;
  p.put("a\nb\n");
  tavix::moxet_test::limit_waits(p.msp, 5);
  ASSERT_STREQ(mgmt_sock_input(p.msp, 0), "a");
  EXPECT_FALSE(mgmt_sock_eof(p.msp));
  // Shutting down for reading also drops "b", which was already buffered, so eof reports true at
  // once and input returns nullptr.
  EXPECT_EQ(mgmt_sock_shutdown(p.msp, SHUT_RD), 0);
  EXPECT_TRUE(mgmt_sock_eof(p.msp));
  EXPECT_EQ(mgmt_sock_input(p.msp, 0), nullptr);
  EXPECT_EQ(mgmt_sock_shutdown(nullptr, SHUT_RD), -1);
}

TEST(Connection, XmlAndRecordHooksReadTheSameInput) {
  Pair p;
  p.put("<a x=\"1\">text</a>");
  tavix::moxet_test::limit_waits(p.msp, 5);
  mgmt_sock_t *rd[1] = {p.msp};
  struct timeval t = {5, 0};
  ASSERT_EQ(mgmt_sock_select(rd, 1, nullptr, 0, &t), 1);
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  // Returns 1 with the start tag's type and name in text; the attributes are not checked here.
  ASSERT_EQ(mgmt_sock_get_xml(p.msp, &type, &text, &rest), 1);
  EXPECT_EQ(type, FBUF_XML_START);
  EXPECT_STREQ(text, "a");
  size_t len = 0;
  // The raw data picks up right after the parsed start tag, so the body and end tag are unread.
  const char *raw = mgmt_sock_record_data(p.msp, &len);
  EXPECT_EQ(std::string(raw, len), "text</a>");
  EXPECT_EQ(mgmt_sock_get_xml(nullptr, &type, &text, &rest), 0);
}

TEST(Connection, DrendFieldsAndForkProcess) {
  Pair p;
  int cookie = 0;
  mgmt_sock_set_drend_cookie(p.msp, &cookie);
  EXPECT_EQ(mgmt_sock_get_drend_cookie(p.msp), &cookie);
  // The pointer is stored as given; the test only compares it with the cookie's address.
  mgmt_sock_set_drend_close_method(p.msp, &cookie);
  EXPECT_EQ(p.msp->ms_drend_close_method, &cookie);

  tavix::testing::TempRoot root;
  trace_file_t *tf = trace_file_open(nullptr, root.path("/var/log/t").c_str(), 0, 0);
  ASSERT_NE(tf, nullptr);
  // With no trace file pointer the call is refused with -1.
  EXPECT_EQ(mgmt_sock_fork_process(p.msp, nullptr, nullptr), -1);
  // In the child, tf is expected to be null; the exit status tells the parent whether it was, and
  // _exit skips the test framework's exit handlers.
  pid_t pid = mgmt_sock_fork_process(p.msp, &tf, nullptr);
  if (pid == 0)
    _exit(tf == nullptr ? 0 : 1);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The parent's copy is left untouched and must still be closed.
  EXPECT_NE(tf, nullptr) << "the parent keeps its trace file";
  trace_file_close(tf);
}

TEST(Connection, ExitProcessFlushesQueuedOutput) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[1]);
    mgmt_sock_t *msp = mgmt_sock_fdopen(sv[0], 0);
    // 2 MiB is far more than a socket holds, so most of it is still queued when the child calls
    // exit.
    std::string big(2 << 20, 'z');
    mgmt_sock_write(msp, big.data(), big.size(), MSF_TIMEOUT);
    // The child's exit status must be 0 and all 2 MiB must reach the parent, so the queue has to
    // be flushed before the process ends.
    mgmt_sock_exit_process(msp);
  }
  close(sv[0]);
  size_t got = 0;
  char buf[65536];
  ssize_t n;
  // The parent reads while the child is flushing, until end of stream.
  while ((n = read(sv[1], buf, sizeof buf)) > 0)
    got += static_cast<size_t>(n);
  close(sv[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(got, size_t{2} << 20);
}

TEST(RollingBuffers, SlotsWrapAfterThirtyTwo) {
  // Successive calls step through a ring of 32 slots: calls 2 to 32 all differ from the first
  // slot, and call 33 returns it again.
  void **first = mgmt_get_rolling_buffer();
  for (int i = 1; i < 32; ++i)
    EXPECT_NE(mgmt_get_rolling_buffer(), first);
  EXPECT_EQ(mgmt_get_rolling_buffer(), first);
}

// An event loop in this process, run in small steps.
class LoopTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override { ASSERT_EQ(evCreate(&ctx_), 0); }
  void TearDown() override { evDestroy(ctx_); }
  void run_for_ms(int ms) {
    // A one-shot timer (zero interval) stops the loop, so evMainLoopSync returns after roughly ms
    // milliseconds of event handling.
    evSetTimer(
        ctx_, [](evContext c, void *, struct timespec, struct timespec) { evStop(c); }, nullptr,
        evAddTime(evNowTime(), evConsTime(0, ms * 1000000L)), evConsTime(0, 0), nullptr);
    evMainLoopSync(ctx_);
  }
  // Runs the loop until done() holds (at most 10 s); returns done().
  template <typename Pred> bool run_until(Pred done) {
    // 1000 passes of 10 ms give the 10 s limit.
    for (int i = 0; i < 1000 && !done(); ++i)
      run_for_ms(10);
    return done();
  }
  // True once the bytes waiting on fd contain text (nothing is consumed).
  static bool peek_has(int fd, const char *text) {
    char buf[4096];
    // MSG_PEEK leaves the bytes for later reads; only the first 4096 bytes are searched.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string(buf, static_cast<size_t>(n)).find(text) != std::string::npos;
  }
  evContext ctx_;
};

// An in-process server with a command that fills a rolling buffer slot.
class InProcessServer : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(ms_init(ctx_, "rolld", table_, nullptr), 0);
  }
  static int keep(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
    void **slot = mgmt_get_rolling_buffer();
    // Frees whatever the slot already held before storing a new string, so repeated calls do not
    // leak.
    std::free(*slot);
    *slot = strdup("rolling");
    ms_peer_send_reply(msp, 200, 0, "kept");
    return 0;
  }
  // The table ends with an all-null entry.
  static constexpr ms_parse_entry_t table_[] = {
      {"keep", "Keep a rolling buffer", 1, nullptr, keep},
      {nullptr, nullptr, 0, nullptr, nullptr},
  };
};

TEST_F(InProcessServer, RollingSlotsLiveUntilTheLastAcceptedPeerCloses) {
  // A baseline, since other connections may already be counted in this process.
  int before = mgmt_non_listener_socks;
  mgmt_sock_t *c = mgmt_sock_connect("rolld");
  ASSERT_NE(c, nullptr);
  tavix::moxet_test::limit_waits(c, 0);
  // The count rises by one only once the loop has dealt with the new connection.
  EXPECT_TRUE(run_until([&] { return mgmt_non_listener_socks == before + 1; }));
  mgmt_sock_write(c, "keep\n", 5, 0);
  // Waits without reading, so that the sign-on line and then the reply can both be read in order.
  EXPECT_TRUE(run_until([&] { return peek_has(c->ms_fd, "200 kept"); }));
  EXPECT_EQ(tavix::moxet_test::next_line(c).value_or("?"),
            std::string("220 ").append(sw_version_what(sw_version_current())));
  EXPECT_EQ(tavix::moxet_test::next_line(c).value_or("?"), "200 kept");
  void **slot = nullptr;
  // One full turn of the ring visits all 32 slots and leaves the ring where it started; the slot
  // filled by keep is the one that is not null.
  for (int i = 0; i < 32; ++i) {
    void **s = mgmt_get_rolling_buffer();
    if (*s != nullptr)
      slot = s;
  }
  ASSERT_NE(slot, nullptr);
  // Closing a client connection is no accepted peer going away: the slots stay.
  mgmt_sock_t *other = mgmt_sock_connect("rolld");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(run_until([&] { return mgmt_non_listener_socks == before + 2; }));
  mgmt_sock_close(other, 0);
  mgmt_sock_close(c, 0);
  EXPECT_STREQ(static_cast<const char *>(*slot), "rolling");
  // The server sees both ends close; the last accepted peer frees the slots.
  EXPECT_TRUE(run_until([&] { return mgmt_non_listener_socks == before; }));
  // Only when nothing else was counted at the start is this peer the last one, and only then is
  // the slot freed and cleared.
  if (before == 0) {
    EXPECT_EQ(*slot, nullptr);
  }
}

// An in-process server whose command asks its peer a question and waits for
// the answer in the handler, while the replies of the peer's earlier requests
// in the same pass are still held back.
class PromptingServer : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(ms_init(ctx_, "promptd", table_, nullptr), 0);
  }
  static int ask(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
    ms_peer_send_reply(msp, 300, 0, "Continue?");
    // The handler waits up to 10 s for the answer, then puts back the connection's own limit.
    struct timeval saved = msp->ms_timeout;
    msp->ms_timeout = {10, 0};
    char *line = mgmt_sock_input(msp, 0);
    // A missing answer is reported as "(none)" so the reply still goes out.
    std::string answer = line != nullptr ? tavix::moxet_test::chomp(line) : "(none)";
    msp->ms_timeout = saved;
    ms_peer_send_reply(msp, 200, 0, "got %s", answer.c_str());
    return 0;
  }
  static int echo(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
    ms_peer_send_reply(msp, 200, 0, "%s", rest != nullptr ? rest : "");
    return 0;
  }
  static constexpr ms_parse_entry_t table_[] = {
      {"ask", "Ask the peer", 1, nullptr, ask},
      {"echo", "Echo", 2, nullptr, echo},
      {nullptr, nullptr, 0, nullptr, nullptr},
  };
};

// Reads from fd until the text received ends with `end` (10 s at most).
bool read_until(int fd, std::string &got, const std::string &end) {
  // A suffix match on all the text received so far; false on time-out or on end of stream, while
  // recv errors are retried until the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    // Polls for 100 ms at a time so the deadline is checked regularly.
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
      return false;
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(PromptingServer, AHandlerWaitingOnItsPeerFirstSendsWhatIsHeld) {
  int before = mgmt_non_listener_socks;
  struct sockaddr_un sun;
  mgmt_sock_addr_by_name("promptd", &sun);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&sun), MGMT_SOCK_ADDR_LEN), 0);
  std::atomic<bool> done{false};
  std::string got;
  bool prompted = false, answered = false;
  std::thread peer([&] {
    // Both requests go out in one send, so the server handles them in the same pass while the echo
    // reply is still held back.
    std::string req = "echo before\nask\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      // The peer answers only once it has seen the question.
      prompted = read_until(fd, got, "300 Continue?\r\n");
      if (prompted && send(fd, "yes\n", 4, MSG_NOSIGNAL) == 4)
        answered = read_until(fd, got, "200 got yes\r\n");
    }
    done = true;
  });
  // The main thread drives the event loop while the peer thread talks to the server.
  EXPECT_TRUE(run_until([&] { return done.load(); }));
  peer.join();
  close(fd);
  EXPECT_TRUE(run_until([&] { return mgmt_non_listener_socks == before; })); // peer released
  EXPECT_TRUE(prompted) << "the question was held back while the handler waited: " << got;
  EXPECT_TRUE(answered) << got;
  // Skips the sign-on line, up to the first CRLF, then requires the replies in request order.
  EXPECT_EQ(got.substr(got.find("\r\n") + 2), "200 before\r\n300 Continue?\r\n200 got yes\r\n");
}

} // namespace

namespace {

// Listeners with their own hello, goodbye and read callbacks, in process.
class Listeners : public LoopTest {
protected:
  // Everything the peer has received so far, and whether it saw the end.
  static std::string drain(int fd, bool *ended) {
    std::string out;
    char buf[4096];
    ssize_t n;
    *ended = false;
    // Reads without blocking until nothing is left; end of stream or a reset both count as the
    // end.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno == ECONNRESET)) // closed with our input unread: a reset
      *ended = true;
    return out;
  }
  int connect_raw(const char *name) {
    struct sockaddr_un sun;
    mgmt_sock_addr_by_name(name, &sun);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&sun), MGMT_SOCK_ADDR_LEN), 0);
    return fd;
  }
  // Static, so that captureless lambdas passed as plain function pointers can reach them.
  static inline std::vector<std::string> events_;
  static inline mgmt_sock_t *taken_ = nullptr;
};

const ms_parse_entry_t kEcho[] = {
    {"echo", "Echo", 1, nullptr,
     [](mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
       // The comma operator sends the reply and then returns 0.
       return ms_peer_send_reply(msp, 200, 0, "%s", rest != nullptr ? rest : ""), 0;
     }},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

TEST_F(Listeners, RefusingHelloClosesBeforeAnyLine) {
  events_.clear();
  // Hello returns -1 to refuse the peer; goodbye must still run.
  ASSERT_EQ(ms_init_ex(
                ctx_, "refuse", kEcho, nullptr,
                [](mgmt_sock_t *, const struct sockaddr *peer) {
                  events_.push_back(peer != nullptr ? "hello(addr)" : "hello(null)");
                  return -1;
                },
                [](mgmt_sock_t *) { events_.push_back("goodbye"); }),
            0);
  int fd = connect_raw("refuse");
  ASSERT_EQ(write(fd, "echo x\n", 7), 7);
  // Both callbacks have run once the list holds two events.
  EXPECT_TRUE(run_until([] { return events_.size() == 2; }));
  bool ended = false;
  // No sign-on and no reply to the echo: the connection ends before any line is read.
  EXPECT_EQ(drain(fd, &ended), "");
  EXPECT_TRUE(ended);
  // A unix peer's address is its bare family (shorter than 108 bytes): passed on.
  EXPECT_EQ(events_, (std::vector<std::string>{"hello(addr)", "goodbye"}));
  close(fd);
}

TEST_F(Listeners, CustomHelloWithoutSignOnStillServes) {
  events_.clear();
  // This hello accepts the peer without sending a sign-on, so the first bytes the peer sees are
  // the echo replies.
  ASSERT_EQ(ms_init_ex(
                ctx_, "quiet", kEcho, nullptr,
                [](mgmt_sock_t *msp, const struct sockaddr *) {
                  msp->ms_flags |= MSF_TIMEOUT; // zero ms_timeout: never wait
                  return 0;
                },
                [](mgmt_sock_t *msp) {
                  events_.push_back(msp->ms_fbp != nullptr ? "goodbye(whole)" : "goodbye(torn)");
                }),
            0);
  int fd = connect_raw("quiet");
  ASSERT_EQ(write(fd, "echo a\necho b\n", 14), 14);
  EXPECT_TRUE(run_until([&] { return peek_has(fd, "200 b"); }));
  bool ended = false;
  // Two requests in one write give two replies in order, with no greeting in front.
  EXPECT_EQ(drain(fd, &ended), "200 a\r\n200 b\r\n");
  EXPECT_FALSE(ended);
  // End of input from the peer makes the server close its side, and goodbye then still finds
  // ms_fbp in place.
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(run_until([] { return !events_.empty(); }));
  drain(fd, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(events_, (std::vector<std::string>{"goodbye(whole)"}));
  close(fd);
}

TEST_F(Listeners, PassthruHandlersReadTheConnectionThemselves) {
  events_.clear();
  int s = mgmt_sock_bind("raw");
  ASSERT_GE(s, 0);
  // With msev_passthru the read callback gets no line and must read the connection itself.
  ASSERT_EQ(mgmt_sock_evListenOn(
                ctx_, s, nullptr, nullptr,
                [](mgmt_sock_t *msp, char *line, void *) {
                  EXPECT_EQ(line, nullptr);
                  char *l = mgmt_sock_input(msp, MSF_TIMEOUT);
                  if (l == nullptr)
                    return mgmt_sock_eof(msp) ? 0 : 3; // 3: nothing to do yet
                  events_.push_back(l);
                  mgmt_sock_puts(msp, "got\n", 0);
                  if (std::string(l) != "mine")
                    return 3;
                  taken_ = msp;
                  return 1;
                },
                msev_passthru, nullptr),
            0);
  int fd = connect_raw("raw");
  ASSERT_EQ(write(fd, "one\ntwo\n", 8), 8);
  EXPECT_TRUE(run_until([] { return events_.size() == 2; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(write(fd, "mine\n", 5), 5);
  EXPECT_TRUE(run_until([] { return events_.size() == 3; }));
  bool ended = false;
  // One "got" for each of the three lines, each sent exactly as given.
  EXPECT_EQ(drain(fd, &ended), "got\ngot\ngot\n");
  EXPECT_FALSE(ended);
  ASSERT_EQ(events_.size(), 3u);
  // Handed over: the server watches it no more, so further input stays unread.
  ASSERT_EQ(write(fd, "later\n", 6), 6);
  run_for_ms(50);
  EXPECT_EQ(events_.size(), 3u);
  ASSERT_NE(taken_, nullptr);
  // After the handover the connection carries no private data.
  EXPECT_EQ(taken_->ms_private, nullptr);
  EXPECT_STREQ(mgmt_sock_input(taken_, MSF_TIMEOUT), "later");
  // After the handover the connection is the test's to close.
  mgmt_sock_close(taken_, 0); // the handler's now
  close(fd);
}

} // namespace

namespace {

// The descriptor the next socket would get: the lowest one free.
int next_free_fd() {
  // dup takes the lowest free descriptor, which is where the next socket would land; it is closed
  // again at once, and descriptor 0 must be open.
  int fd = dup(0);
  close(fd);
  return fd;
}

// A server the event loop cannot take leaves no socket of its own open; a
// socket the caller handed in stays the caller's.
TEST_F(LoopTest, FailedListenClosesOnlyTheSocketItMade) {
  const ms_parse_entry_t table[] = {{nullptr, nullptr, 0, nullptr, nullptr}};
  // A zero-initialised context that the loop code refuses.
  evContext none{};
  int before = next_free_fd();
  errno = 0;
  // ms_init fails with EINVAL, and the lowest free descriptor is unchanged, so the socket it bound
  // was closed.
  EXPECT_EQ(ms_init(none, "nolisten", table, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(next_free_fd(), before) << "the bound socket leaked";

  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // The same failure with a socket the caller made leaves that socket open for the caller to
  // close.
  EXPECT_EQ(ms_add_socket(none, s, table, nullptr), -1);
  EXPECT_GE(fcntl(s, F_GETFD), 0) << "the caller's socket was closed";
  close(s);
}

} // namespace
