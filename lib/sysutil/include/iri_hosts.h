/*
 * The internal chassis network: built-in host tables of internal names and
 * addresses, TNP (family 41) addresses and "/etc/tnp.hosts", guest-domain ids,
 * ISO address text, and lookups of names and addresses on routing tables.
 *
 * Internal lookups answer from the tables and never ask the system resolver.
 * Results point into per-process static storage that the next internal lookup
 * overwrites; one thread at a time.
 */
#ifndef TAVIX_PELSA_IRI_HOSTS_H
#define TAVIX_PELSA_IRI_HOSTS_H

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* AF_TNP: the internal TNP family (never passed to a Linux call). */
#include "tnp_family.h"

/* A row of a host table. */
typedef struct iri_hostent {
  const char *ih_addr; /* address text; NULL in the terminating row */
  char *ih_name;       /* canonical name; NULL until the row is first used */
  char *ih_aliases[8]; /* other names, then one empty name, then NULLs */
  char ih_names[80];   /* the row's names separated by blanks (split on first use) */
} iri_hostent_t;

extern iri_hostent_t iri_hostents[];  /* 1669 IPv4 rows + terminating row */
extern iri_hostent_t iri6_hostents[]; /* 64 IPv6 rows + terminating row */

/* ISO network address. */
struct iso_addr {
  uint8_t isoa_len;         /* number of address bytes used */
  uint8_t isoa_genaddr[20]; /* address bytes */
};

/* TNP address of a name (host order), or 0. */
uint32_t gethosttnpbyname(const char *name);
/* TNP address of name from the "/etc/tnp.hosts" entry whose name or alias is
 * key, with the name's suffix as entry index; 0 when none. */
uint32_t tnp_hosts_lookup(const char *name, const char *key);
/* "%d" of the first byte of the address; snprintf's result. */
int tnp_ntop(const void *addr, char *buf, size_t size);
/* This routing engine's guest-domain id (0 to 255; 0 = none). */
int get_psdid(void);
/* Rewrites the guest-domain id of an address of the family in place. */
void set_psdid(void *addr, int id, int family, int force);
/* "gnf3-re0" -> "gnf%d-re0" with *idp 3: 0 when found, else 1. */
int getpsdprefixfromname(const char *name, char *dst, size_t size, int *idp);
/* ISO address text: hex digit pairs in, static result. */
struct iso_addr *iso_addr(const char *text);
/* "49.0001..." form of an ISO address, in a static buffer. */
char *iso_ntoa(const struct iso_addr *addr);
/* 1 in a virtual chassis, else 0 (weak: a program may supply its own);
 * __nmchassis_is_virtual_chassis is the library's copy. */
int nmchassis_is_virtual_chassis(void);
int __nmchassis_is_virtual_chassis(void);
/* Splits a row's names on its first use. */
void iri_hostent_init(iri_hostent_t *row);

/* Lookups on a routing table: internal tables on internal tables (1, and
 * 36735 unless that instance is the larkin instance), the C library's
 * resolver otherwise. */
struct hostent *gethostbyname_rt(const char *name, int af, int rt);
struct hostent *gethostbyaddr_rt(const void *addr, socklen_t len, int af, int rt);
int gethostbyaddr_rt_disp_name(const void *addr, socklen_t len, int af, int rt, char *out);
int getaddrinfo_rt(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res, int rt);
int getnameinfo_rt(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen,
                   char *serv, size_t servlen, int flags, int rt);
int realhostname_rt(char *host, size_t hsize, const struct in_addr *addr, int rt);
int realhostname_sart(char *host, size_t hsize, struct sockaddr *addr, int addrlen, int rt);
struct hostent *gethostbyname_iri(const char *name, int af);
int iri_larkin_instance_id(void);

/* Results of realhostname_rt / realhostname_sart. */
#define HOSTNAME_FOUND 0
#define HOSTNAME_INCORRECTNAME 1
#define HOSTNAME_INVALIDADDR 2
#define HOSTNAME_INVALIDNAME 3

/* Internal routing instances and IPsec on the internal network. */
int get_irt_instance_id_by_name(const char *name);
int vrf_get_index_for_management(char *buf, size_t size);
int iri_socket(void);
uint32_t iri_gethostbyname(const char *name);
void iri6_gethostbyname(void *addr6, const char *name);
int is_iri_ipsec_shared_sa(void);
int is_fpc_fips(void);
int is_iri_iked_enc_enable(void);
int is_fips_boundary_chassis(void);
int set_fips_boundary_chassis(int value);
int is_iri_ipsec_required(void);
int iri_set_sa(int sock, const struct sockaddr *peer);

/* The 64-byte security-association request of iri_set_sa. */
typedef struct iri_sa_request {
  uint16_t sr_one;  /* 1 */
  uint16_t sr_kind; /* 2 shared or zero peer, else 12 */
  uint32_t sr_zero1;
  uint16_t sr_shared; /* 1 shared or zero peer, else 0 */
  uint16_t sr_zero2;
  uint8_t sr_addr[16]; /* peer address, network order */
  char sr_name[30];    /* "__veltrin_internal_ipsec_sa__" */
  uint8_t sr_zero3[6];
} iri_sa_request_t;

#ifdef __cplusplus
}
static_assert(sizeof(iri_sa_request_t) == 64);
static_assert(offsetof(iri_sa_request_t, sr_kind) == 2);
static_assert(offsetof(iri_sa_request_t, sr_shared) == 8);
static_assert(offsetof(iri_sa_request_t, sr_addr) == 12);
static_assert(offsetof(iri_sa_request_t, sr_name) == 28);
static_assert(offsetof(iri_sa_request_t, sr_zero3) == 58);
#endif

#endif
