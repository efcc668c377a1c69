// The two daemons' configuration reads, made by this process in their order
// through the read API as the gatekeeper and the provisioning client make
// them: on a configuration holding every statement they read, on one holding
// none (their defaults), and across a commit by another process, with the
// sequence each daemon remembers. After every read the pool holds are back
// where they started.
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "daemon_config.h"
#include "ddl_access.h"
#include "ppool.h"

using namespace tavix::testing;

namespace {

// Owns the objects a read obtains; gives every one back at its end.
class Held {
public:
  // Replays, in one process, the configuration reads of two daemons: the gatekeeper (portiqd) and
  // the provisioning client (orben). Held collects every object a read obtains and releases them
  // all when it goes out of scope. text and list_text wrap the string getters. read_gatekeeper and
  // read_provisioning each open under their daemon's name, read their statements, apply the
  // daemon's defaults and close again. The Peers fixture writes the daemon schema and commits from
  // a forked child, so the file always comes from another process. The tests compare the values
  // read and the pool hold count before and after each read.
  ~Held() {
    for (void *&o : objects_)
      dax_release_object(&o);
  }
  // A null object is skipped, so the destructor only ever releases real objects. The argument is
  // returned so that a lookup and keep can be chained in one expression.
  void *keep(void *o) {
    if (o)
      objects_.push_back(o);
    return o;
  }
  // The name list is taken by value, so the terminating nullptr added here never reaches the
  // caller's list. A failed lookup leaves o null, and keep then records nothing.
  void *path(std::vector<const char *> names) {
    names.push_back(nullptr);
    void *o = nullptr;
    dax_get_object_by_path(nullptr, names.data(), &o, 0);
    return keep(o);
  }
  // A null parent gives null, so lookups chained off a missing block simply yield nothing.
  void *child(void *obj, const char *name) {
    void *o = nullptr;
    if (!obj)
      return nullptr;
    dax_get_object_by_name(obj, name, &o, 0);
    return keep(o);
  }

private:
  std::vector<void *> objects_;
};

// The buffer is zero-filled at the given size, for example 256 for host-name. A null object or a
// failed getter gives "", which callers treat the same as an absent statement.
std::string text(void *obj, const char *name, int size) {
  std::vector<char> buf(size_t(size), '\0');
  if (!obj || !dax_get_stringr_by_name(obj, name, buf.data(), size))
    return "";
  return buf.data();
}

// The identifiers of a list's elements, each followed by "|".
std::string list_text(Held &held, void *obj, const char *list) {
  std::string out;
  void *l = held.child(obj, list);
  // The loop starts from a null cursor and stops when the visit returns false. A missing list
  // leaves l null, so the result is "". For example, two interfaces give "ge-0/0/1.0|ge-0/0/2.0|".
  for (void *e = nullptr; l && dax_visit_container(l, &e);) {
    char name[60];
    // An element whose identifier cannot be read into the 60-byte buffer is left out.
    if (dax_get_stringr_by_ident(e, 0, name, sizeof name))
      out.append(name).append("|");
  }
  return out;
}

// What the gatekeeper keeps of its configuration (a subset of its settings
// block, with the defaults it applies to what is absent).
struct Gatekeeper {
  // Fields with nonzero initial values are the gatekeeper's defaults, such as debug level 2 and
  // max threads 10. Their getters' results are not checked, so an absent statement keeps the
  // default.
  uint16_t http_port = 0, https_port = 0;
  uint32_t idle_timeout = 0, session_limit = 0, debug_level = 2, keep_alive = 2, max_threads = 10;
  uint32_t no_web_server = 0, module_mode = 0, secure_auth = 0, provisioning = 0;
  std::string host_name, time_zone, management_url, jail, http_ifs, https_ifs, cp_ifs;
  std::string certificate, header_logo, footer_bgcolor, post_auth_url;
  // 0 means the read succeeded, 1 means the open failed, and 2 means a present block lacked a
  // port, idle-timeout or max-threads value.
  int status = 0;
};

Gatekeeper read_gatekeeper() {
  Gatekeeper g;
  // On failure, nothing is open and the defaults applied at the end are not applied either.
  if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0) != nullptr) {
    g.status = 1;
    return g;
  }
  {
    Held held;
    void *sys = held.path({"system"});
    g.time_zone = text(sys, "time-zone", 1024);
    g.host_name = text(sys, "host-name", 256);
    if (void *wm = held.path({"system", "services", "web-management"})) {
      g.management_url = text(wm, "management-url", 1024);
      ddl_toggle_t t = 0;
      if (dax_get_toggle_by_name(wm, "module-mode", &t))
        g.module_mode = t ? 1 : 0;
      if (void *http = held.child(wm, "http")) {
        if (!dax_get_ushort_by_name(http, "port", &g.http_port))
          g.status = 2;
        g.http_ifs = list_text(held, http, "interface");
      }
      if (void *https = held.child(wm, "https")) {
        if (!dax_get_ushort_by_name(https, "port", &g.https_port))
          g.status = 2;
        g.https_ifs = list_text(held, https, "interface");
        std::string name = text(https, "pki-local-certificate", 256);
        // local-certificate takes precedence, then a pki name, then the system-generated toggle. A
        // pki name of "web" gives /var/db/certs/common/local/web.cert.
        if (!text(https, "local-certificate", 256).empty())
          g.certificate = "/var/etc/ssl/https.pem";
        else if (!name.empty())
          g.certificate = std::string("/var/db/certs/common/local/").append(name).append(".cert");
        else if (dax_get_toggle_by_name(https, "system-generated-certificate", &t))
          g.certificate = t ? "system-generated" : "";
      }
      if (void *s = held.child(wm, "session")) {
        dax_get_uint_by_name(s, "session-limit", &g.session_limit);
        if (!dax_get_uint_by_name(s, "idle-timeout", &g.idle_timeout))
          g.status = 2;
      }
      if (void *l = held.child(wm, "limits")) {
        g.jail = text(l, "jail-directory", 1024);
        dax_get_uint_by_name(l, "debug-level", &g.debug_level);
        dax_get_uint_by_name(l, "keep-alive-timeout", &g.keep_alive);
        if (dax_get_toggle_by_name(l, "no-appweb", &t))
          g.no_web_server = t ? 1 : 0;
      }
      // A control block without max-threads sets status 2, which
      // WithoutTheirStatementsBothTakeTheirDefaults provokes.
      if (void *c = held.child(wm, "control"))
        if (!dax_get_uint_by_name(c, "max-threads", &g.max_threads))
          g.status = 2;
    }
    if (void *orben = held.path({"system", "orben"})) {
      void *server = nullptr;
      // Provisioning is on when orben has any server. The server object is kept so that Held gives
      // it back.
      g.provisioning = dax_get_object_by_name(orben, "server", &server, 0);
      held.keep(server);
    }
    void *cp = held.path({"services", "captive-portal"});
    g.cp_ifs = list_text(held, cp, "interface");
    // If any element is "all", the whole list collapses to "all|", as in
    // EveryStatementReadsAsConfigured.
    if (g.cp_ifs.find("all|") != std::string::npos)
      g.cp_ifs = "all|";
    if (cp)
      dax_get_uint_by_name(cp, "secure-authentication", &g.secure_auth);
    if (void *opts = held.path({"services", "captive-portal", "custom-options"})) {
      g.header_logo = text(opts, "header-logo", 1024);
      g.footer_bgcolor = text(opts, "footer-bgcolor", 256);
      g.post_auth_url = text(opts, "post-authentication-url", 256);
    }
  }
  // Defaults are applied after the scope, so they fill in blanks whether a block was missing or
  // only a statement was.
  if (g.header_logo.empty())
    g.header_logo = "images/hdr_logo.gif";
  if (g.footer_bgcolor.empty())
    g.footer_bgcolor = "#1F499B";
  if (g.post_auth_url.empty())
    g.post_auth_url = "NOURL";
  if (g.secure_auth != 1)
    g.secure_auth = 0;
  // An idle-timeout of 0, whether configured or absent, becomes 30.
  if (g.idle_timeout == 0)
    g.idle_timeout = 30;
  // An HTTPS port is dropped when no certificate was found.
  if (g.https_port && g.certificate.empty())
    g.https_port = 0;
  if (g.time_zone.empty())
    g.time_zone = "UTC";
  EXPECT_EQ(dax_close_db(), nullptr);
  return g;
}

