// The web-authentication relay against the fake firewall-authentication
// daemon (testing/peers/lurind_peer.py): the result codes of the address
// query, logins answered at once, on a later poll or never, the queue limit,
// the socket time-outs, and the messages the peer logged compared byte for
// byte with layouts built here from the field table.
#include "portiqd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "gatekeeper.h"
#include "gk_bytes.h"

namespace {

// Real time: the short socket time-out (0.1 s) must leave the peer time to
// answer on a loaded machine. Polls are driven by the tests themselves.
const bool kRealTime = [] { return unsetenv("TAVIX_TIME_SCALE") == 0; }();

using tavix::portiqd_test::Bytes;
using tavix::portiqd_test::hex;

// Writes v at off in host byte order, which is the order the expected layouts below use for
// numeric fields.
void put32(Bytes &b, size_t off, uint32_t v) {
  std::memcpy(b.data() + off, &v, 4);
}
// Copies s without its terminating NUL; the buffers here start zero-filled, so the bytes after the
// text stay zero.
void put_text(Bytes &b, size_t off, const char *s) {
  std::memcpy(b.data() + off, s, std::strlen(s));
}

// Builds an address whose first four bytes hold host_order as a host-order word and whose other
// bytes are zero.
gk_addr_t v4(uint32_t host_order) {
  gk_addr_t a{};
  std::memcpy(a.ga_addr, &host_order, 4);
  return a;
}

// Each test gets a fresh event base and an empty relay state, and may start one fake peer whose
// pid the fixture tracks.
class Webauth : public tavix::portiqd_test::PortiqdTest {
protected:
  // The real-time check runs before anything else is set up, so a scaled clock stops the test
  // before a peer is started.
  void SetUp() override {
    PortiqdTest::SetUp();
    ASSERT_TRUE(kRealTime);
    ASSERT_EQ(evCreate(&portiqd_state.pst_ev), 0);
    webauth_reset();
  }
  // Resets the relay first, then stops the peer with SIGTERM and reaps it so no child outlives the
  // test, and only then frees the event base.
  void TearDown() override {
    webauth_reset();
    if (peer_ > 0) {
      kill(peer_, SIGTERM);
      waitpid(peer_, nullptr, 0);
    }
    evDestroy(portiqd_state.pst_ev);
    PortiqdTest::TearDown();
  }

  // Writes the scenario and starts the peer on it, then waits until the pid file under the root
  // holds this peer's pid. That file is what the address query looks for: without it the query
  // returns 2.
  void start_peer(const std::string &scenario) {
    root_.write_file("/scenario.json", scenario);
    peer_ = tavix::portiqd_test::spawn({"/usr/bin/python3", LURIND_PEER, "--root", root_.dir(),
                                        "--scenario", root_.path("/scenario.json"), "--log",
                                        root_.path("/peer.log")});
    std::string pid = root_.path("/var/run/lurind.pid");
    ASSERT_TRUE(tavix::portiqd_test::wait_for([&] {
      std::ifstream f(pid);
      std::string line;
      return std::getline(f, line) && std::atoi(line.c_str()) == peer_;
    }));
  }

  // The messages the peer logged: type and bytes.
  std::vector<std::pair<int, std::string>> logged() const {
    // Each log line is a message type followed by the message bytes as a hex string; tests compare
    // these against hex() of a layout built here.
    std::vector<std::pair<int, std::string>> out;
    std::ifstream f(root_.path("/peer.log"));
    int type;
    std::string bytes;
    while (f >> type >> bytes)
      out.emplace_back(type, bytes);
    return out;
  }

  // Runs is_webauth_enabled for one address and copies the system id and name out only when the
  // caller asks for them.
  int query(uint32_t addr, uint32_t *id = nullptr, std::string *name = nullptr) {
    gk_addr_t a = v4(addr);
    uint32_t lsys = 0;
    char text[64];
    int r = is_webauth_enabled(&a, 1, &lsys, text, sizeof text);
    if (id != nullptr)
      *id = lsys;
    if (name != nullptr)
      *name = text;
    return r;
  }

