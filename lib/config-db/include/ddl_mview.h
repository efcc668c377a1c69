/*
 * The merge view of ephemeral configuration instances: the instances a
 * daemon finds (list file, instance directory, default instance), the pool
 * environment that holds them with at most one static database behind them,
 * and the process-local merge-view objects through which the members' trees
 * read as one. Members earlier in the environment win over later ones.
 *
 * Merge-view objects (models 22 to 24) live in the process arena, below
 * 4 GiB, so that their 32-bit fields hold plain addresses. Each holds one
 * reference on its parent and on every member object it lists, and goes with
 * its last reference (ddl_clear_ref). One thread per process reads. The
 * object's layout and flags are in ddl_views.h.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_MVIEW_H
#define TAVIX_LIB_CONFIG_DB_DDL_MVIEW_H

#include <stddef.h>
#include <stdint.h>

#include "ddl_store.h"
#include "ddl_views.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Instances and the environment ----------------------------------------- */

/* 1 when at least one live ephemeral instance exists, else 0. */
int eph_is_configured(void);
/* Opens the merge view: every live instance in order, then at most one static
 * database chosen by the lowest set bit of flags (1 committed data, 2 pending
 * data, 4 candidate database). path (or NULL) is recorded in the header. The
 * environment handle, or NULL when it cannot be created. Sets the access
 * state's merge-view flag and its cached root. */
void *merge_view_open(int ignored, const char *path, int flags);
/* Drops the cached root, frees the last-read slots for the next open, closes
 * the environment and clears the merge-view flag. */
void merge_view_close(void *env);
/* A new merge-view root over the environment's members (reference count 1,
 * owned by the caller), or NULL. groups_flag 0 wraps the static member's
 * root in a groups view with the default groups. */
void *get_mview_root(void *env, int groups_flag);
/* 1 when the access state's handle is no merge view or the daemon has read
 * the latest commit of every versioned member; 0 otherwise. */
int eph_dbs_read_by_daemon(void);
/* The member handle of env opened from path, or NULL. */
void *mview_get_dbmp(void *env, const char *path);
/* Committed version of a database: header version counter minus 1, 0 for a
 * counter of 0 or no header. */
uint32_t mview_get_committed_vesion(void *db);

/* ---- Merge-view objects ------------------------------------------------------ */

/* The merge-view model (22, 23, 24) for an object of the member model; 0
 * after an insist line for an attribute model (callers never pass one). */
int mview_model(int member_model);
/* Frees a merge-view object and drops what it holds (its last reference). */
void ddl_mview_free(void *object);
/* The object's cached deletion identifiers, built once from obj in db; NULL
 * when they cannot be built. They live as long as the object. */
ddl_ident_t *mview_build_ddop_idents(void *db, void *object, void *obj);
/* Merge-view objects alive in this process (tests check it returns to its
 * starting value). */
long ddl_mview_count(void);

#ifdef __cplusplus
}
#endif

#endif
