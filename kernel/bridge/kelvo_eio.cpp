// The EIO socket family (79): datagram sockets through which user space
// exchanges raw Ethernet frames with the bridge. The family is one PROTO
// client of the bridge; frames it is handed go to the newest socket of the
// frame's priority.
//
// Locks: the pcb list and every pcb's binding are guarded by the list
// mutex; user requests also hold the network lock. eio_input runs in the
// bridge's receive context and takes only the list mutex and the receive
// buffer's lock. The counters are relaxed atomics.
#include <kern/errno.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/socketvar.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_eio.h"

extern "C" {

struct eio_pcb *eio_pcb_list;
struct mtx eio_pcb_listlock;
int eio_kelvo_cid = -1;
int eio_high_prio_drops, eio_high_prio_in, eio_low_prio_drops, eio_low_prio_in;

} // extern "C"

namespace {

constexpr int kPrivEio = 498;
constexpr int kIfOutputBlocked = 0x200;
constexpr uint32_t kEioMtu = 10240;
constexpr u_long kSendSpace = 524288, kRecvSpace = 1048576;

struct sysctl_ctx_list eio_sysctl_ctx;

// Only atomicity is needed for these statistics, not ordering, so the increment is relaxed.
void count(int *c) {
  __atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

// Creates net.eio with four writable counters, so they can also be reset from user space. If the
// node cannot be created, no counters are exposed, but counting still continues.
void eio_sysctls(void) {
  sysctl_ctx_init(&eio_sysctl_ctx);
  struct sysctl_oid *node = SYSCTL_ADD_NODE(&eio_sysctl_ctx, SYSCTL_STATIC_CHILDREN(_net), OID_AUTO,
                                            "eio", CTLFLAG_RW, NULL, "EIO stats");
  if (node == NULL) {
    return;
  }
  struct sysctl_oid_list *c = SYSCTL_CHILDREN(node);
  SYSCTL_ADD_INT(&eio_sysctl_ctx, c, OID_AUTO, "high_prio_drops", CTLFLAG_RW, &eio_high_prio_drops,
                 0, "EIO high_prio_socket drops");
  SYSCTL_ADD_INT(&eio_sysctl_ctx, c, OID_AUTO, "high_prio_in", CTLFLAG_RW, &eio_high_prio_in, 0,
                 "EIO high_prio_socket in");
  SYSCTL_ADD_INT(&eio_sysctl_ctx, c, OID_AUTO, "low_prio_drops", CTLFLAG_RW, &eio_low_prio_drops, 0,
                 "EIO low_prio_socket drops");
  SYSCTL_ADD_INT(&eio_sysctl_ctx, c, OID_AUTO, "low_prio_in", CTLFLAG_RW, &eio_low_prio_in, 0,
                 "EIO low_prio_socket in");
}

} // namespace

extern "C" {

// ---- user requests ----

void eio_pru_notsupp(struct socket *so) {
  (void)so;
}

int eio_pru_notsupp_ret(struct socket *so) {
  (void)so;
  tavix::kern::NetQlockWriteGuard nl;
  return EOPNOTSUPP;
}

int eio_pru_addr_notsupp(struct socket *so, struct sockaddr **nam) {
  (void)so;
  (void)nam;
  tavix::kern::NetQlockWriteGuard nl;
  return EOPNOTSUPP;
}

int eio_pru_sense_notsupp(struct socket *so, struct stat *sb) {
  (void)so;
  (void)sb;
  tavix::kern::NetQlockWriteGuard nl;
  return EOPNOTSUPP;
}

// Runs the permission check before any allocation, using the current thread when the caller passes
// none. The pcb is pushed at the list head, so the list runs newest first. M_ZERO leaves
// ep_priority at 0 and ep_ifp NULL until bind. If the allocation or reservation fails, so_pcb
// stays unset.
int eio_pru_attach(struct socket *so, int proto, struct thread *td) {
  (void)proto;
  tavix::kern::NetQlockWriteGuard nl;
  int err = priv_check(td != NULL ? td : curthread, kPrivEio);
  if (err != 0) {
    return err;
  }
  // Buffers are reserved only when either side has no high watermark yet: 512 KiB for send and 1
  // MiB for receive.
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    err = soreserve(so, kSendSpace, kRecvSpace);
    if (err != 0) {
      return err;
    }
  }
  auto *pcb =
      static_cast<struct eio_pcb *>(malloc(sizeof(struct eio_pcb), M_PCB, M_NOWAIT | M_ZERO));
  if (pcb == NULL) {
    return ENOBUFS;
  }
  pcb->ep_socket = so;
  mtx_lock(&eio_pcb_listlock);
  pcb->ep_next = eio_pcb_list;
  if (eio_pcb_list != NULL) {
    eio_pcb_list->ep_prev = pcb;
  }
  eio_pcb_list = pcb;
  mtx_unlock(&eio_pcb_listlock);
  so->so_pcb = pcb;
  return 0;
}

// The name starts at byte 2, after the length and family bytes. Forcing byte 15 to zero keeps the
// string terminated for ifunit.
int eio_pru_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  (void)td;
  tavix::kern::NetQlockWriteGuard nl;
  // The name is read from a copy: the caller's address is never written,
  // and one shorter than the 16-byte form is refused.
  if (nam == NULL || nam->sa_len < EIO_ADDR_LEN) {
    return EINVAL;
  }
  char addr[EIO_ADDR_LEN];
  memcpy(addr, nam, sizeof(addr));
  addr[EIO_ADDR_LEN - 1] = '\0';
  struct ifnet *ifp = ifunit(addr + 2);
  if (ifp == NULL) {
    printf("%s:%d ifdp is null\n", "eio_pru_bind", 215);
    return EADDRNOTAVAIL;
  }
  auto *pcb = static_cast<struct eio_pcb *>(so->so_pcb);
  mtx_lock(&eio_pcb_listlock);
  // The priority and the interface are written under the list mutex because eio_input reads
  // ep_priority under the same mutex. A later bind overwrites both.
  pcb->ep_priority = so->so_qsr_hiprio ? 1 : 0;
  pcb->ep_ifp = ifp;
  // The socket is marked connected here, and eio_usr_rcvd acts only on connected sockets.
  soisconnected(so);
  mtx_unlock(&eio_pcb_listlock);
  return 0;
}

