/*
 * A small IPv4 fragmenter behind ip_fragment / ip_flush: a packet that does
 * not fit is cut into fragments whose data are multiples of 8 bytes (offset
 * field in 8-byte units, more-fragments bit on every fragment but the last
 * of the original), each with a copy of the IPv4 header and a fresh header
 * checksum, and with a link-level header the caller gives put in front.
 *
 * Leaves out: option copying rules (every fragment carries the whole
 * original header, options included), path-MTU discovery and statistics.
 */
#ifndef TAVIX_NET_IP_FRAG_H
#define TAVIX_NET_IP_FRAG_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* Cuts the IPv4 packet m (consumed) into fragments of at most maxlen bytes
 * of IPv4 each and puts hdrlen bytes of hdr in front of every one. The
 * fragments are chained through m_nextpkt into *frags. Returns 0, EMSGSIZE
 * when the packet has the don't-fragment bit or maxlen leaves no room for
 * 8 data bytes, EINVAL for a packet that is no whole IPv4 packet, ENOBUFS
 * without memory; on an error nothing is left (*frags NULL). */
int ip_fragment(struct mbuf *m, int maxlen, const void *hdr, int hdrlen, struct mbuf **frags);
/* Sends every fragment of the list with out(arg, fragment), which consumes
 * it, in order; the first error is returned (the rest are still sent). */
int ip_flush(struct mbuf *frags, int (*out)(void *arg, struct mbuf *m), void *arg);

#ifdef __cplusplus
}
#endif

#endif
