// Reading and relaying replies: the reader flags, the markers that clear the
// error state, the URL capture, abort, time-out, and a peer that answers
// garbage, unbalanced tags, huge data or ends its reply early.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dovar_fixture.h"

namespace tavix::dovar_test {
namespace {

// ReplyTest adds nothing to PeerTest; it only gives these reply tests their own suite name over
// the shared peer fixture.
class ReplyTest : public PeerTest {};

// One row of the reader table: the peer answers the request element `name` with `rule`,
// re_send_rpc is called with `flags`, its return must equal `result`, and `output` and `results`
// are compared only when they are not null.
struct Case {
  const char *name; // the request element, answered by the rule below
  const char *rule; // scenario line after the element and count
  // RE_REPLY_* bits passed as the last argument of re_send_rpc; the t-all row shows that with 0
  // the whole reply, noise included, reaches the client.
  int flags;
  // Expected return of re_send_rpc: in these rows 0 when no error is left standing at the end of
  // the reply, 1 otherwise.
  int result;
  const char *output;  // what the local client is shown (NULL: not checked)
  const char *results; // commit-results calls (NULL: not checked)
};

// Worked rows: t-errors-only drops the <output> and the <junk> inside the error, keeps only the
// message and returns 1; t-success-clears and t-reset-clears return 0 because the marker after the
// error or warning clears it; t-as-warnings shows a warning with "unsupported command", not the
// peer's text; t-quiet still returns 1 but shows nothing; the last five rows are broken replies,
// all returning 1.
const Case kCases[] = {
    {"t-errors-only",
     "reply <output>noise</output><xnm-error><message>bad</message><junk>j</junk></xnm-error>",
     RE_REPLY_ERRORS_ONLY, 1, "<xnm-error><message>bad</message></xnm-error>", ""},
    {"t-all", "reply <output>noise</output>", 0, 0, "<output>noise</output>", ""},
    {"t-as-warnings", "reply <xnm-error><message>syntax error</message></xnm-error>",
     RE_REPLY_ERRORS_ONLY | RE_REPLY_ERRORS_AS_WARNINGS, 1,
     "<xnm-warning><message>unsupported command</message></xnm-warning>", nullptr},
    {"t-commit-results",
     "reply <commit-results><routing-engine><name>re0</name><commit-success/></routing-engine>"
     "</commit-results>",
     RE_REPLY_COMMIT_RESULTS, 0, nullptr,
     "commit-results 1 0 0 0 re0\ncommit-results 1 0 0 0 re0\n"},
    {"t-engine-item",
     "reply <multi-routing-engine-item><re-name>member1</re-name><xnm-error><message>m</message>"
     "</xnm-error></multi-routing-engine-item>",
     RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS, 1,
     "<xnm-error><message>m</message></xnm-error>", "commit-results 1 0 0 0 member1\n"},
    {"t-success-clears", "reply <xnm-error><message>e</message></xnm-error><load-success/>",
     RE_REPLY_ERRORS_ONLY, 0, nullptr, nullptr},
    {"t-reset-clears", "reply <xnm-warning><message>w</message></xnm-warning><reset-error/>",
     RE_REPLY_ERRORS_ONLY, 0, nullptr, nullptr},
    {"t-quiet", "reply <xnm-error><message>q</message></xnm-error>", RE_REPLY_QUIET, 1, "", ""},
    {"t-abort", "raw <rpc-reply><abort/>", 0, 1, "", nullptr},
    {"t-early-end", "half", 0, 1, nullptr, nullptr},
    {"t-garbage", "rawclose <rpc-reply><<< &&& >>> <a b='", 0, 1, nullptr, nullptr},
    {"t-unbalanced", "rawclose <rpc-reply><a><b></a></c>", 0, 1, nullptr, nullptr},
    {"t-huge", "huge 2000000", 0, 1, nullptr, nullptr},
};

// Each row starts its own peer with a single rule and stops it at the end, and resets the host
// record before connecting, so the output and commit-results compared belong to that row alone.
TEST_F(ReplyTest, ReaderTable) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The scenario line is the element, " * ", then the rule; the request below wraps the same
    // element in <rpc>, so the peer answers it with this row's rule.
    start_peer({cat(c.name, " * ", c.rule)});
    vosd_host_reset();
    void *peer = connect_re0();
    ASSERT_NE(peer, nullptr);
    std::string req = std::string("<rpc><") + c.name + "/></rpc>\n";
    // messages() is printed on failure so the library's own report shows which reply was misread.
    EXPECT_EQ(DV(re_send_rpc)(nullptr, peer, req.c_str(), 1, c.flags), c.result) << messages();
    if (c.output != nullptr) {
      EXPECT_EQ(output(), c.output);
    }
    if (c.results != nullptr) {
      EXPECT_EQ(std::string(vosd_host_results()), c.results);
    }
    // The connection is closed before the peer stops; the next row starts a fresh peer.
    DV(re_close)(0, peer);
    stop_peer();
  }
}

