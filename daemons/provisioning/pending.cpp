// Functions of roles that are not built yet, each answering what its callers
// treat as neutral. Each is replaced by its role's file when that role lands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "orbend.h"

// Family sets: no change yet.
void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *) {}

// Auto image upgrade: the flag as configured; no service is signalled and
// nothing is cleaned up yet.
int orbend_is_aiu_enabled(void) {
  return orbend_init()->aiu_enabled.load();
}
int orbend_restart_aiu(void) {
  return 0;
}
void orbend_aiu_config_cleanup(void) {}

// The DHCP daemon's pid: none known.
int orbend_read_pid_file(void) {
  return -1;
}
