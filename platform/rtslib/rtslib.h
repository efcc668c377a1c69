/*
 * Routing-socket library stand-in: sessions and lookups of routing instances
 * by name. The instances are read from an instance table that tests and the
 * demo write, "/var/run/rtslib/instances" under the system root, one
 * instance a line: "<name> <kind> <table-id>" (blank lines and lines starting
 * with '#' are skipped). The table is read at each lookup.
 *
 * Does not model: the routing socket itself, generic-configuration requests,
 * route or interface operations, or notifications.
 */
#ifndef TAVIX_PLATFORM_RTSLIB_H
#define TAVIX_PLATFORM_RTSLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSLIB_INSTANCE_TABLE "/var/run/rtslib/instances"
#define RTSLIB_NAME_MAX 128 /* longest instance name, with the terminator */

typedef struct rtslib_handle rtslib_handle_t;

/* One routing instance as a lookup returns it. */
typedef struct rtslib_rtbm_reply {
  char rr_name[RTSLIB_NAME_MAX]; /* instance name */
  uint32_t rr_kind;              /* kind of the entry (2: routing instance) */
  uint16_t rr_table_id;          /* routing-table id */
} rtslib_rtbm_reply_t;

/* Opens a session for a client id. flags must be 0. Returns the session, or
 * NULL with errno (EINVAL for other flags, ENOMEM). */
rtslib_handle_t *rtslib_open(int client_id, int flags);
/* Closes a session; NULL does nothing. */
void rtslib_close(rtslib_handle_t *h);
/* Looks up the instance name of the kind. On success stores a reply the
 * caller frees with rtslib_rtbm_free and returns 0; otherwise returns -1 with
 * errno: EINVAL (NULL argument), ENOENT (no such entry, or no table), EIO (a
 * malformed table line). */
int rtslib_rtbm_get_by_name(rtslib_handle_t *h, const char *name, int kind,
                            rtslib_rtbm_reply_t **out);
/* Frees a reply; NULL does nothing. */
void rtslib_rtbm_free(rtslib_rtbm_reply_t *reply);

#ifdef __cplusplus
}
#endif

#endif
