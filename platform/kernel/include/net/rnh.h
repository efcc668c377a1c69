/*
 * Route next hops of the platform kernel, as far as a platform hook sees
 * them: the next hop's kind, type byte and flags, and a next-hop request
 * that may carry a hardware id.
 *
 * Leaves out: everything else of a next hop (gateways, interfaces, tokens,
 * reference counts) and of a request.
 */
#ifndef TAVIX_NET_RNH_H
#define TAVIX_NET_RNH_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* nh_flags: the next hop takes a hardware id. */
#define RNH_F_HW_ID 0x1

struct rnh {
  int nh_kind;     /* next-hop kind (85 unicast list, 129 ...) */
  uint8_t nh_type; /* type byte */
  uint32_t nh_flags;
};

struct rnh_req {
  int rq_has_hw_id; /* the request carries a hardware id */
  uint32_t rq_hw_id;
};

#ifdef __cplusplus
}
#endif

#endif
