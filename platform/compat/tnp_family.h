/*
 * The internal chassis network's address family (TNP), defined once for every
 * layer that names it: kernel modules, platform stand-ins, libraries and
 * programs. Plain C with no includes, so freestanding kernel code and public C
 * headers can include it. The number is the FreeBSD ABI's; it is never passed
 * to a Linux system call (Linux gives 41 to another family), the stand-ins
 * refuse or record it.
 *
 * The exported spellings (AF_TNP, RE_AF_TNP, AF_TNP_FAMILY) are aliases of
 * TAVIX_AF_TNP, defined beside the interface that exports each.
 */
#ifndef TAVIX_PLATFORM_COMPAT_TNP_FAMILY_H
#define TAVIX_PLATFORM_COMPAT_TNP_FAMILY_H

#define TAVIX_AF_TNP 41

/* The family's FreeBSD name, as the platform identity and the internal host
 * tables export it. */
#ifndef AF_TNP
#define AF_TNP TAVIX_AF_TNP
#endif

#endif
