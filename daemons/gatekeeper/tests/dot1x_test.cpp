// The 802.1X client against the fake authenticator (testing/peers/
// dot1x_peer.py) on 127.0.0.1:33015 in a network namespace of this test's
// own: the frames the peer logged compared with golden bytes built here from
// the catalogue's offsets, the answers mapped to gatekeeper replies, a split
// answer, a silent peer, an unreachable peer and bad answers.
#include "portiqd_fixture.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "gatekeeper.h"
#include "gk_bytes.h"

namespace {

// The 65-second answer wait becomes 3.25 s.
const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.05", 1) == 0; }();

using tavix::portiqd_test::Bytes;
using tavix::portiqd_test::hex;

// A frame: the header {0, body length, type} and a zeroed body.
Bytes frame(uint32_t type, size_t body) {
  // Lays out a 12-byte header followed by a zeroed body. The first word stays zero, the body
  // length goes at offset 4 and the type at offset 8, both big-endian. For example, frame(9, 256)
  // is 268 bytes, with 00 00 01 00 at bytes 4..7 and 00 00 00 09 at bytes 8..11.
  Bytes f(12 + body, 0);
  uint32_t len = htonl(static_cast<uint32_t>(body)), t = htonl(type);
  std::memcpy(f.data() + 4, &len, 4);
  std::memcpy(f.data() + 8, &t, 4);
  return f;
}
// body_off counts from the start of the body, so 12 is added. Only strlen(s) bytes are copied and
// no terminator is written, so the string ends at the zero fill that frame() left.
void text_at(Bytes &f, size_t body_off, const char *s) {
  std::memcpy(f.data() + 12 + body_off, s, std::strlen(s));
}

// This is a type-16 frame with a 16-byte body whose body byte 12 is set to 1. The expected log
// holds it three times: before the login frame, before the ifl/ic/held group, and before the alias
// frame.
Bytes client_type_frame() {
  Bytes f = frame(16, 16);
  f[12 + 12] = 1;
  return f;
}

class Dot1x : public tavix::portiqd_test::PortiqdTest {
protected:
  // Asserting kScaled makes every test fail outright if the time scale could not be set before any
  // wait ran. The event context is created here because serve() hands it to the broker callback.
  void SetUp() override {
    PortiqdTest::SetUp();
    ASSERT_TRUE(kScaled);
    ASSERT_EQ(evCreate(&portiqd_state.pst_ev), 0);
  }
  // The peer is stopped before the event context is destroyed and the base fixture torn down. This
  // keeps a peer from one test off the fixed port in the next.
  void TearDown() override {
    stop_peer();
    evDestroy(portiqd_state.pst_ev);
    PortiqdTest::TearDown();
  }

  // The peer creates the ready file once it listens, and this waits up to wait_for's 20 s for it.
  // A stale /ready would let the wait pass at once, which is why the failure loop removes it
  // between runs.
  void start_peer(const std::string &scenario) {
    root_.write_file("/scenario.json", scenario);
    std::string ready = root_.path("/ready");
    peer_ = tavix::portiqd_test::spawn({"/usr/bin/python3", DOT1X_PEER, "--scenario",
                                        root_.path("/scenario.json"), "--log",
                                        root_.path("/peer.log"), "--ready", ready});
    ASSERT_TRUE(tavix::portiqd_test::wait_for([&] { return access(ready.c_str(), F_OK) == 0; }));
  }
  // Sends SIGTERM, then blocks in waitpid until the peer is gone. Clearing peer_ makes a second
  // call, such as the one in TearDown, do nothing.
  void stop_peer() {
    if (peer_ > 0) {
      kill(peer_, SIGTERM);
      waitpid(peer_, nullptr, 0);
      peer_ = 0;
    }
  }

  // Each log entry is read as a type followed by a hex string, and only the hex is kept. Reading
  // stops at the first entry that does not parse as an integer and a word.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::ifstream f(root_.path("/peer.log"));
    int type;
    std::string bytes;
    while (f >> type >> bytes)
      out.push_back(bytes);
    return out;
  }

  // One request through the broker; the reply (record and tail).
  Bytes serve(uint32_t type, const void *ext, size_t ext_len) {
    Bytes req(sizeof(gk_request_t) + ext_len, 0);
    uint32_t t = htonl(type);
    std::memcpy(req.data(), &t, 4);
    std::memcpy(req.data() + sizeof(gk_request_t), ext, ext_len);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, sv[1], nullptr, 0, nullptr, 0);
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
      out.insert(out.end(), buf, buf + n);
    close(sv[0]);
    return out;
  }
  // The extension starts zeroed, and snprintf cuts the address to fit gi_ip with a terminator.
  Bytes serve_ip(uint32_t type, const char *ip) {
    gk_ip_ext_t ext{};
    std::snprintf(ext.gi_ip, sizeof ext.gi_ip, "%s", ip);
    return serve(type, &ext, sizeof ext);
  }

  pid_t peer_ = 0;
};

