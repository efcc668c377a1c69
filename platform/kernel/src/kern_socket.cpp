// Sockets of the shim: domains, socket buffers, the generic datagram send,
// receive and poll routines and the kernel's consumer calls. See
// kern/socketvar.h for what is left out.
#include <string.h>

#include <kern/errno.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/socketvar.h>
#include <kern/systm.h>

MALLOC_DEFINE(M_PCB, "pcb", "protocol control block");
MALLOC_DEFINE(M_SOCKET, "socket", "socket structure");

namespace {

// Domains are added at start-up, before any thread; read-only afterwards.
struct domain *g_domains;

// The buffer bytes one mbuf of a chain accounts for.
u_int mbuf_bytes(const struct mbuf *m) {
  // Counts the mbuf header plus its full storage, so sb_mbcnt measures memory held rather than
  // payload; sbspace compares it with sb_mbmax.
  return (u_int)(sizeof(struct mbuf) + (u_int)m->m_size);
}

// Zeroes the counters and record lists, then makes the buffer's mutex; socreate and soclose pair
// this with mtx_destroy.
void sb_init(struct sockbuf *sb, const char *name) {
  memset(sb, 0, sizeof(*sb));
  mtx_init(&sb->sb_mtx, name, NULL, MTX_DEF);
}

// Frees every record; the caller holds the buffer lock or owns the socket.
void sb_flush(struct sockbuf *sb) {
  // Each record is unlinked from m_nextpkt before m_freem, which frees one chain through m_next.
  while (sb->sb_mb != NULL) {
    struct mbuf *rec = sb->sb_mb;
    sb->sb_mb = rec->m_nextpkt;
    rec->m_nextpkt = NULL;
    m_freem(rec);
  }
  sb->sb_lastrecord = NULL;
  sb->sb_cc = 0;
  sb->sb_mbcnt = 0;
}

// Rejects cc above SB_MAX scaled by MCLBYTES over header plus MCLBYTES; sb_mbmax becomes cc times
// SB_EFFICIENCY, capped at SB_MAX. Queued data is not touched, so shrinking below sb_cc makes
// sbspace negative.
int sb_reserve(struct sockbuf *sb, u_long cc) {
  // As FreeBSD: the byte limit leaves room for mbuf headers in SB_MAX.
  u_long max_adj = (u_long)SB_MAX * MCLBYTES / (sizeof(struct mbuf) + MCLBYTES);
  if (cc > max_adj) {
    return ENOBUFS;
  }
  sb->sb_hiwat = (u_int)cc;
  sb->sb_mbmax = (u_int)(cc * SB_EFFICIENCY < SB_MAX ? cc * SB_EFFICIENCY : SB_MAX);
  return 0;
}

// Copies up to len bytes between a chain and a kernel uio, advancing it.
void uio_from_chain(struct mbuf *m, struct uio *uio, size_t len) {
  // off tracks the position in the chain while each iovec fills. A used-up iovec is dropped from
  // the uio: len 10 with iovecs of 4 and 8 bytes fills the first, then puts 6 into the second,
  // leaving it 2 bytes of room. The loop stops early when iovecs run out.
  size_t off = 0;
  while (len > 0 && uio->uio_iovcnt > 0) {
    struct kiovec *iov = uio->uio_iov;
    size_t n = iov->iov_len < len ? iov->iov_len : len;
    m_copydata(m, (int)off, (int)n, iov->iov_base);
    iov->iov_base = static_cast<char *>(iov->iov_base) + n;
    iov->iov_len -= n;
    if (iov->iov_len == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
    }
    uio->uio_resid -= (ssize_t)n;
    uio->uio_offset += (off_t)n;
    off += n;
    len -= n;
  }
}

} // namespace

extern "C" {

void domain_add(void *arg) {
  auto *dp = static_cast<struct domain *>(arg);
  // Points each protocol entry back at its domain, pushes the domain at the head of the list and
  // then runs its init hook.
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    pr->pr_domain = dp;
  }
  dp->dom_next = g_domains;
  g_domains = dp;
  if (dp->dom_init != NULL) {
    dp->dom_init();
  }
}

// Returns the first match, so a domain added later shadows an earlier one of the same family.
struct domain *pffinddomain(int family) {
  for (struct domain *dp = g_domains; dp != NULL; dp = dp->dom_next) {
    if (dp->dom_family == family) {
      return dp;
    }
  }
  return NULL;
}

