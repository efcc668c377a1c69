/*
 * Sockets as FreeBSD 11's kernel has them, the least a protocol family
 * built on the shim needs: protocol domains added at the protocol-domain
 * stage (domain_add), protocol switches (struct protosw) with their user
 * requests (struct pr_usrreqs, in FreeBSD 11's slot order) and the
 * pru_*_notsupp handlers, sockets with send and receive buffers (sockbuf:
 * byte and mbuf counts and limits, waiters, lock), soreserve, sbspace,
 * sbappendrecord_locked, sorwakeup_locked, the generic datagram send,
 * receive and poll routines (qsr_sosend_generic, qsr_soreceive_generic,
 * qsr_sopoll_generic), and the kernel's consumer calls socreate, sobind,
 * sosend, soreceive, sosetopt and soclose, through which tests use a family
 * as the system-call layer would.
 *
 * Left out: file descriptors and the system calls themselves, stream
 * sockets (listen queues, accept, connect), out-of-band data, control
 * messages (passed in, freed), socket upcalls, select/kqueue notes,
 * credentials beyond the creating thread's, and sosetopt options other than
 * SO_SNDBUF, SO_RCVBUF and the shim's own SO_QSR_HIPRIO. Uio segments are
 * kernel memory only.
 *
 * The high-priority mark: the platform kernel keeps a per-socket flag that
 * some families read at bind time; here it is the SOL_SOCKET option
 * SO_QSR_HIPRIO (an int, nonzero sets so_qsr_hiprio).
 */
#ifndef TAVIX_KERN_SOCKETVAR_H
#define TAVIX_KERN_SOCKETVAR_H

#include <sys/types.h>

#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct thread;
struct ucred;
struct socket;
struct stat;

MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_SOCKET);

/* A socket address: length, family, data (up to 14 bytes here). */
struct sockaddr {
  unsigned char sa_len;
  unsigned char sa_family;
  char sa_data[14];
};

/* ---- uio (kernel segments only) ---- */
struct kiovec {
  void *iov_base;
  size_t iov_len;
};
enum uio_rw { UIO_READ, UIO_WRITE };
enum uio_seg { UIO_USERSPACE, UIO_SYSSPACE };
struct uio {
  struct kiovec *uio_iov;
  int uio_iovcnt;
  off_t uio_offset;
  ssize_t uio_resid;
  enum uio_seg uio_segflg;
  enum uio_rw uio_rw;
  struct thread *uio_td;
};

