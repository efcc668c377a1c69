/*
 * The internal-network host table "/etc/tnp.hosts" and node names: turns a
 * TNP address (tnp_addr_t) into the display name of its node and a node name
 * into its address, with the cluster, guest-domain, chassis and per-platform
 * rules of the chassis.
 *
 * Table lines: "tnp:<number> <name> [alias...]" (number decimal, octal with
 * a leading 0, or hexadecimal with 0x; "tnp:" in any case), everything from a
 * "#" ignored, lines up to 1024 characters (longer lines are skipped whole).
 * A name may hold a "%" placeholder for a guest-domain number.
 *
 * Not re-entrant: results live in static buffers, and the lookups by name and
 * by address share one host entry (name in tnp_buf, alias texts packed into
 * tnp_hostbuf). The model id, the IPv4-only flag and the system host name are
 * read once per process.
 */
#ifndef TAVIX_LIB_TNPHOSTS_TNP_HOSTS_H
#define TAVIX_LIB_TNPHOSTS_TNP_HOSTS_H

#include <netdb.h>
#include <sys/socket.h>
#include <stdint.h>

#include "tnp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TNP_HOSTS_PATH "/etc/tnp.hosts"
#define TNP_HOST_NAME_LEN 256 /* tnp_buf: a name of 1 to 255 characters */
#define TNP_HOST_BUF_LEN 1024 /* tnp_hostbuf: the alias texts */
#define TNP_HOST_ALIASES 35   /* alias slots, the last one closing the list */
#define TNP_LINE_MAX 1024     /* longest table line */

extern char tnp_buf[TNP_HOST_NAME_LEN];
extern char tnp_hostbuf[TNP_HOST_BUF_LEN];

/* Display name of a node (static, valid until the next call). Never NULL:
 * "*" for address 0 without an entry, "tnp_0x%x" when nothing names it. */
const char *tnp_get_node_name(tnp_addr_t addr);

/* Table lookup by address (len must be 4; else NULL, h_errno -1, errno
 * EINVAL). The static host entry, or NULL with h_errno 1. */
struct hostent *tnp_gethostbyaddr(const void *addr, int len);

/* Table lookup by name (the name, or a main alias among the first three);
 * the static host entry with h_errno 0, or NULL with h_errno 1 (3 for an
 * empty or over-long name). A line whose first token is not a TNP address
 * ends the search. */
struct hostent *tnp_hosts_byname(const char *name);

/* TNP address of a node name, 0 when it cannot be resolved. */
uint32_t tnp_gethostbyname(const char *name);

/* Address of prefix or prefix followed by a decimal number, 0 otherwise. */
uint32_t tnp_prefixed_name_addr(const char *name, const char *prefix);

/* Address of a cluster-qualified name "node<N>.<name>", 0 otherwise. */
uint32_t tnp_cluster_node_addr(const char *name);

/* With buf (at least 256 bytes): writes the display name of the address and
 * returns NULL. Without: the host entry of the lookup by address with the
 * display renamings applied, or NULL. */
struct hostent *tnp_gethostbyaddr_display(const void *addr, int len, char *buf);

/* The system resolver's entry for the address (gethostbyaddr) with the
 * chassis and system-domain display rules applied: in a system domain the
 * name becomes one display line, the display name ("bsys-" before the names
 * of routing-engine nodes) and the aliases separated by blanks, with the
 * first alias slot pointing at the part after the display name. Names
 * replaced here live in this module's buffers; the other alias slots keep
 * pointing at the resolver's texts. NULL when the resolver has no entry. */
struct hostent *gethostbyaddr_display(const void *addr, socklen_t len, int family);

/* Forgets the per-process caches (tests change the platform between cases). */
void tnp_hosts_reset_caches(void);

#ifdef __cplusplus
}
#endif

#endif
