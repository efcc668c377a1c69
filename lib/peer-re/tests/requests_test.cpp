// The exact text of every request, as the other engine receives it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dovar_fixture.h"

namespace tavix::dovar_test {
namespace {

// Every test gets a started peer with its default scenario and an open connection in peer_, and
// compares the peer's logged requests with exact expected text, whitespace included.
class RequestsTest : public PeerTest {
protected:
  // When PeerTest::SetUp skips the test no peer is started and peer_ stays null; a failed connect
  // also leaves it null, and ASSERT_NE ends SetUp there.
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped())
      return;
    start_peer();
    peer_ = connect_re0();
    ASSERT_NE(peer_, nullptr);
  }
  // Only a connection SetUp actually opened is closed.
  void TearDown() override {
    if (peer_ != nullptr)
      DV(re_close)(0, peer_);
    PeerTest::TearDown();
  }
  // The requests after the credentials exchange, without the session end.
  std::vector<std::string> requests() const {
    // Index 0 is skipped; the end-session line is filtered out so the expected lists hold only the
    // requests under test, whether or not it has been logged yet.
    auto all = log_lines();
    std::vector<std::string> out;
    for (size_t i = 1; i < all.size(); ++i)
      if (all[i] != "<rpc><request-end-session/></rpc>") // sent without waiting
        out.push_back(all[i]);
    return out;
  }
  // Connection opened by SetUp and closed by TearDown; null when the test was skipped or the
  // connect failed.
  void *peer_ = nullptr;
};

// Spacing is part of the check: without force the lock element holds two spaces, with
// RE_COMMIT_FORCE it holds <force/> between single spaces; rollback 3 becomes the attribute
// rollback="3".
TEST_F(RequestsTest, LockUnlockRollback) {
  EXPECT_EQ(DV(re_db_lock)(nullptr, peer_, 0), 0);
  EXPECT_EQ(DV(re_db_lock)(nullptr, peer_, RE_COMMIT_FORCE), 0);
  EXPECT_EQ(DV(re_db_unlock)(nullptr, peer_), 0);
  EXPECT_EQ(DV(re_db_rollback)(nullptr, peer_, 3), 0);
  std::vector<std::string> want = {
      "<rpc><lock-configuration reason=\"commit-sync\">  </lock-configuration></rpc>",
      "<rpc><lock-configuration reason=\"commit-sync\"> <force/> </lock-configuration></rpc>",
      "<rpc><unlock-configuration/></rpc>",
      "<rpc><load-configuration rollback=\"3\"/></rpc>",
  };
  EXPECT_EQ(requests(), want);
}

// Worked rows: RE_COMMIT_AT with when 0 sends "reboot", and with 86400, one day after the epoch,
// "1970-01-02 00:00:00 UTC"; RE_COMMIT_CONFIRMED with 600 sends a timeout of 10, the seconds
// divided by 60; synced-via-patch alone is preceded by two spaces; the log escapes <, > and & but
// leaves the double quote.
TEST_F(RequestsTest, CommitFlagTable) {
  // The revision sent in <commit-revision> by the row with RE_MORE_SYNC_REVISION.
  vosd_host_set_revision("re1-5");
  struct Case {
    uint32_t flags, more;
    uint64_t when;
    const char *log;
    const char *inside; // between "<commit-configuration" and "</commit-configuration>"
  } cases[] = {
      {0, 0, 0, nullptr, " >"},
      {RE_COMMIT_DETAIL, 0, 0, nullptr, " detail=\"true\">"},
      {0, RE_MORE_SYNCED_VIA_PATCH, 0, nullptr, "  synced-via-patch=\"true\">"},
      {RE_COMMIT_AT, 0, 0, nullptr, " ><at-time>reboot</at-time>"},
      {RE_COMMIT_AT, 0, 86400, nullptr, " ><at-time>1970-01-02 00:00:00 UTC</at-time>"},
      {RE_COMMIT_CONFIRMED, 0, 600, nullptr,
       " ><confirmed/> <confirm-timeout>10</confirm-timeout>"},
      {RE_COMMIT_FULL | RE_COMMIT_SYNCHRONIZE | RE_COMMIT_SCRIPTS | RE_COMMIT_NO_CHECK |
           RE_COMMIT_NO_LCC | RE_COMMIT_CHECK,
       RE_MORE_NO_ROLLBACK_TRANSLATION | RE_MORE_SYNC_REVISION | RE_MORE_NO_DELTA_SYNC |
           RE_MORE_NOTIFY_ROVD | RE_MORE_FAST_SYNC | RE_MORE_PREPARE,
       0, nullptr,
       " ><full/><synchronize/><scripts/><commit-no-check/><no-rollback-translation/><no-lcc/>"
       "<sync-commit-revision/><commit-revision>re1-5</commit-revision><no-delta-sync/>"
       "<notify-rovd/><mchassis-member-fast-sync/><check/><prepare/>"},
      {RE_COMMIT_DETAIL, RE_MORE_ACTIVATE | RE_MORE_EPHEMERAL_SYNC | RE_MORE_SYNCED_VIA_PATCH, 0,
       "a <b> & \"c\"",
       " detail=\"true\" synced-via-patch=\"true\" ephemeral-commit-sync=\"true\"><activate/>"
       "<log>a &lt;b&gt; &amp; \"c\"</log>"},
  };
  std::vector<std::string> want;
  for (const Case &c : cases) {
    // `inside` is printed on failure to tell which row's commit failed.
    EXPECT_EQ(DV(re_commit)(nullptr, peer_, c.flags, c.more, c.when, c.log, 0), 0) << c.inside;
    want.push_back(std::string("<rpc><commit-configuration") + c.inside +
                   "</commit-configuration></rpc>");
  }
  EXPECT_EQ(requests(), want);
}

