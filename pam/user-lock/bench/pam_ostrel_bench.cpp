// Latency of the account phase and of a failed authentication through the
// whole Linux-PAM stack (start, modules, end), pam_ostrel against the
// distribution's failure-counting module in the same position behind the same
// password module, in one run. Each side keeps its records in its own
// temporary directory; nothing under /etc is read or written. The bench keeps
// every module of both stacks loaded for the whole run, so neither side pays
// for loading and unloading its module (and the libraries it links) in each
// transaction while the other does not.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>

namespace {

std::string g_dir;  // temporary root: service files, records of both modules
std::string g_user; // a local account other than root

int conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (r == nullptr)
    return PAM_BUF_ERR;
  for (int i = 0; i < n; i++)
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON)
      r[i].resp = strdup(static_cast<const char *>(data));
  *resp = r;
  return PAM_SUCCESS;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
}

void setup_once() {
  if (!g_dir.empty())
    return;
  char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    std::abort();
  g_dir = tmpl;
  setenv("TAVIX_ROOT", g_dir.c_str(), 1);
  std::filesystem::create_directories(g_dir + "/pam.d");
  std::filesystem::create_directories(g_dir + "/etc");
  std::filesystem::create_directories(g_dir + "/faillock");
  // A lock-out period of 0: both sides count every failure and lock nobody,
  // so every iteration does the same work.
  write_file(g_dir + "/etc/login.conf",
             "tavix-login-defaults:login-retries#3:login-lockout-period#0:\n");
  std::string auth = std::string("auth required ") + TEST_AUTH_MODULE + " password=right\n";
  write_file(g_dir + "/pam.d/ostrel",
             auth + "auth required " OSTREL_MODULE "\n" + "account required " OSTREL_MODULE "\n");
  std::string fl = std::string(FAILLOCK_MODULE) + " dir=" + g_dir + "/faillock";
  write_file(g_dir + "/pam.d/faillock", auth + "auth required " + fl +
                                            " authfail deny=1000000 silent\n" +
                                            "account required " + fl + "\n");
  // Held until exit: PAM's own loads of these only take another reference.
  for (const char *module : {TEST_AUTH_MODULE, OSTREL_MODULE, FAILLOCK_MODULE})
    if (dlopen(module, RTLD_NOW) == nullptr) {
      fprintf(stderr, "dlopen %s: %s\n", module, dlerror());
      std::abort();
    }
  setpwent();
  while (struct passwd *pw = getpwent())
    if (pw->pw_uid != 0) {
      g_user = pw->pw_name;
      break;
    }
  endpwent();
}

// Linux-PAM sleeps after a failed authentication when a module asks it to;
// the pause is policy, not work, so it is replaced by nothing on both sides.
void no_delay(int, unsigned, void *) {}

// One PAM transaction: authenticate (failing) or the account phase alone.
void transaction(benchmark::State &state, const char *service, bool account) {
  setup_once();
  const char *password = account ? "right" : "wrong";
  struct pam_conv conv = {conversation, const_cast<char *>(password)};
  int expect = account ? PAM_SUCCESS : PAM_AUTH_ERR;
  std::string confdir = g_dir + "/pam.d";
  for (auto _ : state) {
    pam_handle_t *h = nullptr;
    if (pam_start_confdir(service, g_user.c_str(), &conv, confdir.c_str(), &h) != PAM_SUCCESS) {
      state.SkipWithError("pam_start_confdir failed");
      return;
    }
    pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void *>(no_delay));
    int rc = account ? pam_acct_mgmt(h, PAM_SILENT) : pam_authenticate(h, PAM_SILENT);
    pam_end(h, rc);
    if (rc != expect) {
      state.SkipWithError(pam_strerror(nullptr, rc));
      return;
    }
  }
}

void BM_FailedAuth_Ostrel(benchmark::State &s) {
  transaction(s, "ostrel", false);
}
void BM_FailedAuth_Faillock(benchmark::State &s) {
  transaction(s, "faillock", false);
}
void BM_Account_Ostrel(benchmark::State &s) {
  transaction(s, "ostrel", true);
}
void BM_Account_Faillock(benchmark::State &s) {
  transaction(s, "faillock", true);
}

BENCHMARK(BM_FailedAuth_Ostrel);
BENCHMARK(BM_FailedAuth_Faillock);
BENCHMARK(BM_Account_Ostrel);
BENCHMARK(BM_Account_Faillock);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty())
    std::filesystem::remove_all(g_dir);
  return 0;
}
