/*
 * Calls that a lower layer of the configuration library makes into a layer
 * above it, grouped by the layer that defines them. The layers stack as
 * schema, value types, utilities, object store, access layer, groups, merge
 * views, id pool and vnode share; a layer includes the headers of the layers
 * below it and reaches a layer above it only through this header (a shape
 * test checks the include graph).
 *
 * Each name is declared once. A call that a program may make too is
 * declared in the public header of its defining layer, included here, and
 * listed by name in its section below; a call only the library makes is
 * declared here. Both the calling and the defining source see the one
 * declaration, so a definition whose signature drifts from it is a compile
 * error, and the shipped library is linked with every name defined, so a
 * missing definition is a link error. Unit tests that link a layer without
 * the layers above it take the neutral answers of tests/neutral_upcalls.cpp.
 *
 * To add a call: declare it in the section of its defining layer (or in that
 * layer's public header, listing it here), and include this header where it
 * is defined.
 */
#ifndef TAVIX_LIB_CONFIG_DB_INTERNAL_UPCALLS_H
#define TAVIX_LIB_CONFIG_DB_INTERNAL_UPCALLS_H

#include <stdint.h>
#include <stdio.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ddl_mview.h"
#include "ddl_schema.h"
#include "ddl_store.h"
#include "ddl_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Defined by the utility layer (util/); called by the schema layer, and
 * by the value types: tavs_expand and get_db_skip_match (ddl_util.h) ---- */

/* Sends a structured event of the library: tag, its field-name list by
 * index into errmsg_varnel_tags, and a printf-style message. */
void varnel_log_event(int level, const char *tag, int fields, const char *fmt, ...);

/* ---- Defined by the object store (store/); called by the schema, value-type
 * and utility layers. Also called: dom_get_child and ddl_object_is_variable
 * (ddl_store.h). ---- */

/* Non-zero when a dynamic value's text names a variable ("$"). */
int ddl_dyn_value_is_variable(const char *text);
/* The database's master password, or NULL when it has none. */
const char *db_master_password_get(void *db);
/* The schema node id of an object; 0xffffffff for NULL. */
uint32_t ddl_object_node_id(const void *object);
/* Sets flag bit 35 of an object (versioned when the object has a version). */
void ddl_object_set_eval_flag(void *object);

/* ---- Defined by the access layer (access/); called by the value types and
 * the object store, all in ddl_access.h: varnel_get_dbmp,
 * varnel_object_changed, ddl_daemon_name_current, ddl_get_das_is_merge_view,
 * das_is_flag_set, ddl_get_das_root_gop, ddl_check_only,
 * varnel_get_if_alias_fp, dnp_has_product_support,
 * dnp_permitted_to_exist_in_db, varnel_last_read_version_by_sequence,
 * varnel_debug_flush (the leak accounting), and the dynamic-backend context's
 * ddax_has_context and ddax_call_get_child, ddax_call_first_element,
 * ddax_call_next_element, ddax_call_value. ---- */

/* ---- Defined by the merge view (mview/); called by the object store and the
 * access layer, all in ddl_mview.h: eph_is_configured, merge_view_open,
 * merge_view_close, get_mview_root, eph_dbs_read_by_daemon,
 * mview_build_ddop_idents, ddl_mview_free. ---- */

/* The flags version recorded in this process for an attribute of a member
 * read under an element another instance deleted: 1 and the version, or 0
 * when none is recorded (the object's own do_flags_version holds). */
int mview_stamped_flags_version(const void *object, uint32_t *version);

/* ---- Defined by groups (groups/); called by the object store and the access
 * layer. In ddl_groups.h: ddl_groups_create, ddl_groups_find_group,
 * ddl_groups_extract_idents, ddl_make_ref, ddl_clear_ref,
 * ddl_groups_view_made, ddl_groups_free, ddl_free_if_groups,
 * ddl_groups_destroy, ddl_groups_set_changed_by_object, db_groups_info_get,
 * db_groups_graft, db_pgroups_root_get, db_pgroups_dop, db_graft_path,
 * db_graft_path_init_tree, dom_groups_getreal and the conditional groups'
 * cond_groups_match_when_values, cond_groups_get_display_buf,
 * cond_groups_get_disp_inheritance, cond_groups_ddl_change_apply,
 * cond_groups_is_local_peer, cond_groups_get_when_values. ---- */

/* Interface ranges: 1 when the object is a container an interface range may
 * expand into. */
int is_ifrange_allowed_interface_container(void *object);
/* Marks the interface ranges and members that use the changed object. */
void ddl_ifranges_set_changed_by_object(void *db, void *object);
/* Moves the deletion record entry of object, an element named by an
 * interface range, onto each member interface of that range. */
void ifrange_replicate_ddop_on_members(void *db, void *object, struct ddop_entry *entry);
/* Non-zero when element (an interface of a container allowing ranges) is a
 * member of the interface range that changed stands for. */
int is_interface_ifrange_member(void *db, void *changed, void *element);
/* The stored interface-range path of an object, or NULL. */
const char *db_intf_range_path(void *db, void *object);
/* Creates the empty interface-range path tree of a new database. */
void db_intf_range_path_init_tree(void *db);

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
