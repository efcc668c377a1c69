/*
 * Between the generated parser and scanner (C) and the code generator of the
 * filter compiler. Every node lives on the parse's node list from the moment
 * it is made, so an abandoned parse releases them all. A function that takes
 * nodes returns NULL when one of them is NULL or when the parse must stop (out
 * of memory, buffer full); the grammar then aborts.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_IMPL_H
#define TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_IMPL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum rts_node_type {
  RTS_N_CONST,   /* number or keyword */
  RTS_N_LITERAL, /* quoted string */
  RTS_N_OPER,
  RTS_N_PATH, /* a member-path name or "$" */
  RTS_N_IPV4,
  RTS_N_IPV6
};

/* Operator codes of the instruction payload. */
enum rts_op {
  RTS_OP_EQ = 0,
  RTS_OP_GT = 1,
  RTS_OP_LT = 2,
  RTS_OP_GE = 3,
  RTS_OP_LE = 4,
  RTS_OP_NE = 5,
  RTS_OP_ADD = 6,
  RTS_OP_SUB = 7,
  RTS_OP_EQ_V4 = 10,
  RTS_OP_NE_V4 = 11,
  RTS_OP_EQ_V6 = 12,
  RTS_OP_NE_V6 = 13,
  RTS_OP_AND = 14,
  RTS_OP_OR = 15,
  RTS_OP_MEMBER = 16,
  RTS_OP_MEMBER_CHAIN = 17,
  RTS_OP_MATCH = 18,
  RTS_OP_BITAND = 19
};

typedef struct rts_node rts_node_t;

/* Scanner side: a node for a token. NULL after reporting "Out of memory!". */
rts_node_t *rts_scan_text(enum rts_node_type type, const char *text, size_t len);
rts_node_t *rts_scan_number(const char *digits);
/* An identifier: a keyword or "NULL" becomes a number, anything else a name. */
rts_node_t *rts_scan_ident(const char *text, size_t len, int *is_number);

/* Parser side: each emits the node's instruction in recognition order. */
rts_node_t *rts_gen_name(rts_node_t *name);
rts_node_t *rts_gen_context(rts_node_t *dollar);
rts_node_t *rts_gen_member(rts_node_t *left, int arrow, rts_node_t *right);
void rts_gen_path_end(void);
rts_node_t *rts_gen_number(rts_node_t *num);
rts_node_t *rts_gen_string(rts_node_t *str);
rts_node_t *rts_gen_ipv4(rts_node_t *addr);
rts_node_t *rts_gen_ipv6(rts_node_t *addr, rts_node_t *prefix);
rts_node_t *rts_gen_binop(enum rts_op code, rts_node_t *left, rts_node_t *right);
rts_node_t *rts_gen_match(rts_node_t *left, rts_node_t *str);
/* The whole filter was recognised: writes the header's length field. */
int rts_gen_finish(rts_node_t *root);

/* Reports one error: "%s \n" on standard error. */
void rts_report(const char *msg);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_IMPL_H */
