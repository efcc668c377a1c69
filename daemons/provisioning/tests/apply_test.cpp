// Configuration and script application: load operations, entries, the
// device and guest routes and the unattended commit against stand-in
// programs written into the test's root, and the scripts: decoding with the
// real base64 program, the interpreter flag, and the notifications the
// scripted server receives.
#include <gtest/gtest.h>

#include <fstream>
#include <libxml/parser.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_apply.h"
#include "sysroot.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;
using tavix::testing::OrbsrvProcess;

// Returns the file's bytes. A missing file gives an empty string, which DeviceRoute relies on when
// no commit happened.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the recording hooks saw.
struct Seen {
  // File-scope storage that the captureless hook lambdas below can reach. SetUp resets it before
  // each test.
  std::vector<std::string> applied;
  std::vector<int> checks;
  std::vector<std::pair<std::string, int>> scripts;
  std::string committed_file;
  int script_result = 0;
};
Seen seen;

class Apply : public OrbenRoot {
protected:
  void SetUp() override {
    OrbenRoot::SetUp();
    // The whole hook table is saved and restored in TearDown. Only four hooks are replaced, each
    // with a recorder.
    saved_ = o_->hooks;
    seen = Seen{};
    // Only an entry named fail is refused, so tests choose where a failure happens by name.
    o_->hooks.apply_config = [](orbend_vnf_entry_t *e) {
      seen.applied.push_back(e->name);
      return std::string(e->name) == "fail" ? 0 : 1;
    };
    o_->hooks.post_bootstrap_check = [](int phase) {
      seen.checks.push_back(phase);
      return 1;
    };
    // Reading the file inside the hook shows it exists while the commit runs. DeviceRoute then
    // checks that it is gone afterwards.
    o_->hooks.commit = [](orbend_vnf_entry_t *) {
      // The file exists while the commit runs.
      std::string dir = tavix::sysroot_path("/var/tmp/orben/");
      seen.committed_file = slurp(dir + "orbend_downloaded_cfg.xml");
      return 1;
    };
    o_->hooks.execute_userscript = [](const char *path, int kind) {
      seen.scripts.emplace_back(path, kind);
      return seen.script_result;
    };
  }
  void TearDown() override {
    o_->hooks = saved_;
    OrbenRoot::TearDown();
  }
  // cfg_last points at the next field of the last entry, or at cfg_entries when the list is empty.
  // After two calls, cfg_entries->next is the second entry and cfg_last is &second->next.
  void add_entry(const char *name, const char *config) {
    orbend_vnf_entry_t *e = orbend_create_vnf_conf_entry(config, name, "merge");
    orbend_server_resp_t *r = &o_->onboarding;
    if (r->cfg_last == nullptr)
      r->cfg_last = &r->cfg_entries;
    *r->cfg_last = e;
    r->cfg_last = &e->next;
  }
  orbend_platform_hooks_t saved_{};
};

