// The state machine itself: every cell of the action table (the unexpected
// ones traced and dropped by the running SM thread), state names and state
// reports of every state with the download-progress arithmetic, the status
// message's first setter, the message tables, event data of every size, the
// reset when the current server left the configuration, and the terminate
// event from every state.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "sm_fixture.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::cat;
using tavix::orben_test::sm_seen;
using tavix::orben_test::SmTest;

// Turns the action pointers stored in the table back into names, so that cell_name can compare a
// cell with kExpected. An action missing from this map shows as "?" and fails the comparison
// instead of passing silently.
const std::map<orbend_sm_action_t, std::string> kActionNames = {
    {orbend_act_got_url, "got_url"},
    {orbend_act_got_aiu, "got_aiu"},
    {orbend_act_got_sigterm, "got_sigterm"},
    {orbend_act_wait_svr_url, "wait_svr_url"},
    {orbend_act_aiu_start_orb_sm, "aiu_start_orb_sm"},
    {orbend_act_init_orbsrv_session, "init_orbsrv_session"},
    {orbend_act_aiu_setup, "aiu_setup"},
    {orbend_act_activate_device, "activate_device"},
    {orbend_act_got_act_code, "got_act_code"},
    {orbend_act_download_cfg, "download_cfg"},
    {orbend_act_download_image, "download_image"},
    {orbend_act_init_upgrade, "init_upgrade"},
    {orbend_act_upgrade_complete, "upgrade_complete"},
    {orbend_act_upgraded_sansreboot, "upgraded_sansreboot"},
    {orbend_act_upgrade_failed, "upgrade_failed"},
};

// The table as the provisioning flow defines it; "" is an empty cell.
const char *const kExpected[ORBEND_SM_STATES][ORBEND_SM_EVENTS] = {
    {"got_url", "", "", "", "", "", "", "", "", "got_aiu", "got_sigterm"},
    {"wait_svr_url", "", "", "", "", "", "", "", "", "", ""},
    {"got_url", "", "", "", "", "", "", "", "", "aiu_start_orb_sm", ""},
    {"", "init_orbsrv_session", "", "", "", "", "", "", "aiu_setup", "", ""},
    {"", "", "activate_device", "", "", "", "", "got_act_code", "", "", ""},
    {"", "", "", "download_cfg", "download_image", "", "upgraded_sansreboot", "", "", "", ""},
    {"", "", "", "", "", "", "", "", "", "", ""},
    {"", "", "", "", "", "init_upgrade", "upgraded_sansreboot", "", "", "", ""},
    {"", "", "", "", "", "", "", "", "", "", ""},
    {"upgrade_complete", "", "", "download_cfg", "", "", "", "", "", "", ""},
    {"upgrade_failed", "", "", "", "", "", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "", "", "", "got_sigterm"},
};

// Reads one cell of orbend_sm_action_table. An empty cell (null) gives "", a known action gives
// its name, and any other pointer gives "?".
std::string cell_name(int s, int e) {
  orbend_sm_action_t a = orbend_sm_action_table[s][e];
  if (a == nullptr)
    return "";
  auto it = kActionNames.find(a);
  return it != kActionNames.end() ? it->second : "?";
}

// Walks all ORBEND_SM_STATES × ORBEND_SM_EVENTS cells. The trace "state/event" names the failing
// cell, for example "5/6" for the upgraded_sansreboot cell.
TEST(SmTable, EveryCell) {
  for (int s = 0; s < ORBEND_SM_STATES; ++s)
    for (int e = 0; e < ORBEND_SM_EVENTS; ++e) {
      SCOPED_TRACE(std::to_string(s) + "/" + std::to_string(e));
      EXPECT_EQ(cell_name(s, e), kExpected[s][e]);
    }
}