// soisdisconnected runs even when there is no pcb. The unlink handles both cases: a head pcb (no
// ep_prev) moves the list head, and a middle or tail pcb is spliced out.
void eio_pru_detach(struct socket *so) {
  tavix::kern::NetQlockWriteGuard nl;
  auto *pcb = static_cast<struct eio_pcb *>(so->so_pcb);
  soisdisconnected(so);
  if (pcb == NULL) {
    return;
  }
  mtx_lock(&eio_pcb_listlock);
  if (pcb->ep_prev != NULL) {
    pcb->ep_prev->ep_next = pcb->ep_next;
  } else {
    eio_pcb_list = pcb->ep_next;
  }
  if (pcb->ep_next != NULL) {
    pcb->ep_next->ep_prev = pcb->ep_prev;
  }
  mtx_unlock(&eio_pcb_listlock);
  so->so_pcb = NULL;
  pcb->ep_socket = NULL;
  free(pcb, M_PCB);
}

// The socket layer calls this after a read because the protosw sets PR_WANTRCVD. It clears the
// kIfOutputBlocked bit on the bound interface's flags with an atomic AND, so other flag bits are
// untouched.
int eio_usr_rcvd(struct socket *so, int flags) {
  (void)flags;
  tavix::kern::NetQlockWriteGuard nl;
  if (so->so_state & SS_ISCONNECTED) {
    mtx_lock(&eio_pcb_listlock);
    auto *pcb = static_cast<struct eio_pcb *>(so->so_pcb);
    if (pcb != NULL && pcb->ep_ifp != NULL) {
      __atomic_fetch_and(&pcb->ep_ifp->if_flags, ~kIfOutputBlocked, __ATOMIC_RELAXED);
    }
    mtx_unlock(&eio_pcb_listlock);
  }
  return 0;
}

// Frames ignore the socket and its bound interface: every send goes to the bridge under the single
// client id that eio_init registered. With no client (id -1) or no bridge entry point, the frame
// and any control mbuf are freed and EPIPE is returned.
int eio_pru_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
                 struct mbuf *control, struct thread *td) {
  (void)so;
  (void)flags;
  (void)addr;
  (void)td;
  tavix::kern::NetQlockWriteGuard nl;
  if (control != NULL) {
    m_freem(control);
  }
  if (eio_kelvo_cid == -1 || kelvo_rx_fptr == NULL) {
    printf("%s:can't send data since socket is not bound to any interface\n", "eio_pru_send");
    m_freem(m);
    return EPIPE;
  }
  int r = kelvo_rx_fptr(m, kernel_kelvo_h, eio_kelvo_cid, NULL);
  if (r < 0) {
    log(LOG_ERR, "EIO: kelvo_rx failed err:%d!\n", r);
    return EPIPE;
  }
  return 0;
}

