// A synchronised commit as the host runs it: login name, lock, load by pull
// (or by push when the other engine refuses the pull), commit, unlock, close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dovar_fixture.h"

namespace tavix::dovar_test {
namespace {

// Adds to the peer fixture a file reader, a parser that names each logged request by its first
// element, and a large configuration text for the load tests.
class CommitTest : public PeerTest {
protected:
  std::string read(const std::string &path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The first element of each request after the credentials exchange.
  std::vector<std::string> elements() const {
    std::vector<std::string> out;
    auto all = log_lines();
    for (size_t i = 1; i < all.size(); ++i) {
      const std::string &r = all[i];
      // The +5 steps past the five characters of "<rpc>"; for "<rpc><lock-configuration/></rpc>",
      // a is 5, b stops at the '/', and the result is "lock-configuration".
      size_t a = r.find('<', r.find("<rpc>") + 5);
      size_t b = r.find_first_of(" />", a + 1);
      out.push_back(r.substr(a + 1, b - a - 1));
    }
    return out;
  }
  std::string config_text() const {
    std::string text;
    // 200 stanzas, each with a description holding '<', '>' and '&', so the text carries
    // characters that XML must escape.
    for (int i = 0; i < 200; ++i)
      text += cat("interfaces { ge-0/0/", std::to_string(i), " { description \"a <b> & c\"; } }\n");
    return text;
  }
};

TEST_F(CommitTest, SynchronisedCommitInOrder) {
  start_peer();
  std::string conf = root_.path("/var/tmp/veltrin.conf");
  root_.write_file("/var/tmp/veltrin.conf", config_text());
  vosd_host_client()->tc_user = "alice";
  vosd_host_client()->tc_login = "alice";
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  // Each step below must return 0, in the order the host runs a synchronised commit.
  EXPECT_EQ(DV(set_login_name_other_re)(nullptr, peer, 0), 0);
  EXPECT_EQ(DV(re_db_lock)(nullptr, peer, RE_COMMIT_SYNCHRONIZE), 0);
  int by_pull = 0;
  EXPECT_EQ(DV(re_load_config)(nullptr, peer, conf.c_str(), nullptr, 0, 0, nullptr, &by_pull), 0)
      << messages();
  EXPECT_EQ(by_pull, 1);
  EXPECT_EQ(DV(get_other_re_url)(), nullptr); // deleted on the peer, then forgotten
  EXPECT_EQ(DV(re_commit)(nullptr, peer, RE_COMMIT_SYNCHRONIZE, 0, 0, "sync", 0), 0);
  EXPECT_EQ(DV(re_db_unlock)(nullptr, peer), 0);
  EXPECT_EQ(DV(re_close)(0, peer), 0);
  EXPECT_TRUE(wait_log("request-end-session"));
  // The pulled copy is loaded by URL and then deleted with file-delete before the commit; any
  // reordering fails this comparison.
  std::vector<std::string> want = {
      "set-login-name", "lock-configuration",   "pull-configuration",   "load-configuration",
      "file-delete",    "commit-configuration", "unlock-configuration", "request-end-session"};
  EXPECT_EQ(elements(), want);
  auto reqs = log_lines();
  std::string url;
  // The URL is taken from the load request: five characters past "url=\"" up to the closing quote.
  for (const std::string &r : reqs)
    if (r.find("<load-configuration url=\"") != std::string::npos) {
      size_t a = r.find("url=\"") + 5;
      url = r.substr(a, r.find('"', a) - a);
    }
  ASSERT_FALSE(url.empty());
  // A nonzero result from access means the file named by the URL no longer exists on the peer.
  EXPECT_NE(access(peer_path(url).c_str(), F_OK), 0) << "the pulled copy was not deleted";
  EXPECT_NE(progress().find(cat("pull-configuration success. URL: ", url)), std::string::npos);
  EXPECT_NE(progress().find("remote load-configuration success on re0"), std::string::npos);
  EXPECT_NE(vosd_host_results(), std::string());
  EXPECT_EQ(messages(), "");
}

TEST_F(CommitTest, RefusedLockRelaysTheDatabaseStatus) {
  // The peer answers the first lock request with this error; a later lock in the same session is
  // accepted.
  start_peer({"lock-configuration 1 reply <xnm-error><message>configuration database modified"
              "</message></xnm-error>"});
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(DV(re_db_lock)(nullptr, peer, RE_COMMIT_SYNCHRONIZE), 1);
  // The refusal is relayed to the client with the database status, including the editing user.
  EXPECT_NE(output().find("<message>configuration database modified</message>"), std::string::npos)
      << output();
  EXPECT_NE(output().find("<user>alice</user>"), std::string::npos) << output();
  EXPECT_NE(messages().find("remote lock-configuration failed on re0\n\nnote: consider using "
                            "'commit synchronize force' to\nterminate remote edit sessions and "
                            "force the commit"),
            std::string::npos)
      << messages();
  // The host's recorded commit results must contain this exact line for the refused lock.
  EXPECT_NE(std::string(vosd_host_results()).find("commit-results 3 512 0 3 (none)"),
            std::string::npos);
  // Forced: no note.
  vosd_host_reset();
  EXPECT_EQ(DV(re_db_lock)(nullptr, peer, RE_COMMIT_SYNCHRONIZE | RE_COMMIT_FORCE), 0);
  DV(re_close)(0, peer);
  // The database status relayed above comes from this request, which must appear in the log.
  auto reqs = log_lines();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "<rpc><get-database-status-information/></rpc>"),
            reqs.end());
}

TEST_F(CommitTest, RefusedPullFallsBackToPush) {
  // The same fallback is checked for a plain file and for one compressed with gzip.
  struct Case {
    bool gz;
  } cases[] = {{false}, {true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gz ? "compressed" : "plain");
    // Only the first pull is refused, so the load must switch to pushing the text.
    start_peer({"pull-configuration 1 reply <xnm-error><message>syntax error</message>"
                "</xnm-error>"});
    vosd_host_reset();
    std::string text = config_text();
    std::string conf = root_.path("/var/tmp/candidate.conf");
    root_.write_file("/var/tmp/candidate.conf", text);
    if (c.gz) {
      ASSERT_EQ(std::system(cat("gzip -f '", conf, "'").c_str()), 0);
      vosd_host_set_settings(1, 0, 0);
    }
    void *peer = connect_re0();
    ASSERT_NE(peer, nullptr);
    int by_pull = 0;
    EXPECT_EQ(DV(re_load_config)(nullptr, peer, conf.c_str(), nullptr, 0, 0, nullptr, &by_pull), 0)
        << messages();
    // A zero result with by_pull still 0 means that the load succeeded by push.
    EXPECT_EQ(by_pull, 0);
    DV(re_close)(0, peer);
    EXPECT_TRUE(wait_log("request-end-session"));
    EXPECT_NE(output().find("<xnm-warning><message>unsupported command</message></xnm-warning>"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("pull configuration failed, fallback to push configuration method"),
              std::string::npos);
    // In both cases the peer's pushed copy must equal the uncompressed text.
    EXPECT_EQ(read(peer_path("/var/tmp/pushed.conf")), text);
    auto reqs = log_lines();
    ASSERT_GE(reqs.size(), 3u);
    // The last request is the end of the session, so the load is second from last; the peer logs
    // the body only as its byte count in brackets.
    EXPECT_EQ(reqs[reqs.size() - 2],
              cat("<rpc><load-configuration format=\"text\" action=\"update\" ddl-match=\"no\" "
                  "action-acceptable=\"no\"><configuration-text>[",
                  std::to_string(text.size()),
                  " bytes]</configuration-text></load-configuration></rpc>"));
    // The peer is stopped so that the next case starts a new one with a fresh scenario.
    stop_peer();
  }
}

TEST_F(CommitTest, PeerClosingDuringPushIsReportedBroken) {
  start_peer({"pull-configuration 1 reply <xnm-error><message>syntax error</message></xnm-error>",
              "load-configuration 1 close"});
  std::string conf = root_.path("/var/tmp/big.conf");
  {
    // 200000 lines make the push long enough that writes are still going on after the peer has
    // gone.
    std::ofstream f(conf);
    for (int i = 0; i < 200000; ++i)
      f << "set system syslog file f" << i << " any any\n";
  }
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  int by_pull = 0;
  // The peer closes once the push began (it drops the connection at the
  // request it cannot read to its end); the writes then fail.
  stop_peer();
  EXPECT_EQ(DV(re_load_config)(nullptr, peer, conf.c_str(), nullptr, 0, 0, nullptr, &by_pull), 1);
  DV(re_close)(0, peer);
  // The send error and the broken-connection error must appear together, in this order.
  EXPECT_NE(messages().find("error sending xml to re0\nerror: Connection to re0 has been broken"),
            std::string::npos)
      << messages();
  EXPECT_NE(messages().find("remote load-configuration failed on re0"), std::string::npos);
}

} // namespace
} // namespace tavix::dovar_test
