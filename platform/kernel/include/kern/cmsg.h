/*
 * Control messages of sockets (struct cmsghdr and its macros) in FreeBSD's
 * shape: a 32-bit length, level and type, the data after the header aligned
 * to the machine word.
 *
 * Leaves out: the socket calls themselves and CMSG_FIRSTHDR/CMSG_NXTHDR.
 */
#ifndef TAVIX_KERN_CMSG_H
#define TAVIX_KERN_CMSG_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TAVIX_KERN_CMSGHDR_DEFINED
#define TAVIX_KERN_CMSGHDR_DEFINED
struct cmsghdr {
  uint32_t cmsg_len; /* header and data, bytes */
  int cmsg_level;
  int cmsg_type;
};
#endif

#define KCMSG_ALIGN(n) (((n) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define KCMSG_DATA(c) ((unsigned char *)(c) + KCMSG_ALIGN(sizeof(struct cmsghdr)))
#define KCMSG_LEN(l) (KCMSG_ALIGN(sizeof(struct cmsghdr)) + (l))

#ifdef __cplusplus
}
#endif

#endif
