/*
 * TNP (internal-network) addresses, the SNMP system object id and system times.
 *
 * A TNP address is 32 bits: node in bits 0-5, guest system domain (PSD) id in
 * bits 8-12, bits 16-23 carried, chassis id in bits 24-29 (0 standalone, 1..n
 * line-card chassis, 16 switch-card chassis, 34 first switch-fabric chassis,
 * 62 or 31 the guest-domain form). The local chassis id is read once per
 * process; a failed read is logged and stands as 0.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_TNP_H
#define TAVIX_LIB_PLATFORM_INFO_TNP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "tnp_family.h" /* AF_TNP */

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t tnp_addr_t;

#define TNP_CID_PSD 62     /* chassis id of the guest-domain form */
#define TNP_CID_PSD_ALT 31 /* its older spelling */
#define TNP_NODE_RE0 4
#define TNP_NODE_RE1 5

int tnp_get_cid(void);
int tnp_get_psdid(void);
int tnp_addr_get_cid(tnp_addr_t addr);
int tnp_addr_get_node(tnp_addr_t addr);
tnp_addr_t tnp_addr_set_user_cid(tnp_addr_t addr, int cid);
tnp_addr_t tnp_addr_set_cid(tnp_addr_t addr);
int tnp_addr_is_lcc_cid(tnp_addr_t addr);
tnp_addr_t mchassis_get_re_tnp_addr(void);
/* -1 for NULL or a family other than AF_TNP; 1 when restricted, else 0. The
 * address is read as byte 1 family, 32-bit address at byte offset 4. */
int mchassis_is_tnp_restricted(const void *tnp_sockaddr);

/* Size of the buffer snmp_sys_oid_read fills: an object id can be as long as a
 * line of the engine file (1023 characters) plus its terminator. */
#define SNMP_SYS_OID_SIZE 1024
/* Reads the system object id from "/var/db/snmp_engine.db" into sys_oid, which
 * holds SNMP_SYS_OID_SIZE bytes. A missing file leaves the buffer untouched. */
void snmp_sys_oid_read(char *sys_oid);
/* Time since boot (monotonic clock) and boot time ("kern.boottime"); each
 * pointer optional. 0, or -1 when a requested time cannot be read. */
int getsystimes(struct timeval *uptime, struct timeval *boottime);

#ifdef __cplusplus
}
#endif

#endif
