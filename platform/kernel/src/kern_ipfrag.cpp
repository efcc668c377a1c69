// The IPv4 fragmenter of the shim (net/ip_frag.h). The packet is read into
// one flat copy; each fragment is built whole in a new chain.
#include <string.h>

#include <vector>

#include <kern/errno.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <net/ip_frag.h>

namespace {

// Bits of the IPv4 flags and fragment-offset word. The offset counts 8-byte units.
constexpr int kIpMinHdr = 20;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1fff;

uint16_t get16(const uint8_t *p) {
  return (uint16_t)(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// Ones'-complement sum of 16-bit words with the carries folded back in. A trailing odd byte is
// skipped; IPv4 header lengths are multiples of 4.
uint16_t checksum(const uint8_t *h, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) {
    sum += get16(h + i);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return (uint16_t)~sum;
}

void free_list(struct mbuf *m) {
  while (m != NULL) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = NULL;
    m_freem(m);
    m = next;
  }
}

} // namespace

extern "C" {

// m is freed on every path. The packet must be IPv4 with a valid header length and a total-length
// field equal to the chain's length. hdr is a prefix copied before each fragment's IP header.
int ip_fragment(struct mbuf *m, int maxlen, const void *hdr, int hdrlen, struct mbuf **frags) {
  *frags = NULL;
  int total = (int)m_length(m, NULL);
  std::vector<uint8_t> pkt((size_t)total);
  if (total > 0) {
    m_copydata(m, 0, total, pkt.data());
  }
  int hl = total >= kIpMinHdr ? (pkt[0] & 0xf) * 4 : 0;
  if (total < kIpMinHdr || (pkt[0] >> 4) != 4 || hl < kIpMinHdr || hl > total ||
      get16(&pkt[2]) != total || hdrlen < 0) {
    m_freem(m);
    return EINVAL;
  }
  uint16_t word = get16(&pkt[6]);
  // Payload per fragment, rounded down to 8 bytes: with maxlen 1500 and a 20-byte header it is
  // 1480.
  int chunk = ((maxlen - hl) / 8) * 8;
  if ((word & kDontFragment) || chunk < 8) {
    m_freem(m);
    return EMSGSIZE;
  }
  // A packet that is itself a fragment keeps its place: new offsets add to its existing one.
  int base = (word & kOffsetMask) * 8;
  bool last_more = (word & kMoreFragments) != 0;
  struct mbuf *head = NULL, **tail = &head;
  for (int off = hl; off < total; off += chunk) {
    int len = total - off < chunk ? total - off : chunk;
    // MF is set on all but the last piece, and on the last as well if the original had MF. For
    // 3000 bytes with a 20-byte header, the pieces carry 1480, 1480 and 20 bytes at offsets 0, 185
    // and 370.
    bool more = off + len < total || last_more;
    std::vector<uint8_t> f((size_t)(hdrlen + hl + len));
    if (hdrlen > 0) {
      memcpy(f.data(), hdr, (size_t)hdrlen);
    }
    uint8_t *ip = f.data() + hdrlen;
    memcpy(ip, pkt.data(), (size_t)hl);
    memcpy(ip + hl, pkt.data() + off, (size_t)len);
    put16(ip + 2, (uint16_t)(hl + len));
    put16(ip + 6, (uint16_t)((word & kDontFragment) | (more ? kMoreFragments : 0) |
                             (((base + off - hl) / 8) & kOffsetMask)));
    // The checksum field must be zero while the sum is taken.
    put16(ip + 10, 0);
    put16(ip + 10, checksum(ip, hl));
    struct mbuf *fm = m_gethdr(M_NOWAIT, MT_DATA);
    // On failure every fragment built so far is freed with the packet, and the call returns
    // ENOBUFS.
    if (fm == NULL || !m_append(fm, (int)f.size(), f.data())) {
      m_freem(fm);
      free_list(head);
      m_freem(m);
      return ENOBUFS;
    }
    fm->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
    *tail = fm;
    tail = &fm->m_nextpkt;
  }
  m_freem(m);
  *frags = head;
  return 0;
}

// Each fragment is unlinked and passed to out, even after an error. Returns the first nonzero
// error, or 0.
int ip_flush(struct mbuf *frags, int (*out)(void *arg, struct mbuf *m), void *arg) {
  int first = 0;
  while (frags != NULL) {
    struct mbuf *next = frags->m_nextpkt;
    frags->m_nextpkt = NULL;
    int err = out(arg, frags);
    if (first == 0) {
      first = err;
    }
    frags = next;
  }
  return first;
}

} // extern "C"
