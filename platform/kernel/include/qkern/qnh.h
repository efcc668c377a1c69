/*
 * Fakes of the platform kernel's next-hop services that the forwarding-token
 * code calls: the logical-interface table by index, the interface
 * predicates (aggregate, endpoint, endpoint aggregate), the VPLS auxiliary
 * table, the replicated state the master engine hands over, and the
 * routing-socket interface-state machine's deferred requests.
 *
 * Route next hops themselves are struct rnh (net/rnh.h); interfaces are the
 * interface model's struct ifl (net/if_pfe.h). Tests fill the tables and
 * complete the queued requests; nothing here decides token behaviour.
 *
 * Leaves out: the kernel's next-hop tables and reference counts, the other
 * VPLS auxiliary fields, the other kinds of interface-state requests and the
 * hardware acknowledgements that complete them (a test does).
 */
#ifndef TAVIX_QKERN_QNH_H
#define TAVIX_QKERN_QNH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifl;
struct itable32;
struct rnh_tok_list;

/* ---- logical interfaces by index ---- */
/* The kernel's logical-interface table: struct ifl records by their
 * ifl_index (itable32_lookup). Every unit ifl_add makes is entered. */
extern struct itable32 *ifl_itable;
/* Enters a logical interface (its ifl_index names the entry); 0, or EINVAL
 * past the table's 65536 entries. */
int ifl_itable_add(struct ifl *ifl);

/* ---- interface predicates ----
 * Aggregate: the device record's ifd_aggregate. Endpoint: ifd_is_ep on a
 * device that is not an aggregate; endpoint aggregate: ifd_is_ep on one
 * that is. Each is 0 for a unit without a device record. */
int is_aggregate_ifl(struct ifl *ifl);
int ifl_is_ep(struct ifl *ifl);
int ifl_is_ep_lag(struct ifl *ifl);
/* The interface type code (the device record's ifd_devtype), 0 when none. */
int ifl_type_code(struct ifl *ifl);
/* The physical interface's hardware index (ifd_hw_index), 0 when none. */
uint32_t ifl_hw_index(struct ifl *ifl);

/* ---- VPLS auxiliary table ---- */
struct vpls_aux_entry {
  uint32_t va_ifl_index;
  uint32_t va_flags; /* VPLS_AUX_F_* */
};
/* The interface takes a bridge-domain token. */
#define VPLS_AUX_F_NEED_TOKEN 0x1
/* The entry of a logical interface, NULL when it has none. */
const struct vpls_aux_entry *vpls_aux_lookup(uint32_t ifl_index);
/* Test input: sets (flags) or, with flags -1, removes an entry. */
void qkern_vpls_aux_set(uint32_t ifl_index, long flags);

/* ---- replicated state of the master engine ---- */
/* What the master passed for the operation the backup now mirrors: the
 * token list of the next hop (NULL when it passed none). */
struct rtcb {
  const struct rnh_tok_list *rc_tokens;
};
/* The control block of the replicated operation in progress, NULL outside
 * one. Tests set it with qkern_set_current_rtcb. */
struct rtcb *tavix_get_current_rtcb(void);
void qkern_set_current_rtcb(struct rtcb *rc);

/* ---- deferred interface-state requests ---- */
struct rts_ifstate_req;
typedef void (*rts_ifstate_done_t)(struct rts_ifstate_req *req);
struct rts_ifstate_req {
  int rq_kind;                /* request kind (45: next-hop token release) */
  void *rq_rt;                /* the route the request belongs to */
  rts_ifstate_done_t rq_done; /* runs when the request completes */
  struct rts_ifstate_req *rq_next;
  size_t rq_size; /* payload bytes */
  void *rq_data;  /* the caller's payload, zeroed at creation */
};
/* A request of that kind with size zeroed payload bytes; NULL without
 * memory (M_NOWAIT). The caller fills it and queues it, or frees it with
 * rts_ifstate_req_free. */
struct rts_ifstate_req *rts_ifstate_substruct_request(int kind, size_t size);
void rts_ifstate_req_free(struct rts_ifstate_req *req);
/* Queues the request with the state machine of route rt; done runs (and
 * the request is freed) once the state change completes. 0, or EINVAL
 * without a route, request or completion function (the request is then the
 * caller's). */
int rts_rt_ifstate_change_for_type(void *rt, struct rts_ifstate_req *req, rts_ifstate_done_t done);
/* Test side: the number of queued requests, and completing up to n of them
 * oldest first (n < 0: all); returns how many completed. */
int qkern_rts_ifstate_pending(void);
int qkern_rts_ifstate_complete(int n);

#ifdef __cplusplus
}
#endif

#endif
