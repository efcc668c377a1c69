// Kernel-side helpers of the shim tests: code written as module code (kernel
// headers, FreeBSD error numbers) that the host-side test drives.
#ifndef TAVIX_PLATFORM_KERNEL_TESTS_SHIM_SIDE_H
#define TAVIX_PLATFORM_KERNEL_TESTS_SHIM_SIDE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *side_alloc(size_t size, int nowait, int zero);
void side_free(void *p);
extern struct malloc_type side_type[1];
long side_failures(void);

extern char side_trace[256];

// Callouts: arm callout index i (0..3) after t ticks; stop it.
int side_callout_arm(int i, int t);
int side_callout_stop(int i);
void *side_timeout(int t);
void side_untimeout(void *handle);

// Sleeps on a channel with a time-out in ticks; wakes it.
int side_sleep(int timo);
void side_wakeup(void);
int side_sleepers_ready(void);
// Returns once every sleeper counted by side_sleepers_ready is on the sleep
// queue (msleep drops the interlock only then).
void side_sleepers_queued(void);

// Event handlers on the list "side_event".
void side_eh_register(int self_removing);
void side_eh_invoke(int v);

// Requests a reboot without sync: rebooting before it * 10 + after it.
int side_reboot(void);

// Sysctls under debug.shimtest; removed by side_sysctl_fini.
void side_sysctl_init(void);
void side_sysctl_fini(void);

// A kernel thread that steps every 10 ticks, three times.
int side_kthread_start(void);
int side_kthread_steps(void);
const char *side_kthread_name(void);

// Bit vectors.
int side_bv(unsigned int bit, int fail);

#ifdef __cplusplus
}
#endif

#endif
