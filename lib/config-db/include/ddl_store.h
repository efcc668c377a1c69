/*
 * The configuration object store: the configuration database file and its
 * 1452-byte header, the 48-byte object header every stored object starts
 * with, versioned object flags, the model table through which every
 * model-specific operation dispatches, object ids, annotations and reference
 * counting.
 *
 * Every pointer stored in a database (or in a process-local object that
 * shares the layout) is a 32-bit based pointer (dbm.h) whose null is
 * 0xFFFFFFFF. Changes to a database run under its recursive lock (dbm_lock);
 * the operations here take it around their own steps and may be called with
 * it held. A NULL database handle means process-local objects, no locking.
 * Change operations return 0 for success and 1 for failure.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_STORE_H
#define TAVIX_LIB_CONFIG_DB_DDL_STORE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dbm.h"
#include "ddl_schema.h"
#include "ddl_types.h"
#include "oidmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Database header (user header of the database file) ---------------- */

#define DB_HEADER_SIZE 1452u
#define DB_INITIAL_SIZE 0x80000u

/* Header kind bits. */
#define DB_KIND_DYNAMIC 0x1
#define DB_KIND_VERSIONED 0x4
#define DB_KIND_MERGE_VIEW 0x8

/* Database flags: the engine-header word at handle offset 1296. */
#define DBF_CHANGED 0x4
#define DBF_ALL_CHANGED 0x20
#define DBF_FOREIGN_CHANGE 0x40
/* Groups are being expanded into the stored configuration (db_expand_groups). */
#define DBF_GROUPS_EXPANDING 0x200
#define DBF_KEEP_CTIME 0x800
/* The commit check runs. */
#define DBF_COMMIT_CHECK 0x2000
/* Groups are re-expanded for change marking (conditional groups). */
#define DBF_GROUPS_EXPORT 0x4000
/* Readers fill the group-parent map from the persisted groups view. */
#define DBF_GROUP_PARENT_MAP 0x10000
/* The persisted groups view is being built (db_pgroups_build). */
#define DBF_GROUPS_VIEW 0x20000
#define DBF_EPH_OLDER 0x40000
#define DBF_NO_ROOT 0x200000

typedef struct db_header {
  uint32_t dh_kind;                 /*    0 DB_KIND_* as given at creation */
  uint32_t dh_last_oid;             /*    4 object id handed out last */
  db_offset_t dh_root;              /*    8 root object */
  uint32_t dh_reserved12;           /*   12 */
  dbm_patroot_t dh_annotations;     /*   16 keyed by oid */
  dbm_patroot_t dh_sessions;        /*   24 keyed by 16-bit session id */
  dbm_patroot_t dh_object_info;     /*   32 keyed by oid */
  dbm_patroot_t dh_lr_info;         /*   40 keyed by name (by pointer) */
  dbm_patroot_t dh_apply_groups;    /*   48 keyed by group name (by pointer) */
  ddl_oidmap_t dh_oidmap;           /*   56 object ids in use */
  dbm_patroot_t dh_graft_paths;     /*   64 */
  db_offset_t dh_locker;            /*   72 session holding the exclusive lock */
  db_offset_t dh_private_edit;      /*   76 first session with private edits */
  uint8_t dh_notify[32];            /*   80 daemons to notify at the next commit */
  uint32_t dh_reserved112;          /*  112 */
  uint8_t dh_not_configured[32];    /*  116 */
  uint32_t dh_reserved148;          /*  148 */
  uint8_t dh_daemons2[32];          /*  152 */
  uint32_t dh_reserved184;          /*  184 */
  uint32_t dh_daemon_seq[256];      /*  188 per-daemon sequence numbers */
  dbm_patroot_t dh_deletions;       /* 1212 deletion records (unversioned) */
  uint32_t dh_reserved1220;         /* 1220 0xFFFFFFFF at creation */
  uint32_t dh_reserved1224[2];      /* 1224 */
  dbm_patroot_t dh_ifrange_paths;   /* 1232 */
  dbm_patroot_t dh_constraints;     /* 1240 keyed by constraint id */
  uint32_t dh_reserved1248[4];      /* 1248 */
  db_offset_t dh_groups_info;       /* 1264 */
  db_offset_t dh_pgroups;           /* 1268 */
  uint32_t dh_version;              /* 1272 current version; 0 when unversioned */
  dbm_patroot_t dh_version_tree;    /* 1276 flag histories keyed by oid */
  db_offset_t dh_version_deletions; /* 1284 newest deletion version record */
  uint32_t dh_reserved1288;         /* 1288 */
  db_offset_t dh_master_password;   /* 1292 */
  uint32_t dh_reserved1296;         /* 1296 0xFFFFFFFF at creation */
  uint8_t dh_reserved1300[152];     /* 1300 */
} db_header_t;

/* ---- Object header ------------------------------------------------------ */

typedef struct ddl_object {
  dbm_patnode_t do_node;     /*  0 member of the parent's child or element tree */
  uint32_t do_oid;           /* 12 object id, 0xFFFFFFFF: none */
  uint64_t do_flags;         /* 16 DOF_* (as of do_flags_version when versioned) */
  db_offset_t do_parent;     /* 24 parent, 0xFFFFFFFF for the root */
  uint32_t do_id;            /* 28 schema node id */
  uint16_t do_refcount;      /* 32 */
  uint8_t do_model;          /* 34 MODEL_* */
  uint8_t do_aid;            /* 35 node's position among its parent's children */
  uint32_t do_version;       /* 36 version of creation (0: not versioned) */
  uint32_t do_flags_version; /* 40 version in which do_flags was stamped */
  uint16_t do_size;          /* 44 whole object in bytes */
  uint16_t do_pad46;         /* 46 */
} ddl_object_t;

/* Object flags (do_flags). Bits not named here belong to the code that sets
 * and tests them; the store keeps them without interpreting them. Taken by
 * the groups layer, which names them: 0x400 weak entry, 0x1000 grafted,
 * 0x2000 grafted as the configuration's own, 0x4000 content grafted away
 * below, 0x8000 group used, 0x400000 conditional group in effect (applied
 * without collecting constraints; the conditional-groups rollback here sets
 * it too), 0x800000 a group's conditions evaluated and 0x80000000 their
 * answer, 0x10000000 transient change, and bit 32 while changed groups are
 * collected. */