// The instance "default" yields plain <ephemeral/>, any other name an <ephemeral-instance> with <
// and > escaped; kind 9 yields an empty open-configuration; the 300-character instance returns 1
// and is absent from the expected list.
TEST_F(RequestsTest, OpenConfigurationKinds) {
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_PRIVATE, nullptr, 0), 0);
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_DYNAMIC, nullptr, 0), 0);
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_EPHEMERAL, "default", 0), 0);
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_EPHEMERAL, "i<1>", 0), 0);
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_BATCH, nullptr, 0), 0);
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, 9, nullptr, 0), 0);
  // Too long for the request: fails, and nothing is sent.
  std::string huge(300, 'x');
  EXPECT_EQ(DV(re_send_open_config_rpc)(nullptr, peer_, RE_OPEN_EPHEMERAL, huge.c_str(), 0), 1);
  EXPECT_NE(messages().find("request too long"), std::string::npos);
  std::vector<std::string> want = {
      "<rpc><open-configuration><private/></open-configuration></rpc>",
      "<rpc><open-configuration><dynamic/></open-configuration></rpc>",
      "<rpc><open-configuration><ephemeral/></open-configuration></rpc>",
      "<rpc><open-configuration><ephemeral-instance>i&lt;1&gt;</ephemeral-instance>"
      "</open-configuration></rpc>",
      "<rpc><open-configuration><batch/></open-configuration></rpc>",
      "<rpc><open-configuration></open-configuration></rpc>",
  };
  EXPECT_EQ(requests(), want);
}