// What the provisioning client keeps, and the sequence it remembers.
struct Provisioning {
  uint32_t rfc_compliant = 0, aiu_enabled = 0;
  std::string uri_postfix, ca_cert_file;
  std::vector<std::string> servers;
  bool all_changed = false;
  bool opened = false;
};

// remembered is both input and output. It carries the last sequence this daemon saw and returns
// the one it sees now.
Provisioning read_provisioning(uint32_t *remembered) {
  Provisioning p;
  // If the open fails, opened stays false and remembered is left unchanged.
  if (dax_open_db(nullptr, "orben", "qkernel", kPackageSequence, 0) != nullptr)
    return p;
  p.opened = true;
  *remembered = dax_check_sequence(*remembered);
  p.all_changed = ddl_all_changed() != 0;
  {
    Held held;
    const char *path[] = {"system", "orben", nullptr};
    // The object is found without the dax getters but still goes into Held, so it is released with
    // the rest.
    void *o = held.keep(varnel_object_find_by_name(nullptr, path, 0, nullptr, 0));
    ddl_toggle_t t = 0;
    if (o && dax_get_toggle_by_name(o, "rfc-compliant", &t))
      p.rfc_compliant = t ? 1 : 0;
    char buf[1024];
    // Each text keeps its built-in default when orben or the statement is absent.
    p.uri_postfix = o && dax_get_stringr_by_name(o, "uri-postfix", buf, sizeof buf)
                        ? buf
                        : "restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=";
    p.ca_cert_file = o && dax_get_stringr_by_name(o, "ca-certificate-file", buf, sizeof buf)
                         ? buf
                         : "/etc/orben/orbend-ca.crt";
    void *server = nullptr;
    if (o && dax_get_object_by_name(o, "server", &server, 0)) {
      held.keep(server);
      // Each server element's value is copied through a zeroed 1024-byte buffer, so an element
      // whose value cannot be extracted adds "".
      for (void *e = nullptr; dax_visit_container(server, &e);) {
        char url[1024] = "";
        varnel_extract_value(e, url, sizeof url);
        p.servers.push_back(url);
      }
    }
    // Either statement being present is enough. held.path returns a non-null pointer when the path
    // resolves.
    p.aiu_enabled = held.path({"system", "commit", "factory-settings"}) ||
                    held.path({"chassis", "auto-image-upgrade"});
  }
  EXPECT_EQ(dax_close_db(), nullptr);
  return p;
}

