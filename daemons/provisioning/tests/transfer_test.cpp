// Notifications and the image download against the scripted server: exact
// bodies as the server parsed them, the retry rule, digests, error answers,
// a stalled transfer, a stop in mid-transfer and the progress fields. Waits
// run under the time seam at 1/100 of real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

#include "log_capture.h"
#include "orben_fixture.h"

using namespace tavix::orben;

namespace {

using tavix::base::UniqueFd;
using tavix::orben_test::kActCode;
using tavix::orben_test::kSerial;
using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;
using tavix::testing::OrbsrvProcess;
using namespace std::chrono_literals;

// Before any wait reads the factor. At 0.03 the stall rule leaves a silent
// server after about 1.8 s: a TLS exchange on a loaded test machine (the
// sanitizer build runs twice as many tests as cores) stays well inside it.
const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.03", 1) == 0; }();

constexpr const char *kNs = "http://tavix.net/zerotouch-bootstrap-server";
constexpr const char *kNotifyPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001/notification";

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes orbsrv generates: byte i is i mod 256.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i & 0xff);
  return s;
}

std::string digest(const std::string &data, const EVP_MD *md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[d[i] >> 4]);
    hex.push_back(kHex[d[i] & 0xf]);
  }
  return hex;
}

// A loopback port nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A relay on loopback between the daemon and the server, for one connection:
// it passes the server's first hold_at bytes (the TLS handshake, the answer's
// head and the start of the body; opaque here), then holds the rest until
// ready() is true or 3 s have passed, then passes everything. The daemon's
// bytes pass at all times. So a transfer pauses in mid-body however fast the
// machine moves the bytes.
class HoldingRelay {
public:
  HoldingRelay(int server_port, size_t hold_at, std::function<bool()> ready)
      : server_port_(server_port), hold_at_(hold_at), ready_(std::move(ready)),
        listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_.get(), 1) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  HoldingRelay(const HoldingRelay &) = delete;
  HoldingRelay &operator=(const HoldingRelay &) = delete;

  bool running() const { return port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Whether the server's bytes reached the hold.
  bool held() const { return held_; }

private:
  void run() {
    UniqueFd client;
    while (!stop_ && !client) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) > 0)
        client.reset(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(server_port_);
    if (!client || !server ||
        connect(server.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return;
    size_t passed = 0; // server bytes passed on
    bool released = false;
    auto hold_end = std::chrono::steady_clock::time_point::max();
    char buf[16384];
    while (!stop_) {
      if (passed >= hold_at_ && !released) {
        auto now = std::chrono::steady_clock::now();
        if (!held_) {
          held_ = true;
          hold_end = now + 3s;
        }
        released = ready_() || now >= hold_end;
      }
      bool holding = held_ && !released;
      pollfd p[2] = {{client.get(), POLLIN, 0},
                     {server.get(), static_cast<short>(holding ? 0 : POLLIN), 0}};
      if (poll(p, 2, holding ? 2 : 50) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (p[0].revents != 0) {
        ssize_t n = read(client.get(), buf, sizeof buf);
        if (n <= 0 || !tavix::base::send_all(server.get(), buf, static_cast<size_t>(n)))
          return;
      }
      if (!holding && p[1].revents != 0) {
        size_t want = passed < hold_at_ ? std::min(sizeof buf, hold_at_ - passed) : sizeof buf;
        ssize_t n = read(server.get(), buf, want);
        if (n <= 0 || !tavix::base::send_all(client.get(), buf, static_cast<size_t>(n)))
          return;
        passed += static_cast<size_t>(n);
      }
    }
  }

  int server_port_;
  size_t hold_at_;
  std::function<bool()> ready_;
  UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false}, held_{false};
  std::thread thread_;
};

class Transfer : public OrbenRoot {
protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    OrbenRoot::SetUp();
    root_.mkdirs("/var/tmp");
    srv_ =
        std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{}, R"({"routes": {}})");
    ASSERT_TRUE(srv_->running());
    use_server(srv_->url());
    std::snprintf(o_->act_code, sizeof o_->act_code, "%s", kActCode);
  }
  void TearDown() override {
    srv_.reset();
    OrbenRoot::TearDown();
  }
  void offer(const char *name, const char *path = "images/img.tgz") {
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    o_->onboarding.image_name = reinterpret_cast<char *>(xmlStrdup(BAD_CAST name));
    o_->onboarding.image_path = reinterpret_cast<char *>(xmlStrdup(BAD_CAST path));
  }
  std::string image_file(const char *name) const {
    std::string p = "/var/tmp/";
    return root_.path(p.append(name));
  }
  std::unique_ptr<OrbsrvProcess> srv_;
};