  // A login on a socket pair; *client is the page's end.
  int login(const char *user, const char *password, int *client, char *answer) {
    // sv[0] plays the page and sv[1] is handed to the relay.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *client = sv[0];
    gk_addr_t remote = v4(0x0a000001), local = v4(0xc0a80101);
    // The four fixed texts are the same ones the broker login in LoginAnsweredAtOnce sends. A
    // result of 2 means the login was queued and the relay keeps sv[1] to write its answer later,
    // so only other results close sv[1] here.
    int r = lurind_authenticate(sv[1], user, password, "7", "t4", "0x10", "42", &remote, &local, 1,
                                answer);
    if (r != 2)
      close(sv[1]);
    return r;
  }

  // Stays 0 until start_peer runs, so TearDown only kills a peer that was started.
  pid_t peer_ = 0;
};

// The reply the page reads on its end (non-blocking: nothing yet is empty).
Bytes reply_on(int fd) {
  // Reads at most one gk_request_t. A recv error such as EAGAIN (no reply yet) and a closed peer
  // both give an empty result.
  Bytes out(sizeof(gk_request_t));
  ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The peer answers each query with the next scenario entry, and cases lists what the relay returns
// for each. An unknown code 9 and a closed connection both read as 0, and code 3 carries the
// system id and name. The time-out flag is set by code 1 with a nonzero max_timeout and cleared
// again by code 1 with 0.
TEST_F(Webauth, AddressQueryResultCodes) {
  EXPECT_EQ(query(0x0a000001), 2) << "no pid file";
  start_peer(R"({"query": [
      {"code": 0}, {"code": 2}, {"code": 3, "lsys_id": 5, "lsys_name": "tenant-a"}, {"code": 9},
      {"close": true}, {"code": 1, "max_timeout": 30, "lsys_id": 0, "lsys_name": ""},
      {"code": 1, "max_timeout": 0}]})");
  struct Case {
    int result;
    uint32_t id;
    const char *name;
    int timeout_set;
  } cases[] = {{0, 0, "", 0}, {2, 0, "", 0}, {3, 5, "tenant-a", 0}, {0, 0, "", 0},
               {0, 0, "", 0}, {1, 0, "", 1}, {1, 0, "", 0}};
  EXPECT_EQ(webauth_timeout_is_set(), 0);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n++);
    // The id is preset to 99, so reading back 0 proves the query wrote the id even when no system
    // is named.
    uint32_t id = 99;
    std::string name;
    EXPECT_EQ(query(0x0a000001, &id, &name), c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(webauth_timeout_is_set(), c.timeout_set);
  }
  // The logged query: type 104, the address record at 24, the flag at 385.
  Bytes want(LURIND_MSG_SIZE, 0);
  put32(want, 0, 104);
  put32(want, 24, 0x0a000001);
  want[385] = 1;
  auto log = logged();
  // There is one logged message per scenario entry, the one the peer answered by closing included.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].first, 104);
  EXPECT_EQ(log[0].second, hex(want));
}

// A GK_TYPE_WEBAUTH_IP request handed to portiqd_vosd_connect_cb is answered with gk_type 1, the
// query code in gk_data and the system id in the first word of gk_addr, all in network order. Code
// 1 with an empty name is expected to come back as "root".
TEST_F(Webauth, BrokerRepliesToTheQuery) {
  start_peer(R"({"query": [{"code": 1, "lsys_id": 7, "lsys_name": "", "max_timeout": 5},
                           {"code": 3, "lsys_id": 2, "lsys_name": "blue"}]})");
  for (auto [code, id, name] : {std::tuple{1u, 7u, "root"}, std::tuple{3u, 2u, "blue"}}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gk_request_t req{};
    req.gk_type = htonl(GK_TYPE_WEBAUTH_IP);
    req.gk_data = htonl(1);
    ASSERT_EQ(write(sv[0], &req, sizeof req), static_cast<ssize_t>(sizeof req));
    portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, sv[1], nullptr, 0, nullptr, 0);
    gk_request_t reply{};
    ASSERT_EQ(read(sv[0], &reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
    close(sv[0]);
    EXPECT_EQ(ntohl(reply.gk_type), 1u);
    EXPECT_EQ(ntohl(reply.gk_data), code);
    uint32_t word;
    std::memcpy(&word, reply.gk_addr.ga_addr, 4);
    EXPECT_EQ(ntohl(word), id);
    EXPECT_STREQ(reply.gk_text, name);
  }
}

