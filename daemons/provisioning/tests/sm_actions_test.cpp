// The state machine's actions against the scripted provisioning server over
// TLS on loopback: activation with the SM thread and its poller, refused
// codes, configuration entries that fail, failing servers in turn, the
// restore after the reboot of an install and the actions that follow it,
// the install with a command-line stand-in (the state file is on disk
// before the reboot runs), the digest check of a downloaded image and the
// delivery of "bootstrap-complete" across the server list.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

// 10 s become 0.5 s; the stall watch allows 3 s.
#define ORBEN_SM_TIME_SCALE "0.05"
#include "sm_fixture.h"
#include "orbend_client.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"
#include "orbend_state_file.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::cat;
using tavix::orben_test::json_text;
using tavix::orben_test::ok_body;
using tavix::orben_test::sm_applied;
using tavix::orben_test::sm_seen;
using tavix::orben_test::SmSeen;
using tavix::orben_test::SmTest;
using tavix::testing::OrbsrvProcess;
using tavix::testing::OrbsrvRequest;

// The device record's path on the server. SN0001 is the serial the fixture reports, as the
// deviceSerial lines of report() show.
constexpr const char *kDevicePath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001";

// {"routes": {key: [answers], ...}} from (key, answers) pairs.
std::string routes(const std::vector<std::pair<std::string, std::string>> &rs) {
  // Keys go through json_text, but each answer is pasted in raw, so it must already be JSON
  // objects separated by commas. For example, {{"POST *", R"({"status": 200})"}} gives {"routes":
  // {"POST *": [{"status": 200}]}}.
  std::string s = R"({"routes": {)";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i > 0)
      s.append(", ");
    s.append(json_text(rs[i].first)).append(": [").append(rs[i].second).append("]");
  }
  return s.append("}}");
}

// Returns the text between the first opening tag and the first closing tag of the body, or "" when
// either tag is absent.
std::string notification_type(const OrbsrvRequest &r) {
  const std::string open = "<notification-type>", close = "</notification-type>";
  size_t a = r.body.find(open), b = r.body.find(close);
  if (a == std::string::npos || b == std::string::npos)
    return "";
  return r.body.substr(a + open.size(), b - a - open.size());
}

// Each test starts with a server that answers every POST with status 200. Tests replace this
// scenario as they need.
class SmActions : public SmTest {
protected:
  void SetUp() override {
    SmTest::SetUp();
    srv_ = std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{},
                                           routes({{"POST *", R"({"status": 200})"}}));
    ASSERT_TRUE(srv_->running());
  }
  void TearDown() override {
    SmTest::TearDown();
    srv_.reset();
  }
  // A configured server, not made current.
  void add_server(const std::string &url) {
    // Appended under o_->mutex without becoming current, so the next orbend_get_next_server in
    // rotation picks it.
    tavix::base::LockGuard guard(o_->mutex);
    orbend_list_append(
        &o_->server_list,
        orbend_allocate_server_entry(url.c_str(), url.size() + 1, ORBEND_ENTRY_SERVER, nullptr));
  }
  // One entry per POST, in the order the server received them. A POST whose body has no
  // notification-type tag yields "".
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto &r : srv_->requests())
      if (r.method == "POST")
        out.push_back(notification_type(r));
    return out;
  }
  // "METHOD path" of every request.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto &r : srv_->requests())
      out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string msg(int k) const { return orbend_sm_msg_text(k); }
  // curr_url and act_code are set only while orbend_update_state_file records them, then both are
  // cleared. A later start therefore has to restore them from the file; the upgrade cases of
  // StateFileAtStart expect "saved-code" back.
  void write_state_file(int state, const std::string &url, const std::string &expected) {
    o_->mutex.lock();
    orbend_clear_current(o_);
    std::snprintf(o_->curr_url, sizeof o_->curr_url, "%s", url.c_str());
    o_->mutex.unlock();
    std::snprintf(o_->act_code, sizeof o_->act_code, "saved-code");
    char path[PATH_MAX];
    orbend_state_file_path(path, sizeof path);
    ASSERT_GE(orbend_update_state_file(path, state, expected.c_str()), 0);
    o_->mutex.lock();
    orbend_clear_current(o_);
    o_->mutex.unlock();
    o_->act_code[0] = '\0';
  }
  bool state_file_exists() const {
    return access(root_.path("/var/tmp/orben/orbend.state").c_str(), F_OK) == 0;
  }
  std::unique_ptr<OrbsrvProcess> srv_;
};