// Unlike ReaderTable, one peer serves every row: its scenario holds all the rules and each row
// reconnects, so a later row connecting and getting its message shows that an earlier malformed
// reply only failed its own call.
TEST_F(ReplyTest, BadInputIsReportedNotFatal) {
  struct Bad {
    const char *name, *rule, *message;
  } cases[] = {
      {"t-early-end", "half", "error: error communicating with re0"},
      {"t-huge", "huge 2000000", "error: error communicating with re0"},
      {"t-garbage", "rawclose <rpc-reply><<< &&& >>> <a b='",
       "error: error communicating with re0"},
      {"t-unbalanced", "rawclose <rpc-reply><a><b></a></c>", "error: error communicating with re0"},
      // An engine item whose name is not a text, or not closed.
      {"t-no-name", "raw <rpc-reply><multi-routing-engine-item><re-name><b/></re-name>",
       "error: Expected name, received b"},
      {"t-name-open", "raw <rpc-reply><multi-routing-engine-item><re-name>m1<x>",
       "error: Unexpected tag x"},
  };
  // Built before start_peer because the peer is started once with every rule.
  std::vector<std::string> scenario;
  for (const Bad &c : cases)
    scenario.push_back(cat(c.name, " * ", c.rule));
  start_peer(scenario);
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    vosd_host_reset();
    void *peer = connect_re0();
    ASSERT_NE(peer, nullptr);
    std::string req = cat("<rpc><", c.name, "/></rpc>\n");
    // Flags 0 means no filtering; every bad reply must still return 1.
    EXPECT_EQ(DV(re_send_rpc)(nullptr, peer, req.c_str(), 1, 0), 1);
    // Transport faults (cut short, oversized, malformed, unbalanced) share one generic message
    // naming re0; the two engine-item rows instead get messages naming the tag that broke the
    // name.
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    DV(re_close)(0, peer);
  }
}

TEST_F(ReplyTest, UrlMarkerCapturesTheUrl) {
  start_peer({"t-url * reply <file-url/>/var/tmp/u&amp;1.conf"});
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(DV(re_send_rpc)(nullptr, peer, "<rpc><t-url/></rpc>\n", 1, RE_REPLY_ERRORS_ONLY), 0);
  ASSERT_NE(DV(get_other_re_url)(), nullptr);
  EXPECT_STREQ(DV(get_other_re_url)(), "/var/tmp/u&amp;1.conf");
  // Clearing sets the stored URL back to null, as the next check shows.
  DV(clear_other_re_url)();
  EXPECT_EQ(DV(get_other_re_url)(), nullptr);
  DV(re_close)(0, peer);
}

// A reply carrying <abort/> makes the call return 1 and sets tc_abort on the host client; re_close
// must then make <abort/> appear in the peer's log.
TEST_F(ReplyTest, AbortSetsTheClientFlagAndCloseAborts) {
  start_peer({"t-abort * raw <rpc-reply><abort/>"});
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(DV(re_send_rpc)(nullptr, peer, "<rpc><t-abort/></rpc>\n", 1, 0), 1);
  EXPECT_EQ(vosd_host_client()->tc_abort, 1);
  DV(re_close)(0, peer);
  EXPECT_TRUE(wait_log("<abort/>"));
}