/* The statement is deactivated ("inactive"). */
#define DOF_INACTIVE 0x1ULL
/* Inherited from configuration groups ("ingroups"). */
#define DOF_INGROUPS 0x2ULL
/* Changed in the current change set ("changed"). */
#define DOF_CHANGED 0x4ULL
/* Carries apply-groups. */
#define DOF_HASAPPLY 0x8ULL
/* Has an active child. */
#define DOF_ACTIVE_CHILD 0x10ULL
/* Explicitly marked changed. */
#define DOF_MARK_CHANGED 0x20ULL
/* Part of the committed configuration (unversioned objects). */
#define DOF_COMMITTED 0x40ULL
/* Inside groups: an element whose identifier is a group wildcard, or a
 * container holding such an element. */
#define DOF_WILDCARD 0x80ULL
/* Inside groups: a container holding an element without a wildcard. */
#define DOF_PLAIN_ELEMENT 0x100ULL
/* Created as a default value. */
#define DOF_DEFAULT 0x200ULL
/* A wildcard element lies at or below the object (propagated upward). */
#define DOF_WILD_BELOW 0x800ULL
/* The value is held in text form and converted when read: a variable (a "$"
 * reference). The groups layer reads the same fact to choose the variable
 * key and text forms when it matches and builds keys for group content. */
#define DOF_TEXT_VALUE 0x10000ULL
/* Refers to an interface range (made from an interface-range name). */
#define DOF_IFRANGE 0x40000ULL
/* Protected against change. */
#define DOF_PROTECTED 0x100000ULL
/* Being removed. */
#define DOF_REMOVING 0x200000ULL
/* Changed inside configuration groups (propagated upward). The groups layer
 * reads it on group content as "pass this object's change marks on to the
 * views built over it"; the store sets it and groups views only read it, and
 * a view made over an object copies it with the object's other flags. */
#define DOF_GROUPS_CHANGED 0x1000000ULL
/* A persisted-groups view object refers to this object. */
#define DOF_PGROUPS_VIEW 0x4000000ULL
/* Not valid here (no product support, or not permitted in the database). */
#define DOF_INVALID 0x8000000ULL
/* Removed in a later version, kept for readers of older versions. */
#define DOF_VERSION_DELETED 0x20000000ULL
/* Bit 34: set on a statement made with construction flag 0x800. */
#define DOF_BIT34 0x400000000ULL
/* The low-word mask applied when flags are carried into a new version: drops
 * DOF_CHANGED, DOF_MARK_CHANGED and DOF_GROUPS_CHANGED, which hold for one
 * version only. */
#define DOF_VERSION_MASK 0xfeffffdbu

/* Visibility options of walks and lookups. */
#define DOV_VALID 0x1
#define DOV_DELETED 0x2

extern const ddl_flag_row_t ddl_object_flags_names[];

/* Version-info record and flag history (in the database file). */
typedef struct dop_version_info {
  dbm_patnode_t dvi_node;
  uint32_t dvi_oid;
  db_offset_t dvi_history;
} dop_version_info_t;

typedef struct dop_history {
  db_offset_t dh_next;
  uint32_t dh_version;
  uint32_t dh_flags_low;
  uint32_t dh_flags_high;
} dop_history_t;

/* ---- Database file ------------------------------------------------------ */

void *db_open2(const char *path, int *created, int *sessions_reset, int open_flags, int kind);
void *db_open(const char *path, int *sessions_reset, int switch1, int switch2, int kind);
int db_initialize(void *db);
int db_sync(void *db);
int db_close(void *db);
db_header_t *db_header(void *db);
void db_update_ctime(void *db);
void db_flags_set(void *db, uint32_t bits);
void db_flags_clear(void *db, uint32_t bits);
int db_flags_isset(void *db, uint32_t bits);
long db_get_ctime(void *db);
int db_sanity_check(void *db);
void *sdb_header(void *db);
int install_is_pending(void);
int db_commit_is_pending(void);
int db_commit_activation_is_pending(void);
int reboot_is_pending(void);
int schema_merge_is_pending(int fd);
int qenu_schema_operation_cleanup(int fd);
/* Locks and unlocks with the "annoying" debug lines; NULL does nothing. */
void db_lock(void *db);
void db_unlock(void *db);

/* ---- Object header, versioned flags, node access ------------------------ */

/* The database whose mapping holds obj (NULL for process memory). */
void *dop_db(const void *obj);
/* 1 when db is a versioned database. */
int db_is_versioned(void *db);
/* The flags of any object (versioned flags as of the traverse version). */
uint64_t ddl_object_flags(const void *obj);
void ddl_object_flags_set(void *obj, uint64_t bits);
void ddl_object_flags_clear(void *obj, uint64_t bits);

uint64_t dop_get_flags_version(const void *obj);
int dop_test_flags_version(const void *obj, uint64_t mask);
void dop_set_flags_version(void *obj, uint64_t bits, int replace);
void dop_clear_flags_version(void *obj, uint64_t bits);
void db_changed_object_add(void *obj);
void dop_rollback_flags_version(void *obj, uint32_t version);
int dop_init_flags_version(void *obj);
int dop_delete_flags_version(void *obj);
void db_version_info_init_tree(void *db);
uint32_t db_set_traverse_version(uint32_t version);
uint32_t db_get_traverse_version(void);
uint32_t db_set_start_version(uint32_t version);
void eph_clear_version_info_cache(void);
int dop_is_changed_version(void *obj);
int dop_is_any_mark_changed(void *obj);
ddl_node_t *dop_node_deref(const void *obj);
int dop_get_child_by_name(void *obj, const char *name, void **out, int options);
const char *dop_dnp_has_namespace(const void *obj);
int dop_is_top_level_namespace(void *obj);

/* ---- Model table -------------------------------------------------------- */

enum {
  MODEL_NONE = 0,
  MODEL_ATTRIB,
  MODEL_SIMPLE,
  MODEL_BASELT,
  MODEL_BASCTN,
  MODEL_ORDELT,
  MODEL_ORDCTN,
  MODEL_MULELT,
  MODEL_MULCTN,
  MODEL_LNGELT,
  MODEL_LNGCTN,
  MODEL_GRPSMP,
  MODEL_GRPELT,
  MODEL_GRPCTN,
  MODEL_DIFFCTN,
  MODEL_DYNSMP,
  MODEL_DYNELT,
  MODEL_DYNCTN,
  MODEL_DYNATT,
  MODEL_PGRPSMP,
  MODEL_PGRPELT,
  MODEL_PGRPCTN,
  MODEL_MERSMP,
  MODEL_MERELT,
  MODEL_MERCTN,
  MODEL_MAX = 25
};

