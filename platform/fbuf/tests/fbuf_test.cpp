// Line reader over partial reads, end of input, over-long lines and records;
// XML tokens; queued writer against a peer that does not read, the
// process-wide flush of writers closed with their queue pending, and held
// writers.
#include "fbuf.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pair {
  int a = -1, b = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
    a = sv[0];
    b = sv[1];
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    if (a >= 0)
      close(a);
    if (b >= 0)
      close(b);
  }
  void send(std::string_view s) const {
    ASSERT_EQ(write(b, s.data(), s.size()), (ssize_t)s.size());
  }
};

std::string str(const char *p) {
  return p != nullptr ? p : "<null>";
}

TEST(Fbuf, LinesSplitOverPartialReads) {
  Pair p;
  fbuf_t *fb = fbuf_fdopen(p.a, 0);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>"); // nothing yet, non-blocking
  p.send("ab");
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  EXPECT_EQ(fbuf_buffered(fb), 2u);
  p.send("c\r\nde\n\nf");
  EXPECT_EQ(str(fbuf_gets(fb)), "abc\r");
  EXPECT_GT(fbuf_buffered(fb), 0u);
  EXPECT_EQ(str(fbuf_gets(fb)), "de");
  EXPECT_EQ(str(fbuf_gets(fb)), "");
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  EXPECT_FALSE(fbuf_eof(fb));
  close(p.b);
  p.b = -1;
  EXPECT_EQ(str(fbuf_gets(fb)), "f"); // last line without LF
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  EXPECT_TRUE(fbuf_eof(fb));
  fbuf_close(fb);
  EXPECT_NE(fcntl(p.a, F_GETFD), -1); // the reader leaves the descriptor open
}

TEST(Fbuf, OverLongLinesAreDroppedWholeAndReported) {
  tavix::testing::LogCapture cap;
  Pair p;
  fbuf_t *fb = fbuf_fdopen(p.a, 0);
  fbuf_set_max_line(fb, 16);
  // One long line in one read, one spanning several reads, one exactly at the limit.
  p.send(std::string(40, 'x') + "\nok1\n");
  EXPECT_EQ(str(fbuf_gets(fb)), "ok1");
  p.send(std::string(20, 'y'));
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  p.send(std::string(20, 'y'));
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  p.send("yyy\n" + std::string(16, 'z') + "\n");
  EXPECT_EQ(str(fbuf_gets(fb)), std::string(16, 'z'));
  EXPECT_EQ(fbuf_dropped_lines(fb), 2u);
  EXPECT_TRUE(cap.contains("line of more than 16 bytes"));
  fbuf_close(fb);
}

TEST(Fbuf, RecordModeEndsALineAtEachRecord) {
  Pair p(SOCK_SEQPACKET);
  fbuf_t *fb = fbuf_fdopen(p.a, FBUF_RECORD);
  p.send("one");
  p.send("two\n");
  EXPECT_EQ(str(fbuf_gets(fb)), "one");
  EXPECT_EQ(str(fbuf_gets(fb)), "two");
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  fbuf_close(fb);
}

TEST(Fbuf, DropInputMarksEndAndRecordDataShowsTheBuffer) {
  Pair p;
  fbuf_t *fb = fbuf_fdopen(p.a, 0);
  p.send("a\nrest");
  EXPECT_EQ(str(fbuf_gets(fb)), "a");
  EXPECT_EQ(str(fbuf_gets(fb)), "<null>");
  size_t n = 0;
  const char *d = fbuf_record_data(fb, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::string(d, n), "rest");
  fbuf_drop_input(fb);
  EXPECT_EQ(fbuf_buffered(fb), 0u);
  EXPECT_TRUE(fbuf_eof(fb));
  EXPECT_EQ(fbuf_record_data(fb, &n), nullptr);
  fbuf_close(fb);
}

TEST(Fbuf, XmlTokens) {
  Pair p;
  fbuf_t *fb = fbuf_fdopen(p.a, 0);
  p.send("<?xml version=\"1.0\"?>\n<tvx:rpc-reply a=\"1\">\n <!-- c --> <ok/>text &amp; "
         "more</tvx:rpc-reply");
  struct Want {
    int type;
    const char *text, *rest;
  } want[] = {{FBUF_XML_START, "rpc-reply", "a=\"1\""},
              {FBUF_XML_EMPTY, "ok", ""},
              {FBUF_XML_TEXT, "text &amp; more", ""}};
  for (auto &w : want) {
    int type = 0;
    char *text = nullptr, *rest = nullptr;
    ASSERT_EQ(fbuf_get_xml_namespace(fb, &type, "tvx", &text, &rest), 1);
    EXPECT_EQ(type, w.type);
    EXPECT_STREQ(text, w.text);
    EXPECT_STREQ(rest, w.rest);
  }
  int type = 0;
  char *text = nullptr;
  EXPECT_EQ(fbuf_get_xml_namespace(fb, &type, nullptr, &text, nullptr), 0); // incomplete tag
  p.send(">");
  ASSERT_EQ(fbuf_get_xml_namespace(fb, &type, nullptr, &text, nullptr), 1);
  EXPECT_EQ(type, FBUF_XML_END);
  EXPECT_STREQ(text, "tvx:rpc-reply");
  EXPECT_EQ(fbuf_get_xml_namespace(nullptr, &type, nullptr, &text, nullptr), 0);
  fbuf_close(fb);
}