// Reads a big-endian word, used for fields the reply carries in network order.
uint32_t be(const Bytes &b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return ntohl(v);
}
// Reads a word as stored, without conversion, for fields the reply carries in host order, such as
// the value at offset 16 of the radius reply.
uint32_t host(const Bytes &b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Five requests produce eight logged frames, because three of them are preceded by the client-type
// frame. The wait therefore counts to 8.
TEST_F(Dot1x, FramesMatchTheCatalogue) {
  start_peer(R"({"9": {"status": 0, "value": 77}, "12": {"ifl": 5}, "13": {"addr": 1},
                 "14": {"status": 0}})");
  gk_radius_ext_t radius{};
  std::snprintf(radius.gr_text[0], 60, "alice");
  std::snprintf(radius.gr_text[1], 60, "pw-b");
  std::snprintf(radius.gr_text[2], 60, "10.1.2.3");
  std::snprintf(radius.gr_text[3], 60, "text-d");
  // Since htonl is applied, the value is expected in the login body as the bytes 1, 2, 3, 4 at
  // body offset 192.
  radius.gr_value = htonl(0x01020304);
  serve(GK_TYPE_HTTP_RADIUS, &radius, sizeof radius);
  serve_ip(GK_TYPE_CP_IFL, "10.0.0.9");
  serve_ip(GK_TYPE_CP_IC_IP, "10.0.0.10");
  serve_ip(GK_TYPE_CP_HELD, "10.0.0.11");
  serve_ip(GK_TYPE_CP_ALIAS_DEL, "10.0.0.12");
  ASSERT_TRUE(tavix::portiqd_test::wait_for([&] { return logged().size() >= 8; }));

  // The four 60-byte texts land in the login body in a different order from gr_text: gr_text[2]
  // (the address) at 12, [0] at 72, [1] at 132, and [3] at 196 after the 4-byte value.
  Bytes login = frame(9, 256);
  text_at(login, 12, "10.1.2.3");
  text_at(login, 72, "alice");
  text_at(login, 132, "pw-b");
  const uint8_t v[] = {1, 2, 3, 4};
  std::memcpy(login.data() + 12 + 192, v, 4);
  text_at(login, 196, "text-d");
  Bytes rx_if = frame(12, 332);
  text_at(rx_if, 272, "10.0.0.9");
  Bytes ic_info = frame(13, 408);
  text_at(ic_info, 348, "10.0.0.10");
  Bytes pre_login = frame(14, 76);
  text_at(pre_login, 16, "10.0.0.11");
  Bytes alias = frame(15, 76);
  text_at(alias, 16, "10.0.0.12");
  std::vector<std::string> want = {hex(client_type_frame()),
                                   hex(login),
                                   hex(client_type_frame()),
                                   hex(rx_if),
                                   hex(ic_info),
                                   hex(pre_login),
                                   hex(client_type_frame()),
                                   hex(alias)};
  EXPECT_EQ(logged(), want);
}

// The expectations map peer answer types to reply types: answer 9 gives reply 8, 12 gives 9, 13
// gives 12, and 14 gives 13. Each reply carries its status at offset 8.
TEST_F(Dot1x, AnswersMapToReplies) {
  start_peer(R"({"9": {"status": 0, "value": 4660},
                 "12": {"ifl": 300, "mac": "00a0b0c0d0e0", "fill": 7, "b1": 8, "b2": 9},
                 "13": {"addr": 3232235777, "ifl": 44, "session": "sess-1", "text": "t52",
                        "mac": "0102030405ff", "fill": 66, "b": 5},
                 "14": {"status": 1}})");
  gk_radius_ext_t radius{};
  std::snprintf(radius.gr_text[0], 60, "alice");
  std::snprintf(radius.gr_text[2], 60, "10.1.2.3");
  Bytes r8 = serve(GK_TYPE_HTTP_RADIUS, &radius, sizeof radius);
  ASSERT_EQ(r8.size(), sizeof(gk_request_t));
  EXPECT_EQ(be(r8, 0), 8u);
  EXPECT_EQ(be(r8, 8), 0u);
  EXPECT_EQ(host(r8, 16), 4660u);

  Bytes r9 = serve_ip(GK_TYPE_CP_IFL, "10.0.0.9");
  ASSERT_EQ(r9.size(), sizeof(gk_request_t) + sizeof(gk_ifl_tail_t));
  EXPECT_EQ(be(r9, 0), 9u);
  EXPECT_EQ(be(r9, 8), 0u);
  // The mac occupies 1064..1069, the 247 fill bytes 1070..1316, and b1 and b2 sit at 1317 and
  // 1318, which is 1070 + 247 and one past that.
  EXPECT_EQ(be(r9, 16), 300u);
  const uint8_t mac[] = {0x00, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0};
  EXPECT_EQ(Bytes(r9.begin() + 1064, r9.begin() + 1070), Bytes(mac, mac + 6));
  EXPECT_EQ(Bytes(r9.begin() + 1070, r9.begin() + 1070 + 247), Bytes(247, 7));
  EXPECT_EQ(r9[1317], 8);
  EXPECT_EQ(r9[1318], 9);

  Bytes r12 = serve_ip(GK_TYPE_CP_IC_IP, "10.0.0.10");
  ASSERT_EQ(r12.size(), sizeof(gk_request_t) + GK_IC_TAIL_WIRE);
  EXPECT_EQ(be(r12, 0), 12u);
  EXPECT_EQ(be(r12, 8), 0u);
  // The address 3232235777 goes through unconverted, so it is compared in host order.
  EXPECT_EQ(host(r12, 16), 3232235777u);
  EXPECT_EQ(host(r12, 1064), 44u);
  EXPECT_STREQ(reinterpret_cast<const char *>(r12.data() + 1068), "sess-1");
  EXPECT_STREQ(reinterpret_cast<const char *>(r12.data() + 1100), "t52");
  // The mac starts at 1132, so its last byte is at 1137. The fill runs 255 bytes from 1138 through
  // 1392, and b sits at 1393.
  EXPECT_EQ(r12[1132 + 5], 0xff);
  EXPECT_EQ(r12[1138], 66);
  EXPECT_EQ(r12[1138 + 254], 66);
  EXPECT_EQ(r12[1393], 5);

  Bytes r13 = serve_ip(GK_TYPE_CP_HELD, "10.0.0.11");
  ASSERT_EQ(r13.size(), sizeof(gk_request_t));
  EXPECT_EQ(be(r13, 0), 13u);
  EXPECT_EQ(be(r13, 8), 2u); // status 1: held
}

