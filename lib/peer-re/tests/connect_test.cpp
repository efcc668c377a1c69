// Connecting to the other engine: the credentials exchange, the transports
// and their attempt table, the pass-through retry, and bad names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dovar_fixture.h"
#include "sysctl_store.h"

namespace tavix::dovar_test {
namespace {

// Uses PeerTest unchanged; the name only groups the connection cases.
class ConnectTest : public PeerTest {};

// The keys of the environment text, in the order they appear.
std::vector<std::string> env_keys(const std::string &req) {
  // Walks the text after the command: a key runs up to a space, then its value is either quoted,
  // with any backslash skipping the next character, or bare up to the next space; for ` user
  // "a\"b" pid 7` the keys are user and pid.
  std::vector<std::string> keys;
  size_t at = req.find(".set auth environment");
  std::string env = req.substr(at + std::strlen(".set auth environment"));
  size_t i = 0;
  while (i < env.size()) {
    while (i < env.size() && env[i] == ' ')
      ++i;
    size_t e = env.find(' ', i);
    // A key with nothing after it is dropped.
    if (e == std::string::npos)
      break;
    keys.push_back(env.substr(i, e - i));
    i = e + 1;
    if (i < env.size() && env[i] == '"') {
      size_t q = i + 1;
      while (q < env.size() && env[q] != '"')
        q += env[q] == '\\' ? 2 : 1;
      i = q + 1;
    } else {
      i = env.find(' ', i);
      if (i == std::string::npos)
        break;
    }
  }
  return keys;
}

TEST_F(ConnectTest, CredentialsPairsInOrder) {
  start_peer();
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  EXPECT_STREQ(mgmt_peer_name(peer), "re0");
  EXPECT_EQ(DV(re_close)(0, peer), 0);
  EXPECT_TRUE(wait_log("request-end-session"));
  auto hello = log_lines("HELLO ");
  // A single HELLO means the first connection was accepted, with no retry.
  ASSERT_EQ(hello.size(), 1u);
  auto reqs = log_lines();
  ASSERT_GE(reqs.size(), 2u);
  // rfind at position 0 returning 0 means the request starts with this prefix.
  EXPECT_EQ(reqs[0].rfind("<rpc><command>.set auth environment user \"", 0), 0u) << reqs[0];
  auto keys = env_keys(reqs[0]);
  std::vector<std::string> want = {"user", "logname", "host", "agent"};
  ASSERT_GE(keys.size(), 4u) << reqs[0];
  EXPECT_TRUE(std::equal(want.begin(), want.end(), keys.begin())) << reqs[0];
  EXPECT_NE(reqs[0].find("agent \"vosd\""), std::string::npos);
  EXPECT_NE(reqs[0].find(" current-directory \""), std::string::npos);
  EXPECT_NE(reqs[0].find(" pid "), std::string::npos);
  EXPECT_NE(reqs[0].find(" ppid "), std::string::npos);
  // re_close ends the session with this request, so it must be logged last.
  EXPECT_EQ(reqs.back(), "<rpc><request-end-session/></rpc>");
}

TEST_F(ConnectTest, InstalledEnvironmentIsSentAsIs) {
  start_peer();
  // An installed environment replaces the generated one word for word.
  DV(set_auth_env)(" user \"alice\" agent \"web\"");
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  DV(re_close)(0, peer);
  // Cleared so that later tests get the generated environment again.
  DV(clear_auth_env)();
  auto reqs = log_lines();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0],
            "<rpc><command>.set auth environment user \"alice\" agent \"web\"</command></rpc>");
}

TEST_F(ConnectTest, PeerDownGivesNoTransport) {
  // A non-null sentinel shows that a failed connect writes nullptr back.
  void *peer = reinterpret_cast<void *>(1);
  EXPECT_EQ(DV(re_connect)(&peer, "re0"), 2);
  EXPECT_EQ(peer, nullptr);
  // Attempts 2 and 4 are remote commands, which have no port for family 41.
  EXPECT_NE(messages().find("error: Could not find shell port"), std::string::npos) << messages();
  EXPECT_NE(messages().find("error: Could not connect to re0 : "), std::string::npos);
}

TEST_F(ConnectTest, FipsModeMakesNoRemoteCommand) {
  int32_t gate = 210, level = 1; // the call gate present, the kernel in FIPS mode
  ASSERT_EQ(sysctl_store_set("kern.modgate.sys.qvtrsys", SYSCTL_KIND_INT, &gate, sizeof gate, 0),
            0);
  ASSERT_EQ(sysctl_store_set("kern.fips_level", SYSCTL_KIND_INT, &level, sizeof level, 0), 0);
  // The level is cached per process: ask the kernel again.
  auto reset = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "setMyFipsLevel"));
  ASSERT_NE(reset, nullptr);
  reset(-1);
  void *peer = nullptr;
  EXPECT_EQ(DV(re_connect)(&peer, "re0"), 2);
  // Reset again so that the cached FIPS level does not leak into later tests.
  reset(-1);
  // With no "shell port" message, no remote-command attempt was made.
  EXPECT_EQ(messages().find("shell port"), std::string::npos) << messages();
  EXPECT_NE(messages().find("Could not connect to re0 : "), std::string::npos);
}

