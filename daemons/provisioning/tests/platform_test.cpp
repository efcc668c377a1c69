// The default platform hook set: identity from the sysctl store, the command
// texts of slots 3 and 4, entries of slot 5, and the slots that drive the
// command-line program, played by a stand-in written into the test's root
// that records its arguments and prints what the case asks.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <string>
#include <sys/stat.h>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_platform.h"
#include "sysctl_store.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;

// Evaluated once during static initialization, so TAVIX_TIME_SCALE is already 0.001 in the process
// environment before any test body runs. SetUp fails each test if setenv returned non-zero.
const bool kScaled = [] { return setenv("TAVIX_TIME_SCALE", "0.001", 1) == 0; }();

// Builds on OrbenRoot's per-test system root. It installs the default platform hook set into
// hooks_, and every test calls the hooks through that table.
class Platform : public OrbenRoot {
protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    OrbenRoot::SetUp();
    // hooks_ starts zeroed. p_data is taken from the root's daemon object before the platform set
    // fills in the function slots, and IdentityAndCommandTexts reads persistent_dir and image_dir
    // through it.
    hooks_.p_data = o_->hooks.p_data;
    orbend_platform_tavix_set_hooks(&hooks_);
  }
  // calloc leaves next null, so the result is a one-element list whose three strings are heap
  // copies. It is returned through own(), as the list built in EntriesAreLocal is.
  orbend_vnf_entry_t *entry(const char *name, const char *op, const char *config) {
    auto *e = static_cast<orbend_vnf_entry_t *>(std::calloc(1, sizeof(orbend_vnf_entry_t)));
    e->name = strdup(name);
    e->conf_op = strdup(op);
    e->config = strdup(config);
    return own(e);
  }
  orbend_platform_hooks_t hooks_{};
};

// The version is the second blank-separated word of kern.version, or empty when there is no blank.
// For example, "a b" gives "b" and "noblank" gives "". The buffer starts as "junk", so the empty
// case proves the hook writes an empty string.
TEST_F(Platform, IdentityAndCommandTexts) {
  struct Case {
    const char *kern_version, *version;
  } cases[] = {{"tavix 18.2R3.9 #0: built", "18.2R3.9"}, {"noblank", ""}, {"a b", "b"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kern_version);
    // The stored length counts the terminating NUL, as 6 does for "AB123" further down.
    ASSERT_EQ(sysctl_store_set("kern.version", SYSCTL_KIND_STRING, c.kern_version,
                               std::strlen(c.kern_version) + 1, 0),
              0);
    char buf[ORBEND_TEXT_LEN] = "junk";
    hooks_.get_device_version(buf, sizeof buf);
    EXPECT_STREQ(buf, c.version);
  }
  ASSERT_EQ(sysctl_store_set("hw.chassis.serialid", SYSCTL_KIND_STRING, "AB123", 6, 0), 0);
  char serial[ORBEND_SERIAL_LEN];
  hooks_.get_device_serial_num(serial, sizeof serial);
  EXPECT_STREQ(serial, "AB123");
  char cmd[ORBEND_TEXT_LEN];
  // With the last argument 0, the command adds the named image from /var/tmp/. With 1, it is a
  // rollback and the image name is not used.
  hooks_.install_image_cmd(cmd, sizeof cmd, "img-1.tgz", 0);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request system software add /var/tmp/img-1.tgz\"");
  hooks_.install_image_cmd(cmd, sizeof cmd, "img-1.tgz", 1);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request system software rollback\"");
  hooks_.reboot_cmd(cmd, sizeof cmd);
  EXPECT_STREQ(cmd, "/usr/sbin/cli -c \"request system reboot\"");
  // Equal versions with flag 0 give 1. Different versions with flag 1 give 0.
  EXPECT_EQ(hooks_.check_system_health("1.2", "1.2", 0), 1);
  EXPECT_EQ(hooks_.check_system_health("1.2", "1.3", 1), 0);
  EXPECT_STREQ(hooks_.p_data->persistent_dir, "/var/tmp/orben/");
  EXPECT_STREQ(hooks_.p_data->image_dir, "/var/tmp/");
}