// With no peer listening, the held request still answers status 2, while ifl and alias deletion
// report 1.
TEST_F(Dot1x, FailuresGiveFailureReplies) {
  // No peer at all: held state answers 2, the others report failure.
  EXPECT_EQ(be(serve_ip(GK_TYPE_CP_HELD, "10.0.0.11"), 8), 2u);
  EXPECT_EQ(be(serve_ip(GK_TYPE_CP_IFL, "10.0.0.9"), 8), 1u);
  EXPECT_EQ(dot1x_cp_libalias_delete("10.0.0.12"), 1);
  // Empty texts open no connection.
  uint32_t value = 9;
  // An empty first text fails with 1 and still zeroes *value, which was 9, without opening a
  // connection.
  EXPECT_EQ(dot1x_http_radius_request("", "b", "10.0.0.1", 0, "d", &value), 1);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(dot1x_cp_held_state_request(""), 1);

  // Each mode is set on the entries for types 9, 12 and 14. Although the entry says ifl 5, the ifl
  // reply must carry status 1 and ifl 0.
  struct Case {
    const char *mode;
  } cases[] = {{"garbage"}, {"short"}, {"oversize"}, {"empty"}, {"silent"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    std::string entry = std::string("{\"") + c.mode + "\": true, \"ifl\": 5, \"status\": 0}";
    start_peer("{\"9\": " + entry + ", \"12\": " + entry + ", \"14\": " + entry + "}");
    auto start = std::chrono::steady_clock::now();
    Bytes r = serve_ip(GK_TYPE_CP_IFL, "10.0.0.9");
    ASSERT_EQ(r.size(), sizeof(gk_request_t) + sizeof(gk_ifl_tail_t));
    EXPECT_EQ(be(r, 8), 1u);
    EXPECT_EQ(be(r, 16), 0u);
    EXPECT_EQ(be(serve_ip(GK_TYPE_CP_HELD, "10.0.0.11"), 8), 2u);
    EXPECT_EQ(dot1x_http_radius_request("alice", "b", "10.0.0.1", 0, "d", &value), 1);
    // Even a silent peer is given up after the (scaled) 65 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Removing /ready makes the next start_peer wait for the new peer's own ready file.
    stop_peer();
    std::remove(root_.path("/ready").c_str());
  }
}

// The peer delivers the answer in pieces, and decoding must still yield status 0 and the value 99.
TEST_F(Dot1x, SplitAnswerDecodes) {
  start_peer(R"({"9": {"status": 0, "value": 99, "split": true},
                 "14": {"status": 0, "split": true}})");
  uint32_t value = 0;
  EXPECT_EQ(dot1x_http_radius_request("alice", "b", "10.0.0.1", 0, "d", &value), 0);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(dot1x_cp_held_state_request("10.0.0.1"), 0);
}

// A non-zero status of 3 fails the login with 1 and leaves *value at 0, even though the peer sent
// 99.
TEST_F(Dot1x, RefusedLoginKeepsTheValueZero) {
  start_peer(R"({"9": {"status": 3, "value": 99}})");
  uint32_t value = 5;
  EXPECT_EQ(dot1x_http_radius_request("alice", "b", "10.0.0.1", 0, "d", &value), 1);
  EXPECT_EQ(value, 0u);
}

} // namespace

// The namespace is entered before RUN_ALL_TESTS. Every test, and every peer it forks, inherits it,
// so all of them share the private loopback that port 33015 lives on.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The peer's fixed port lives in a network namespace of this test's own.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
    std::fprintf(stderr, "cannot create a network namespace (needs root)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