TEST_F(ConnectTest, Iri5UsesTheAlternatePortAndNoPrefix) {
  start_peer();
  void *peer = nullptr;
  ASSERT_EQ(DV(re_connect)(&peer, "iri5:re0"), 0) << messages();
  EXPECT_STREQ(mgmt_peer_name(peer), "re0");
  DV(re_close)(0, peer);
  auto hello = log_lines("HELLO ");
  ASSERT_EQ(hello.size(), 1u);
  // The prefix is stripped from the peer's name, and the connection is made on the alternate port.
  EXPECT_EQ(hello[0].rfind("port=33190 ", 0), 0u) << hello[0];
}

TEST_F(ConnectTest, FailedCredentialsRetryWithPassThru) {
  // The peer drops the connection at the first credentials command; the retry opens a second
  // connection and succeeds.
  start_peer({"command 1 close"});
  void *peer = connect_re0();
  ASSERT_NE(peer, nullptr);
  DV(re_close)(0, peer);
  EXPECT_EQ(log_lines("HELLO ").size(), 2u);
}

TEST_F(ConnectTest, SecondCredentialsFailureGivesFour) {
  // When the second credentials command also fails, the connect returns 4 and leaves no peer.
  start_peer({"command 2 close"});
  void *peer = nullptr;
  EXPECT_EQ(DV(re_connect)(&peer, "re0"), 4);
  EXPECT_EQ(peer, nullptr);
  EXPECT_NE(messages().find("communication error while exchanging credentials with re0"),
            std::string::npos)
      << messages();
}

TEST_F(ConnectTest, BadNames) {
  void *peer = nullptr;
  // An unknown name fails quietly, while an empty one is reported.
  EXPECT_EQ(DV(re_connect)(&peer, "unknown"), 1);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(DV(re_connect)(&peer, ""), 1);
  EXPECT_NE(messages().find("error: invalid re name"), std::string::npos);
  EXPECT_EQ(DV(re_connect_attempt)(&peer, "", 1), 1);
  EXPECT_EQ(DV(re_connect)(nullptr, "re0"), 1); // reported, nothing written
  const char *name = "iri5:re1";
  // With a second argument of 0, the name is only tested; with 1, the prefix is also removed, and
  // the stripped name no longer matches.
  EXPECT_EQ(DV(is_iri5_target)(&name, 0), 1);
  EXPECT_STREQ(name, "iri5:re1");
  EXPECT_EQ(DV(is_iri5_target)(&name, 1), 1);
  EXPECT_STREQ(name, "re1");
  EXPECT_EQ(DV(is_iri5_target)(&name, 1), 0);
}

TEST_F(ConnectTest, RemoteCommandTransportWithAnAddress) {
  start_peer();
  // No internal address for a dotted name: the internal connection fails and
  // the second attempt is the remote command, which needs no credentials.
  void *peer = nullptr;
  ASSERT_EQ(DV(re_connect_af)(&peer, "127.0.0.9", RE_AF_INET, 2), 0) << messages();
  DV(re_close)(0, peer);
  auto rcmd = log_lines("RCMD ");
  ASSERT_EQ(rcmd.size(), 1u);
  EXPECT_NE(rcmd[0].find(" xml-mode"), std::string::npos);
  auto reqs = log_lines();
  // No request may carry the credentials command on this transport.
  for (const std::string &r : reqs)
    EXPECT_EQ(r.find(".set auth environment"), std::string::npos) << r;
}

TEST_F(ConnectTest, PrivilegeUserIsRestored) {
  // Each set returns the previous value without freeing it; each clear frees the current value and
  // restores the one passed in, so the calls nest like a stack down to the initial nullptr.
  char *prev = DV(set_cmd_privilege_user)("alice");
  char *prev2 = DV(set_cmd_privilege_user)("bob");
  EXPECT_STREQ(DV(get_cmd_privilege_user)(), "bob");
  DV(clear_cmd_privilege_user)(prev2);
  EXPECT_STREQ(DV(get_cmd_privilege_user)(), "alice");
  DV(clear_cmd_privilege_user)(prev);
  EXPECT_EQ(DV(get_cmd_privilege_user)(), nullptr);
}

} // namespace
} // namespace tavix::dovar_test
