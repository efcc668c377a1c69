// Black-box tests of the management-socket server: the test daemon runs as a
// separate process serving "<prefix>/var/run/testd_mgmt", and the clients are
// real connections made from this process.
#include "mgmt_sock.h"
#include "mgmt_test_util.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

using tavix::moxet_test::connect_daemon;
using tavix::moxet_test::next_line;
using tavix::moxet_test::read_reply;
using tavix::moxet_test::send_text;
using Lines = std::vector<std::string>;

namespace {

// Per-wait limit of clients whose answer may come only after the daemon has
// done a large piece of work on a loaded machine.
constexpr int kPatientSeconds = 120;

class DaemonTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    std::vector<std::string> args = {TESTD_PATH, "-p", root_.dir()};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    daemon_.start(args);
    client_ = connect_daemon("testd");
    ASSERT_NE(client_, nullptr) << strerror(errno);
    auto signon = next_line(client_);
    ASSERT_TRUE(signon.has_value());
    signon_ = *signon;
  }
  void TearDown() override {
    if (client_ != nullptr)
      mgmt_sock_close(client_, 0);
    EXPECT_EQ(daemon_.stop(), 0) << "the daemon must survive every test and stop cleanly";
  }
  // Sends one command line and reads its reply.
  Lines ask(mgmt_sock_t *msp, const std::string &line) {
    send_text(msp, line + "\n");
    return read_reply(msp);
  }
  mgmt_sock_t *second_client() {
    mgmt_sock_t *msp = connect_daemon("testd");
    EXPECT_NE(msp, nullptr);
    if (msp != nullptr) {
      EXPECT_EQ(next_line(msp).value_or("").substr(0, 4), "220 ");
    }
    return msp;
  }

  std::vector<std::string> extra_args_;
  tavix::moxet_test::Child daemon_;
  mgmt_sock_t *client_ = nullptr;
  std::string signon_;
};

TEST_F(DaemonTest, SignOnCarriesTheProgramsVersionRecord) {
  // "220 <component> release <rel> built by <user> on <YYYY-MM-DD hh:mm:ss> UTC"
  const std::string head = "220 MoxetTestd release ";
  ASSERT_EQ(signon_.compare(0, head.size(), head), 0) << signon_;
  size_t by = signon_.find(" built by ");
  size_t on = signon_.find(" on ", by);
  ASSERT_NE(by, std::string::npos) << signon_;
  ASSERT_NE(on, std::string::npos) << signon_;
  std::string rel = signon_.substr(head.size(), by - head.size());
  EXPECT_NE(rel.find('R'), std::string::npos) << rel;
  std::string date = signon_.substr(on + 4);
  ASSERT_EQ(date.size(), 23u) << date;
  EXPECT_EQ(date.substr(19), " UTC");
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], ' ');
  // The sign-on is the what-string of the daemon's own record, as the daemon reads it.
  Lines v = ask(client_, "show version");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].substr(4), signon_.substr(4));
}

TEST_F(DaemonTest, HelpListsDocumentedEntries) {
  EXPECT_EQ(ask(client_, "help"), (Lines{"200-show                 Show information",
                                         "200-echo                 Echo the rest of the line",
                                         "200-big                  Send a large free-form reply",
                                         "200-bigquit              Send a large reply and close",
                                         "200 quit                 Close the connection"}));
  EXPECT_EQ(ask(client_, "help show"), (Lines{"200-version              Show version",
                                              "200-args                 Show key-value arguments",
                                              "200 session              Show the session"}));
  EXPECT_EQ(ask(client_, "HELP Show version"), (Lines{"200 version              Show version"}));
  EXPECT_EQ(ask(client_, "help scc-context show session"),
            (Lines{"200 session              Show the session"}));
}

