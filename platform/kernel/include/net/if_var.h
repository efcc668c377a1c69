/*
 * The interface record of the shim, shaped like FreeBSD's struct ifnet: the
 * name, index, flags, MTU and link-level address, the output, input and
 * configuration routines, the counters and the bridge client id a bridge
 * module keeps in it. Interfaces are found by name (ifunit) and by index
 * (ifnet_byindex); tests add them through kern/shim.h and read back what
 * each sent (output routine) or received (input routine).
 *
 * Leaves out: address lists, queues, media, multicast, VNETs, interface
 * cloning and detaching; the interface list only grows.
 */
#ifndef TAVIX_NET_IF_VAR_H
#define TAVIX_NET_IF_VAR_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IFNAMSIZ 16
#define ETHER_ADDR_LEN 6

struct mbuf;
struct sockaddr;
struct route;

/* Interface flags. */
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_RUNNING 0x40

/* Configuration requests of if_ioctl. */
#define SIOCSIFMTU 0x80206934UL
#define SIOCSIFLLADDR 0x8020693cUL

/* Argument of the configuration routine. */
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    struct {
      uint8_t sa_len;
      uint8_t sa_family;
      uint8_t sa_data[14];
    } ifru_addr;
    int ifru_mtu;
  } ifr_ifru;
};
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_addr ifr_ifru.ifru_addr

/* No bridge client: the value of if_bme_cid while unregistered. */
#define IF_BME_CID_NONE 0xffff

struct ifnet {
  char if_xname[IFNAMSIZ]; /* "em3" */
  uint16_t if_index;       /* 1.., 0 is never an interface */
  int if_flags;            /* IFF_* */
  int if_mtu;
  uint8_t if_addrlen;                /* link-level address length (6) */
  uint8_t if_lladdr[ETHER_ADDR_LEN]; /* link-level address */
  /* Sends a frame; consumes it. 0 or an error. */
  int (*if_output)(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct route *ro);
  /* Hands a received frame up; consumes it. */
  void (*if_input)(struct ifnet *ifp, struct mbuf *m);
  /* Configuration (SIOCSIFMTU, SIOCSIFLLADDR); 0 or an error. */
  int (*if_ioctl)(struct ifnet *ifp, unsigned long cmd, void *data);
  uint64_t if_ipackets, if_opackets, if_ibytes, if_obytes, if_ierrors, if_oerrors;
  uint16_t if_bme_cid; /* bridge client id, IF_BME_CID_NONE when none */
  void *if_softc;
  /* (Re)starts the interface; the default one marks it running and records
   * "if_init(<name>)". */
  void (*if_init)(struct ifnet *ifp);
  uint64_t if_odrops; /* frames a driver step dropped on output */
};

/* The interface of that name or index, or NULL. */
struct ifnet *ifunit(const char *name);
struct ifnet *ifnet_byindex(unsigned int idx);
/* Sets the link-level address (length 6) through the configuration routine. */
int if_setlladdr(struct ifnet *ifp, const uint8_t *lladdr, int len);
/* Lists a record the caller owns (a driver's softc holds it) under its
 * if_xname, giving it the next index and the default routines it lacks.
 * Returns the index, or -1 when the name is taken. */
int if_attach(struct ifnet *ifp);

#ifdef __cplusplus
}
#endif

#endif