// Checks the name this engine forms on a standalone system (re1).
TEST_F(RequestsTest, PullDeleteLoginAndRevisions) {
  // The body runs only when in_new_process() returns true; otherwise the test ends with no checks.
  if (!in_new_process())
    return;
  // The '&' in the name must reach the peer as &amp; (esc below); the content is 24 bytes, which
  // the requests send as configuration-file-size 24.
  std::string file = root_.path("/var/tmp/a&b.conf");
  root_.write_file("/var/tmp/a&b.conf", "system { host-name x; }\n");
  std::string me = DV(re_get_my_full_name)();
  EXPECT_EQ(me, "re1");
  // The pull stores the other engine's URL; it is copied into url before later calls, and the
  // file-delete request sends it back.
  EXPECT_EQ(DV(send_pull_config_rpc_to_other_re)(nullptr, peer_, file.c_str(), 0, nullptr), 0);
  ASSERT_NE(DV(get_other_re_url)(), nullptr);
  std::string url = DV(get_other_re_url)();
  // A satellite name switches the request to pull-satellite-configuration with a satellite-name
  // element.
  EXPECT_EQ(DV(send_pull_config_rpc_to_other_re)(nullptr, peer_, file.c_str(), 0, "sat-100"), 0);
  EXPECT_EQ(DV(send_delete_file_rpc_to_other_re)(nullptr, peer_, url.c_str(), 0), 0);
  tavs_client_t *c = vosd_host_client();
  // In the user name < is escaped and the double quote is not; RE_COMMIT_ROOT_LOGIN replaces the
  // effective login "al" with "root".
  c->tc_user = "a<b\"c";
  c->tc_login = "al";
  EXPECT_EQ(DV(set_login_name_other_re)(nullptr, peer_, 0), 0);
  EXPECT_EQ(DV(set_login_name_other_re)(nullptr, peer_, RE_COMMIT_ROOT_LOGIN), 0);
  char *rev = nullptr;
  int flag = 0;
  // Against the default peer the revision query stores re0-1700000000-7 and sets flag to 1.
  EXPECT_EQ(DV(re_db_revision_other_re)(nullptr, peer_, &rev, &flag), 0);
  EXPECT_STREQ(rev, "re0-1700000000-7");
  EXPECT_EQ(flag, 1);
  std::free(rev);
  char *erev = nullptr, *ever = nullptr;
  // For "default" the request carries no ephemeral-instance, and since a version pointer is given
  // it asks for <version/> too; the "eph1" call passes none, so <version/> is left out and two
  // spaces remain.
  EXPECT_EQ(DV(re_get_ephemeral_commit_revision)(nullptr, peer_, "default", &erev, &ever), 0);
  EXPECT_STREQ(erev, "eph-42");
  EXPECT_STREQ(ever, "3");
  std::free(erev);
  std::free(ever);
  erev = nullptr;
  EXPECT_EQ(DV(re_get_ephemeral_commit_revision)(nullptr, peer_, "eph1", &erev, nullptr), 0);
  std::free(erev);
  // An instance name too long for the request: refused, nothing sent.
  std::string huge(300, 'x');
  erev = nullptr;
  // The refused call leaves erev null.
  EXPECT_EQ(DV(re_get_ephemeral_commit_revision)(nullptr, peer_, huge.c_str(), &erev, nullptr), 1);
  EXPECT_EQ(erev, nullptr);
  EXPECT_NE(messages().find("request too long, not sent to re0"), std::string::npos);
  // The file path as the requests must carry it, with & escaped.
  std::string esc = root_.path("/var/tmp/a&amp;b.conf");
  std::vector<std::string> want = {
      cat("<rpc><pull-configuration><configuration-file-name>", esc,
          "</configuration-file-name><configuration-file-size>24</configuration-file-size>"
          "<re-name>re1</re-name></pull-configuration></rpc>"),
      cat("<rpc><pull-satellite-configuration><configuration-file-name>", esc,
          "</configuration-file-name><configuration-file-size>24</configuration-file-size>"
          "<re-name>re1</re-name><satellite-name>sat-100</satellite-name>"
          "</pull-satellite-configuration></rpc>"),
      cat("<rpc><file-delete><path>", url, "</path></file-delete></rpc>"),
      "<rpc><set-login-name><name>a&lt;b\"c</name><effective-login-name>al"
      "</effective-login-name></set-login-name></rpc>",
      "<rpc><set-login-name><name>a&lt;b\"c</name><effective-login-name>root"
      "</effective-login-name></set-login-name></rpc>",
      "<rpc><get-commit-revision-information/></rpc>",
      "<rpc> <get-ephemeral-commit-information>  <revision/> <version/> "
      "</get-ephemeral-commit-information> </rpc>",
      "<rpc> <get-ephemeral-commit-information> <ephemeral-instance>eph1</ephemeral-instance> "
      "<revision/>  </get-ephemeral-commit-information> </rpc>",
  };
  EXPECT_EQ(requests(), want);
  // The pulled copy is gone from the other engine once deleted.
  EXPECT_NE(access(peer_path(url).c_str(), F_OK), 0);
}

// The 4th argument is 1 for the two loads and 0 for the oversized URL. In the override load the
// double quote becomes &quot; with format text; the XML diff load uses action merge and format
// xml; the 260-character URL returns 1 and is absent from the expected list.
TEST_F(RequestsTest, UrlLoadsAndOversizedUrl) {
  // Neither file exists on the other engine: both loads are refused.
  EXPECT_EQ(DV(re_send_load_override_rpc)(nullptr, peer_, "/var/tmp/x\"y", 1, 0), 1);
  EXPECT_EQ(DV(re_send_load_xml_diff_rpc)(nullptr, peer_, "/var/tmp/d.xml", 1, 0), 1);
  std::string huge = cat("/var/tmp/", std::string(260, 'u'));
  EXPECT_EQ(DV(re_send_load_override_rpc)(nullptr, peer_, huge.c_str(), 0, 0), 1);
  std::vector<std::string> want = {
      "<rpc> <load-configuration action=\"override\" url=\"/var/tmp/x&quot;y\" format=\"text\" >"
      " </load-configuration> </rpc>",
      "<rpc> <load-configuration action=\"merge\" url=\"/var/tmp/d.xml\" format=\"xml\" >"
      " </load-configuration> </rpc>",
  };
  EXPECT_EQ(requests(), want);
}

} // namespace
} // namespace tavix::dovar_test