TEST_F(DaemonTest, UnknownCommandsAndDefaults) {
  struct Case {
    const char *line;
    const char *reply;
  } cases[] = {
      {"bogus", "500 Unrecognized command"},
      {"helpful", "500 Unrecognized command"},
      {"", "500 Unrecognized command"},
      {"show", "501 show default: (null)"},
      {"show bogus x", "501 show default: bogus x"},
      {"SHOW  bogus\tx  y", "501 show default: bogus x  y"},
      {"echo  two  spaces  ", "200  two  spaces"},
      {"hidden", "200 hidden"},
      {"lcc-context show session", "200 session= flags=8 depth=1 subcode=3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(client_, c.line), (Lines{c.reply}));
  }
}

TEST_F(DaemonTest, KeyValueArgumentsReachTheHandler) {
  char cmd[CMD_PASS_BUFSIZE] = R"(show args name="a b" quote = "x\"y" empty="")";
  cmd_pass_build(
      cmd, [](char *buf, size_t size) { snprintf(buf, size, "sess-7"); }, 1, 0);
  EXPECT_EQ(ask(client_, cmd), (Lines{"200-empty=", "200-name=a b", "200-quote=x\"y",
                                      "200 end keyval=1 session=sess-7"}));
  // The same text without the envelope is no key-value command.
  EXPECT_EQ(ask(client_, R"(show args name="a b")"), (Lines{"200 end keyval=0 session="}));
  // Malformed arguments give none, and the command still runs.
  std::strcpy(cmd, R"(show args name="unclosed)");
  cmd_pass_build(cmd, nullptr, 1, 0);
  Lines r = ask(client_, cmd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 21), "200 end keyval=1 sess");
}

TEST_F(DaemonTest, PipelinedCommandsAreAnsweredInOrder) {
  send_text(client_, "echo one\necho two\r\necho three\n");
  EXPECT_EQ(read_reply(client_), (Lines{"200 one"}));
  EXPECT_EQ(read_reply(client_), (Lines{"200 two"}));
  EXPECT_EQ(read_reply(client_), (Lines{"200 three"}));
}

TEST_F(DaemonTest, RepliesAreDeliveredBeforeARequestedClose) {
  send_text(client_, "bigquit 3000000\necho never\n");
  Lines r = read_reply(client_);
  ASSERT_GE(r.size(), 30002u);
  EXPECT_EQ(r.front(), "215 Data follows, terminated by \".\"");
  EXPECT_EQ(r.back(), ".");
  EXPECT_EQ(r[1], std::string(99, 'x'));
  EXPECT_EQ(read_reply(client_), (Lines{"221 Goodbye"}));
  // The line after the closing command is never run: the peer just ends.
  EXPECT_FALSE(next_line(client_).has_value());
  EXPECT_TRUE(mgmt_sock_eof(client_));

  mgmt_sock_t *c2 = second_client();
  EXPECT_EQ(ask(c2, "quit"), (Lines{"221 Goodbye"}));
  EXPECT_FALSE(next_line(c2).has_value());
  mgmt_sock_close(c2, 0);
}

TEST_F(DaemonTest, APeerThatNeverReadsDoesNotDelayOthers) {
  // Far more than the socket buffers hold: most of the reply stays queued in
  // the daemon while this peer reads nothing.
  constexpr long kReplyBytes = 8000000;
  send_text(client_, std::string("big ").append(std::to_string(kReplyBytes)).append("\n"));
  // The daemon makes the whole reply before it accepts the other peer, which
  // takes long on a loaded machine: what counts is that the other peer is
  // served at all while the first never reads, so its waits are generous (a
  // daemon blocked on the first peer would never answer it).
  mgmt_sock_t *other = connect_daemon("testd");
  ASSERT_NE(other, nullptr) << strerror(errno);
  tavix::moxet_test::limit_waits(other, kPatientSeconds);
  tavix::moxet_test::limit_waits(client_, kPatientSeconds);
  ASSERT_EQ(next_line(other).value_or("").substr(0, 4), "220 ");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(ask(other, "echo " + std::to_string(i)), (Lines{"200 " + std::to_string(i)}));
  // Served while the first peer's reply is still held back: it has not
  // reached that peer's socket whole.
  int delivered = 0;
  ASSERT_EQ(ioctl(client_->ms_fd, FIONREAD, &delivered), 0);
  EXPECT_LT(delivered, kReplyBytes / 2);
  mgmt_sock_close(other, 0);
  // The stalled reply is still whole once its reader comes back.
  Lines r = read_reply(client_);
  EXPECT_EQ(r.size(), 80002u);
  EXPECT_EQ(r.back(), ".");
  EXPECT_EQ(ask(client_, "echo after"), (Lines{"200 after"}));
}

