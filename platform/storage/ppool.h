/*
 * The database pool: configuration databases mapped for readers, whose page
 * words carry bit 0 so that based pointers resolve through ppool_fetch, with
 * holds that keep a mapping alive while objects of it are in use, access
 * brackets around sequences of reads, and environments that group up to 18
 * member databases behind a handle of their own (the merge view's).
 *
 * Every pool handle is also a database handle (dbm.h): db_ operations use it,
 * and dbm_close() finally closes it. Pool members map read-only. A slot keeps
 * its whole maximum size mapped, so growth by a writer is visible at once; a
 * bracket's outermost start refreshes what the members report as their size.
 */
#ifndef TAVIX_PLATFORM_STORAGE_PPOOL_H
#define TAVIX_PLATFORM_STORAGE_PPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "dbm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Members of one environment */
#define PPOOL_ENV_MAX 18
/* Bytes of an environment's user header */
#define PPOOL_ENV_HEADER 1452u

/* Opens path read-only as a pool member. size1 and size2 (the address-space
 * sizes a daemon is given) and flag are accepted and do not change the
 * mapping: the member's whole slot is mapped. Handle or NULL with errno (as
 * dbm_open). */
dbm_t ppool_open(const char *path, size_t size1, size_t size2, int flag);
/* Takes the handle out of the pool (page words become plain bases); the
 * caller closes it with dbm_close afterwards. A handle not opened by
 * ppool_open is left alone. */
void ppool_close(dbm_t db);

/* Creates an environment: a process-memory handle with its own engine header
 * and a PPOOL_ENV_HEADER-byte user header (zeroed), usable as a database
 * handle. addr is a hint, size the room its members may use (0: the
 * default); flags is accepted and ignored. NULL with errno on failure. */
void *ppool_init_env(void *addr, size_t size, int flags);
/* Opens path read-only as the next member of env. ephemeral is 1 for an
 * ephemeral instance, 0 for the static database (recorded only). NULL with
 * errno (ENOSPC after PPOOL_ENV_MAX members). */
dbm_t ppool_open_in_env(const char *path, void *env, int ephemeral);
/* Stores up to max member handles in opening order into array, followed by
 * NULL when fewer than max; returns the number stored. */
int ppool_get_dbmps(void *env, dbm_t *array, int max);
/* The member of env opened from path (the same text), or NULL. */
dbm_t ppool_get_dbmp_by_path(void *env, const char *path);
/* Closes every member and the environment. */
void ppool_close_env(void *env);

/* Resolves the based field at field, whose page word is token | 1: the
 * target address, or NULL for a null (0xFFFFFFFF) or out-of-file value. */
void *ppool_fetch(uintptr_t token, const void *field);
/* Handle of the database mapped at addr (token names the member whose page
 * word led here); NULL when none. */
dbm_t ppool_get_dbmp(uintptr_t token, const void *addr);
/* Position, in opening order, of the environment member holding obj; -1 when
 * obj is in no environment member. */
int ppool_get_open_seq(const void *obj);

/* A hold on the mapping that holds obj: it stays mapped (even across
 * dbm_close) until the matching release. NULL and objects outside database
 * mappings are ignored, as is a release without a hold. */
void ppool_retain_object(const void *obj);
void ppool_release_object(const void *obj);
/* Moves a hold from one object to another, as a walk does at each step:
 * release(from) and retain(to), except that a hold moving within one mapping
 * leaves it as it is (a closed mapping stays for the object handed out). */
void ppool_move_hold(const void *from, const void *to);
/* Holds outstanding on the database db, or in the whole process for NULL. */
long ppool_holds(dbm_t db);

/* Brackets a sequence of reads of mapped objects; brackets nest. start returns
 * the token to give to the matching stop. */
int ppool_access_start(void);
void ppool_access_stop(int token);
/* Current bracket depth (0 outside any bracket). */
int ppool_access_depth(void);

#ifdef __cplusplus
}
#endif

#endif
