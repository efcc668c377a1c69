/*
 * Stand-in for the kernel's loadable system-call modules as libpelsa reaches
 * them: modfind(2), modstat(2) and syscall(2) on the vendor call gate.
 *
 * The gate's state lives in the shared sysctl store, so tests and the demo set
 * it for every process at once:
 *   "kern.modgate.<module with '/' as '.'>"  int: the module's system-call
 *                                            number; absent = module not loaded
 *   "kern.fips_level"                        int: the kernel's FIPS level;
 *                                            absent = the level query fails
 *   "kern.modgate.fips_error"                opaque: the last fatal report, a
 *                                            u32 code, u32 length, then the text
 *   "kern.modgate.cpuset.next"               int: the last cpuset id handed out
 * Not modelled: the module's other operations, cpuset membership.
 */
#ifndef TAVIX_PLATFORM_MODGATE_H
#define TAVIX_PLATFORM_MODGATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The part of FreeBSD's module status record the callers read. */
struct module_stat {
  int version;   /* set by the caller to sizeof-based version (48) */
  char name[32]; /* module name */
  int refs;      /* references */
  int id;        /* module id */
  union {
    int intval; /* system-call modules: the system-call number */
    unsigned long ulongval;
  } data;
};

/* Returns the id (>= 1) of the loaded module of that name, or -1 with errno
 * ENOENT. */
int modfind(const char *modname);

/* Fills *stat for a module id from modfind; 0, or -1 with errno (ENOENT for
 * an unknown id, EINVAL for a NULL record or a version other than 48). */
int modstat(int modid, struct module_stat *stat);

/* The gate's system call: runs the vendor operation for the system-call number
 * a module reported. Returns the operation's result, or -1 with errno ENOSYS
 * for a number no loaded module owns. */
int modgate_syscall(int number, int op, void *arg);

#ifdef __cplusplus
}
#endif

#endif