typedef void *(*dom_make_object_t)(void *db, ddl_node_t *node, const void *data, int length,
                                   int element, int flags);
typedef void *(*dom_get_child_t)(void *obj, ddl_node_t *child, int options);
typedef void *(*dom_get_parent_t)(void *obj);
typedef int (*dom_add_child_t)(void *db, void *obj, void *child);
typedef int (*dom_remove_child_t)(void *db, void *obj, void *child);
typedef int (*dom_add_element_t)(void *db, void *ctn, void *elt, ddl_node_t *node, void *ref,
                                 int before);
typedef int (*dom_remove_element_t)(void *db, void *ctn, void *elt, ddl_node_t *node, int record);
typedef void *(*dom_first_element_t)(void *db, void *ctn, const void *key, int key_length,
                                     void *ignored, int options);
typedef void *(*dom_next_element_t)(void *db, void *ctn, void *prev, const void *key,
                                    int key_length, void *ignored, int options);
typedef void *(*dom_prev_element_t)(void *db, void *ctn, void *elt, int options);
typedef int (*dom_new_identifier_t)(void *db, void *elt, void *attr, ddl_node_t *node);
typedef void *(*dom_value_t)(void *obj, ddl_node_t *node, int *length);
typedef int (*dom_make_key_t)(ddl_node_t *node, const char *const *texts, uint32_t *options,
                              void *buffer, int *size, char *errbuf, int errbuf_size);
typedef int (*dom_empty_t)(void *db, void *obj, void *ignored);
typedef int (*dom_match_t)(void *obj, const void *key, int length);
typedef void (*dom_dump_t)(void *db, void *obj, int recurse, int indent);
typedef void *(*dom_getreal_t)(void *obj);
typedef int (*dom_count_values_t)(void *db, void *obj, int limit);
typedef int (*dom_has_child_t)(void *obj, ddl_node_t *child, int options);
typedef void *(*dom_set_key_t)(void *db, ddl_node_t *node, void *elt, const void *key, int length);

/* One row of the model table: 24 words of (natural pointer width) data. */
typedef struct dom_model {
  const char *dm_short_name;
  const char *dm_long_name;
  uintptr_t dm_child_model;
  uintptr_t dm_size;
  dom_make_object_t dm_make_object;
  dom_get_child_t dm_get_child;
  dom_get_parent_t dm_get_parent;
  dom_add_child_t dm_add_child;
  dom_remove_child_t dm_remove_child;
  dom_add_element_t dm_add_element;
  dom_remove_element_t dm_remove_element;
  dom_first_element_t dm_first_element;
  dom_next_element_t dm_next_element;
  dom_prev_element_t dm_prev_element;
  dom_new_identifier_t dm_new_identifier;
  dom_value_t dm_value;
  dom_make_key_t dm_make_key;
  dom_empty_t dm_empty;
  dom_match_t dm_match;
  dom_dump_t dm_dump;
  dom_getreal_t dm_getreal;
  dom_count_values_t dm_count_values;
  dom_has_child_t dm_has_child;
  dom_set_key_t dm_set_key;
} dom_model_t;

extern const dom_model_t dom_model_table[MODEL_MAX + 1];
extern const char *const ddl_model_names[];
extern const char *const ddl_object_model_names[];

/* The row of an object's model (the empty row 0 for a bad model). */
const dom_model_t *dom_row(const void *obj);
int dom_is_container_model(int model);
int dom_invalid_model(int model);
void *dom_make_object(void *db, ddl_node_t *node, const void *data, int length, int element,
                      int flags);
void *dom_get_child(void *obj, ddl_node_t *child, int options);
void *dom_get_child_by_name(void *obj, const char *name, int options);
void *dom_get_child_aid(void *obj, unsigned aid, int options);
void *dom_get_parent(void *obj);
void *dom_prev_element(void *db, void *ctn, void *elt, int options);
int dom_prev_element_works(const void *obj);
int dom_new_identifier(void *db, void *elt, void *attr, ddl_node_t *node);
int dom_make_key(ddl_node_t *node, const char *const *texts, uint32_t *options, void *buffer,
                 int *size, char *errbuf, int errbuf_size);
int dom_key_size(ddl_node_t *node, const char *const *texts, uint32_t *options);
int dom_empty(void *db, void *obj, void *ignored);
int dom_match(void *obj, const void *key, int length);
int dom_count_values(void *db, void *obj, int limit, ...);
int dom_has_child(void *obj, ddl_node_t *child, int options);
void dom_dump(void *db, void *obj, int recurse, int indent);
int ddl_aidmap_isset(const void *obj, unsigned aid);
int db_is_changed(void *db, void *parent, void *obj);
void dom_ordelt_to_baselt(void *elt);
int dom_object_init(void *db, void *obj, ddl_node_t *node, int model, int allocate_oid);
int dom_object_visible(const void *obj, int options);
void *dom_tree_match(void *root, const void *key, int key_length);
void *dom_tree_next(void *root, void *member, int key_length);
void dom_dump_elements(void *db, void *ctn, int indent);

/* ---- Root and object ids ----------------------------------------------- */

void *db_root_get_internal(void *db);
void *db_root_get(void *db);
void *db_root_get_by_lr(void *db, const char *name);
void db_root_set(void *db, void *obj);
void *db_root_object(void *db, ddl_node_t *node);
void *db_object_create_dull(void *db, void *parent, ddl_node_t *node);
int db_make_new_oid(void *db, void *obj);
void db_free_oid(void *db, void *obj);
uint32_t db_oid_count(void *db);

/* ---- Annotations -------------------------------------------------------- */

int db_comment_init_tree(void *db);
const char *db_comment(void *db, void *obj);
int db_comment_add(void *db, void *parent, void *obj, const char *text);
int db_comment_delete(void *db, void *obj);
int db_comment_remove(void *db, void *obj, const char *text);
int db_comment_move(void *db, void *to, void *from);
int db_old_comment_add(void *obj, const char *text);
const char *db_old_comment(void *obj);
void db_old_comment_clean(void);
int db_munge_comment(char *buffer, int size, const char *text);

/* ---- Child lookup and reference counting -------------------------------- */

