/*
 * The read API of the configuration library: how a daemon opens the
 * configuration under its own name and schema package, learns what changed
 * since it last read, reads objects by path, by name, by attribute id, by
 * cursor or by walking containers, and gives every object back.
 *
 * One configuration is open per process at a time; all state here is
 * process-wide and unlocked, and one thread opens, reads and closes. Every
 * object handed out carries a view reference and a pool hold: give it back
 * with dax_release_object (or varnel_release). Texts returned by the opens
 * and by path getters live in a process buffer; the caller must not free
 * them, and the next call may overwrite them.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_ACCESS_H
#define TAVIX_LIB_CONFIG_DB_DDL_ACCESS_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "ddl_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Daemon index of the management daemon in the schema's daemon table. */
#define DAE_VOSD 1

/* Trace values of the access trace file. */
#define DAX_TRACE_CALLS 0x100   /* calls and arguments */
#define DAX_TRACE_STRUCTS 0x200 /* structure building */
#define DAX_TRACE_DAMAGED 0x300 /* orphaned or damaged structures */
#define DAX_TRACE_VISIT 0x400   /* results of container visits */
#define DAX_TRACE_OPEN 0x500    /* open and close steps, sequence mismatches */
#define DAX_TRACE_ROOT 0x600    /* root objects and the all-changed state */
#define DAX_TRACE_ALL 0x7f00

/* Tag in front of every handed-out C structure. */
#define DAX_STRUCT_MAGIC 0xbeeff00du

/* ---- Attribute cursor ---------------------------------------------------- */

typedef struct dap {
  int32_t dap_aid;         /* current attribute id; -1 = none (start) */
  uint32_t dap_type;       /* TYPE_* of the current attribute's node */
  int32_t dap_aid_mode;    /* -1: external ids of the package where mapped */
  db_attribute_t dap_attr; /* storage-level cursor */
} dap_t;

/* ---- Walk data (walks and queries) --------------------------------------- */

#define DWD_MAX_VARS 30
#define DWD_MAX_DEPTH 30

struct dwd;
typedef int (*dwd_callback_t)(struct dwd *dwd, void *obj, int kind, void *arg);

typedef struct dwd_var {
  const char *dv_name;
  void *dv_object;
} dwd_var_t;

typedef struct dwd {
  const char *dwd_name; /* query word, or name of a deleted element */
  const void *dwd_key;  /* key bytes of a deleted element */
  uint32_t dwd_key_len;
  uint32_t dwd_walk;   /* 1 list walk, 2 query, 3 object walk */
  uint32_t dwd_change; /* 1 unchanged, 2 changed, 3 deleted */
  void *dwd_list;
  void *dwd_element;
  void *dwd_deleted; /* deletion record of a deleted element */
  dwd_callback_t dwd_callback;
  void *dwd_arg;
  uint32_t dwd_var_count;
  dwd_var_t dwd_vars[DWD_MAX_VARS];
  uint32_t dwd_depth;
  void *dwd_stack[DWD_MAX_DEPTH];
} dwd_t;

/* ---- Field descriptor ---------------------------------------------------- */

typedef struct dfd {
  void *dfd_object;     /* holder of the attribute (both holds); NULL: root */
  const char *dfd_name; /* attribute name, or NULL to use dfd_aid */
  uint8_t dfd_aid;      /* attribute id; 255 = none */
  dap_t *dfd_cursor;    /* &dfd_dap once the attribute is found */
  dwd_t *dfd_dwd;       /* walk data whose variable gives the object */
  const char *dfd_var;  /* that variable's name */
  dap_t dfd_dap;
  uint16_t dfd_type;         /* TYPE_* of the found attribute */
  uint8_t dfd_node_aid;      /* attribute id of its node */
  uint32_t dfd_reserved;     /* zero */
  uint32_t dfd_lookup_flags; /* for the by-name / by-aid lookups; 1 by default */
  uint32_t dfd_string_flags; /* rendering flags ORed with 0x48 */
} dfd_t;

/* Prepares a descriptor as every getter does: zeroed, dfd_aid 255, cursor
 * ids -1, dfd_type all ones, dfd_node_aid 255, lookup flags 1. */
void dfd_init(dfd_t *dfd);

/* ---- Open and close ------------------------------------------------------ */

/* The schema package the daemons of this system (portiqd, orben) read their
 * configuration under, and the sequence number of the schema they are built
 * with: an open under another sequence is refused (see varnel_open_db). */
#define DDL_PACKAGE_QKERNEL "qkernel"
#define DDL_PACKAGE_QKERNEL_SEQUENCE 0xb85c0935u

/* Opens the configuration for a daemon: path NULL takes the committed data
 * file (the pending one with check set); name may be NULL (sequence 0 then);
 * sequence 0xfffffffe switches the package sequence check off. NULL on
 * success, else a message (constant or in the process buffer). */
const char *varnel_open_db(const char *path, const char *name, const char *package,
                           uint32_t sequence, int check);
/* The locking, schema and database open of varnel_open_db. */
const char *varnel_open_db_schema(const char *path, const char *schema_path, const char *name,
                                  const char *package, uint32_t sequence, int check);
/* Binds an opened handle as the open configuration. NULL or a message. */
const char *varnel_open_dbmp(void *db, const char *name, const char *package, uint32_t sequence);
/* Records the daemon name and its index in the schema's daemon table. */
void das_set_daemon_name(const char *name);
/* Closes the configuration. NULL when closed; else msg (size bytes) holding
 * "Database is not open" or "close called with structures still allocated". */
char *varnel_close_db(char *msg, size_t size);
/* Closes the handle and the schema; the configuration counts as closed. */
void varnel_close_db_internal(void);
/* Opens (path, or "/var/log/access.<name>"), retargets or, with no path and
 * flags 0, closes the access trace. Flags 0x700 mean 0x7f00. */
void varnel_trace(const char *path, unsigned flags);
/* The management daemon lends (and withdraws) its own open handle. */
void *varnel_vosd_set(void *db);
void varnel_vosd_done(void);

/* The dax_ wrappers: dax_open_db opens under name (NULL: "none"). */
const char *dax_open_db(const char *path, const char *name, const char *package, uint32_t sequence,
                        int check);
const char *dax_open_db_with_flags(const char *path, const char *name, const char *package,
                                   uint32_t sequence, int check, uint8_t flags);
