/*
 * The platform kernel's interface model beside struct ifnet: the device
 * record of an interface (device type, the two classification bytes, FPC
 * slot, endpoint flag and anchor, media speed and duplex, the 802 filter
 * list with its lock and filter-update method, the private-interface flag
 * byte), its logical units (index, unit, flags, global L2 id, filter record)
 * and the families on each unit (2 IPv4 with its addresses, 41 TNP with its
 * 16-bit parameter and neighbours); the IPv4 address operation on a unit,
 * TNP neighbours, 802 filter set-up and index release, the interface-change
 * and bandwidth calls, and the interface tables of a virtual chassis.
 *
 * Interfaces are the shim's struct ifnet records; a test gives one a device
 * record (ifd_attach) and units (ifl_add). Calls that act on the kernel
 * append a line to the call record (qkern/qvt.h).
 *
 * Leaves out: address masks and broadcast addresses, other families,
 * routes, the unit and family destructors, neighbour expiry.
 */
#ifndef TAVIX_NET_IF_PFE_H
#define TAVIX_NET_IF_PFE_H

#include <kern/lock.h>
#include <kern/types.h>
#include <net/if_var.h>

#include "tnp_family.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bitvector;

#define IFD_MAX_UNITS 8
#define IFL_MAX_FAMILIES 2
#define IFF_MAX_ADDRS 8
#define IFF_MAX_NBRS 16
#define IFD_MAX_FILTERS 16

#define AF_INET_FAMILY 2
#define AF_TNP_FAMILY TAVIX_AF_TNP

/* Operations of iri_ipv4_addr_op. */
#define IRI_ADDR_ADD 1
#define IRI_ADDR_DELETE 3

struct tnp_nbr {
  uint32_t tn_addr;  /* TNP address */
  uint16_t tn_param; /* the family's parameter, network order */
  uint8_t tn_mac[ETHER_ADDR_LEN];
};

struct iffamily {
  int iff_family; /* AF_INET_FAMILY or AF_TNP_FAMILY; 0: free slot */
  uint16_t iff_param;
  int iff_naddrs;
  uint32_t iff_addrs[IFF_MAX_ADDRS]; /* IPv4, network order */
  int iff_nnbrs;
  struct tnp_nbr iff_nbrs[IFF_MAX_NBRS];
};

struct ifl {
  struct ifnet *ifl_ifd;
  uint32_t ifl_index;
  uint32_t ifl_unit;
  uint32_t ifl_flags;
  uint32_t ifl_global_l2_id;
  void *ifl_filter; /* 802 filter record, malloc'd by the module */
  uint64_t ifl_bandwidth;
  struct iffamily ifl_families[IFL_MAX_FAMILIES];
};

/* One entry of an interface's 802 filter list. */
struct i802_filter {
  int f_type;
  uint8_t f_key[ETHER_ADDR_LEN];
  int f_index; /* MAC-filter index, negative when none */
};

/* A request to the filter-update method. */
struct i802_filter_req {
  int fr_op;    /* 1 program */
  char fr_kind; /* '0' */
  uint8_t fr_key[ETHER_ADDR_LEN];
  int fr_index; /* -1: let the method choose */
  struct ifl *fr_ifl;
};

struct ifd_pfe;
typedef int (*i802_filter_update_t)(struct ifd_pfe *ifd, struct i802_filter_req *req);

/* The filter-capable record of an interface (its filter base). */
struct i802_filter_base {
  i802_filter_update_t fb_update; /* NULL: no filter-update method */
  int fb_inits;                   /* records initialised against it */
};

struct ifd_pfe {
  struct ifnet *ifd_ifp;
  int ifd_devtype;
  uint8_t ifd_class[2]; /* the two classification bytes */
  int ifd_fpc_slot;     /* 255: the routing engine itself */
  int ifd_is_ep;        /* endpoint interface */
  int ifd_ep_anchor;    /* its endpoint anchor id */
  uint64_t ifd_speed;   /* current media speed */
  uint8_t ifd_duplex;
  uint64_t ifd_cfg_speed;                   /* configured speed, 0: none */
  uint8_t ifd_cfg_duplex;                   /* configured duplex, 0: none */
  uint8_t ifd_private;                      /* private-interface flag byte */
  struct i802_filter_base *ifd_filter_base; /* NULL: not filter-capable */
  struct mtx ifd_filter_lock;
  int ifd_nfilters;
  struct i802_filter ifd_filters[IFD_MAX_FILTERS];
  int ifd_nunits;
  struct ifl ifd_units[IFD_MAX_UNITS];
  int ifd_aggregate;     /* an aggregate (link-aggregation) device */
  uint32_t ifd_hw_index; /* hardware index; its low 24 bits place it on a PE */
};