// ---- activation -------------------------------------------------------------------

TEST_F(SmActions, ActivationThenTheBootstrapGoesOn) {
  // The device GET answers with auth_code "right-code". The run must go through activation before
  // the bootstrap continues.
  srv_->set_scenario(routes({{std::string("GET ") + kDevicePath,
                              R"({"status": 200, "body": "<r/>", "auth_code": "right-code"})"},
                             {"POST *", R"({"status": 200})"}}));
  add_server(srv_->url());
  start();
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_state(ORBEND_ST_ACT_REQUIRED)) << dump();
  // The poller's id is stored just after the thread is made.
  ASSERT_TRUE(wait_until([&] {
    return orbend_activation_thread_running() == 1 &&
           !pthread_equal(o_->act_tid.load(), pthread_t{});
  }));
  pthread_t poller = o_->act_tid.load();
  // The poller contacts the server again and again: still one poller.
  ASSERT_TRUE(wait_until([&] { return srv_->requests().size() >= 4; }));
  EXPECT_EQ(orbend_activation_thread_running(), 1);
  EXPECT_TRUE(pthread_equal(poller, o_->act_tid.load()));
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_ACT_REQUIRED);
  EXPECT_GE(count("ORBEND_TRACE: [ACT] orbend_sm_post_event: Enqueueing stuff qork queue ev:2"), 1);

  const char code[] = "right-code";
  // The size passed includes the terminating NUL.
  orbend_sm_post_event(ORBEND_EV_ACT_CODE, code, sizeof code);
  ASSERT_TRUE(wait_state(ORBEND_ST_COMPLETE)) << dump();
  ASSERT_TRUE(wait_until([] { return orbend_activation_thread_running() == 0; }));
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"configuration-applied", "bootstrap-complete"}));
  int with_code = 0;
  for (const auto &r : srv_->requests())
    if (r.password.value_or("") == "right-code")
      ++with_code;
  // Exactly three requests carry the code as password. An extra or missing authenticated request
  // changes this count.
  EXPECT_EQ(with_code, 3); // the bootstrap request and both notifications
  EXPECT_EQ(report(), cat("msg=", msg(23), "\n"));
  EXPECT_EQ(sm_seen().get(&SmSeen::phases), std::vector<int>{5});
  // The health check ran twice, first with flag 1, then with flag 0.
  EXPECT_EQ(sm_seen().get(&SmSeen::checks), (std::vector<int>{1, 0}));
  EXPECT_EQ(sm_seen().get(&SmSeen::cleanups), 1);
  EXPECT_EQ(sm_seen().get(&SmSeen::leds).back(), ORBEND_LED_GREEN);
  // The activation code is never written to the captured trace.
  EXPECT_EQ(count("right-code"), 0); // never traced
}

// The scenario needs "right-code", so "bad-code" is refused. The state stays ACT_REQUIRED, the
// page shows the refused code, act_code is cleared, and the LEDs go 1 then 4.
TEST_F(SmActions, RefusedCodeShowsOnThePage) {
  srv_->set_scenario(routes({{std::string("GET ") + kDevicePath,
                              R"({"status": 200, "body": "<r/>", "auth_code": "right-code"})"}}));
  use_server(srv_->url());
  orbend_sm_set_state(ORBEND_ST_ACT_REQUIRED);
  std::snprintf(o_->act_code, sizeof o_->act_code, "bad-code");
  EXPECT_EQ(orbend_act_activate_device(), ORBEND_EV_NONE);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_ACT_REQUIRED);
  EXPECT_EQ(report(), "actRequired=TRUE\nactivationCode=bad-code\n");
  EXPECT_STREQ(o_->act_code, "");
  EXPECT_EQ(sm_seen().get(&SmSeen::leds), (std::vector<int>{1, 4}));
  EXPECT_EQ(count("bad-code"), 0);
  EXPECT_EQ(count(cat("orbend_act_activate_device: Activation with ORBSRV ", srv_->url(),
                      " failed: code not accepted")),
            1);
  // No poller from here: only the first contact starts one.
  EXPECT_EQ(orbend_activation_thread_running(), 0);
}

