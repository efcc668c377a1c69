// The daemon-control table, driven from one constant array.
#include "daemon_control.h"

#include "pidfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Lookups scan this array in order with strcmp, so a name must match exactly and a repeated name
// would only ever find its first entry.
constexpr daemon_control_entry_t kDaemons[] = {
    {"vosd", "/usr/sbin/vosd", "/var/run/vosd.pid"},
    {"portiqd", "/usr/sbin/portiqd", "/var/run/portiqd.pid"},
    {"orben", "/usr/sbin/orben", "/var/run/orben.pid"},
    {"lurind", "/usr/sbin/lurind", "/var/run/lurind.pid"},
    {"qdhcpd", "/usr/sbin/qdhcpd", "/var/run/qdhcpd.pid"},
    {"httpd", "/usr/sbin/httpd", "/var/run/httpd.pid"},
};
} // namespace

extern "C" const daemon_control_entry_t *daemon_control_lookup(const char *name) {
  if (name != nullptr)
    for (const auto &d : kDaemons)
      if (std::strcmp(d.dc_name, name) == 0)
        return &d;
  errno = ENOENT;
  return nullptr;
}

// On failure errno is ENOENT from the lookup, or whatever pid_get_process set.
extern "C" pid_t daemon_control_pid(const char *name) {
  const daemon_control_entry_t *d = daemon_control_lookup(name);
  return d == nullptr ? -1 : pid_get_process(d->dc_pidfile);
}

extern "C" int daemon_control_running_program(const char *name, char *buf, size_t size) {
  if (buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = daemon_control_pid(name);
  if (pid < 0)
    return -1;
  int n = std::snprintf(buf, size, "/proc/%d/exe", static_cast<int>(pid));
  // snprintf returns the length it needed. For pid 12345, "/proc/12345/exe" has 15 characters and
  // needs size 16, so any smaller size, 0 included, gives ENAMETOOLONG.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}
