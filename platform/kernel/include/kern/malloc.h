/*
 * malloc(9): typed kernel allocations with M_NOWAIT / M_WAITOK / M_ZERO.
 * Every type keeps counts (in use, calls, failures) so a test can check that
 * a module frees what it allocates. Failure injection makes M_NOWAIT
 * requests fail (after N more successes, or every request of one type);
 * M_WAITOK requests never fail, as in the kernel. Any thread may free a
 * block another allocated.
 *
 * Like the kernel's per-CPU caches, the shim serves blocks from a cache per
 * thread and counts per thread: a type's fields hold the counts of threads
 * that ended (and failures), and kern_malloc_inuse adds every live thread's
 * share to them.
 *
 * malloc and free are function-like macros for kern_malloc / kern_free, so
 * module code keeps the kernel's three- and two-argument calls.
 */
#ifndef TAVIX_KERN_MALLOC_H
#define TAVIX_KERN_MALLOC_H

#include <kern/types.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct malloc_type {
  const char *ks_shortdesc;
  long ks_inuse;    /* allocations not yet freed (ended threads' share) */
  long ks_memuse;   /* bytes not yet freed (likewise) */
  long ks_calls;    /* successful allocations (likewise) */
  long ks_failures; /* M_NOWAIT requests refused */
};

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZERO 0x0100

#define MALLOC_DEFINE(type, shortdesc, longdesc)                                                   \
  struct malloc_type type[1] = {{(shortdesc), 0, 0, 0, 0}}
#define MALLOC_DECLARE(type) extern struct malloc_type type[1]

MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_KENV);
MALLOC_DECLARE(M_SYSCTLOID);

void *kern_malloc(size_t size, struct malloc_type *type, int flags);
void kern_free(void *addr, struct malloc_type *type);
void *kern_realloc(void *addr, size_t size, struct malloc_type *type, int flags);

#define malloc(size, type, flags) kern_malloc((size), (type), (flags))
#define free(addr, type) kern_free((addr), (type))
#define realloc(addr, size, type, flags) kern_realloc((addr), (size), (type), (flags))

#ifdef __cplusplus
}
#endif

#endif
