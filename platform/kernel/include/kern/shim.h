/*
 * Control of the user-space kernel shim, for tests and the boot program.
 * Safe to include beside host headers: it defines no kernel macros (printf,
 * log, malloc, error numbers). Every text returned stays valid until the next
 * call that changes it.
 */
#ifndef TAVIX_KERN_SHIM_H
#define TAVIX_KERN_SHIM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct malloc_type;

/* Runs every registered SYSINIT in stage and order (modules load at their
 * stage). Each one run is appended to the boot trace as
 * "<stage hex>:<order hex> <name>\n". Returns the number run. */
int kern_boot(void);
const char *kern_boot_trace(void);

/* Present modules that others may depend on ("kernel", "netstack", ...). */
void kern_module_provide(const char *name, int version);
/* Sends an event to a loaded (or registered) module; its handler's result,
 * or -1 when no such module. */
int kern_module_event(const char *name, int event);
/* 1 when the module is loaded, 0 when not (load refused or not yet run). */
int kern_module_loaded(const char *name);
/* Withdraws a present module (as if unloaded), so later loads that depend
 * on it are refused. */
void kern_module_withdraw(const char *name);

/* Console (printf) and kernel log captures. Log lines are "<level>text". */
const char *kern_console_text(void);
const char *kern_log_text(void);
void kern_capture_clear(void);
/* Also copies console and log to stderr (the boot program uses it). */
void kern_capture_echo(int on);

/* Panic: the hook runs with the formatted message; if it returns, the shim
 * aborts. kern_panic_message gives the last message ("" when none). */
typedef void (*kern_panic_hook_t)(const char *msg);
void kern_set_panic_hook(kern_panic_hook_t hook);
const char *kern_panic_message(void);

/* malloc(9) failure injection for M_NOWAIT requests: fail after n more
 * successful requests (-1: never), or fail every request of one type (NULL:
 * none). Counters by short description: allocations still in use. */
void kern_malloc_fail_after(long n);
void kern_malloc_fail_type(struct malloc_type *type);
long kern_malloc_inuse(const char *shortdesc);

/* Advances ticks by n, one at a time, running callouts that fall due and
 * waking sleepers whose time-out passed; time_uptime follows (hz ticks a
 * second). */
void kern_ticks_advance(int n);
/* Waits until every kernel thread (kern/kthread.h) is asleep or has ended. */
void kern_kthreads_settle(void);
/* Number of kernel threads started and not yet ended. */
int kern_kthreads_alive(void);

/* Total microseconds DELAY was asked for. */
uint64_t kern_delay_total(void);

/* The kernel identity of the calling host thread (default: the process's
 * name and effective user). */
void kern_set_thread_identity(const char *comm, uid_t uid);

/* Boot-loader environment from a file of "name=value" lines (value may be in
 * double quotes; '#' starts a comment line). Returns the number of values
 * set, or -1 with a message naming the line in err. */
int kern_kenv_load_file(const char *path, char *err, size_t errlen);
int kern_setenv(const char *name, const char *value);
int kern_unsetenv(const char *name);

/* Walks every sysctl leaf in name order, reading each as the kernel does. */
typedef void (*kern_sysctl_walk_fn)(void *ctx, const char *name, unsigned int kind,
                                    const void *value, size_t len, int error);
void kern_sysctl_walk(kern_sysctl_walk_fn fn, void *ctx);
/* Writes the current value of every leaf into the shared sysctl store's
 * files (read-only leaves, and leaves whose handler checks the writer,
 * stored read-only); a leaf that reads as ENOENT or
 * as nothing is removed from the store. Returns the number stored, or -1. */
int kern_sysctl_publish(void);
/* Whether oids added from now on register as in-process nodes (default 1). */
void kern_sysctl_set_register(int on);

/* Fake devices under /dev: names a test says exist. */
void kern_devfs_add(const char *name);
int kern_devfs_exists(const char *name);

/* ---- frames and interfaces (kern/mbuf.h, net/if_var.h) ---- */
struct mbuf;
/* A frame of len bytes as a chain split before each offset in cuts
 * (ascending, each <= len; equal offsets make empty buffers), with leading
 * bytes of free room in front of the first buffer. NULL without memory or
 * for a bad cut. */
struct mbuf *kern_mbuf_build(const void *data, size_t len, const size_t *cuts, size_t ncuts,
                             size_t leading);
/* Copies up to size bytes of the chain into buf; returns the chain length. */
size_t kern_mbuf_read(const struct mbuf *m, void *buf, size_t size);
/* Number of buffers in the chain. */
int kern_mbuf_count(const struct mbuf *m);

/* Adds an interface (MAC of 6 bytes or NULL for zeros); returns its index,
 * or -1 when the name is taken. */
int kern_ifnet_add(const char *name, const uint8_t *mac, int mtu);
/* Frames the interface's default output routine sent (sent = 1) or its
 * default input routine received (sent = 0): the count (-1: no such
 * interface), and frame i copied into buf (its length returned). */
int kern_ifnet_frames(const char *name, int sent);
size_t kern_ifnet_frame(const char *name, int sent, int i, void *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