// ---- notifications ------------------------------------------------------------

TEST_F(Transfer, NotificationBodyAndHeaders) {
  srv_->set_scenario(R"({"routes": {"POST *": [{"status": 200}]}})");
  LogCapture cap;
  EXPECT_EQ(orbend_send_status_msg(3, "configuration-applied", "a <b> & c", 3), 0);
  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto &r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kNotifyPath);
  EXPECT_EQ(r.user.value_or(""), kSerial);
  EXPECT_EQ(r.password.value_or(""), kActCode);
  EXPECT_EQ(r.header("Content-Type"), "application/yang.data+xml");
  EXPECT_FALSE(r.has_header("Expect"));
  // Type and message go in as they are: "<b>" is markup, so this body does
  // not parse, which is what an unescaped message does.
  std::string want = "<input xmlns= \"";
  want.append(kNs).append("\"><notification-type>configuration-applied</notification-type>"
                          "<message>a <b> & c</message></input>");
  EXPECT_EQ(r.body, want);
  EXPECT_FALSE(r.xml.has_value());
  EXPECT_TRUE(cap.contains("3 a <b> & c"));
  EXPECT_TRUE(orbend_files().empty());
}

TEST_F(Transfer, BootstrapCompleteCarriesHostKeys) {
  root_.write_file("/etc/ssh/ssh_host_rsa_key.pub", "ssh-rsa AAAAB3RSAKEY root@host\nsecond\n");
  srv_->set_scenario(R"({"routes": {"POST *": [{"status": 204}]}})");
  EXPECT_EQ(orbend_send_status_msg(3, "bootstrap-complete", "done", 3), 0);
  EXPECT_EQ(orbend_send_status_msg(3, "bootstrap-failed", "failed", 3), 0);
  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_TRUE(reqs[0].xml.has_value());
  const auto &x = *reqs[0].xml;
  std::string ns = "{";
  ns.append(kNs).append("}");
  EXPECT_EQ(x.tag, ns + "input");
  ASSERT_EQ(x.children.size(), 3u);
  EXPECT_EQ(x.children[0].text.value_or(""), "bootstrap-complete");
  EXPECT_EQ(x.children[1].text.value_or(""), "done");
  const auto &keys = x.children[2];
  EXPECT_EQ(keys.tag, ns + "ssh-host-keys");
  ASSERT_EQ(keys.children.size(), 2u);
  EXPECT_EQ(keys.children[0].child(ns + "format")->text.value_or(""), "ssh-rsa");
  EXPECT_EQ(keys.children[0].child(ns + "key-data")->text.value_or(""), "AAAAB3RSAKEY");
  EXPECT_EQ(keys.children[1].child(ns + "format")->text.value_or(""), "ssh-dsa");
  EXPECT_FALSE(keys.children[1].child(ns + "key-data")->text.has_value());
  EXPECT_NE(reqs[0].body.find("</format> <key-data>"), std::string::npos);
  // Any other type: nothing between the message and the end tag.
  EXPECT_NE(reqs[1].body.find("<message>failed</message></input>"), std::string::npos);
}

