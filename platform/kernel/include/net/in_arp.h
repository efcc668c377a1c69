/*
 * The kernel's Ethernet IPv4 procedure set and the ARP and internal-route
 * services behind it, as recorders: every call appends a line to the call
 * record (qkern/qvt.h) and answers what the test set (default 0). A route
 * add that succeeds "creates" the route it was given (handed back through
 * ret) unless the test says it creates none.
 *
 * Also the virtual-chassis module's query of its virtual interfaces.
 *
 * Leaves out: the routing table, ARP resolution and its timers, the rest of
 * a procedure set (input, output, resolution).
 */
#ifndef TAVIX_NET_IN_ARP_H
#define TAVIX_NET_IN_ARP_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifl;

#define RTM_ADD 1
#define RTM_DELETE 3
/* Logical-interface flag: the unit is global (seen by every member). */
#define IFL_F_GLOBAL 0x1
/* The kernel's null next-hop index. */
#define NH_INDEX_NULL 0u

struct rtentry {
  uint32_t rt_dst; /* prefix, host order */
  int rt_plen;     /* prefix length */
  uint32_t rt_ifa; /* interface address of the route, 0: none */
  int rt_table;    /* routing table id */
};

/* A family's procedure set, as the interface layer calls it. */
struct iff_procs {
  int (*ip_rtrequest)(int op, struct rtentry *rt, struct rtentry **ret);
  int (*ip_ifarequest)(int op, struct ifl *ifl, uint32_t addr);
  int (*ip_driver_nh)(int op, struct rtentry *rt);
};

/* The kernel's Ethernet IPv4 procedure set. */
extern const struct iff_procs in_ether_procs;

/* ARP route request with a next-hop index: "arp_rtrequest(op, dst/plen,
 * nh)". On RTM_ADD success *ret (when given) receives rt, or NULL when the
 * test says no route is created. */
int arp_rtrequest(int op, struct rtentry *rt, uint32_t nh_idx, struct rtentry **ret);
/* ARP address request: "arp_ifarequest(op, addr)". */
int arp_ifarequest(int op, struct ifl *ifl, uint32_t addr);
/* The procedure set's own route request and driver next hop (they call the
 * ones above with the null next hop / record "arp_driver_nh(op)"). */
int arp_rtrequest_proc(int op, struct rtentry *rt, struct rtentry **ret);
int arp_driver_nh(int op, struct rtentry *rt);
/* The internal-network global route update: "tnp_global_iri_rt_update(op,
 * dst/plen, ifl)". */
int tnp_global_iri_rt_update(int op, uint32_t dst, int plen, struct ifl *ifl);
/* The logical interface of a routing table (test input), NULL when none. */
struct ifl *rt_table_ifl(int table);

/* Test inputs. */
void kern_arp_rtrequest_answer(int err, int creates);
void kern_arp_ifarequest_answer(int err);
void kern_tnp_global_iri_answer(int err);
void kern_rt_table_ifl_set(int table, struct ifl *ifl);

/* The virtual-chassis module's virtual interface n: its name (copied, at
 * most size bytes with the NUL) and index; 0, or ENOENT when it has none.
 * kern_vc_virtual_interface_set gives interface n (name NULL removes it). */
int qvt_vc_get_virtual_interface_info(int n, char *name, size_t size, int *index);
void kern_vc_virtual_interface_set(int n, const char *name, int index);

#ifdef __cplusplus
}
#endif

#endif
