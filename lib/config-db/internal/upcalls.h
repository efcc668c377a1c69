/*
 * Calls that a lower layer of the configuration library makes into a layer
 * above it, declared once here and grouped by the layer that defines them.
 * The layers stack as schema, value types, utilities, object store, access
 * layer, groups and views. Both the calling and the defining source include
 * this header, so a definition whose signature drifts from its declaration
 * is a compile error, and the shipped library is linked with every name
 * defined, so a missing definition is a link error.
 *
 * In the sections marked "placeholders in pending.cpp" each name is defined
 * there, answering what its callers treat as neutral, until its own layer
 * defines it (the placeholder then goes). Unit tests that link a layer
 * without the layers above it take the neutral answers of
 * tests/neutral_upcalls.cpp instead.
 *
 * To add a call: declare it in the section of its defining layer, include
 * this header where it is defined, and define it (or add a placeholder).
 */
#ifndef TAVIX_CONFIG_DB_INTERNAL_UPCALLS_H
#define TAVIX_CONFIG_DB_INTERNAL_UPCALLS_H

#include <stdint.h>
#include <stdio.h>

#include "ddl_schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Defined by the utility layer (util/); called by the schema layer ---- */

/* Sends a structured event of the library: tag, its field-name list by
 * index into errmsg_varnel_tags, and a printf-style message. */
void varnel_log_event(int level, const char *tag, int fields, const char *fmt, ...);

/* ---- Defined by the object store (store/); called by the schema, value-type
 * and utility layers ---- */

/* Non-zero when the stored value of the object is a variable reference. */
int ddl_object_is_variable(const void *object);
/* Non-zero when a dynamic value's text names a variable ("$"). */
int ddl_dyn_value_is_variable(const char *text);
/* The database's master password, or NULL when it has none. */
const char *db_master_password_get(void *db);
/* The child object of node under object, or NULL (also in ddl_store.h). */
void *dom_get_child(void *object, ddl_node_t *node, int flags);
/* The schema node id of an object; 0xffffffff for NULL. */
uint32_t ddl_object_node_id(const void *object);
/* Sets flag bit 35 of an object (versioned when the object has a version). */
void ddl_object_set_eval_flag(void *object);

/* ---- Defined by the access layer (access/); called by the value types and
 * the object store. Those a program may call are also in ddl_access.h. ---- */

/* The configuration-database handle bound in the access state, or NULL. */
void *varnel_get_dbmp(void);
/* 1 when the object counts as changed for the reading daemon, else 0. */
int varnel_object_changed(void *object);
/* The calling daemon's name, or NULL. */
const char *ddl_daemon_name_current(void);
/* Non-zero while the access state reads through a merge view. */
int ddl_get_das_is_merge_view(void);
/* Non-zero when a bit of mask is set in the access state's flags (0x2:
 * controller mode). */
int das_is_flag_set(int mask);
/* The cached root view of the reading daemon, or NULL. */
void *ddl_get_das_root_gop(void);
/* Non-zero while the daemon reads the pending configuration for a check. */
int ddl_check_only(void);
/* The open interface-alias map, or NULL. */
FILE *varnel_get_if_alias_fp(void);
/* 1 when the node is supported on the current product. */
int dnp_has_product_support(ddl_node_t *node);
/* 1 when objects of the node may exist in the database. */
int dnp_permitted_to_exist_in_db(void *db, ddl_node_t *node);

/* Last-read version of the ephemeral instance at a position of the merge
 * view (0 outside 0..18). */
uint32_t varnel_last_read_version_by_sequence(int position);

/* ---- Ephemeral instances and merge views (mview/), and the leak accounting;
 * called by the object store and the access layer ---- */

/* Ephemeral instances: non-zero when one is configured. */
int eph_is_configured(void);
/* The merged view of the ephemeral instances, its root, and its close. */
void *merge_view_open(int check, const char *path, int mode);
void merge_view_close(void *env);
void *get_mview_root(void *env, int flags);
/* 1 when every versioned instance counts as read up to its committed
 * version. */