// Sets a value for every statement the two readers use, except the post-authentication URL.
// idle-timeout 0 and the "all" interface are there to exercise the rewrites in read_gatekeeper.
const char *const kEveryStatement = R"(
set system host-name gate
set system time-zone Europe/Paris
set system services web-management management-url https://gate.example/
set system services web-management module-mode
set system services web-management http port 8080
set system services web-management http interface ge-0/0/1.0
set system services web-management http interface ge-0/0/2.0
set system services web-management https port 8443
set system services web-management https pki-local-certificate web
set system services web-management session session-limit 7
set system services web-management session idle-timeout 0
set system services web-management limits jail-directory /jail/web
set system services web-management limits debug-level 5
set system services web-management limits keep-alive-timeout 9
set system services web-management limits no-appweb
set system services web-management control max-threads 3
set system orben rfc-compliant
set system orben uri-postfix custom/
set system orben ca-certificate-file /etc/ca.pem
set system orben server https://a.example/
set system orben server https://b.example/
set system orben server https://c.example/
set services captive-portal interface ge-0/0/3.0
set services captive-portal interface all
set services captive-portal secure-authentication 1
set services captive-portal custom-options header-logo logo.png
set services captive-portal custom-options footer-bgcolor "#000000"
set chassis auto-image-upgrade
)";