// ---- configuration and failing servers --------------------------------------------

TEST_F(SmActions, SecondOfThreeEntriesFails) {
  // The second entry is the one that fails. Applying stops there, so "third" is never applied, the
  // health check runs once, and only configuration-failed is sent.
  srv_->set_scenario(routes(
      {{std::string("GET ") + kDevicePath,
        ok_body("<r><configuration><config><w><first/><fail/><third/></w></config></configuration>"
                "</r>")},
       {"POST *", R"({"status": 200})"}}));
  add_server(srv_->url());
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  EXPECT_EQ(orbend_act_init_orbsrv_session(), ORBEND_EV_NONE);
  EXPECT_EQ(sm_applied(), (std::vector<std::string>{"first", "fail"}));
  EXPECT_EQ(sm_seen().get(&SmSeen::checks), std::vector<int>{1});
  EXPECT_EQ(status(), msg(5));
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(notifications(), std::vector<std::string>{"configuration-failed"});
  EXPECT_EQ(count("orbend_parse_update_orbsrv_response: Failed to apply received configuration"),
            1);
  EXPECT_EQ(count("Enqueueing stuff qork queue ev:1"), 1);
  // The server response object is cleared after the failure.
  EXPECT_EQ(o_->onboarding.cfg_entries, nullptr); // the response was cleared
}

// Each call moves to the next configured server. The outcomes are: 404 gives msg 1, 500 gives msg
// 3, a body that does not parse gives the invalid-configuration text, and an unreachable server
// gives msg 0 with green blink and no request. After /d the rotation returns to /a.
TEST_F(SmActions, FailingServersInTurn) {
  std::string base = srv_->url();
  srv_->set_scenario(routes({{cat("GET /a", kDevicePath), R"({"status": 404})"},
                             {cat("GET /b", kDevicePath), R"({"status": 500})"},
                             {cat("GET /c", kDevicePath), ok_body("hello")}}));
  for (const char *p : {"/a", "/b", "/c"})
    add_server(base + p);
  // Nothing listens on port 1, so the connection itself fails and the server logs no request.
  add_server("https://127.0.0.1:1/d"); // nothing listens
  struct Case {
    const char *path;
    std::string status;
    const char *trace;
    int led;
  } cases[] = {
      {"/a", msg(1), "Probably device is not provisioned", ORBEND_LED_AMBER_BLINK},
      {"/b", msg(3), "Server returned an error-code", ORBEND_LED_AMBER_BLINK},
      {"/c", "Invalid server configuration",
       "Failed to connect due to invalid connfiguration: XML parse failure!",
       ORBEND_LED_AMBER_BLINK},
      {nullptr, msg(0), "Failed to connect to configured ORBSRV", ORBEND_LED_GREEN_BLINK},
      {"/a", msg(1), "Probably device is not provisioned", ORBEND_LED_AMBER_BLINK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trace);
    // The request log is cleared each round so request_lines shows only this call's GET.
    srv_->clear_log();
    orbend_sm_set_state(ORBEND_ST_CONNECTING);
    // The trace is counted before the call because the /a case runs twice and its trace is already
    // present the second time.
    int before = count(c.trace);
    EXPECT_EQ(orbend_act_init_orbsrv_session(), ORBEND_EV_NONE);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(count(c.trace), before + 1);
    EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
    EXPECT_EQ(sm_seen().get(&SmSeen::leds).back(), c.led);
    std::vector<std::string> want;
    if (c.path != nullptr)
      want.push_back(std::string("GET ") + c.path + kDevicePath);
    EXPECT_EQ(request_lines(), want);
  }
  // Every failure queued its connect event.
  EXPECT_EQ(count("Enqueueing stuff qork queue ev:1"), 5);
}

// With auto image upgrade enabled and no server configured, the session start queues event 8
// instead of failing.
TEST_F(SmActions, NoServerWithAutoImageUpgrade) {
  o_->aiu_enabled.store(1);
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  EXPECT_EQ(orbend_act_init_orbsrv_session(), ORBEND_EV_NONE);
  EXPECT_EQ(count("Starting AIU ..."), 1);
  EXPECT_EQ(count("Enqueueing stuff qork queue ev:8"), 1);
  // The service is not there: back to connecting, at the retry pace.
  EXPECT_EQ(orbend_act_aiu_setup(), ORBEND_EV_CONNECT);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(count("orbend_act_aiu_setup: Starting AIU Failed, Moving to state: -Connecting-"), 1);
  // Without it, nothing is queued.
  o_->aiu_enabled.store(0);
  EXPECT_EQ(orbend_act_init_orbsrv_session(), ORBEND_EV_NONE);
  // With auto image upgrade disabled, no further event is queued, so the total stays at the one
  // from the first call.
  EXPECT_EQ(count("Enqueueing stuff qork queue"), 1);
}

