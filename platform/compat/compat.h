/*
 * Portability layer: the string, formatting and bit-map helpers the system's code
 * calls that glibc does not provide, and FreeBSD-only constants.
 * Stand-in for the BSD C library and the in-house string library; it does not
 * model locale handling or wide characters.
 */
#ifndef TAVIX_PLATFORM_COMPAT_COMPAT_H
#define TAVIX_PLATFORM_COMPAT_COMPAT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies src into dst of the given size, always terminating when size > 0.
 * Returns strlen(src); a result >= size means the copy was cut. */
size_t strlcpy(char *dst, const char *src, size_t size);

/* Appends src to the string in dst of the given size, always terminating.
 * Returns the length the whole string would have had; >= size means cut. */
size_t strlcat(char *dst, const char *src, size_t size);

/* Bounded formatting that returns the number of characters actually written
 * (never more than size - 1), unlike snprintf's would-be length.
 * A size of 0 writes nothing and returns 0; an encoding error returns 0 with
 * the buffer emptied. */
int snprintf_safe(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int vsnprintf_safe(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Removes trailing white space (isspace) from s in place; returns s. NULL-safe. */
char *strip_trail(char *s);

/* Copies src into dst (size bytes, always terminated when size > 0), turning
 * backslash escapes into the characters they stand for: \n \t \r \\ \" \' and
 * \ooo octal; a backslash before any other character yields that character.
 * Returns the length written, or -1 when the result was cut. */
int strunescape(char *dst, const char *src, size_t size);

/* Resource-usage hook: records the process's resource usage (getrusage)
 * under a tag and a formatted note, in a ring of the last 16 snapshots.
 * ru_snapshot_count gives how many were taken in the process; ru_snapshot_tag
 * copies the tag of the latest into buf (empty when none). */
void ru_snapshot(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
unsigned long ru_snapshot_count(void);
void ru_snapshot_tag(char *buf, size_t size);

/* Drops the C library's cached time-zone rules, so the next local-time
 * conversion reads TZ and the zone file again (glibc: tzset re-reads both). */
void tzunset(void);

/* Bit maps stored as byte arrays, bit n in byte n / 8 at mask 1 << (n % 8). */
int bitmap_is_set(const void *map, unsigned bit);                /* 1 when set, else 0 */
void bitmap_set(void *map, unsigned bit);                        /* sets one bit */
void bitmap_clear(void *map, unsigned bit);                      /* clears one bit */
void bitmap_merge(void *dst, const void *src, size_t nbytes);    /* dst |= src */
void bitmap_merge_bit(void *dst, const void *src, unsigned bit); /* dst[bit] |= src[bit] */

#ifdef __cplusplus
}
#endif

/*
 * FreeBSD-only constants. Each value is the one the FreeBSD ABI gives; none of
 * them is ever passed to a Linux system call (the stand-ins under platform/net
 * translate or record them), so values that Linux gives another meaning are safe
 * here as plain numbers.
 */
#include "tnp_family.h"                /* TAVIX_AF_TNP: internal chassis network family */
#define TAVIX_IP_RTBL_INDEX 109        /* IP-level option: routing table of a socket */
#define TAVIX_SO_INTERNAL_IPSEC 0x1021 /* socket-level option: internal-network IPsec */
#define TAVIX_IPV6_RTBL_INDEX 67       /* IPv6-level option: routing table of a socket */
#define TAVIX_AF_EIO 79                /* EIO socket family of the management bridge */
#define TAVIX_MAXHOSTNAMELEN 256       /* FreeBSD's MAXHOSTNAMELEN */

#endif
