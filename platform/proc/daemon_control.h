/*
 * The daemon-control table: one entry per daemon the system starts or
 * signals, with its program path and its pid file. The running instance is
 * the holder of the pid file's lock (see pidfile.h); its program file is
 * /proc/<pid>/exe on Linux. Not modelled: starting, stopping or restarting
 * daemons through the table.
 */
#ifndef TAVIX_PLATFORM_PROC_DAEMON_CONTROL_H
#define TAVIX_PLATFORM_PROC_DAEMON_CONTROL_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct daemon_control_entry {
  const char *dc_name;    /* daemon name, e.g. "vosd" */
  const char *dc_program; /* program path, unprefixed, e.g. "/usr/sbin/vosd" */
  const char *dc_pidfile; /* pid file (system path), e.g. "/var/run/vosd.pid" */
} daemon_control_entry_t;

/* The table entry of a daemon, or NULL (errno ENOENT) when it has none. The
 * entry is static and lives as long as the program. */
const daemon_control_entry_t *daemon_control_lookup(const char *name);

/* The pid of the daemon's running instance, or -1 with errno (ENOENT for a
 * daemon without an entry; otherwise as pid_get_process). */
pid_t daemon_control_pid(const char *name);

/* Writes the path of the running instance's program file ("/proc/<pid>/exe")
 * into buf (size bytes). 0, or -1 with errno as daemon_control_pid, or
 * ENAMETOOLONG. */
int daemon_control_running_program(const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
