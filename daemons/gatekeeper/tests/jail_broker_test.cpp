// The gatekeeper socket and broker: golden reply records, the descriptor of
// the stand-in management daemon, the peer check with real accounts, the
// listener's ownership and move, the cached configuration copy, and bad
// requests that are closed without a reply while the daemon goes on.
#include "portiqd_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "daemon_harness.h"
#include "ddl_store.h"
#include "fdpass.h"
#include "gatekeeper.h"
#include "own_process.h"
#include "path_table.h"
#include "product_info.h"
#include <tavix/base/file_replace.h>

namespace {

// Every wait of the broker scaled down (the time seam reads this once).
const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.2", 1) == 0; }();

using Bytes = std::vector<uint8_t>;

Bytes request(uint32_t type, uint32_t data_word, size_t ext_size = 0, const char *text = "") {
  gk_request_t r;
  std::memset(&r, 0, sizeof r);
  r.gk_type = htonl(type);
  r.gk_data = data_word;
  std::snprintf(r.gk_text, sizeof r.gk_text, "%s", text);
  Bytes b(sizeof r + ext_size, 0);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

Bytes read_all(int fd) {
  Bytes out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.insert(out.end(), buf, buf + n);
  return out;
}

uint32_t be_at(const Bytes &b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return ntohl(v);
}

class Gatekeeper : public tavix::portiqd_test::PortiqdTest {
protected:
  void SetUp() override {
    PortiqdTest::SetUp();
    ASSERT_EQ(evCreate(&portiqd_state.pst_ev), 0);
    std::snprintf(portiqd_state.pst_settings.ps_jail_dir,
                  sizeof portiqd_state.pst_settings.ps_jail_dir, "%s", "/jail");
    root_.mkdirs("/var/run/db");
    root_.mkdirs("/jail/var/run");
    root_.mkdirs("/jail/mfs");
  }
  void TearDown() override {
    if (vosd_ > 0) {
      kill(vosd_, SIGTERM);
      tavix::portiqd_test::wait_exit(vosd_);
    }
    if (broker_ > 0) {
      kill(broker_, SIGKILL);
      waitpid(broker_, nullptr, 0);
    }
    evDestroy(portiqd_state.pst_ev);
    PortiqdTest::TearDown();
  }

  // Serves one request written to a socket pair (whole or not); returns what
  // the broker answered before it closed the connection.
  Bytes serve(const Bytes &req, int *passed_fd = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, sv[1], nullptr, 0, nullptr, 0);
    drain();
    if (passed_fd != nullptr)
      *passed_fd = fdpass_recv_fd(sv[0]);
    Bytes out = read_all(sv[0]);
    close(sv[0]);
    return out;
  }

  // Runs the event loop until no request is on its way in (each ends by
  // arriving whole, by its peer, or by its deadline).
  void drain() {
    evTimerID check;
    ASSERT_EQ(evSetTimer(
                  portiqd_state.pst_ev,
                  [](evContext ctx, void *, struct timespec, struct timespec) {
                    if (portiqd_gk_arrivals() == 0)
                      evStop(ctx);
                  },
                  nullptr, evConsTime(0, 0), evConsTime(0, 10000000), &check),
              0);
    evMainLoopSync(portiqd_state.pst_ev);
    evClearTimer(portiqd_state.pst_ev, check);
  }

  // A configuration database with the changed flag and change time given.
  void make_db(bool changed) {
    tavix::testing::write_schema(root_);
    tavix::testing::Committer c(root_, "/var/run/db/veltrin.db");
    if (changed)
      dmf_set_changed_lr(c.db(), nullptr);
    else
      dmf_clear_changed_lr(c.db(), nullptr);
    db_update_ctime(c.db());
    c.commit();
  }

  // Sets the database's change time as a writer's change at sec.usec leaves it.
  void stamp_change(uint32_t sec, uint32_t usec) {
    tavix::testing::Committer c(root_, "/var/run/db/veltrin.db");
    auto *eh = static_cast<dbm_engine_header_t *>(c.db());
    eh->eh_ctime_sec = sec;
    eh->eh_ctime_usec = usec;
    c.commit();
  }

  // Byte 12 of the type-0 reply: the database changed since the copy was
  // last started.
  int db_modified() {
    int fd = -1;
    Bytes reply = serve(request(GK_TYPE_VOSD_FD, 0), &fd);
    close(fd);
    EXPECT_EQ(reply.size(), sizeof(gk_request_t));
    return reply.size() > 12 ? reply[12] : -1;
  }

  void start_vosd() {
    root_.mkdirs("/usr/bin");
    vosd_ = tavix::portiqd_test::spawn({VOSD_BIN});
    std::string sock = root_.path("/var/run/vosd_mgmt");
    ASSERT_TRUE(tavix::portiqd_test::wait_for([&] { return access(sock.c_str(), F_OK) == 0; }));
  }

  // Runs the event loop with the listener in a child process.
  void start_broker() {
    broker_ = fork();
    if (broker_ == 0) {
      evMainLoopSync(portiqd_state.pst_ev);
      _exit(0);
    }
  }

  std::string gk_path() const { return root_.path("/jail/var/run/vosd_gk"); }

  pid_t vosd_ = 0;
  pid_t broker_ = 0;
};

// Sends a type-0 request to the gatekeeper socket as user uid (in a child)
// and reports what it got: 0 a working management connection and a type-5
// reply, 1 the connection closed without a reply, other values failures.
int client_as(uid_t uid, gid_t gid, const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(10);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0)
      _exit(11);
    gk_request_t r{};
    if (send(s, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r))
      _exit(1); // refused before the write completed
    int got = fdpass_recv_fd(s);
    if (got < 0)
      _exit(1);
    gk_request_t reply{};
    if (read(s, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply) ||
        ntohl(reply.gk_type) != GK_TYPE_FD_REPLY)
      _exit(12);
    char line[512] = {};
    if (read(got, line, sizeof line - 1) <= 0 || std::strncmp(line, "220", 3) != 0)
      _exit(13);
    const char cmd[] = "show version\n";
    if (write(got, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1))
      _exit(14);
    std::memset(line, 0, sizeof line);
    if (read(got, line, sizeof line - 1) <= 0 || std::strncmp(line, "200", 3) != 0)
      _exit(15);
    _exit(0);
  }
  return tavix::portiqd_test::wait_exit(pid);
}

