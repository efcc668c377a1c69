/*
 * The kernel's Ethernet device services that a virtual interface driver
 * calls: attach (plain and management-Ethernet), the management-Ethernet
 * output step, BPF taps, the interface's 802 filter list, change reports,
 * and the configuration request a driver's configuration routine receives.
 *
 * An attached interface is a record the driver owns (net/if_var.h
 * if_attach): it is listed by name and index, entered in the interface
 * table (iftable) under its index, given a device record (net/if_pfe.h) and
 * its station address is programmed into its 802 filter list, as the
 * kernel's attach does. Calls that act on the kernel are recorded
 * (qkern/qvt.h).
 *
 * Leaves out: detaching, media tables and autonegotiation, BPF filters and
 * readers (a listener is only a count the test sets; taps are counted per
 * direction), multicast lists.
 */
#ifndef TAVIX_NET_IF_ETHER_H
#define TAVIX_NET_IF_ETHER_H

#include <kern/types.h>
#include <net/if_var.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* The kernel's malloc type of interface-device records (driver softcs). */
#include <kern/malloc.h>
MALLOC_DECLARE(M_IFD);

/* Attaches the interface as an Ethernet device with the station address
 * mac: 0, or -1 when the name is taken. Recorded as
 * "ether_ifattach_tavix(<name>)". */
int ether_ifattach_tavix(struct ifnet *ifp, const uint8_t *mac);
/* The same for a management-Ethernet device of the given product type;
 * recorded as "me_ifattach(<name>, <product>)". */
int me_ifattach(struct ifnet *ifp, const uint8_t *mac, int product);
/* The management-Ethernet output step: 0 lets the frame go on, nonzero
 * means the step kept it (the caller counts a drop; the frame stays the
 * caller's). The answer is the test's (kern_me_if_process_answer, default
 * 0); every call is counted. */
int me_if_process(struct ifnet *ifp, struct mbuf *m);
void kern_me_if_process_answer(int answer);
long kern_me_if_process_calls(void);

/* BPF. Directions of a tap. */
#define BPF_D_IN 1
#define BPF_D_OUT 2
/* Whether a listener is attached to the interface. */
int bpf_peers_present(struct ifnet *ifp);
/* Taps a frame (the frame stays the caller's); counted per direction. */
void bpf_ifdmtap(struct ifnet *ifp, struct mbuf *m, int dir);
/* Test control: attach (1) or detach (0) a listener; frames tapped so far. */
void kern_bpf_listen(struct ifnet *ifp, int on);
long kern_bpf_taps(struct ifnet *ifp, int dir);

/* The interface's 802 filter list (the device record's): add 0, EEXIST
 * when present, ENOSPC when full; remove 0, ENOENT when absent (a test may
 * make the next removals fail: kern_i802_filter_remove_fail). Recorded. */
int i802_filter_add(struct ifnet *ifp, const uint8_t *mac);
int i802_filter_remove(struct ifnet *ifp, const uint8_t *mac);
void kern_i802_filter_remove_fail(int n);
/* Whether the list holds mac. */
int i802_filter_present(struct ifnet *ifp, const uint8_t *mac);

/* Reports a changed link-level address to the Ethernet layer (recorded). */
void ether_ifchange(struct ifnet *ifp);

/* ---- the configuration request of a driver's configuration routine ---- */
#define AF_LINK 18
#define IFD_CFG_GET 1
#define IFD_CFG_SET 2
/* Change bits reported with ifd_change. */
#define IFD_CHANGE_FLAGS 0x4
#define IFD_CHANGE_ADDR 0x100

/* A link-level address: the address bytes follow the sdl_nlen name bytes
 * in sdl_data. */
struct sockaddr_dl {
  uint8_t sdl_len;    /* bytes of the whole address */
  uint8_t sdl_family; /* AF_LINK */
  uint16_t sdl_index;
  uint8_t sdl_type;
  uint8_t sdl_nlen; /* name bytes */
  uint8_t sdl_alen; /* address bytes */
  uint8_t sdl_slen;
  char sdl_data[46];
};

struct ifd_media_req {
  uint64_t im_speed; /* 0 or all ones: the driver's own */
  uint32_t im_mtu;   /* 0 or the platform MTU */
  uint8_t im_duplex; /* 0..2 */
  uint8_t im_loopback;
  uint8_t im_mode; /* 0 or 3 */
};

struct ifd_config_req {
  int icr_error;                         /* nonzero: the request came with an error */
  const struct ifd_media_req *icr_media; /* NULL: no media part */
  const uint32_t *icr_flags;             /* NULL: no flag part */
  const struct sockaddr_dl *icr_addr;    /* NULL: no address part */
  size_t icr_addr_len;                   /* bytes of the address part */
};

#ifdef __cplusplus
}
#endif

#endif
