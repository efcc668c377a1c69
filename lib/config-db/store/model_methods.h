// Methods of the stored models (attribute, simple container, keyed lists),
// bound into the rows of dom_model_table.
#ifndef TAVIX_LIB_CONFIG_DB_STORE_MODEL_METHODS_H
#define TAVIX_LIB_CONFIG_DB_STORE_MODEL_METHODS_H

#include "ddl_store.h"
#include "upcalls.h"

// Fills dm_make_object of the attribute row, whose object size is 48 and whose child model is
// MODEL_NONE.
void *dom_make_object_attrib(void *db, ddl_node_t *node, const void *data, int length, int, int);
void *dom_value_attrib(void *o, ddl_node_t *node, int *length);
void dom_dump_attrib(void *db, void *o, int recurse, int indent);
// Installed as the attribute row's dm_count_values in place of the default, which returns 0.
int dom_count_values_attrib(void *db, void *o, int limit);

// Constructor of the simple row; the row's child and element slots come from simple_like in
// models.cpp.
void *dom_make_object_simple(void *db, ddl_node_t *node, const void *, int, int, int);
void *dom_value_simple(void *o, ddl_node_t *node, int *length);
void dom_dump_simple(void *db, void *o, int recurse, int indent);
// simple_like sets these simple methods into the simple row and into every keyed element row:
// basic, ordered, multi-identified and long identifier.
void *dom_get_child_simple(void *o, ddl_node_t *child, int options);
int dom_add_child_simple(void *db, void *o, void *child);
int dom_remove_child_simple(void *db, void *o, void *child);
int dom_add_element_simple(void *db, void *o, void *child, ddl_node_t *, void *, int);
int dom_remove_element_simple(void *db, void *o, void *child, ddl_node_t *, int);
void *dom_first_element_simple(void *db, void *o, const void *key, int key_length, void *,
                               int options);
void *dom_next_element_simple(void *db, void *o, void *prev, const void *key, int key_length,
                              void *, int options);
int dom_empty_simple(void *db, void *o, void *);
int dom_count_values_simple(void *db, void *o, int limit);
int dom_has_child_simple(void *o, ddl_node_t *child, int options);

// Shared constructor of the basic, ordered and multi-identified element rows; the long identifier
// element row replaces it.
void *dom_make_object_element(void *db, ddl_node_t *node, const void *key, int length, int, int);
void *dom_value_element(void *o, ddl_node_t *node, int *length);
int dom_match_element(void *o, const void *key, int length);
void *dom_set_key_element(void *db, ddl_node_t *node, void *elt, const void *key, int length);
void dom_dump_element(void *db, void *o, int recurse, int indent);
// dm_make_key of the basic and ordered rows, element and container, and also of the long
// identifier, diff and keyed dynamic rows.
int dom_make_key_single(ddl_node_t *node, const char *const *texts, uint32_t *options, void *buffer,
                        int *size, char *errbuf, int errbuf_size);
// dm_make_key of the multi-identified element and container rows only.
int dom_make_key_multi(ddl_node_t *node, const char *const *texts, uint32_t *options, void *buffer,
                       int *size, char *errbuf, int errbuf_size);

// Shared by the basic, ordered and multi-identified container rows; list_container picks the add,
// first and next methods by whether the row is ordered.
void *dom_make_object_container(void *db, ddl_node_t *node, const void *, int, int, int);
// The basctn versions serve the basic container; the ordctn versions serve both the ordered and
// the multi-identified containers.
int dom_add_element_basctn(void *db, void *ctn, void *elt, ddl_node_t *, void *, int);
int dom_add_element_ordctn(void *db, void *ctn, void *elt, ddl_node_t *, void *ref, int before);
int dom_remove_element_ctn(void *db, void *ctn, void *elt, ddl_node_t *, int record);
void *dom_first_element_basctn(void *db, void *ctn, const void *key, int key_length, void *,
                               int options);
void *dom_next_element_basctn(void *db, void *ctn, void *prev, const void *key, int key_length,
                              void *, int options);