// Lets other accounts reach the socket inside the temporary root.
void open_path_to(const std::string &path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path();
       p = p.parent_path())
    chmod(p.c_str(), 0755);
}

TEST_F(Gatekeeper, RecordLayoutOfEveryTypeSize) {
  EXPECT_EQ(sizeof(gk_request_t), 1064u);
  EXPECT_EQ(GK_REQUEST_MAX, 1064u + 1576u);
}

TEST_F(Gatekeeper, TypeZeroPassesAWorkingManagementConnection) {
  start_vosd();
  struct Case {
    bool changed;
    uint32_t data_word; // 1 asks for a session refresh (none exists)
  } cases[] = {{true, 0}, {false, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.changed);
    make_db(c.changed);
    int fd = -1;
    Bytes reply = serve(request(GK_TYPE_VOSD_FD, c.data_word, 0, "no session here"), &fd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reply.size(), sizeof(gk_request_t));
    // gk_type big-endian, gk_data in host order (01 00 00 00 here).
    const Bytes head = {0, 0, 0, 5, 0, 0, 0, 0, uint8_t(c.changed ? 1 : 0), 0, 0, 0};
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), head);
    // The cache was never built: the database is newer than it.
    EXPECT_EQ(reply[12], 1);
    EXPECT_EQ(Bytes(reply.begin() + 13, reply.end()), Bytes(reply.size() - 13, 0));
    char line[256] = {};
    ASSERT_GT(read(fd, line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line, 4), "220 ");
    ASSERT_EQ(write(fd, "show version\n", 13), 13);
    std::memset(line, 0, sizeof line);
    ASSERT_GT(read(fd, line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line, 4), "200 ") << line;
    close(fd);
  }
}