// ---- after the reboot -------------------------------------------------------------------

TEST_F(SmActions, StateFileAtStart) {
  // State 7 is not restored: the machine starts at INIT, the file is removed and act_code stays
  // empty. State 8 restores the saved code and chooses UPGRADE_DONE when the expected version
  // equals the device's version, otherwise UPGRADE_FAILED.
  struct Case {
    const char *name;
    int state;
    const char *expected;
    int want;
    const char *code;
  } cases[] = {
      {"downloaded, not upgrading", 7, "25.1R1", ORBEND_ST_INIT, ""},
      {"upgrade, versions match", 8, "25.1R1", ORBEND_ST_UPGRADE_DONE, "saved-code"},
      {"upgrade, another version", 8, "25.2R1", ORBEND_ST_UPGRADE_FAILED, "saved-code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the machine so each case loads the file afresh.
    orbend_sm_reset_for_test();
    write_state_file(c.state, "https://srv.example", c.expected);
    int before = count("Cannot retrieve state");
    orbend_sm_var_init();
    EXPECT_EQ(orbend_sm_get_state(), c.want);
    EXPECT_STREQ(o_->act_code, c.code);
    EXPECT_EQ(state_file_exists(), c.want != ORBEND_ST_INIT);
    EXPECT_EQ(count("Cannot retrieve state"), before + (c.want == ORBEND_ST_INIT ? 1 : 0));
  }
  // A file that does not parse is removed as well.
  orbend_sm_reset_for_test();
  // A truncated document: loading fails, the state becomes INIT and the file is deleted.
  root_.write_file("/var/tmp/orben/orbend.state", "<orbend-pers-state><sm-state>8");
  orbend_sm_var_init();
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_INIT);
  EXPECT_FALSE(state_file_exists());
}

TEST_F(SmActions, BootstrapCompleteAfterTheReboot) {
  // State 8 with the device's own version, so start() resumes in UPGRADE_DONE.
  write_state_file(8, srv_->url(), "25.1R1");
  start();
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_UPGRADE_DONE);
  // UPGRADE_DONE shows msg 30 with the serial.
  EXPECT_EQ(report(), cat("msg=", msg(30), "\ndeviceSerial=SN0001\n"));
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_state(ORBEND_ST_COMPLETE)) << dump();
  ASSERT_TRUE(wait_count("orbend_act_upgrade_complete: ---- Start cleanup ----", 1));
  stop();
  EXPECT_EQ(notifications(), std::vector<std::string>{"bootstrap-complete"});
  EXPECT_NE(srv_->requests().at(0).body.find(
                "Upgraded device to downloaded installed  image successfully"),
            std::string::npos);
  EXPECT_FALSE(state_file_exists());
  EXPECT_EQ(sm_seen().get(&SmSeen::phases), std::vector<int>{10});
  EXPECT_EQ(sm_seen().get(&SmSeen::cleanups), 1);
  // curr_url is the server saved in the file, so the report went back to the server that sent the
  // image.
  EXPECT_STREQ(o_->curr_url, srv_->url().c_str());
}

TEST_F(SmActions, BootstrapFailedAfterTheReboot) {
  // An expected version other than the device's gives UPGRADE_FAILED.
  write_state_file(8, srv_->url(), "25.2R1");
  start();
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_UPGRADE_FAILED);
  EXPECT_EQ(report(), "deviceSerial=SN0001\n");
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_count("orbend_act_upgrade_failed: ---- BOOTSTRAP FAILED ----", 1)) << dump();
  ASSERT_TRUE(wait_until([&] { return !notifications().empty(); }));
  stop();
  EXPECT_EQ(notifications().at(0), "bootstrap-failed");
  EXPECT_FALSE(state_file_exists());
  // The failure path queues exactly one connect event, seen at the end of the trace.
  EXPECT_EQ(count_ending("Enqueueing stuff qork queue ev:1"), 1);
}

