/*
 * A stand-in for the platform kernel's device-route module "kalmet": the
 * virtual-chassis routes to other members, each with local, remote, global
 * and member ids, up to 24 virtual-chassis ports and a self-route flag.
 * Modules allocate a client id, read this node's member id and register
 * callbacks for table changes and for changes of the member id.
 *
 * Tests drive it: kalmet_test_entry_add / _change / _delete change the
 * table and call every registered table callback with the entry (ops 1
 * add, 2 delete, 3 change), kalmet_test_set_self_member calls the member
 * callbacks. A change runs its callbacks with the change lock held and the
 * table lock released, so callbacks may read entries and take their own
 * locks; changes are serialised.
 *
 * Left out: route lookups, next-hop tokens, per-client deregistration and
 * the route sources beyond the test hooks.
 */
#ifndef TAVIX_QKERN_KALMET_H
#define TAVIX_QKERN_KALMET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALMET_OP_ADD 1
#define KALMET_OP_DELETE 2
#define KALMET_OP_CHANGE 3
#define KALMET_MAX_VC_PORTS 24
#define KALMET_MAX_CLIENTS 8

typedef struct kalmet_vc_port {
  uint32_t kvp_dev_num;
  uint32_t kvp_port_num;
  uint32_t kvp_ifd_idx;
  uint32_t kvp_ifl_idx;
} kalmet_vc_port_t;

typedef struct kalmet_entry kalmet_entry_t;

typedef void (*kalmet_table_change_cb_t)(int op, void *entry, void *ctx);
typedef void (*kalmet_self_member_change_cb_t)(void *ctx, int new_member);

/* 0 and a new id in *id, or ENOSPC. */
int kalmet_client_id_alloc(int *id);
/* Gives a client id back; its callbacks are no longer called. */
void kalmet_client_id_free(int id);
/* 0 and this node's member id in *member, or an error set by the test. */
int kalmet_self_member_id(int *member);
/* 0, EINVAL for an unknown client id or NULL callback. */
int kalmet_table_change_register(int client_id, kalmet_table_change_cb_t cb, void *ctx);
int kalmet_self_member_change_register(int client_id, kalmet_self_member_change_cb_t cb, void *ctx);

uint32_t kalmet_entry_local_id(const kalmet_entry_t *e);
uint32_t kalmet_entry_remote_id(const kalmet_entry_t *e);
uint32_t kalmet_entry_global_id(const kalmet_entry_t *e);
uint32_t kalmet_entry_member_id(const kalmet_entry_t *e);
/* Port `index` of the entry: 0, or ENOENT past the entry's ports. */
int kalmet_entry_vc_port(const kalmet_entry_t *e, int unused, int index, kalmet_vc_port_t *out);
int kalmet_entry_is_self_route(const kalmet_entry_t *e);
/* "ADD", "DELETE", "CHANGE" or "UNKNOWN". */
const char *kalmet_op2str(int op);

/* ---- test hooks ---- */
/* A new entry (ports copied, at most 24), announced as op 1. */
kalmet_entry_t *kalmet_test_entry_add(uint32_t local, uint32_t remote, uint32_t global,
                                      uint32_t member, const kalmet_vc_port_t *ports, int nports,
                                      int self_route);
/* New ports for an entry, announced as op 3. */
void kalmet_test_entry_change(kalmet_entry_t *e, const kalmet_vc_port_t *ports, int nports);
/* Announces op 2, then frees the entry. */
void kalmet_test_entry_delete(kalmet_entry_t *e);
/* Announces any op (including unknown ones) for an entry. */
void kalmet_test_announce(int op, kalmet_entry_t *e);
/* This node's member id; the member callbacks run when it changes. */
void kalmet_test_set_self_member(int member);
/* Error answered by kalmet_self_member_id (0: none). */
void kalmet_test_fail_self_member(int err);
/* Error answered by kalmet_client_id_alloc and the registrations (0: none). */
void kalmet_test_fail_register(int err);
/* Drops every entry (without callbacks) and registration. */
void kalmet_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
