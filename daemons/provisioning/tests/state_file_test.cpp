// The persisted state document: round trips with and without the optional
// elements, its mode, the activation code's length limit, hand-written files
// in another order or with extra and broken content, and xmllint's view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_state_file.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::OrbenRoot;
using tavix::testing::LogCapture;

// Both the record and its cert string are released with free. The cert pointer lives inside the
// record, so it has to be read and freed first. The null check keeps that read off a record that
// was never returned.
struct StateDeleter {
  void operator()(orbend_pers_state_t *s) const {
    if (s != nullptr)
      std::free(s->cert);
    std::free(s);
  }
};
using StatePtr = std::unique_ptr<orbend_pers_state_t, StateDeleter>;

class StateFile : public OrbenRoot {
protected:
  // Each test gets the daemon's own state file path, read into a buffer of ORBEND_PATH_LEN.
  // image_version is pinned to "18.1R1.1", and RoundTrips expects it back as image_version. The
  // version passed to the update call becomes new_image_version instead.
  void SetUp() override {
    OrbenRoot::SetUp();
    char buf[ORBEND_PATH_LEN];
    orbend_state_file_path(buf, sizeof buf);
    path_ = buf;
    std::snprintf(o_->image_version, sizeof o_->image_version, "18.1R1.1");
  }
  // Fills the current-server fields under o_->mutex, clearing the old ones first. A null cert
  // stays null rather than becoming an empty copy, and that is how RoundTrips gets a file with no
  // certificate element.
  void set_current(const char *url, const char *parent, long port, const char *cert) {
    tavix::base::LockGuard guard(o_->mutex);
    orbend_clear_current(o_);
    std::snprintf(o_->curr_url, sizeof o_->curr_url, "%s", url);
    std::snprintf(o_->curr_parent_url, sizeof o_->curr_parent_url, "%s", parent);
    o_->curr_port = port;
    o_->curr_cert = cert != nullptr ? strdup(cert) : nullptr;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Truncates, then writes the given text as it stands, so tests can plant hand-written or broken
  // files for the reader.
  void write_text(const std::string &t) const { std::ofstream(path_, std::ios::trunc) << t; }
  std::string path_;
};

// In the first case, port 8443 and a cert give both optional elements. In the second, port 0 and a
// null cert must leave both out, as the find checks after the write show. The URL carries ?, & and
// <, so it only comes back intact if writing escapes it and reading unescapes it.
TEST_F(StateFile, RoundTrips) {
  struct Case {
    const char *name;
    long port;
    const char *cert;
  } cases[] = {{"port and anchor", 8443, "QUJD+/=="}, {"neither", 0, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_current("https://a.example/x?y=1&z=<2>", "https://parent.example", c.port, c.cert);
    std::snprintf(o_->act_code, sizeof o_->act_code, "code-1");
    // The capture spans both the write and the read, so the activation code must reach neither
    // log.
    LogCapture cap;
    ASSERT_GE(orbend_update_state_file(path_.c_str(), ORBEND_SM_STATE_UPGRADING, "19.4R1.2"), 0);
    EXPECT_FALSE(cap.contains("code-1"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // After a successful update, no file named as the state path plus "+" may remain.
    EXPECT_NE(access((path_ + "+").c_str(), F_OK), 0);
    std::string t = text();
    EXPECT_NE(t.find("encoding=\"ISO-8859-1\""), std::string::npos);
    EXPECT_NE(t.find("<!--Contains all info required after  reboot/img upgrade-->"),
              std::string::npos);
    EXPECT_EQ(t.find("current-orbsrv-certificate") != std::string::npos, c.cert != nullptr);
    EXPECT_EQ(t.find("current-orbsrv-port") != std::string::npos, c.port != 0);
    std::string cmd = "xmllint --noout '";
    cmd.append(path_).append("' 2>/dev/null");
    // xmllint exits with 0 only if the written document is well-formed XML.
    EXPECT_EQ(std::system(cmd.c_str()), 0);

    StatePtr s(orbend_read_orbend_state(path_.c_str()));
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(cap.contains("code-1"));
    EXPECT_EQ(s->sm_state, ORBEND_SM_STATE_UPGRADING);
    EXPECT_EQ(s->port, c.port);
    if (c.cert != nullptr)
      EXPECT_STREQ(s->cert, c.cert);
    else
      EXPECT_EQ(s->cert, nullptr);
    EXPECT_STREQ(s->orbsrv_url, "https://a.example/x?y=1&z=<2>");
    EXPECT_STREQ(s->orbsrv_parent_url, "https://parent.example");
    EXPECT_STREQ(s->image_version, "18.1R1.1");
    EXPECT_STREQ(s->new_image_version, "19.4R1.2");
    EXPECT_STREQ(s->act_code, "code-1");
  }
}

// The code is 40 'k' characters with 'Z' at index 32. The expected value, substr(0, 33), is 32 'k'
// followed by 'Z'. So the 33rd character is kept and everything from the 34th is dropped, and the
// 'Z' marks where the cut must land.
TEST_F(StateFile, ActivationCodeIsCutAt33) {
  std::string code(40, 'k');
  code[32] = 'Z';
  write_text("<orbend-pers-state><current-orbsrv-auth-code>" + code +
             "</current-orbsrv-auth-code></orbend-pers-state>");
  StatePtr s(orbend_read_orbend_state(path_.c_str()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->act_code), code.substr(0, 33));
}

// In "reordered, extra", an sm-state nested inside an unknown element still gives state 7. In "cut
// short", the elements read before the break survive, so the state is 8 and the URL is empty. In
// "external entity", the entity is not expanded, so the URL is empty.
TEST_F(StateFile, OrderExtrasAndBrokenFiles) {
  struct Case {
    const char *name;
    const char *text;
    bool record;
    int state;
    const char *url;
    long port;
  } cases[] = {
      {"reordered, extra",
       "<?xml version=\"1.0\"?><orbend-pers-state><extra><sm-state>7</sm-state></extra>"
       "<current-orbsrv-port>99</current-orbsrv-port><current-orbsrv>u</current-orbsrv>"
       "<unknown>x</unknown></orbend-pers-state>",
       true, 7, "u", 99},
      {"empty elements",
       "<orbend-pers-state><sm-state/><current-orbsrv></current-orbsrv>"
       "</orbend-pers-state>",
       true, 0, "", 0},
      {"cut short", "<orbend-pers-state><sm-state>8</sm-state><current-orbsrv>v</curr", true, 8, "",
       0},
      {"empty file", "", false, 0, "", 0},
      {"not XML", "\x01\x02garbage", false, 0, "", 0},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><orbend-pers-state>"
       "<current-orbsrv>&e;</current-orbsrv></orbend-pers-state>",
       true, 0, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_text(c.text);
    StatePtr s(orbend_read_orbend_state(path_.c_str()));
    if (!c.record) {
      // NULL, or a record without the upgrading state: both mean "start afresh".
      if (s != nullptr) {
        EXPECT_NE(s->sm_state, ORBEND_SM_STATE_UPGRADING);
      }
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sm_state, c.state);
    EXPECT_STREQ(s->orbsrv_url, c.url);
    EXPECT_EQ(s->port, c.port);
  }
  // Once the file is removed, reading yields no record at all.
  orbend_remove_file(path_.c_str());
  EXPECT_EQ(orbend_read_orbend_state(path_.c_str()), nullptr);
}

// An empty or null path must leave the file in place. Removing a file that is already gone logs no
// "cannot remove".
TEST_F(StateFile, Removal) {
  write_text("<orbend-pers-state/>");
  orbend_remove_file("");
  orbend_remove_file(nullptr);
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);
  orbend_remove_file(path_.c_str());
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  LogCapture cap;
  orbend_remove_file(path_.c_str());
  EXPECT_FALSE(cap.contains("cannot remove"));
}

// The "gone" directory does not exist, so the write cannot be made, and the update must return a
// negative result.
TEST_F(StateFile, UnwritableDirectoryIsReported) {
  set_current("https://a", "", 0, nullptr);
  std::string dir = root_.path("/var/tmp/orben");
  std::string missing = dir + "/gone/orbend.state";
  EXPECT_LT(orbend_update_state_file(missing.c_str(), ORBEND_SM_STATE_UPGRADING, "v"), 0);
}

} // namespace
