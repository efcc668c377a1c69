// Harness of the PAM-level tests; see pam_harness.h.
#include "pam_harness.h"

#include "login.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <syslog.h>

namespace {
// Guards g_log, since log lines may come from any thread of the process.
std::mutex g_log_mu;
std::vector<tavix::ostrel_test::LogLine> g_log;

// Formats into 1024 bytes, so a longer line is cut. The priority is kept as given, facility bits
// included.
void capture(int priority, const char *fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.push_back({priority, buf});
}
} // namespace

// These replace the C library's syslog functions in this program; the module,
// loaded by Linux-PAM, binds to them because the program exports its symbols.
extern "C" void vsyslog(int priority, const char *fmt, va_list ap) {
  // The module's syslog calls land in the captured vector instead of the system log.
  capture(priority, fmt, ap);
}
extern "C" void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  capture(priority, fmt, ap);
  va_end(ap);
}

namespace tavix::ostrel_test {

// Returns the vector itself, not a copy.
std::vector<LogLine> &captured_log() {
  return g_log;
}

// A negative priority matches any line. Otherwise the priority must be equal, facility included,
// for example LOG_AUTH | LOG_ERR.
bool log_has(const std::string &needle, int priority) {
  std::lock_guard<std::mutex> g(g_log_mu);
  for (const auto &l : g_log)
    if (l.text.find(needle) != std::string::npos && (priority < 0 || l.priority == priority))
      return true;
  return false;
}

// The first passwd entry whose uid is not 0, or an empty string when there is none.
std::string local_user() {
  setpwent();
  std::string name;
  while (struct passwd *pw = getpwent()) {
    if (pw->pw_uid != 0) {
      name = pw->pw_name;
      break;
    }
  }
  endpwent();
  return name;
}

namespace {
struct ConvData {
  const char *password;
};

// Each echo-on or echo-off prompt is answered with the password, and a NULL password with an empty
// string. Other message styles get no response.
int conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  auto *cd = static_cast<ConvData *>(data);
  auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (r == nullptr)
    return PAM_BUF_ERR;
  for (int i = 0; i < n; i++) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON)
      r[i].resp = strdup(cd->password != nullptr ? cd->password : "");
  }
  *resp = r;
  return PAM_SUCCESS;
}
} // namespace

void PamTest::SetUp() {
  {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
  }
  confdir_ = root_.path("/pam.d");
  root_.mkdirs("/pam.d");
  // Pins the zone to UTC, so a clock value in seconds names the same weekday and hour on every
  // host.
  setenv("TZ", "UTC0", 1);
  tzset();
  set_clock(kMonday3am);
}

void PamTest::TearDown() {
  unsetenv("TAVIX_LOGIN_CLOCK");
}

void PamTest::set_clock(long long t) {
  setenv("TAVIX_LOGIN_CLOCK", std::to_string(t).c_str(), 1);
}

// Every @AUTH@ and @OSTREL@ is replaced with its module path. The search restarts after each
// replacement, which ends because neither path holds a key.
void PamTest::stack(const std::string &lines) {
  std::string s = lines;
  for (auto [key, val] : {std::pair<std::string, std::string>{"@AUTH@", TEST_AUTH_MODULE},
                          {"@OSTREL@", OSTREL_MODULE}}) {
    for (auto p = s.find(key); p != std::string::npos; p = s.find(key))
      s.replace(p, key.size(), val);
  }
  root_.write_file(std::string("/pam.d/") + kService, s);
}

void PamTest::standard_stack(const std::string &auth_args) {
  stack("auth required @AUTH@ " + auth_args +
        "\n"
        "auth required @OSTREL@\n"
        "account required @OSTREL@\n");
}

void PamTest::login_conf(const std::string &caps) {
  // caps are joined into one class entry continued with a backslash, for example
  // "login-retries#3:login-lockout-period#0".
  root_.write_file("/etc/login.conf", "tavix-login-defaults:\\\n\t:" + caps + ":\n");
}

Outcome PamTest::login(const char *user, const char *password, bool acct_always) {
  ConvData cd{password};
  struct pam_conv conv = {conversation, &cd};
  pam_handle_t *h = nullptr;
  Outcome o;
  int rc = pam_start_confdir(kService, user, &conv, confdir_.c_str(), &h);
  EXPECT_EQ(rc, PAM_SUCCESS);
  if (rc != PAM_SUCCESS)
    return o;
  o.auth = pam_authenticate(h, 0);
  // The account phase runs only after a successful authentication, unless acct_always asks for it
  // regardless, to test a lock refused in both phases.
  if (o.auth == PAM_SUCCESS || acct_always)
    o.acct = pam_acct_mgmt(h, 0);
  // pam_end gets the account result when o.acct holds one (>= 0), else the authentication result.
  pam_end(h, o.acct >= 0 ? o.acct : o.auth);
  return o;
}

uint32_t PamTest::attempts(const char *user) {
  login_lock_record rec;
  // A negative result means the record could not be read; 0 or 1 both carry the count.
  EXPECT_GE(login_lock_find(user, &rec), 0);
  return rec.lr_attempts;
}

bool PamTest::locked(const char *user) {
  // login_lock_find returns 0 for a lock in force and 1 for a record without one.
  return login_lock_find(user, nullptr) == 0;
}

} // namespace tavix::ostrel_test