TEST_F(Transfer, NotificationFailures) {
  LogCapture cap;
  // Trace-only and silent calls send nothing.
  EXPECT_EQ(orbend_send_status_msg(3, nullptr, "failed to initialize curl obj", 1), -1);
  EXPECT_TRUE(cap.contains("3 failed to initialize curl obj"));
  EXPECT_EQ(orbend_send_status_msg(3, "x", "y", 0), -1);
  EXPECT_TRUE(srv_->requests().empty());
  // A 500 is a delivered transfer: one attempt, -1.
  srv_->set_scenario(R"({"routes": {"POST *": [{"status": 500}]}})");
  EXPECT_EQ(orbend_send_status_msg(3, "x", "y", 3), -1);
  EXPECT_EQ(srv_->requests().size(), 1u);
  // Nobody listening: five attempts.
  std::string url = "https://127.0.0.1:";
  url.append(std::to_string(closed_port()));
  o_->mutex.lock();
  std::snprintf(o_->curr_url, sizeof o_->curr_url, "%s", url.c_str());
  o_->mutex.unlock();
  cap.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orbend_send_status_msg(3, "x", "y", 3), -1);
  // Four waits of 30 s, scaled.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3600ms);
  size_t attempts = 0;
  for (const auto &e : cap.with_tag("ORBEND_TRACE"))
    if (e.message.find("orbend_send_status_msg: MSG: 7 ") != std::string::npos)
      ++attempts;
  EXPECT_EQ(attempts, 5u);
  EXPECT_TRUE(orbend_files().empty());
}

// ---- image download ---------------------------------------------------------------

