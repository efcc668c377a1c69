/*
 * The vnode-share database: a small persistent store of named values in a
 * storage-engine file, "/var/etc/vnode-share.db" under the system root. Each
 * record is found by its name and kind and holds a short text (kind 0) or up
 * to three numbers (kinds 1, 2, 5).
 *
 * A writer opens a shadow copy ("/var/etc/vnode-share.db+"), changes it
 * record by record and commits it by renaming it over the database; readers
 * (vnsid_*) open the committed file and see what it held at their open until
 * they open it again. The rename is the only coordination between processes.
 * One database is open per process at a time, shared by every operation here
 * (another open while one is open returns 0 and uses it); the state is
 * process-wide and unlocked.
 */
#ifndef TAVIX_LIB_CONFIG_DB_VNODE_SHARE_H
#define TAVIX_LIB_CONFIG_DB_VNODE_SHARE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record kinds. */
#define VNS_KIND_TEXT 0   /* a text value (at most 19 characters reach a reader) */
#define VNS_KIND_VALUE1 1 /* value 1; read when present, never created here */
#define VNS_KIND_PAIR 2   /* values 1 and 3 */
#define VNS_KIND_TRIPLE 5 /* values 2, 4 and 5 */

/* vns_db_open modes. */
#define VNS_OPEN_NEW 0       /* a new, empty shadow */
#define VNS_OPEN_COPY 1      /* a shadow copied from the committed file */
#define VNS_OPEN_COMMITTED 2 /* the committed file itself, changed in place */
/* vns_db_close mode that keeps the shadow instead of committing it. */
#define VNS_CLOSE_KEEP 2

#define VNS_NAME_SIZE 64 /* vr_name: at most 63 characters and a NUL */
#define VNS_TEXT_SIZE 20 /* vr_text: at most 19 characters and a NUL */

/* A request, in the caller's memory. Only the values of the record's kind are
 * used. name and text are read within their arrays (a full array without a
 * NUL is taken whole). */
typedef struct vns_req {
  uint32_t vr_kind;
  uint32_t vr_value1;
  uint32_t vr_value2;
  uint32_t vr_value3;
  uint32_t vr_value4;
  uint32_t vr_value5;
  char vr_name[VNS_NAME_SIZE];
  char vr_text[VNS_TEXT_SIZE];
} vns_req_t;

/* Opens the process's database in mode VNS_OPEN_* (see above). 0, or -1 when
 * the file cannot be opened or is no vnode-share database (nothing is then
 * written), for an unknown mode, for VNS_OPEN_NEW on a shadow that already
 * existed (the database then stays open), and for VNS_OPEN_COPY when the
 * committed file exists but cannot be copied. 0 without change while a
 * database is open. */
int vns_db_open(int mode);
/* Syncs and closes the database; unless mode is VNS_CLOSE_KEEP, a shadow is
 * committed by renaming it over the database (durably). 0, or -1 when
 * nothing is open or the commit fails (the shadow then stays). */
int vns_db_close(int mode);
/* Closes the database and removes the shadow. 0, or -1 when nothing is open. */
int vns_db_destroy(void);
/* Removes the committed database; unlink's result. The open state is kept. */
int vns_db_clear(void);
/* Adds the request's record, or updates the record of that name and kind:
 * kind 2 replaces values 1 and 3, kind 5 values 2, 4 and 5, each only when
 * the request's value is not 0; a text record keeps its text. New records are
 * made for kinds 0, 2 and 5 with a non-empty name. 0, or -1 (NULL request,
 * nothing open, other kinds, empty name, no room; nothing is then stored). */
int vns_db_add_record(const vns_req_t *req);
/* Looks the request's name and kind up. With fill non-zero the values of the
 * record's kind are copied into the request (the text cut to 19 characters);
 * other fields stay. 0 when found, -1 otherwise. */
int vns_db_get_record(vns_req_t *req, int fill);
/* Removes the record of the request's name and kind. 0, or -1 when there is
 * none (or nothing is open). */
int vns_db_delete_record(const vns_req_t *req);
/* Steps through the records in key order ("<name>:<kind>"): *cursor NULL
 * starts at the first. Returns a static request (valid until the next call)
 * with the record's name, kind and values, or NULL at the end (and *cursor
 * NULL again), for a NULL cursor pointer, when nothing is open, or when the
 * cursor's record was removed. */
vns_req_t *vns_db_get_next(void **cursor);
/* Writes one line per record to standard output, in key order. */
void vns_db_print_records(void);
/* The header's sequence number; -1 (all bits) when nothing is open. */
uint64_t vns_db_get_sequence_num(void);
/* Sets it. 0, or -1 when nothing is open. */
int vns_db_set_sequence_num(uint64_t seq);
/* The number of records, or -1 when nothing is open. */
int vns_db_get_record_count(void);
/* The kind records of a value type are shared under: 2 for types 5 and 10,
 * 5 for type 2, else 0. */
int vns_get_shared_type(int type);

/* Reader: opens the committed file. 0 (also while a database is open), -1
 * when it does not exist or cannot be opened. */
int vnsid_open_db(void);
/* Closes the database. 0, or -1 when nothing is open. */
int vnsid_close_db(void);
/* Reads a number: value types 1 and 2 look up kind 2 (value 1, value 3),
 * 3, 4 and 5 kind 5 (value 5, value 5, value 4); other types are used as
 * the kind and write nothing to *out. The first argument is not used.
 * 0 when found, -1 otherwise. */
int vnsid_get_uint_by_name(void *unused, const char *name, int value_type, uint32_t *out);
/* Reads a record of the given kind; for kind 0 the text is copied into buf
 * (size bytes, truncated and terminated). 0 when found, -1 otherwise. */
int vnsid_get_stringr_by_name(void *unused, const char *name, int kind, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