TEST(SmTable, MessageTables) {
  for (int k = 0; k < ORBEND_SM_MSG_COUNT; ++k) {
    SCOPED_TRACE(k);
    std::string generic = orbend_sm_msg_text_of(0, k), op = orbend_sm_msg_text_of(1, k);
    char code[16];
    // Indexes 0 to 17 are errors coded 700+k, and the rest are infos coded 801+k-18. So k=13 gives
    // "ERROR 713" and k=31 gives "INFO 814", matching the literals checked below; a tab always
    // follows the code.
    std::snprintf(code, sizeof code, "%s %d\t", k < 18 ? "ERROR" : "INFO",
                  k < 18 ? 700 + k : 801 + k - 18);
    // rfind with position 0 only matches at the start, so this is a prefix test for both editions.
    EXPECT_EQ(generic.rfind(code, 0), 0u) << generic;
    EXPECT_EQ(op.rfind(code, 0), 0u) << op;
    // Every error of the operator edition asks the user to call the operator.
    if (k < 18) {
      EXPECT_NE(op.find("contact your operator"), std::string::npos) << op;
    }
    // The operator edition must fit the status buffer, which holds ORBEND_SM_MSG_CHARS characters.
    EXPECT_LE(op.size(), size_t{ORBEND_SM_MSG_CHARS});
  }
  EXPECT_STREQ(orbend_sm_msg_text_of(0, 13),
               "ERROR 713\tFailed to send bootstrap-complete message.");
  EXPECT_STREQ(orbend_sm_msg_text_of(0, 31), "INFO 814\tSkipping to Vistane. Please refresh the "
                                             "page after some time if no activity.");
  // Indexes past the last message and negative indexes both give an empty string rather than
  // failing.
  EXPECT_STREQ(orbend_sm_msg_text_of(0, 32), "");
  EXPECT_STREQ(orbend_sm_msg_text_of(0, -1), "");
  // With the settings the fixture leaves (rfc_compliant 0, aiu_enabled 0), the one-argument lookup
  // gives the generic edition.
  EXPECT_STREQ(orbend_sm_msg_text(24), orbend_sm_msg_text_of(0, 24));
}

TEST(SmTable, KeyValueLinesStopAtTheBufferEnd) {
  char buf[16] = {};
  // Each call appends "key=value\n", and a null value is written as an empty value.
  orbend_kv_append("a", "1", buf, sizeof buf);
  orbend_kv_append("b", nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "a=1\nb=\n");
  // Seven characters are already used, so only eight more fit with the terminator in 16 bytes. The
  // line is cut to "long=012" and loses its newline.
  orbend_kv_append("long", "0123456789", buf, sizeof buf);
  EXPECT_STREQ(buf, "a=1\nb=\nlong=012");
  // Once the buffer is full, later appends leave it unchanged.
  orbend_kv_append("x", "y", buf, sizeof buf);
  EXPECT_STREQ(buf, "a=1\nb=\nlong=012");
  char sup[64] = {};
  // The return value is the length written: "vistaneSupport=false\n" is 14+1+5+1 = 21 characters.
  EXPECT_EQ(orbend_vistane_support_info(sup, sizeof sup), 21);
  EXPECT_STREQ(sup, "vistaneSupport=false\n");
}

// Runs against the live SM thread. Each empty cell for events below ORBEND_EV_TERMINATE gets one
// post, and the test waits until the running total of "Unexpected event" traces reaches n. This
// proves every post was traced exactly once and that the state stayed put.
TEST_F(SmTest, UnexpectedEventsAreTracedAndDropped) {
  start();
  int n = 0;
  for (int s = 0; s < ORBEND_SM_STATES; ++s)
    for (int e = 0; e < ORBEND_EV_TERMINATE; ++e) {
      if (orbend_sm_action_table[s][e] != nullptr)
        continue;
      SCOPED_TRACE(std::to_string(s) + "/" + std::to_string(e));
      orbend_sm_set_state(s);
      char want[128];
      std::snprintf(want, sizeof want,
                    "orbend_sm_post_event_internal: Unexpected event %d received in state -%s-", e,
                    orbend_sm_state_name_of(s));
      // The count is taken before the post because two states share a name, so the same trace text
      // may already be present.
      int before = count(want); // states 9 and 11 share a name
      const char code[] = "code-not-kept";
      // Event 7 carries a datum, and one of size 0 is refused at posting without ever reaching the
      // thread, so a short code is sent to get the trace.
      orbend_sm_post_event(e, e == ORBEND_EV_ACT_CODE ? code : nullptr,
                           e == ORBEND_EV_ACT_CODE ? sizeof code : 0);
      ASSERT_TRUE(wait_count("Unexpected event", ++n)) << dump();
      EXPECT_EQ(count(want), before + 1);
      EXPECT_EQ(orbend_sm_get_state(), s);
    }
  // 140 cells of events 0..9 less their 17 actions.
  EXPECT_EQ(n, 123);
  // A code entered in a state without its action is not kept.
  EXPECT_STRNE(o_->act_code, "code-not-kept");
  // The datum of a dropped event must never be logged.
  EXPECT_EQ(count("code-not-kept"), 0);
}