/* The device record of an interface, NULL when it has none. */
struct ifd_pfe *ifd_pfe_of(struct ifnet *ifp);
/* Gives the interface a zeroed device record (FPC slot 255); the existing
 * one when it has one. */
struct ifd_pfe *ifd_attach(struct ifnet *ifp);
/* Adds a logical unit (index from a kernel-wide counter); NULL when full. */
struct ifl *ifl_add(struct ifd_pfe *ifd, uint32_t unit);
/* The logical unit of that number, NULL when none. */
struct ifl *ifl_lookup(struct ifd_pfe *ifd, uint32_t unit);
/* The unit's family, NULL when none; ifl_family_add adds it (or returns it). */
struct iffamily *ifl_family(struct ifl *ifl, int family);
struct iffamily *ifl_family_add(struct ifl *ifl, int family, uint16_t param);

/* Adds (IRI_ADDR_ADD) or deletes (IRI_ADDR_DELETE) an IPv4 address (network
 * order) of kind 2 or 8 on the unit's IPv4 family (made on the first add).
 * 0, EEXIST, EADDRNOTAVAIL, ENOSPC or EINVAL. */
int iri_ipv4_addr_op(struct ifl *ifl, int op, uint32_t addr, int kind);
/* Whether the unit's IPv4 family holds addr. */
int iri_ipv4_addr_present(struct ifl *ifl, uint32_t addr);
/* The TNP neighbour of that address on the family, NULL when none. */
struct tnp_nbr *tnp_neighbor_lookup(struct iffamily *fam, uint32_t addr);
/* Adds a neighbour; 0, or ENOSPC (also when failure is injected). */
int tnp_neighbor_add(struct iffamily *fam, uint16_t param_net, uint32_t addr, const uint8_t *mac);
/* Test input: the next n neighbour adds fail. */
void kern_tnp_neighbor_fail(int n);

/* 802 filters. ifd_i802_filter_list gives the list of ifd (the logical
 * interface only names whose view is asked for) and its lock. */
struct i802_filter *ifd_i802_filter_list(struct ifd_pfe *ifd, struct ifl *ifl, int *count,
                                         struct mtx **lock);
/* Initialises a filter record against a filter base; 0, or EINVAL without
 * a base (or when failure is injected with kern_i802_filter_init_fail). */
int i802_filter_init(void *rec, size_t size, struct i802_filter_base *base);
void kern_i802_filter_init_fail(int on);
/* Releases a MAC-filter index of the vector; 0, or ENOENT when not taken. */
int filter_idx_dealloc(struct bitvector *bv, int type, const uint8_t *key, int index);

/* One row of a media table: speed (bits per second) and duplex byte. */
struct ifmedia_autoneg {
  uint64_t ima_speed;
  uint8_t ima_duplex;
};

/* Reports an interface change of that kind (recorded). */
void ifd_change(struct ifnet *ifp, int kind);
/* Re-derives a logical interface's bandwidth from its device; 0 (recorded). */
int if_pfe_change_ifl_bandwidth(struct ifl *ifl);

/* ---- interface tables of the virtual chassis ---- */
#define IFTABLE_SIZE 254
struct itable32 {
  uint32_t it_size;
  void **it_entries;
  int *it_chassis_local;
};
/* The 254-entry interface table (entries are struct ifnet records, by index). */
extern struct itable32 *iftable;
void *itable32_lookup(struct itable32 *t, uint32_t idx);
void itable32_set(struct itable32 *t, uint32_t idx, void *entry);
/* Chassis-local count of an entry (recorded). */
void itable32_set_chassis_local(struct itable32 *t, uint32_t idx, int n);
int itable32_chassis_local(struct itable32 *t, uint32_t idx);
/* The interface-device table: its chassis-local count and limit word. */
struct ifd_table {
  int ift_chassis_local;
  uint32_t ift_limit;
};
extern struct ifd_table ifd_table;
void ift_set_chassis_local(struct ifd_table *t, int n);
void nhid_set_num_chassis_locals(int n);
extern int nhid_num_chassis_locals;

#ifdef __cplusplus
}
#endif

#endif