TEST_F(Gatekeeper, TypeZeroWithoutDatabaseOrDaemonSendsNoReply) {
  // No database: the descriptor is passed, the reply is not.
  start_vosd();
  int fd = -1;
  EXPECT_TRUE(serve(request(GK_TYPE_VOSD_FD, 0), &fd).empty());
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_NE(trace_text().find("Failed to open config db"), std::string::npos);
  // No management daemon: nothing at all.
  kill(vosd_, SIGTERM);
  tavix::portiqd_test::wait_exit(vosd_);
  vosd_ = 0;
  make_db(false);
  EXPECT_TRUE(serve(request(GK_TYPE_VOSD_FD, 0)).empty());
  EXPECT_TRUE(capture_.contains("WEB_VOSD_CONNECT_ERROR"));
}

TEST_F(Gatekeeper, TypesWithoutReplyAreReadAndClosed) {
  struct Case {
    uint32_t type;
    size_t ext;
  } cases[] = {{5, 0}, {10, 0}, {11, 0}, {14, sizeof(gk_ip_ext_t)}, {15, 0}, {0x7fffffff, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(serve(request(c.type, htonl(1), c.ext)).empty());
  }
  EXPECT_NE(trace_text().find("LOGOUT request received"), std::string::npos);
}

TEST_F(Gatekeeper, ShortOrSilentRequestsAreClosedWithoutReply) {
  // A record cut short, a record without its extension, a request of one byte.
  Bytes login = request(GK_TYPE_WEBAUTH_LOGIN, 0, sizeof(gk_login_ext_t));
  Bytes query = request(GK_TYPE_WEBAUTH_IP, 0);
  struct Case {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"silent", Bytes{}},
      {"short record", Bytes(query.begin(), query.begin() + 100)},
      {"no extension", request(GK_TYPE_WEBAUTH_LOGIN, 0)},
      {"half extension", Bytes(login.begin(), login.begin() + 2000)},
      {"one byte", Bytes{0}},
  };
  ASSERT_TRUE(kScaled);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(serve(c.bytes).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
  // Unterminated texts are cut at their last byte: the type-1 reply still
  // comes (lurind is not running: 2, not a web-authentication address).
  Bytes ip = request(GK_TYPE_WEBAUTH_IP, 0);
  std::memset(ip.data() + offsetof(gk_request_t, gk_text), 'A', GK_TEXT_LEN);
  Bytes reply = serve(ip);
  ASSERT_EQ(reply.size(), sizeof(gk_request_t));
  EXPECT_EQ(be_at(reply, 0), 1u);
  EXPECT_EQ(be_at(reply, 8), 2u);
  EXPECT_STREQ(reinterpret_cast<const char *>(reply.data() + 36), "root");
}

// Connections whose request has not come in wait without holding the
// caller: each is read as its bytes arrive, a peer has at most
// GK_PEER_ARRIVALS_MAX of them, and each ends at its deadline.
TEST_F(Gatekeeper, IdleConnectionsWaitWithoutHoldingTheLoop) {
  ASSERT_TRUE(kScaled);
  struct Conn {
    int client = -1;
    int broker = -1;
  };
  std::vector<Conn> idle(GK_PEER_ARRIVALS_MAX + 1);
  auto start = std::chrono::steady_clock::now();
  for (Conn &c : idle) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c = {sv[0], sv[1]};
    portiqd_vosd_connect_cb(portiqd_state.pst_ev, nullptr, c.broker, nullptr, 0, nullptr, 0);
  }
  // Every call returned at once; the last connection was one too many.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(portiqd_gk_arrivals(), GK_PEER_ARRIVALS_MAX);
  EXPECT_TRUE(read_all(idle.back().client).empty());
  // The first one's request comes in two pieces while the others idle: it is
  // answered (lurind is not running: 2, not a web-authentication address).
  Bytes query = request(GK_TYPE_WEBAUTH_IP, 0);
  ASSERT_EQ(write(idle[0].client, query.data(), 500), 500);
  ASSERT_EQ(write(idle[0].client, query.data() + 500, query.size() - 500),
            static_cast<ssize_t>(query.size() - 500));
  drain();
  Bytes reply = read_all(idle[0].client);
  ASSERT_EQ(reply.size(), sizeof(gk_request_t));
  EXPECT_EQ(be_at(reply, 0), 1u);
  EXPECT_EQ(be_at(reply, 8), 2u);
  // The silent ones were closed at their deadline (5 s, scaled to 1 s).
  for (size_t i = 1; i < idle.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(read_all(idle[i].client).empty());
    close(idle[i].client);
  }
  close(idle[0].client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(capture_.contains("WEB_VOSD_RECVMSG_PEEK_ERROR"));
}

TEST_F(Gatekeeper, ListenerBelongsToRootAndTheWebAccountAndMoves) {
  ASSERT_EQ(portiqd_gk_listen(), 0);
  struct stat st;
  ASSERT_EQ(stat(gk_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (geteuid() == 0) {
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
  }
  EXPECT_NE(trace_text().find("Listening for vosd requests on /jail/var/run/vosd_gk"),
            std::string::npos);
  // A new jail directory: the old socket is gone, the new one answers.
  root_.mkdirs("/jail2/var/run");
  std::snprintf(portiqd_state.pst_settings.ps_jail_dir,
                sizeof portiqd_state.pst_settings.ps_jail_dir, "%s", "/jail2");
  std::string old_path = gk_path();
  ASSERT_EQ(portiqd_gk_listen(), 0);
  EXPECT_NE(access(old_path.c_str(), F_OK), 0);
  start_vosd();
  make_db(false);
  start_broker();
  EXPECT_EQ(client_as(0, 0, root_.path("/jail2/var/run/vosd_gk")), 0);
  EXPECT_EQ(client_as(0, 0, old_path), 11);
}

TEST_F(Gatekeeper, OnlyRootAndTheWebAccountAreServed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as other accounts";
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(portiqd_gk_listen(), 0);
  open_path_to(gk_path());
  start_vosd();
  open_path_to(root_.path("/var/run/vosd_mgmt"));
  chmod(root_.path("/var/run/vosd_mgmt").c_str(), 0666);
  make_db(true);
  start_broker();
  EXPECT_EQ(client_as(nobody->pw_uid, nobody->pw_gid, gk_path()), 0);
  // uid 1000 in the web account's group may connect but is closed unread.
  EXPECT_EQ(client_as(1000, nobody->pw_gid, gk_path()), 1);
  // The broker is still serving.
  EXPECT_EQ(client_as(0, 0, gk_path()), 0);
}

TEST_F(Gatekeeper, OverlongJailPathFailsTheBind) {
  std::string jail = "/" + std::string(120, 'j');
  std::snprintf(portiqd_state.pst_settings.ps_jail_dir,
                sizeof portiqd_state.pst_settings.ps_jail_dir, "%s", jail.c_str());
  EXPECT_EXIT(portiqd_gk_listen(), ::testing::ExitedWithCode(1), "");
}

// The cache is written by a forked child: the replace helper's fsync seam,
// inherited by the child, reports each directory it syncs through a pipe.
int g_sync_pipe = -1;
int report_dir_sync(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    (void)!write(g_sync_pipe, &st.st_ino, sizeof st.st_ino);
  return fsync(fd);
}

// The broker keeps, for the life of the process, the change time of the
// database it last started a build from, and type 0 answers "newer" by it: the
// build runs in a child of its own, so that this case starts from no build
// and no other case sees one (the type-0 case expects none).
TEST_F(Gatekeeper, TypeElevenBuildsTheCacheOnTheBranchGateway) {
  set_model("52"); // a member of the branch security-gateway family
  if (!router_is_tulkasme())
    GTEST_SKIP() << "fixture model is not of the family";
  start_vosd(); // here, where the fixture stops it
  tavix::testing::in_own_process([&] {
    root_.mkdirs("/usr/bin");
    std::filesystem::copy_file(VOSD_BIN, root_.path("/usr/bin/tavixscript"));
    root_.write_file("/config/veltrin.conf.gz", std::string(1000, 'z'));
    make_db(false);
    int syncs[2];
    ASSERT_EQ(pipe2(syncs, O_CLOEXEC | O_NONBLOCK), 0);
    g_sync_pipe = syncs[1];
    tavix::base::fsync_fn = report_dir_sync;
    EXPECT_TRUE(serve(request(GK_TYPE_CFG_CACHE, 0)).empty());
    tavix::base::fsync_fn = ::fsync;
    close(syncs[1]);
    ASSERT_GT(portiqd_cfg_cache_pid, 0);
    EXPECT_EQ(tavix::portiqd_test::wait_exit(portiqd_cfg_cache_pid), 0);
    // The directory of the cache was synced after the rename, so a crash
    // cannot bring back the old copy.
    std::vector<ino_t> dirs;
    ino_t ino;
    while (read(syncs[0], &ino, sizeof ino) == static_cast<ssize_t>(sizeof ino))
      dirs.push_back(ino);
    close(syncs[0]);
    struct stat mfs {};
    ASSERT_EQ(stat(root_.path("/jail/mfs").c_str(), &mfs), 0);
    EXPECT_EQ(dirs, std::vector<ino_t>{mfs.st_ino});
    std::string doc = root_.read_file("/jail/mfs/cfg.xml");
    EXPECT_NE(doc.find("<configuration database=\"candidate\""), std::string::npos) << doc;
    EXPECT_NE(access(root_.path("/jail/mfs/cfg.xml+").c_str(), F_OK), 0);
    // The cache now matches the database: type 0 reports it fresh.
    int fd = -1;
    Bytes reply = serve(request(GK_TYPE_VOSD_FD, 0), &fd);
    close(fd);
    ASSERT_EQ(reply.size(), sizeof(gk_request_t));
    EXPECT_EQ(reply[12], 0);
    // Too large a configuration removes the copy.
    root_.write_file("/config/veltrin.conf.gz", std::string(1536000 / 36 + 1, 'z'));
    EXPECT_TRUE(serve(request(GK_TYPE_CFG_CACHE, 0)).empty());
    EXPECT_NE(access(root_.path("/jail/mfs/cfg.xml").c_str(), F_OK), 0);
  });
}

// A change made in the same second as the one the copy was built from is
// newer all the same: the microseconds of the change time tell them apart,
// and a second request for the same change builds nothing.
TEST_F(Gatekeeper, TypeElevenRebuildsAfterAChangeInTheSameSecond) {
  set_model("52");
  if (!router_is_tulkasme())
    GTEST_SKIP() << "fixture model is not of the family";
  start_vosd();
  tavix::testing::in_own_process([&] {
    root_.mkdirs("/usr/bin");
    std::filesystem::copy_file(VOSD_BIN, root_.path("/usr/bin/tavixscript"));
    root_.write_file("/config/veltrin.conf.gz", std::string(1000, 'z'));
    make_db(false);
    const auto second = static_cast<uint32_t>(time(nullptr));
    stamp_change(second, 100);
    EXPECT_TRUE(serve(request(GK_TYPE_CFG_CACHE, 0)).empty());
    ASSERT_GT(portiqd_cfg_cache_pid, 0);
    EXPECT_EQ(tavix::portiqd_test::wait_exit(portiqd_cfg_cache_pid), 0);
    EXPECT_EQ(db_modified(), 0);
    // The second change: the copy is stale and type 11 writes it again.
    stamp_change(second, 200);
    EXPECT_EQ(db_modified(), 1);
    ASSERT_EQ(unlink(root_.path("/jail/mfs/cfg.xml").c_str()), 0);
    portiqd_cfg_cache_pid = 0;
    EXPECT_TRUE(serve(request(GK_TYPE_CFG_CACHE, 0)).empty());
    ASSERT_GT(portiqd_cfg_cache_pid, 0);
    EXPECT_EQ(tavix::portiqd_test::wait_exit(portiqd_cfg_cache_pid), 0);
    EXPECT_EQ(access(root_.path("/jail/mfs/cfg.xml").c_str(), F_OK), 0);
    EXPECT_EQ(db_modified(), 0);
    // The same change asked again starts no build.
    portiqd_cfg_cache_pid = 0;
    EXPECT_TRUE(serve(request(GK_TYPE_CFG_CACHE, 0)).empty());
    EXPECT_EQ(portiqd_cfg_cache_pid, 0);
  });
}

} // namespace
