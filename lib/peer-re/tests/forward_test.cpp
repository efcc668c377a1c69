// Command forwarding: the engines a command's targeting arguments choose, the
// texts they receive, the relay of their replies to the command's client,
// the guest-function notification, an element of a reply into a file and
// clearing a pending commit. Every engine is a peer process of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "engines_fixture.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "platform_info.h"
#include "re_names.h"
#include "sysctl_store.h"
#include "tnp_hosts.h"

namespace tavix::dovar_test {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

std::string forwarded(const std::string &text) {
  return cat("<rpc><command>", text, "</command></rpc>");
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

void set_int(const char *name, int32_t v) {
  ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0) << name;
}

class ForwardTest : public EnginesTest {
protected:
  // A switch chassis with two present line-card chassis (re0 of each master).
  void switch_chassis() {
    load_platform("scc");
    set_int("net.tnp.re_master_bitmap", 0x6);
    iri_only();
    set_my_name("scc-re0");
  }
  std::string text_of(vosd_command_t *cmd) {
    char buf[4096];
    EXPECT_EQ(ddl_build_original_command(cmd, buf, sizeof buf), 0);
    return buf;
  }
};

TEST_F(ForwardTest, AllChassisForwardsToEveryChassisThisOneFirstWithScc) {
  switch_chassis();
  for (const char *e : {"scc-re0", "lcc0-re0", "lcc1-re0"})
    start_engine(e, {cat("forwarded * reply <output>from ", e, "</output>")});
  vosd_command_t *cmd = command("show version all-chassis", {{"all-chassis", ""}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 1) << messages();
  EXPECT_EQ(engine_requests("scc-re0"), std::vector<std::string>{forwarded("show version scc ")});
  EXPECT_EQ(engine_requests("lcc0-re0"), std::vector<std::string>{forwarded("show version  ")});
  EXPECT_EQ(engine_requests("lcc1-re0"), std::vector<std::string>{forwarded("show version  ")});
  // One wrapper, one item per engine in list order, each engine's output.
  std::string out = output();
  EXPECT_EQ(count_of(out, "<multi-routing-engine-results>"), 1u) << out;
  EXPECT_EQ(count_of(out, "</multi-routing-engine-results>"), 1u) << out;
  EXPECT_EQ(count_of(out, "</multi-routing-engine-item>"), 3u) << out;
  size_t a = out.find("<re-name>scc-re0</re-name>\n<output>from scc-re0</output>");
  size_t b = out.find("<re-name>lcc0-re0</re-name>\n<output>from lcc0-re0</output>");
  size_t c = out.find("<re-name>lcc1-re0</re-name>\n<output>from lcc1-re0</output>");
  ASSERT_NE(a, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
}

TEST_F(ForwardTest, SelfLastAndAsynchronousOrders) {
  switch_chassis();
  // Each engine answers a while after the request: the order file shows
  // whether the next engine was asked before the answer.
  for (const char *e : {"scc-re0", "lcc0-re0", "lcc1-re0"})
    start_engine(e, {"forwarded * delay 2000"});
  vosd_command_t *cmd = command("show chassis all-chassis", {{"all-chassis", ""}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 1, -1), 1) << messages();
  std::vector<std::string> want = {"lcc0-re0 REQ forwarded", "lcc0-re0 ANSWER forwarded",
                                   "lcc1-re0 REQ forwarded", "lcc1-re0 ANSWER forwarded",
                                   "scc-re0 REQ forwarded",  "scc-re0 ANSWER forwarded"};
  // The last answer's line may follow its reply by a moment.
  auto settled = [&] {
    for (int i = 0; i < 500 && order().size() < 6; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return order();
  };
  EXPECT_EQ(settled(), want);
  EXPECT_EQ(engine_requests("scc-re0"), std::vector<std::string>{forwarded("show chassis scc ")});

  // Asynchronous: every engine has the command before any answers; only the
  // first one gets "scc".
  std::filesystem::remove(root_.path("/engines.order"));
  cmd = command("show chassis all-chassis", {{"all-chassis", ""}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 1, 0, -1), 1) << messages();
  auto got = settled();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(got[i].find(" REQ "), std::string::npos) << got[i];
  EXPECT_EQ(engine_requests("scc-re0").back(), forwarded("show chassis scc "));
  EXPECT_EQ(engine_requests("lcc1-re0").back(), forwarded("show chassis"));
}

TEST_F(ForwardTest, AbsentLineCardChassisAndLocalArguments) {
  switch_chassis();
  vosd_command_t *cmd = command("show version lcc 3", {{"lcc", "3"}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 1);
  EXPECT_NE(messages().find("warning: LCC 3 is not reachable"), std::string::npos) << messages();

  // Arguments that keep the command here are removed from it.
  struct Case {
    const char *text;
    Args args;
    const char *left;
  } cases[] = {
      {"show version no-forwarding", {{"no-forwarding", ""}}, "show version"},
      {"show version scc scc-dont-forward",
       {{"scc", ""}, {"scc-dont-forward", ""}},
       "show version"},
      {"show version", {}, "show version"}, // no target, no default: here
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    cmd = command(c.text, c.args);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 0);
    EXPECT_EQ(text_of(cmd), c.left);
  }

  // "lcc 1" goes to that chassis without the argument.
  start_engine("lcc1-re0");
  cmd = command("show version lcc 1", {{"lcc", "1"}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 1);
  EXPECT_EQ(engine_requests("lcc1-re0"), std::vector<std::string>{forwarded("show version  ")});
}

TEST_F(ForwardTest, VirtualChassisMembers) {
  load_platform("vc3"); // member 1 of three
  // This engine is the protocol master (the chassis capability record).
  nmchassis_caps_t caps{};
  caps.nc_re_mode = 1;
  caps.nc_max_chassis = 1;
  ASSERT_EQ(sysctl_store_set("hw.re.qhost_capabilities_update", SYSCTL_KIND_OPAQUE, &caps,
                             sizeof caps, 0),
            0);
  set_int("net.tnp.re_presence_bitmap", 0x1); // the members' engines are up
  platform_info_reset_for_test();
  ASSERT_TRUE(mchassis_is_vc_master());
  set_my_name("fpc1");
  start_engine("fpc2");
  vosd_command_t *cmd = command("show version member 2", {{"member", "2"}});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 1) << messages();
  EXPECT_EQ(engine_requests("fpc2"),
            std::vector<std::string>{forwarded("show version no-forwarding ")});

  for (int fabric : {0, 1}) {
    SCOPED_TRACE(fabric);
    vosd_host_reset();
    vosd_host_set_fabric(fabric);
    cmd = command("show version member 5", {{"member", "5"}});
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(DV(re_run_command)(cmd, 1, 0, 0, 0, -1), 1);
    EXPECT_NE(messages().find(
                  cat("warning: ", fabric ? "Fabric member" : "VC Member", " 5 is not reachable")),
              std::string::npos)
        << messages();
  }

  // The default target on a virtual chassis is every member, each told
  // not to forward again.
  for (const char *e : {"fpc0", "fpc1"})
    start_engine(e);
  cmd = command("show version", {});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(DV(re_run_command)(cmd, 1, 1, 0, 0, -1), 1) << messages();
  for (const char *e : {"fpc0", "fpc1"})
    EXPECT_EQ(engine_requests(e),
              std::vector<std::string>{forwarded("show version no-forwarding ")})
        << e;
}

TEST_F(ForwardTest, RelayWrapsOnceSplitsDataAndAbortsOnTimeOut) {
  start_engine("re0", {"forwarded 1 reply <multi-routing-engine-results><multi-routing-engine-item>"
                       "<re-name>fpc9</re-name><output>x</output></multi-routing-engine-item>"
                       "</multi-routing-engine-results>",
                       "forwarded 1 raw <rpc-reply><output>one<!-- cut -->two</output>"
                       "<a><b>c</b><d/></a></rpc-reply>\\n",
                       "forwarded 1 silent"});
  vosd_command_t *cmd = command("show x", {});
  ASSERT_NE(cmd, nullptr);
  // Already wrapped by the other engine: one wrapper, no item of ours.
  EXPECT_EQ(DV(re_forward_command)(cmd, "re0", "show x", 1, -1), 0) << messages();
  std::string out = output();
  EXPECT_EQ(count_of(out, "<multi-routing-engine-results>"), 1u) << out;
  EXPECT_EQ(count_of(out, "<multi-routing-engine-item>"), 1u) << out;
  EXPECT_EQ(out.find("<re-name>re0</re-name>"), std::string::npos) << out;
  DV(re_multi_chassis_result_emit)(nullptr, RE_MULTI_CLEAR);

  vosd_host_reset();
  EXPECT_EQ(DV(re_forward_command)(cmd, "re0", "show y", 0, -1), 0) << messages();
  EXPECT_EQ(output(), "<output>one\ntwo</output><a>\n<b>c</b><d/></a>");

  // No answer within the limit: 60, and the close aborts the command there.
  vosd_host_reset();
  EXPECT_EQ(DV(re_forward_command)(cmd, "re0", "show z", 1, 1), 60);
  EXPECT_NE(messages().find("timeout waiting for response from re0"), std::string::npos);
  EXPECT_TRUE(wait_engine_log("re0", "<abort/>"));
  // The silent form shows nothing.
  vosd_host_reset();
  EXPECT_EQ(DV(re_forward_command_silent)(cmd, "re0", "show v", 1, -1), 0);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(engine_requests("re0").back(), forwarded("show v"));
  // Values are escaped.
  EXPECT_EQ(DV(re_forward_command)(cmd, "re0", "show <a&b>", 0, -1), 0);
  EXPECT_EQ(engine_requests("re0").back(), forwarded("show &lt;a&amp;b&gt;"));
}

TEST_F(ForwardTest, GuestFunctionsNotifiedByTheirIds) {
  load_platform("bsys");
  iri_only();
  direct_addresses(); // guest names do not resolve on this stand-in platform
  start_engine("gnf3-re0");
  start_engine("gnf3-re1");
  struct Case {
    std::vector<int> gnfs;
    int result;
    size_t notified;
  } cases[] = {{{}, 0, 0}, {{5}, 1, 0}, {{3}, 1, 1}};
  const std::string note = "<rpc><notify-configuration-propagate/></rpc>";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gnfs.size());
    ASSERT_NE(command("x", {}, c.gnfs), nullptr);
    EXPECT_EQ(DV(re_notify_all_secondary_chassis)(), c.result) << messages();
    for (const char *e : {"gnf3-re0", "gnf3-re1"}) {
      ASSERT_TRUE(c.notified == 0 || wait_engine_log(e, note)) << e;
      size_t n = 0;
      for (const std::string &l : engine_requests(e))
        n += l == note;
      EXPECT_EQ(n, c.notified) << e;
    }
  }
  // Not a primary chassis: nothing.
  std::filesystem::remove_all(root_.path("/var/run/sysctl"));
  load_platform("standalone");
  EXPECT_EQ(DV(re_notify_all_secondary_chassis)(), 0);
}

TEST_F(ForwardTest, ElementOfAReplyIntoAFile) {
  start_engine("re0", {"get-thing 1 reply <thing-information><before>no</before>"
                       "<thing a=\"1\"><v>yes</v></thing><after>no</after></thing-information>",
                       "get-thing 1 silent"});
  std::string path = root_.path("/thing.out");
  EXPECT_EQ(DV(re_store_tag_output_to_file)("re0", "<get-thing/>", "thing", path.c_str(), -1), 0)
      << messages();
  EXPECT_EQ(root_.read_file("/thing.out"), "thing a=\"1\"\nv\nyes\nv\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(engine_requests("re0").back(), "<rpc><get-thing/></rpc>");
  EXPECT_EQ(DV(re_store_tag_output_to_file)("re0", "<get-thing/>", "thing", path.c_str(), 1), 60);
  EXPECT_EQ(DV(re_store_tag_output_to_file)("re0", nullptr, "thing", path.c_str(), 1), 1);
}

TEST_F(ForwardTest, ClearCommitRequests) {
  start_engine("re0");
  EXPECT_EQ(DV(re_clear_commit)(nullptr, "re0"), 0);
  EXPECT_EQ(DV(re_clear_commit_prepared)(nullptr, "re0"), 0);
  std::vector<std::string> want = {
      "<rpc><clear-system-commit><no-forwarding/></clear-system-commit></rpc>",
      "<rpc><clear-system-commit><prepared/><no-forwarding/></clear-system-commit></rpc>",
      "<rpc><discard-changes/></rpc>"};
  EXPECT_EQ(engine_requests("re0"), want);
  EXPECT_EQ(DV(re_clear_commit)(nullptr, "re1"), 1); // nobody there
  EXPECT_NE(messages().find("Couldn't connect to re re1"), std::string::npos);
}

TEST_F(ForwardTest, AsynchronousForwarderRefusesMoreThan32Engines) {
  start_engine("re0");
  vosd_command_t *cmd = command("show version", {});
  ASSERT_NE(cmd, nullptr);
  std::vector<std::array<char, RE_NAME_LEN>> slots(33);
  re_name_t *names = reinterpret_cast<re_name_t *>(slots.data());
  for (int i = 0; i < 33; ++i)
    std::snprintf(names[i], RE_NAME_LEN, "re0");
  EXPECT_EQ(DV(re_build_fwd_cmd_async)(cmd, names, 33, 1, nullptr, 0, -1), 1);
  EXPECT_TRUE(engine_log("re0").empty()); // nothing connected
  // A failed connect closes those made before it.
  std::snprintf(names[1], RE_NAME_LEN, "re1");
  EXPECT_NE(DV(re_build_fwd_cmd_async)(cmd, names, 2, 1, nullptr, 0, -1), 0);
  EXPECT_NE(messages().find("Couldn't connect to re re1"), std::string::npos);
  EXPECT_TRUE(wait_engine_log("re0", "<rpc><request-end-session/></rpc>"));
}

TEST_F(ForwardTest, BadRepliesEndTheRelayWithoutHarm) {
  std::string open, close;
  for (int i = 0; i < 200; ++i) {
    open += "<e>";
    close += "</e>";
  }
  start_engine("re0", {cat("forwarded 1 reply ", open, "deep", close),
                       "forwarded 1 rawclose <rpc-reply></a></b></c><d>",
                       "forwarded 1 rawclose <<<garbage &&& >>> <", "forwarded 1 half"});
  vosd_command_t *cmd = command("show x", {});
  ASSERT_NE(cmd, nullptr);
  // 200 nested elements grow the stack.
  EXPECT_EQ(DV(re_forward_command)(cmd, "re0", "show deep", 0, -1), 0) << messages();
  EXPECT_NE(output().find(cat("<e>\n<e>", "")), std::string::npos);
  EXPECT_NE(output().find("deep</e></e>"), std::string::npos);
  // End tags with nothing open, not XML, a peer that dies in the middle: 1.
  for (const char *what : {"unbalanced", "garbage", "half"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(DV(re_forward_command)(cmd, "re0", what, 0, -1), 1);
  }
}

} // namespace
} // namespace tavix::dovar_test