TEST_F(Platform, EntriesAreLocal) {
  const char *xml = "<vnf config-load-operation=\"replace\"><x/></vnf>";
  xmlDoc *doc = xmlReadMemory(xml, static_cast<int>(std::strlen(xml)), nullptr, nullptr, 0);
  orbend_vnf_entry_t *list = nullptr, **tail = &list;
  // The entry is named "Local" and takes its operation from the element's config-load-operation
  // attribute. It is linked at *tail, and tail moves to the new entry's next field.
  ASSERT_EQ(hooks_.create_conf_entry(xmlDocGetRootElement(doc), "<x/>", &tail), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(tail, &list->next);
  EXPECT_STREQ(list->name, "Local");
  EXPECT_STREQ(list->conf_op, "replace");
  EXPECT_STREQ(list->config, "<x/>");
  own(list);
  // An operation containing a double quote is refused with 0.
  xmlSetProp(xmlDocGetRootElement(doc), BAD_CAST "config-load-operation", BAD_CAST "a\"b");
  EXPECT_EQ(hooks_.create_conf_entry(xmlDocGetRootElement(doc), "<x/>", &tail), 0);
  xmlFreeDoc(doc);
}

// Result 1 needs both "commit complete" in the program's output and a plain operation. An
// operation with a blank or a single quote gives 0 even when the program prints success.
TEST_F(Platform, CommitAndApply) {
  struct Case {
    const char *output;
    const char *op;
    int result;
  } cases[] = {{"echo loading; echo 'commit complete'", "merge", 1},
               {"echo 'error: syntax'", "merge", 0},
               {"echo 'commit complete'", "a b", 0},
               {"echo 'commit complete'", "x'y", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    fake_program("/usr/sbin/cli", c.output);
    // The args file is removed each round so it holds only this call's arguments.
    unlink(root_.path("/usr/sbin/cli.args").c_str());
    EXPECT_EQ(hooks_.apply_config(entry("Local", c.op, "<configuration/>")), c.result);
  }
  // The args file holds one argument per line. Here that is "-c" followed by the whole command
  // text, with both paths inside the test root.
  std::string want = "-c\nop url ";
  want.append(root_.path("/etc/orben/orbend_commit.kivo"))
      .append(" filename ")
      .append(root_.path("/var/tmp/orben/orbend_downloaded_cfg.xml"))
      .append(" action merge format xml\n");
  fake_program("/usr/sbin/cli", "echo 'commit complete'");
  EXPECT_EQ(hooks_.apply_config(entry("Local-1", "merge", "<configuration/>")), 1);
  EXPECT_EQ(args("/usr/sbin/cli"), want);
  // Other targets are left alone.
  unlink(root_.path("/usr/sbin/cli.args").c_str());
  // An entry named other than "Local"/"Local-1" returns 1 and runs nothing; the absent args file
  // proves no call was made.
  EXPECT_EQ(hooks_.apply_config(entry("qdm", "merge", "<c/>")), 1);
  EXPECT_NE(access(root_.path("/usr/sbin/cli.args").c_str(), F_OK), 0);
  // Clean-up merges the clean-up file.
  hooks_.config_cleanup();
  EXPECT_NE(args("/usr/sbin/cli").find("orbend_cleanup_cfg.xml action merge format xml"),
            std::string::npos);
}

TEST_F(Platform, ScriptsSkipAndUserScriptSetup) {
  // The root's shell is the real one.
  root_.mkdirs("/bin");
  ASSERT_EQ(symlink("/bin/sh", root_.path("/bin/sh").c_str()), 0);
  root_.write_file("/var/tmp/orben/s.sh", "exit 3\n");
  // With flag 1, the script runs under the root's /bin/sh and its exit status (3) is returned.
  EXPECT_EQ(hooks_.execute_userscript(root_.path("/var/tmp/orben/s.sh").c_str(), 1), 3);
  struct Case {
    const char *output;
    int result;
  } cases[] = {{"echo '<output>fine</output>'", 0}, {"echo '<xnm:error>bad</xnm:error>'", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    fake_program("/usr/sbin/cli", c.output);
    // With flag 0, the script goes through the command-line program. Output containing an
    // xnm:error element gives 1, plain output gives 0.
    EXPECT_EQ(hooks_.execute_userscript(root_.path("/var/tmp/orben/s.sh").c_str(), 0), c.result);
  }
  struct stat st;
  ASSERT_EQ(stat(root_.path("/var/tmp/orben/s.sh").c_str(), &st), 0);
  // After those calls the script's mode is r-x for owner and other, with nothing for group.
  EXPECT_EQ(st.st_mode & 0777, 0505u);
  unlink(root_.path("/usr/sbin/cli").c_str());
  // With the program removed, the hook returns -1.
  EXPECT_EQ(hooks_.execute_userscript(root_.path("/var/tmp/orben/s.sh").c_str(), 0), -1);

  LogCapture cap;
  // The password reaches the program on its standard input, not in its
  // arguments (which every local user can read in the process list).
  fake_program("/usr/sbin/cli", "cat > \"$0.stdin\"; exit 4");
  // The program's exit status 4 is returned. The arguments end with "root_password" then "-", and
  // the password with its newline arrives only on stdin. The captured log never contains it.
  EXPECT_EQ(hooks_.skip("pa ss;$(x)"), 4);
  std::string a = args("/usr/sbin/cli");
  EXPECT_EQ(a.find("pa ss"), std::string::npos) << a;
  EXPECT_NE(a.find(" root_password\n-\n"), std::string::npos) << a;
  EXPECT_EQ(root_.read_file("/usr/sbin/cli.stdin"), "pa ss;$(x)\n");
  EXPECT_FALSE(cap.contains("pa ss"));

  fake_program("/usr/sbin/vosd", "echo commit-success");
  // Flag 1 merges the user-script file and flag 0 the clean-up file. Each call returns 1 when the
  // output contains commit-success.
  EXPECT_EQ(hooks_.setup_op_userscript(1), 1);
  EXPECT_NE(args("/usr/sbin/vosd").find("orbend_user_script.xml"), std::string::npos);
  EXPECT_EQ(hooks_.setup_op_userscript(0), 1);
  EXPECT_NE(args("/usr/sbin/vosd").find("orbend_user_script_cleanup.xml"), std::string::npos);
  EXPECT_EQ(hooks_.phase_notify(0), 0);
  EXPECT_EQ(hooks_.led_cleanup(), 0);
}

} // namespace
