/*
 * Client side of management sockets and small socket-address helpers:
 * connecting to a daemon's socket by name, connecting to an endpoint given as
 * text (a local path, or a TCP host on a chosen routing table, with an
 * optional time limit), starting the management daemon on a socket pair, and
 * turning socket addresses into text.
 *
 * Endpoint text (prefixes compared without regard to case):
 *   "tnp:..."                    refused (EPROTONOSUPPORT)
 *   "local:PATH", "unix:PATH"    a local stream socket; certainly local
 *   "/PATH", ".PATH"             a local stream socket; certainly local
 *   "host://ADDR", "inet://ADDR" a TCP address; certainly TCP
 *   anything else                tried as a local path, then as a TCP address
 * TCP address: [TABLE ";"] HOST [":" PORT]; HOST a dotted IPv4 address or a
 * name, PORT a service name or a number (default 38), TABLE the routing table
 * (decimal; anything else leaves the socket's table unset).
 *
 * The static result buffers and the C library's static results make these
 * helpers unsafe to call from several threads at once.
 */
#ifndef TAVIX_LIB_MGMT_SOCKET_SOC_CONNECT_H
#define TAVIX_LIB_MGMT_SOCKET_SOC_CONNECT_H

#include "mgmt_sock.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOC_NOT_MINE (-999) /* one half of soc_rl_connect: text not of its form */
#define SOC_DEFAULT_PORT 38 /* the management daemon's TCP port */

/* Child record of a connection made by mgmt_sock_vosd (its ms_private). */
typedef struct ms_child {
  pid_t mc_pid;
} ms_child_t;

/* Connects to daemon name's management socket. The connection, or NULL with
 * the connect error in errno. */
mgmt_sock_t *mgmt_sock_connect(const char *name);

/* Connects to an endpoint. With a time limit (NULL: none) the connect is
 * non-blocking and gives up with ETIMEDOUT when the limit passes; a refused
 * or failed connect is -1 with its error. Returns a connected descriptor
 * owned by the caller (blocking mode restored), or -1 with errno
 * (EPROTONOSUPPORT for "tnp:", EINVAL when the text fits no form,
 * ENAMETOOLONG for a certainly local path longer than a socket path). */
int soc_rl_connect(const char *endpoint, const struct timeval *limit);
/* The two halves: a descriptor, -1, or SOC_NOT_MINE. */
int soc_rl_connect_local(const char *endpoint, const struct timeval *limit);
int soc_rl_connect_inet(const char *endpoint, const struct timeval *limit);
/* soc_rl_connect without a time limit, repeated after a 1 s pause until it
 * succeeds or count attempts failed (count <= 0: never gives up). */
int soc_rl_connect_retry(const char *endpoint, int count);

/* Starts the management daemon (daemon-control entry "vosd") with "-A -E
 * name" (and "-p prefix" under a path prefix) on a socket pair whose other
 * end is the daemon's standard input, output and error. Refused (NULL) for a
 * NULL name, without a control entry, or for a process that is not root
 * while no path prefix is set. Closing the connection waits for the daemon. */
mgmt_sock_t *mgmt_sock_vosd(const char *name);
/* The daemon's pid, or -1 (errno EINVAL for NULL). */
pid_t mgmt_sock_vosd_pid(mgmt_sock_t *msp);
/* Destroy callback of such connections: reaps the daemon, frees the record. */
void mgmt_sock_wait_child(mgmt_sock_t *msp);

/* Addresses as text. AF_UNIX: the path inside the address (NULL when empty);
 * AF_INET: the dotted address (soc_satoasciif: "addr:port"); AF_PACKET (the
 * link-level family here): "ifname:xx.xx.xx.xx.xx.xx"; other families: NULL
 * with errno EPROTONOSUPPORT. Results live in static buffers (or in the
 * address) until the next call. */
const char *soc_satoascii(const struct sockaddr *sa);
const char *soc_satoasciif(const struct sockaddr *sa);
/* As soc_satoascii, but an AF_INET address is turned into a host name on
 * routing table rt with gethostbyaddr_rt (bound by name at run time); when
 * that is absent or fails, an event is logged and the dotted address is
 * returned. soc_satoname uses table 0; soc_satonamef gives "name+port". */
const char *soc_satoname_rt(const struct sockaddr *sa, int rt);
const char *soc_satoname(const struct sockaddr *sa);
const char *soc_satonamef(const struct sockaddr *sa);
/* The peer's name on the socket's routing table, or NULL. */
const char *soc_remotename(int fd);

/* 1 when the peer is local (AF_UNIX, no address, or getpeername fails). */
int soc_islocal(int fd);
/* 1 when the peer's family is the internal network's (41). */
int soc_istnp(int fd);
/* 1 for a SOCK_SEQPACKET socket. */
int soc_is_seqpacket(int fd);

#ifdef __cplusplus
}
#endif

#endif
