/*
 * Resolver and remote-shell helpers of the BSD C library and system utility
 * library that glibc lacks or shapes differently: trimdomain, a reserved-port
 * bind for IPv4 and IPv6, and the hosts.equiv / .rhosts check.
 */
#ifndef TAVIX_PLATFORM_NET_RESOLV_H
#define TAVIX_PLATFORM_NET_RESOLV_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Removes this host's own domain (the part of gethostname after its first
 * '.') from the end of fullhost, looking at most hostsize characters;
 * compared without regard to case. */
void trimdomain(char *fullhost, int hostsize);

/* Binds sd to a free reserved port (600 to 1023, then 512 to 599) of the
 * family of sa (AF_INET or AF_INET6); the chosen port is written into sa.
 * 0, or -1 with errno (EPFNOSUPPORT for another family, EADDRINUSE when every
 * port is taken, EACCES without the privilege). */
int bindresvport_sa(int sd, struct sockaddr *sa);

/* Non-zero makes ruserok_check_rhosts read the user's .rhosts (the default). */
extern int __check_rhosts_file;
/* Error text of the last .rhosts refusal, or NULL. */
extern const char *__rcmd_errstr;

/* Whether remote user ruser on host rhost (its canonical name and address
 * text) may log in as luser without a password: "/etc/hosts.equiv" (under the
 * system root) unless superuser, then luser's "~/.rhosts" read with luser's
 * effective uid. 0 allowed, -1 not. The .rhosts file must be a regular file
 * owned by luser or root and writable by nobody else. A host entry names the
 * peer when it is raddr or a name whose forward lookup gives raddr; rhost, a
 * reverse lookup the peer's side controls, decides nothing. */
int ruserok_files(const char *rhost, const char *raddr, int superuser, const char *ruser,
                  const char *luser);

#ifdef __cplusplus
}
#endif

#endif
