/*
 * Remote command on a routing table: the remote-shell client (classic and
 * framed requests), reserved ports on a routing table, the server-side reader
 * of framed requests and the trust check of remote users.
 */
#ifndef TAVIX_PELSA_RCMD_RT_H
#define TAVIX_PELSA_RCMD_RT_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the remote shell on *ahost (rport in network order) and sends
 * the request; framed first on AF_TNP or table 1. Returns the connected
 * descriptor (and the second channel in *fd2p when fd2p is given), or -1. */
int rcmd_rt(char **ahost, int rport, const char *locuser, const char *remuser, const char *cmd,
            int *fd2p, int af, int rt);
/* One attempt in one form: descriptor, -1 on failure, -2 when the server
 * refused a framed request. */
int rcmd_proto(char **ahost, int rport, const char *locuser, const char *remuser, const char *cmd,
               int *fd2p, int af, int rt, int framed);
/* A socket bound to a reserved port of the family on the table; *alport
 * receives the port (host order). -1 with errno on failure. */
int rresvport_rt(int *alport, int af, int rt);
int rresvport_sock(int *alport, struct sockaddr *local, int rt);
/* Writes a request, classic or framed; bytes written or -1. */
int rcmd_send(int fd, const char *locuser, const char *remuser, const char *cmd, int port,
              int framed);
/* Server side: the value of field type t ('P', 'U', 'R', 'C', 'L', ...) of the
 * request on fd into buf; its length, 0 when there is none, -1 on failure. */
int rcmd_read(int fd, int t, char *buf, size_t size);
/* 0 when the peer's remote user may log in as the local user, else -1. */
int tavix_iruserok_sa(const void *raddr, int rlen, int superuser, const char *ruser,
                      const char *luser);
int iruserok_cmp(const char *ruser, const char *luser);

#ifdef __cplusplus
}
#endif

#endif
