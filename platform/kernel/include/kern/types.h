/*
 * Basic kernel types of the user-space kernel shim (FreeBSD 11 names).
 * Module code includes the shim's headers only; they never pull in Linux's
 * errno, so the error numbers module code sees are FreeBSD's (kern/errno.h).
 */
#ifndef TAVIX_KERN_TYPES_H
#define TAVIX_KERN_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

typedef int64_t sbintime_t;

#ifndef nitems
#define nitems(x) (sizeof((x)) / sizeof((x)[0]))
#endif
#ifndef __unused
#define __unused __attribute__((unused))
#endif
#define __printflike(a, b) __attribute__((format(__printf__, a, b)))
#define __dead2 __attribute__((noreturn))

struct thread;
struct proc;
struct ucred;
struct mtx;

#endif