// Stubs that protocols use for requests they do not handle.
int pru_accept_notsupp(struct socket *, struct sockaddr **) {
  return EOPNOTSUPP;
}
int pru_connect_notsupp(struct socket *, struct sockaddr *, struct thread *) {
  return EOPNOTSUPP;
}
int pru_connect2_notsupp(struct socket *, struct socket *) {
  return EOPNOTSUPP;
}
int pru_control_notsupp(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *) {
  return EOPNOTSUPP;
}
int pru_listen_notsupp(struct socket *, int, struct thread *) {
  return EOPNOTSUPP;
}
int pru_rcvoob_notsupp(struct socket *, struct mbuf *, int) {
  return EOPNOTSUPP;
}

// Each buffer is locked on its own. A send reservation that succeeded stays in place when the
// receive reservation then fails.
int soreserve(struct socket *so, u_long sndcc, u_long rcvcc) {
  SOCKBUF_LOCK(&so->so_snd);
  int err = sb_reserve(&so->so_snd, sndcc);
  SOCKBUF_UNLOCK(&so->so_snd);
  if (err != 0) {
    return err;
  }
  SOCKBUF_LOCK(&so->so_rcv);
  err = sb_reserve(&so->so_rcv, rcvcc);
  SOCKBUF_UNLOCK(&so->so_rcv);
  return err;
}

// Room is the smaller of byte room and mbuf room, 0 once receiving is shut. It can be negative
// when the counts exceed the limits.
long sbspace(struct sockbuf *sb) {
  if (sb->sb_state & SBS_CANTRCVMORE) {
    return 0;
  }
  long bytes = (long)sb->sb_hiwat - (long)sb->sb_cc;
  long mbufs = (long)sb->sb_mbmax - (long)sb->sb_mbcnt;
  return bytes < mbufs ? bytes : mbufs;
}

// The caller holds the buffer lock. m becomes a new record at the tail and every mbuf of its chain
// is added to both counts; a NULL m is ignored.
void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m) {
  if (m == NULL) {
    return;
  }
  m->m_nextpkt = NULL;
  for (struct mbuf *n = m; n != NULL; n = n->m_next) {
    sb->sb_cc += (u_int)n->m_len;
    sb->sb_mbcnt += mbuf_bytes(n);
  }
  if (sb->sb_lastrecord != NULL) {
    sb->sb_lastrecord->m_nextpkt = m;
  } else {
    sb->sb_mb = m;
  }
  sb->sb_lastrecord = m;
}

// Wakes soreceive sleepers, who sleep on &sb_cc, only when one is flagged; it always releases the
// lock the caller took.
void sorwakeup_locked(struct socket *so) {
  struct sockbuf *sb = &so->so_rcv;
  if (sb->sb_flags & SB_WAIT) {
    wakeup(&sb->sb_cc);
  }
  SOCKBUF_UNLOCK(sb);
}

void soisconnected(struct socket *so) {
  so->so_state |= SS_ISCONNECTED;
}

void soisdisconnected(struct socket *so) {
  so->so_state &= (short)~SS_ISCONNECTED;
}

// Control mbufs are always dropped. Without a prebuilt chain, the whole uio is copied into one
// packet-header chain and marked consumed; the chain then passes to pru_send.
int qsr_sosend_generic(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                       struct mbuf *control, int flags, struct thread *td) {
  (void)flags;
  if (control != NULL) {
    m_freem(control);
  }
  if (top == NULL) {
    if (uio == NULL) {
      return EINVAL;
    }
    ssize_t resid = uio->uio_resid;
    if (resid < 0) {
      return EINVAL;
    }
    // Atomic protocols refuse a message larger than the send buffer: sb_hiwat 9216 and resid 10000
    // give EMSGSIZE.
    if ((so->so_proto->pr_flags & PR_ATOMIC) && (u_long)resid > so->so_snd.sb_hiwat) {
      return EMSGSIZE;
    }
    top = m_gethdr(M_WAITOK, 1);
    for (int i = 0; i < uio->uio_iovcnt; i++) {
      struct kiovec *iov = &uio->uio_iov[i];
      if (iov->iov_len > 0 && !m_append(top, (int)iov->iov_len, iov->iov_base)) {
        m_freem(top);
        return ENOBUFS;
      }
    }
    uio->uio_offset += resid;
    uio->uio_resid = 0;
  }
  // Checked after the copy, so the built chain is freed here.
  if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
    m_freem(top);
    return EPIPE;
  }
  return so->so_proto->pr_usrreqs->pru_send(so, 0, top, addr, NULL, td);
}

