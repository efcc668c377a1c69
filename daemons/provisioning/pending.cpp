// Functions of roles that are not built yet, each answering what its callers
// treat as neutral. Each is replaced by its role's file when that role lands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "orbend.h"
#include "sysroot.h"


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