class Peers : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    root_.mkdirs("/var/run/db");
    std::string err;
    // Every test starts with the daemon schema written and no committed file, until
    // commit_elsewhere writes one.
    ASSERT_EQ(write_schema_file(root_.path(kSchemaFile), kDaemonSchema, &err), 0) << err;
  }
  // Commits statements from a process of its own, as the committer does.
  void commit_elsewhere(const char *statements, uint32_t sequence) {
    std::string schema = root_.path(kSchemaFile), data = root_.path(kCommittedFile);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      int rc = write_config_file(schema, data, statements, sequence, &err);
      if (rc != 0)
        fprintf(stderr, "commit: %s\n", err.c_str());
      _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Fails the test unless the child exited normally with status 0. Any write error is printed on
    // the child's stderr.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(Peers, EveryStatementReadsAsConfigured) {
  commit_elsewhere(kEveryStatement, 1);
  // The baseline count that each later read must return to.
  const long holds = ppool_holds(nullptr);
  Gatekeeper g = read_gatekeeper();
  EXPECT_EQ(ppool_holds(nullptr), holds);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.host_name, "gate");
  EXPECT_EQ(g.time_zone, "Europe/Paris");
  EXPECT_EQ(g.management_url, "https://gate.example/");
  EXPECT_EQ(g.module_mode, 1u);
  EXPECT_EQ(g.http_port, 8080);
  EXPECT_EQ(g.https_port, 8443);
  EXPECT_EQ(g.http_ifs, "ge-0/0/1.0|ge-0/0/2.0|");
  EXPECT_EQ(g.certificate, "/var/db/certs/common/local/web.cert");
  EXPECT_EQ(g.session_limit, 7u);
  EXPECT_EQ(g.idle_timeout, 30u); // 0 becomes 30
  EXPECT_EQ(g.jail, "/jail/web");
  EXPECT_EQ(g.debug_level, 5u);
  EXPECT_EQ(g.keep_alive, 9u);
  EXPECT_EQ(g.no_web_server, 1u);
  EXPECT_EQ(g.max_threads, 3u);
  EXPECT_EQ(g.provisioning, 1u);
  EXPECT_EQ(g.cp_ifs, "all|");
  EXPECT_EQ(g.secure_auth, 1u);
  EXPECT_EQ(g.header_logo, "logo.png");
  EXPECT_EQ(g.footer_bgcolor, "#000000");
  EXPECT_EQ(g.post_auth_url, "NOURL");

  uint32_t seq = 0;
  // Starting from 0, the first read reports the committed sequence, which is 1 here.
  Provisioning p = read_provisioning(&seq);
  EXPECT_EQ(ppool_holds(nullptr), holds);
  ASSERT_TRUE(p.opened);
  EXPECT_EQ(seq, 1u);
  EXPECT_TRUE(p.all_changed); // a first read takes everything as changed
  EXPECT_EQ(p.rfc_compliant, 1u);
  EXPECT_EQ(p.uri_postfix, "custom/");
  EXPECT_EQ(p.ca_cert_file, "/etc/ca.pem");
  EXPECT_EQ(p.servers, (std::vector<std::string>{"https://a.example/", "https://b.example/",
                                                 "https://c.example/"}));
  EXPECT_EQ(p.aiu_enabled, 1u);
}

