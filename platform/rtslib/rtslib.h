/*
 * Routing-socket library stand-in: sessions, lookups of routing instances by
 * name, and generic-configuration records.
 *
 * Instances are read from an instance table that tests and the demo write,
 * "/var/run/rtslib/instances" under the system root, one instance a line:
 * "<name> <kind> <table-id>" (blank lines and lines starting with '#' are
 * skipped). The table is read at each lookup.
 *
 * Generic-configuration records are kept one file per key in the record
 * store "/var/run/rtslib/gencfg/" under the system root; each file is written
 * under its name + "+" and renamed over the old one, so another process (the
 * component that consumes a record) reads either the old or the new record
 * whole. rtslib_gencfg_read is that reader.
 *
 * Errors are scriptable: the file "/var/run/rtslib/errors" under the root,
 * read at each call, holds lines "<operation> <errno> [<level> <text>]" with
 * operation "open", "add", "change" or "delete". The first line naming the
 * operation applies: when a level is given, the session's error callback is
 * called first with that level and the rest of the line as its text; then
 * the operation fails with the error number (0: it goes on normally).
 *
 * Does not model: the routing socket itself, route or interface operations,
 * notifications, or records that vanish when the system restarts.
 */
#ifndef TAVIX_PLATFORM_RTSLIB_H
#define TAVIX_PLATFORM_RTSLIB_H

#include <stddef.h>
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

/* The library's error report: the two opaque words given at open (always
 * NULL here), a level (1 information, 2 warning, 3 error, 4 fatal for the
 * session) and a text. */
typedef void (*rtslib_liberr_t)(void *arg1, void *arg2, int level, const char *text);
/* As rtslib_open, and keeps fn (may be NULL) as the session's error report.
 * A scripted "open" error fails with NULL and that errno. */
rtslib_handle_t *rtslib_open_set_liberr(int client_id, int flags, rtslib_liberr_t fn);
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

#define RTSLIB_GENCFG_DIR "/var/run/rtslib/gencfg/"
#define RTSLIB_ERROR_SCRIPT "/var/run/rtslib/errors"
/* Largest blob a record carries: the size of a routing-socket message body. */
#define RTSLIB_GENCFG_BLOB_MAX 8192
/* Longest key, with its terminator. */
#define RTSLIB_GENCFG_KEY_MAX 64

/* A generic-configuration request. The caller zero-fills it and sets the
 * fields below; the library copies the blob and the key, so both stay the
 * caller's. In memory only: natural pointer width. */
typedef struct rtslib_gencfg_req {
  uint16_t gr_user;     /* producer id the record is filed under (orben: 94) */
  uint16_t gr_zero0;    /* 0 */
  uint32_t gr_blob_len; /* bytes at gr_blob, at most RTSLIB_GENCFG_BLOB_MAX */
  uint16_t gr_zero1;    /* 0 */
  uint16_t gr_key_len;  /* strlen(gr_key) + 1 */
  uint32_t gr_zero2[2]; /* 0 */
  const void *gr_blob;  /* the encoded record */
  const char *gr_key;   /* record key: letters, digits, '-', '_' and '.', not first */
  uint32_t gr_zero3;    /* 0 */
  uint32_t gr_class;    /* consumer class the record is meant for (LED records: 10) */
  uint32_t gr_zero4[3]; /* 0 */
} rtslib_gencfg_req_t;

/* Add a record (the key must be new), change one (it must exist) or delete
 * one (it must exist). Each returns 0, or an error number (also left in
 * errno): EINVAL (NULL argument, a key or key length that does not pass, a
 * non-zero reserved field), EMSGSIZE (blob too long), EEXIST (add of an
 * existing key), ENOENT (change or delete of a missing key), EIO (the store
 * cannot be written), or a scripted error. A failed call leaves the stored
 * record as it was. */
int rtslib_gencfg_add(rtslib_handle_t *h, const rtslib_gencfg_req_t *req);
int rtslib_gencfg_change(rtslib_handle_t *h, const rtslib_gencfg_req_t *req);
int rtslib_gencfg_delete(rtslib_handle_t *h, const rtslib_gencfg_req_t *req);

/* Reads the stored record of key, from any process: copies at most size
 * bytes of its blob into buf and stores its producer id and class when the
 * pointers are not NULL. Returns the blob's full length, or -1 with errno
 * (ENOENT no record, EINVAL bad key, EIO a damaged record). */
long rtslib_gencfg_read(const char *key, void *buf, size_t size, uint16_t *user,
                        uint32_t *class_id);

#ifdef __cplusplus
}
#endif

#endif
