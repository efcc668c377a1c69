/*
 * Socket options that only the FreeBSD platform has, in front of Linux's
 * setsockopt/getsockopt. Route every option call through net_setsockopt /
 * net_getsockopt and close sockets with net_close.
 *
 * Handled here: the routing table of a socket, IP level option 109
 * (TAVIX_IP_RTBL_INDEX) on AF_INET sockets and IPv6 level option 67
 * (TAVIX_IPV6_RTBL_INDEX) on AF_INET6 sockets, an int >= 0. Linux has no
 * routing-table option (and 67 means another thing at its IPv6 level), so the
 * value is recorded per descriptor and answered on reads; these numbers never
 * reach a Linux call. A socket never set reads table 0, the default table.
 * The internal-IPsec option (SOL_SOCKET, TAVIX_SO_INTERNAL_IPSEC, a 64-byte
 * security-association request) is recorded the same way on AF_INET and
 * AF_INET6 sockets; a read returns the last request, or fails with ENOENT
 * when none was attached. Every other option goes to the real call unchanged.
 *
 * A record belongs to the socket, not to the descriptor number: it is keyed
 * by the socket's inode, so every descriptor of one socket (dup, dup2) reads
 * one table, and a number reused by a new socket does not inherit the old
 * table even when it was closed without net_close. net_close forgets the
 * socket's table, also for other descriptors of the same socket that stay
 * open. Not modelled: routing by table (traffic uses Linux's routes), and
 * tables surviving exec or descriptor passing (the receiver reads table 0).
 */
#ifndef TAVIX_PLATFORM_NET_SOCKOPT_H
#define TAVIX_PLATFORM_NET_SOCKOPT_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* setsockopt(2). For the routing-table options: -1 with errno ENOTSOCK (not a
 * socket), ENOPROTOOPT (wrong address family), EINVAL (optlen below
 * sizeof(int) or a negative table); otherwise 0 and the table recorded. */
int net_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);

/* getsockopt(2). For the routing-table options: the recorded table (0 when
 * none) as an int, *optlen set to sizeof(int); errors as net_setsockopt. */
int net_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);

/* connect(2) and bind(2) for sockets on a routing table. The chassis's
 * internal network does not exist on this platform: on an internal routing
 * table (1, 2, 36735 to 36737) an IPv4 address a.b.c.d outside 127/8 is
 * mapped to the loopback address 127.b.c.d, so internal peers are served by
 * listeners on loopback and nothing is ever sent to an internal address.
 * Other sockets and tables pass unchanged. */
int net_connect(int fd, const struct sockaddr *sa, socklen_t len);
int net_bind(int fd, const struct sockaddr *sa, socklen_t len);

/* Forgets the descriptor's options, then close(2). */
int net_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