TEST(Fbuf, BadArguments) {
  EXPECT_EQ(fbuf_fdopen(-1, 0), nullptr);
  EXPECT_EQ(fbuf_fdopen(0, 0x1), nullptr);
  EXPECT_EQ(fbuf_gets(nullptr), nullptr);
  EXPECT_EQ(fwbuf_fdopen(-1, 0), nullptr);
  EXPECT_EQ(fwbuf_write(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(fwbuf_close(nullptr, 0), -1);
  fbuf_close(nullptr);
}

// Reads everything the peer has now (non-blocking) into out.
void slurp(int fd, std::string &out) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<size_t>(n));
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(Fwbuf, QueuesAgainstANonReadingPeerAndDrainsInOrder) {
  Pair p;
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1; // owned by the writer now
  std::string data = pattern(1 << 20);
  for (size_t off = 0; off < data.size(); off += 10000) {
    size_t n = std::min<size_t>(10000, data.size() - off);
    ASSERT_EQ(fwbuf_write(fw, data.data() + off, n, 8), static_cast<int>(n));
  }
  EXPECT_GT(fwbuf_queued(fw), 0u);
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_BLOCKED);
  EXPECT_GT(fwbuf_flush(fw, 0), 0); // peer still not reading
  std::string got;
  for (int i = 0; i < 100000 && got.size() < data.size(); ++i) {
    slurp(p.b, got);
    fwbuf_flush(fw, 0);
  }
  EXPECT_EQ(fwbuf_flush(fw, 0), 0);
  EXPECT_EQ(fwbuf_queued(fw), 0u);
  EXPECT_FALSE(fwbuf_status(fw) & FWBUF_BLOCKED);
  EXPECT_TRUE(got == data) << "bytes lost or reordered: got " << got.size();
  fwbuf_close(fw, 0);
}

TEST(Fwbuf, ClosedWithDrainIsWrittenByTheProcessWideFlush) {
  Pair p;
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  static int released = 0;
  static int cookie = 5;
  fwbuf_set_user(fw, &cookie, [](fwbuf_t *, void *u) { released += *static_cast<int *>(u); });
  EXPECT_EQ(fwbuf_get_user(fw), &cookie);
  std::string data = pattern(300000);
  ASSERT_EQ(fwbuf_write(fw, data.data(), data.size(), 0), static_cast<int>(data.size()));
  ASSERT_GT(fwbuf_queued(fw), 0u);
  EXPECT_EQ(fwbuf_close(fw, FWBUF_CLOSE_DRAIN), 0);
  EXPECT_EQ(released, 5);
  EXPECT_NE(fcntl(p.a, F_GETFD), -1); // still open: data pending
  std::string got;
  int left = 1;
  for (int i = 0; i < 100000 && left > 0; ++i) {
    slurp(p.b, got);
    left = fwbuf_flush(nullptr, FWBUF_CLOSE_DRAIN);
  }
  EXPECT_EQ(left, 0);
  slurp(p.b, got);
  EXPECT_TRUE(got == data);
  char c;
  EXPECT_EQ(read(p.b, &c, 1), 0); // the descriptor was closed once written
  p.a = -1;
}

// A write past the queue limit is refused, and so is every later one, even
// one that would fit: the peer gets the bytes before the refusal and nothing
// after them.
TEST(Fwbuf, RefusalPastTheQueueLimitIsSticky) {
  Pair p;
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1;
  std::string chunk = pattern(1 << 20);
  std::string sent;
  int r;
  while ((r = fwbuf_write(fw, chunk.data(), chunk.size(), 0)) > 0)
    sent += chunk;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_REFUSED);
  EXPECT_EQ(fwbuf_write(fw, "x", 1, 0), -1);
  EXPECT_EQ(errno, ENOBUFS);
  struct iovec iov = {const_cast<char *>("y"), 1};
  EXPECT_EQ(fwbuf_writev(fw, &iov, 1, 0), -1);
  std::string got;
  for (int i = 0; i < 100000 && fwbuf_flush(fw, 0) > 0; ++i)
    slurp(p.b, got);
  slurp(p.b, got);
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
  // Clearing the bit is the caller's explicit choice to write again.
  fwbuf_clear_status(fw, FWBUF_REFUSED);
  EXPECT_EQ(fwbuf_write(fw, "z", 1, 0), 1);
  fwbuf_close(fw, 0);
}

