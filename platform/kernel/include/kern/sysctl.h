/*
 * The kernel sysctl tree (sysctl(9)): nodes and leaves added at run time
 * with the SYSCTL_ADD_* forms under the static roots (hw, net, machdep,
 * debug, kern), the standard handlers, tunables, and kernel_sysctlbyname.
 *
 * Every leaf is published into the shared sysctl store as it is added: it
 * is registered as an in-process node of platform/sysctl, so sysctlbyname(3)
 * in this process reaches its handler, and kern_sysctl_publish() copies the
 * current values into the store's files for other processes.
 *
 * Writes need CTLFLAG_WR (else EPERM) and, unless the leaf is
 * CTLFLAG_ANYBODY, a root writer (priv_check, else EPERM). The tree is
 * guarded by one shim lock; handlers run without it.
 */
#ifndef TAVIX_KERN_SYSCTL_H
#define TAVIX_KERN_SYSCTL_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLTYPE_INT 2
#define CTLTYPE_STRING 3
#define CTLTYPE_S64 4
#define CTLTYPE_OPAQUE 5
#define CTLTYPE_STRUCT CTLTYPE_OPAQUE
#define CTLTYPE_UINT 6
#define CTLTYPE_LONG 7
#define CTLTYPE_ULONG 8
#define CTLTYPE_U64 9

#define CTLFLAG_RD 0x80000000u
#define CTLFLAG_WR 0x40000000u
#define CTLFLAG_RW (CTLFLAG_RD | CTLFLAG_WR)
#define CTLFLAG_ANYBODY 0x10000000u
#define CTLFLAG_SECURE 0x08000000u
#define CTLFLAG_PRISON 0x04000000u
#define CTLFLAG_DYN 0x02000000u
/* Hidden from listings, still reachable. */
#define CTLFLAG_SKIP 0x01000000u
/* Initial value from the kernel environment. */
#define CTLFLAG_TUN 0x00080000u
#define CTLFLAG_RDTUN (CTLFLAG_RD | CTLFLAG_TUN)
#define CTLFLAG_RWTUN (CTLFLAG_RW | CTLFLAG_TUN)
#define CTLFLAG_MPSAFE 0x00040000u
/* Shim only: the handler decides who may write (by process). Other processes,
 * whose writes the shim cannot route through the handler, see the name
 * read-only in the shared store's files. */
#define CTLFLAG_WRITER_CHECKED 0x00000100u

#define OID_AUTO (-1)

struct sysctl_oid;
struct sysctl_req;

#define SYSCTL_HANDLER_ARGS                                                                        \
  struct sysctl_oid *oidp, void *arg1, intmax_t arg2, struct sysctl_req *req
typedef int (*sysctl_handler_t)(SYSCTL_HANDLER_ARGS);

struct sysctl_oid_list {
  struct sysctl_oid *slh_first;
};

struct sysctl_oid {
  struct sysctl_oid_list *oid_parent;
  struct sysctl_oid *oid_next;         /* sibling in the parent's list */
  struct sysctl_oid_list oid_children; /* nodes only */
  int oid_number;
  unsigned int oid_kind;
  void *oid_arg1;
  intmax_t oid_arg2;
  const char *oid_name;
  sysctl_handler_t oid_handler;
  const char *oid_fmt;
  const char *oid_descr;
  int oid_refcnt;
  int oid_published;  /* registered with the shared store */
  char oid_path[128]; /* full dotted name */
};

/* One request, as the handlers see it. */
struct sysctl_req {
  struct thread *td;
  void *oldptr;  /* NULL: size query */
  size_t oldlen; /* room in oldptr */
  size_t oldidx; /* bytes produced so far (also the size asked for) */
  const void *newptr;
  size_t newlen;
  size_t newidx;
  int flags;
};

/* Copy out to / in from the request; ENOMEM when the old buffer is too small
 * (the size needed is still counted), EINVAL when reading past newlen. */