// Neither action finds a state file. Each clears the stale curr_url and returns to CONNECTING
// without notifying anyone.
TEST_F(SmActions, StateFileGoneBeforeTheActionAfterTheReboot) {
  add_server(srv_->url() + "/first");
  for (int state : {ORBEND_ST_UPGRADE_DONE, ORBEND_ST_UPGRADE_FAILED}) {
    SCOPED_TRACE(state);
    o_->mutex.lock();
    std::snprintf(o_->curr_url, sizeof o_->curr_url, "https://stale.example");
    o_->mutex.unlock();
    orbend_sm_set_state(state);
    int r = state == ORBEND_ST_UPGRADE_DONE ? orbend_act_upgrade_complete()
                                            : orbend_act_upgrade_failed();
    EXPECT_EQ(r, ORBEND_EV_NONE);
    EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
    EXPECT_STREQ(o_->curr_url, "");
  }
  EXPECT_EQ(count("is gone: no server to report to, starting again from the first configured "
                  "server"),
            2);
  EXPECT_TRUE(notifications().empty());
  // The next connect starts at the first configured server.
  EXPECT_EQ(orbend_get_next_server(), 1);
  EXPECT_EQ(std::string(o_->curr_url), srv_->url() + "/first");
}

// ---- delivery of bootstrap-complete ----------------------------------------------

TEST_F(SmActions, UndeliverableCompletionStopsAtTheSecondReturnToTheFirstServer) {
  std::string base = srv_->url();
  // Every GET answers 404 and every POST answers 500, so the completion can be delivered nowhere.
  srv_->set_scenario(routes({{"GET *", R"({"status": 404})"}, {"POST *", R"({"status": 500})"}}));
  add_server(base + "/a");
  add_server(base + "/b");
  EXPECT_EQ(orbend_get_next_server(), 1); // /a current
  orbend_sm_set_state(ORBEND_ST_DOWNLOADED);
  EXPECT_EQ(orbend_act_upgraded_sansreboot(), ORBEND_EV_NONE);
  std::string get_a = cat("GET /a", kDevicePath), get_b = cat("GET /b", kDevicePath);
  // The POST to /a fails. The search for another server then tries /b and /a, then /b and /a
  // again, and stops at the second return to /a.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{cat("POST /a", kDevicePath, "/notification"),
                                                       get_b, get_a, get_b, get_a}));
  // The undelivered completion gives msg 13, amber blink, CONNECTING and no clean-up.
  EXPECT_EQ(status(), msg(13));
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(count("orbend_act_upgraded_sansreboot: Failed to send bootstrap-complete message, "
                  "redo the process"),
            1);
  EXPECT_EQ(sm_seen().get(&SmSeen::leds).back(), ORBEND_LED_AMBER_BLINK);
  EXPECT_EQ(sm_seen().get(&SmSeen::cleanups), 0);
}

TEST_F(SmActions, CompletionDeliveredAtAnotherServer) {
  std::string base = srv_->url();
  // Only /a's notification fails. /b answers its GET, so the completion is posted there and the
  // bootstrap completes.
  srv_->set_scenario(routes({{cat("GET /a", kDevicePath), R"({"status": 404})"},
                             {cat("GET /b", kDevicePath), ok_body("<r/>")},
                             {cat("POST /a", kDevicePath, "/notification"), R"({"status": 500})"},
                             {"POST *", R"({"status": 200})"}}));
  add_server(base + "/a");
  add_server(base + "/b");
  EXPECT_EQ(orbend_get_next_server(), 1);
  orbend_sm_set_state(ORBEND_ST_DOWNLOADED);
  EXPECT_EQ(orbend_act_upgraded_sansreboot(), ORBEND_EV_NONE);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_COMPLETE);
  EXPECT_EQ(request_lines().back(), cat("POST /b", kDevicePath, "/notification"));
  EXPECT_EQ(sm_seen().get(&SmSeen::phases), std::vector<int>{5});
  EXPECT_EQ(sm_seen().get(&SmSeen::cleanups), 1);
}

// ---- image download and install ---------------------------------------------------