// Each iteration runs a fresh thread. The terminate event ends it, so the test joins the thread
// directly rather than calling stop(), which would post a second terminate.
TEST_F(SmTest, TerminateFromEveryState) {
  for (int s = 0; s < ORBEND_SM_STATES; ++s) {
    SCOPED_TRACE(s);
    log_.clear();
    start();
    const char *name = orbend_sm_state_name_of(s);
    orbend_sm_set_state(s);
    orbend_sm_post_event(ORBEND_EV_TERMINATE, nullptr, 0);
    // Queued behind the terminate event: never run.
    orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
    pthread_join(o_->sm_tid.load(), nullptr);
    // Marks the thread as gone so that TearDown's stop() neither posts nor joins again.
    running_ = false;
    EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_TERMINATING);
    std::string want = "orbend_sm_thread: Got SIGTERM, current state -";
    want.append(name).append("-, Moving to state -Terminating-");
    EXPECT_EQ(count(want), 1) << dump();
    EXPECT_EQ(count("orbend_act_got_sigterm: Got SIGTERM, Current state -Terminating-"), 1);
    // Event 0 was queued after the terminate event, and no trace of its dequeue proves the thread
    // exits without draining the queue.
    EXPECT_EQ(count("Dequeueing stuff work queue ev:0"), 0);
    // start() calls orbend_sm_module_init again, so the module is cleaned up and reset before the
    // next state.
    orbend_sm_module_cleanup();
    orbend_sm_reset_for_test();
  }
  // The clean-up: LED "Clear", the exit check, the user-script removal.
  std::vector<int> leds = sm_seen().get(&tavix::orben_test::SmSeen::leds);
  // The hooks record across all iterations, so only the last entries are checked; checks and
  // userscript hold the argument 0 passed during the shutdown.
  ASSERT_FALSE(leds.empty());
  EXPECT_EQ(leds.back(), ORBEND_LED_CLEAR);
  EXPECT_EQ(sm_seen().get(&tavix::orben_test::SmSeen::checks).back(), 0);
  EXPECT_EQ(sm_seen().get(&tavix::orben_test::SmSeen::userscript).back(), 0);
}

TEST_F(SmTest, StateNames) {
  // State 6 has no fixed name, so it is skipped here and covered by the cases below.
  const char *fixed[] = {"Initializing",
                         "Wait for Orben Server URL",
                         "Auto Image Upgrade Running",
                         "Connecting",
                         "Activation required",
                         "Activated",
                         nullptr,
                         "Download complete",
                         "Upgrading",
                         "Bootstrap complete",
                         "Bootstrap failed",
                         "Bootstrap complete",
                         "Skip to Vistane",
                         "Terminating"};
  for (int s = 0; s < ORBEND_SM_STATES; ++s) {
    if (fixed[s] == nullptr)
      continue;
    SCOPED_TRACE(s);
    orbend_sm_set_state(s);
    EXPECT_STREQ(orbend_sm_state_name(), fixed[s]);
  }
  // States outside 0 to 13 on either side fall back to one generic name.
  for (int s : {-1, 14, 99}) {
    orbend_sm_set_state(s);
    EXPECT_STREQ(orbend_sm_state_name(), "In unknown state");
  }
  // State 6 follows the order setting and the status message.
  struct Case {
    int rfc;
    const char *msg;
    const char *name;
  } cases[] = {
      {0, nullptr, "Config applied Downloading image"},
      {0, "anything", "Config applied Downloaded image"},
      {1, nullptr, "Downloading image"},
      {1, "Waiting for QCP to bootup", "Downloaded configuration."},
      {1, "config download", "Downloaded configuration."},
      {1, "anything", "Downloaded image"},
  };
  // In state 6 the name depends on rfc_compliant and the status message. With rfc 0 the name gains
  // the prefix "Config applied". Under rfc 1 the two messages shown give "Downloaded
  // configuration.", while any other message gives "Downloaded image".
  orbend_sm_set_state(ORBEND_ST_DOWNLOADING);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    o_->rfc_compliant.store(c.rfc);
    // The status must be cleared first: only the first setter wins, so without this the previous
    // case's message would stay.
    orbend_sm_clear_status_msg();
    orbend_sm_set_status_msg(c.msg);
    EXPECT_STREQ(orbend_sm_state_name(), c.name);
  }
}

