// Shared internals of the kernel shim (not for module code).
#ifndef TAVIX_PLATFORM_KERNEL_SRC_SHIM_INTERNAL_H
#define TAVIX_PLATFORM_KERNEL_SRC_SHIM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <kern/shim.h>

struct sysctl_oid;

namespace tavix::kernel {

// Host side of the sysctl publishing (host_bridge.cpp): registers a leaf as
// an in-process node of the shared store, removes it, stores its value.
void store_register(struct sysctl_oid *oidp);
void store_unregister(struct sysctl_oid *oidp);
// Runs a request on a leaf as the calling host thread; a FreeBSD error.
int sysctl_leaf_request(struct sysctl_oid *oidp, void *oldp, size_t *oldlenp, const void *newp,
                        size_t newlen);
// Calls fn for every leaf in name order; hidden leaves (CTLFLAG_SKIP, or
// under a hidden node) only when with_hidden is set, as listings skip them.
void sysctl_for_each_leaf(void (*fn)(void *ctx, struct sysctl_oid *oidp), void *ctx,
                          bool with_hidden);
// The same walk as kern_sysctl_walk, hidden leaves included (publishing the
// store, where a hidden name stays reachable by name).
void sysctl_walk_all(kern_sysctl_walk_fn fn, void *ctx);

// Wakes sleepers whose deadline passed (kern_lock.cpp), after ticks moved.
void sleepq_tick();
// Moves ticks on by one and returns the new value. The caller holds the
// callout lock (callouts read ticks under it); the sleep-queue lock is taken
// for the store, as sleepers read ticks under it to set their deadlines.
int clock_tick();
// Brackets one kern_ticks_advance: kernel threads woken by the clock during
// the advance run only after it, so each advance is one step of theirs.
void clock_advance_begin();
void clock_advance_end();
// Kernel threads: whether the calling host thread is one; the count of
// runnable ones changes when one sleeps, wakes or ends (kern_lock.cpp).
bool in_kthread();
void kthread_started();
void kthread_ended();
void mark_kthread(); // the calling host thread is a kernel thread

// The host process's name, for the kernel process record.
void host_comm(char *buf, size_t size);

} // namespace tavix::kernel

#endif
