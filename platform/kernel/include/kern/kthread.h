/*
 * Kernel processes and threads (kproc(9), kthread(9)) as host threads that
 * a test can step: a kernel thread runs until it sleeps (msleep, tsleep,
 * pause) or exits; kern_ticks_advance() wakes the sleepers whose time-out
 * passed, and kern_kthreads_settle() waits until every kernel thread is
 * asleep or gone again, so one advance is one deterministic step.
 */
#ifndef TAVIX_KERN_KTHREAD_H
#define TAVIX_KERN_KTHREAD_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start func(arg) in a new kernel process / thread named by fmt. The
 * process or thread record is stored through newpp / newtdp when given.
 * Return 0, or an error number when no thread can be started. */
int kproc_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                 const char *fmt, ...) __attribute__((format(__printf__, 6, 7)));
int kthread_add(void (*func)(void *), void *arg, struct proc *p, struct thread **newtdp, int flags,
                int pages, const char *fmt, ...) __attribute__((format(__printf__, 7, 8)));
/* End the calling kernel thread / process. */
void kthread_exit(void) __attribute__((noreturn));
void kproc_exit(int ecode) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