void *db_get_child(void *db, void *obj, ddl_node_t *node);
void *db_get_child_active(void *db, void *obj, ddl_node_t *node);
void *db_get_child_aid(void *db, void *obj, unsigned aid);
void *db_get_child_by_name_active(void *db, void *obj, const char *name);
void *db_first_element(void *db, void *ctn, const void *key, int key_length, int options);
void *db_next_element(void *db, void *ctn, void *prev, const void *key, int key_length,
                      int options);
void *db_get_next_traverse(void *db, void *ctn, void *prev, int ignored);
void *db_make_ref(void *db, void *obj, int user);
void db_clear_ref(void *db, void *obj, int user);
int db_check_idents(ddl_node_t *node, const char **out, const char *const *texts, char *scratch,
                    int scratch_size, uint32_t flags);

/* ---- Attribute set and clear, creation, deletion ----------------------- */

/* Sets the value of node under obj from its text: 0 done (also unchanged or
 * refused as protected), 1 failed with a message. flags: DTF_* converter
 * flags plus 0x1000 quiet, 0x8000 refuse. arg goes to the schema actions. */
int db_attr_set(void *db, void *obj, ddl_node_t *node, const char *text, const char *comment,
                uint32_t flags, uintptr_t arg);
int db_attr_set_simple(void *db, void *obj, unsigned aid, uint32_t flags, uintptr_t arg,
                       const char *fmt, ...) __attribute__((format(printf, 6, 7)));
/* Removes the value of node under obj: 0 removed (or refused), 1 none set,
 * -1 obj's child tree did not give it up (the value stays, reported). */
int db_attr_clear(void *db, void *obj, ddl_node_t *node, uintptr_t arg);
int db_attr_same(void *db, void *obj, const char *text);
void db_attr_clear_choice(void *db, void *obj, ddl_node_t *node, uintptr_t arg);
int ddl_set_valid(void *db, void *obj, int flags);
void dof_set_active_child(void *db, void *obj);
void *db_is_anyparent_protected(void *obj);
void db_emit_protect_warn(void *db, void *prot, void *obj, ddl_node_t *node,
                          const char *const *idents, const char *value, const char *verb);
void ddl_object_changed(void *db, void *obj);

/* Finds or (with *flags bit 0x1) creates the object of node under parent;
 * the result carries a reference for the caller. identifiers are indexed by
 * the identifier's position among the node's children. */
void *db_object_make(void *db, void *parent, ddl_node_t *node, const char *const *idents,
                     const char *comment, const char *old_comment, uint32_t *flags, int set_flags);
void *db_object_create(void *db, void *parent, ddl_node_t *node, const char *const *idents,
                       const char *comment, uint32_t cflags, const void *key, int key_length,
                       int element, int set_flags);

/* Editing elements of node, a list under parent. db_insert moves elt next to
 * the element named by idents (before: 1 in front of it, 0 after; flags: DTF_*
 * converter flags of the identifiers), db_insert_next_to next to the element
 * next_to: 0 done (also refused as protected), 1 failed. db_rename gives old
 * the identifiers idents, db_copy makes a copy of src and its subtree named
 * by idents: the new element, or NULL. */
int db_insert(void *db, void *parent, void *elt, ddl_node_t *node, const char *const *idents,
              int before, uint32_t flags);
int db_insert_next_to(void *db, void *parent, void *elt, void *next_to, ddl_node_t *node,
                      int before);
void *db_rename(void *db, void *parent, void *old, ddl_node_t *node, const char *const *idents,
                uint32_t flags);
void *db_copy(void *db, void *parent, void *src, ddl_node_t *node, const char *const *idents,
              uint32_t flags);
/* Activates (active 1) or deactivates (0) obj: 0 done, 1 failed. */
int db_set_active(void *db, void *obj, int active);

typedef int (*db_object_auth_t)(uint32_t word1, uint32_t word2, void *obj, int operation,
                                const char **path);
void db_set_user_perm_for_object_delete(uint32_t word1, uint32_t word2);
void db_set_object_auth_method(db_object_auth_t auth);
/* Deletes obj and everything below it: 0 deleted, 1 refused or failed (an
 * object its parent's tree does not give up stays, reported, and nothing of
 * it is freed). */
int db_object_delete(void *db, void *obj, ddl_node_t *node, int lock);
/* Deletes obj alone (its schema actions run first): 0 deleted (or refused
 * as protected), 1 refused by an action or not removable from its parent
 * (obj stays, reported). */
int db_object_delete_leaf(void *db, void *obj, ddl_node_t *node, int lock);
/* Takes obj out of its parent, with marks and deletion records: 0 done (or
 * nothing to do), 1 its parent's tree did not give it up (obj stays linked,
 * reported). */
int db_object_unlink(void *db, void *obj);
int db_object_empty(void *obj, ddl_node_t *node);
void db_clear_empty_object(void *db, void *obj);

/* ---- Change marks and constraint ids ------------------------------------ */

void db_mark_changed(void *db, void *obj);
void db_set_deleted(void *db, void *obj);
void dmf_set_changed_lr(void *db, const char *name);
void dmf_clear_changed_lr(void *db, const char *name);
int dmf_is_changed_lr(void *db, const char *name);
void db_add_notification(void *db, const uint8_t *map);
void db_set_notification(void *db, const uint8_t *map);
const uint8_t *db_get_notification(void *db);
void db_check_constraint_add_id(void *db, uint32_t node_id);
void *db_check_constraint_id_present(void *db, uint32_t id);
void db_check_constraint_ids_clear(void *db);

/* ---- Deleted-object records --------------------------------------------- */

typedef struct ddop_entry ddop_entry_t;
typedef int (*ddop_walk_cb)(void *obj, ddop_entry_t *entry, const char *text, int length,
                            void *user);
/* One path level of a deletion record's path (process memory): a heap copy of
 * its text, the text's length (with its NUL for names), a heap copy of its
 * key bytes (or NULL), their length, and the record flags it gives. Arrays of
 * up to 100 end at an identifier without text. */
typedef struct ddl_ident {
  char *d_text;
  uint32_t d_text_len;
  uint8_t *d_key;
  uint32_t d_key_len;
  uint32_t d_flags;
} ddl_ident_t;
/* Fills one identifier per path level from the root's child down to obj,
 * backwards in idents (count slots, the last left empty): the first filled
 * one, or NULL. */
