// The provisioning server client: the answer parser from buffers (metadata,
// versions, configuration entries, redirects, bad input), then the bootstrap
// exchange against the scripted server over TLS on loopback: status codes,
// credentials, URL forms, the trust anchor of a redirect, refused
// certificates.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orben_fixture.h"

using namespace tavix::orben;

namespace {

using tavix::orben_test::json_text;
using tavix::orben_test::kActCode;
using tavix::orben_test::kSerial;
using tavix::orben_test::ok_body;
using tavix::orben_test::OrbenRoot;
using tavix::orben_test::seen_entries;
using tavix::testing::LogCapture;
using tavix::testing::OrbsrvProcess;

// Every request made with the default postfix must arrive at this path. The custom-postfix case
// expects only the serial part after its postfix, so the device part here ends in the serial the
// client sends.
constexpr const char *kBootstrapPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001";

// Reads the file in binary mode, so the anchor file's newlines are compared exactly as written.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a server scenario that gives the listed answers for one route key. For example,
// route("GET *", "{\"status\": 401}") gives {"routes": {"GET *": [{"status": 401}]}}.
std::string route(const std::string &key, const std::string &answers) {
  std::string s = R"({"routes": {")";
  s.append(key).append(R"(": [)").append(answers).append("]}}");
  return s;
}

class Parse : public OrbenRoot {
protected:
  int parse(const std::string &xml, const char *url = "https://srv.example") {
    return orbend_parse_XML_buffer(xml.data(), xml.size(), url);
  }
  // Walks cfg_entries through next until null, so the names come back in list order.
  std::vector<std::string> entry_names() const {
    std::vector<std::string> names;
    for (orbend_vnf_entry_t *e = o_->onboarding.cfg_entries; e != nullptr; e = e->next)
      names.push_back(e->name);
    return names;
  }
};

TEST_F(Parse, MetadataFieldsAndTheOfferedVersion) {
  LogCapture cap;
  // The image name carries a newline and trailing text, and the md5 ends in a newline. Only the
  // part before the newline is kept. The <name> inside <configuration> must not replace the boot
  // image's name.
  const std::string xml = "<onboarding-information>"
                          "<unique-id>u-1</unique-id>"
                          "<boot-image><name>tavix-arm-32-18.2R3.9-signed.tgz\nrest</name>"
                          "<md5>0123\n</md5><sha1>abcd</sha1><path>images/x.tgz</path>"
                          "<signature>sig</signature></boot-image>"
                          "<configuration-handling>replace</configuration-handling>"
                          "<pre-configuration-script>UFJF</pre-configuration-script>"
                          "<script>UE9TVA==</script>"
                          "<configuration><name>not-an-image</name></configuration>"
                          "</onboarding-information>";
  ASSERT_EQ(parse(xml), ORBEND_RESULT_ONBOARDING);
  const orbend_server_resp_t &r = o_->onboarding;
  EXPECT_STREQ(r.unique_id, "u-1");
  EXPECT_STREQ(r.image_name, "tavix-arm-32-18.2R3.9-signed.tgz");
  EXPECT_STREQ(r.md5, "0123");
  EXPECT_STREQ(r.sha1, "abcd");
  EXPECT_STREQ(r.image_path, "images/x.tgz");
  EXPECT_STREQ(r.signature, "sig");
  EXPECT_STREQ(r.config_handling, "replace");
  EXPECT_STREQ(r.pre_script, "UFJF");
  EXPECT_STREQ(r.post_script, "UE9TVA==");
  // Derived from the image name by the same rule VersionFromImageName pins down.
  EXPECT_STREQ(o_->new_image_version, "18.2R3.9");
  // The script fields stay as received, but the files hold their decoded text.
  EXPECT_EQ(root_.read_file("/var/tmp/orben/orbend_user_pre_config_script"), "PRE");
  EXPECT_EQ(root_.read_file("/var/tmp/orben/orbend_user_post_config_script"), "POST");
  // Scripts reach the trace file only, never an event.
  EXPECT_FALSE(cap.contains("UE9TVA=="));
  EXPECT_FALSE(cap.contains("UFJF"));
}

