/*
 * The sysctl stand-in: FreeBSD's sysctlbyname(3) and sysctl(3) over one store
 * that every process on the machine shares.
 *
 * Names resolve in this order:
 *   1. nodes registered in this process (the kernel shim when it runs a module,
 *      or a test) through sysctl_node_register();
 *   2. the file-backed store under $TAVIX_ROOT/var/run/sysctl/, one file per
 *      name, replaced whole by rename so a reader never sees half a value;
 *   3. a few read-only names answered from the host (kern.boottime,
 *      kern.version, kern.hostname, kern.ostype, kern.osrelease, hw.machine,
 *      hw.ncpu, hw.pagesize, hw.physmem, hw.usermem), so a process sees the
 *      machine it runs on unless the store overrides them.
 *
 * A store file is a 20-byte checked header (magic, version, kind, flags,
 * length, checksum) followed by the value. A file that fails the check makes
 * the read fail with EIO; sysctl_store_last_error() then names the file.
 *
 * MIBs: the well-known FreeBSD names keep their numbers (CTL_KERN.KERN_VERSION
 * is {1, 4}, CTL_HW.HW_USERMEM {6, 6}, ...); every other component gets a
 * stable number derived from its dotted prefix, in 0x1000..0x7fffffff, the same
 * in every process. sysctl() by MIB searches the names the process can see.
 *
 * Integer compatibility: the callers were written for a 32-bit platform where
 * long is 4 bytes. A "long"/"ulong" value read into a buffer of exactly 4
 * bytes is returned as 4 bytes (saturated to the 32-bit range), and a 4-byte
 * write to such a name is widened.
 *
 * FreeBSD semantics: an unknown name fails with ENOENT; an old buffer too small
 * for the value fails with ENOMEM (and *oldlenp is set to the size needed); a
 * write to a read-only name fails with EPERM; string values include their NUL;
 * oldp == NULL asks for the size only. Not modelled: the kernel's MIB walk
 * (sysctl.0.x), access by jail, and per-node locking.
 */
#ifndef TAVIX_PLATFORM_SYSCTL_STORE_H
#define TAVIX_PLATFORM_SYSCTL_STORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value kinds, also the "type" word of fixture lines. */
enum sysctl_kind {
  SYSCTL_KIND_INT = 1,    /* "int": int32 */
  SYSCTL_KIND_UINT = 2,   /* "uint": uint32 */
  SYSCTL_KIND_LONG = 3,   /* "long": int64 on this build */
  SYSCTL_KIND_ULONG = 4,  /* "ulong": uint64 on this build */
  SYSCTL_KIND_S64 = 5,    /* "int64" */
  SYSCTL_KIND_U64 = 6,    /* "uint64" */
  SYSCTL_KIND_STRING = 7, /* "string": text, stored and returned with its NUL */
  SYSCTL_KIND_OPAQUE = 8, /* "opaque": bytes, written in fixtures as hex pairs */
};

/* Flags of a stored or registered name. */
#define SYSCTL_STORE_RDONLY 0x1 /* sysctlbyname with newp fails with EPERM */

/* FreeBSD's top-level and second-level numbers of the names callers read by MIB. */
#define CTL_KERN 1
#define CTL_HW 6
#define KERN_OSTYPE 1
#define KERN_OSRELEASE 2
#define KERN_VERSION 4
#define KERN_HOSTNAME 10
#define KERN_PROC 14
#define KERN_BOOTTIME 21
#define KERN_PROC_PROC 8
#define HW_MACHINE 1
#define HW_NCPU 3
#define HW_PHYSMEM 5
#define HW_USERMEM 6
#define HW_PAGESIZE 7
/* Top-level number of the vendor tree (a setting of this build). The process
 * records live at {CTL_VENDOR, CTL_KERN, KERN_PROC, KERN_PROC_PROC}, by name
 * "vendor.kern.proc.all". */
#define CTL_VENDOR 2048
#define SYSCTL_NAME_MAX 255          /* longest name, in bytes without the NUL */
#define SYSCTL_MIB_MAX 24            /* most components of a name */
#define SYSCTL_VALUE_MAX (16u << 20) /* largest stored value, bytes */

/* FreeBSD's interfaces. Return 0, or -1 with errno. */
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
int sysctl(const int *mib, unsigned int miblen, void *oldp, size_t *oldlenp, const void *newp,
           size_t newlen);
/* Fills mibp (at most *sizep entries) with the MIB of a known name and sets
 * *sizep to its length; ENOENT for an unknown name. */
int sysctlnametomib(const char *name, int *mibp, size_t *sizep);

/* Writes a value into the file-backed store, replacing any earlier value of the
 * name (the write is atomic: temporary file, then rename). Returns 0 or -1 with
 * errno (EINVAL for a bad name or kind). Ignores SYSCTL_STORE_RDONLY of the
 * existing value: this is the administrator's (or the kernel's) write. */
int sysctl_store_set(const char *name, int kind, const void *value, size_t len, int flags);

/* Removes a name from the file-backed store; 0, or -1 with errno ENOENT. */
int sysctl_store_remove(const char *name);

/* Handler of an in-process node. On a read, copy the value into oldp (up to
 * *oldlenp bytes) and set *oldlenp; on a write, newp/newlen carry the new value.
 * Returns 0 or a FreeBSD-style error number (ENOMEM, EPERM, EINVAL, ...). */
typedef int (*sysctl_node_handler_t)(void *arg, void *oldp, size_t *oldlenp, const void *newp,
                                     size_t newlen);

/* Registers an in-process node with its handler. Returns 0 or -1 with errno
 * (EEXIST when the name is already registered in this process). */
int sysctl_node_register(const char *name, int kind, int flags, sysctl_node_handler_t handler,
                         void *arg);
/* Removes an in-process node; 0, or -1 with errno ENOENT. */
int sysctl_node_unregister(const char *name);

/* Loads "name type value" lines (type as in enum sysctl_kind, lower case; an
 * optional fourth word "ro" marks the name read-only; '#' starts a comment) into
 * the file-backed store. Integers in C notation (decimal, 0x hex, 0 octal),
 * range-checked for their type; a string is one word or double-quoted with
 * \" \\ \n \t escapes; an opaque value is hex pairs ("0a0b"). The whole file is checked first: a
 * malformed line gives -1 with a message naming the file and line in err (errlen bytes) and nothing
 * from that file is stored. Otherwise returns the number of names stored. */
int sysctl_fixture_load(const char *path, char *err, size_t errlen);

/* The text of the last store error of this thread (a malformed store file or
 * fixture, naming the file), or "" when none. Valid until the thread's next
 * call into this library. Store errors are also sent to syslog. */
const char *sysctl_store_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