ddl_ident_t *ddop_build_idents(void *db, void *obj, ddl_ident_t *idents, int count);
/* Frees the texts and keys of the identifiers from first up to end. */
void ddop_free_idents(ddl_ident_t *first, ddl_ident_t *end);
/* 1 when tree holds a deleted record for the path (idents, or obj's own). */
int ddop_object_exists(void *db, dbm_patroot_t *tree, void *obj, ddl_ident_t *idents);
/* 1 when a version record with from < version <= to holds one. */
int ddop_version_object_exists(void *db, void *obj, uint32_t from, uint32_t to,
                               ddl_ident_t *idents);
/* ddop_walk over the version records with from < version <= to. */
int ddop_version_walk(void *db, void *obj, uint32_t from, uint32_t to, ddop_walk_cb cb, void *user);
/* Calls cb (obj, NULL, last name, its length + 1, user) when a record exists
 * for the path of names below obj (names up to the first "$" or "<...>"). */
void ddop_walk_path(void *db, void *obj, const char *const *names, ddop_walk_cb cb, void *user);
/* The n-th identifier text of a deleted element's key bytes, in dst. */
const char *ddop_get_ident(void *list, const char *key, uint32_t length, int n, char *dst,
                           int size);
const char *ddop_get_ident_detail(void *list, ddop_entry_t *entry, const char *key, uint32_t length,
                                  int n, char *dst, int size, char *name, int name_size);
/* The deletion tree of the newest version record of a versioned database, or
 * the plain tree of an unversioned one. */
dbm_patroot_t *ddop_current_set(void *db);
void ddop_add(void *db, void *parent, void *obj);
void ddop_add_all(void *db, void *obj);
/* Calls cb for each deleted, not re-created child recorded under obj: 0, or
 * -2 when cb stopped the walk with -2. */
int ddop_walk(void *db, void *obj, ddop_walk_cb cb, void *user, int elements_only);
int ddop_is_deleted(void *db, void *obj);
void ddop_clear(void *db);
int ddl_set_ignore_ddops(int value);

/* ---- Storage-level attribute cursor and the store calls of the read API -- */

/* A cursor over the attributes of an object: the current schema node (NULL:
 * none), the attribute's object and the next object, each with a view
 * reference and a pool hold while the cursor is positioned. */
typedef struct db_attribute {
  ddl_node_t *da_node;
  void *da_object;
  void *da_next;
} db_attribute_t;

int db_attribute_next(void *db, void *obj, ddl_node_t *node, int options, db_attribute_t *c);
int db_attribute_visit_container(void *db, void *obj, ddl_node_t *node, int options,
                                 db_attribute_t *c);
int db_attribute_by_aid(void *obj, unsigned aid, int options, db_attribute_t *c);
int db_attribute_by_name(void *obj, const char *name, int options, db_attribute_t *c);
void *db_attribute_invalidate(db_attribute_t *c);
int db_attribute_string(char *buf, int size, db_attribute_t *c);
void *db_attribute_object(db_attribute_t *c);
const char *db_attribute_name(db_attribute_t *c);
const char *db_attribute_xml_name(db_attribute_t *c);
int db_attribute_isdefault(db_attribute_t *c);
int db_attribute_ischanged(db_attribute_t *c);
/* The value at the cursor read into a C variable of the attribute's type:
 * 1, or 0 when the node's type is not the getter's or the value cannot be
 * read (absent attributes read as the node's default). */
int db_attribute_sbyte(int8_t *out, db_attribute_t *c);
int db_attribute_ubyte(uint8_t *out, db_attribute_t *c);
int db_attribute_short(int16_t *out, db_attribute_t *c);
int db_attribute_ushort(uint16_t *out, db_attribute_t *c);
int db_attribute_sint(int32_t *out, db_attribute_t *c);
int db_attribute_uint(uint32_t *out, db_attribute_t *c);
int db_attribute_sint64(int64_t *out, db_attribute_t *c);
int db_attribute_uint64(uint64_t *out, db_attribute_t *c);
int db_attribute_toggle(uint8_t *out, db_attribute_t *c);
int db_attribute_time(int64_t *out, db_attribute_t *c);
int db_attribute_mpls_label(uint32_t *out, db_attribute_t *c);
/* Parses the value at the cursor as an address of its IP type: 1 with the
 * family (2 or 28), the address bytes (size) and the prefix length. */
int db_attribute_ipprefix(uint32_t *family, void *addr, uint32_t size, uint32_t *plen,
                          db_attribute_t *c);

/* parse_ipaddr flags of an IP address or prefix type: PIA_PREFIX for the
 * prefix types, with PIA_LEN_MANDATORY for the mandatory-length ones, 0 for
 * the address types; -1 for any other type. */
int ddl_ip_parse_flags(int type);

void *db_find_by_name(void *db, void *start, const char *const *path, uint32_t flags, char *err,
                      int err_size);
void *db_find_by_ident(void *db, void *ctn, const char *text, uint32_t kflags);
const char *const *dop_climb_relative(void **op, const char *const *path);
void *db_traverse_container(void *db, void *list, void *prev, void **ident, int flags);
void db_traverse_container_cleanup(void *db, void *list, void *elt, void *ident);
char *db_get_path2(void *db, void *obj, ddl_node_t *node, const char *banner, char *buf, int size,
                   int hide);
char *db_get_statement(void *obj, ddl_node_t *node, char *buf, int size, int hide);
int ddl_need_string_convert(const void *obj);
/* The value of obj as text in buf (size bytes), or node's default text
 * without obj; a variable value is copied as text. A cut copy keeps its
 * terminator. 0 on success, else non-zero. */
int db_attr_value_string(void *obj, ddl_node_t *node, char *buf, int size, uint32_t flags);
int ddl_object_is_variable(const void *obj);
int ddf_no_inactive(uint32_t flags);

typedef void *(*db_struct_alloc_t)(size_t size);
typedef void (*db_struct_dealloc_t)(void *p);
extern db_struct_alloc_t db_struct_allocator;
extern db_struct_dealloc_t db_struct_deallocator;
int db_struct_size(void *db, void *obj, ddl_node_t *node, int flags);
void *db_struct_get(void *db, void *obj, void *body, int size, int flags);
void db_struct_clear(void *db, void *obj, void *body);