// As these cases fix it, the version is the last dash-separated part that has digits, a dot and
// more after the dot. So "32" and "12." are passed over. With no such part, the name minus its
// ".tgz" is used, e.g. "image-abc.tgz" gives "image-abc".
TEST_F(Parse, VersionFromImageName) {
  struct Case {
    const char *name, *version;
  } cases[] = {
      {"tavix-arm-32-18.2R3.9-signed.tgz", "18.2R3.9"},
      {"x-install-21.4R1.7-limited.tgz", "21.4R1.7"},
      {"tavix-20.1R1-secure-signed.tgz", "20.1R1"},
      {"image-abc.tgz", "image-abc"},
      {"plain", "plain"},
      {"a-1.2-b-10.3X", "10.3X"},
      {"ends-12.", "ends-12."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[ORBEND_TEXT_LEN];
    orbend_image_version_from_name(c.name, out, sizeof out);
    EXPECT_STREQ(out, c.version);
  }
}

// An image name needs an md5 or a sha1; a path alone makes the answer unusable. An answer with no
// image at all still counts as onboarding. Text that is empty, not XML or unbalanced is unusable.
TEST_F(Parse, DigestRules) {
  struct Case {
    const char *xml;
    int result;
  } cases[] = {
      {"<r><name>a-1.tgz</name><md5>m</md5></r>", ORBEND_RESULT_ONBOARDING},
      {"<r><name>a-1.tgz</name><sha1>s</sha1></r>", ORBEND_RESULT_ONBOARDING},
      {"<r><name>a-1.tgz</name><path>p</path></r>", ORBEND_RESULT_UNUSABLE},
      {"<r><unique-id>no image</unique-id></r>", ORBEND_RESULT_ONBOARDING},
      {"not xml at all", ORBEND_RESULT_UNUSABLE},
      {"", ORBEND_RESULT_UNUSABLE},
      {"<r><unclosed></r>", ORBEND_RESULT_UNUSABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    // Clears the previous case's fields, so a name or digest from one case cannot satisfy the
    // next.
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    EXPECT_EQ(parse(c.xml), c.result);
  }
}

// A config wrapping <configuration> becomes one entry holding that whole element. Otherwise each
// child of the config's element is an entry whose config is its inner content, or the element
// itself when it is empty (g3). An empty config is unusable.
TEST_F(Parse, ConfigurationEntries) {
  struct Case {
    const char *xml;
    int result;
    std::vector<std::string> entries;
    std::vector<std::string> configs;
  } cases[] = {
      {"<r><configuration><config><configuration><system/></configuration></config>"
       "</configuration></r>",
       ORBEND_RESULT_ONBOARDING,
       {"configuration"},
       {"<configuration><system/></configuration>"}},
      {"<r><configuration><config><vnfs><g1 a=\"1\"><c1/></g1><g2><c2>t</c2></g2><g3/></vnfs>"
       "</config></configuration></r>",
       ORBEND_RESULT_ONBOARDING,
       {"g1", "g2", "g3"},
       {"<c1/>", "<c2>t</c2>", "<g3/>"}},
      {"<r><configuration><config/></configuration></r>", ORBEND_RESULT_UNUSABLE, {}, {}},
      {"<r><configuration><config><w><ok/><refuse/><never/></w></config></configuration></r>",
       ORBEND_RESULT_UNUSABLE,
       {"ok"},
       {"<ok/>", "<refuse/>"}},
      {"<r><name-less/></r>", ORBEND_RESULT_ONBOARDING, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    seen_entries().clear();
    EXPECT_EQ(parse(c.xml), c.result);
    EXPECT_EQ(entry_names(), c.entries);
    std::vector<std::string> configs;
    for (const auto &s : seen_entries())
      configs.push_back(s.config);
    EXPECT_EQ(configs, c.configs);
  }
  // Cleanup must free the whole entry list and reset its head.
  orbend_cleanup_server_resp_obj(&o_->onboarding);
  EXPECT_EQ(o_->onboarding.cfg_entries, nullptr);
}

TEST_F(Parse, RedirectReplacesChildrenInOrder) {
  orbend_server_entry_t *e = use_server("https://srv.example");
  ASSERT_EQ(parse("<r><redirect-information><bootstrap-server><address>old</address>"
                  "</bootstrap-server></redirect-information></r>"),
            ORBEND_RESULT_REDIRECT);
  // The first parse must have attached a child here. Then the second parse shows that the children
  // are replaced, not added to: "old" is gone.
  ASSERT_NE(e->children.sl_first, nullptr);
  LogCapture cap;
  // The <other/> element is skipped, and the second redirect-information is ignored. Each
  // bootstrap-server element yields one child in document order. A bad port ("x12" or 70000)
  // becomes 0. A missing address becomes "", and the anchor is kept as given even when it is not
  // valid.
  ASSERT_EQ(parse("<r><redirect-information>"
                  "<bootstrap-server><address>https://a</address><port>8443</port>"
                  "<trust-anchor>QUJD</trust-anchor></bootstrap-server>"
                  "<other/>"
                  "<bootstrap-server><address>b</address><port>x12</port>"
                  "<trust-anchor>%%garbage</trust-anchor></bootstrap-server>"
                  "<bootstrap-server><port>70000</port></bootstrap-server>"
                  "</redirect-information>"
                  "<redirect-information><bootstrap-server><address>ignored</address>"
                  "</bootstrap-server></redirect-information></r>"),
            ORBEND_RESULT_REDIRECT);
  EXPECT_EQ(e->kind, ORBEND_ENTRY_REDIRECT);
  struct Want {
    const char *url;
    long port;
    const char *cert;
  } want[] = {{"https://a", 8443, "QUJD"}, {"b", 0, "%%garbage"}, {"", 0, nullptr}};
  orbend_server_entry_t *c = e->children.sl_first;
  for (const Want &w : want) {
    SCOPED_TRACE(w.url);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->url, w.url);
    EXPECT_EQ(c->port, w.port);
    if (w.cert == nullptr)
      EXPECT_EQ(c->cert, nullptr);
    else
      EXPECT_STREQ(c->cert, w.cert);
    // Each child points back to the entry that was redirected.
    EXPECT_EQ(c->parent, e);
    c = c->next;
  }
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(cap.contains("port 'x12' is not a port number"));
  EXPECT_TRUE(cap.contains("bootstrap-server without an address"));
}

// The answer still reads as a redirect, but with no listed entry for the answering URL, nothing is
// attached anywhere.
TEST_F(Parse, RedirectFromAServerNoLongerListed) {
  use_server("https://srv.example");
  EXPECT_EQ(parse("<r><redirect-information><bootstrap-server><address>a</address>"
                  "</bootstrap-server></redirect-information></r>",
                  "https://gone.example"),
            ORBEND_RESULT_REDIRECT);
  EXPECT_EQ(o_->server_list.sl_first->children.sl_first, nullptr);
}

TEST_F(Parse, ReceiveBufferRefusesToWrap) {
  LogCapture cap;
  orbend_resp_buf_t b{};
  ASSERT_EQ(orbend_resp_buf_init(&b), 0);
  char data[8] = "abcdefg";
  // Each call appends size times nmemb bytes and returns that count. There are 14 characters in
  // all, yet rb_len reads 15, so the length counts one byte beyond the text.
  EXPECT_EQ(orbend_curl_write_cb(data, 1, 7, &b), 7u);
  EXPECT_EQ(orbend_curl_write_cb(data, 7, 1, &b), 7u);
  EXPECT_EQ(b.rb_len, 15u);
  EXPECT_STREQ(b.rb_data, "abcdefgabcdefg");
  // A length at the cap: the buffer cannot grow, the data stay as they are.
  uint32_t real = b.rb_len;
  // A length near the cap, so appending 7 more bytes would pass ORBEND_RESP_BUF_MAX. Returning 0,
  // fewer than offered, makes libcurl abort the transfer.
  b.rb_len = ORBEND_RESP_BUF_MAX - 4;
  EXPECT_EQ(orbend_curl_write_cb(data, 1, 7, &b), 0u);
  // Here size times nmemb overflows size_t. The call must be refused, not treated as a small
  // wrapped count.
  EXPECT_EQ(orbend_curl_write_cb(data, SIZE_MAX / 2, 4, &b), 0u);
  // Restores the true length before the contents check and the free.
  b.rb_len = real;
  EXPECT_STREQ(b.rb_data, "abcdefgabcdefg");
  // Each refused call logs one allocation error.
  EXPECT_EQ(cap.with_tag("ORBEND_BUFF_ALLOCATE_ERR").size(), 2u);
  orbend_resp_buf_free(&b);
}

TEST_F(Parse, TrustAnchorFileLayout) {
  // 130 characters split into PEM lines of 64, 64 and 2. A blank line follows the BEGIN line, and
  // nothing follows the END line.
  std::string anchor;
  for (int i = 0; i < 130; ++i)
    anchor.push_back(static_cast<char>('A' + i % 26));
  o_->mutex.lock();
  o_->curr_cert = strdup(anchor.c_str());
  o_->mutex.unlock();
  orbend_resp_buf_t h{}, b{};
  // Writing curr_cert into a mode-0600 file named by ca_temp_file is part of the curl set-up. The
  // removal call deletes the file and resets the pointer.
  CURL *c = orbend_setup_curl_options("u:p", orbend_curl_write_cb, &h, &b, "https://x");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(o_->ca_temp_file, nullptr);
  std::string file = o_->ca_temp_file;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string want = "-----BEGIN CERTIFICATE-----\n\n";
  want.append(anchor, 0, 64).append("\n").append(anchor, 64, 64).append("\n");
  want.append(anchor, 128, 2).append("\n-----END CERTIFICATE-----");
  EXPECT_EQ(slurp(file), want);
  curl_easy_cleanup(c);
  orbend_remove_ca_temp_file();
  EXPECT_EQ(o_->ca_temp_file, nullptr);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(Parse, UnwritableAnchorFileFailsTheTransfer) {
  o_->mutex.lock();
  o_->curr_cert = strdup("QUJD");
  o_->mutex.unlock();
  // No directory to make the file in (a mode would not stop root).
  ASSERT_EQ(rmdir(root_.path("/var/tmp/orben").c_str()), 0);
  orbend_resp_buf_t h{}, b{};
  // The set-up fails as a whole rather than going on without the anchor, and no file name is left
  // recorded.
  CURL *c = orbend_setup_curl_options("u:p", orbend_curl_write_cb, &h, &b, "https://x");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(o_->ca_temp_file, nullptr);
}

// ---- the exchange over TLS -----------------------------------------------------

class Contact : public OrbenRoot {
protected:
  // Every GET gets an ok "<r/>" body by default; the tests replace the scenario as they need.
  void SetUp() override {
    OrbenRoot::SetUp();
    srv_ = std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{},
                                           route("GET *", ok_body("<r/>")));
    ASSERT_TRUE(srv_->running());
  }
  void TearDown() override {
    srv_.reset();
    OrbenRoot::TearDown();
  }
  std::unique_ptr<OrbsrvProcess> srv_;
};

// 401 asks for activation. 403 means not found even when it has a body. 500, and a 302 with no
// Location, are server errors. A 204, or a body that is not XML, is unusable.
TEST_F(Contact, StatusCodes) {
  use_server(srv_->url());
  std::snprintf(o_->act_code, sizeof o_->act_code, "%s", kActCode);
  struct Case {
    const char *name;
    std::string answer;
    int result;
  } cases[] = {
      {"onboarding", ok_body("<r><name>x-1.tgz</name><sha1>ab</sha1></r>"),
       ORBEND_RESULT_ONBOARDING},
      {"401", R"({"status": 401})", ORBEND_RESULT_ACTIVATE},
      {"403", R"({"status": 403, "body": "<r/>"})", ORBEND_RESULT_NOT_FOUND},
      {"500", R"({"status": 500})", ORBEND_RESULT_SERVER_ERROR},
      {"302 without Location", R"({"status": 302})", ORBEND_RESULT_SERVER_ERROR},
      {"204 empty", R"({"status": 204})", ORBEND_RESULT_UNUSABLE},
      {"not XML", R"({"status": 200, "body": "hello"})", ORBEND_RESULT_UNUSABLE},
      {"activation code", R"({"status": 200, "body": "<r/>", "auth_code": "act-code-17"})",
       ORBEND_RESULT_ONBOARDING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    srv_->set_scenario(route("GET *", c.answer));
    // Resets the parsed answer, so the first case's image cannot carry over to later results.
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), c.result);
  }
  auto reqs = srv_->requests();
  // One request per case shows that no status is retried. Each request sends the serial as user
  // and the activation code as password.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const auto &r : reqs) {
    EXPECT_EQ(r.path, kBootstrapPath);
    EXPECT_EQ(r.user.value_or(""), kSerial);
    EXPECT_EQ(r.password.value_or(""), kActCode);
  }
  EXPECT_TRUE(orbend_files().empty());
}

