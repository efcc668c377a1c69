// mbufs and packet tags of the shim. A buffer is one allocation of type
// "mbuf": the struct mbuf header followed by its data room (MLEN, or
// MCLBYTES for a cluster), so every buffer and every tag a module forgets
// shows in the type's in-use count.
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/systm.h>

extern "C" {

MALLOC_DEFINE(M_MBUF, "mbuf", "mbufs and packet tags");

// Allocates the header and its data room as one block; m_buf points just past the struct, so
// freeing the header frees the data too. Only the header is zeroed, and the data room is left as
// malloc returned it.
static struct mbuf *mbuf_alloc(int how, short type, int flags, int room) {
  // M_WAITOK never fails in the kernel; the shim's malloc honours that.
  int mflags = (how & M_WAITOK) ? M_WAITOK : M_NOWAIT;
  auto *m = static_cast<struct mbuf *>(malloc(sizeof(struct mbuf) + (size_t)room, M_MBUF, mflags));
  if (m == NULL) {
    return NULL;
  }
  memset(m, 0, sizeof(*m));
  m->m_buf = reinterpret_cast<char *>(m + 1);
  m->m_data = m->m_buf;
  m->m_size = room;
  m->m_type = type;
  m->m_flags = flags;
  return m;
}

struct mbuf *m_get(int how, short type) {
  return mbuf_alloc(how, type, 0, MLEN);
}

struct mbuf *m_gethdr(int how, short type) {
  // Packet-header buffers get MHLEN bytes of room and start with M_PKTHDR already set.
  return mbuf_alloc(how, type, M_PKTHDR, MHLEN);
}

struct mbuf *m_getcl(int how, short type, int flags) {
  // Of flags only M_PKTHDR is kept. M_EXT marks the buffer as a cluster, which m_pullup and
  // move_pkthdr test.
  return mbuf_alloc(how, type, (flags & M_PKTHDR) | M_EXT, MCLBYTES);
}

// Returns the successor so that m_freem can walk the chain. Tags hang only off header buffers, so
// they are released together with the buffer that holds the header.
struct mbuf *m_free(struct mbuf *m) {
  struct mbuf *next = m->m_next;
  if (m->m_flags & M_PKTHDR) {
    m_tag_delete_chain(m, NULL);
  }
  free(m, M_MBUF);
  return next;
}

void m_freem(struct mbuf *m) {
  while (m != NULL) {
    m = m_free(m);
  }
}

// Moves the packet header (and its tags) from one buffer to another.
static void move_pkthdr(struct mbuf *to, struct mbuf *from) {
  // The destination keeps its own M_EXT bit, since that bit describes its storage, and takes every
  // other flag from the source, including M_PKTHDR.
  to->m_flags = (to->m_flags & M_EXT) | (from->m_flags & ~M_EXT);
  to->m_pkthdr = from->m_pkthdr;
  // Ownership of the tag list passes to the destination. Clearing it here stops a later m_free of
  // the source from freeing tags the destination now holds.
  from->m_pkthdr.tags = NULL;
  from->m_flags &= ~M_PKTHDR;
}

struct mbuf *m_pullup(struct mbuf *m, int len) {
  if (m->m_len >= len) {
    return m;
  }
  struct mbuf *first;
  // If len exceeds MHLEN, or the chain holds fewer than len bytes, the whole chain is freed and
  // the caller must not touch m again.
  if (len > MHLEN || (m_length(m, NULL) < (unsigned int)len)) {
    m_freem(m);
    return NULL;
  }
  // The first buffer is reused when it is not a cluster and has room after its data for len bytes.
  // Otherwise a fresh buffer takes over the header and becomes the new head.
  if (!(m->m_flags & M_EXT) && m->m_data + len <= m->m_buf + m->m_size && m->m_next != NULL) {
    first = m; // room behind the data of the first buffer
    m = m->m_next;
  } else {
    first = m_get(M_NOWAIT, (short)m->m_type);
    if (first == NULL) {
      m_freem(m);
      return NULL;
    }
    if (m->m_flags & M_PKTHDR) {
      move_pkthdr(first, m);
    }
  }
  // Move bytes from the following buffers until the first holds len.
  while (first->m_len < len && m != NULL) {
    int take = len - first->m_len;
    if (take > m->m_len) {
      take = m->m_len;
    }
    memcpy(first->m_data + first->m_len, m->m_data, (size_t)take);
    first->m_len += take;
    m->m_data += take;
    m->m_len -= take;
    if (m->m_len == 0) {
      m = m_free(m);
    }
  }
  first->m_next = m;
  return first;
}

struct mbuf *m_prepend(struct mbuf *m, int len, int how) {
  struct mbuf *mn =
      (m->m_flags & M_PKTHDR) ? m_gethdr(how, (short)m->m_type) : m_get(how, (short)m->m_type);
  // If len is larger than the new buffer's room, the call fails and frees both the new buffer and
  // the original chain.
  if (mn == NULL || len > mn->m_size) {
    if (mn != NULL) {
      free(mn, M_MBUF);
    }
    m_freem(m);
    return NULL;
  }
  if (m->m_flags & M_PKTHDR) {
    move_pkthdr(mn, m);
  }
  mn->m_next = m;
  // Data at the end of the new buffer, so a later prepend finds room.
  mn->m_data = mn->m_buf + mn->m_size - len;
  mn->m_len = len;
  return mn;
}

// A positive req_len trims from the front and a negative one from the tail. Emptied buffers stay
// in the chain with m_len 0; nothing is freed.
void m_adj(struct mbuf *mp, int req_len) {
  if (mp == NULL) {
    return;
  }
  if (req_len >= 0) {
    int len = req_len;
    for (struct mbuf *m = mp; m != NULL && len > 0; m = m->m_next) {
      int cut = m->m_len <= len ? m->m_len : len;
      m->m_len -= cut;
      m->m_data += cut;
      len -= cut;
    }
    if (mp->m_flags & M_PKTHDR) {
      // req_len - len is the amount actually cut. Asking for 50 on a 30-byte chain leaves len at
      // 20, so the header length drops by 30.
      mp->m_pkthdr.len -= req_len - len;
    }
    return;
  }
  int total = (int)m_length(mp, NULL);
  // Example: total 30 and req_len -5 give keep 25. With buffers of 10 and 20 bytes, the first
  // stays whole, the second is cut to 15 and any later buffers to 0.
  int keep = total + req_len;
  if (keep < 0) {
    keep = 0;
  }
  if (mp->m_flags & M_PKTHDR) {
    mp->m_pkthdr.len = keep;
  }
  for (struct mbuf *m = mp; m != NULL; m = m->m_next) {
    if (m->m_len >= keep) {
      m->m_len = keep;
      keep = 0;
    } else {
      keep -= m->m_len;
    }
  }
}

void m_copydata(const struct mbuf *m, int off, int len, void *cp) {
  char *out = static_cast<char *>(cp);
  // Skips every buffer that lies wholly before off, leaving off relative to the buffer where
  // copying starts.
  while (m != NULL && off >= m->m_len) {
    off -= m->m_len;
    m = m->m_next;
  }
  while (len > 0) {
    if (m == NULL) {
      // Running off the end of the chain is fatal rather than producing a short copy.
      panic("m_copydata: chain too short");
    }
    int n = m->m_len - off < len ? m->m_len - off : len;
    memcpy(out, m->m_data + off, (size_t)n);
    out += n;
    len -= n;
    off = 0;
    m = m->m_next;
  }
}

unsigned int m_length(struct mbuf *m, struct mbuf **last) {
  unsigned int len = 0;
  struct mbuf *l = m;
  for (; m != NULL; m = m->m_next) {
    len += (unsigned int)m->m_len;
    l = m;
  }
  // last receives the final buffer, or NULL when the chain is empty.
  if (last != NULL) {
    *last = l;
  }
  return len;
}

int m_append(struct mbuf *m0, int len, const void *cp) {
  struct mbuf *m;
  m_length(m0, &m);
  const char *src = static_cast<const char *>(cp);
  int remain = len;
  // The last buffer's free room is filled first. The remaining bytes go into new buffers of the
  // same type, using a cluster whenever more than MLEN bytes are still left.
  int space = M_TRAILINGSPACE(m);
  if (space > 0) {
    int n = space < remain ? space : remain;
    memcpy(m->m_data + m->m_len, src, (size_t)n);
    m->m_len += n;
    src += n;
    remain -= n;
  }
  while (remain > 0) {
    struct mbuf *n =
        remain > MLEN ? m_getcl(M_NOWAIT, (short)m->m_type, 0) : m_get(M_NOWAIT, (short)m->m_type);
    if (n == NULL) {
      // On allocation failure the bytes already appended stay in place and are counted in the
      // header length; the 0 return marks the append as partial.
      break;
    }
    int c = n->m_size < remain ? n->m_size : remain;
    memcpy(n->m_data, src, (size_t)c);
    n->m_len = c;
    src += c;
    remain -= c;
    m->m_next = n;
    m = n;
  }
  if (m0->m_flags & M_PKTHDR) {
    m0->m_pkthdr.len += len - remain;
  }
  return remain == 0;
}

struct mbuf *m_dup(const struct mbuf *m, int how) {
  unsigned int total = 0;
  for (const struct mbuf *p = m; p != NULL; p = p->m_next) {
    total += (unsigned int)p->m_len;
  }
  // The first buffer becomes a cluster when the payload would not fit an ordinary or header
  // buffer, so any frame up to MCLBYTES lands in a single buffer.
  struct mbuf *top =
      (m->m_flags & M_PKTHDR)
          ? (total > MHLEN ? m_getcl(how, (short)m->m_type, M_PKTHDR)
                           : m_gethdr(how, (short)m->m_type))
          : (total > MLEN ? m_getcl(how, (short)m->m_type, 0) : m_get(how, (short)m->m_type));
  if (top == NULL) {
    return NULL;
  }
  if (m->m_flags & M_PKTHDR) {
    top->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
    top->m_pkthdr.len = 0;
    top->m_flags |= m->m_flags & (M_BCAST | M_MCAST | M_EOR);
    // Tags are copied before any data. If one cannot be allocated, the partial copy is freed and
    // NULL is returned.
    if (!m_tag_copy_chain(top, m, how)) {
      m_freem(top);
      return NULL;
    }
  }
  // Keep the same leading room as the original's first buffer, within reason.
  int lead = M_LEADINGSPACE(m);
  // The lead is applied only when lead plus payload still fits, for example 16 bytes of lead with
  // 100 bytes of data.
  if (lead > 0 && (unsigned int)lead + total <= (unsigned int)top->m_size) {
    top->m_data += lead;
  }
  if (M_TRAILINGSPACE(top) >= (int)total) {
    // The whole frame fits the new buffer (every frame up to a cluster):
    // one copy per source buffer, no chain to walk.
    char *to = top->m_data;
    for (const struct mbuf *p = m; p != NULL; p = p->m_next) {
      memcpy(to, p->m_data, (size_t)p->m_len);
      to += p->m_len;
    }
    top->m_len = (int)total;
    if (top->m_flags & M_PKTHDR) {
      top->m_pkthdr.len = (int)total;
    }
  } else {
    // Larger payloads are built by appending each source buffer in turn, and m_append adds buffers
    // to the copy as needed.
    for (const struct mbuf *p = m; p != NULL; p = p->m_next) {
      if (p->m_len > 0 && !m_append(top, p->m_len, p->m_data)) {
        m_freem(top);
        return NULL;
      }
    }
  }
  if (!(m->m_flags & M_PKTHDR)) {
    top->m_pkthdr.len = 0;
  }
  return top;
}

// ---- packet tags ----

struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int wait) {
  // The length must fit the 16-bit m_tag_len field. The payload follows the struct in the same
  // allocation and is zeroed by M_ZERO.
  if (len < 0 || len > 0xffff) {
    return NULL;
  }
  int mflags = (wait & M_WAITOK) ? M_WAITOK : M_NOWAIT;
  auto *t = static_cast<struct m_tag *>(
      malloc(sizeof(struct m_tag) + (size_t)len, M_MBUF, mflags | M_ZERO));
  if (t == NULL) {
    return NULL;
  }
  t->m_tag_id = (uint16_t)type;
  t->m_tag_len = (uint16_t)len;
  t->m_tag_cookie = cookie;
  return t;
}

