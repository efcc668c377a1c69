// The tulka platform hook set: the CGI socket inside the web server's jail,
// provisioning through the web interface, the interface cards checked after
// an upgrade, and no user-script configuration step (so no wait for it).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "orbend_apply.h"
#include "orbend_platform.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

namespace {

constexpr const char *kCli = "/usr/sbin/cli";
constexpr const char *kPicStatus = "show chassis fpc pic-status | grep PIC";
// Card check after an upgrade: up to ten minutes, one attempt a second.
constexpr int kPicAttempts = 600;
constexpr auto kPicPause = std::chrono::seconds(1);
constexpr const char *kJailRunDir = "/jail/var/run/";

// One look at the cards (`orbend_platform_fpc_status`): 1 when at least one
// card line was printed and every one of them says "Online".
int fpc_status() {
  const char *fn = "orbend_platform_fpc_status";
  bool seen = false, all_online = true;
  int st = orbend_run_program({kCli, "-c", kPicStatus}, [&](const std::string &line) {
    if (line.empty())
      return true;
    seen = true;
    if (line.find("Online") == std::string::npos) {
      orbend_trace(ORBEND_TRACE_SM, "%s: Detect PIC NOT Online ..", fn);
      all_online = false;
      return false;
    }
    return true;
  });
  if (st < 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: popen failed on command \"%s -c \\\"%s\\\"\"!", fn, kCli,
                 kPicStatus);
    return 0;
  }
  if (!seen || !all_online)
    return 0;
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Detect FPC Online, Upgrade Succeed", fn);
  return 1;
}

// Slot 13.
int check_system_health(const char *expected, const char *device, int version_only) {
  const char *fn = "orbend_platform_tulka_check_system_health";
  if (!orbend_platform_versions_match(fn, expected, device))
    return 0;
  if (version_only)
    return 1;
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Continue to check FPC status ...", fn);
  for (int attempt = 1;; ++attempt) {
    if (fpc_status())
      return 1;
    if (attempt == kPicAttempts)
      break;
    tavix::base::seam_sleep(kPicPause);
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: FPC is NOT Online", fn);
  return 0;
}

// Slot 15: nothing to configure, no wait.
int setup_op_userscript(int) {
  return 1;
}

// Slot 16.
int execute_userscript(const char *path, int kind) {
  return orbend_platform_execute_userscript("orbend_platform_tulka_execute_userscript", path, kind);
}

} // namespace

void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *hooks) {
  hooks->check_system_health = check_system_health;
  hooks->setup_op_userscript = setup_op_userscript;
  hooks->execute_userscript = execute_userscript;
  orbend_platform_data_t *d = hooks->p_data;
  std::snprintf(d->run_dir, sizeof d->run_dir, "%s", kJailRunDir);
  d->vistane_supported = 1;
  d->aiu_supported = 0;
}

} // namespace tavix::orben