TEST_F(Transfer, DownloadAndDigests) {
  const size_t kSize = 3 * 1024 * 1024 + 17;
  std::string img = pattern(kSize);
  srv_->set_scenario(R"({"routes": {"GET /images/img.tgz": [{"image_bytes": 3145745}]}})");
  // Progress samples are orbend_sample_spacing() apart and none is taken at
  // the end, so a transfer quicker than that records none: the body pauses
  // after its first MiB until a sample has recorded bytes of it.
  HoldingRelay relay(srv_->port(), size_t{1} << 20, [this] {
    tavix::base::LockGuard guard(o_->mutex);
    return o_->onboarding.dl_total > 0 && o_->onboarding.dl_now > 0;
  });
  ASSERT_TRUE(relay.running());
  use_server(relay.url());
  offer("img.tgz");
  ASSERT_EQ(orbend_download_image(), ORBEND_RESULT_ONBOARDING);
  EXPECT_TRUE(relay.held());
  ASSERT_EQ(slurp(image_file("img.tgz")), img);
  struct stat st;
  ASSERT_EQ(stat(image_file("img.tgz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(root_.path("/var/tmp/orben/head.out")).find("200"), std::string::npos);
  std::string sha1 = digest(img, EVP_sha1()), md5 = digest(img, EVP_md5());
  std::string upper = sha1;
  for (char &c : upper)
    c = static_cast<char>(toupper(c));
  EXPECT_EQ(orbend_verify_sha1_image(sha1.c_str()), 1);
  EXPECT_EQ(orbend_verify_sha1_image(upper.c_str()), 0);
  EXPECT_EQ(orbend_verify_sha1_image(md5.c_str()), 0);
  EXPECT_EQ(orbend_verify_sha1_image(nullptr), 0);
  EXPECT_EQ(orbend_verify_md5_image(md5.c_str()), 1);
  EXPECT_EQ(orbend_verify_md5_image(sha1.c_str()), 0);
  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].password.value_or(""), kActCode);
  // The progress fields followed the transfer.
  EXPECT_EQ(o_->onboarding.dl_total, static_cast<double>(kSize));
  EXPECT_GT(o_->onboarding.dl_now, 0.0);
  EXPECT_GT(o_->onboarding.dl_time, 0.0);
  EXPECT_TRUE(orbend_files().empty());
}

// The SHA-1 taken while the image arrived stands only for the file it went
// into: an image replaced or changed since is read again.
TEST_F(Transfer, CheckFollowsAnImageChangedAfterTheDownload) {
  const size_t kSize = 200000;
  std::string img = pattern(kSize);
  std::string other = img;
  other[kSize / 2] = static_cast<char>(other[kSize / 2] ^ 0x55);
  struct Case {
    const char *name;
    std::function<void(const std::string &path)> change;
    std::string now; // the file's content after the change
  } cases[] = {
      {"unchanged", [](const std::string &) {}, img},
      {"replaced by another file",
       [&](const std::string &path) {
         std::string tmp = path + ".new";
         std::ofstream(tmp, std::ios::binary) << other;
         ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
       },
       other},
      {"grown in place",
       [](const std::string &path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "x";
       },
       img + "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    srv_->set_scenario(R"({"routes": {"GET *": [{"image_bytes": 200000}]}})");
    offer("img.tgz");
    ASSERT_EQ(orbend_download_image(), ORBEND_RESULT_ONBOARDING);
    c.change(image_file("img.tgz"));
    ASSERT_EQ(slurp(image_file("img.tgz")), c.now);
    EXPECT_EQ(orbend_verify_sha1_image(digest(c.now, EVP_sha1()).c_str()), 1);
    if (c.now != img) {
      EXPECT_EQ(orbend_verify_sha1_image(digest(img, EVP_sha1()).c_str()), 0);
    }
  }
}

TEST_F(Transfer, DownloadErrorsAndRefusals) {
  struct Case {
    const char *name;
    const char *answer;
    int result;
  } cases[] = {{"404", R"({"status": 404, "body": "no such image"})", ORBEND_RESULT_NOT_FOUND},
               {"401", R"({"status": 401})", ORBEND_RESULT_ACTIVATE},
               {"503", R"({"status": 503})", ORBEND_RESULT_SERVER_ERROR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string scen = R"({"routes": {"GET *": [)";
    scen.append(c.answer).append("]}}");
    srv_->set_scenario(scen);
    offer("img.tgz");
    EXPECT_EQ(orbend_download_image(), c.result);
  }
  // The last error body is kept in the image file.
  srv_->set_scenario(R"({"routes": {"GET *": [{"status": 404, "body": "no such image"}]}})");
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NOT_FOUND);
  EXPECT_EQ(slurp(image_file("img.tgz")), "no such image");
  // A link planted in the image's place is replaced, not followed.
  std::string victim = root_.path("/victim");
  root_.write_file("/victim", "keep");
  unlink(image_file("img.tgz").c_str());
  ASSERT_EQ(symlink(victim.c_str(), image_file("img.tgz").c_str()), 0);
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NOT_FOUND);
  EXPECT_EQ(slurp(victim), "keep");
  size_t before = srv_->requests().size();
  // Names refused before any file or request.
  for (const char *bad : {"../etc/passwd", "a/b"}) {
    SCOPED_TRACE(bad);
    offer(bad);
    EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NO_TRANSFER);
  }
  orbend_cleanup_server_resp_obj(&o_->onboarding);
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NO_TRANSFER);
  offer("img2.tgz");
  o_->serial_num[0] = '\0';
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NO_TRANSFER);
  std::snprintf(o_->serial_num, sizeof o_->serial_num, "%s", kSerial);
  EXPECT_EQ(srv_->requests().size(), before);
  EXPECT_NE(access(image_file("img2.tgz").c_str(), F_OK), 0);
}

TEST_F(Transfer, StallIsAborted) {
  srv_->set_scenario(R"({"routes": {"GET *": [{"image_bytes": 1000000, "stall_after": 1000}]}})");
  offer("img.tgz");
  LogCapture cap;
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_NO_TRANSFER);
  EXPECT_GT(o_->onboarding.same_size_count, 118);
  EXPECT_EQ(o_->onboarding.dl_now, 1000.0);
  EXPECT_EQ(cap.with_tag("ORBEND_CULR_EASY_PERFORM_ERR").size(), 1u);
}