void m_tag_free(struct m_tag *t) {
  free(t, M_MBUF);
}

void m_tag_prepend(struct mbuf *m, struct m_tag *t) {
  // New tags go to the front, so m_tag_first returns the most recently prepended tag.
  t->m_tag_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

void m_tag_unlink(struct mbuf *m, struct m_tag *t) {
  // Walking pointer-to-link lets the head and inner links be unlinked the same way. A tag that is
  // not on the list is left alone.
  for (struct m_tag **pp = &m->m_pkthdr.tags; *pp != NULL; pp = &(*pp)->m_tag_next) {
    if (*pp == t) {
      *pp = t->m_tag_next;
      t->m_tag_next = NULL;
      return;
    }
  }
}

void m_tag_delete(struct mbuf *m, struct m_tag *t) {
  m_tag_unlink(m, t);
  m_tag_free(t);
}

void m_tag_delete_chain(struct mbuf *m, struct m_tag *t) {
  // With t NULL every tag is freed. Otherwise only the tags after t are freed, t and those before
  // it stay, and a t not on the list changes nothing.
  struct m_tag **pp = &m->m_pkthdr.tags;
  if (t != NULL) {
    while (*pp != NULL && *pp != t) {
      pp = &(*pp)->m_tag_next;
    }
    if (*pp == NULL) {
      return;
    }
    pp = &t->m_tag_next; // keep t itself
  }
  struct m_tag *p = *pp;
  *pp = NULL;
  while (p != NULL) {
    struct m_tag *next = p->m_tag_next;
    m_tag_free(p);
    p = next;
  }
}

struct m_tag *m_tag_first(struct mbuf *m) {
  return m->m_pkthdr.tags;
}

struct m_tag *m_tag_next(struct mbuf *m, struct m_tag *t) {
  (void)m;
  return t->m_tag_next;
}

// The search starts after t, or at the head when t is NULL. Passing back each previous result
// therefore walks every tag matching both cookie and type.
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t) {
  struct m_tag *p = t == NULL ? m->m_pkthdr.tags : t->m_tag_next;
  for (; p != NULL; p = p->m_tag_next) {
    if (p->m_tag_cookie == cookie && p->m_tag_id == type) {
      return p;
    }
  }
  return NULL;
}

