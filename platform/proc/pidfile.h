/*
 * Pid files guarded by flock(2): the daemon that holds the exclusive lock on
 * its pid file is the running instance, and a second instance fails at once.
 * A pid file whose lock nobody holds is stale, whatever pid it names.
 * Paths are system paths resolved under $TAVIX_ROOT.
 */
#ifndef TAVIX_PLATFORM_PROC_PIDFILE_H
#define TAVIX_PLATFORM_PROC_PIDFILE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens (creating, mode 0644) and locks the pid file without waiting.
 * Returns the descriptor, which the caller keeps open as long as it runs, or
 * -1 with errno: EWOULDBLOCK when another process holds the lock, else the
 * error of the open. The descriptor is not close-on-exec. */
int pid_lock(const char *path);

/* Writes the calling process's pid ("%d\n") into the locked pid file,
 * replacing its content, and syncs it. 0, or -1 with errno. */
int pid_update(int fd);

/* The pid of the process that holds the pid file's lock, read from the file.
 * -1 with errno: the open's error (ENOENT: no file); ESRCH when no process
 * holds the lock or the named process is gone; EINVAL when the file holds no
 * valid pid. */
pid_t pid_get_process(const char *path);

#ifdef __cplusplus
}
#endif

#endif
