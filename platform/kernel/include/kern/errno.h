/*
 * FreeBSD's kernel error numbers. Module code returns these; a few differ
 * from Linux's (EAGAIN 35, EOPNOTSUPP 45, ETIMEDOUT 60), so Linux's errno
 * header must never meet this one in a translation unit.
 */
#ifndef TAVIX_KERN_ERRNO_H
#define TAVIX_KERN_ERRNO_H

#if defined(_ERRNO_H) || defined(_ASM_GENERIC_ERRNO_BASE_H)
#error "kernel code must not include the host's errno.h"
#endif

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENOTTY 25
#define ENOSPC 28
#define EPIPE 32
#define ERANGE 34
#define EAGAIN 35
#define EWOULDBLOCK EAGAIN
#define EINPROGRESS 36
#define EALREADY 37
#define EMSGSIZE 40
#define EPROTOTYPE 41
#define ENOPROTOOPT 42
#define EPROTONOSUPPORT 43
#define EOPNOTSUPP 45
#define ENOTSUP EOPNOTSUPP
#define EAFNOSUPPORT 47
#define EADDRINUSE 48
#define EADDRNOTAVAIL 49
#define ENETDOWN 50
#define ENETUNREACH 51
#define ENOBUFS 55
#define EISCONN 56
#define ENOTCONN 57
#define ETIMEDOUT 60
#define ECONNREFUSED 61
#define ENAMETOOLONG 63
#define EHOSTUNREACH 65
#define ENOTEMPTY 66
#define EDQUOT 69
#define ENOSYS 78
#define EFTYPE 79
#define ENOATTR 87
#define EDOOFUS 88

/* Kernel-internal pseudo errors. */
#define ERESTART (-1)
#define EJUSTRETURN (-2)

#endif