std::string digest_hex(const EVP_MD *md, const std::string &data) {
  // Lowercase hex, two digits per byte; b holds two digits plus the NUL. A SHA-1 gives 40
  // characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex.append(b);
  }
  return hex;
}

TEST_F(SmActions, DownloadedImageIsChecked) {
  srv_->set_scenario(
      routes({{"GET /images/tavix-25.2R1.tgz", R"({"status": 200, "image_bytes": 1000})"},
              {"POST *", R"({"status": 200})"}}));
  // The bytes 0,1,…,255,0,… up to 1000; the match cases pass only if these are what the server
  // sends for image_bytes 1000.
  std::string image;
  for (int i = 0; i < 1000; ++i)
    image.push_back(static_cast<char>(i % 256));
  use_server(srv_->url());
  struct Case {
    const char *name;
    std::string sha1, md5;
    int state, result, message;
    const char *note;
  } cases[] = {
      {"SHA-1 mismatch", "00", "", ORBEND_ST_ACTIVATED, ORBEND_EV_NONE, 8, "image-download-failed"},
      {"SHA-1 match", digest_hex(EVP_sha1(), image), "", ORBEND_ST_DOWNLOADED, ORBEND_EV_INSTALL,
       22, "image-download-successful"},
      {"MD5 only", "", digest_hex(EVP_md5(), image), ORBEND_ST_DOWNLOADED, ORBEND_EV_INSTALL, 22,
       "image-download-successful"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    srv_->clear_log();
    o_->mutex.lock();
    // Clears the previous case's response fields before this case's image and digests are set.
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    o_->onboarding.image_name = strdup("tavix-25.2R1.tgz");
    o_->onboarding.image_path = strdup("images/tavix-25.2R1.tgz");
    if (!c.sha1.empty())
      o_->onboarding.sha1 = strdup(c.sha1.c_str());
    if (!c.md5.empty())
      o_->onboarding.md5 = strdup(c.md5.c_str());
    o_->mutex.unlock();
    orbend_sm_set_state(ORBEND_ST_ACTIVATED);
    int before = count("Enqueueing stuff qork queue ev:4");
    EXPECT_EQ(orbend_act_download_image(), c.result);
    EXPECT_EQ(orbend_sm_get_state(), c.state);
    EXPECT_EQ(status(), msg(c.message));
    EXPECT_EQ(notifications(), std::vector<std::string>{c.note});
    // A mismatch downloads again: event 4 queued after the pause.
    EXPECT_EQ(count("Enqueueing stuff qork queue ev:4"), before + (c.result == ORBEND_EV_NONE));
    // Both download progress counters are back at zero after every outcome.
    EXPECT_EQ(o_->onboarding.dl_total, 0);
    EXPECT_EQ(o_->onboarding.dl_now, 0);
  }
}

class SmInstall : public SmActions {
protected:
  void SetUp() override {
    SmActions::SetUp();
    // The command-line stand-in: logs each call's words; an install prints
    // "ERROR: " when cli.fail exists; the reboot notes whether the state
    // file is already on disk.
    std::string state = root_.path("/var/tmp/orben/orbend.state");
    // Each call appends "$*", its arguments joined by blanks, as one line of cli.log. The expected
    // logs therefore read "-c request …" without quotes.
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> \"$0.log\"\n"
                         "case \"$*\" in\n"
                         "*'software add'*) echo 'Installing package'\n"
                         "  if [ -f \"$0.fail\" ]; then echo 'ERROR: no space left'; fi ;;\n"
                         "*reboot*) if [ -f '" +
                         state + "' ]; then echo state-file-present >> \"$0.log\"; fi ;;\n" +
                         "esac\n";
    root_.write_file("/usr/sbin/cli", script);
    chmod(root_.path("/usr/sbin/cli").c_str(), 0755);
    // The downloaded image is in /var/tmp/ so tests can check it was removed.
    root_.write_file("/var/tmp/tavix-25.2R1.tgz", "image");
    o_->mutex.lock();
    o_->onboarding.image_name = strdup("tavix-25.2R1.tgz");
    std::snprintf(o_->new_image_version, sizeof o_->new_image_version, "25.2R1");
    o_->mutex.unlock();
    // The running version differs from the new one, so an install is needed.
    std::snprintf(o_->image_version, sizeof o_->image_version, "25.1R1");
    orbend_sm_set_state(ORBEND_ST_DOWNLOADED);
  }
  std::string cli_log() const {
    std::ifstream in(root_.path("/usr/sbin/cli.log"));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool image_exists() const {
    return access(root_.path("/var/tmp/tavix-25.2R1.tgz").c_str(), F_OK) == 0;
  }
};

TEST_F(SmInstall, StateFileIsOnDiskBeforeTheReboot) {
  use_server(srv_->url());
  EXPECT_EQ(orbend_act_init_upgrade(), ORBEND_EV_NONE);
  // The order of the three lines shows the state file already existed when the reboot command ran.
  EXPECT_EQ(cli_log(), "-c request system software add /var/tmp/tavix-25.2R1.tgz\n"
                       "-c request system reboot\n"
                       "state-file-present\n");
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_UPGRADING);
  EXPECT_EQ(notifications(), std::vector<std::string>{"image-installed"});
  char path[PATH_MAX];
  orbend_state_file_path(path, sizeof path);
  orbend_pers_state_t *rec = orbend_read_orbend_state(path);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->sm_state, ORBEND_ST_UPGRADING);
  EXPECT_STREQ(rec->orbsrv_url, srv_->url().c_str());
  EXPECT_STREQ(rec->new_image_version, "25.2R1");
  EXPECT_STREQ(rec->image_version, "25.1R1");
  // The caller owns the record read back and frees both it and its cert.
  std::free(rec->cert);
  std::free(rec);
  EXPECT_FALSE(image_exists());
  // The program's output is traced line by line, with "Read: " in front.
  EXPECT_EQ(count("Read: Installing package"), 1);
}

