/*
 * mbuf(9) of the shim: chains of buffers with a packet header, clusters, and
 * packet tags (m_tag). Every mbuf is one malloc(9) allocation of type "mbuf"
 * (header and data together) and every tag one allocation of the same type,
 * so failure injection reaches pull-ups, prepends and copies, and a test sees
 * a leaked frame in the type's in-use count.
 *
 * Leaves out: external storage other than the shim's own clusters, reference
 * counted (shared) clusters, checksum offload flags, m_copym/m_split and the
 * packet queues; M_WAITOK requests are served like M_NOWAIT ones except that
 * they never fail.
 */
#ifndef TAVIX_KERN_MBUF_H
#define TAVIX_KERN_MBUF_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data room of a plain mbuf and of a cluster. */
#define MLEN 224
#define MHLEN 224
#define MCLBYTES 2048

#define MT_DATA 1
#define MT_HEADER MT_DATA

/* m_flags */
#define M_EXT 0x00000001
#define M_PKTHDR 0x00000002
#define M_EOR 0x00000004
#define M_BCAST 0x00000010
#define M_MCAST 0x00000020

struct ifnet;

/* A packet tag: a typed block of bytes that travels with the frame. */
struct m_tag {
  struct m_tag *m_tag_next;
  uint16_t m_tag_id;     /* tag type */
  uint16_t m_tag_len;    /* bytes of data after the header */
  uint32_t m_tag_cookie; /* ABI/module cookie, MTAG_ABI_COMPAT for plain tags */
};
#define MTAG_ABI_COMPAT 0

struct pkthdr {
  struct ifnet *rcvif; /* interface the frame came in on */
  int len;             /* total length of the chain */
  struct m_tag *tags;  /* packet tags, newest first */
};

struct mbuf {
  struct mbuf *m_next;    /* next buffer of this frame */
  struct mbuf *m_nextpkt; /* next frame in a queue */
  char *m_data;           /* first byte of data */
  int m_len;              /* bytes of data in this buffer */
  int m_type;
  int m_flags;
  int m_size;             /* room of the buffer (MLEN or MCLBYTES) */
  struct pkthdr m_pkthdr; /* valid with M_PKTHDR */
  char *m_buf;            /* start of the buffer (follows the header) */
};

#define mtod(m, t) ((t)((m)->m_data))
#define M_LEADINGSPACE(m) ((int)((m)->m_data - (m)->m_buf))
#define M_TRAILINGSPACE(m) ((int)((m)->m_buf + (m)->m_size - ((m)->m_data + (m)->m_len)))

/* Buffers: NULL without memory (how: M_NOWAIT or M_WAITOK). m_gethdr and
 * m_getcl with M_PKTHDR start a frame of length 0 with no interface. */
struct mbuf *m_get(int how, short type);
struct mbuf *m_gethdr(int how, short type);
struct mbuf *m_getcl(int how, short type, int flags);
/* Frees one buffer (and the frame's tags when it has the header); returns
 * the next one. */
struct mbuf *m_free(struct mbuf *m);
void m_freem(struct mbuf *m);

/* Makes the first len bytes contiguous in the first buffer. Returns the
 * (possibly new) chain, or NULL after freeing the whole chain when there is
 * no memory, len exceeds MHLEN or the chain is shorter than len. */
struct mbuf *m_pullup(struct mbuf *m, int len);
/* Room for len more bytes in front: in place when the first buffer has that
 * much leading space, else in a new buffer that takes over the header.
 * Returns the chain, or NULL after freeing it. */
struct mbuf *m_prepend(struct mbuf *m, int len, int how);
#define M_PREPEND(m, plen, how)                                                                    \
  do {                                                                                             \
    struct mbuf **_mmp = &(m);                                                                     \
    struct mbuf *_mm = *_mmp;                                                                      \
    int _mplen = (plen);                                                                           \
    if (M_LEADINGSPACE(_mm) >= _mplen) {                                                           \
      _mm->m_data -= _mplen;                                                                       \
      _mm->m_len += _mplen;                                                                        \
    } else {                                                                                       \
      _mm = m_prepend(_mm, _mplen, (how));                                                         \
    }                                                                                              \
    if (_mm != NULL && (_mm->m_flags & M_PKTHDR))                                                  \
      _mm->m_pkthdr.len += _mplen;                                                                 \
    *_mmp = _mm;                                                                                   \
  } while (0)
/* Trims len bytes from the front (len > 0) or the back (len < 0). */
void m_adj(struct mbuf *m, int len);
/* Copies len bytes from offset off of the chain into cp (the chain must
 * hold them; the kernel panics otherwise, and so does the shim). */
void m_copydata(const struct mbuf *m, int off, int len, void *cp);
/* A full copy of the frame, header and tags included; NULL without memory. */
struct mbuf *m_dup(const struct mbuf *m, int how);
/* Appends len bytes, adding buffers as needed; 1, or 0 without memory. */
int m_append(struct mbuf *m, int len, const void *cp);
/* Bytes in the chain; *last (when given) receives the last buffer. */
unsigned int m_length(struct mbuf *m, struct mbuf **last);

/* Packet tags. */
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int wait);
#define m_tag_get(type, len, wait) m_tag_alloc(MTAG_ABI_COMPAT, (type), (len), (wait))
void m_tag_free(struct m_tag *t);
void m_tag_prepend(struct mbuf *m, struct m_tag *t);
void m_tag_unlink(struct mbuf *m, struct m_tag *t);
/* Unlinks and frees. */
void m_tag_delete(struct mbuf *m, struct m_tag *t);
void m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
/* The first tag of that cookie and type after t (t NULL: from the start). */
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t);
#define m_tag_find(m, type, start) m_tag_locate((m), MTAG_ABI_COMPAT, (type), (start))
struct m_tag *m_tag_first(struct mbuf *m);
struct m_tag *m_tag_next(struct mbuf *m, struct m_tag *t);
/* Copies every tag of from onto to; 1, or 0 without memory. */
int m_tag_copy_chain(struct mbuf *to, const struct mbuf *from, int how);

#ifdef __cplusplus
}
#endif

#endif