TEST_F(Transfer, StopInMidTransfer) {
  srv_->set_scenario(R"({"routes": {"GET *": [{"image_bytes": 4000000, "rate": 1000000}]}})");
  offer("img.tgz");
  // Stops once bytes have arrived (or after 20 s).
  std::thread stopper([this] {
    for (int i = 0; i < 400; ++i) {
      o_->mutex.lock();
      bool moving = o_->onboarding.dl_now > 0;
      o_->mutex.unlock();
      if (moving)
        break;
      std::this_thread::sleep_for(50ms);
    }
    orbend_set_terminating(1);
  });
  EXPECT_EQ(orbend_download_image(), ORBEND_RESULT_TERMINATING);
  stopper.join();
  orbend_set_terminating(0);
  EXPECT_GT(o_->onboarding.dl_now, 0.0);
  EXPECT_LT(o_->onboarding.dl_now, 4000000.0);
}

TEST_F(Transfer, SilentServerDoesNotHoldTheBootstrap) {
  srv_->set_scenario(R"({"routes": {"GET *": [{"body": "<r/>", "stall_after": 0}]}})");
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_NO_TRANSFER);
}

// A server that trickles bytes restarts the stall rule with every one; the
// low-speed limit and the deadline leave it all the same, in seconds under
// the time seam, and a partial image does not stay.
TEST_F(Transfer, TricklingServerIsLeft) {
  struct Case {
    const char *name;
    std::string answer;
    bool image;
  } cases[] = {
      {"bootstrap answer", R"({"body": ")" + std::string(600, ' ') + R"(", "rate": 20})", false},
      {"image", R"({"image_bytes": 600, "rate": 20})", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string scen = R"({"routes": {"GET *": [)";
    scen.append(c.answer).append("]}}");
    srv_->set_scenario(scen);
    offer("img.tgz");
    auto start = std::chrono::steady_clock::now();
    int r = c.image ? orbend_download_image() : orbend_contact_orbsrv(o_->curr_url);
    EXPECT_EQ(r, ORBEND_RESULT_NO_TRANSFER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.image) {
      EXPECT_NE(access(image_file("img.tgz").c_str(), F_OK), 0);
    }
  }
}

// An image announced larger than its file system can hold beside the reserve
// is left at once and removed; so is one that runs past the size announced.
TEST_F(Transfer, ImageBoundedByTheFreeSpace) {
  srv_->set_scenario(
      R"({"routes": {"GET *": [{"image_bytes": 1125899906842624, "rate": 2000000}]}})");
  offer("img.tgz");
  // Should the bound fail, the download stops after 10 s rather than fill the disk.
  std::atomic<bool> done{false};
  std::thread stopper([&done] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(50ms);
    if (!done)
      orbend_set_terminating(1);
  });
  LogCapture cap;
  int r = orbend_download_image();
  done = true;
  stopper.join();
  orbend_set_terminating(0);
  EXPECT_EQ(r, ORBEND_RESULT_NO_TRANSFER);
  EXPECT_TRUE(cap.contains("do not fit beside the"));
  EXPECT_NE(access(image_file("img.tgz").c_str(), F_OK), 0);
}

TEST(CommandSafety, Texts) {
  struct Case {
    const char *text;
    int safe;
  } cases[] = {{"merge", 1},   {"tavix-install-18.2R3.9-signed.tgz", 1},
               {"a+b_c.1", 1}, {"a b", 0},
               {"a$b", 0},     {"a;b", 0},
               {"a|b", 0},     {"a&b", 0},
               {"a'b", 0},     {"a\"b", 0},
               {"a\nb", 0},    {"", 0},
               {"-rf", 0},     {nullptr, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(orbend_is_safe_for_command(c.text), c.safe);
  }
}

} // namespace
