/*
 * The names halvor exports to other kernel modules: what kelvo installs as
 * platform hooks. Everything else halvor's files share stays in its private
 * halvor.h, which includes this header so both sides see one declaration.
 */
#ifndef TAVIX_KERNEL_RE_PLATFORM_INCLUDE_HALVOR_EXPORTS_H
#define TAVIX_KERNEL_RE_PLATFORM_INCLUDE_HALVOR_EXPORTS_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifl;
struct mbuf;

/* The TTP IPv4 output-address hook: writes to *out the internal address a
 * TTP packet leaving ifp (logical unit ifl, may be NULL) is sent from. On
 * the newer platform families that is the plane of the cascaded port or the
 * local IRI address; otherwise the plane's address, and m (may be NULL) is
 * tagged for routing table 1. Returns 0, or an error number (ENOMEM: no
 * memory for the tag). */
int qel_get_ttp_ip_output_addr(struct ifnet *ifp, struct ifl *ifl, uint32_t *out, void *unused,
                               struct mbuf *m);

#ifdef __cplusplus
}
#endif

#endif
