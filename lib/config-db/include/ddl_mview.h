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
 * its last reference (ddl_clear_ref). One thread per process reads.
 */
#ifndef VARNEL_DDL_MVIEW_H
#define VARNEL_DDL_MVIEW_H

#include <stddef.h>
#include <stdint.h>

#include "ddl_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Members of a merge view: 18 databases, and a NULL after the last. */
#define MVIEW_MEMBERS 19
/* Instance paths an environment takes (the 18th member is the static one). */
#define MVIEW_MAX_INSTANCES 17
/* Identifiers kept for the deletion records of a merge-view object's path. */
#define MVIEW_IDENTS 100

/* Flags of a merge-view object (do_flags). */
/* An instance that lacks the object deleted it since the daemon last read. */
#define MVF_DELETED_ELSEWHERE 0x20ULL
/* The flags of the first member copied into a new merge-view object. */
#define MVF_INHERITED 0x1001225bULL

/* A merge-view object: 72 bytes. The arrays hold 32-bit addresses (member
 * handles and objects live below 4 GiB), NULL-ended, without gaps: entry i
 * of mv_dbs is the member that holds entry i of mv_objects. */
typedef struct ddl_mview {
  ddl_object_t mv_obj;   /*  0 header: model 22-24, do_size 72, never versioned */
  uint32_t mv_node;      /* 48 schema node this object stands for */
  uint32_t mv_parent;    /* 52 parent merge-view object (one reference), 0 at a root */
  uint32_t mv_dbs;       /* 56 uint32_t[MVIEW_MEMBERS] member handles */
  uint32_t mv_objects;   /* 60 uint32_t[MVIEW_MEMBERS] member objects, one reference each */
  uint32_t mv_idents;    /* 64 first identifier of the path's deletion identifiers, or 0 */
  uint32_t mv_ident_buf; /* 68 ddl_ident_t[MVIEW_IDENTS] holding them, or 0 */
} ddl_mview_t;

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