TEST_F(SmTest, FirstSetterWins) {
  EXPECT_EQ(status(), "<none>");
  // Shows message 26 and makes it the status; the later set and show are ignored while it stands.
  orbend_sm_show_msg(26);
  orbend_sm_set_status_msg("later");
  orbend_sm_show_msg(17);
  EXPECT_EQ(status(), orbend_sm_msg_text(26));
  orbend_sm_clear_status_msg();
  orbend_sm_set_status_msg("later");
  EXPECT_EQ(status(), "later");
  // Kept to 511 characters.
  orbend_sm_clear_status_msg();
  // 600 characters are cut to ORBEND_SM_MSG_CHARS, and status() sizes its buffer one larger for
  // the terminator.
  orbend_sm_set_status_msg(std::string(600, 'x').c_str());
  EXPECT_EQ(status(), std::string(ORBEND_SM_MSG_CHARS, 'x'));
}

TEST_F(SmTest, StateReports) {
  use_server("https://srv.example");
  auto msg = [](int k) { return std::string(orbend_sm_msg_text(k)); };
  struct Case {
    int state;
    const char *status; // nullptr: none set
    std::string want;
  } cases[] = {
      {0, nullptr, "msg=\ndeviceSerial=SN0001\n"},
      {0, "hello", "msg=hello\ndeviceSerial=SN0001\n"},
      {1, nullptr, "msg=1\n"},
      {2, "x", "msg=2\n"},
      {13, nullptr, "msg=13\n"},
      {3, nullptr, cat("msg=", msg(18), "\n")},
      {3, "busy", "msg=busy\n"},
      {4, nullptr, cat("actRequired=TRUE\nmsg=", msg(19), "\n")},
      {4, "refused-code", "actRequired=TRUE\nactivationCode=refused-code\n"},
      {5, nullptr, "actRequired=FALSE\ncurDeviceUrl=https://srv.example\n"},
      {5, "m5", "actRequired=FALSE\nmsg=m5\n"},
      {6, "Waiting for QCP to bootup", "qcpStatus=Waiting for QCP to bootup\n"},
      {6, "other", ""}, // no image named
      {7, "m7", "msg=m7\nimgName=\n"},
      {8, nullptr, cat("msg=", msg(29), "\n")},
      {9, nullptr, cat("msg=", msg(30), "\ndeviceSerial=SN0001\n")},
      {10, nullptr, "deviceSerial=SN0001\n"},
      {11, nullptr, cat("msg=", msg(23), "\n")},
      {12, nullptr, cat("msg=", msg(31), "\n")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + (c.status ? c.status : "-"));
    orbend_sm_set_state(c.state);
    orbend_sm_clear_status_msg();
    // A null status leaves none set, which selects each state's default report.
    orbend_sm_set_status_msg(c.status);
    EXPECT_EQ(report(), c.want);
  }
  // Nothing without a serial number (0) or without a current server (3).
  orbend_sm_clear_status_msg();
  // With an empty serial number, state 0 reports nothing at all.
  o_->serial_num[0] = '\0';
  orbend_sm_set_state(ORBEND_ST_INIT);
  EXPECT_EQ(report(), "");
  // The current server is cleared under the daemon's mutex, as the other server-list changes in
  // these tests are; state 3 then reports nothing.
  o_->mutex.lock();
  orbend_clear_current(o_);
  o_->mutex.unlock();
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  EXPECT_EQ(report(), "");
}