// The relay's socket time-out is 3 s until a query has returned 1 and 0.1 s after that. Receive
// and send use the same value, and keep-alive is on.
TEST_F(Webauth, TimeoutsFollowTheMaximumTimeout) {
  start_peer(R"({"query": [{"code": 1, "max_timeout": 30}]})");
  auto timeout_us = [] {
    int fd = -1;
    EXPECT_EQ(lurind_connect(&fd), 0);
    struct timeval rcv {
    }, snd{};
    socklen_t len = sizeof rcv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
    len = sizeof snd;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
    int keep = 0;
    len = sizeof keep;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
    EXPECT_EQ(keep, 1);
    EXPECT_EQ(rcv.tv_sec * 1000000 + rcv.tv_usec, snd.tv_sec * 1000000 + snd.tv_usec);
    close(fd);
    return rcv.tv_sec * 1000000L + rcv.tv_usec;
  };
  EXPECT_EQ(timeout_us(), 3000000); // 3 s
  EXPECT_EQ(query(0x0a000001), 1);
  EXPECT_EQ(timeout_us(), 100000); // 0.1 s
}

// Code 2 is a success that carries the peer's text; code 5 is answered with gk_data 0 and no text.
TEST_F(Webauth, LoginAnsweredAtOnce) {
  start_peer(R"({"auth": [{"code": 2, "user": "alice", "text": "welcome alice"}, {"code": 5}]})");
  // Through the broker: the reply carries gk_data 1 and the answer text.
  auto login_request = [](const char *user) {
    // A login is a gk_request_t header followed by a gk_login_ext_t that holds six texts (user,
    // password and four fields) and the two addresses.
    Bytes req(sizeof(gk_request_t) + sizeof(gk_login_ext_t), 0);
    gk_request_t head{};
    head.gk_type = htonl(GK_TYPE_WEBAUTH_LOGIN);
    head.gk_data = htonl(1);
    std::memcpy(req.data(), &head, sizeof head);
    gk_login_ext_t ext{};
    std::snprintf(ext.gl_text[0], sizeof ext.gl_text[0], "%s", user);
    std::snprintf(ext.gl_text[1], sizeof ext.gl_text[1], "%s", "s3cret");
    std::snprintf(ext.gl_text[2], sizeof ext.gl_text[2], "%s", "7");
    std::snprintf(ext.gl_text[3], sizeof ext.gl_text[3], "%s", "t4");
    std::snprintf(ext.gl_text[4], sizeof ext.gl_text[4], "%s", "0x10");
    std::snprintf(ext.gl_text[5], sizeof ext.gl_text[5], "%s", "42");
    ext.gl_remote = v4(0x0a000001);
    ext.gl_local = v4(0xc0a80101);
    std::memcpy(req.data() + sizeof head, &ext, sizeof ext);
    return req;
  };
  for (auto [user, data, text] :
       {std::tuple{"alice", 1u, "welcome alice"}, std::tuple{"bob", 0u, ""}}) {
    SCOPED_TRACE(user);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Bytes req = login_request(user);
    ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, sv[1], nullptr, 0, nullptr, 0);
    gk_request_t reply{};
    ASSERT_EQ(read(sv[0], &reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
    close(sv[0]);
    EXPECT_EQ(ntohl(reply.gk_type), 2u);
    EXPECT_EQ(ntohl(reply.gk_data), data);
    EXPECT_STREQ(reply.gk_text, text);
  }
  // The logged authentication, field by field from the layout table.
  Bytes want(LURIND_MSG_SIZE, 0);
  put32(want, 0, 9);
  put32(want, 12, 0x10);
  put32(want, 20, 7);
  put32(want, 24, 0x0a000001);
  put32(want, 44, 0xffffffffu);
  put_text(want, 48, "alice");
  put_text(want, 178, "t4");
  put32(want, 376, 9);
  want[385] = 1;
  put32(want, 388, 42);
  put_text(want, 392, "s3cret");
  const uint8_t local[] = {192, 168, 1, 1};
  std::memcpy(want.data() + 592, local, sizeof local);
  auto log = logged();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, 9);
  EXPECT_EQ(log[0].second, hex(want));
  // Empty user or password: nothing is sent.
  char answer[GK_TEXT_LEN] = "";
  int client = -1;
  // An empty user or an empty password makes login return -1, and the unchanged log count below
  // shows that no message reached the peer.
  EXPECT_EQ(login("", "pw", &client, answer), -1);
  close(client);
  EXPECT_EQ(login("carol", "", &client, answer), -1);
  close(client);
  EXPECT_EQ(logged().size(), 2u);
}