int eph_dbs_read_by_daemon(void);
/* The flags version recorded in this process for an attribute of a member
 * read under an element another instance deleted: 1 and the version, or 0
 * when none is recorded (the object's own do_flags_version holds). */
int mview_stamped_flags_version(const void *object, uint32_t *version);
/* The cached deletion identifiers of a merge-view object (models 22-24),
 * built once from obj in db (ddl_ident_t *, ddl_store.h). */
struct ddl_ident *mview_build_ddop_idents(void *db, void *object, void *obj);
/* Empties the debug reference records of the leak accounting; the number
 * of records freed (access/leaks.cpp). */
int varnel_debug_flush(void);

/* ---- Dynamic-backend context of the access layer (access/); called by the
 * object store's dynamic objects. The context itself is in ddl_access.h. ---- */

/* 1 while a context is current, else 0. */
int ddax_has_context(void);
/* Forward to the current context's callbacks; 0 (nothing delivered) without
 * a context or callback. */
int ddax_call_get_child(void *parent, ddl_node_t *node, uint32_t *presence, uintptr_t *data);
int ddax_call_first_element(void *handle, void *ctn, const void *key, int key_length,
                            ddl_node_t **node, uintptr_t *data);
int ddax_call_next_element(void *handle, void *ctn, void *prev, const void *key, int key_length,
                           ddl_node_t **node, uintptr_t *data);
int ddax_call_value(void *handle, void *obj, ddl_node_t *node, const void **value, int *size);

/* ---- Defined by groups (groups/); called by the object store and the access
 * layer. Those a program may call are also in ddl_groups.h. ---- */

/* A groups view over the object; the object itself when no groups apply.
 * Released with ddl_groups_destroy. */
void *ddl_groups_create(void *db, void *object, int flags);
/* The group named name, or NULL. */
void *ddl_groups_find_group(void *db, const char *name, int flags);
/* Identifier texts of the object, indexed by position; 0, or 1 when one
 * cannot be rendered. */
int ddl_groups_extract_idents(void *db, void *object, ddl_node_t *node, const char **idents,
                              char *buf, int size);

/* Takes and gives back a reference of a counted view object (groups,
 * dynamic and merge views); other objects are returned untouched. */
void *ddl_make_ref(void *object);
void ddl_clear_ref(void *object);
/* Counts a groups view made by the store. */
void ddl_groups_view_made(void);
/* Frees a groups view (models 11 to 13). */
void ddl_groups_free(void *view);
/* Frees the object when it is a groups view or a merge-view object. */
void ddl_free_if_groups(void *object);
/* Releases a groups view made by ddl_groups_create. */
int ddl_groups_destroy(void *db, void *object);

/* ---- Defined by groups contents, merge views and interface ranges; called
 * by the object store and the access layer (placeholders in pending.cpp) ---- */

/* Frees a merge-view object (models 22 to 24). */
void ddl_mview_free(void *object);
/* Marks the groups that use the object as changed. */
void ddl_groups_set_changed_by_object(void *db, void *object);
/* Groups-info tree (a record of a group by name, or NULL), grafting of group
 * content (0: refused), the persisted groups view's root and the persisted
 * object standing for an object below pgroup, and the "when" clauses of
 * conditional groups: matching (non-zero: the group applies), the display
 * buffer and whether inheritance is displayed, and recording an applied
 * group. */
void *db_groups_info_get(void *db, const char *name);
int db_groups_graft(void *view, void *object, int flags);
void *db_pgroups_root_get(void *db);
void *db_pgroups_dop(void *object, void *pgroup);
int cond_groups_match_when_values(void *db, void *when, char *display, void *group, void *value);
char *cond_groups_get_display_buf(void);
int cond_groups_get_disp_inheritance(void);
void cond_groups_ddl_change_apply(void *db, void *value, int flags);
/* 1 when the object is a container an interface range may expand into. */
int is_ifrange_allowed_interface_container(void *object);
/* Marks the interface ranges and members that use the changed object. */
void ddl_ifranges_set_changed_by_object(void *db, void *object);
/* Moves the deletion record entry of object, an element named by an
 * interface range, onto each member interface of that range. */
