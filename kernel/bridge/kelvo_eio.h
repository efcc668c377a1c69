/*
 * The EIO socket family (79, "EIO"): its domain, protocol switch, user
 * requests, pcbs and counters, and the bridge-side input.
 */
#ifndef TAVIX_KERNEL_BRIDGE_KELVO_EIO_H
#define TAVIX_KERNEL_BRIDGE_KELVO_EIO_H

#include <kern/socketvar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EIO_FAMILY 79
/* Socket address: bytes 2..14 an interface name, byte 15 forced to 0. */
#define EIO_ADDR_LEN 16

struct ifnet;

struct eio_pcb {
  struct eio_pcb *ep_next, *ep_prev; /* the pcb list */
  struct socket *ep_socket;
  struct ifnet *ep_ifp; /* bound interface */
  uint8_t ep_priority;  /* 1 high, 0 low */
};
typedef struct eio_pcb eio_pcb_t;

extern struct domain eiodomain;
extern struct protosw eio_protosw[];
extern struct pr_usrreqs eio_usrreqs;
extern struct eio_pcb *eio_pcb_list;
extern struct mtx eio_pcb_listlock;
extern int eio_kelvo_cid;
extern int eio_high_prio_drops, eio_high_prio_in, eio_low_prio_drops, eio_low_prio_in;

void eio_init(void);
int eio_input(struct mbuf *m, int priority);
int eio_kelvo_callback(void *ctx, struct mbuf *m, void *arg);
void eio_pru_notsupp(struct socket *so);
int eio_pru_notsupp_ret(struct socket *so);
int eio_pru_addr_notsupp(struct socket *so, struct sockaddr **nam);
int eio_pru_sense_notsupp(struct socket *so, struct stat *sb);
int eio_pru_attach(struct socket *so, int proto, struct thread *td);
int eio_pru_bind(struct socket *so, struct sockaddr *nam, struct thread *td);
void eio_pru_detach(struct socket *so);
int eio_usr_rcvd(struct socket *so, int flags);
int eio_pru_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
                 struct mbuf *control, struct thread *td);

#ifdef __cplusplus
}
#endif

#endif
