/*
 * Layouts of the process-local views the object store makes and walks for
 * the layers above it: the groups view (models 11-13), the persisted groups
 * record in the database file (models 19-21), the merge-view object (models
 * 22-24), their flag words, the flags of ddl_groups_create, and the "when"
 * record the store fills through the conditional groups. The functions that
 * build and read the views are in ddl_groups.h and ddl_mview.h; this header
 * is the store's view of them, so the store needs nothing from the layers
 * above it but their calls (declared once, reached through the library's
 * internal list of upward calls).
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_VIEWS_H
#define TAVIX_LIB_CONFIG_DB_DDL_VIEWS_H

#include <stddef.h>
#include <stdint.h>

#include "ddl_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Groups view (models 11-13) ------------------------------------------ */

/* dg_flags bits. */
#define DGF_FREED 0x20     /* the view's release has begun */
#define DGF_WILDCARD 0x40  /* a wildcard group element matched for this view */
#define DGF_CONTAINER 0x80 /* set by the finish step on a container view */

/* Flags of ddl_groups_create (they matter at the root view only). */
#define DG_CREATE_OPT_OUT 0x10   /* no "groups" child at the root: no view */
#define DG_CREATE_DEFAULTS 0x100 /* root inherits "tavix-yang", "tavix-defaults" */
#define DG_CREATE_YANG 0x200     /* root inherits "tavix-yang" only */

/* The groups view: 96 bytes, allocated zeroed by ddl_groups_make_object. The
 * header and dg_aidmap share the layout of a stored object (the presence map
 * sits where a stored object keeps its own); the pointers are 32-bit words
 * because views and what they point at live in the low 4 GiB. */
typedef struct ddl_groups_view {
  ddl_object_t dg_obj;     /*  0 header: model 11-13, do_size 96, do_oid 0 */
  uint64_t dg_aidmap;      /* 48 child presence map */
  uint32_t dg_db;          /* 56 database handle the view was built over */
  uint32_t dg_node;        /* 60 schema node of the viewed object */
  uint32_t dg_dop;         /* 64 foreground object, or 0 */
  uint32_t dg_gop;         /* 68 background object, or 0 */
  uint32_t dg_flags;       /* 72 DGF_* */
  uint32_t dg_parent;      /* 76 parent view, 0 at the root */
  uint32_t dg_traverse;    /* 80 iteration position in dg_groups */
  uint32_t dg_groups;      /* 84 heap array of group-side objects, NULL-ended */
  uint32_t dg_groups_size; /* 88 capacity of dg_groups in entries */
  uint32_t dg_ngroups;     /* 92 entries in dg_groups */
} ddl_groups_view_t;

/* Pointers stored in a view's 32-bit fields. */
static inline void *dg_ptr(uint32_t word) {
  return (void *)(uintptr_t)word;
}
static inline uint32_t dg_word(const void *p) {
  return (uint32_t)(uintptr_t)p;
}

/* ---- Persisted groups view (models 19-21) -------------------------------- */

/* The persisted groups object, kept in the database file: what one groups
 * view resolved to at the last build. 60 bytes without group links; with n
 * links 64 + 4n (the links, then a -1 end word). Every word after the
 * header is a based reference, -1 for none. Packed to 4 bytes: the record
 * size has no tail padding (records are allocated 8-aligned all the same). */
#pragma pack(push, 4)
typedef struct ddl_pgroups {
  ddl_object_t pg_obj;       /*  0 header: model 19-21, do_oid of the linked object */
  db_offset_t pg_dop;        /* 48 foreground of the view, else its background */
  dbm_patroot_t pg_children; /* 52 child records keyed by their 4-byte do_oid */
  db_offset_t pg_groups[];   /* 60 group-side objects in precedence order, -1 ended */
} ddl_pgroups_t;
#pragma pack(pop)

/* ---- Conditional groups' "when" record ------------------------------------- */

/* The "when" clause of one group (564 bytes). Each text field is cut to 79
 * bytes and terminated. cw_peers is the 32-bit address (process arena) of a
 * heap text holding every peer name followed by one blank, 0 when absent;
 * the record owns it and cond_groups_match_when_values frees it. */
typedef struct cond_when_values {
  char cw_start_time[80];     /*   0 "-1" when absent */
  char cw_end_time[80];       /*  80 "-1" when absent */
  char cw_chassis[80];        /* 160 */
  char cw_model[80];          /* 240 */
  char cw_routing_engine[80]; /* 320 */
  char cw_member[80];         /* 400 */
  char cw_node[80];           /* 480 */
  uint32_t cw_peers;          /* 560 */
} cond_when_values_t;

/* ---- Merge-view object (models 22-24) -------------------------------------- */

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

#ifdef __cplusplus
}
#endif

#endif