TEST_F(Contact, BodiesStayOutOfEvents) {
  use_server(srv_->url());
  LogCapture cap;
  srv_->set_scenario(route("GET *", ok_body("<r><secret-marker/></r>")));
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_ONBOARDING);
  // Neither the body nor the password may appear in captured events.
  EXPECT_FALSE(cap.contains("secret-marker"));
  EXPECT_FALSE(cap.contains(kActCode));
}

TEST_F(Contact, UrlFormsAndTheRedirectService) {
  // No scheme: https with the configured CA file.
  use_server(srv_->host_port());
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_ONBOARDING);
  // A URL naming the redirect service gets the serial and an empty password.
  std::string svc = srv_->url();
  svc.append("/ztp-redirect.tavix.net");
  EXPECT_EQ(orbend_contact_orbsrv(svc.c_str()), ORBEND_RESULT_ONBOARDING);
  // A custom postfix replaces the default.
  o_->mutex.lock();
  // A custom postfix replaces everything after the host. With "boot/", the path becomes
  // "/boot/SN0001".
  std::snprintf(o_->uri_postfix, sizeof o_->uri_postfix, "boot/");
  o_->mutex.unlock();
  EXPECT_EQ(orbend_contact_orbsrv(srv_->url().c_str()), ORBEND_RESULT_ONBOARDING);
  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, kBootstrapPath);
  EXPECT_EQ(reqs[0].password.value_or("-"), kActCode);
  std::string svc_path = "/ztp-redirect.tavix.net";
  svc_path.append(kBootstrapPath);
  EXPECT_EQ(reqs[1].path, svc_path);
  EXPECT_EQ(reqs[1].user.value_or(""), kSerial);
  EXPECT_EQ(reqs[1].password.value_or("-"), "");
  EXPECT_EQ(reqs[2].path, "/boot/SN0001");
}