// The two revision queries read their reply through one token loop: an error
// element fails the query and keeps later data out, an abort marks the
// client, a silent peer times out, a reply cut short fails.
TEST_F(ReplyTest, RevisionQueriesTable) {
  // Worked rows: rev-error sees the error before the revision, so it fails and stores nothing;
  // rev-late-error fails too, but r1 was already stored; eph-silent returns 60, the time-out
  // result that SilentPeerTimesOut also checks.
  struct RevCase {
    const char *name;
    bool ephemeral; // re_get_ephemeral_commit_revision, else re_db_revision_other_re
    const char *rule;
    int result;
    const char *revision; // NULL: none stored
    // Expected tc_abort on the host client after the call: 1 only for the abort rows.
    int aborted;
  } cases[] = {
      {"rev-error", false,
       "reply <xnm-error><message>m</message></xnm-error><commit-revision-information>"
       "<revision>r1</revision></commit-revision-information>",
       1, nullptr, 0},
      {"rev-late-error", false,
       "reply <commit-revision-information><revision>r1</revision>"
       "</commit-revision-information><load-error><message>m</message></load-error>",
       1, "r1", 0},
      {"rev-abort", false, "raw <rpc-reply><abort/>", 1, nullptr, 1},
      {"rev-cut-short", false, "half", 1, nullptr, 0},
      {"eph-error", true,
       "reply <ephemeral-commit-information><xnm-error><message>m</message></xnm-error>"
       "<revision>e1</revision></ephemeral-commit-information>",
       1, nullptr, 0},
      {"eph-ok", true,
       "reply <ephemeral-commit-information><revision>e1</revision>"
       "</ephemeral-commit-information>",
       0, "e1", 0},
      {"eph-abort", true, "raw <rpc-reply><abort/>", 1, nullptr, 1},
      {"eph-silent", true, "silent", 60, nullptr, 0},
  };
  for (const RevCase &c : cases) {
    SCOPED_TRACE(c.name);
    const char *element =
        c.ephemeral ? "get-ephemeral-commit-information" : "get-commit-revision-information";
    start_peer({cat(element, " * ", c.rule)});
    vosd_host_reset();
    void *peer = connect_re0();
    ASSERT_NE(peer, nullptr);
    // Starts null so a row that stores nothing can be checked with EXPECT_EQ against null.
    char *rev = nullptr;
    int flag = 0;
    // The ephemeral query gets a null instance and a null version pointer; the flag filled by the
    // revision query is not checked here.
    int rc = c.ephemeral
                 ? DV(re_get_ephemeral_commit_revision)(nullptr, peer, nullptr, &rev, nullptr)
                 : DV(re_db_revision_other_re)(nullptr, peer, &rev, &flag);
    EXPECT_EQ(rc, c.result) << messages();
    if (c.revision == nullptr)
      EXPECT_EQ(rev, nullptr);
    else
      EXPECT_STREQ(rev, c.revision);
    EXPECT_EQ(vosd_host_client()->tc_abort, c.aborted);
    // std::free on null does nothing, so rows that stored no revision need no test.
    std::free(rev);
    DV(re_close)(0, peer);
    stop_peer();
  }
}

// The commit-revision query against a peer that never answers returns 60, stores no revision and
// reports a time-out naming re0.
TEST_F(ReplyTest, SilentPeerTimesOut) {
  start_peer({"get-commit-revision-information * silent"});
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  char *rev = nullptr;
  int flag = 0;
  EXPECT_EQ(DV(re_db_revision_other_re)(nullptr, peer, &rev, &flag), 60);
  EXPECT_EQ(rev, nullptr);
  EXPECT_NE(messages().find("timeout waiting for response from re0"), std::string::npos);
  DV(re_close)(0, peer);
}

} // namespace
} // namespace tavix::dovar_test
