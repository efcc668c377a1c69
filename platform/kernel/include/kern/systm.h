/*
 * Kernel services every module uses: console printf and the kernel log
 * (both captured so tests can read them), panic (routed to a test hook),
 * boot flags, the clock (ticks, hz, stathz, uptime), DELAY, the boot-loader
 * environment and tunables, the current thread and its credentials.
 *
 * printf and log are macros for kern_printf and kern_log: module code
 * writes printf(...) and log(LOG_ERR, ...) as it would in the kernel.
 */
#ifndef TAVIX_KERN_SYSTM_H
#define TAVIX_KERN_SYSTM_H

#include <kern/errno.h>
#include <kern/types.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Console output: appended to the console capture (kern_console_text). */
int kern_printf(const char *fmt, ...) __printflike(1, 2);
int kern_vprintf(const char *fmt, va_list ap) __printflike(1, 0);
/* Kernel log at a syslog level: appended to the log capture as "<level>text". */
void kern_log(int level, const char *fmt, ...) __printflike(2, 3);
/* Stops the kernel: runs the panic hook (kern_set_panic_hook), which may
 * leave by longjmp; without one, prints "panic: <text>" and aborts. */
void panic(const char *fmt, ...) __dead2 __printflike(1, 2);

#define printf kern_printf
#define log kern_log

#ifndef LOG_EMERG
#define LOG_EMERG 0
#define LOG_ALERT 1
#define LOG_CRIT 2
#define LOG_ERR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7
#endif

size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);

/* Find last set bit, 1-based; 0 for 0. */
static inline int flsll(long long mask) {
  return mask == 0 ? 0 : 64 - __builtin_clzll((unsigned long long)mask);
}
static inline int fls(int mask) {
  return mask == 0 ? 0 : 32 - __builtin_clz((unsigned int)mask);
}

/* Boot flags. */
extern int bootverbose;
extern int boothowto;
#define RB_AUTOBOOT 0
#define RB_ASKNAME 0x001
#define RB_SINGLE 0x002
#define RB_NOSYNC 0x004
#define RB_HALT 0x008
#define RB_VERBOSE 0x800
/* Reboot or halt; the shim sets rebooting (qkern/qnet.h) as the kernel
 * does, records the request ("kern_reboot(howto)") and returns, so a test
 * can look at both. */
void kern_reboot(int howto);

/* The clock. ticks advances only when a test (or the boot program) says so
 * (kern_ticks_advance), which also runs the callouts that fall due. */
extern volatile int ticks;
extern int hz;     /* 1000 */
extern int stathz; /* 128 */
extern volatile time_t time_uptime;
extern volatile time_t time_second;
/* Busy-wait of usec microseconds: accounted, not slept. */
void DELAY(int usec);

/* The boot-loader (kernel) environment. kern_getenv returns a copy that the
 * caller gives back with freeenv, or NULL when the name is not set. */
char *kern_getenv(const char *name);
void freeenv(char *env);
int testenv(const char *name);
/* Number parsers accept the kernel's forms (0x.., 0.., decimal, with an
 * optional k/m/g suffix). Return 1 when the name is set and parses, else 0. */
int getenv_int(const char *name, int *data);
int getenv_uint(const char *name, unsigned int *data);
int getenv_long(const char *name, long *data);
int getenv_ulong(const char *name, unsigned long *data);
int getenv_quad(const char *name, int64_t *data);
/* Copies at most size - 1 bytes and terminates; 1 when set, else 0. */
int getenv_string(const char *name, char *data, int size);
int kern_setenv(const char *name, const char *value);
int kern_unsetenv(const char *name);

#define TUNABLE_INT_FETCH(path, var) getenv_int((path), (var))
#define TUNABLE_UINT_FETCH(path, var) getenv_uint((path), (var))
#define TUNABLE_LONG_FETCH(path, var) getenv_long((path), (var))
#define TUNABLE_ULONG_FETCH(path, var) getenv_ulong((path), (var))
#define TUNABLE_STR_FETCH(path, var, size) getenv_string((path), (var), (size))

/* Processes, threads and credentials. A user-space process is one kernel
 * process; its p_comm is the host process's name, so a handler that checks
 * who writes (the chassis daemon, "brakd...") sees the real writer. */
struct ucred {
  uid_t cr_uid;
  uid_t cr_ruid;
};
struct proc {
  pid_t p_pid;
  char p_comm[20];
  struct ucred *p_ucred;
};
struct thread {
  struct proc *td_proc;
  struct ucred *td_ucred;
  int td_retval[2];
  void *td_fdroot; /* root vnode of the thread's file table, NULL when none */
  char td_name[20];
};
struct thread *kern_curthread(void);
#define curthread (kern_curthread())
#define curproc (curthread->td_proc)

#define PRIV_SYSCTL_WRITE 210
#define PRIV_DRIVER 14
/* 0 when the thread's effective user is root, else EPERM. */
int priv_check(struct thread *td, int priv);

#ifdef __cplusplus
}
#endif

#endif