/* NULL, or the close message in a 1024-byte process buffer. */
const char *dax_close_db(void);
/* Opens the schema alone (1 on success); closes it. */
int ddax_open_db(const char *package, uint32_t sequence);
void ddax_close_db(void);
void *dax_get_dbmp(void);
void dax_set_dbmp(void *db);
void *varnel_get_dbmp(void);
void *varnel_set_dbmp(void *db);
int varnel_is_db_opened(void);
int varnel_get_commit_check_flag(void);

/* Accessors of the access state; each setter returns the value it stored. */
uint32_t ddl_get_das_change_counter(void);
uint32_t ddl_set_das_change_counter(uint32_t value);
int ddl_get_das_is_merge_view(void);
int ddl_set_das_is_merge_view(int value);
uint32_t ddl_get_das_need_analytics_db(void);
uint32_t ddl_set_das_need_analytics_db(uint32_t value);
void *ddl_get_das_root_gop(void);
void *ddl_set_das_root_gop(void *view);
int ddl_set_das_root_gop_dont_free(int value);
const char *ddl_daemon_name_current(void);
int ddl_current_package_id(void);
int ddl_check_only(void);
FILE *varnel_get_if_alias_fp(void);
int das_set_flags(int flags);
int das_is_flag_set(int mask);

/* Counters, reset at every open. */
uint32_t varnel_config_error_count(void);
uint32_t varnel_config_warning_count(void);
uint32_t varnel_attribute_error_count(void);
uint32_t varnel_attribute_warning_count(void);
uint32_t varnel_config_had_errors(void);
uint32_t varnel_config_had_warnings(void);
/* Counts a configuration error and reports it against obj (may be NULL). */
void varnel_config_error(void *obj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- Change detection ---------------------------------------------------- */

uint32_t varnel_check_sequence(uint32_t seq);
uint32_t dax_check_sequence(uint32_t seq);
int varnel_db_version_is_new(uint32_t seq, uint32_t *stored);
int dax_check_db_version_is_new(uint32_t seq, uint32_t *stored);
int varnel_object_changed(void *obj);
int dax_is_changed(void *obj);
int varnel_eph_object_changed(void *obj);
int varnel_object_active(void *obj);
int varnel_object_configured(void *obj, const char *name, uint32_t flags);
int varnel_object_configured_aid(void *obj, unsigned aid, uint32_t flags);
uint32_t varnel_last_read_version(void *obj);
uint32_t varnel_last_read_version_by_sequence(int position);

/* One slot of the last-read table of ephemeral instances. */
#define EPH_LAST_READ_SLOTS 19
typedef struct eph_last_read {
  uint32_t elr_version;
  char elr_path[1024];
  uint8_t elr_used;
} eph_last_read_t;

/* Last-read version of each ephemeral instance, by its position in the
 * merged view. */
extern uint32_t varnel_last_read[EPH_LAST_READ_SLOTS];

int init_daemon_last_read_version(void *env, const char *path, int position, uint32_t version);
void clear_daemon_last_read_version(void);
void update_daemon_last_read_version(const eph_last_read_t *list);
void varnel_set_last_read_seqnums(const char *text);
void varnel_update_last_read_seqnums(void);
int ddl_all_changed(void);
int ddl_all_unchanged(void);
int ddl_set_all_changed(int value);
int ddl_set_all_unchanged(int value);
void varnel_get_disabled_daemon_map(uint32_t map1[8], uint32_t map2[8]);
int dax_has_notify(void *obj, const int *daemon);
void dax_merge_notify(uint32_t node_id, uint8_t *bitmap);
int dnp_has_product_support(ddl_node_t *node);
int dnp_has_product_support_model(ddl_node_t *node, int model);
int dnp_has_product_support_family(ddl_node_t *node, const char *line);
int dnp_permitted_to_exist_in_db(void *db, ddl_node_t *node);

/* ---- Lookup, walk, parent and release ------------------------------------ */

void *varnel_get_root(void);
void varnel_clear_root(void);
void *varnel_get_lr(const char *name);
void *varnel_object_find_by_name(void *start, const char *const *path, uint32_t flags, char *msg,
                                 int size);
void *varnel_object_find_by_aid(void *obj, unsigned aid, uint32_t flags, char *msg, int size);
unsigned varnel_object_get_aid(void *obj, const char *name);
void *varnel_get_parent(void *obj);
void *dax_get_parent(void *obj);
void *varnel_object_get_parent(void *obj);
int varnel_visit_container(void *ctn, void **cursor, uint32_t flags);
int dax_visit_container(void *ctn, void **cursor);
int varnel_elements_count(void *ctn);
char *varnel_object_get_path(void *obj, char *buf, int size);
char *dax_get_object_path(void *obj, char *buf, int size);
char *varnel_object_get_statement(void *obj, char *buf, int size);
void *varnel_reference(void *obj);
void varnel_release(void *obj);
int dax_get_object_by_path(void *start, const char *const *path, void **out, int changed_only);
int dax_release_object(void **objp);
void *dax_make_ref(void *obj);
int dax_is_attribute(void *obj);
int dax_is_object(void *obj);
int dax_is_element(void *obj);
int dax_is_container(void *obj);
int dax_get_name(void *obj, const char **name);

/* ---- Attribute cursor, values, C structures ------------------------------ */

dap_t *dax_init_dap(dap_t *dap);
int varnel_attribute_next(void *obj, dap_t *dap);
int dax_visit_object_by_dap(void *obj, dap_t *dap);
int varnel_attribute_visit_container(void *ctn, dap_t *dap);
int dax_visit_container_by_dap(void *ctn, dap_t *dap);
int varnel_attribute_by_aid_ex(void *obj, unsigned aid, dap_t *dap, uint32_t flags);
int varnel_attribute_by_aid(void *obj, unsigned aid, dap_t *dap);
int varnel_attribute_by_name_ex(void *obj, const char *name, dap_t *dap, uint32_t flags);
int varnel_attribute_by_name(void *obj, const char *name, dap_t *dap);
int varnel_attribute_invalidate(dap_t *dap);
int dax_release_dap(dap_t *dap);
int varnel_attribute_string(char *buf, int size, dap_t *dap);
void *varnel_attribute_object(dap_t *dap);
const char *varnel_attribute_name(dap_t *dap);
const char *varnel_attribute_xml_name(dap_t *dap);
int varnel_attribute_isdefault(dap_t *dap);
int varnel_attribute_ischanged(dap_t *dap);
const ddl_type_info_t *varnel_type_ops(void *obj, ddl_node_t *node, uint32_t flags);
const ddl_type_info_t *dax_type_ops(void *obj, ddl_node_t *node, uint32_t flags);
/* The value of obj (or node's default without obj) as text in buf (length
 * bytes; a cut text keeps its terminator). 0 on success. */
int varnel_value_text(void *obj, ddl_node_t *node, char *buf, int length, uint32_t flags);
int dax_value_text(void *obj, ddl_node_t *node, char *buf, int length, uint32_t flags);
int varnel_extract_value(void *obj, void *buf, int size);
char *varnel_extract_id(void *obj, char *buf, int size);
int varnel_extract_ip2ipprefix(void *obj, char *buf, int size);
void *varnel_object_get_struct(void *obj, uint32_t flags, char *msg, int size);
void varnel_object_free_struct(void *body);

/* ---- Field descriptors and dax getters ----------------------------------- */

int dfd_get_object(dfd_t *dfd);
void *dfd_invalidate(dfd_t *dfd);
int dfd_get_type(dfd_t *dfd, void *buf, int size, int type);
int dax_get_str_val(ddl_node_t *node, void *obj, uint32_t flags, char *buf, int size);
int dfd_get_value(ddl_node_t *node, void *obj, void *buf, int size, int type);
int dfd_get_ip(dfd_t *dfd, int *family, void *addr, int length, int *prefix_length);
int dfd_get_delim_addr(dfd_t *dfd, void *out, int length, int form);
int dfd_get_string(dfd_t *dfd, const char **out);
int dax_get_size_by_dap(dap_t *dap, uint32_t flags, int *size);
int dax_get_raw_val(ddl_node_t *node, void *obj, char *buf, int *length);
int dax_get_option_by_name(void *obj, const char *name, const char **out);
int dax_get_stringr_by_ident(void *elt, int n, char *buf, int size);
int dax_get_stringr_by_ident_detail(void *elt, int n, char *buf, int size, char *name,
                                    int name_size);
void *dwd_get_var_dop(dwd_t *dwd, const char *name);
int dax_get_query_dop(dwd_t *dwd, const char *name, void **out);
const char *dwd_get_variable(dwd_t *dwd);

/* ---- Queries, list walks and object walks ---------------------------------- */

/* Callback kinds: 1 unchanged, 2 changed, 3 deleted element, 4 the list or
 * matched object as a whole (NULL: nothing matched), 5 entering and 6 leaving
 * an object. Walk flags: 1 report unchanged, 2 report changed, 4 list-level
 * changes and deletions, 8 descend (object walk). A callback's non-zero result
 * stops the walk and is returned (-2 from inside a deletion walk). */
/* The elements of a list: 0, -2 for a NULL list without flag 4, or the
 * callback's value. */
int dax_walk_list(void *list, uint32_t flags, dwd_callback_t cb, void *arg);
/* Matches a query of blank-separated words from start (NULL: the root): 0,
 * -1 (30 words or more, a variable or wildcard step without an object or on an
 * attribute), or the callback's value. */
int dax_query(void *start, const char *query, uint32_t flags, dwd_callback_t cb, void *arg);
int dax_query_by_path(void *start, const char *const *words, uint32_t flags, dwd_callback_t cb,
                      void *arg);
/* Splits text in place into at most size - 1 words (NULL after the last): 1,
 * or 0 when words were left over. */
int dax_query_to_path(char *text, const char **words, int size);
/* Reports the object and everything below it: 0 or the callback's value. */
int dax_walk_object(void *obj, uint32_t flags, dwd_callback_t cb, void *arg);
/* The object reached by resolving as much of path as matches: obj itself
 * when nothing matched, else the last object reached with both holds (give it
 * back with dax_release_object). */
void *dax_walk_oc_path(void *obj, const char *const *path);
/* The namespace in which path words name statements (NULL or "veltrin": the
 * plain names); the text is copied. */
void dax_set_origin_namespace(const char *origin);

/* ---- Getters by walk variable, walk helpers, daemon maps --------------------- */

/* The attribute name of the object bound to walk variable var (NULL walk
 * data: of the root), as the by-name getters read it; no holds are left. */
int dax_get_object_by_dwd(dwd_t *dwd, const char *var, const char *name, void **out,
                          int changed_only);
int dax_get_sbyte_by_dwd(dwd_t *dwd, const char *var, const char *name, int8_t *out);
int dax_get_short_by_dwd(dwd_t *dwd, const char *var, const char *name, int16_t *out);
int dax_get_int_by_dwd(dwd_t *dwd, const char *var, const char *name, int32_t *out);
int dax_get_int64_by_dwd(dwd_t *dwd, const char *var, const char *name, int64_t *out);
int dax_get_ubyte_by_dwd(dwd_t *dwd, const char *var, const char *name, uint8_t *out);
int dax_get_ushort_by_dwd(dwd_t *dwd, const char *var, const char *name, uint16_t *out);
int dax_get_uint_by_dwd(dwd_t *dwd, const char *var, const char *name, uint32_t *out);
int dax_get_uint64_by_dwd(dwd_t *dwd, const char *var, const char *name, uint64_t *out);
int dax_get_time_by_dwd(dwd_t *dwd, const char *var, const char *name, time_t *out);
int dax_get_toggle_by_dwd(dwd_t *dwd, const char *var, const char *name, uint8_t *out);
int dax_get_string_by_dwd(dwd_t *dwd, const char *var, const char *name, const char **out);
int dax_get_stringr_by_dwd(dwd_t *dwd, const char *var, const char *name, char *buf, int size);
int dax_get_ipaddr_by_dwd(dwd_t *dwd, const char *var, const char *name, int *family, void *addr,
                          int length);
int dax_get_ipprefix_by_dwd(dwd_t *dwd, const char *var, const char *name, int *family, void *addr,
                            int length, int *prefix_length);
int dax_get_ipv4prefix_by_dwd(dwd_t *dwd, const char *var, const char *name, uint32_t *addr,
                              uint32_t *mask);
int dax_get_ipv4prefixonly_by_dwd(dwd_t *dwd, const char *var, const char *name, uint32_t *addr,
                                  uint32_t *mask);
int dax_get_ipv4prefixmandatory_by_dwd(dwd_t *dwd, const char *var, const char *name,
                                       uint32_t *addr, uint32_t *mask);
int dax_get_delim_addr_by_dwd(dwd_t *dwd, const char *var, const char *name, void *out, int length,
                              int form);
int dax_get_range_by_dwd(dwd_t *dwd, const char *var, const char *name, uint32_t *low,
                         uint32_t *high);
/* The object bound to var with a view reference (give it back with
 * ddl_clear_ref): 1, or 0 (unbound, or unchanged with changed_only). */
int dax_get_object_by_dwd_var(dwd_t *dwd, const char *var, void **out, int changed_only);
/* The n-th identifier text of the element being reported (a deleted one read
 * from its record's key) or of the element bound to var: 1, or 0. */
int dax_get_stringr_by_dwd_ident(dwd_t *dwd, const char *var, int n, char *buf, int size);
int dax_get_stringr_by_dwd_ident_detail(dwd_t *dwd, const char *var, int n, char *buf, int size,
                                        char *name, int name_size);
/* The parent of obj: from the walk's stack (view reference only; give it back
 * with ddl_clear_ref), else its logical parent (both holds; give it back with
 * dax_release_object). 1, or 0 with *out NULL. */
int dax_get_parent_by_dwd(dwd_t *dwd, void *obj, void **out);

/* A caller's daemon table: entries of four words, ended (for
 * dmap_find_dae) by a NULL name and (for dmap_format_names) by an entry whose
 * first two words are 0. */
typedef struct dmap_entry {
  uint32_t dme_index;  /* bit in a 256-bit daemon map */
  uint32_t dme_second; /* only its being 0 is tested */
  const char *dme_name;
  uint32_t dme_unused;
} dmap_entry_t;
/* The index of the daemon named name, or -1. */
int dmap_find_dae(const dmap_entry_t *table, const char *name);
/* The names of the daemons set in map (entries after the first), joined by
 * " | " and cut at the end of buf; returns buf. */
char *dmap_format_names(const dmap_entry_t *table, const uint8_t *map, char *buf, int size);
/* 1 when the configuration's disabled-daemon map has the daemon's bit (the
 * committed data file is opened and closed when nothing is open); else 0. */
int dax_daemon_not_configured(const char *name);
/* The address a based pointer field designates, or NULL (debugger aid). */
void *gdb_to_addr(const uint32_t *field);

/* Capacity of the shared text buffer of dfd_get_string (tests). */
int dfd_string_capacity(void);

/* ---- Typed getters by name, attribute id and cursor ---------------------- */
/*
 * Each reads one attribute of obj (NULL: the configuration root) and returns
 * 1 with the value, or 0 with the outputs untouched; none sets errno. A
 * numeric member needs the attribute's schema type to match exactly
 * (dax_get_uint_by_name on a TYPE_USHORT attribute gives 0). Inactive
 * attributes count as absent, attributes the current product does not
 * support are not found, and an absent attribute whose schema node has a
 * default reads as that default. Nothing is allocated except a text longer
 * than 1024 bytes for the string member.
 *
 * By attribute id: the low 8 bits of aid count, 255 names nothing, and the
 * id is the package's external id where the schema maps one. By cursor: the
 * attribute under a cursor positioned with dax_visit_object_by_dap or
 * varnel_attribute_by_*; no holds are taken and the cursor stays where it is.
 */

/* One byte: non-zero when set, 0 for the toggle's "no-" form. */
typedef uint8_t ddl_toggle_t;

/* The child object: out gets it with both holds (give it back with
 * dax_release_object), except a plain attribute (model 1), which comes back
 * without holds and must not be released. By name out is NULL on every
 * failure; by id and cursor it keeps its value when nothing is found. With
 * changed_only an unchanged object is given back: 0 and out NULL. A NULL out
 * is a caller error, reported through the insist logger: 0, nothing read. */
int dax_get_object_by_name(void *obj, const char *name, void **out, int changed_only);
int dax_get_object_by_aid(void *obj, int aid, void **out, int changed_only);
int dax_get_object_by_dap(dap_t *dap, void **out, int changed_only);

/* Scalars, written into the caller's word of the member's width. */
int dax_get_sbyte_by_name(void *obj, const char *name, int8_t *out);
int dax_get_short_by_name(void *obj, const char *name, int16_t *out);
int dax_get_int_by_name(void *obj, const char *name, int32_t *out);
int dax_get_int64_by_name(void *obj, const char *name, int64_t *out);
int dax_get_ubyte_by_name(void *obj, const char *name, uint8_t *out);
int dax_get_ushort_by_name(void *obj, const char *name, uint16_t *out);
int dax_get_uint_by_name(void *obj, const char *name, uint32_t *out);
int dax_get_uint64_by_name(void *obj, const char *name, uint64_t *out);
int dax_get_time_by_name(void *obj, const char *name, time_t *out);
int dax_get_toggle_by_name(void *obj, const char *name, ddl_toggle_t *out);
int dax_get_sbyte_by_aid(void *obj, int aid, int8_t *out);
int dax_get_short_by_aid(void *obj, int aid, int16_t *out);
int dax_get_int_by_aid(void *obj, int aid, int32_t *out);
int dax_get_int64_by_aid(void *obj, int aid, int64_t *out);
int dax_get_ubyte_by_aid(void *obj, int aid, uint8_t *out);
int dax_get_ushort_by_aid(void *obj, int aid, uint16_t *out);
int dax_get_uint_by_aid(void *obj, int aid, uint32_t *out);
/* The same read as dax_get_uint_by_aid. */
int dax_get_ulong_by_aid(void *obj, int aid, uint32_t *out);
int dax_get_uint64_by_aid(void *obj, int aid, uint64_t *out);
int dax_get_time_by_aid(void *obj, int aid, time_t *out);
int dax_get_toggle_by_aid(void *obj, int aid, ddl_toggle_t *out);
int dax_get_sbyte_by_dap(dap_t *dap, int8_t *out);
int dax_get_short_by_dap(dap_t *dap, int16_t *out);
int dax_get_int_by_dap(dap_t *dap, int32_t *out);
int dax_get_int64_by_dap(dap_t *dap, int64_t *out);
int dax_get_ubyte_by_dap(dap_t *dap, uint8_t *out);
int dax_get_ushort_by_dap(dap_t *dap, uint16_t *out);
int dax_get_uint_by_dap(dap_t *dap, uint32_t *out);
int dax_get_uint64_by_dap(dap_t *dap, uint64_t *out);
int dax_get_time_by_dap(dap_t *dap, time_t *out);
int dax_get_toggle_by_dap(dap_t *dap, ddl_toggle_t *out);

/* The value as text in the process's shared text buffer: valid until the
 * next string read of any form or dax_get_option_by_name; never freed by
 * the caller. 0 when the value has no text form. */
int dax_get_string_by_name(void *obj, const char *name, const char **out);
int dax_get_string_by_aid(void *obj, int aid, const char **out);
int dax_get_string_by_dap(dap_t *dap, const char **out);
/* The value as text in buf (size bytes, terminator included; secrets
 * decoded, interfaces through the alias map). A text that does not fit gives
 * 0 and an empty buf; a value without a text form gives 1 and "". */
int dax_get_stringr_by_name(void *obj, const char *name, char *buf, int size);
int dax_get_stringr_by_aid(void *obj, int aid, char *buf, int size);
int dax_get_stringr_by_dap(dap_t *dap, char *buf, int size);

/* An IP address or prefix attribute parsed: family 2 (IPv4) or 28 (IPv6),
 * the address bytes in addr (length bytes, filled with '0' first) and, for
 * ipprefix, the prefix length. Optional and or-interface types give 0. */
int dax_get_ipaddr_by_name(void *obj, const char *name, int *family, void *addr, int length);
int dax_get_ipprefix_by_name(void *obj, const char *name, int *family, void *addr, int length,
                             int *prefix_length);
int dax_get_ipaddr_by_aid(void *obj, int aid, int *family, void *addr, int length);
int dax_get_ipprefix_by_aid(void *obj, int aid, int *family, void *addr, int length,
                            int *prefix_length);
int dax_get_ipaddr_by_dap(dap_t *dap, int *family, void *addr, int length);
int dax_get_ipprefix_by_dap(dap_t *dap, int *family, void *addr, int length, int *prefix_length);

/* An IPv4 prefix of exactly the member's type: address and netmask words in
 * network byte order, each written only when its pointer is not NULL. */
int dax_get_ipv4prefix_by_name(void *obj, const char *name, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixonly_by_name(void *obj, const char *name, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixmandatory_by_name(void *obj, const char *name, uint32_t *addr,
                                        uint32_t *mask);
int dax_get_ipv4prefix_by_aid(void *obj, int aid, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixonly_by_aid(void *obj, int aid, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixmandatory_by_aid(void *obj, int aid, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefix_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixonly_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask);
int dax_get_ipv4prefixmandatory_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask);

/* A fibre-channel address or world wide name parsed into out (length
 * bytes): form 'x' hexadecimal, any other character decimal. */
int dax_get_delim_addr_by_name(void *obj, const char *name, void *out, int length, int form);
int dax_get_delim_addr_by_aid(void *obj, int aid, void *out, int length, int form);
int dax_get_delim_addr_by_dap(dap_t *dap, void *out, int length, int form);

/* A range attribute "low-high": both bounds, or 0 after the range parser
 * reported the malformed text through tavs_error. */
int dax_get_range_by_name(void *obj, const char *name, uint32_t *low, uint32_t *high);
int dax_get_range_by_aid(void *obj, int aid, uint32_t *low, uint32_t *high);
int dax_get_range_by_dap(dap_t *dap, uint32_t *low, uint32_t *high);

/* 1 when the attribute changed for this daemon or cannot be found (inactive
 * and unsupported attributes are looked at too); else 0. */
int dax_is_changed_by_name(void *obj, const char *name);
int dax_is_changed_by_aid(void *obj, int aid);
int dax_is_changed_by_dap(dap_t *dap);
/* 1 when obj holds that child configured and active; defaults do not count.
 * By id the id is the child's internal position, never an external id. */
int dax_is_configured_by_name(void *obj, const char *name);
int dax_is_configured_by_aid(void *obj, int aid);

/* The name of the cursor's current attribute (owned by the schema, valid
 * while the configuration is open); 0 for a cursor not positioned. */
int dax_get_name_by_dap(dap_t *dap, const char **out);
/* ---- Daemon error reports --------------------------------------------------
 * A daemon reports a setting it cannot use against the object concerned,
 * under the name it opened with (dax_open_db), through the library's error
 * sink. Mode 0 reports use the sink's current output flags; the warning
 * forms add the warning bit (8). None of these is counted by
 * varnel_config_error_count. */

void dax_error(void *obj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Reports with mode 0, exactly as dax_error (no warning bit). */
void dax_warning(void *obj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dax_errorv(void *obj, const char *fmt, va_list ap);
/* Against the child named name (changed or not) when it exists, else obj. */
void dax_error_by_name(void *obj, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dax_errorv_by_name(void *obj, const char *name, const char *fmt, va_list ap);
/* Against the child with internal attribute id aid (255: none), else obj. */
void dax_error_by_aid(void *obj, unsigned aid, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dax_errorv_by_aid(void *obj, unsigned aid, const char *fmt, va_list ap);
void dax_warning_by_name(void *obj, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dax_warning_by_aid(void *obj, unsigned aid, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Dynamic-backend context -----------------------------------------------
 * A process may serve configuration objects that live in no database file:
 * it installs a context whose callbacks the dynamic objects call (their
 * get_child, first_element, next_element and value methods). One context is
 * current per process (NULL when none); the caller owns it. */

struct ddax_context;
/* Value of a dynamic object: the caller's five arguments (the object's
 * handle, the object, the schema node, out value pointer, out size);
 * non-zero when *value was set. The current context's data word is
 * ddax_get_data(NULL). */
typedef int (*ddax_value_cb_t)(void *handle, void *obj, ddl_node_t *node, const void **value,
                               int *size);
/* Child of a dynamic object for node: out presence words, out data word of
 * the new object; non-zero when the child exists. */
typedef int (*ddax_get_child_cb_t)(struct ddax_context *ctx, void *parent, ddl_node_t *node,
                                   uint32_t *presence, uintptr_t *data);
/* First element of a dynamic container (key or NULL): out node, out data. */
typedef int (*ddax_first_element_cb_t)(struct ddax_context *ctx, void *ctn, const void *key,
                                       int key_length, ddl_node_t **node, uintptr_t *data);
/* The element after prev: out node, out data; 0 at the end. */
typedef int (*ddax_next_element_cb_t)(struct ddax_context *ctx, void *ctn, void *prev,
                                      const void *key, int key_length, ddl_node_t **node,
                                      uintptr_t *data);

typedef struct ddax_context {
  ddax_value_cb_t value_cb;
  ddax_get_child_cb_t get_child_cb;
  ddax_first_element_cb_t first_element_cb;
  ddax_next_element_cb_t next_element_cb;
  uintptr_t ddax_data;     /* the caller's word */
  uintptr_t ddax_reserved; /* kept zero */
} ddax_context_t;

/* A zeroed context (NULL when out of memory); ddax_free_context frees one
 * (NULL allowed) and, when it is current, leaves none current. */
ddax_context_t *ddax_create_context(void);
void ddax_free_context(ddax_context_t *ctx);
/* Installs ctx (NULL: none) as current; returns the previous one. */
ddax_context_t *ddax_set_context(ddax_context_t *ctx);
/* 1 while a context is current. */
int ddax_has_context(void);
/* Makes none current; nothing is freed. */
void ddax_clear_context(void);
/* The caller's word of ctx (NULL: the current one); 0 without a context. */
void ddax_set_data(ddax_context_t *ctx, uintptr_t data);
uintptr_t ddax_get_data(ddax_context_t *ctx);
/* Store a callback in ctx; a NULL ctx stores nothing. */
void ddax_set_value_cb(ddax_context_t *ctx, ddax_value_cb_t cb);
void ddax_set_get_child_cb(ddax_context_t *ctx, ddax_get_child_cb_t cb);
void ddax_set_first_element_cb(ddax_context_t *ctx, ddax_first_element_cb_t cb);
void ddax_set_next_element_cb(ddax_context_t *ctx, ddax_next_element_cb_t cb);
/* Call the current context's callback; 0, with the out data word left
 * untouched, without a context or callback. Otherwise the out data word
 * (when given) is cleared first and the callback's result returned. */
int ddax_call_value(void *handle, void *obj, ddl_node_t *node, const void **value, int *size);
int ddax_call_get_child(void *parent, ddl_node_t *node, uint32_t *presence, uintptr_t *data);
int ddax_call_first_element(void *handle, void *ctn, const void *key, int key_length,
                            ddl_node_t **node, uintptr_t *data);
int ddax_call_next_element(void *handle, void *ctn, void *prev, const void *key, int key_length,
                           ddl_node_t **node, uintptr_t *data);
/* 1 when text (NULL: no value) is a valid value of the node with that id:
 * a text must parse for the node; no text is refused for a mandatory node. */
int ddax_valid_node_value(uint32_t node_id, const char *text);
/* 1 when the key that text (the element's identifiers, blank-separated)
 * builds for the list node with that id equals key[0..length). */
int ddax_match_key(uint32_t node_id, const char *text, const void *key, int length);

/* ---- Typed attribute reads ------------------------------------------------
 * Members and their C variables: sbyte int8_t, ubyte uint8_t, short int16_t,
 * ushort uint16_t, sint int32_t, uint uint32_t, sint64 int64_t, uint64
 * uint64_t, time int64_t, mpls_label uint32_t, toggle uint8_t (0 or 1), and
 * object (void *, held: give it back with dax_release_object). The
 * attribute's schema type must be the member's exactly; an absent attribute
 * whose node has a default reads as that default.
 *
 * varnel_attribute_<T> (out, cursor): reads the positioned cursor: 1 and the
 *   value, or 0 with out untouched.
 * ddl_attr_<T> (out, cursor, obj or NULL): the same; a failure is reported
 *   against obj as an attribute error with the member's message.
 * ddl_attrname_<T> (obj, name, out, flags): positions a cursor of its own on
 *   the active attribute name of obj. flags 1: a missing attribute is
 *   reported ("Could not access attribute %s") and fails; flags 2 (without
 *   1): a missing attribute is a success; neither: it fails silently. A value
 *   found but unreadable always fails, reported. out is always written (0 or
 *   NULL when nothing was read).
 * ddl_attrpath_<T> (start or NULL for the root, NULL-terminated names, name,
 *   out, flags): the same on the object at the path; a path that cannot be
 *   followed is reported with flags 1 ("Could not access object: %s: %s").
 * ddl_attrvp_<T> (start, name, out, flags, first, ..., NULL): the path given
 *   as arguments; a NULL first name reads obj's own attribute.
 * ddl_attr_vargs_path_<T> (start, name, out, flags, first, list): always the
 *   path form (a NULL first name is the empty path).
 * A path holds at most 64 names; a longer one fails as a path that cannot be
 * followed. */

#define DDL_ATTR_PATH_FORMS(member, ctype)                                                         \
  int ddl_attrname_##member(void *obj, const char *name, ctype *out, uint32_t flags);              \
  int ddl_attrpath_##member(void *start, const char *const *path, const char *name, ctype *out,    \
                            uint32_t flags);                                                       \
  int ddl_attrvp_##member(void *start, const char *name, ctype *out, uint32_t flags,               \
                          const char *first, ...);                                                 \
  int ddl_attr_vargs_path_##member(void *start, const char *name, ctype *out, uint32_t flags,      \
                                   const char *first, va_list ap);
#define DDL_ATTR_SCALAR_FORMS(member, ctype)                                                       \
  int varnel_attribute_##member(ctype *out, dap_t *dap);                                           \
  int ddl_attr_##member(ctype *out, dap_t *dap, void *obj);                                        \
  DDL_ATTR_PATH_FORMS(member, ctype)
DDL_ATTR_SCALAR_FORMS(sbyte, int8_t)
DDL_ATTR_SCALAR_FORMS(ubyte, uint8_t)
DDL_ATTR_SCALAR_FORMS(short, int16_t)
DDL_ATTR_SCALAR_FORMS(ushort, uint16_t)
DDL_ATTR_SCALAR_FORMS(sint, int32_t)
DDL_ATTR_SCALAR_FORMS(uint, uint32_t)
DDL_ATTR_SCALAR_FORMS(sint64, int64_t)
DDL_ATTR_SCALAR_FORMS(uint64, uint64_t)
DDL_ATTR_SCALAR_FORMS(time, int64_t)
DDL_ATTR_SCALAR_FORMS(mpls_label, uint32_t)
DDL_ATTR_SCALAR_FORMS(toggle, uint8_t)
DDL_ATTR_PATH_FORMS(object, void *)
#undef DDL_ATTR_SCALAR_FORMS
#undef DDL_ATTR_PATH_FORMS

/* The object of an object or object-reference attribute, held (counted as an
 * attribute object taken); 1, or 0 with NULL in out, reported against obj. */
int ddl_attr_object(void **out, dap_t *dap, void *obj);
/* The text of the attribute in buf: 1; 0 when it does not fit ("Insufficient
 * buffer space for string", buffer empty) or cannot be rendered ("Could not
 * access attribute as string"), reported against obj when given. out_length
 * (may be NULL) gets the text's length with its terminator, or 0. */
int ddl_attr_str(char *buf, int size, dap_t *dap, int *out_length, void *obj);
/* The same by name, with the not-found flags of ddl_attrname_<T>. */
int ddl_attrname_string(void *obj, const char *name, char *buf, int size, uint32_t flags);
/* The text of attribute name of the nearest object at or above obj whose
 * schema node is called ancestor, identifier objects skipped; 0 when there
 * is none. */
int ddl_attr_ancestor_string(void *obj, const char *ancestor, const char *name, char *buf, int size,
                             uint32_t flags);

/* IP members, read through the attribute's IP type: family 2 (IPv4) or 28
 * (IPv6), the address bytes, the prefix length. The ipaddr forms fail for a
 * prefix length of 0; the ipv4 forms fill 4 bytes and need family 2, the
 * ipv6 forms 16 bytes and family 28. */
int varnel_attribute_ipprefix(uint32_t *family, void *addr, int length, uint32_t *plen, dap_t *dap);
int ddl_attr_ipprefix(uint32_t *family, void *addr, int length, uint32_t *plen, dap_t *dap,
                      void *obj);
int varnel_attribute_ipaddr(uint32_t *family, void *addr, int length, dap_t *dap);
int ddl_attr_ipaddr(uint32_t *family, void *addr, int length, dap_t *dap, void *obj);
int varnel_attribute_ipv4prefix(void *addr, uint32_t *plen, dap_t *dap);
int ddl_attr_ipv4prefix(void *addr, uint32_t *plen, dap_t *dap, void *obj);
int varnel_attribute_ipv4addr(void *addr, dap_t *dap);
int ddl_attr_ipv4addr(void *addr, dap_t *dap, void *obj);
int varnel_attribute_ipv6prefix(void *addr, uint32_t *plen, dap_t *dap);
int ddl_attr_ipv6prefix(void *addr, uint32_t *plen, dap_t *dap, void *obj);
int varnel_attribute_ipv6addr(void *addr, dap_t *dap);
int ddl_attr_ipv6addr(void *addr, dap_t *dap, void *obj);
/* By name: family and the first length (at most 16) bytes of the address
 * are always written (0 and zeros when nothing was read). */
int ddl_attrname_ipaddr(void *obj, const char *name, uint32_t *family, void *addr, int length,
                        uint32_t flags);

/* Attribute reports (counted as attribute errors / warnings) against the
 * attribute's object, or obj with the attribute's node; nothing without a
 * positioned cursor. varnel_config_warning counts a configuration warning. */
void varnel_attribute_error(void *obj, dap_t *dap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void varnel_attribute_warning(void *obj, dap_t *dap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void varnel_config_warning(void *obj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The "[edit ...]" path / the statement text of the attribute, in buf; NULL
 * without a positioned cursor. */
char *varnel_attribute_get_path(void *obj, dap_t *dap, char *buf, int size);
char *varnel_attribute_get_statement(void *obj, dap_t *dap, char *buf, int size);
/* Calls cb (arg, object) for the objects below start (NULL: the root) that
 * match path. 0 after a walk; 1 on an error, with a message in buf. */
int varnel_walk_config_hierarchy(void *start, const char *const *path, ddl_walk_cb cb, void *arg,
                                 char *buf, int size);

/* ---- Leak accounting and debug reference tracking -------------------------
 * The access calls count what they hand out and take back (zeroed at every
 * open). The _dbg variants act as the plain call and also record, per
 * object, each call site (file, function, the variant's name, line), so that
 * a leak is reported with the place that took the object. */

/* Outstanding objects (references, finds by name and by id, attribute
 * objects and parents taken, minus releases) plus outstanding C structures.
 * Each part is stored when its pointer is given. With report set, every
 * recorded object is reported as an error, then "Detected %d leaked objects"
 * or "Detected %d extra object frees". */
int varnel_resource_had_mismatch(int report, int *structs, int *objects);
/* Empties the debug records; the number of records freed. */
int varnel_debug_flush(void);
/* Reports every recorded object ("Object allocated by %s line %d not
 * released") as an error, or with as_error 0 as a warning; the second word
 * is not read. 0. */
int varnel_debug_emit_leaks(int as_error, int unused);
void *varnel_reference_dbg(const char *file, const char *fn, int line, void *obj);
/* Updates the record (a release of an unrecorded object is reported as a
 * warning), then varnel_release. */
void varnel_release_dbg(const char *file, const char *fn, int line, void *obj);
void *varnel_object_get_parent_dbg(const char *file, const char *fn, int line, void *obj);
void *varnel_attribute_object_dbg(const char *file, const char *fn, int line, dap_t *dap);
void *varnel_object_find_by_name_dbg(const char *file, const char *fn, int line, void *start,
                                     const char *const *path, uint32_t flags, char *msg, int size);
void *varnel_object_find_by_aid_dbg(const char *file, const char *fn, int line, void *obj,
                                    unsigned aid, uint32_t flags, char *msg, int size);
/* The object getters of the typed reads with out first, then the getter's
 * other arguments; the stored object is recorded. ddl_attrvp_object_dbg:
 * with count non-zero the path names follow as arguments, ended by NULL;
 * with count 0 it reads obj's own attribute. */
int ddl_attr_object_dbg(const char *file, const char *fn, int line, void **out, dap_t *dap,
                        void *obj);
int ddl_attrname_object_dbg(const char *file, const char *fn, int line, void **out, void *obj,
                            const char *name, uint32_t flags);
int ddl_attrpath_object_dbg(const char *file, const char *fn, int line, void **out, void *start,
                            const char *const *path, const char *name, uint32_t flags);
int ddl_attr_vargs_path_object_dbg(const char *file, const char *fn, int line, void **out,
                                   void *start, const char *name, uint32_t flags, const char *first,
                                   va_list ap);
int ddl_attrvp_object_dbg(const char *file, const char *fn, int line, void **out, void *start,
                          const char *name, uint32_t flags, int count, ...);

/* ---- Configuration readers -------------------------------------------------
 * One question each, answered from the open configuration (user records,
 * command records) or from the committed file (network slices). */

/* A login user ("system login user <name>"): owned copies of the texts, the
 * authentication object held. All zero when nothing was read. */
typedef struct ddl_user {
  char *du_user_name;
  char *du_full_name;
  uint32_t du_uid;
  char *du_class;
  void *du_authentication;
  int32_t du_shell;
} ddl_user_t;

/* Its authentication: password texts decoded (owned, wiped when freed), the
 * key lists held. */
typedef struct ddl_user_auth {
  uint32_t dua_plain_text_password; /* 1 when "plain-text-password" is set */
  char *dua_plain_text_password_value;
  char *dua_encrypted_password;
  uint32_t dua_no_public_keys;
  void *dua_ssh_rsa;
  void *dua_ssh_dsa;
  void *dua_ssh_ecdsa;
  void *dua_ssh_ed25519;
  char *dua_load_key_file;
} ddl_user_auth_t;

/* Fill a record from a user / authentication object (NULL object or record:
 * nothing happens); an attribute that is missing leaves its field zero. */
void ddl_get_user(void *obj, ddl_user_t *user);
void ddl_get_user_auth(void *obj, ddl_user_auth_t *auth);
/* Free what a record owns, give back its objects and zero it (NULL allowed). */
void ddl_free_user(ddl_user_t *user);
void ddl_free_user_auth(ddl_user_auth_t *auth);

/* The management daemon's record of a command being run, as far as the
 * readers below take it: the command's object, a second object consulted
 * when the first yields nothing, and the command's schema node. */
typedef struct ddl_command {
  void *dcmd_object;
  void *dcmd_object2;
  ddl_node_t *dcmd_node;
} ddl_command_t;

/* Flags of the command readers: the rendering flags of the converters; 0x10
 * also lets an absent attribute yield its schema default. */
#define DDL_VALUE_DEFAULT 0x10

/* The first 32-bit word of the attribute's stored value (a shorter value
 * fills only its own bytes of a zeroed word); absent: with 0x10 the default
 * text read by strtoul in base 0, else 0. Inactive attributes count. */
uint32_t ddl_get_value(const ddl_command_t *cmd, const char *name, uint32_t flags);
/* Length of the value's text form with its terminator, or 0; the record
 * form tries the second object when the first gives 0. */
int ddl_get_value_length_from_dop(void *obj, const char *name, uint32_t flags);
int ddl_get_value_length(const ddl_command_t *cmd, const char *name, uint32_t flags);
/* The value's text in buf (always terminated), or NULL; the record form
 * tries the second object when the first gives NULL. */
char *ddl_get_value_string_from_dop(void *obj, const char *name, uint32_t flags, char *buf,
                                    int size);
char *ddl_get_value_string(const ddl_command_t *cmd, const char *name, uint32_t flags, char *buf,
                           int size);
/* 1 when the object (the record's object) holds the attribute, inactive or
 * not; else 0. */
int ddl_get_toggle_from_dop(void *obj, const char *name);
int ddl_get_toggle(const ddl_command_t *cmd, const char *name);
/* The text of obj's value (or node's default without obj) in buf of length
 * bytes, always terminated inside it: 0, else non-zero. */
int ddl_value_text(void *obj, ddl_node_t *node, char *buf, int length, uint32_t flags);

/* 1 when an active element of [access ppp-options compliance rfc] of the
 * database has that number; else 0. */
int ddl_ppp_is_rfc_compliance_configured(void *db, uint32_t number);
/* The guest-network-function ids of the committed configuration's network
 * slices, in configuration order, at most 10 (room is not examined); the
 * number stored. An unopenable file is reported ("Could not open '%s'" and
 * UI_DBASE_OPEN_FAILED) and gives 0. */
int get_network_slices_gnf_ids(uint32_t *ids, int room);
/* 1 when the network slices configure the id. */
int is_configured_gnf(uint32_t id);
/* Removes the propagation database and its configuration file; 0. */
int update_propagation_db_enabled(void);

#ifdef __cplusplus
}

namespace tavix::varnel {

// The owner of one configuration object the read API handed out with both
// holds (dax_get_object_by_path, dax_get_object_by_name, ...): it gives the
// object back with dax_release_object when it goes out of scope or is
// filled again. Moves pass the object on; copies are refused. One thread, as
// the read API itself.
class ConfigObject {
public:
  ConfigObject() = default;
  ~ConfigObject() { dax_release_object(&o_); }
  ConfigObject(const ConfigObject &) = delete;
  ConfigObject &operator=(const ConfigObject &) = delete;
  ConfigObject(ConfigObject &&other) noexcept : o_(other.o_) { other.o_ = nullptr; }
  ConfigObject &operator=(ConfigObject &&other) noexcept {
    if (this != &other) {
      dax_release_object(&o_);
      o_ = other.o_;
      other.o_ = nullptr;
    }
    return *this;
  }

  // The object at path below start / the child statement name of parent:
  // true when found (held here), false with nothing held.
  bool by_path(void *start, const char *const *path) {
    return dax_get_object_by_path(start, path, slot(), 0) != 0 && o_ != nullptr;
  }
  bool by_name(void *parent, const char *name) {
    return dax_get_object_by_name(parent, name, slot(), 0) != 0 && o_ != nullptr;
  }
  // Where a read-API call stores the object; gives back what was held.
  void **slot() {
    dax_release_object(&o_);
    return &o_;
  }
  void *get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

private:
  void *o_ = nullptr;
};

} // namespace tavix::varnel
#endif

#endif