TEST_F(Peers, WithoutTheirStatementsBothTakeTheirDefaults) {
  // A committed file that holds none of the statements the two daemons read.
  commit_elsewhere("set interfaces interface ge-0/0/1\n", 1);
  const long holds = ppool_holds(nullptr);
  Gatekeeper g = read_gatekeeper();
  EXPECT_EQ(ppool_holds(nullptr), holds);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.http_port, 0);
  EXPECT_EQ(g.https_port, 0);
  EXPECT_EQ(g.idle_timeout, 30u);
  EXPECT_EQ(g.debug_level, 2u);
  EXPECT_EQ(g.keep_alive, 2u);
  EXPECT_EQ(g.max_threads, 10u);
  EXPECT_EQ(g.time_zone, "UTC");
  EXPECT_EQ(g.host_name, "");
  EXPECT_EQ(g.http_ifs, "");
  EXPECT_EQ(g.cp_ifs, "");
  EXPECT_EQ(g.provisioning, 0u);
  EXPECT_EQ(g.header_logo, "images/hdr_logo.gif");
  EXPECT_EQ(g.footer_bgcolor, "#1F499B");

  uint32_t seq = 0;
  Provisioning p = read_provisioning(&seq);
  EXPECT_EQ(ppool_holds(nullptr), holds);
  ASSERT_TRUE(p.opened);
  EXPECT_EQ(p.rfc_compliant, 0u);
  EXPECT_EQ(p.uri_postfix, "restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=");
  EXPECT_EQ(p.ca_cert_file, "/etc/orben/orbend-ca.crt");
  EXPECT_TRUE(p.servers.empty());
  EXPECT_EQ(p.aiu_enabled, 0u);

  // Present but incomplete: the gatekeeper's status 2.
  commit_elsewhere("set system services web-management control\n", 2);
  EXPECT_EQ(read_gatekeeper().status, 2);
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

TEST_F(Peers, TheRememberedSequenceAcrossCommitsByAnotherProcess) {
  // Sequence 5 is written first, so the read from a remembered 0 counts as a first read.
  commit_elsewhere("set system orben server https://a.example/\n", 5);
  const long holds = ppool_holds(nullptr);
  uint32_t seq = 0;
  Provisioning p = read_provisioning(&seq);
  EXPECT_EQ(seq, 5u);
  EXPECT_TRUE(p.all_changed);
  EXPECT_EQ(p.servers, (std::vector<std::string>{"https://a.example/"}));

  // The next commit in step (5 then 6, notified): changes are judged per
  // object, and the new content is read.
  commit_elsewhere(
      "set system orben server https://b.example/\nset system commit factory-settings\n", 6);
  p = read_provisioning(&seq);
  EXPECT_EQ(seq, 6u);
  EXPECT_FALSE(p.all_changed);
  EXPECT_EQ(p.servers, (std::vector<std::string>{"https://b.example/"}));
  EXPECT_EQ(p.aiu_enabled, 1u);

  // A commit the daemon missed (6 then 8): everything counts as changed.
  commit_elsewhere("set system orben rfc-compliant\n", 8);
  p = read_provisioning(&seq);
  EXPECT_EQ(seq, 8u);
  EXPECT_TRUE(p.all_changed);
  EXPECT_EQ(p.rfc_compliant, 1u);
  // Each commit replaces the whole configuration, so the servers of commit 6 are gone.
  EXPECT_TRUE(p.servers.empty());
  EXPECT_EQ(ppool_holds(nullptr), holds);

  // The gatekeeper reads the same file in between, and the orben read after
  // it still follows its own sequence.
  read_gatekeeper();
  commit_elsewhere("set system orben rfc-compliant\n", 9);
  p = read_provisioning(&seq);
  EXPECT_EQ(seq, 9u);
  EXPECT_FALSE(p.all_changed);
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

} // namespace