TEST_F(SmTest, DownloadProgress) {
  orbend_sm_set_state(ORBEND_ST_DOWNLOADING);
  // No image named: nothing but the trace.
  EXPECT_EQ(report(), "");
  EXPECT_EQ(count("orbend_sm_state_info: Downsize:0.00, image0.00"), 1);
  // From here each case gives size, percentage and remaining time. Sizes use steps of 1000 with
  // two decimals (1000 → "1.00kB", 1500000 → "1.50MB"). Progress is now/total×100 (333/999 →
  // 33.3). Remaining time is time×(total−now)/now (3×666/333 → 6.0; 5×2.88e12/3.2e11 → 45.0). A
  // total of 0 gives zeros throughout.
  o_->onboarding.image_name = strdup("tavix-25.2R1.tgz");
  struct Case {
    double total, now, time;
    const char *size, *pct, *rem;
  } cases[] = {
      {0, 0, 0, "0.00B", "0.0", "0.0"},
      {999, 333, 3, "999.00B", "33.3", "6.0"},
      {1000, 250, 10, "1.00kB", "25.0", "30.0"},
      {1500000, 1500000, 20, "1.50MB", "100.0", "0.0"},
      {2.5e9, 1e6, 1, "2.50GB", "0.0", "0.0"}, // below 0.1 %
      {3.2e12, 3.2e11, 5, "3.20TB", "10.0", "45.0"},
      {0.004, 0.003, 1, "0.00B", "0.0", "0.0"}, // a total below 0.01
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    o_->onboarding.dl_total = c.total;
    o_->onboarding.dl_now = c.now;
    o_->onboarding.dl_time = c.time;
    std::string want = "imgName=tavix-25.2R1.tgz\nimgSize=";
    want.append(c.size).append("\ndownloaded=").append(c.pct).append("\nremTime=").append(c.rem);
    want.append("\nmsg=").append(orbend_sm_msg_text(20)).append("\n");
    EXPECT_EQ(report(), want);
  }
  // With a status message the image's message shows instead.
  orbend_sm_set_status_msg("m6");
  // Once a status message is set, the whole image report gives way to that one line.
  EXPECT_EQ(report(), "msg=m6\n");
}

TEST_F(SmTest, SkipToTheWebInterface) {
  for (int s = 0; s < ORBEND_SM_STATES; ++s) {
    SCOPED_TRACE(s);
    orbend_sm_set_state(s);
    // Only states 0, 3 and 4 can be skipped. The call then returns 1 and moves to
    // ORBEND_ST_SKIPPED, while any other state returns 0 and is left unchanged.
    bool ok = s == 0 || s == 3 || s == 4;
    EXPECT_EQ(orbend_is_vistane_skippable(), ok ? 1 : 0);
    EXPECT_EQ(orbend_sm_get_state(), ok ? ORBEND_ST_SKIPPED : s);
  }
}