int sysctl_req_out(struct sysctl_req *req, const void *p, size_t l);
int sysctl_req_in(struct sysctl_req *req, void *p, size_t l);
#define SYSCTL_OUT(r, p, l) sysctl_req_out((r), (p), (l))
#define SYSCTL_IN(r, p, l) sysctl_req_in((r), (p), (l))

int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_64(SYSCTL_HANDLER_ARGS);
/* arg1 the buffer, arg2 its size: reads give the text and its NUL; a write
 * as long as the buffer or longer fails with EINVAL. */
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);

/* A context owns the oids added through it; sysctl_ctx_free removes them. */
struct sysctl_ctx_entry;
struct sysctl_ctx_list {
  struct sysctl_ctx_entry *tqh_first;
};
int sysctl_ctx_init(struct sysctl_ctx_list *clist);
int sysctl_ctx_free(struct sysctl_ctx_list *clist);

/* Adds an oid; a node of an existing name is shared (its count raised).
 * Returns NULL on a clash with a leaf of the same name or without memory. */
struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *clist, struct sysctl_oid_list *parent,
                                  int nbr, const char *name, unsigned int kind, void *arg1,
                                  intmax_t arg2, sysctl_handler_t handler, const char *fmt,
                                  const char *descr);
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse);
struct sysctl_oid *sysctl_find_oid_by_name(const char *name);

extern struct sysctl_oid_list sysctl__children;
extern struct sysctl_oid_list sysctl__hw_children;
extern struct sysctl_oid_list sysctl__net_children;
extern struct sysctl_oid_list sysctl__machdep_children;
extern struct sysctl_oid_list sysctl__debug_children;
extern struct sysctl_oid_list sysctl__kern_children;
#define SYSCTL_STATIC_CHILDREN(oid_name) (&sysctl_##oid_name##_children)
#define SYSCTL_CHILDREN(oid_ptr) (&(oid_ptr)->oid_children)

#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler, descr)                            \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_NODE | (access), NULL, 0, (handler), "N", \
                 (descr))
#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val, descr)                            \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_INT | CTLFLAG_MPSAFE | (access), (ptr),   \
                 (val), sysctl_handle_int, "I", (descr))
#define SYSCTL_ADD_UINT(ctx, parent, nbr, name, access, ptr, val, descr)                           \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_UINT | CTLFLAG_MPSAFE | (access), (ptr),  \
                 (val), sysctl_handle_int, "IU", (descr))
#define SYSCTL_ADD_LONG(ctx, parent, nbr, name, access, ptr, descr)                                \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_LONG | CTLFLAG_MPSAFE | (access), (ptr),  \
                 0, sysctl_handle_long, "L", (descr))
#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len, descr)                         \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_STRING | CTLFLAG_MPSAFE | (access),       \
                 (arg), (len), sysctl_handle_string, "A", (descr))
#define SYSCTL_ADD_OPAQUE(ctx, parent, nbr, name, access, ptr, len, fmt, descr)                    \
  sysctl_add_oid((ctx), (parent), (nbr), (name), CTLTYPE_OPAQUE | CTLFLAG_MPSAFE | (access),       \
                 (ptr), (len), sysctl_handle_opaque, (fmt), (descr))
#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler, fmt, descr)             \
  sysctl_add_oid((ctx), (parent), (nbr), (name), (access), (ptr), (arg), (handler), (fmt), (descr))

/* In-kernel access by name, as the calling thread (td NULL: the kernel,
 * root). *retval receives the bytes produced. Returns 0 or an error. */
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                        const void *newp, size_t newlen, size_t *retval, int flags);

/* A 4-byte integer leaf read in the kernel; 0 when it cannot be read (no
 * such name, or a value of another size). */
static inline int kernel_sysctl_int_or_zero(const char *name) {
  int v = 0;
  size_t len = sizeof(v);
  if (kernel_sysctlbyname(NULL, name, &v, &len, NULL, 0, NULL, 0) != 0 || len != sizeof(v)) {
    return 0;
  }
  return v;
}

#ifdef __cplusplus
}
#endif

#endif