void *ddl_dyn_create(void *db, void *obj);
void ddl_dyn_free(void *obj);
/* The root of the dynamic-backend tree (the context itself and
 * ddax_has_context are in ddl_access.h). */
void *ddax_root_get(void);

typedef int (*ddl_valid_func_t)(void *word, ddl_node_t *node, void *obj);
void ddl_set_valid_func(ddl_valid_func_t f);
/* The empty notification map (256 bits). */
extern const uint8_t dmap_empty_map_g[32];
/* ORs the notification map of node, and of its reference target, into map
 * (256 bits). */
void dnp_merge_notify(uint8_t *map, const ddl_node_t *node);
int qcp_valid_ddl_check_func(void *word, ddl_node_t *node, void *obj);
void ddl_errorv(const char *process, void *db, unsigned flags, void *obj, ddl_node_t *node,
                const char *fmt, va_list ap);
void varnel_config_error_set_flags_for_environment(int check_only, int force);
/* The error sink's output flags (1 text, 2 XML, 4 system log, 8 warning,
 * 0x10 automatic), and their setter. */
unsigned varnel_config_error_get_flags(void);
void varnel_config_error_set_flags(unsigned flags);
/* Walks the objects below start that match path and calls cb (arg, object)
 * for them: 0 done, -2 on an error (message in err). */
typedef int (*ddl_walk_cb)(void *arg, void *obj);
int ddl_walk_config_hierarchy(void *db, void *start, const char *const *path, uint32_t flags,
                              ddl_walk_cb cb, void *arg, char *err, int err_size);

/* Allocates a zeroed 96-byte groups view (ddl_groups.h) of the model for the
 * object and node below parent; counted: a parent groups view is referenced.
 * NULL when model is 0 or allocation fails. */
void *ddl_groups_make_object(void *db, void *parent, void *obj, ddl_node_t *node, int model,
                             int counted);

/* Checks and bookkeeping of an opened configuration database (the plain
 * open's, for handles another opener mapped): the engine's sanity check and
 * the header's trees and root for a file that was not just created, then the
 * process's versioned flag and object-id map size. 0, or -1 after
 * UI_DBASE_INSANE_OPEN (the caller closes the handle). */
int db_open_check(void *db, const char *path, int created);

/* ---- Deletion records, as the interface ranges of groups build them ------ */

/* e when the record is whole: header, text and key bytes inside the file's
 * used part, text of 1 to 3072 bytes ending with its NUL; NULL for NULL, and
 * NULL (the damage reported) for a damaged record. */
ddop_entry_t *ddop_entry_whole(ddop_entry_t *e);
/* The record of the path idents (ending at an identifier without text) in
 * tree, or NULL. */
ddop_entry_t *find_ddop_of_dop(dbm_patroot_t *tree, ddl_ident_t *id);
/* Finds or adds the record of id below parent in tree: the record, or NULL. */
ddop_entry_t *ddop_make_entry(void *db, dbm_patroot_t *tree, ddl_ident_t *id, ddop_entry_t *parent);
/* The same for the list of records that starts at *head. */
ddop_entry_t *lddop_make_entry(void *db, db_offset_t *head, ddl_ident_t *id, ddop_entry_t *parent);
/* Fills id with a heap copy of name as the path level of node: the flags it
 * gives the record. */
uint32_t build_ddl_ident(ddl_ident_t *id, const char *name, ddl_node_t *node);
/* Frees every record of tree, or of the list that starts at ctn. */
void ddop_free(void *db, dbm_patroot_t *tree);
void lddop_free(void *db, ddop_entry_t *ctn);
/* The record standing for obj in the current set, or NULL. */
ddop_entry_t *get_ddop_of_dop(void *db, void *obj);
/* The record of the path idents, matching wildcard levels, or NULL. */
ddop_entry_t *ddop_find_matching(dbm_patroot_t *tree, ddl_ident_t *idents);
/* The identifier text of a deleted element (its key bytes), with its total
 * length in *total. */
const char *ddop_grab_dop_ident(void *elt, uint32_t *total);
/* A ddop_walk callback that marks the object user the record names as
 * deleted. */
int ddop_set_obj_deleted(void *obj, ddop_entry_t *entry, const char *text, int length, void *user);
/* Calls cb for e and every record below it: 0, or what cb stopped with. */
int ddop_traverse(void *db, ddop_entry_t *e, int (*cb)(ddop_entry_t *, void *), void *user);
/* The n-th identifier text of record e into buf, or NULL. */
const char *ddop_traverse_ident_attribute(ddop_entry_t *e, int n, char *buf, int size);
/* 1 when a deletion record exists for child below obj. */
int ddop_walk_child(void *db, void *obj, ddl_node_t *child);
/* Writes e and its records to the debug output, depth levels indented. */
void ddop_dump(void *db, ddop_entry_t *e, int depth, uint32_t version);
/* Whether deletion records are ignored (ddl_set_ignore_ddops). */
int ddl_get_ignore_ddops(void);
/* Removes the records of a group's content being deleted (obj and below). */
void ddop_remove_group(void *db, void *obj);

/* ---- Change marks of group content, apply-groups actions ----------------- */

/* The notification map of obj, and of each of its children, merged into the
 * database's; the check-constraint ids of a group's content. */
void db_harvest_notify(void *db, void *obj);
void db_harvest_notify_immediate_children(void *db, void *value);
void db_check_constraint_apply_group(void *db, void *obj);
/* Marks the children of value changed (deleting: as deleted). */
void ddl_groups_set_changed_immediate_children(void *db, void *value, int deleting);
/* Clears the summary flags "has apply-groups" (0x8) and "has wildcard" up
 * from obj where no other child keeps them. */
void dof_clear_hasapply(void *db, void *obj);
void dof_clear_haswild(void *db, void *obj);
/* Clears the interface-range reference flag of obj and up. */
void ddl_clear_has_ifrange_referred(void *db, void *obj);
/* Sets flags on obj and its subtree (tflags: the flags version's). */
void db_propagate_flags_recursively(void *db, void *obj, uint64_t flags, int tflags);
/* Schema actions of apply-groups statements and their "when" peers: 0 done,
 * non-zero refused. */