TEST_F(DaemonTest, OverlongLineClosesOnlyThatPeer) {
  std::string junk(3 * 1024 * 1024, 'a');
  size_t off = 0;
  while (off < junk.size()) {
    ssize_t n = send(client_->ms_fd, junk.data() + off, junk.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        struct pollfd p = {client_->ms_fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      break; // the server closed us
    }
    off += static_cast<size_t>(n);
  }
  errno = 0;
  EXPECT_FALSE(next_line(client_).has_value());
  // Closed by the server with our bytes unread: end of input or a reset, not a time-out.
  EXPECT_TRUE(mgmt_sock_eof(client_) || errno == ECONNRESET) << strerror(errno);
  mgmt_sock_t *other = second_client();
  EXPECT_EQ(ask(other, "echo fine"), (Lines{"200 fine"}));
  mgmt_sock_close(other, 0);
}

TEST_F(DaemonTest, MalformedEnvelopesPassThroughAsCommands) {
  const char *cases[] = {
      "<vosd-command><command>echo hi</command></vosd-command>",
      "<vosd-command><command-session-identifier>s</command-session-identifier></vosd-command>",
      ("<vosd-command><command>echo hi<command-session-identifier>s"
       "</command-session-identifier></vosd-command>"),
      "<vosd-command>",
      "</vosd-command><vosd-command>",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ask(client_, c), (Lines{"500 Unrecognized command"}));
  }
  char ok[CMD_PASS_BUFSIZE] = "echo wrapped";
  cmd_pass_build(ok, nullptr, 0, 0);
  EXPECT_EQ(ask(client_, ok), (Lines{"200 wrapped"}));
}

TEST_F(DaemonTest, ManyClientsAtOnce) {
  std::vector<mgmt_sock_t *> clients;
  for (int i = 0; i < 40; ++i)
    clients.push_back(second_client());
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < clients.size(); ++i)
      send_text(clients[i], "echo c" + std::to_string(i) + "\n");
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < clients.size(); ++i)
      EXPECT_EQ(read_reply(clients[i]), (Lines{"200 c" + std::to_string(i)}));
  for (mgmt_sock_t *c : clients)
    mgmt_sock_close(c, 0);
}

// A peer that waits before reading a reply larger than the writer's queue
// limit gets every line in order up to where the connection closes, or the
// whole reply; never a normally ended reply with lines missing.
TEST_F(DaemonTest, AReplyPastTheQueueLimitIsWholeOrCutByTheClose) {
  constexpr int kLines = 300;
  constexpr int kSize = 100000;
  send_text(client_, "lines " + std::to_string(kLines) + " " + std::to_string(kSize) + "\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto first = next_line(client_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "215 Data follows, terminated by \".\"");
  int got = 0;
  bool ended = false;
  while (auto l = next_line(client_)) {
    if (*l == ".") {
      ended = true;
      break;
    }
    ASSERT_EQ(l->size(), static_cast<size_t>(kSize));
    ASSERT_EQ(l->substr(0, l->find(' ')), std::to_string(got)) << "a line is missing before it";
    ++got;
  }
  if (ended) {
    EXPECT_EQ(got, kLines) << "the reply ended normally with lines missing";
  } else {
    EXPECT_TRUE(mgmt_sock_eof(client_)) << "neither the reply's end nor a close";
    EXPECT_GT(got, 0);
    EXPECT_LT(got, kLines);
  }
  // The daemon goes on serving others.
  mgmt_sock_t *other = second_client();
  EXPECT_EQ(ask(other, "echo still"), (Lines{"200 still"}));
  mgmt_sock_close(other, 0);
}

