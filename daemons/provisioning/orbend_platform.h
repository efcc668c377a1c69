// orben's platform hooks: the shared platform helpers, the four family hook
// sets, the LED state blob and the auto-image-upgrade signalling
// (platform*.cpp, led.cpp, aiu.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_PLATFORM_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_PLATFORM_H

#include <stddef.h>
#include "orbend.h"

namespace tavix::orben {

// ---- platform ------------------------------------------------------------------
void orbend_platform_data_alloc(void);
orbend_platform_data_t *orbend_get_platform_data(void);
// Makes the persistent directory (0700) when missing and checks that only
// the daemon's user can write it. 0, or -1 with a message in err.
int orbend_check_persistent_dir(char *err, size_t errlen);
// The software version from the command-line program's "show version" (the
// second word of its last "Tavix:" line) into buf, traced under fn. Fatal
// when the program cannot be run at all.
void orbend_platform_cli_version(const char *fn, char *buf, size_t size);
// The install command of slot 3 into buf: "/usr/sbin/cli -c \"request
// <scope> software rollback\"", or "... software add <image_dir><image>"
// followed by " <options>" when options is not NULL.
void orbend_platform_install_cmd(char *buf, size_t size, const char *scope, const char *image,
                                 int rollback, const char *options);
// 1 when the two version texts are equal, else 0; traced "Version *Match*"
// or "Version *Mismatch*" under fn.
int orbend_platform_versions_match(const char *fn, const char *expected, const char *device);
// Runs a user script (kind 1 a shell script, kind 0 an op script whose
// output is checked for "error"), traced under fn: 0 success, other failure,
// -1 when the op script cannot be run.
int orbend_platform_execute_userscript(const char *fn, const char *path, int kind);
// SARVO: starts the provisioning name server as a recorded child; 1
// started, 0 when it could not be started (the exec error is traced).
int orbend_run_named(void);
// SARVO: 1 when the line card fpc reports "Online", else 0.
int orbend_platform_SARVO_fpc_status(int fpc);

// ---- auto-image-upgrade signalling and small utilities ------------------------
#define ORBEND_AIU_CONTROL_PATH "/var/run/orbend_aiu_control"
// The datagram's payload, sent without its terminating NUL.
#define ORBEND_AIU_PAYLOAD                                                                         \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>    <orben-state>AIU</orben-state>"
// Sends the payload to the auto-image-upgrade service's socket (under the
// root) through a fresh unbound datagram socket. 1 when the whole payload
// went out; 0 when the platform lacks auto image upgrade (nothing sent) or
// the send failed or fell short (traced).
int orbend_restart_aiu(void);
// Commits "/etc/orben/orbend_aiu_cleanup_cfg.xml" through the management
// daemon's unattended commit; a failure only leaves out the success trace.
void orbend_aiu_config_cleanup(void);
// Whether auto image upgrade is configured (the configuration reader's byte).
int orbend_is_aiu_enabled(void);
// The process id in the first line of the pid file at path (a system path,
// resolved under the root) when that process exists; -1 when the file is
// missing or empty, holds no number greater than 0, or the process is gone.
int orbend_read_pid_file(const char *path);
// Runs "/etc/orben/orbend_setup.sh" under "/bin/sh" with "mount" and the
// persistent directory; its result is not looked at.
void orbend_setup_mount(void);
// Ends text at its first newline (no newline: unchanged). NULL is ignored.
void orbend_cut_newline(char *text);

// ---- platform family hook sets -------------------------------------------------
void orbend_platform_tavix_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *hooks);

// ---- LED state blob ------------------------------------------------------------------
// Operations of orbend_gencfg_set_led_blob.
#define ORBEND_GENCFG_ADD 1
#define ORBEND_GENCFG_CHANGE 2
#define ORBEND_GENCFG_DELETE 3
// Opens the routing socket and adds the blob with state "Clear", once per
// process (later calls do nothing). No socket: an event and exit status 1.
void orbend_gencfg_init(void);
// Tests only: closes the routing socket so that the next
// orbend_gencfg_init opens it afresh (in the test's own root).
void orbend_gencfg_reset_for_test(void);
// Encodes state and sends the request of op (other values send nothing). 1
// on success or when nothing was sent, 0 when the library reported an error.
int orbend_gencfg_set_led_blob(int state, int op);
// The LED hook of families with LEDs: the change request.
int orbend_gencfg_change_led_state(int state);
// The blob with state "Clear", deleted; its result.
int orbend_gencfg_delete_led_blob(void);
// The routing-socket library's error report: logged by level; level 4 ends
// the process with status 1.
void orbend_rtsock_error(void *arg1, void *arg2, int level, const char *text);

} // namespace tavix::orben

#endif