TEST(Fwbuf, WriteToAGonePeerFailsWithoutSignal) {
  Pair p;
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1;
  close(p.b);
  p.b = -1;
  EXPECT_EQ(fwbuf_write(fw, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  fwbuf_close(fw, 0);
}

// A held writer makes no system call per write: what is written while held
// reaches the peer in order and in one piece when a flush or the release of
// the hold writes it.
TEST(Fwbuf, HeldWritesLeaveTogetherInOrder) {
  Pair p;
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1;
  EXPECT_EQ(fwbuf_hold(fw, 1), 0);
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_HELD);
  std::string want;
  for (int i = 0; i < 16; ++i) {
    std::string reply = "200 reply " + std::to_string(i) + "\r\n";
    ASSERT_EQ(fwbuf_write(fw, reply.data(), reply.size(), 8), static_cast<int>(reply.size()));
    want += reply;
  }
  char c;
  EXPECT_EQ(recv(p.b, &c, 1, MSG_DONTWAIT), -1) << "a held write reached the peer";
  EXPECT_EQ(fwbuf_queued(fw), want.size());
  EXPECT_FALSE(fwbuf_status(fw) & FWBUF_BLOCKED) << "held is not blocked";
  EXPECT_EQ(fwbuf_hold(fw, 1), 1); // data queued
  EXPECT_EQ(fwbuf_hold(fw, 0), 0);
  EXPECT_FALSE(fwbuf_status(fw) & FWBUF_HELD);
  EXPECT_EQ(fwbuf_queued(fw), 0u);
  char buf[4096];
  ssize_t n = recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want) << "not all in the first read";

  // A flush writes what is held and the writer stays held.
  ASSERT_EQ(fwbuf_hold(fw, 1), 0);
  ASSERT_EQ(fwbuf_write(fw, "ab", 2, 0), 2);
  struct iovec iov[2] = {{const_cast<char *>("c"), 1}, {const_cast<char *>("de"), 2}};
  ASSERT_EQ(fwbuf_writev(fw, iov, 2, 0), 3);
  EXPECT_EQ(fwbuf_flush(fw, 0), 0);
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_HELD);
  n = recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "abcde");
  EXPECT_EQ(fwbuf_hold(nullptr, 1), -1);
  fwbuf_close(fw, 0);
}

// A long output written while held streams out before the hold ends, and the
// bytes stay in order across the chunks and partial writes of the queue.
TEST(Fwbuf, HeldOutputPastTheHoldLimitStreamsOutInOrder) {
  Pair p;
  int small = 8192;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1;
  fwbuf_hold(fw, 1);
  std::string data = pattern(3 * 1024 * 1024 + 17);
  std::string got;
  // Pieces of odd sizes, so chunk ends and partial sends fall anywhere.
  size_t off = 0;
  for (size_t step = 1; off < data.size(); step = step * 7 % 5003 + 1) {
    size_t n = std::min(step, data.size() - off);
    ASSERT_EQ(fwbuf_write(fw, data.data() + off, n, 0), static_cast<int>(n));
    off += n;
    if (off % 3 == 0)
      slurp(p.b, got); // the peer reads now and then
  }
  EXPECT_GT(got.size(), 0u) << "nothing left before the hold ended";
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_HELD);
  int left = fwbuf_hold(fw, 0);
  for (int i = 0; i < 100000 && left > 0; ++i) {
    slurp(p.b, got);
    left = fwbuf_flush(fw, 0);
  }
  EXPECT_EQ(left, 0);
  slurp(p.b, got);
  EXPECT_TRUE(got == data) << "bytes lost or reordered: got " << got.size();
  fwbuf_close(fw, 0);
}

// Holding changes nothing of the queue limit: a write past it is refused
// while held, so is every later one, and what was queued before still drains.
TEST(Fwbuf, HeldWriterKeepsTheQueueLimitAndItsRefusal) {
  Pair p;
  fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
  p.a = -1;
  fwbuf_hold(fw, 1);
  std::string chunk = pattern(1 << 20);
  std::string sent;
  int r;
  while ((r = fwbuf_write(fw, chunk.data(), chunk.size(), 0)) > 0)
    sent += chunk;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_LE(fwbuf_queued(fw), static_cast<size_t>(FWBUF_MAX_QUEUE));
  EXPECT_TRUE(fwbuf_status(fw) & FWBUF_REFUSED);
  EXPECT_EQ(fwbuf_write(fw, "x", 1, 0), -1);
  EXPECT_EQ(errno, ENOBUFS);
  std::string got;
  for (int i = 0; i < 100000 && fwbuf_hold(fw, 0) > 0; ++i)
    slurp(p.b, got);
  slurp(p.b, got);
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
  fwbuf_close(fw, 0);
}