void ifrange_replicate_ddop_on_members(void *db, void *object, struct ddop_entry *entry);
/* Non-zero when element (an interface of a container allowing ranges) is a
 * member of the interface range that changed stands for. */
int is_interface_ifrange_member(void *db, void *changed, void *element);
/* The stored interface-range path and graft path of an object, or NULL. */
const char *db_intf_range_path(void *db, void *object);
/* Creates the empty interface-range path tree of a new database. */
void db_intf_range_path_init_tree(void *db);
const char *db_graft_path(void *db, void *object);
/* Makes the graft-path tree of the database header empty; 0. */
int db_graft_path_init_tree(void *db);
/* Conditional groups: a peer named in the local peer list; whether a group
 * has "when" values (filled into the caller's record when). */
int cond_groups_is_local_peer(const char *name);
int cond_groups_get_when_values(void *db, void *group, void *when);

/* Model methods of the view rows of dom_model_table: groups views (models 11
 * to 13), persisted-groups views (19 to 21) and merge-view objects (22 to
 * 24). */
void *dom_get_child_grpsmp(void *, ddl_node_t *, int);
void *dom_get_parent_grp(void *);
void *dom_first_element_grpsmp(void *, void *, const void *, int, void *, int);
void *dom_next_element_grpsmp(void *, void *, void *, const void *, int, void *, int);
void *dom_value_grpsmp(void *, ddl_node_t *, int *);
void *dom_value_grpelt(void *, ddl_node_t *, int *);
int dom_empty_grpsmp(void *, void *, void *);
int dom_match_grpelt(void *, const void *, int);
void *dom_groups_getreal(void *);
int dom_count_values_grpsmp(void *, void *, int);
int dom_has_child_groups(void *, ddl_node_t *, int);
void *dom_first_element_grpctn(void *, void *, const void *, int, void *, int);
void *dom_next_element_grpctn(void *, void *, void *, const void *, int, void *, int);
int dom_empty_grpctn(void *, void *, void *);
int dom_count_values_grpctn(void *, void *, int);
void *dom_get_child_pgrpsmp(void *, ddl_node_t *, int);
void *dom_first_element_pgrpsmp(void *, void *, const void *, int, void *, int);
void *dom_next_element_pgrpsmp(void *, void *, void *, const void *, int, void *, int);
void *dom_value_pgrpelt(void *, ddl_node_t *, int *);
int dom_match_pgrpelt(void *, const void *, int);
void *dom_groups_pgetreal(void *);
int dom_count_values_pgrpsmp(void *, void *, int);
int dom_has_child_pgroups(void *, ddl_node_t *, int);
void *dom_first_element_pgrpctn(void *, void *, const void *, int, void *, int);
void *dom_next_element_pgrpctn(void *, void *, void *, const void *, int, void *, int);
int dom_empty_pgrpctn(void *, void *, void *);
int dom_count_values_pgrpctn(void *, void *, int);
void *dom_get_child_mersmp(void *, ddl_node_t *, int);
void *dom_get_parent_mer(void *);
void *dom_first_element_mersmp(void *, void *, const void *, int, void *, int);
void *dom_next_element_mersmp(void *, void *, void *, const void *, int, void *, int);
void *dom_value_merelt(void *, ddl_node_t *, int *);
int dom_match_merelt(void *, const void *, int);
void *dom_mer_getreal(void *);
int dom_count_values_mersmp(void *, void *, int);
int dom_has_child_mer(void *, ddl_node_t *, int);
void *dom_first_element_merctn(void *, void *, const void *, int, void *, int);
void *dom_next_element_merctn(void *, void *, void *, const void *, int, void *, int);
int dom_empty_merctn(void *, void *, void *);

#ifdef __cplusplus
}
#endif

#endif
