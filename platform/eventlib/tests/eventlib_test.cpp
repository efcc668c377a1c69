// Event loop: timer order, descriptor readiness, listeners, signals run
// inside the loop, removal from callbacks, and refusal of bad arguments.
#include "eventlib.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns one context for a test. The constructor only records a failed evCreate. The destructor
// calls evDestroy after evMainLoopSync has returned, because evDestroy must not run inside the
// context's own loop.
struct Loop {
  evContext ctx{};
  Loop() { EXPECT_EQ(evCreate(&ctx), 0); }
  ~Loop() { evDestroy(ctx); }
};

// Splits milliseconds into seconds and nanoseconds and adds them to the monotonic clock that
// timers use; for example 1500 gives evConsTime(1, 500000000).
struct timespec ms_from_now(long ms) {
  return evAddTime(evNowTime(), evConsTime(ms / 1000, (ms % 1000) * 1000000));
}

// Stops the loop from a timer: the safety net of every test.
void stop_cb(evContext ctx, void *, struct timespec, struct timespec) {
  evStop(ctx);
}

// Traces the expected order: label 0 has a zero due time and fires at once. Labels 1 and 2 share
// one due time and fire in the order they were set. Label 9 is cleared before the loop runs. Label
// 3 comes at 40 ms, and stop_cb ends the loop at 60 ms, after all of them.
TEST(EventLib, TimersFireInDueOrderAndTiesInSettingOrder) {
  Loop l;
  // The vector is static because only a lambda that captures nothing converts to the evTimerFunc
  // pointer. It is cleared so a repeated run of the test starts empty.
  static std::vector<int> order;
  order.clear();
  auto rec = [](evContext, void *uap, struct timespec, struct timespec) {
    // The label travels as the user pointer and is cast back to an int here.
    order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(uap)));
  };
  struct timespec same = ms_from_now(20);
  struct timespec zero = evConsTime(0, 0);
  evTimerID cleared;
  ASSERT_EQ(evSetTimer(l.ctx, rec, reinterpret_cast<void *>(3), ms_from_now(40), zero, nullptr), 0);
  ASSERT_EQ(evSetTimer(l.ctx, rec, reinterpret_cast<void *>(1), same, zero, nullptr), 0);
  ASSERT_EQ(evSetTimer(l.ctx, rec, reinterpret_cast<void *>(2), same, zero, nullptr), 0);
  ASSERT_EQ(evSetTimer(l.ctx, rec, reinterpret_cast<void *>(9), ms_from_now(30), zero, &cleared),
            0);
  ASSERT_EQ(evSetTimer(l.ctx, rec, reinterpret_cast<void *>(0), zero, zero, nullptr), 0); // now
  ASSERT_EQ(evClearTimer(l.ctx, cleared), 0);
  // Clearing a timer that was already cleared must fail, with errno ENOENT.
  EXPECT_EQ(evClearTimer(l.ctx, cleared), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(60), zero, nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// The timer repeats every 5 ms. On the third tick the callback clears its own timer and sets a
// stop 30 ms later. A count of exactly 3 shows that no tick came after the clear; the 10 s timer
// only bounds a hung run.
TEST(EventLib, PeriodicTimerRepeatsUntilClearedFromItsCallback) {
  Loop l;
  struct State {
    evTimerID id;
    int count = 0;
  } st;
  auto tick = [](evContext ctx, void *uap, struct timespec, struct timespec inter) {
    auto *s = static_cast<State *>(uap);
    // The interval given to evSetTimer comes back to each tick unchanged, as 5000000 ns.
    EXPECT_EQ(inter.tv_nsec, 5000000);
    if (++s->count == 3) {
      EXPECT_EQ(evClearTimer(ctx, s->id), 0);
      // Stop a little later, so a tick after the clear would be seen.
      EXPECT_EQ(evSetTimer(ctx, stop_cb, nullptr, ms_from_now(30), evConsTime(0, 0), nullptr), 0);
    }
  };
  // evSetTimer writes the id into st.id before the loop runs, so the third tick can clear its own
  // timer.
  ASSERT_EQ(evSetTimer(l.ctx, tick, &st, ms_from_now(5), evConsTime(0, 5000000), &st.id), 0);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(10000), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(st.count, 3);
}

// Traces the flow: sv[1] is writable at once, so on_write sends "ping", closes sv[1] and removes
// its watch. sv[0] then reads "ping". The next read returns 0 because the peer is closed; that
// read counts as end of input, removes the read watch and stops the loop.
TEST(EventLib, ReadAndWriteWatchesSeeReadinessAndEndOfInput) {
  Loop l;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  struct State {
    int reads = 0, writes = 0, eofs = 0;
    evFileID rid, wid;
    std::string got;
  } st;
  auto on_read = [](evContext ctx, void *uap, int fd, int mask) {
    auto *s = static_cast<State *>(uap);
    // End of input must arrive as EV_READ too, since hang-up is reported to readers that way.
    EXPECT_EQ(mask, EV_READ);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    ++s->reads;
    if (n > 0) {
      s->got.append(buf, static_cast<size_t>(n));
    } else {
      // This branch is reached when read returns 0 because the peer closed, and also when read
      // fails.
      ++s->eofs;
      evDeselectFD(ctx, s->rid);
      evStop(ctx);
    }
  };
  auto on_write = [](evContext ctx, void *uap, int fd, int mask) {
    auto *s = static_cast<State *>(uap);
    EXPECT_EQ(mask, EV_WRITE);
    ++s->writes;
    // The peer's socket is writable at once; write, close, and remove the watch.
    EXPECT_EQ(write(fd, "ping", 4), 4);
    // Closing sv[1] here gives the reader its end of input, so only sv[0] is closed after the
    // loop.
    close(fd);
    EXPECT_EQ(evDeselectFD(ctx, s->wid), 0);
  };
  ASSERT_EQ(evSelectFD(l.ctx, sv[0], EV_READ, on_read, &st, &st.rid), 0);
  ASSERT_EQ(evSelectFD(l.ctx, sv[1], EV_WRITE, on_write, &st, &st.wid), 0);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(5000), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(st.got, "ping");
  EXPECT_EQ(st.writes, 1);
  EXPECT_EQ(st.eofs, 1);
  close(sv[0]);
}

// Several watches on one descriptor run in the order they were set; watches
// removed or added by a callback take effect at once for removal (a removed
// watch is not called later in the same round) and from the next round for
// additions, with the descriptor's events following its remaining watches.
TEST(EventLib, WatchesChangedFromCallbacksOnOneDescriptor) {
  // Traces the expected calls: one byte makes sv[0] readable, and it is writable too. cb1 sees
  // mask 1 and removes w2, so cb2 never runs. cb3 sees mask 3, reads the byte, removes w1 and w3,
  // and adds cb4. In the next round only the write watch is left, so cb4 sees mask 2 and stops the
  // loop.
  Loop l;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  struct State {
    std::vector<std::string> calls;
    evFileID w1, w2, w3;
  } st;
  auto cb1 = [](evContext ctx, void *uap, int, int mask) {
    auto *s = static_cast<State *>(uap);
    s->calls.push_back("1:" + std::to_string(mask));
    EXPECT_EQ(evDeselectFD(ctx, s->w2), 0);
  };
  auto cb2 = [](evContext, void *uap, int, int) {
    static_cast<State *>(uap)->calls.push_back("2");
  };
  auto cb3 = [](evContext ctx, void *uap, int fd, int mask) {
    auto *s = static_cast<State *>(uap);
    auto cb4 = [](evContext ctx4, void *uap4, int, int mask4) {
      static_cast<State *>(uap4)->calls.push_back("4:" + std::to_string(mask4));
      evStop(ctx4);
    };
    s->calls.push_back("3:" + std::to_string(mask));
    char c;
    // Emptying the socket means sv[0] is no longer readable in the next round.
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(evDeselectFD(ctx, s->w1), 0);
    EXPECT_EQ(evDeselectFD(ctx, s->w3), 0);
    EXPECT_EQ(evSelectFD(ctx, fd, EV_WRITE, cb4, s, nullptr), 0);
  };
  ASSERT_EQ(evSelectFD(l.ctx, sv[0], EV_READ, cb1, &st, &st.w1), 0);
  ASSERT_EQ(evSelectFD(l.ctx, sv[0], EV_READ, cb2, &st, &st.w2), 0);
  ASSERT_EQ(evSelectFD(l.ctx, sv[0], EV_READ | EV_WRITE, cb3, &st, &st.w3), 0);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(5000), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(st.calls, (std::vector<std::string>{"1:1", "3:3", "4:2"}));
  // w2 was removed inside cb1, so removing it again fails with ENOENT.
  EXPECT_EQ(evDeselectFD(l.ctx, st.w2), -1);
  EXPECT_EQ(errno, ENOENT);
  close(sv[0]);
  close(sv[1]);
}

// The accepted connection must work, and evCancelConn must close the listening socket. The socket
// path lives in a fresh mkdtemp directory, which is unlinked and removed at the end.
TEST(EventLib, ListenerAcceptsAndCancelClosesTheSocket) {
  Loop l;
  char dir[] = "/tmp/evl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  struct State {
    evConnID id;
    int accepted = -1;
    int ralen = -1;
  } st;
  auto on_conn = [](evContext ctx, void *uap, int fd, const void *, int, const void *, int ralen) {
    auto *s = static_cast<State *>(uap);
    s->accepted = fd;
    s->ralen = ralen;
    // Cancelling from inside the accept callback is allowed, and it closes lfd.
    EXPECT_EQ(evCancelConn(ctx, s->id), 0);
    evStop(ctx);
  };
  ASSERT_EQ(evListen(l.ctx, lfd, 16, on_conn, &st, &st.id), 0);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  // The connect succeeds before the loop runs because evListen has already called listen(2); the
  // connection waits in the backlog until the loop accepts it.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(5000), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  ASSERT_GE(st.accepted, 0);
  EXPECT_GT(st.ralen, 0);
  EXPECT_EQ(write(c, "x", 1), 1);
  char b;
  // A byte written on the client reaches the accepted descriptor, which shows the callback got a
  // live connection.
  EXPECT_EQ(read(st.accepted, &b, 1), 1);
  // fcntl fails on a closed descriptor. No descriptor is opened between the cancel and this check,
  // so lfd's number has not been reused.
  EXPECT_EQ(fcntl(lfd, F_GETFD), -1); // the listening socket was closed
  EXPECT_EQ(evCancelConn(l.ctx, st.id), -1);
  close(c);
  close(st.accepted);
  unlink(path.c_str());
  rmdir(dir);
}