TEST_F(Contact, RefusedCertificates) {
  struct Case {
    const char *cert, *key;
  } cases[] = {{"srv-unknown.crt", "srv-unknown.key"}, {"srv-wrongaddr.crt", "srv-wrongaddr.key"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cert);
    OrbsrvProcess bad(root_.dir(), {"127.0.0.1", c.cert, c.key}, route("GET *", ok_body("<r/>")));
    ASSERT_TRUE(bad.running());
    LogCapture cap;
    // A CA the client does not hold, or a certificate for another address, fails the handshake. So
    // there is exactly one perform error, and the server records no request.
    EXPECT_EQ(orbend_contact_orbsrv(bad.url().c_str()), ORBEND_RESULT_NO_TRANSFER);
    EXPECT_EQ(cap.with_tag("ORBEND_CULR_EASY_PERFORM_ERR").size(), 1u);
    EXPECT_TRUE(bad.requests().empty());
  }
}

TEST_F(Contact, RedirectThroughTheAnchor) {
  // The second server's CA is known only through the anchor inside the first server's redirect
  // answer.
  OrbsrvProcess second(root_.dir(), {"127.0.0.2", "srv2.crt", "srv2.key"},
                       route("GET *", ok_body("<r><name>y-2.1R1.tgz</name><md5>m</md5></r>")));
  ASSERT_TRUE(second.running());
  std::string anchor = tavix::testing::orbsrv_ca_text("ca2.b64");
  std::string redirect = "<r><redirect-information><bootstrap-server><address>https://127.0.0.2";
  redirect.append("</address><port>")
      .append(std::to_string(second.port()))
      .append("</port><trust-anchor>")
      .append(anchor)
      .append("</trust-anchor></bootstrap-server><bootstrap-server><address>127.0.0.2</address>"
              "<port>1</port><trust-anchor>%%garbage</trust-anchor></bootstrap-server>"
              "</redirect-information></r>");
  srv_->set_scenario(route("GET *", ok_body(redirect)));
  orbend_server_entry_t *first = use_server(srv_->url());
  ASSERT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_REDIRECT);
  ASSERT_NE(first->children.sl_first, nullptr);
  // Returns 1 when the next server is selected, taking its address and port from the first child.
  ASSERT_EQ(orbend_get_next_server(), 1);
  EXPECT_STREQ(o_->curr_url, "https://127.0.0.2");
  EXPECT_EQ(o_->curr_port, second.port());
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_ONBOARDING);
  EXPECT_STREQ(o_->onboarding.image_name, "y-2.1R1.tgz");
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].address, "127.0.0.2");
  // The garbage anchor of the next server fails its TLS set-up, not the daemon.
  ASSERT_EQ(orbend_get_next_server(), 1);
  EXPECT_STREQ(o_->curr_url, "127.0.0.2");
  // The garbage anchor of the second child fails that transfer, and no temporary file is left
  // behind.
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_NO_TRANSFER);
  EXPECT_TRUE(orbend_files().empty());
}

