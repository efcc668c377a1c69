// Auto-image-upgrade signalling and the small utilities shared by the roles:
// the datagram that hands the device over to the auto-image-upgrade service
// when no provisioning server answers, the clean-up commit of that service's
// configuration, the DHCP daemon's pid-file check behind SIGUSR1, the
// platform set-up script call and the line-end cut.
//
// Every fixed path resolves under the system root. The signalling runs on the
// state-machine thread; the pid-file check runs on the main thread while the
// others run, so it closes no descriptor but the one it opened.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "orbend_apply.h"
#include "orbend_platform.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>

namespace tavix::orben {

namespace {

constexpr const char *kAiuCleanupCfg = "/etc/orben/orbend_aiu_cleanup_cfg.xml";
constexpr const char *kSetupScript = "/etc/orben/orbend_setup.sh";
constexpr const char *kShell = "/bin/sh";
// The first line of a pid file is read up to this many characters.
constexpr size_t kPidLineMax = 1023;

} // namespace

int orbend_restart_aiu(void) {
  const char *fn = "orbend_restart_aiu";
  const orbend_platform_data_t *d = orbend_get_platform_data();
  if (d == nullptr || !d->aiu_supported)
    return 0;
  tavix::base::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    orbend_trace_file(ORBEND_TRACE_CGI, "%s: orben_aiu socket creation failed: %s", fn,
                      std::strerror(errno));
    return 0;
  }
  // Linux addresses carry no length byte: the length goes to sendto, and the
  // path (under the root) must fit sun_path with its terminator.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = tavix::sysroot_path(ORBEND_AIU_CONTROL_PATH);
  if (path.size() >= sizeof addr.sun_path) {
    orbend_trace_file(ORBEND_TRACE_CGI, "%s: Send failed: %s", fn, std::strerror(ENAMETOOLONG));
    return 0;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const size_t size = sizeof ORBEND_AIU_PAYLOAD - 1;
  ssize_t n = tavix::base::retry_eintr([&] {
    return sendto(sock.get(), ORBEND_AIU_PAYLOAD, size, 0, reinterpret_cast<sockaddr *>(&addr),
                  len);
  });
  if (n < 0) {
    orbend_trace_file(ORBEND_TRACE_CGI, "%s: Send failed: %s", fn, std::strerror(errno));
    return 0;
  }
  if (static_cast<size_t>(n) < size) {
    orbend_trace_file(ORBEND_TRACE_CGI, "%s: Failed to send the entire msg", fn);
    return 0;
  }
  orbend_trace_file(ORBEND_TRACE_CGI, "%s: Signalled AIU success", fn);
  return 1;
}

void orbend_aiu_config_cleanup(void) {
  const char *fn = "orbend_aiu_config_cleanup";
  ORBEND_ENTER();
  std::string file = tavix::sysroot_path(kAiuCleanupCfg);
  if (orbend_config_commit_internal(file.c_str()))
    orbend_trace(ORBEND_TRACE_SERVER, "%s: AIU Cleanup successful...", fn);
  ORBEND_EXIT();
}

int orbend_is_aiu_enabled(void) {
  return orbend_init()->aiu_enabled.load();
}

int orbend_read_pid_file(const char *path) {
  if (path == nullptr)
    return -1;
  std::string file = tavix::sysroot_path(path);
  FILE *f = std::fopen(file.c_str(), "re");
  if (f == nullptr)
    return -1;
  char line[kPidLineMax + 1];
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got)
    return -1;
  errno = 0;
  char *end = nullptr;
  long pid = std::strtol(line, &end, 10);
  if (end == line || errno != 0 || pid <= 0 || pid > INT32_MAX)
    return -1;
  // The process table itself, never under the root.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/%ld", pid);
  struct stat st {};
  return stat(proc, &st) == 0 ? static_cast<int>(pid) : -1;
}

void orbend_setup_mount(void) {
  // Run without a shell between: the words are the script, "mount" and the
  // persistent directory, exactly as a command line would split them.
  const orbend_platform_data_t *d = orbend_get_platform_data();
  std::string dir = tavix::sysroot_path(d != nullptr ? d->persistent_dir : "");
  orbend_run_program({kShell, tavix::sysroot_path(kSetupScript), "mount", dir},
                     [](const std::string &) { return true; });
}

void orbend_cut_newline(char *text) {
  if (text != nullptr)
    if (char *nl = std::strchr(text, '\n'))
      *nl = '\0';
}

} // namespace tavix::orben