int ddl_pre_change_apply(ddl_action_call_t *call);
int ddl_change_apply(ddl_action_call_t *call);
int ddl_assign_apply(ddl_action_call_t *call);
int ddl_delete_apply(ddl_action_call_t *call);
int ddl_delete_groups(ddl_action_call_t *call);
int ddl_pre_delete_when_peers_groups(ddl_action_call_t *call);
/* Counts an apply-groups value of owner in the records of call's database. */
void ddl_groups_update_apply_groups_count(ddl_action_call_t *call, void *value, void *owner);
/* Restores the in-effect bit of every conditional group after a failed
 * commit. */
void ddl_cond_groups_set_in_effect_rollback(void *db);
/* The client's diff state of obj (created, deleted, changed bits), and
 * whether only its annotations or protection changed. */
int ddl_diff_state_f(const void *obj);
int ddl_is_metachanged(const void *obj);
/* Apply-groups records of the database header by group name: add and
 * delete (0 done, 1 failed), clear them all; the groups applied at obj. */
int db_groups_apply_add(void *db, const char *name);
int db_groups_apply_delete(void *db, const char *name);
void db_groups_apply_clear_all(void *db);
void *db_object_get_groups(void *db, void *obj);
/* Replaces the parent step apply-groups walks use; the previous one. */
typedef void *(*get_parent_fn)(void *obj);
get_parent_fn get_parent_api(get_parent_fn fn);
/* Group names: 1 when candidate ("<pattern>": fnmatch, setting *wild when
 * given; else equal) matches text; 1 when name is "<...>". */
int ddl_groups_match_string(const char *candidate, const char *text, int *wild);
int ddl_groups_is_wildcard(const char *name);

/* ---- Views the store makes for the layers above -------------------------- */

/* Allocates a merge-view object (ddl_mview.h) of model for node below
 * parent: NULL when allocation fails. */
void *ddl_mview_make_object(void *db, void *parent, ddl_node_t *node, int model);
/* Dynamic objects: a new one of model for node below parent (range lo..hi,
 * the backend's data word), and an object's data word (0 for others). */
void *ddl_dyn_new_object(void *handle, int model, void *parent, ddl_node_t *node, uint32_t lo,
                         uint32_t hi, uintptr_t data);
uintptr_t dyn_get_obj_data(const void *obj);

/* ---- Diff containers (process-local, by the real object's oid) ----------- */

void db_diff_container_clean(void);
/* Adds child (of node x) to the diff container of its parent: 0 done. */
int db_diff_container_add(void *db, void *child, ddl_node_t *x);
void db_diff_container_delete(void *db, void *child, ddl_node_t *x);
/* The diff container of obj (changed_only: only when marked changed), or
 * NULL. */
void *db_diff_container(void *obj, int changed_only);
void db_diff_container_needed(void *obj);
void db_diff_container_replace(void *child, void *nchild);

/* ---- Edit sessions and the configuration locker (at most 32 sessions) ---- */

typedef struct db_user_session db_user_session_t;
typedef int (*db_user_info_cb)(void *db, db_user_session_t *s, void *arg);
/* Opens an edit session for user and pid (its id in *session) / closes one:
 * 0 done, 1 failed. */
int db_login(void *db, const char *user, int pid, int *session);
int db_logout(void *db, int session);
/* Sessions by id (NULL when none), their count (self: with this process's),
 * and their upkeep; each takes the database lock. */
db_user_session_t *db_user_info(void *db, int id);
db_user_session_t *db_user_info_create(void *db, const char *user, int pid, int *session);
int db_user_info_add(void *db, db_user_session_t *s);
int db_user_info_banner(void *db, int id, const char *text);
int db_user_info_clear(void *db, int id);
void db_user_info_clear_all(void *db);
int db_user_info_count(void *db, int self);
int db_user_info_delete(void *db, db_user_session_t *s);
int db_user_info_drop(void *db, int session);
int db_user_info_drop_dead(void *db, int include_held);
void db_user_info_notidle(void *db, db_user_session_t *s);
db_user_session_t *db_user_info_push(void *db, db_user_session_t *s);
void db_user_info_pop(void *db);
int db_user_info_private(void *db);
int db_user_info_traverse(void *db, db_user_info_cb cb, int self, void *arg);
void db_user_info_tty(void *db, const char *path);
uint16_t db_user_refresh(void);
/* The uid the session records take, and the one object-info records take
 * (0xffff: none). */
extern uint16_t db_user_info_ref_uid;
extern uint16_t db_user;
/* The exclusive locker of the logical router name (NULL: the database's), and
 * its setter (0 done, 1 failed); dropping s's lock. */
db_user_session_t *db_get_exlocker(void *db, const char *name);
int db_set_exlocker(void *db, const char *name, db_user_session_t *s);
void db_config_unlock(void *db, db_user_session_t *s);
/* 1 when the locker's session edits privately / commits synchronized. */
int db_private_edits(void *db);
int db_is_commit_sync(void *db);

/* ---- Commit-synchronize peers -------------------------------------------- */

/* One peer of [system commit peers]: heap texts, freed by
 * commit_sync_peers_free. Lists hold three, NULL names after the last. */
typedef struct commit_sync_peer {
  char *csp_name;
  char *csp_user;
  char *csp_auth;
} commit_sync_peer_t;
void commit_sync_peers_populate(void *db, commit_sync_peer_t *peers, int warn);
void commit_sync_peers_free(commit_sync_peer_t *peers);
/* 1 while the pending change comes from a peer. */
int db_is_commit_sync_peers(void *db);
/* The sync-peers file lines of a group whose peer condition goes away. */
void commit_sync_peers_delete_apply_groups(void *db, void *group);
int sync_peers_append_group(void *group);
int sync_peers_groups_has_valid_peers(void *group, commit_sync_peer_t *peers);

/* ---- Protection, activation, statements by name --------------------------- */

/* Protects (1) or unprotects (0) obj: 0 done, 1 refused; unprotects obj's
 * whole subtree. */
int db_set_protect(void *db, void *obj, int protect);
int db_unprotect_all(void *db, void *obj);
/* 1 when obj or an ancestor is inactive. */
int db_is_inactive(void *obj);
/* The actions of a subtree being activated or deactivated (a traverse
 * callback). */
int db_active_action_callback(void *db, void *obj, void *arg);
/* Sets / clears the child statement called name of obj: 0 done, 1 failed
 * (no such statement). */
int db_set_attr_name(void *db, void *obj, const char *name, const char *value);
int db_clear_attr_name(void *db, void *obj, const char *name);

/* ---- Further lookups, copies and walks ------------------------------------ */