// Each call dequeues one whole record.
int qsr_soreceive_generic(struct socket *so, struct sockaddr **psa, struct uio *uio,
                          struct mbuf **mp0, struct mbuf **controlp, int *flagsp) {
  if (psa != NULL) {
    *psa = NULL;
  }
  if (controlp != NULL) {
    *controlp = NULL;
  }
  int flags = flagsp != NULL ? *flagsp : 0;
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  // Sleeps until a record arrives. A shut receive side returns 0 with nothing copied, and a
  // nonblocking call gets EWOULDBLOCK. sb_waiters keeps SB_WAIT set until the last sleeper leaves.
  while (sb->sb_mb == NULL) {
    if (sb->sb_state & SBS_CANTRCVMORE) {
      SOCKBUF_UNLOCK(sb);
      return 0;
    }
    if ((flags & MSG_DONTWAIT) || (so->so_state & SS_NBIO)) {
      SOCKBUF_UNLOCK(sb);
      return EWOULDBLOCK;
    }
    sb->sb_flags |= SB_WAIT;
    sb->sb_waiters++;
    msleep(&sb->sb_cc, &sb->sb_mtx, 0, "sbwait", 0);
    if (--sb->sb_waiters == 0) {
      sb->sb_flags &= (short)~SB_WAIT;
    }
  }
  // The record and its counts are taken off under the lock, so the buffer stays consistent before
  // it is unlocked.
  struct mbuf *rec = sb->sb_mb;
  sb->sb_mb = rec->m_nextpkt;
  if (sb->sb_mb == NULL) {
    sb->sb_lastrecord = NULL;
  }
  rec->m_nextpkt = NULL;
  for (struct mbuf *n = rec; n != NULL; n = n->m_next) {
    sb->sb_cc -= (u_int)n->m_len;
    sb->sb_mbcnt -= mbuf_bytes(n);
  }
  SOCKBUF_UNLOCK(sb);
  size_t len = m_length(rec, NULL);
  int outflags = 0;
  // The caller takes the chain and uio_resid drops by the record length, though nothing is copied.
  if (mp0 != NULL) {
    *mp0 = rec;
    rec = NULL;
    if (uio != NULL) {
      uio->uio_resid -= (ssize_t)len;
    }
  } else if (uio != NULL) {
    // Copies min(resid, length): resid 100 and a 150-byte record copy 100, set MSG_TRUNC and free
    // the last 50 with the chain.
    size_t take = (size_t)uio->uio_resid < len ? (size_t)uio->uio_resid : len;
    uio_from_chain(rec, uio, take);
    if (take < len) {
      outflags |= MSG_TRUNC; // a datagram's rest is dropped
    }
  }
  m_freem(rec);
  if (flagsp != NULL) {
    *flagsp = outflags;
  }
  // Protocols wanting PR_WANTRCVD hear of the dequeue with the caller's input flags, only while
  // still attached.
  if ((so->so_proto->pr_flags & PR_WANTRCVD) && so->so_pcb != NULL) {
    so->so_proto->pr_usrreqs->pru_rcvd(so, flags);
  }
  return 0;
}

