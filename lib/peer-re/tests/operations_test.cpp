// Reboot, halt and power-off requests, package and storage requests, the
// script push and the screened forwarded commands, against peer processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "engines_fixture.h"
#include "logging.h"
#include "sysctl_store.h"

namespace tavix::dovar_test {
namespace {

// Tests the library's reboot, package, storage, script-push and screened-command calls against
// engine processes started by the EnginesTest fixture. Each test checks the exact requests every
// engine logged, read back through engine_requests, together with the host's output, messages and
// progress. rpc wraps a body in the envelope the engines record, so expectations compare whole
// requests. Client gives the calls a local management peer. OperationsTest sets a login user, so
// each reboot request is preceded by a set-login-name request. ScriptPushTest adds a scripts tree,
// push options and a logging capture into g_events; said collects screened lines into g_said.
std::string rpc(const std::string &body) {
  return cat("<rpc>", body, "</rpc>");
}

// A local client: a management peer on one end of a socket pair, so that
// waits can watch its input; what is sent to it is captured by the host.
class Client {
public:
  // If socketpair fails, peer_ stays null and get() returns null, which the tests assert before
  // use. dup gives the write stream a descriptor of its own, so the two FILE streams never share
  // one.
  Client() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
      return;
    int dup_fd = dup(fds_[0]);
    peer_ = mgmt_peer_create(fdopen(fds_[0], "r"), fdopen(dup_fd, "w"), "client", 0);
  }
  ~Client() {
    if (peer_ != nullptr)
      mgmt_peer_close(peer_);
    // fds_[1] is never handed to the peer, so it is closed here; when socketpair failed it is
    // still -1 and this close just fails.
    close(fds_[1]);
  }
  void *get() const { return peer_; }

private:
  // fds_[0] is the peer's end and fds_[1] the far end, held open for the client's whole life.
  int fds_[2] = {-1, -1};
  void *peer_ = nullptr;
};

class OperationsTest : public EnginesTest {
protected:
  // Returns early when the base set-up skipped or failed fatally, so the later steps never touch a
  // half-built fixture.
  void SetUp() override {
    EnginesTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // With a login user set, every reboot request is preceded by a set-login-name request naming
    // it, as the expected list below shows.
    vosd_host_client()->tc_user = "alice";
  }
  // On failure the EXPECT prints messages() and null is returned; the callers ASSERT on it.
  void *connect(const char *name) {
    void *peer = nullptr;
    EXPECT_EQ(DV(re_connect)(&peer, name), 0) << messages();
    return peer;
  }
};

// The first call passes both a time ("now") and a delay ("5"), and only <in>5</in> reaches the
// engine; the message's angle brackets arrive escaped.
TEST_F(OperationsTest, RebootRequests) {
  start_engine("re0");
  Client client;
  ASSERT_NE(client.get(), nullptr);
  // Both a delay and a time: only the delay is sent; values escaped.
  EXPECT_EQ(DV(re_reboot_halt)(client.get(), "re0", 0, 0, "now", "5", "bye <all>", 1, "usb", "2",
                               VOSD_REBOOT_HYPERVISOR | VOSD_REBOOT_FAST_BOOT, 1, nullptr),
            0)
      << messages();
  // Power-off wins over halt.
  EXPECT_EQ(DV(re_reboot_halt)(client.get(), "re0", 1, 1, "12:00", nullptr, nullptr, 0, nullptr,
                               nullptr, 0, 0, "<scc/>"),
            0);
  // Two calls, so four requests: each operation follows its own set-login-name.
  std::vector<std::string> want = {
      rpc("<set-login-name><name>alice</name></set-login-name>"),
      rpc("<request-reboot><force/><media>usb</media><slice>2</slice><no-forwarding/><in>5</in>"
          "<hypervisor/><fast-boot/><message>bye &lt;all&gt;</message></request-reboot>"),
      rpc("<set-login-name><name>alice</name></set-login-name>"),
      rpc("<request-power-off><scc/><at>12:00</at></request-power-off>"),
  };
  EXPECT_EQ(engine_requests("re0"), want);
  EXPECT_NE(output().find("<output>Rebooting re0</output>"), std::string::npos) << output();
  EXPECT_NE(output().find("<output>Powering-off re0</output>"), std::string::npos);

  // A request longer than its 1024 bytes fails whole, before connecting.
  std::string huge(1100, 'm');
  // The 1100-byte message overflows the request, so the call returns 1 and the engine's request
  // count stays at the four above.
  EXPECT_EQ(DV(re_reboot_halt)(client.get(), "re0", 1, 0, nullptr, nullptr, huge.c_str(), 0,
                               nullptr, nullptr, 0, 0, nullptr),
            1);
  EXPECT_NE(messages().find("error: request-halt failed on re0"), std::string::npos);
  EXPECT_EQ(engine_requests("re0").size(), want.size());
  // No client, no engine.
  EXPECT_EQ(DV(re_reboot_halt)(nullptr, "re0", 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                               0, 0, nullptr),
            1);
  // No engine named re1 was started, so the connection fails and the call returns 1.
  EXPECT_EQ(DV(re_reboot_halt)(client.get(), "re1", 0, 0, nullptr, nullptr, nullptr, 0, nullptr,
                               nullptr, 0, 0, nullptr),
            1);
  EXPECT_NE(messages().find("Couldn't connect to re re1"), std::string::npos);
}

// rr_sfc = 2 shows as <sfc>2</sfc>; got[0] is the set-login-name request, so two requests are
// expected and the reboot is got[1].
TEST_F(OperationsTest, RebootOfTheOtherEngineOfASwitchFabricChassis) {
  load_platform("sfc");
  iri_only();
  direct_addresses();
  start_engine("re0");
  Client client;
  vosd_reboot_request_t req{};
  req.rr_sfc = 2;
  EXPECT_EQ(in_child([&] { return DV(vosd_reboot_other_command)(client.get(), &req); }), 0);
  auto got = engine_requests("re0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], rpc("<request-reboot><sfc>2</sfc></request-reboot>"));
}

// On the scc platform with this engine named scc-re0, the engine started as "re0" answers for
// scc-re1.
TEST_F(OperationsTest, PackageRequests) {
  load_platform("scc");
  iri_only();
  set_my_name("scc-re0");
  start_engine("scc-re0");
  start_engine("re0"); // "scc-re1", the other engine
  void *self = connect("scc-re0");
  void *other = connect("scc-re1");
  ASSERT_NE(self, nullptr);
  ASSERT_NE(other, nullptr);
  // The package name goes out escaped, and flags 1, 1 add <delay-restart/> and <no-validate/> in
  // the expected list.
  EXPECT_EQ(DV(re_package_verify_send)(self, "pkg<1>.tgz"), 0);
  EXPECT_EQ(DV(re_package_add_send)(self, "a.tgz", 1, 1), 0);
  EXPECT_EQ(DV(re_package_rollback_send)(self), 0);
  EXPECT_EQ(DV(re_package_verify_send)(other, "b.tgz"), 0);
  EXPECT_EQ(DV(re_package_add_send)(other, "b.tgz", 0, 0), 0);
  EXPECT_EQ(DV(re_package_check_pending_install_send)(other), 0);
  EXPECT_EQ(DV(re_package_storage_cleanup_send)(other), 0);
  // The sends do not wait for replies, so this waits until the last request of each engine is
  // logged before the lists are compared.
  ASSERT_TRUE(wait_engine_log("scc-re0", "request-package-rollback"));
  ASSERT_TRUE(wait_engine_log("re0", "request-system-storage-cleanup"));
  // Requests to this engine carry <scc/> on validate and add, while the rollback carries
  // <scc-dont-forward/> instead.
  std::vector<std::string> self_want = {
      rpc("<request-package-validate><scc/><package-name>pkg&lt;1&gt;.tgz</package-name>"
          "</request-package-validate>"),
      rpc("<request-package-add><scc/><delay-restart/><no-validate/><package-name>a.tgz"
          "</package-name></request-package-add>"),
      rpc("<request-package-rollback><scc-dont-forward/></request-package-rollback>")};
  EXPECT_EQ(engine_requests("scc-re0"), self_want);
  // Requests to the other engine carry no <scc/>; only the pending-install check and the storage
  // cleanup get <scc-dont-forward/>.
  std::vector<std::string> other_want = {
      rpc("<request-package-validate><package-name>b.tgz</package-name>"
          "</request-package-validate>"),
      rpc("<request-package-add><package-name>b.tgz</package-name></request-package-add>"),
      rpc("<request-package-check-pending-install><scc-dont-forward/>"
          "</request-package-check-pending-install>"),
      rpc("<request-system-storage-cleanup><scc-dont-forward/></request-system-storage-cleanup>")};
  EXPECT_EQ(engine_requests("re0"), other_want);
  DV(re_close)(0, self);
  DV(re_close)(0, other);
}

TEST_F(OperationsTest, PackageReplyAndStorage) {
  // Each scripted reply line names a request, a count or "*", and the reply body the engine sends
  // for it.
  start_engine("re0", {"request-package-add 1 reply <package-information><package-result>3"
                       "</package-result><package-name>jpkg-1.tgz</package-name>"
                       "</package-information>",
                       "get-system-storage * reply <system-storage-information><filesystem>"
                       "<available-blocks>3000000000</available-blocks><mounted-on>/var"
                       "</mounted-on></filesystem><filesystem><available-blocks>7"
                       "</available-blocks><mounted-on>/</mounted-on></filesystem>"
                       "</system-storage-information>"});
  void *peer = connect("re0");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(DV(re_package_add_send)(peer, "jpkg-1.tgz", 0, 0), 0);
  // The read returns the package-result value from the scripted reply, 3, and echoes the reply to
  // the output.
  EXPECT_EQ(DV(re_package_read_reply)(nullptr, peer), 3);
  EXPECT_NE(output().find("<package-name>jpkg-1.tgz</package-name>"), std::string::npos);
  // The callback picks the name and result out of the tokens.
  re_package_reply_t r{};
  // Tokens are matched by tag; "other" is ignored and leaves r as it was.
  DV(re_package_reply_cb)(XML_TOKEN_DATA, "package-name", "jpkg-1.tgz", &r);
  DV(re_package_reply_cb)(XML_TOKEN_DATA, "package-result", "3", &r);
  DV(re_package_reply_cb)(XML_TOKEN_DATA, "other", "9", &r);
  EXPECT_STREQ(r.rpr_name, "jpkg-1.tgz");
  EXPECT_EQ(r.rpr_result, 3);

  struct Case {
    const char *mount;
    int result;
    int64_t value;
  } cases[] = {{"/var", 0, 3000000000LL}, {"/", 0, 7}, {"/nowhere", 22, -5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mount);
    int64_t v = -5;
    EXPECT_EQ(DV(re_disk_usage)(nullptr, peer, c.mount, &v), c.result);
    EXPECT_EQ(v, c.value);
  }
  // Storage queries go out with <no-forwarding/>.
  EXPECT_EQ(engine_requests("re0").back(),
            rpc("<get-system-storage><no-forwarding/></get-system-storage>"));
  DV(re_close)(0, peer);
}

// ---- Script push ----------------------------------------------------------------

std::vector<std::string> g_events;
// Untagged records are skipped; the rest become "TAG: field ... message" lines, with fields read
// until a null entry.
void capture(void *, const logging_record_t *rec) {
  if (rec->lr_tag == nullptr)
    return;
  std::string e = cat(rec->lr_tag, ":");
  for (const char *const *f = rec->lr_fields; f != nullptr && *f != nullptr; ++f)
    e.append(" ").append(*f);
  g_events.push_back(e.append(" ").append(rec->lr_message));
}

class ScriptPushTest : public OperationsTest {
protected:
  // Creates the six script subdirectories under /var/db/scripts; the base dir is /var/db, so the
  // archive holds a top-level "scripts" directory.
  void SetUp() override {
    OperationsTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    base_ = root_.path("/var/db");
    dir_ = base_ + "/scripts";
    for (const char *sub : {"op", "commit", "event", "snmp", "skiv", "lib"})
      std::filesystem::create_directories(dir_ + "/" + sub);
    opts_.sp_mode = 2;
    opts_.sp_base_dir = base_.c_str();
    g_events.clear();
    logging_set_capture(capture, nullptr);
  }
  // The capture is removed before the base tear-down, so no later logging lands in g_events.
  void TearDown() override {
    logging_set_capture(nullptr, nullptr);
    OperationsTest::TearDown();
  }
  // Registering each engine's root is what lets the copy reach it; an engine started without this
  // makes the copy fail.
  void engines(std::initializer_list<const char *> names) {
    for (const char *n : names) {
      start_engine(n);
      vosd_host_set_engine_root(n, engine_root(n).c_str());
    }
  }
  // The archive name carries the pushing process's pid.
  std::string extract_request() const {
    return rpc(cat("<extract-file><source>/var/tmp/scripts_", std::to_string(getpid()),
                   ".tgz</source><delete/><destination>/var/run/scripts</destination>"
                   "</extract-file>"));
  }
  std::string base_, dir_;
  re_script_push_opts_t opts_{};
};

TEST_F(ScriptPushTest, ArchiveIsCopiedAndUnpackedOnTheOtherEngine) {
  root_.write_file("/var/db/scripts/op/show.slax", "op script\n");
  root_.write_file("/var/db/scripts/commit/check.slax", "commit script\n");
  engines({"re0"});
  // Without records: the other engine, and those of the hook "get_re".
  EXPECT_EQ(in_child([&] {
              return DV(push_all_scripts_to_other_re)(nullptr, dir_.c_str(), nullptr, 0, &opts_);
            }),
            0);
  // Named by the pushing process (the child).
  auto got = engine_requests("re0");
  ASSERT_EQ(got.size(), 1u);
  std::string want = extract_request();
  // find gives the start of "scripts_"; adding its 8 characters cuts just after the underscore, so
  // only the text around the pid is compared.
  size_t cut = want.find("scripts_") + 8;
  EXPECT_EQ(got[0].substr(0, cut), want.substr(0, cut));
  EXPECT_EQ(got[0].substr(got[0].find(".tgz")), want.substr(want.find(".tgz")));
  // The archive's top-level "scripts" directory lands under the destination /var/run/scripts,
  // hence the doubled name.
  std::string unpacked = engine_root("re0") + "/var/run/scripts/scripts";
  EXPECT_TRUE(std::filesystem::exists(unpacked + "/op/show.slax"));
  EXPECT_TRUE(std::filesystem::exists(unpacked + "/commit/check.slax"));
  // The archive was deleted there after unpacking, and here.
  EXPECT_TRUE(std::filesystem::is_empty(engine_root("re0") + "/var/tmp") ||
              !std::filesystem::exists(engine_root("re0") +
                                       cat("/var/tmp/scripts_", std::to_string(getpid()), ".tgz")));
}

// All subdirectories are empty, so the push warns, sends no request and leaves no scripts_ file in
// the engine's /var/tmp.
TEST_F(ScriptPushTest, NoScriptsWarnsAndCopiesNothing) {
  engines({"re0"});
  re_conn_t conns[2] = {};
  re_name_t names[1] = {"re0"};
  ASSERT_EQ(DV(connect_all_re)(conns, names, 1), 0);
  EXPECT_EQ(DV(push_all_scripts_to_other_re)(nullptr, dir_.c_str(), conns, 0, &opts_), 0);
  DV(re_close_unlock_all)(nullptr, conns, 0);
  EXPECT_NE(messages().find("warning: No script will be pushed to other RE"), std::string::npos);
  EXPECT_TRUE(engine_requests("re0").empty());
  for (auto &e : std::filesystem::directory_iterator(engine_root("re0") + "/var/tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("scripts_", 0), std::string::npos) << e.path();
}

TEST_F(ScriptPushTest, ModeOnePushesToUnselectedRecordsOnly) {
  root_.write_file("/var/db/scripts/op/show.slax", "op script\n");
  engines({"re0", "re1"});
  re_conn_t conns[3] = {};
  re_name_t names[2] = {"re0", "re1"};
  ASSERT_EQ(DV(connect_all_re)(conns, names, 2), 0);
  ASSERT_NE(conns[1].rc_peer, nullptr);
  // connect_all_re marks each record selected; clearing the second one makes re1 the only
  // unselected record.
  EXPECT_EQ(conns[0].rc_selected, 1u);
  conns[1].rc_selected = 0;
  // Mode 1 pushes only to unselected records, so re0 gets nothing and re1 gets the single extract
  // request.
  opts_.sp_mode = 1;
  EXPECT_EQ(DV(push_all_scripts_to_other_re)(nullptr, dir_.c_str(), conns, 0, &opts_), 0)
      << messages();
  EXPECT_TRUE(engine_requests("re0").empty());
  EXPECT_EQ(engine_requests("re1"), std::vector<std::string>{extract_request()});
  EXPECT_EQ(progress(), "started pushing scripts to re1\nfinished pushing scripts to re1\n");
  DV(re_close_unlock_all)(nullptr, conns, 0);
}

TEST_F(ScriptPushTest, FailedCopyMarksTheRecordAndStops) {
  root_.write_file("/var/db/scripts/op/show.slax", "op script\n");
  // This engine has no registered root, so copying to it fails.
  start_engine("re0"); // no root known: the copy fails
  engines({"re1"});
  re_conn_t conns[3] = {};
  re_name_t names[2] = {"re0", "re1"};
  ASSERT_EQ(DV(connect_all_re)(conns, names, 2), 0);
  EXPECT_NE(DV(push_all_scripts_to_other_re)(nullptr, dir_.c_str(), conns, 0, &opts_), 0);
  // The failed record is marked, and the push stops before re1, which receives no request.
  EXPECT_EQ(conns[0].rc_failed, 1u);
  EXPECT_EQ(conns[1].rc_failed, 0u);
  EXPECT_TRUE(engine_requests("re1").empty()); // the push stopped
  EXPECT_NE(messages().find("error: Unable to copy scripts to re: re0"), std::string::npos);
  // Exactly one tagged event is logged, with its field "peer-name".
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0], "UI_SCRIPTS_COPY_FAILED: peer-name UI_SCRIPTS_COPY_FAILED: Unable to "
                         "copy scripts to re: re0");
  EXPECT_NE(progress().find("failed to push scripts to re0"), std::string::npos);
  // The failed record stays open for the caller.
  DV(re_close_unlock_all)(nullptr, conns, 0);
  // re_close_unlock_all leaves the failed record's peer open, so the test closes it itself.
  EXPECT_NE(conns[0].rc_peer, nullptr);
  DV(re_close)(0, conns[0].rc_peer);
}

TEST_F(ScriptPushTest, FailedPackingStopsThePush) {
  root_.write_file("/var/db/scripts/op/show.slax", "op script\n");
  engines({"re0"});
  std::string missing = root_.path("/nowhere");
  // tar is run against this missing base dir and exits non-zero, so nothing is copied.
  opts_.sp_base_dir = missing.c_str(); // tar cannot change into it
  re_conn_t conns[2] = {};
  re_name_t names[1] = {"re0"};
  ASSERT_EQ(DV(connect_all_re)(conns, names, 1), 0);
  EXPECT_NE(DV(push_all_scripts_to_other_re)(nullptr, dir_.c_str(), conns, 0, &opts_), 0);
  DV(re_close_unlock_all)(nullptr, conns, 0);
  EXPECT_NE(messages().find("/usr/bin/tar was not successful: exit status"), std::string::npos)
      << messages();
  EXPECT_TRUE(engine_requests("re0").empty());
}

// ---- Screened commands ------------------------------------------------------------

std::vector<std::string> g_said;
// fmt is filled with a and b into a 512-byte line, prefixed by the level.
void said(int level, const char *fmt, const char *a, const char *b) {
  char line[512];
  std::snprintf(line, sizeof line, fmt, a, b);
  g_said.push_back(cat(std::to_string(level), " ", line));
}

TEST_F(OperationsTest, ScreenedSoftwareAddAndMasterSwitch) {
  start_engine("re0", {"forwarded 1 reply <output>ERROR: no space</output><output>fine</output>"
                       "<output>ERROR: bad &lt;pkg&gt;</output>",
                       "forwarded 1 reply <output>warning: slow</output><output>done</output>"});
  vosd_command_t *cmd = command("request system software add x", {});
  ASSERT_NE(cmd, nullptr);
  g_said.clear();
  char out[256];
  // This expects 2, and two of the three reply lines begin with "ERROR:". Every line is copied
  // into out and reported to the callback at level 6.
  EXPECT_EQ(DV(re_request_system_software_add_command)(cmd, "re0", "request <x>", out, sizeof out,
                                                       -1, 0, said),
            2);
  EXPECT_STREQ(out, "ERROR: no space\nfine\nERROR: bad &lt;pkg&gt;\n");
  EXPECT_EQ(g_said, (std::vector<std::string>{"6 re0: ERROR: no space", "6 re0: fine",
                                              "6 re0: ERROR: bad &lt;pkg&gt;"}));
  EXPECT_EQ(output(), ""); // mode 0 shows nothing
  // The forwarded command text is escaped inside <command>.
  EXPECT_EQ(engine_requests("re0").back(), rpc("<command>request &lt;x&gt;</command>"));

  // Mode 1 shows the screened lines under this engine's item, once wrapped.
  EXPECT_EQ(DV(re_request_chassis_master_switch_command)(cmd, "re0", "request chassis", out,
                                                         sizeof out, -1, 1, nullptr),
            1);
  EXPECT_EQ(output(), "<multi-routing-engine-results>\n<multi-routing-engine-item>\n<re-name>re0"
                      "</re-name>\n</multi-routing-engine-item>\n<output>warning: slow</output>\n"
                      "</multi-routing-engine-results>\n");

  // No connection: -1, and the callback hears it.
  g_said.clear();
  // re1 was never started, so the call returns -1 and the callback is told why.
  EXPECT_EQ(
      DV(re_request_system_software_add_command)(cmd, "re1", "x", out, sizeof out, -1, 0, said),
      -1);
  EXPECT_EQ(g_said, std::vector<std::string>{
                        "6 re_request_system_software_add_command: Cannot connect to"});
}

} // namespace
} // namespace tavix::dovar_test