/* ---- protocol switch and domain ---- */
struct pr_usrreqs {
  void (*pru_abort)(struct socket *so);
  int (*pru_accept)(struct socket *so, struct sockaddr **nam);
  int (*pru_attach)(struct socket *so, int proto, struct thread *td);
  int (*pru_bind)(struct socket *so, struct sockaddr *nam, struct thread *td);
  int (*pru_connect)(struct socket *so, struct sockaddr *nam, struct thread *td);
  int (*pru_connect2)(struct socket *so1, struct socket *so2);
  int (*pru_control)(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
                     struct thread *td);
  void (*pru_detach)(struct socket *so);
  int (*pru_disconnect)(struct socket *so);
  int (*pru_listen)(struct socket *so, int backlog, struct thread *td);
  int (*pru_peeraddr)(struct socket *so, struct sockaddr **nam);
  int (*pru_rcvd)(struct socket *so, int flags);
  int (*pru_rcvoob)(struct socket *so, struct mbuf *m, int flags);
  int (*pru_send)(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
                  struct mbuf *control, struct thread *td);
  int (*pru_ready)(struct socket *so, struct mbuf *m, int count);
  int (*pru_sense)(struct socket *so, struct stat *sb);
  int (*pru_shutdown)(struct socket *so);
  int (*pru_flush)(struct socket *so, int direction);
  int (*pru_sockaddr)(struct socket *so, struct sockaddr **nam);
  int (*pru_sosend)(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                    struct mbuf *control, int flags, struct thread *td);
  int (*pru_soreceive)(struct socket *so, struct sockaddr **paddr, struct uio *uio,
                       struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
  int (*pru_sopoll)(struct socket *so, int events, struct ucred *cred, struct thread *td);
  void (*pru_sosetlabel)(struct socket *so);
  void (*pru_close)(struct socket *so);
};

int pru_accept_notsupp(struct socket *so, struct sockaddr **nam);
int pru_connect_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect2_notsupp(struct socket *so1, struct socket *so2);
int pru_control_notsupp(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
                        struct thread *td);
int pru_listen_notsupp(struct socket *so, int backlog, struct thread *td);
int pru_rcvoob_notsupp(struct socket *so, struct mbuf *m, int flags);

#define PR_ATOMIC 0x01
#define PR_ADDR 0x02
#define PR_CONNREQUIRED 0x04
#define PR_WANTRCVD 0x08

struct domain;
struct protosw {
  short pr_type;
  struct domain *pr_domain;
  short pr_protocol;
  short pr_flags;
  struct pr_usrreqs *pr_usrreqs;
};

struct domain {
  int dom_family;
  const char *dom_name;
  void (*dom_init)(void);
  struct protosw *dom_protosw, *dom_protoswNPROTOSW;
  struct domain *dom_next;
};

/* Adds a domain and runs its initialiser (the protocol-domain stage). */
void domain_add(void *dom);
struct domain *pffinddomain(int family);

/* ---- socket buffers ---- */
#define SB_WAIT 0x04 /* a reader or writer sleeps on the buffer */
#define SB_UPCALL 0x2000
#define SBS_CANTSENDMORE 0x0010
#define SBS_CANTRCVMORE 0x0020

struct sockbuf {
  struct mtx sb_mtx;
  short sb_state;     /* SBS_* */
  struct mbuf *sb_mb; /* records, linked through m_nextpkt */
  struct mbuf *sb_lastrecord;
  u_int sb_cc;    /* bytes queued */
  u_int sb_hiwat; /* byte limit */
  u_int sb_mbcnt; /* mbuf bytes (buffers and headers) queued */
  u_int sb_mbmax; /* mbuf byte limit */
  int sb_waiters; /* threads sleeping for data */
  short sb_flags; /* SB_* */
};

#define SOCKBUF_LOCK(sb) mtx_lock(&(sb)->sb_mtx)
#define SOCKBUF_UNLOCK(sb) mtx_unlock(&(sb)->sb_mtx)
#define sb_notify(sb) (((sb)->sb_flags & (SB_WAIT | SB_UPCALL)) != 0)

/* ---- sockets ---- */
#define SS_ISCONNECTED 0x0002
#define SS_NBIO 0x0100

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define SOL_SOCKET 0xffff
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_QSR_HIPRIO 0x10100 /* shim: the high-priority mark */

#define MSG_TRUNC 0x10
#define MSG_DONTWAIT 0x80

#define POLLIN 0x0001
#define POLLOUT 0x0004
#define POLLRDNORM 0x0040
#define POLLWRNORM POLLOUT

struct socket {
  short so_type;
  short so_options;
  short so_state; /* SS_* */
  int so_qsr_hiprio;
  void *so_pcb;
  struct protosw *so_proto;
  struct ucred *so_cred;
  int so_error;
  struct sockbuf so_rcv, so_snd;
};

enum sopt_dir { SOPT_GET, SOPT_SET };
struct sockopt {
  enum sopt_dir sopt_dir;
  int sopt_level;
  int sopt_name;
  void *sopt_val;
  size_t sopt_valsize;
  struct thread *sopt_td;
};

/* Largest reservation (kern.ipc.maxsockbuf, 2 MiB) and the mbuf-bytes
 * factor of a reservation. */
#define SB_MAX (2 * 1024 * 1024)
#define SB_EFFICIENCY 8

int soreserve(struct socket *so, u_long sndcc, u_long rcvcc);
long sbspace(struct sockbuf *sb);
/* Appends m (a packet-header chain) as one record; buffer lock held. */
void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m);
/* Wakes the readers of so_rcv and releases its lock (held on entry). */
void sorwakeup_locked(struct socket *so);
void soisconnected(struct socket *so);
void soisdisconnected(struct socket *so);

int qsr_sosend_generic(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                       struct mbuf *control, int flags, struct thread *td);
int qsr_soreceive_generic(struct socket *so, struct sockaddr **psa, struct uio *uio,
                          struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
int qsr_sopoll_generic(struct socket *so, int events, struct ucred *active_cred, struct thread *td);

int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
             struct thread *td);
int sobind(struct socket *so, struct sockaddr *nam, struct thread *td);
int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
           struct mbuf *control, int flags, struct thread *td);
int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
              struct mbuf **controlp, int *flagsp);
int sopoll(struct socket *so, int events, struct ucred *active_cred, struct thread *td);
int sosetopt(struct socket *so, struct sockopt *sopt);
int soclose(struct socket *so);

#ifdef __cplusplus
}
#endif

#endif