int m_tag_copy_chain(struct mbuf *to, const struct mbuf *from, int how) {
  // Copies are appended after any tags the destination already has, in the source's order. On
  // failure, the copies made so far stay linked.
  struct m_tag **tail = &to->m_pkthdr.tags;
  while (*tail != NULL) {
    tail = &(*tail)->m_tag_next;
  }
  for (const struct m_tag *p = from->m_pkthdr.tags; p != NULL; p = p->m_tag_next) {
    struct m_tag *c = m_tag_alloc(p->m_tag_cookie, p->m_tag_id, p->m_tag_len, how);
    if (c == NULL) {
      return 0;
    }
    // Each tag's payload sits right after its struct m_tag, so c + 1 and p + 1 address the data
    // bytes.
    memcpy(c + 1, p + 1, p->m_tag_len);
    *tail = c;
    tail = &c->m_tag_next;
  }
  return 1;
}

// ---- test side ----

struct mbuf *kern_mbuf_build(const void *data, size_t len, const size_t *cuts, size_t ncuts,
                             size_t leading) {
  // cuts holds absolute, non-decreasing offsets, and ncuts cuts yield ncuts + 1 buffers. For
  // example, len 10 with cuts {4, 4} gives buffers of 4, 0 and 6 bytes. Only the first buffer gets
  // leading room and the packet header.
  const char *src = static_cast<const char *>(data);
  struct mbuf *top = NULL, *last = NULL;
  size_t start = 0;
  for (size_t i = 0; i <= ncuts; i++) {
    size_t end = i < ncuts ? cuts[i] : len;
    if (end < start || end > len) {
      m_freem(top);
      return NULL;
    }
    size_t piece = end - start;
    size_t lead = top == NULL ? leading : 0;
    struct mbuf *m;
    int flags = top == NULL ? M_PKTHDR : 0;
    if (piece + lead > (size_t)MLEN) {
      m = m_getcl(M_NOWAIT, MT_DATA, flags);
    } else {
      m = flags ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
    }
    // The buffer was chosen against MLEN, so this size check also covers a header buffer with its
    // MHLEN room.
    if (m == NULL || piece + lead > (size_t)m->m_size) {
      if (m != NULL) {
        m_free(m);
      }
      m_freem(top);
      return NULL;
    }
    m->m_data += lead;
    if (piece > 0) {
      memcpy(m->m_data, src + start, piece);
    }
    m->m_len = (int)piece;
    if (top == NULL) {
      top = m;
    } else {
      last->m_next = m;
    }
    last = m;
    start = end;
  }
  top->m_pkthdr.len = (int)len;
  return top;
}

// Copies at most size bytes but returns the full chain length, so a result above size shows that
// buf was too small.
size_t kern_mbuf_read(const struct mbuf *m, void *buf, size_t size) {
  size_t total = 0;
  char *out = static_cast<char *>(buf);
  for (; m != NULL; m = m->m_next) {
    size_t n = (size_t)m->m_len;
    if (total < size) {
      memcpy(out + total, m->m_data, total + n <= size ? n : size - total);
    }
    total += n;
  }
  return total;
}

int kern_mbuf_count(const struct mbuf *m) {
  int n = 0;
  for (; m != NULL; m = m->m_next) {
    n++;
  }
  return n;
}

} // extern "C"