// A peer that sends many requests without reading is not read while its
// replies pile up, and gets every reply in order once it reads.
TEST_F(DaemonTest, APipeliningPeerIsPausedThenAnsweredInOrder) {
  constexpr int kRequests = 10000;
  const std::string pad(300, 'p');
  std::string out;
  for (int i = 0; i < kRequests; ++i)
    out += "echo " + std::to_string(i) + " " + pad + "\n";
  ASSERT_GT(out.size(), 2 * MS_PEER_QUEUE_HIGH);
  int fd = client_->ms_fd;
  size_t sent = 0;
  // Without reading: write until the daemon has taken nothing for a second.
  for (;;) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == out.size())
        break;
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << strerror(errno);
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0)
      break;
  }
  EXPECT_LT(sent, out.size()) << "every request was read while no reply was";
  // Now read and write together: every reply comes, in order.
  std::string in;
  int next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kRequests && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    ASSERT_GE(poll(&p, 1, 1000), 0);
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        sent += static_cast<size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP)) != 0) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      ASSERT_NE(n, 0) << "closed after " << next << " replies";
      if (n > 0)
        in.append(buf, static_cast<size_t>(n));
    }
    size_t eol;
    while ((eol = in.find("\r\n")) != std::string::npos) {
      ASSERT_EQ(in.substr(0, eol), "200 " + std::to_string(next) + " " + pad);
      in.erase(0, eol + 2);
      ++next;
    }
  }
  EXPECT_EQ(next, kRequests);
  EXPECT_EQ(ask(client_, "echo done"), (Lines{"200 done"}));
}

// Requests sent in one write are served in one pass: each reply comes whole
// and in order, whether it is one line, several, or longer than the daemon
// holds back at a time; and the short replies of a batch leave the daemon in
// one write at the end of the pass, so they are all there when the peer first
// sees input (a slow request in the middle shows replies sent one by one).
TEST_F(DaemonTest, PipelinedRequestsGetWholeRepliesInOrder) {
  struct Case {
    std::string request;
    size_t lines; // reply lines, or 0 for the echo reply
  } cases[] = {
      {"echo first", 0}, {"lines 3 40", 5},     {"echo second", 0},
      {"big 300000", 0}, {"lines 2 70000", 4},  {"show args", 1},
      {"echo third", 0}, {"lines 40 2000", 42}, {"echo last", 0},
  };
  std::string batch;
  for (const auto &c : cases)
    batch += c.request + "\n";
  send_text(client_, batch);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    Lines r = read_reply(client_);
    if (c.request.rfind("echo ", 0) == 0) {
      EXPECT_EQ(r, (Lines{"200 " + c.request.substr(5)}));
    } else if (c.request.rfind("big ", 0) == 0) {
      ASSERT_EQ(r.size(), 3002u);
      EXPECT_EQ(r.back(), ".");
      for (size_t i = 1; i + 1 < r.size(); ++i)
        ASSERT_EQ(r[i], std::string(99, 'x')) << "line " << i;
    } else if (c.request.rfind("lines ", 0) == 0) {
      ASSERT_EQ(r.size(), c.lines);
      EXPECT_EQ(r.front(), "215 Data follows, terminated by \".\"");
      EXPECT_EQ(r.back(), ".");
      size_t size = std::stoul(c.request.substr(c.request.rfind(' ') + 1));
      for (size_t i = 1; i + 1 < r.size(); ++i) {
        ASSERT_EQ(r[i].size(), size) << "line " << i;
        ASSERT_EQ(r[i].substr(0, r[i].find(' ')), std::to_string(i - 1));
      }
    } else {
      EXPECT_EQ(r, (Lines{"200 end keyval=0 session="}));
    }
  }

  constexpr int kBatch = 16;
  std::string requests, want;
  for (int i = 0; i < kBatch; ++i) {
    if (i == kBatch / 2) {
      requests += "sleep 300\n";
      want += "200 slept\r\n";
    }
    requests += "echo " + std::to_string(i) + "\n";
    want += "200 " + std::to_string(i) + "\r\n";
  }
  int fd = client_->ms_fd;
  ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  struct pollfd pfd = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);
  int ready = 0;
  ASSERT_EQ(ioctl(fd, FIONREAD, &ready), 0);
  EXPECT_EQ(ready, static_cast<int>(want.size())) << "the batch's replies left in pieces";
  std::string got;
  char buf[4096];
  while (got.size() < want.size()) {
    ASSERT_EQ(poll(&pfd, 1, 20000), 1);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(ask(client_, "echo after"), (Lines{"200 after"}));
}