// The peer delays its answer by 1.5 s, so it misses the immediate read: the relay returns 2,
// queues the login, and a later poll passes the answer on.
TEST_F(Webauth, PendingLoginAnsweredOnALaterPoll) {
  start_peer(R"({"query": [{"code": 1, "max_timeout": 1000}],
                 "auth": [{"code": 2, "text": "late but fine", "delay": 1.5}]})");
  // Before a query returned 1 the short time-out is 3 s and nothing queues.
  ASSERT_EQ(query(1), 1);
  char answer[GK_TEXT_LEN] = "";
  int client = -1;
  ASSERT_EQ(login("dave", "pw", &client, answer), 2);
  EXPECT_EQ(webauth_queue_length(), 1);
  // The first two polls come well before the 1.5 s delay ends, so the page must still see nothing.
  for (int poll = 1; poll <= 2; ++poll) {
    gk_to_lurind_check(portiqd_state.pst_ev, nullptr, {}, {});
    EXPECT_TRUE(reply_on(client).empty()) << "poll " << poll;
  }
  // The answer comes 1.5 s after the request: a later poll passes it on,
  // whenever the peer (on a loaded machine) got round to sending it. Polls
  // every 0.25 s leave the 60 a login may wait 15 s for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Bytes reply;
  for (int poll = 3; reply.empty() && poll <= 60; ++poll) {
    if (poll > 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    gk_to_lurind_check(portiqd_state.pst_ev, nullptr, {}, {});
    reply = reply_on(client);
  }
  ASSERT_EQ(reply.size(), sizeof(gk_request_t));
  gk_request_t r;
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_EQ(ntohl(r.gk_type), 2u);
  EXPECT_EQ(ntohl(r.gk_data), 1u);
  EXPECT_STREQ(r.gk_text, "late but fine");
  // An answered login leaves the queue.
  EXPECT_EQ(webauth_queue_length(), 0);
  close(client);
}

// A silent peer never answers. After 59 polls the page has received nothing, and the 60th poll
// gives up and sends it gk_data 0.
TEST_F(Webauth, PendingLoginFailsAfterSixtyPolls) {
  start_peer(R"({"query": [{"code": 1, "max_timeout": 1000}], "auth": [{"silent": true}]})");
  ASSERT_EQ(query(1), 1);
  char answer[GK_TEXT_LEN] = "";
  int client = -1;
  ASSERT_EQ(login("erin", "pw", &client, answer), 2);
  for (int poll = 1; poll <= 59; ++poll)
    gk_to_lurind_check(portiqd_state.pst_ev, nullptr, {}, {});
  EXPECT_TRUE(reply_on(client).empty());
  gk_to_lurind_check(portiqd_state.pst_ev, nullptr, {}, {});
  Bytes reply = reply_on(client);
  ASSERT_EQ(reply.size(), sizeof(gk_request_t));
  gk_request_t r;
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_EQ(ntohl(r.gk_data), 0u);
  close(client);
}

// Fills the queue with LURIND_QUEUE_MAX logins to a silent peer. The next login is refused with -1
// in under 2 s, and the queue length stays at the limit.
TEST_F(Webauth, QueueHoldsAtMost128Logins) {
  start_peer(R"({"query": [{"code": 1, "max_timeout": 1000}], "auth": [{"silent": true}]})");
  ASSERT_EQ(query(1), 1);
  std::vector<int> clients;
  char answer[GK_TEXT_LEN] = "";
  for (int i = 0; i < LURIND_QUEUE_MAX; ++i) {
    int client = -1;
    ASSERT_EQ(login("user", "pw", &client, answer), 2) << i;
    clients.push_back(client);
  }
  int client = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login("one-too-many", "pw", &client, answer), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(client);
  EXPECT_EQ(webauth_queue_length(), LURIND_QUEUE_MAX);
  for (int fd : clients)
    close(fd);
}

} // namespace