/* The value of the child statement name of obj copied into buf (zeroed
 * first): 0 found, else non-zero. */
int db_extract_child_value(void *obj, const char *name, void *buf, int size);
int db_find_nokeyword_child(void *db, void *child, void **out, const char *element);
void *db_first_element_by_name(void *db, void *ctn, const char *const *texts, int skip_inactive);
void *dop_find_by_name(void *db, const char *const *path, uint32_t flags, char *err, int err_size);
void *dop_find_by_name_relative(void *db, void *start, const char *const *path, uint32_t flags);
/* The value of node under obj into buf: 0, else non-zero. */
int db_get_value(void *obj, ddl_node_t *node, void *buf, int size);
/* 1 when elt is the last element of ctn. */
int db_last_element(void *db, void *ctn, void *elt);
/* Copies src below parent as node, asking cb for each statement: the copy. */
typedef int (*db_accept_cb)(void *arg, ddl_node_t *node, int a, int b, ddl_action_call_t *call);
void *db_object_copy(void *db, void *parent, void *src, ddl_node_t *node, db_accept_cb cb,
                     void *arg);
/* Marks obj and its subtree changed. */
void db_subtree_mark_changed(void *db, void *obj);
/* The element after prev of ctn for the attribute cursor. */
void *db_attribute_next_element(void *db, void *ctn, void *prev, int flags);
/* The type code of the cursor's node. */
int db_attribute_type(db_attribute_t *c);
int db_elements_count(void *db, void *list, int max, int flags);
int db_elements_count_lock(void *db, void *list, int max, int flags);
void *db_traverse_child_container(void *db, void *obj, void **ctnp, unsigned aid, void *prev,
                                  void **ident, int flags);
void db_traverse_child_container_cleanup(void *db, void *obj, void *ctn, void *elt, void *ident);
/* The notification maps of a node and of an object merged into the
 * database's / into map. */
void db_merge_notification(void *db, ddl_node_t *node);
void db_object_merge_notification(uint8_t *map, void *obj);

/* ---- Structures and texts -------------------------------------------------- */

/* The structure of obj (db_struct_size bytes, from the allocator hook;
 * flags 1: NULL for an inactive object), freed with db_struct_free; the
 * next element's of ctn (the previous one freed), and a refill of old. */
void *db_struct(void *db, void *obj, int flags);
void db_struct_free(void *db, void *obj, void *st);
void *db_struct_next(void *db, void *ctn, void **cursor, void *prev, int flags);
void *db_struct_replace(void *db, void *obj, void *old, int flags);
void db_struct_set_allocator(db_struct_alloc_t alloc, db_struct_dealloc_t dealloc);
/* The statement text of node with the identifier texts, into buf: 0 done. */
int db_get_statement_using_idents(ddl_node_t *node, const char *const *texts, char *buf, int size);
/* "[edit " or, for a dynamic database, "[edit dynamic ". */
const char *db_edit_default_banner_tag(void *db);
char *db_get_path(void *obj, ddl_node_t *node, const char *banner, char *buf, int size, int hide);
/* Writes the path of obj to the debug output. */
void dbg_print_path(void *obj);

/* ---- Master password --------------------------------------------------------- */

/* Sets (a copy in the header and the process; NULL clears) and clears the
 * password; loads it from its file when the configuration says one is
 * configured: 0, non-zero on a failed load. The getter is an upward call of
 * the value types (upcalls.h). */
const char *db_master_password_set(void *db, const char *text);
void db_master_password_clear(void *db);
int db_master_password_init(void *db);

/* ---- Error sink ---------------------------------------------------------------- */

/* Configuration errors and warnings about obj (and node): flags as
 * varnel_config_error_get_flags (0: the environment's). ddl_errorn returns
 * what the override returns, else 1. */
void ddl_error(void *obj, const char *fmt, ...);
void ddl_error_dbmp(void *db, void *obj, const char *fmt, ...);
void ddl_errorf(unsigned flags, void *obj, ddl_node_t *node, const char *fmt, ...);
int ddl_errorn(void *obj, ddl_node_t *node, const char *fmt, ...);
void ddl_warn(void *obj, const char *fmt, ...);
typedef int (*ddl_errorn_override_t)(void *obj, ddl_node_t *node, const char *fmt, va_list ap);
void ddl_errorn_override(ddl_errorn_override_t fn);
/* The output flags the environment asks for (XML_ON_BOARD and friends). */
unsigned varnel_config_error_get_flags_for_environment(int check_only);
/* Setters of the sink: each returns what it set. */
typedef struct trace_file trace_file_t;
typedef void (*err_trace_func_t)(int level, const char *fmt, const char *process, const char *path,
                                 const char *statement, const char *message);
typedef int (*err_vsnprintf_func_t)(char *buf, size_t size, const char *fmt, va_list ap);
/* The hooks the setters below fill: the trace function and the formatter
 * (vsnprintf unless set). */
extern err_trace_func_t err_trace_func;
extern err_vsnprintf_func_t err_vsnprintf_func;
int varnel_config_error_set_level(int level);
int varnel_config_warning_set_level(int level);
FILE *varnel_config_error_set_text_file(FILE *f);
trace_file_t *varnel_config_error_set_trace_file(trace_file_t *t);
err_trace_func_t varnel_config_error_set_trace_func(err_trace_func_t fn);
err_vsnprintf_func_t varnel_config_error_set_vsnprintf_func(err_vsnprintf_func_t fn);

/* ---- Small services ----------------------------------------------------- */

int ddl_is_valid(void *db, void *obj, int flags);
int db_unlock_all(void *db);
void db_relock(void *db, int depth);
int ddl_object_depth(void *obj, int max);
/* The default data size of the configuration (large: the bigger one). */
void cs_set_default_datasize(uint64_t *size, int large);
/* 1 when the child aid of obj is set. */
int db_child_is_set(void *db, void *obj, unsigned aid);
/* 1 when the file at path changed since this process last looked. */
int db_file_is_changed(const char *path);
/* The root of obj's logical router (path receives its path), or the
 * database root. */
void *db_local_root_get(void *db, void *obj, const char **path);
void *db_parent(void *obj);
/* Paths of the ephemeral database and of the committed data. */
const char *db_path_eph_db(char *buf, int size);
const char *db_path_veltrin_data(void);
ddl_valid_func_t ddl_get_valid_func(void);

#ifdef __cplusplus
}
#endif

#endif
