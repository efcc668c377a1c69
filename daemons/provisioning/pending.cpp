// Functions of roles that are not built yet, each answering what its callers
// treat as neutral. Each is replaced by its role's file when that role lands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "orbend.h"

// The LED blob: nothing to clear yet; success.
int orbend_gencfg_delete_led_blob(void) {
  return 1;
}

// Family sets: no change yet.
void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *) {}
void orbend_led_blob_setup(void) {}

// CGI and management sockets: nothing listens yet.
int orbend_cgi_sock_module_init(void) {
  return 1;
}
void orbend_cgi_sock_module_cleanup(void) {}
int orbend_ui_mgmt_init(void) {
  return 1;
}
