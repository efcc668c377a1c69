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
#ifndef VARNEL_DDL_ACCESS_H
#define VARNEL_DDL_ACCESS_H

#include <stddef.h>
#include <stdint.h>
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

#ifdef __cplusplus
}
#endif

#endif