// in_callback is set by the raising timer callback only around its raise calls. The handler ORs it
// into handler_saw_callback, so a nonzero value means the handler ran during a callback.
volatile int in_callback = 0;
int handler_calls = 0;
int handler_saw_callback = 0;

void on_usr1(int sig) {
  EXPECT_EQ(sig, SIGUSR1);
  ++handler_calls;
  handler_saw_callback |= in_callback;
}

// Two raises before the loop checks must run the handler once, and not during the raising
// callback. The plain loop must leave a raised signal pending; the next handler-running loop then
// runs it.
TEST(EventLib, SignalHandlersRunInsideTheLoopBetweenCallbacks) {
  Loop l;
  handler_calls = 0;
  handler_saw_callback = 0;
  ASSERT_EQ(reg_sig(SIGUSR1, on_usr1), 0);
  auto raiser = [](evContext, void *, struct timespec, struct timespec) {
    in_callback = 1;
    raise(SIGUSR1); // twice before the loop looks: run once
    raise(SIGUSR1);
    EXPECT_EQ(handler_calls, 0); // not run in signal context
    in_callback = 0;
  };
  ASSERT_EQ(evSetTimer(l.ctx, raiser, nullptr, ms_from_now(5), evConsTime(0, 0), nullptr), 0);
  // The stop at 80 ms leaves the loop time to run the handler after the raiser fires at 5 ms.
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(80), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSyncSighdl(l.ctx), 0);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(handler_saw_callback, 0);

  // The plain loop leaves the signal pending for a loop that runs handlers.
  raise(SIGUSR1);
  // The signal raised just before is still pending when this plain loop runs, and handler_calls
  // must stay at 1.
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(10), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(handler_calls, 1);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(10), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSyncSighdl(l.ctx), 0);
  EXPECT_EQ(handler_calls, 2);
  // Passing NULL restores the default action, so later tests do not call on_usr1.
  EXPECT_EQ(reg_sig(SIGUSR1, nullptr), 0);
}

