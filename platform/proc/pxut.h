/*
 * Process library: children of a daemon known by a 64-bit task id and an
 * owner. A child is started from an argument vector (never through a shell),
 * as the named user when the caller is root, with its standard output (and,
 * on request, its standard error) on a pipe the daemon reads on its event
 * loop through an XML-API session (pox.h). A child started with
 * pxut_start_vosd_xml is the management daemon in XML mode; one started with
 * pxut_start is any command, whose output is read as text.
 *
 * The end callback of an asynchronous read runs when the reply is complete
 * or the output ended (first call), and again once the process has been
 * reaped (pxut_notify_sigchld, second call). The auto-release timer releases
 * a child nobody looked up (pxut_lookup_by_taskid) for its whole period.
 *
 * Every child lives in one process-wide table, touched only from the
 * daemon's event loop thread. A released child is killed (SIGTERM) when it
 * still runs; its pid is then unknown here, so pxut_notify_sigchld answers 1.
 *
 * Does not model: process groups, resource limits, pseudo-terminals,
 * supplementary groups of the user (they are cleared).
 */
#ifndef TAVIX_PLATFORM_PROC_PXUT_H
#define TAVIX_PLATFORM_PROC_PXUT_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "eventlib.h"
#include "pox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The management daemon's program (resolved under the system root). */
#define PXUT_VOSD_PROGRAM "/usr/sbin/vosd"
/* The argument that selects its XML mode. */
#define PXUT_VOSD_XML_ARG "--xml-api"

/* pxut_start flags. */
#define PIDPO_FLAGS_STDERR_AS_STDOUT 0x1

/* pc_state. */
#define PXUT_RUNNING 1
#define PXUT_EXITED 2

typedef struct pxut_child {
  uint64_t pc_taskid;
  char *pc_user;         /* owner (the user it runs as) */
  char *pc_command;      /* the command line, for listings */
  pid_t pc_pid;          /* 0 once reaped */
  pox_session_t *pc_pox; /* the output reader (and the request channel) */
  int pc_state;          /* PXUT_RUNNING or PXUT_EXITED */
  int pc_exit_status;    /* wait status once exited */
  time_t pc_start_time;
  time_t pc_end_time; /* 0 while running */
  void *pc_private;   /* the library's own state */
} pxut_child_t;

/* End callback of an asynchronous read. */
typedef void (*pxut_end_cb_t)(pxut_child_t *child);

/* Starts the management daemon in XML mode as user, under taskid (0: a new
 * id). Stores the child in *child. Returns the task id, or 0 with errno
 * (ENOENT unknown user, EEXIST task id in use, or the pipe / fork / exec
 * error; an exec failure shows as an immediate exit). */
uint64_t pxut_start_vosd_xml(const char *user, pxut_child_t **child, uint64_t taskid);

/* Starts argv[0] (a path, or a name looked up in PATH) with argv, as user
 * (NULL: as the caller). reserved and text_mode: callers pass 1 (output read
 * as text); read_size: bytes per read (callers pass 1000). flags:
 * PIDPO_FLAGS_STDERR_AS_STDOUT merges standard error into the output.
 * Standard input is /dev/null. Returns the task id or 0 as above. */
uint64_t pxut_start(char *const argv[], const char *user, int reserved, int flags, int read_size,
                    int text_mode, pxut_child_t **child, uint64_t taskid);

/* The child of a task id, NULL when none; a lookup marks it referenced. */
pxut_child_t *pxut_lookup_by_taskid(uint64_t taskid);

/* Watches the child's output on ctx; end runs as described above. 0, or -1
 * with errno (ENOENT unknown task, EINVAL). */
int pxut_start_async_pox_read(uint64_t taskid, evContext ctx, pxut_end_cb_t end);

/* Starts the auto-release timer: after seconds (scaled by the time seam)
 * without a lookup, fn (normally pxut_async_timer_auto_release, uap = the
 * child) runs. 0, or -1 with errno. */
int pxut_start_async_timer(uint64_t taskid, int seconds, evContext ctx, evTimerFunc fn);
void pxut_async_timer_auto_release(evContext ctx, void *uap, struct timespec due,
                                   struct timespec inter);

/* Ends the child's XML-API session input (the child sees end of input).
 * 0, or -1 with errno EINVAL. */
int pxut_close(pxut_child_t *child);
/* Sends sig to a running child. 0, or -1 with errno (ESRCH once exited). */
int pxut_signal_child(pxut_child_t *child, int sig);
/* Stops watching, kills a running child, frees the user data (unless
 * detached) and the record. 0, or -1 with errno EINVAL. */
int pxut_release_child(pxut_child_t *child);

/* User data: released with the child through free_fn unless detached. */
void pxut_set_user_data(pxut_child_t *child, void *data, void (*free_fn)(void *));
void *pxut_get_user_data(const pxut_child_t *child);
/* Takes the user data back: the child no longer frees it. */
void *pxut_detach_user_data(pxut_child_t *child);

/* From the SIGCHLD handler: records the exit of pid with its wait status,
 * reads what output is left, and runs the end callbacks. 0 when pid was a
 * child of this library, 1 otherwise. */
int pxut_notify_sigchld(pid_t pid, int status);

/* Releases every child (at exit, and between tests). */
void pxut_release_all(void);

/* Children now known (tests). */
int pxut_child_count(void);

#ifdef __cplusplus
}
#endif

#endif
