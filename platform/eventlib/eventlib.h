/*
 * Event library with the eventlib interface the daemons use: descriptor
 * watches, one-shot and periodic timers, listening sockets with an accept
 * callback, and the dispatch loop. Built on poll(2).
 *
 * Signals: reg_sig installs a handler for a signal that does not run in signal
 * context; the signal is noted and a byte written to a process-wide self-pipe,
 * and evMainLoopSyncSighdl runs the handler from the loop, between callbacks.
 * Several deliveries of one signal before the loop sees them run it once.
 *
 * Provides one thread per context; a context is never shared between threads.
 * Does not model: evDo/evGetNext stepping, streams, waits, per-watch
 * priorities, or more than one loop dispatching reg_sig handlers at a time.
 */
#ifndef TAVIX_PLATFORM_EVENTLIB_H
#define TAVIX_PLATFORM_EVENTLIB_H

#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handles; a zero-filled handle (opaque NULL) names nothing. */
typedef struct {
  void *opaque;
} evContext;
typedef struct {
  void *opaque;
} evFileID;
typedef struct {
  void *opaque;
} evTimerID;
typedef struct {
  void *opaque;
} evConnID;

/* Event mask bits of descriptor watches. */
#define EV_READ 1
#define EV_WRITE 2
#define EV_EXCEPT 4

/* Callback of a descriptor watch: context, user pointer, descriptor, the
 * events that are ready (EV_READ also for hang-up and error, so a reader sees
 * end of input). */
typedef void (*evFileFunc)(evContext ctx, void *uap, int fd, int eventmask);
/* Callback of a timer: context, user pointer, due time, interval. */
typedef void (*evTimerFunc)(evContext ctx, void *uap, struct timespec due, struct timespec inter);
/* Callback of a listener: context, user pointer, accepted descriptor (-1 with
 * errno when accept failed), local address and length, peer address and
 * length. The callback owns the descriptor. */
typedef void (*evConnFunc)(evContext ctx, void *uap, int fd, const void *la, int lalen,
                           const void *ra, int ralen);

/* Creates a context. Returns 0, or -1 with errno (EINVAL for NULL, ENOMEM). */
int evCreate(evContext *ctx);
/* Destroys a context and every watch, timer and listener in it (listening
 * sockets are not closed). Returns 0, or -1 with errno EINVAL. Not from inside
 * the context's own loop. */
int evDestroy(evContext ctx);
/* Turns debug output on (level > 0) to the stream (NULL: stderr); the loop
 * then prints one line per dispatched event. */
void evSetDebug(evContext ctx, int level, FILE *output);

/* Watches a descriptor for the events in mask (EV_READ|EV_WRITE|EV_EXCEPT).
 * Several watches on one descriptor are allowed. id may be NULL. Returns 0, or
 * -1 with errno EINVAL (bad context, descriptor, mask or callback). */
int evSelectFD(evContext ctx, int fd, int mask, evFileFunc func, void *uap, evFileID *id);
/* Removes a watch; safe from inside any callback. Returns 0, or -1 with errno
 * ENOENT when the watch does not exist. */
int evDeselectFD(evContext ctx, evFileID id);

/* Sets a timer due at the absolute CLOCK_MONOTONIC time due (a zero due means
 * now); inter non-zero repeats it every inter. Timers due at the same time
 * fire in the order they were set. id may be NULL. Returns 0 or -1 (EINVAL). */
int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id);
/* Cancels a timer (a one-shot timer is gone once it fired). Returns 0, or -1
 * with errno ENOENT. */
int evClearTimer(evContext ctx, evTimerID id);

/* Listens on a bound socket (listen(2) with maxconn) and calls func with each
 * accepted connection. When accept fails with EMFILE or ENFILE (func is called
 * with -1 and that errno), the listener is not watched for 100 ms, so the loop
 * does not spin while the process is out of descriptors; the first such
 * failure is logged, and the next accepted connection logs the recovery.
 * Pending connections wait in the backlog meanwhile. id may be NULL. Returns
 * 0, or -1 with errno. */
int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap, evConnID *id);
/* Stops a listener; the listening socket is closed. Returns 0, or -1 ENOENT. */
int evCancelConn(evContext ctx, evConnID id);

/* Time helpers: a timespec from seconds and nanoseconds, the sum of two, and
 * the current CLOCK_MONOTONIC time (the clock of timers). */
struct timespec evConsTime(time_t sec, long nsec);
struct timespec evAddTime(struct timespec a, struct timespec b);
struct timespec evNowTime(void);
/* Compares two times: <0, 0, >0. */
int evCmpTime(struct timespec a, struct timespec b);

/* Runs the dispatch loop until evStop: returns 0 after evStop, -1 with errno
 * when poll fails for another reason than EINTR. reg_sig handlers are not run. */
int evMainLoopSync(evContext ctx);
/* As evMainLoopSync, and runs the handlers registered with reg_sig from the
 * loop when their signals arrive. */
int evMainLoopSyncSighdl(evContext ctx);
/* Makes the context's loop return 0 after the current callback. Safe from any
 * callback (including reg_sig handlers) of that loop. */
void evStop(evContext ctx);

/* Registers handler for signo, to be run from evMainLoopSyncSighdl; NULL
 * restores the default action. SIGKILL, SIGSTOP and numbers out of range fail.
 * Returns 0, or -1 with errno EINVAL (or the sigaction/pipe error). */
int reg_sig(int signo, void (*handler)(int));

#ifdef __cplusplus
}
#endif

#endif