void *dom_first_element_ordctn(void *db, void *ctn, const void *key, int key_length, void *,
                               int options);
void *dom_next_element_ordctn(void *db, void *ctn, void *prev, const void *key, int key_length,
                              void *, int options);
// Set only on the ordered and multi-identified container rows; the basic container keeps the
// default, which returns null.
void *dom_prev_element_ordctn(void *db, void *ctn, void *elt, int options);
int dom_empty_ctn(void *db, void *ctn, void *);
int dom_count_values_ctn(void *db, void *ctn, int limit);
void dom_dump_container(void *db, void *o, int recurse, int indent);

// Long-identifier lists (models 9 and 10).
void *dom_make_object_lngelt(void *db, ddl_node_t *node, const void *, int, int, int);
// The only dm_new_identifier besides the default, which returns 0.
int dom_new_identifier_lngelt(void *db, void *e, void *attr, ddl_node_t *node);
void *dom_value_lngelt(void *e, ddl_node_t *node, int *length);
int dom_match_lngelt(void *e, const void *key, int length);
void *dom_set_key_lngelt(void *db, ddl_node_t *node, void *e, const void *key, int length);
// The long identifier container row sets its own methods directly and takes none from
// list_container.
void *dom_make_object_lngctn(void *db, ddl_node_t *node, const void *, int, int, int);
int dom_add_element_lngctn(void *db, void *ctn, void *e, ddl_node_t *, void *ref, int before);
int dom_remove_element_lngctn(void *db, void *ctn, void *e, ddl_node_t *, int);
void *dom_first_element_lngctn(void *db, void *ctn, const void *key, int k, void *, int options);
void *dom_next_element_lngctn(void *db, void *ctn, void *prev, const void *key, int k, void *,
                              int options);
void *dom_prev_element_lngctn(void *db, void *ctn, void *e, int options);
int dom_empty_lngctn(void *db, void *ctn, void *);
int dom_count_values_lngctn(void *db, void *ctn, int limit);
void dom_dump_lngctn(void *db, void *o, int recurse, int indent);

// Diff containers (model 14).
int dom_add_element_diff(void *db, void *parent, void *child, ddl_node_t *, void *, int);
// The diff row sets these methods but keeps the default dm_make_object, which returns null.
int dom_remove_element_diff(void *db, void *parent, void *child, ddl_node_t *, int);
void *dom_first_element_diff(void *db, void *ctn, const void *, int, void *, int);
void *dom_next_element_diff(void *db, void *ctn, void *prev, const void *, int, void *, int);
void *dom_prev_element_diff(void *db, void *ctn, void *e, int);
int dom_empty_diff(void *db, void *ctn, void *);
void dom_dump_diff(void *db, void *o, int recurse, int indent);
int dom_count_values_diff(void *db, void *o, int limit);

// Dynamic objects (models 15 to 18).
void *dom_get_child_dyn(void *parent, ddl_node_t *child, int options);
// dyn_row sets these on the dynamic simple, element and container rows, but not on the dynamic
// attribute row.
void *dom_first_element_dyn(void *handle, void *ctn, const void *key, int key_length, void *,
                            int options);
void *dom_next_element_dyn(void *handle, void *ctn, void *prev, const void *key, int key_length,
                           void *, int options);
// Value of the dynamic element and attribute rows; the dynamic simple row uses dom_value_simple
// instead.
void *dom_value_dyn(void *o, ddl_node_t *node, int *length);

// Dump of the view rows (11 to 13, 19 to 24).
void dom_dump_groups(void *db, void *o, int recurse, int indent);

// Methods of the view rows are defined by the groups layer (upcalls.h).

// Shared helpers of the model sources.
void dom_dump_line(void *o, int indent, const char *extra_fmt, uint32_t extra);
// Returns where a member's key starts: past its tree node at the root's key offset, or, when the
// root keys by pointer, the address stored there.
const uint8_t *dom_tree_key(const dbm_patroot_t *root, const void *member);

#endif