// Spaces and newlines are dropped from the operation. The attribute wins over config_handling.
// merge is the default. Values are cut to nine characters. A value with a semicolon or a leading
// dash gives an empty operation, and then no entry is made.
TEST_F(Apply, LoadOperations) {
  struct Case {
    const char *xml;
    const char *handling;
    const char *op;
  } cases[] = {
      {"<c config-load-operation=\" over ride \"/>", nullptr, "override"},
      {"<c config-load-operation=\"override\"/>", "replace", "override"},
      {"<c/>", " re place\n", "replace"},
      {"<c/>", nullptr, "merge"},
      {"<c config-load-operation=\"abcdefghijkl\"/>", nullptr, "abcdefghi"},
      {"<c config-load-operation=\"a;b\"/>", nullptr, ""},
      {"<c config-load-operation=\"-rf\"/>", nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    // Empties the response so each case starts without the previous case's config_handling.
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    if (c.handling != nullptr)
      o_->onboarding.config_handling = reinterpret_cast<char *>(xmlStrdup(BAD_CAST c.handling));
    xmlDoc *doc = xmlReadMemory(c.xml, static_cast<int>(std::strlen(c.xml)), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    // Nine characters and the terminator, which is why abcdefghijkl comes back as abcdefghi.
    char op[10];
    orbend_get_config_op(xmlDocGetRootElement(doc), op);
    EXPECT_STREQ(op, c.op);
    xmlFreeDoc(doc);
    orbend_vnf_entry_t *e = orbend_create_vnf_conf_entry("<x/>", "Local", op);
    EXPECT_EQ(e != nullptr, c.op[0] != '\0');
    if (e != nullptr) {
      own(e);
      EXPECT_STREQ(e->config, "<x/>");
    }
  }
  // An empty or missing name also yields no entry.
  EXPECT_EQ(orbend_create_vnf_conf_entry("<x/>", "", "merge"), nullptr);
  EXPECT_EQ(orbend_create_vnf_conf_entry("<x/>", nullptr, "merge"), nullptr);
}

TEST_F(Apply, EntriesStopAtTheFirstFailure) {
  add_entry("first", "<a/>");
  add_entry("fail", "<b/>");
  add_entry("third", "<c/>");
  // Application stops at the first refused entry, so third is never applied. The post-bootstrap
  // check still runs once, with phase 1.
  EXPECT_EQ(orbend_apply_config_entries(), 0);
  EXPECT_EQ(seen.applied, (std::vector<std::string>{"first", "fail"}));
  EXPECT_EQ(seen.checks, std::vector<int>{1});
  orbend_cleanup_server_resp_obj(&o_->onboarding);
  seen = Seen{};
  // With an empty list the result is 1, and the check still runs once.
  EXPECT_EQ(orbend_apply_config_entries(), 1);
  EXPECT_EQ(seen.checks, std::vector<int>{1});
}

// An empty config returns 1 without committing. A real config is written, committed, and then
// removed together with the leftover rpc file. A null entry gives 0.
TEST_F(Apply, DeviceRoute) {
  orbend_vnf_entry_t *e = own(orbend_create_vnf_conf_entry("", "Local", "merge"));
  EXPECT_EQ(orbend_apply_config_to_local_os(e), 1);
  EXPECT_EQ(seen.committed_file, "");
  std::free(e->config);
  e->config = strdup("<configuration><system/></configuration>");
  root_.write_file("/var/tmp/orben/orbend_qdm_cfg_rpc", "left over");
  EXPECT_EQ(orbend_apply_config_to_local_os(e), 1);
  EXPECT_EQ(seen.committed_file, "<configuration><system/></configuration>");
  EXPECT_NE(access(root_.path("/var/tmp/orben/orbend_downloaded_cfg.xml").c_str(), F_OK), 0);
  EXPECT_NE(access(root_.path("/var/tmp/orben/orbend_qdm_cfg_rpc").c_str(), F_OK), 0);
  EXPECT_EQ(orbend_apply_config_to_local_os(nullptr), 0);
}

TEST_F(Apply, GuestRouteAndUnattendedCommit) {
  struct Case {
    const char *output;
    int result;
  } cases[] = {{"echo '<ok/>'", 1}, {"echo '<rpc-error>bad</rpc-error>'", 0}, {"exit 3", 1}};
  orbend_vnf_entry_t *e = own(orbend_create_vnf_conf_entry("<vm/>", "qdm", "replace"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // The fake records its arguments one per line, and only the last call's arguments are kept.
    // That is why one expected line set covers all three cases.
    fake_program("/usr/sbin/cli", c.output);
    EXPECT_EQ(orbend_apply_config_to_vm(e), c.result);
  }
  std::string file = root_.path("/var/tmp/orben/orbend_downloaded_cfg.xml");
  std::string want = "-c\nrequest load ";
  want.append(file).append(" xml replace qdm | display xml\n");
  EXPECT_EQ(root_.read_file("/usr/sbin/cli.args"), want);
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  // The success marker is found among other output lines. An error answer and a missing program
  // both give 0.
  fake_program("/usr/sbin/vosd", "echo start; echo '<commit-success/>'; echo after");
  EXPECT_EQ(orbend_config_commit_internal("/etc/orben/x.xml"), 1);
  EXPECT_EQ(root_.read_file("/usr/sbin/vosd.args"),
            "-ZS\nxml-commit-unattended\n/etc/orben/x.xml\n");
  fake_program("/usr/sbin/vosd", "echo 'error: commit failed'");
  EXPECT_EQ(orbend_config_commit_internal("/etc/orben/x.xml"), 0);
  unlink(root_.path("/usr/sbin/vosd").c_str());
  EXPECT_EQ(orbend_config_commit_internal("/etc/orben/x.xml"), 0);
}

TEST_F(Apply, ScriptDecoding) {
  const char *target = "/var/tmp/orben/orbend_user_pre_config_script";
  LogCapture cap;
  // "#!/bin/sh\necho hi\n" in Base64, broken over lines as servers send it.
  ASSERT_EQ(orbend_server_resp_script_decode("IyEvYmluL3NoCmVj\naG8gaGkK", target), 0);
  EXPECT_EQ(root_.read_file(target), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(stat(root_.path(target).c_str(), &st), 0);
  // The decoded script is readable and executable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  // The encoded script must not appear in the log.
  EXPECT_FALSE(cap.contains("IyEvYmluL3NoCmVj"));
  // Corrupt Base64: no script is left behind.
  EXPECT_EQ(orbend_server_resp_script_decode("!!!not base64***", target), -1);
  EXPECT_NE(access(root_.path(target).c_str(), F_OK), 0);
  EXPECT_TRUE(cap.contains("failed with error"));
  // No script is not an error. Afterwards the scratch directory holds at most the
  // pre-configuration script.
  EXPECT_EQ(orbend_server_resp_script_decode(nullptr, target), 0);
  EXPECT_TRUE(orbend_files().empty() ||
              orbend_files() == std::vector<std::string>{"orbend_user_pre_config_script"});
  // An answer with a corrupt script is unusable.
  std::string xml = "<r><pre-configuration-script>%%%</pre-configuration-script></r>";
  EXPECT_EQ(orbend_parse_XML_buffer(xml.data(), xml.size(), "https://x"), ORBEND_RESULT_UNUSABLE);
}

TEST_F(Apply, ScriptsRunAndReport) {
  // The scripted server answers 200 to any POST and records each request.
  OrbsrvProcess srv(root_.dir(), {"127.0.0.1", "", ""},
                    R"({"routes": {"POST *": [{"status": 200}]}})");
  ASSERT_TRUE(srv.running());
  use_server(srv.url());
  struct Case {
    const char *first_line;
    int hook_result;
    int kind;
    bool result;
  } cases[] = {{"#!/usr/bin/python\n", 0, 0, true},
               {"#!/bin/sh\n", 2, 1, false},
               {"echo no interpreter line\n", 0, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first_line);
    root_.write_file("/var/tmp/orben/orbend_user_post_config_script", c.first_line);
    seen = Seen{};
    seen.script_result = c.hook_result;
    EXPECT_EQ(orbend_execute_post_script(), c.result);
    ASSERT_EQ(seen.scripts.size(), 1u);
    EXPECT_EQ(seen.scripts[0].second, c.kind);
    // The script is removed after every run, whatever the result.
    EXPECT_NE(access(root_.path("/var/tmp/orben/orbend_user_post_config_script").c_str(), F_OK), 0);
  }
  // No script: success, nothing sent.
  seen = Seen{};
  EXPECT_TRUE(orbend_execute_pre_script());
  EXPECT_TRUE(seen.scripts.empty());
  auto reqs = srv.requests();
  // One notification for each post-script run. The missing pre-script sends none.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].body.find("<notification-type>post-script-success</notification-type>"
                              "<message>The post-script succeess on the device: ret value(0)"),
            std::string::npos);
  EXPECT_NE(reqs[1].body.find("<notification-type>post-script-warning</notification-type>"
                              "<message>The post-script warning on the device: ret value(2)"),
            std::string::npos);
}

} // namespace