TEST(EventLib, StopFromASignalHandlerEndsTheLoop) {
  Loop l;
  // The handler for reg_sig must be a plain function pointer with no capture, so the context
  // reaches it through a static.
  static evContext ctx;
  ctx = l.ctx;
  ASSERT_EQ(reg_sig(SIGUSR2, [](int) { evStop(ctx); }), 0);
  auto raiser = [](evContext, void *, struct timespec, struct timespec) { raise(SIGUSR2); };
  ASSERT_EQ(evSetTimer(l.ctx, raiser, nullptr, ms_from_now(5), evConsTime(0, 0), nullptr), 0);
  static bool late_fired = false;
  auto late = [](evContext, void *, struct timespec, struct timespec) { late_fired = true; };
  // The timer due at 2000 ms must not fire; this shows the loop returned right after the handler
  // called evStop.
  ASSERT_EQ(evSetTimer(l.ctx, late, nullptr, ms_from_now(2000), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSyncSighdl(l.ctx), 0);
  EXPECT_FALSE(late_fired);
  EXPECT_EQ(reg_sig(SIGUSR2, nullptr), 0);
}

TEST(EventLib, ClosedDescriptorUnderAWatchIsDroppedNotSpun) {
  Loop l;
  tavix::testing::LogCapture cap;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  static int calls = 0;
  auto cb = [](evContext, void *, int, int) { ++calls; };
  ASSERT_EQ(evSelectFD(l.ctx, p[0], EV_READ, cb, nullptr, nullptr), 0);
  // Both pipe ends are closed while the watch remains, so poll reports the descriptor as invalid.
  // The test expects the callback never to run and the loop to log "closed while watched".
  close(p[0]);
  close(p[1]);
  ASSERT_EQ(evSetTimer(l.ctx, stop_cb, nullptr, ms_from_now(30), evConsTime(0, 0), nullptr), 0);
  EXPECT_EQ(evMainLoopSync(l.ctx), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cap.contains("closed while watched"));
}

// Each refused call runs during the array's initialisation, in order, and the results are checked
// afterwards under SCOPED_TRACE. Descriptor 0 stands for a valid descriptor. Mask 8 is outside
// EV_READ|EV_WRITE|EV_EXCEPT, and 2000000000 ns is more than one second.
TEST(EventLib, BadArgumentsAreRefused) {
  Loop l;
  auto cb = [](evContext, void *, int, int) {};
  auto tcb = [](evContext, void *, struct timespec, struct timespec) {};
  struct Case {
    const char *what;
    int result;
  } cases[] = {
      {"negative fd", evSelectFD(l.ctx, -1, EV_READ, cb, nullptr, nullptr)},
      {"empty mask", evSelectFD(l.ctx, 0, 0, cb, nullptr, nullptr)},
      {"unknown mask bit", evSelectFD(l.ctx, 0, 8, cb, nullptr, nullptr)},
      {"no callback", evSelectFD(l.ctx, 0, EV_READ, nullptr, nullptr, nullptr)},
      {"null context", evSelectFD(evContext{}, 0, EV_READ, cb, nullptr, nullptr)},
      {"bad nsec",
       evSetTimer(l.ctx, tcb, nullptr, evConsTime(0, 2000000000), evConsTime(0, 0), nullptr)},
      {"negative interval",
       evSetTimer(l.ctx, tcb, nullptr, evConsTime(0, 0), evConsTime(-1, 0), nullptr)},
      {"reg_sig SIGKILL", reg_sig(SIGKILL, on_usr1)},
      {"reg_sig 0", reg_sig(0, on_usr1)},
      {"reg_sig too big", reg_sig(NSIG + 5, on_usr1)},
      {"create null", evCreate(nullptr)},
      {"loop null", evMainLoopSync(evContext{})},
      {"listen bad fd", evListen(l.ctx, -1, 5, nullptr, nullptr, nullptr)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, -1);
  }
  // A zero-filled handle names no watch, so the call fails with ENOENT.
  EXPECT_EQ(evDeselectFD(l.ctx, evFileID{}), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(EventLib, TimeHelpers) {
  // 900000000 ns plus 200000000 ns is 1100000000 ns. That carries one second, so 1 s + 2 s + 1 s
  // gives 4 s and 100000000 ns.
  struct timespec a = evConsTime(1, 900000000), b = evConsTime(2, 200000000);
  struct timespec s = evAddTime(a, b);
  EXPECT_EQ(s.tv_sec, 4);
  EXPECT_EQ(s.tv_nsec, 100000000);
  EXPECT_LT(evCmpTime(a, b), 0);
  EXPECT_EQ(evCmpTime(s, s), 0);
  struct timespec t1 = evNowTime();
  struct timespec t2 = evNowTime();
  EXPECT_LE(evCmpTime(t1, t2), 0);
}

} // namespace