// Closing a held writer gives what it holds the one attempt a write would have
// made; an aborting close drops it. Records of a seqpacket writer are never
// held: each is sent as it is written.
TEST(Fwbuf, HeldOutputAtCloseAndOnSeqpacket) {
  struct Case {
    const char *name;
    unsigned flags;
    std::string want;
  } cases[] = {
      {"plain close", 0, "held"},
      {"drain close", FWBUF_CLOSE_DRAIN, "held"},
      {"aborting close", FWBUF_CLOSE_ABORT, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    fwbuf_t *fw = fwbuf_fdopen(p.a, 0);
    p.a = -1;
    fwbuf_hold(fw, 1);
    ASSERT_EQ(fwbuf_write(fw, "held", 4, 0), 4);
    fwbuf_close(fw, c.flags);
    std::string got;
    slurp(p.b, got);
    EXPECT_EQ(got, c.want);
    char ch;
    EXPECT_EQ(read(p.b, &ch, 1), 0) << "the descriptor stayed open";
  }
  Pair p(SOCK_SEQPACKET);
  fwbuf_t *fw = fwbuf_fdopen(p.a, FWBUF_SEQPACKET);
  p.a = -1;
  fwbuf_hold(fw, 1);
  EXPECT_EQ(fwbuf_write(fw, "ab", 2, 0), 2);
  EXPECT_EQ(fwbuf_write(fw, "cde", 3, 0), 3);
  EXPECT_EQ(fwbuf_queued(fw), 0u);
  char buf[16];
  EXPECT_EQ(recv(p.b, buf, sizeof buf, MSG_DONTWAIT), 2);
  EXPECT_EQ(recv(p.b, buf, sizeof buf, MSG_DONTWAIT), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  fwbuf_close(fw, 0);
}

TEST(Fwbuf, WritevSendsOneRecordOnSeqpacket) {
  Pair p(SOCK_SEQPACKET);
  fwbuf_t *fw = fwbuf_fdopen(p.a, FWBUF_SEQPACKET);
  p.a = -1;
  char a[] = "ab", b[] = "cd";
  struct iovec iov[2] = {{a, 2}, {b, 2}};
  EXPECT_EQ(fwbuf_writev(fw, iov, 2, 0), 4);
  char buf[16];
  EXPECT_EQ(read(p.b, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  fwbuf_close(fw, 0);
}

TEST(Fwbuf, AddCrlfEndsWithExactlyOneCrLf) {
  struct Case {
    const char *in;
    unsigned flags;
    size_t room;
    int result;
    const char *out;
  } cases[] = {
      {"text", 0x108, 16, 0, "text\r\n"},
      {"line\n", 8, 16, 0, "line\r\n"},
      {".\r\n", 8, 16, 0, ".\r\n"},
      {"200-", 0x400, 16, 0, "200-"},
      {"", 8, 16, 0, "\r\n"},
      {"full", 8, 6, -1, "full"},
      {"x\n\n", 8, 16, 0, "x\n\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[32];
    std::strcpy(buf, c.in);
    size_t len = std::strlen(buf);
    EXPECT_EQ(fwbuf_add_crlf(buf, c.room, &len, c.flags), c.result);
    EXPECT_EQ(std::string(buf, len), c.out);
  }
  size_t len = 1;
  EXPECT_EQ(fwbuf_add_crlf(nullptr, 4, &len, 0), -1);
}

TEST(Fbuf, TaggedTraceLogsBothDirections) {
  tavix::testing::LogCapture cap;
  Pair p;
  fbuf_t *fb = fbuf_fdopen(p.a, 0);
  fwbuf_t *fw = fwbuf_fdopen(dup(p.a), 0);
  fbuf_trace_tagged(fb, "peer", 1, 1);
  fwbuf_trace_tagged(fw, "peer", 1, 1);
  p.send("in\n");
  EXPECT_EQ(str(fbuf_gets(fb)), "in");
  EXPECT_EQ(fwbuf_write(fw, "out", 3, 0), 3);
  fbuf_trace_tagged(fb, "peer", 0, 0);
  p.send("quiet\n");
  EXPECT_EQ(str(fbuf_gets(fb)), "quiet");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"peer: <-- in", "peer: --> out"}));
  fbuf_close(fb);
  fwbuf_close(fw, 0);
}

} // namespace