// The initializer is positional, so the entries must stay in the field order of struct pr_usrreqs.
struct pr_usrreqs eio_usrreqs = {
    eio_pru_notsupp,       // abort
    pru_accept_notsupp,    // accept
    eio_pru_attach,        // attach
    eio_pru_bind,          // bind
    pru_connect_notsupp,   // connect
    pru_connect2_notsupp,  // connect2
    pru_control_notsupp,   // control
    eio_pru_detach,        // detach
    eio_pru_notsupp_ret,   // disconnect
    pru_listen_notsupp,    // listen
    eio_pru_addr_notsupp,  // peer address
    eio_usr_rcvd,          // received
    pru_rcvoob_notsupp,    // receive out-of-band
    eio_pru_send,          // send
    NULL,                  // ready
    eio_pru_sense_notsupp, // sense
    eio_pru_notsupp_ret,   // shutdown
    NULL,                  // flush
    eio_pru_addr_notsupp,  // socket address
    qsr_sosend_generic,    // socket send
    qsr_soreceive_generic, // socket receive
    qsr_sopoll_generic,    // socket poll
    NULL,                  // set label
    NULL,                  // close
};

// One datagram protocol. PR_ATOMIC makes each send a single record.
struct protosw eio_protosw[] = {
    {SOCK_DGRAM, NULL, 0, PR_ATOMIC | PR_WANTRCVD, &eio_usrreqs},
};

struct domain eiodomain = {
    EIO_FAMILY, "EIO", eio_init, eio_protosw, eio_protosw + nitems(eio_protosw), NULL,
};

// ---- bridge side ----

int eio_input(struct mbuf *m, int priority) {
  mtx_lock(&eio_pcb_listlock);
  struct eio_pcb *pcb = eio_pcb_list;
  // The first match wins. Because attach inserts at the head, that is the newest socket with this
  // priority. Priorities other than 0 and 1 match only pcbs that carry them.
  while (pcb != NULL && pcb->ep_priority != priority) {
    pcb = pcb->ep_next;
  }
  if (pcb == NULL || pcb->ep_socket == NULL) {
    mtx_unlock(&eio_pcb_listlock);
    m_freem(m);
    return ENXIO;
  }
  struct socket *so = pcb->ep_socket;
  bool high = priority == 1;
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  long space = sbspace(sb);
  // A frame is queued only if it fits whole. For example, with 1000 bytes of space a 1500-byte
  // frame is freed, counted as a drop and answered with ENOBUFS.
  if (space >= (long)m->m_pkthdr.len) {
    sbappendrecord_locked(sb, m);
    // sorwakeup_locked releases the sockbuf lock itself, which is why only the other branch
    // unlocks.
    if (sb_notify(sb)) {
      sorwakeup_locked(so);
    } else {
      SOCKBUF_UNLOCK(sb);
    }
    mtx_unlock(&eio_pcb_listlock);
    // Counters are bumped after both locks are released. Any priority other than 1 counts as low.
    count(high ? &eio_high_prio_in : &eio_low_prio_in);
    return 0;
  }
  SOCKBUF_UNLOCK(sb);
  mtx_unlock(&eio_pcb_listlock);
  count(high ? &eio_high_prio_drops : &eio_low_prio_drops);
  m_freem(m);
  return ENOBUFS;
}

int eio_kelvo_callback(void *ctx, struct mbuf *m, void *arg) {
  (void)ctx;
  // arg points to a single priority byte. A NULL arg is treated as low priority 0.
  int priority = arg != NULL ? *static_cast<const uint8_t *>(arg) : 0;
  return eio_input(m, priority);
}

// The network write lock is held for the whole setup, so no user request can touch the list before
// the mutex is initialised.
void eio_init(void) {
  net_qlock_rw_wlock();
  eio_pcb_list = NULL;
  mtx_init(&eio_pcb_listlock, "EIO pcb list lock", NULL, MTX_DEF);
  eio_sysctls();
  int vm = 0;
  if (qvt_re_type == 180) {
    vm = kernel_sysctl_int_or_zero("hw.re.vm_mode");
  }
  // Registration is skipped only when qvt_re_type is 180 and hw.re.vm_mode is non-zero. In that
  // case eio_kelvo_cid stays -1 and every send fails with EPIPE.
  if (!(qvt_re_type == 180 && vm != 0)) {
    kelvo_client_info_t ci;
    // Zeroing first keeps all unset client fields, and the bytes after the three-byte name, at
    // zero.
    memset(&ci, 0, sizeof(ci));
    ci.ci_type = KELVO_CLIENT_PROTO;
    ci.ci_rcv_cb = eio_kelvo_callback;
    ci.ci_flags = KELVO_CF_RCV_NH3 | KELVO_CF_SVLAN_B;
    ci.ci_mtu = kEioMtu;
    memcpy(ci.ci_name, "eio", 3);
    ci.ci_u.proto.proto_id = KELVO_PROTO_ID_VCP;
    int cid = kelvo_register_fptr != NULL ? kelvo_register_fptr(kernel_kelvo_h, &ci) : -1;
    // Any negative result is normalised to -1, the value eio_pru_send tests for.
    eio_kelvo_cid = cid < 0 ? -1 : cid;
    if (cid < 0) {
      printf("EIO (KELVO):unable to get bridge handle(attach fails)\n");
    }
  }
  net_qlock_rw_wunlock();
}

} // extern "C"
