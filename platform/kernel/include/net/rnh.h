/*
 * Route next hops of the platform kernel, as far as a platform hook sees
 * them: the next hop's kind, type byte and flags, and a next-hop request
 * that may carry a hardware id; for the forwarding-token hooks also its id,
 * family, private flag, route, logical interface, hardware-token list and,
 * on an IRB interface, the index of the underlying L2 interface.
 *
 * Leaves out: everything else of a next hop (gateways, reference counts,
 * the next-hop tables) and of a request.
 */
#ifndef TAVIX_NET_RNH_H
#define TAVIX_NET_RNH_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* nh_flags: the next hop takes a hardware id. */
#define RNH_F_HW_ID 0x1

/* nh_flags: a private next hop (internal use, never programmed). */
#define RNH_F_PRIVATE 0x2

/* A next hop's hardware-token list: tl_len bytes at tl_data; the token
 * lists of this platform are 12 bytes, three 32-bit words in network order
 * whose second is the token value. */
struct rnh_tok_list {
  uint32_t tl_type;
  uint32_t tl_len;
  uint8_t *tl_data;
};

struct ifl;

struct rnh {
  int nh_kind;     /* next-hop kind (85 unicast list, 129 ...) */
  uint8_t nh_type; /* type byte */
  uint32_t nh_flags;
  uint32_t nh_id;
  int nh_family;
  void *nh_rt;                    /* the route it belongs to, NULL when none */
  struct ifl *nh_ifl;             /* outgoing logical interface */
  struct rnh_tok_list *nh_tokens; /* NULL: no token */
  uint32_t nh_l2_ifl_idx;         /* IRB: the underlying L2 interface, 0: none */
};

struct rnh_req {
  int rq_has_hw_id; /* the request carries a hardware id */
  uint32_t rq_hw_id;
};

#ifdef __cplusplus
}
#endif

#endif