// Readable when a record is queued or receiving is shut, so a reader sees end of data. Writable
// when sbspace is positive; the two locks are taken one at a time.
int qsr_sopoll_generic(struct socket *so, int events, struct ucred *active_cred,
                       struct thread *td) {
  (void)active_cred;
  (void)td;
  int revents = 0;
  SOCKBUF_LOCK(&so->so_rcv);
  if ((events & (POLLIN | POLLRDNORM)) &&
      (so->so_rcv.sb_mb != NULL || (so->so_rcv.sb_state & SBS_CANTRCVMORE))) {
    revents |= events & (POLLIN | POLLRDNORM);
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  if ((events & POLLOUT) && sbspace(&so->so_snd) > 0) {
    revents |= POLLOUT;
  }
  SOCKBUF_UNLOCK(&so->so_snd);
  return revents;
}

// Picks the first protosw of the type whose protocol matches, with 0 matching any. Failing that,
// it gives EPROTOTYPE for proto 0 and EPROTONOSUPPORT otherwise. The buffers are ready before
// pru_attach; on attach failure the mutexes are destroyed and *aso is left unset.
int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
             struct thread *td) {
  struct domain *dp = pffinddomain(dom);
  if (dp == NULL) {
    return EAFNOSUPPORT;
  }
  struct protosw *prp = NULL;
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    if (pr->pr_type == type && (proto == 0 || pr->pr_protocol == proto)) {
      prp = pr;
      break;
    }
  }
  if (prp == NULL) {
    return proto == 0 ? EPROTOTYPE : EPROTONOSUPPORT;
  }
  if (prp->pr_usrreqs->pru_attach == NULL) {
    return EPROTONOSUPPORT;
  }
  auto *so =
      static_cast<struct socket *>(malloc(sizeof(struct socket), M_SOCKET, M_WAITOK | M_ZERO));
  so->so_type = (short)type;
  so->so_proto = prp;
  so->so_cred = cred;
  sb_init(&so->so_rcv, "so_rcv");
  sb_init(&so->so_snd, "so_snd");
  int err = prp->pr_usrreqs->pru_attach(so, proto, td);
  if (err != 0) {
    mtx_destroy(&so->so_rcv.sb_mtx);
    mtx_destroy(&so->so_snd.sb_mtx);
    free(so, M_SOCKET);
    return err;
  }
  *aso = so;
  return 0;
}

int sobind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

// sobind, sosend, soreceive and sopoll dispatch straight to the protocol's table with no checks of
// their own.
int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
           struct mbuf *control, int flags, struct thread *td) {
  return so->so_proto->pr_usrreqs->pru_sosend(so, addr, uio, top, control, flags, td);
}

int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
              struct mbuf **controlp, int *flagsp) {
  return so->so_proto->pr_usrreqs->pru_soreceive(so, psa, uio, mp0, controlp, flagsp);
}

int sopoll(struct socket *so, int events, struct ucred *active_cred, struct thread *td) {
  return so->so_proto->pr_usrreqs->pru_sopoll(so, events, active_cred, td);
}

// Only SOL_SOCKET sets carrying at least an int are taken. The direction is checked before the
// name, so a bad direction gives EINVAL even for unknown options. Buffer sizes must be positive
// and are reserved under that buffer's lock.
int sosetopt(struct socket *so, struct sockopt *sopt) {
  if (sopt->sopt_level != SOL_SOCKET) {
    return ENOPROTOOPT;
  }
  int v = 0;
  if (sopt->sopt_dir != SOPT_SET || sopt->sopt_val == NULL || sopt->sopt_valsize < sizeof(int)) {
    return EINVAL;
  }
  memcpy(&v, sopt->sopt_val, sizeof(v));
  switch (sopt->sopt_name) {
  case SO_SNDBUF:
  case SO_RCVBUF: {
    if (v < 1) {
      return EINVAL;
    }
    struct sockbuf *sb = sopt->sopt_name == SO_SNDBUF ? &so->so_snd : &so->so_rcv;
    SOCKBUF_LOCK(sb);
    int err = sb_reserve(sb, (u_long)v);
    SOCKBUF_UNLOCK(sb);
    return err;
  }
  case SO_QSR_HIPRIO:
    so->so_qsr_hiprio = v != 0;
    return 0;
  default:
    return ENOPROTOOPT;
  }
}

// Closes, then detaches if a pcb remains, marks the receive side shut and empties both buffers
// before freeing. It always returns 0, and so must not be used afterwards.
int soclose(struct socket *so) {
  struct pr_usrreqs *pru = so->so_proto->pr_usrreqs;
  if (pru->pru_close != NULL) {
    pru->pru_close(so);
  }
  if (so->so_pcb != NULL && pru->pru_detach != NULL) {
    pru->pru_detach(so);
  }
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sb_flush(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  sb_flush(&so->so_snd);
  SOCKBUF_UNLOCK(&so->so_snd);
  mtx_destroy(&so->so_rcv.sb_mtx);
  mtx_destroy(&so->so_snd.sb_mtx);
  free(so, M_SOCKET);
  return 0;
}

} // extern "C"