// Without a current server, the install and reboot still run and the image is still removed. No
// state file is written and no notification is sent.
TEST_F(SmInstall, WithoutACurrentServerNoStateFile) {
  EXPECT_EQ(orbend_act_init_upgrade(), ORBEND_EV_NONE);
  EXPECT_EQ(cli_log(), "-c request system software add /var/tmp/tavix-25.2R1.tgz\n"
                       "-c request system reboot\n");
  EXPECT_FALSE(state_file_exists());
  EXPECT_FALSE(image_exists());
  EXPECT_TRUE(notifications().empty());
}

// An "ERROR: " line in the install output makes the second call a rollback instead of a reboot.
// The machine returns to CONNECTING with msg 12.
TEST_F(SmInstall, ErrorRunsTheRollback) {
  use_server(srv_->url());
  root_.write_file("/usr/sbin/cli.fail", "");
  EXPECT_EQ(orbend_act_init_upgrade(), ORBEND_EV_NONE);
  EXPECT_EQ(cli_log(), "-c request system software add /var/tmp/tavix-25.2R1.tgz\n"
                       "-c request system software rollback\n");
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(status(), msg(12));
  EXPECT_EQ(notifications(), std::vector<std::string>{"image-installation-failed"});
  EXPECT_EQ(count("orbend_act_init_upgrade: got_error 1"), 1);
  EXPECT_FALSE(state_file_exists());
  EXPECT_FALSE(image_exists());
}

// The name contains ';', so it is refused before any command is built and the program's log stays
// empty.
TEST_F(SmInstall, SuspiciousImageNameRunsNothing) {
  use_server(srv_->url());
  o_->mutex.lock();
  std::free(o_->onboarding.image_name);
  o_->onboarding.image_name = strdup("x;reboot");
  o_->mutex.unlock();
  EXPECT_EQ(orbend_act_init_upgrade(), ORBEND_EV_NONE);
  EXPECT_EQ(cli_log(), "");
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(status(), msg(17));
  EXPECT_EQ(count("Suspicious image name x;reboot. Please check server config"), 1);
}

using SmInstallDeathTest = SmInstall;

TEST_F(SmInstallDeathTest, UnwritableStateFileStillReboots) {
  // The "fast" style runs the call in a forked child of this process. The child's command-line
  // calls still land in the shared cli.log, which the parent reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  use_server("https://127.0.0.1:1");
  // The new state file cannot be made: its temporary name is taken by a
  // directory.
  root_.mkdirs("/var/tmp/orben/orbend.state+");
  EXPECT_DEATH(orbend_act_init_upgrade(), "state file written before the reboot");
  EXPECT_EQ(cli_log(), "-c request system software add /var/tmp/tavix-25.2R1.tgz\n"
                       "-c request system reboot\n");
  EXPECT_FALSE(state_file_exists());
}

} // namespace