// Short requests that arrive in one read but whose replies together pass the
// writer's queue limit: the daemon stops taking them above the high-water
// mark instead of serving the whole batch, so nothing is refused and the peer,
// reading late, gets every reply whole and in order.
TEST_F(DaemonTest, APipelinedBatchPastTheQueueLimitPausesAndLosesNothing) {
  constexpr int kRequests = 40;
  constexpr int kLines = 5;
  constexpr int kSize = 100000;
  static_assert(static_cast<long>(kRequests) * kLines * kSize > 1L * FWBUF_MAX_QUEUE);
  std::string batch;
  for (int i = 0; i < kRequests; ++i)
    batch += "lines " + std::to_string(kLines) + " " + std::to_string(kSize) + "\n";
  send_text(client_, batch);
  std::this_thread::sleep_for(std::chrono::seconds(2)); // the peer reads late
  tavix::moxet_test::limit_waits(client_, kPatientSeconds);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    Lines r = read_reply(client_);
    ASSERT_EQ(r.size(), static_cast<size_t>(kLines + 2));
    EXPECT_EQ(r.front(), "215 Data follows, terminated by \".\"");
    EXPECT_EQ(r.back(), ".");
    for (int j = 0; j < kLines; ++j)
      ASSERT_EQ(r[static_cast<size_t>(j) + 1].substr(0, 2), std::to_string(j) + " ");
  }
  EXPECT_EQ(ask(client_, "echo done"), (Lines{"200 done"}));
}

// The daemon under a descriptor limit of 64: idle peers use up its
// descriptors, and the daemon sleeps instead of spinning on a failing accept.
class LimitedDaemonTest : public DaemonTest {
protected:
  LimitedDaemonTest() { extra_args_ = {"-f", "64"}; }

  long long cpu_us() {
    Lines r = ask(client_, "cpu");
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? 0 : std::stoll(r[0].substr(4));
  }

  // A non-blocking connection to the daemon's socket, or -1.
  int raw_connect() {
    struct sockaddr_un sun;
    mgmt_sock_addr_by_name("testd", &sun);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

bool has_input(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

TEST_F(LimitedDaemonTest, OutOfDescriptorsDoesNotSpinAndRecovers) {
  // 100 peers, given the time to be accepted; once the daemon is out of
  // descriptors and its backlog is full, further connects fail.
  std::vector<int> idle;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (idle.size() < 100 && std::chrono::steady_clock::now() < give_up) {
    int fd = raw_connect();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    idle.push_back(fd);
    give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  ASSERT_GT(idle.size(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long before = cpu_us();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long long used = cpu_us() - before;
  EXPECT_LT(used, 300000) << "the daemon used " << used << " us of CPU in 2 s while idle";

  // Peers that got the sign-on were accepted; the others wait in the backlog.
  std::vector<int> accepted, waiting;
  for (int fd : idle)
    (has_input(fd, 0) ? accepted : waiting).push_back(fd);
  ASSERT_FALSE(accepted.empty());
  ASSERT_FALSE(waiting.empty()) << "the descriptor limit was never reached";
  // One accepted peer and every waiting one leave; a new peer is then served.
  close(accepted.back());
  accepted.pop_back();
  for (int fd : waiting)
    close(fd);
  mgmt_sock_t *fresh = nullptr;
  for (int i = 0; i < 100 && fresh == nullptr; ++i) {
    fresh = mgmt_sock_connect("testd");
    if (fresh == nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(fresh, nullptr);
  tavix::moxet_test::limit_waits(fresh);
  EXPECT_EQ(next_line(fresh).value_or("").substr(0, 4), "220 ");
  EXPECT_EQ(ask(fresh, "echo back"), (Lines{"200 back"}));
  mgmt_sock_close(fresh, 0);
  for (int fd : accepted)
    close(fd);
}

} // namespace