TEST_F(SmTest, EventDatumSizes) {
  start();
  orbend_sm_set_state(ORBEND_ST_ACT_REQUIRED);
  // The code is stored by the dispatcher, then event 2 contacts a server;
  // with no server the activation action only retries.
  char datum[40];
  std::memset(datum, 'c', sizeof datum);
  int dequeued = 0;
  for (size_t size = 1; size <= ORBEND_EV_DATUM_MAX; ++size) {
    SCOPED_TRACE(size);
    // The state is set back before each post so that every code arrives in state 4, where event 7
    // has its action.
    orbend_sm_set_state(ORBEND_ST_ACT_REQUIRED);
    orbend_sm_post_event(ORBEND_EV_ACT_CODE, datum, size);
    // The counts are cumulative, so each size must add one dequeue of event 7 and one retry of
    // event 1.
    ASSERT_TRUE(wait_count("Dequeueing stuff work queue ev:7", ++dequeued));
    // The following event 2 finds no server and retries (event 1 queued).
    ASSERT_TRUE(wait_count("Dequeueing stuff work queue ev:1", dequeued)) << dump();
    // The datum carries no terminator, and at most 32 characters are kept: a 33-byte datum of 'c'
    // stores 32.
    EXPECT_EQ(std::string(o_->act_code), std::string(std::min<size_t>(size, 32), 'c'));
  }
  // A terminated code in 33 bytes is stored whole.
  std::string code(32, 'k');
  orbend_sm_set_state(ORBEND_ST_ACT_REQUIRED);
  // Thirty-two characters plus the terminator fill the 33 allowed bytes, and the whole code is
  // kept.
  orbend_sm_post_event(ORBEND_EV_ACT_CODE, code.c_str(), code.size() + 1);
  ASSERT_TRUE(wait_count("Dequeueing stuff work queue ev:7", ++dequeued));
  ASSERT_TRUE(wait_count("Dequeueing stuff work queue ev:1", dequeued));
  EXPECT_EQ(std::string(o_->act_code), code);
  // 40 bytes, or a datum of no size: refused with a trace, never queued.
  orbend_sm_post_event(ORBEND_EV_ACT_CODE, datum, sizeof datum);
  orbend_sm_post_event(ORBEND_EV_ACT_CODE, datum, 0);
  EXPECT_EQ(count("orbend_sm_post_event: event 7 dropped: a datum of 40 bytes (1 to 33 allowed)"),
            1);
  EXPECT_EQ(count("orbend_sm_post_event: event 7 dropped: a datum of 0 bytes (1 to 33 allowed)"),
            1);
  stop();
  EXPECT_EQ(count("Dequeueing stuff work queue ev:7"), dequeued);
  // A run of 33 'c' appears only in the unterminated datum, and it must never reach the log.
  EXPECT_EQ(count(std::string(33, 'c')), 0); // codes never reach the log
}

TEST_F(SmTest, DroppedCurrentServerStartsAgainFromTheFirst) {
  // The thread is not running. These posts apply the reset check on the calling thread, so the
  // state can be read right after each one.
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  use_server("https://first.example");
  use_server("https://second.example", 8443);
  o_->mutex.lock();
  std::snprintf(o_->curr_parent_url, sizeof o_->curr_parent_url, "https://parent.example");
  o_->curr_cert = strdup("anchor");
  o_->mutex.unlock();
  // The terminate event never resets.
  o_->curr_server_gone.store(1);
  orbend_sm_post_event(ORBEND_EV_TERMINATE, nullptr, 0);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_CONNECTING);
  EXPECT_EQ(o_->curr_server_gone.load(), 1);
  // Any other event does: state 0, the first server current, flag cleared.
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_INIT);
  EXPECT_STREQ(o_->curr_url, "https://first.example");
  EXPECT_STREQ(o_->curr_parent_url, "");
  EXPECT_EQ(o_->curr_port, 0);
  EXPECT_EQ(o_->curr_cert, nullptr);
  EXPECT_EQ(o_->curr_server_gone.load(), 0);
  // Nothing configured: the event is dropped and message 24 shown.
  o_->mutex.lock();
  // With the server list emptied there is no first server to fall back to.
  orbend_delete_server_list(&o_->server_list);
  o_->mutex.unlock();
  orbend_sm_set_state(ORBEND_ST_CONNECTING);
  orbend_sm_show_msg(0);
  o_->curr_server_gone.store(1);
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  EXPECT_EQ(orbend_sm_get_state(), ORBEND_ST_INIT);
  // After the failed update, the status reads message 24.
  EXPECT_EQ(status(), orbend_sm_msg_text(24));
  EXPECT_EQ(count("orbend_sm_post_event: Failed to update URL!! Dont post event"), 1);
  // Of the four posts, the terminate event and the first event 0 are queued.
  start();
  ASSERT_TRUE(wait_count("Dequeueing stuff work queue", 1));
  stop();
  EXPECT_EQ(count("Dequeueing stuff work queue ev:10"), 1);
  EXPECT_EQ(count("Dequeueing stuff work queue ev:0"), 0);
}

} // namespace