// ---- whole bootstraps driven by the SM thread ----------------------------------------

class SmBootstrap : public SmInstall {
protected:
  // Clears the onboarding response and the new version, and removes the image file, so every image
  // must come from the server's answer.
  void SetUp() override {
    SmInstall::SetUp();
    o_->mutex.lock();
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    o_->new_image_version[0] = '\0';
    o_->mutex.unlock();
    unlink(root_.path("/var/tmp/tavix-25.2R1.tgz").c_str());
    for (int i = 0; i < 1000; ++i)
      image_.push_back(static_cast<char>(i % 256));
  }
  // The onboarding answer: one configuration entry, an image of the version.
  std::string answer(const std::string &version) const {
    // The image name carries the version and the SHA-1 is of image_, so the download checks out.
    // The device record carries one configuration entry.
    std::string xml = cat("<onboarding-information><boot-image><name>tavix-arm-32-", version,
                          "-signed.tgz</name><sha1>", digest_hex(EVP_sha1(), image_),
                          "</sha1><path>images/x.tgz</path></boot-image>"
                          "<configuration><config><w><first/></w></config></configuration>"
                          "</onboarding-information>");
    return routes({{cat("GET ", kDevicePath), ok_body(xml)},
                   {"GET /images/x.tgz", R"({"status": 200, "image_bytes": 1000})"},
                   {"POST *", R"({"status": 200})"}});
  }
  std::string image_;
};

// The whole flow runs before the reboot: configuration applied, image downloaded and installed,
// state file written, then the reboot.
TEST_F(SmBootstrap, ConfigurationFirstThroughTheReboot) {
  srv_->set_scenario(answer("25.2R1.9"));
  add_server(srv_->url());
  orbend_sm_set_state(ORBEND_ST_INIT);
  start();
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_count("orbend_act_init_upgrade: Going to remove", 1)) << dump();
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_UPGRADING);
  EXPECT_EQ(sm_applied(), std::vector<std::string>{"first"});
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"configuration-applied", "image-download-successful",
                                      "image-installed"}));
  EXPECT_EQ(cli_log(), "-c request system software add /var/tmp/tavix-arm-32-25.2R1.9-signed.tgz\n"
                       "-c request system reboot\n"
                       "state-file-present\n");
  stop();

  // The new image is up: the restarted machine completes the bootstrap.
  orbend_sm_reset_for_test();
  {
    // sm_seen is locked because the hooks read device_version from the machine's thread.
    std::lock_guard<std::mutex> g(sm_seen().mu);
    sm_seen().device_version = "25.2R1.9";
  }
  // With the device now reporting the new version, the restart resumes in UPGRADE_DONE and
  // completes the bootstrap.
  start();
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_UPGRADE_DONE);
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_state(ORBEND_ST_COMPLETE)) << dump();
  ASSERT_TRUE(wait_count("orbend_act_upgrade_complete: ---- Start cleanup ----", 1));
  EXPECT_EQ(notifications().back(), "bootstrap-complete");
  EXPECT_FALSE(state_file_exists());
  EXPECT_EQ(report(), cat("msg=", msg(23), "\n"));
}

TEST_F(SmBootstrap, ImageFirstWithTheImageCurrentFetchesTheConfigurationTwice) {
  // A flag the daemon reads with the image check first. The image's version equals the running
  // one, so nothing is installed and the program is never called.
  o_->rfc_compliant.store(1);
  srv_->set_scenario(answer("25.1R1"));
  add_server(srv_->url());
  orbend_sm_set_state(ORBEND_ST_INIT);
  start();
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ASSERT_TRUE(wait_state(ORBEND_ST_COMPLETE)) << dump();
  ASSERT_TRUE(wait_count("orbend_act_upgraded_sansreboot: ---- Start cleanup ----", 1));
  int gets = 0;
  for (const auto &line : request_lines())
    gets += line == cat("GET ", kDevicePath) ? 1 : 0;
  // The device record is fetched twice, and the configuration is applied once.
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"configuration-applied", "bootstrap-complete"}));
  EXPECT_EQ(sm_seen().get(&SmSeen::phases), (std::vector<int>{0, 5}));
  EXPECT_EQ(cli_log(), "");
}