// A CA the system store holds vouches for nothing: in a private mount
// namespace (a child process) the store at /etc/ssl/certs is replaced by one
// that holds only the unknown CA, and its server is still refused.
TEST_F(Contact, SystemStoreVouchesForNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  OrbsrvProcess stranger(root_.dir(), {"127.0.0.1", "srv-unknown.crt", "srv-unknown.key"},
                         route("GET *", ok_body("<r/>")));
  ASSERT_TRUE(stranger.running());
  // The store: the CA as the bundle and under its hash name.
  std::string store = root_.path("/system-store");
  root_.mkdirs("/system-store");
  std::string ca = tavix::testing::orbsrv_ca_text("unknown-ca.crt");
  // OpenSSL looks up a CA in a directory by its subject hash name with a ".0" suffix. So the store
  // holds the CA both as a bundle and under that name.
  root_.write_file("/system-store/ca-certificates.crt", ca);
  std::string hash_cmd =
      "openssl x509 -hash -noout -in " + tavix::testing::orbsrv_ca_file("unknown-ca.crt");
  FILE *p = popen(hash_cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hash[64] = "";
  ASSERT_NE(std::fgets(hash, sizeof hash, p), nullptr);
  pclose(p);
  hash[std::strcspn(hash, "\n")] = '\0';
  root_.write_file(std::string("/system-store/") + hash + ".0", ca);
  std::string url = stranger.url();
  pid_t pid = fork();
  if (pid == 0) {
    // The recursive private remount keeps the bind mount over /etc/ssl/certs from reaching the
    // host's namespace. Exit code 2 marks a failed set-up, distinct from a wrongly trusted server
    // (1).
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
      _exit(2);
    _exit(orbend_contact_orbsrv(url.c_str()) == ORBEND_RESULT_NO_TRANSFER ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2: no namespace; 1: the stranger was trusted";
  EXPECT_TRUE(stranger.requests().empty());
}

// An exchange that starts on HTTPS never continues over plain HTTP: a
// redirection there fails the exchange, and redirect information naming a
// plain-HTTP server is not recorded.
TEST_F(Contact, HttpsNeverLeavesHttps) {
  // Empty certificate and key names start a plain-HTTP server.
  OrbsrvProcess plain(root_.dir(), {"127.0.0.1", "", ""},
                      route("GET *", ok_body("<r><name>p-1.1R1.tgz</name><md5>m</md5></r>")));
  ASSERT_TRUE(plain.running());
  orbend_server_entry_t *first = use_server(srv_->url());
  std::string loc = plain.url() + kBootstrapPath;
  srv_->set_scenario(route("GET *", R"({"status": 302, "location": )" + json_text(loc) + "}"));
  // A 302 to plain HTTP fails the exchange before the plain server is asked, and nothing is
  // parsed.
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_NO_TRANSFER);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(o_->onboarding.image_name, nullptr);

  std::string redirect = "<r><redirect-information><bootstrap-server><address>" + plain.url() +
                         "</address></bootstrap-server><bootstrap-server><address>" + srv_->url() +
                         "</address></bootstrap-server></redirect-information></r>";
  srv_->set_scenario(route("GET *", ok_body(redirect)));
  LogCapture cap;
  // Of the two redirect targets, only the HTTPS one is recorded as a child. The plain one is
  // logged as refused.
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_REDIRECT);
  ASSERT_NE(first->children.sl_first, nullptr);
  EXPECT_EQ(first->children.sl_first->next, nullptr);
  EXPECT_EQ(std::string(first->children.sl_first->url), srv_->url());
  EXPECT_TRUE(cap.contains("refused plain-HTTP address"));
  EXPECT_TRUE(plain.requests().empty());
}

// A server that redirects to itself for ever: ten redirections are followed,
// then the exchange fails and the caller moves on.
TEST_F(Contact, RedirectLoopIsBounded) {
  use_server(srv_->url());
  srv_->set_scenario(route("GET *", R"({"status": 302, "location": "/again"})"));
  EXPECT_EQ(orbend_contact_orbsrv(o_->curr_url), ORBEND_RESULT_NO_TRANSFER);
  // Eleven requests are counted: the first plus ten followed redirections, after which the
  // exchange fails.
  EXPECT_EQ(srv_->requests().size(), 11u);
}

} // namespace
