/*
 * Fakes of the platform kernel's internal-network services that the
 * routing-engine platform module calls for internal addressing, forwarding
 * peers and the data-plane set-up: the TNP addresses, forwarding-engine
 * peers and their active addresses, endpoint anchors, the virtual-chassis
 * mixed mode, the virtual-RE modes and index, the host DMA size switch, the
 * in-service-upgrade state, IRI socket clean-up and the DDoS group-table
 * registration. Tests set the inputs; calls that act are recorded
 * (qkern/qvt.h).
 *
 * Leaves out: the peers' connections and messages, the anchors' next hops,
 * the sockets themselves.
 */
#ifndef TAVIX_QKERN_QNET_H
#define TAVIX_QKERN_QNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifl;

/* ---- TNP addresses (host order) ---- */
extern uint32_t tnp_local_addr;
extern uint32_t tnp_addr_chassis_server;

/* ---- forwarding-engine peers ---- */
/* Test input: a peer of that type exists for a virtual-chassis id, with
 * the active address it answers (host order) and its answer. */
void qkern_peer_set(int type, int vksid, uint32_t active_addr, int error);
void qkern_peer_clear(void);
/* 1 when a peer of that type exists for the virtual-chassis id. */
int peer_type_exists_vks(int type, int vksid);
/* The active address of the peer of that type for the slot, network order
 * into *out; 0, or EADDRNOTAVAIL without such a peer (recorded). */
int pfe_peer_active_get_addr(int type, int slot, uint32_t *out);
/* The virtual-chassis id of a logical interface (test input: qkern_ifl_vksid). */
int ifl_get_vksid(struct ifl *ifl);
extern int qkern_ifl_vksid;

/* ---- endpoint anchors ---- */
int ifd_is_ep(struct ifnet *ifp);
int ifd_get_ep_anchor_id(struct ifnet *ifp);
/* The anchor of that id, NULL when none. */
void *rnh_comp_anchor_lookup(int anchor_id);
/* The interface of the cascaded port the anchor selects, NULL when none. */
struct ifnet *rnh_comp_anchor_select_cascaded_port(void *anchor);
/* Test input: anchor id -> interface of its cascaded port (NULL: an anchor
 * without one). */
void qkern_anchor_set(int anchor_id, struct ifnet *cascaded);

/* ---- virtual chassis and virtual RE ---- */
int qvt_vc_get_mixed_mode(void);
extern int qkern_re_vbrelo_mode;
int qvt_get_re_vbrelo_mode(void);
extern int qkern_vm_index;
int qvt_vm_index(void);
extern int qvt_host_pfe_dma_size;

/* A forwarding-engine peer as the reconnect policy sees it. */
struct pfe_peer {
  int pp_type;
};

/* Set while the system goes down for a reboot (test input). */
extern int rebooting;

/* ---- upgrade state, sockets, DDoS ---- */
extern int qkern_issu_state;
int sysctl_issu_state(void);
/* Closes the IRI sockets bound to addr (network order); recorded. */
void rt_cleanup_iri_sockets(int how, uint32_t addr);
/* Registers the platform's DDoS group table (recorded; the last one kept). */
int ddos_set_platform_group_table(const void *table, size_t size, int count);
extern const void *qkern_ddos_table;
extern size_t qkern_ddos_table_size;
extern int qkern_ddos_table_count;

#ifdef __cplusplus
}
#endif

#endif
