/*
 * Shared helpers of the configuration library: byte bitmaps, system times,
 * host identity, a hex dump, durable file operations (each rename, unlink and
 * copy syncs the containing directory), shared file locks, configuration
 * state files, address-space sizes, quoting and escaping, ranges, the word
 * reader, process flags, the cached regular-expression matcher and the
 * completion-item writers. Fixed system paths resolve under the system root.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_UTIL_H
#define TAVIX_LIB_CONFIG_DB_DDL_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "ddl_schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte bitmaps: bit n is bit n % 8 of byte n / 8. */
void bmapz_init(uint8_t *map, unsigned len);
int bmapz_is_set(const uint8_t *map, unsigned len, unsigned bit);
void bmapz_merge_bit(uint8_t *map, unsigned len, unsigned bit);
void bmapz_clear_bit(uint8_t *map, unsigned len, unsigned bit);
int bmapz_is_empty(const uint8_t *map, unsigned len);
int bmapz_is_all_set(const uint8_t *map, unsigned len);
void bmapz_set(uint8_t *dst, unsigned dst_len, const uint8_t *src, unsigned src_len);
void bmapz_merge(uint8_t *dst, unsigned dst_len, const uint8_t *src, unsigned src_len);
void bmapz_clear_map(uint8_t *dst, unsigned dst_len, const uint8_t *src, unsigned src_len);
int bmapz_equal(const uint8_t *a, unsigned a_len, const uint8_t *b, unsigned b_len);
int bmapz_is_any_set(const uint8_t *a, unsigned a_len, const uint8_t *b, unsigned b_len);
char *bmapz_format_id(const uint8_t *map, unsigned len, char *out, unsigned out_len);

/* System times. */
time_t system_boottime(void);
int system_time_booted(struct timeval *tv);
int system_time_up(struct timeval *tv);
int system_time_pfe_up(struct timeval *tv);
int chassis_startup_time(struct timeval *tv);
int chassis_time_up(struct timeval *tv);

/* Identity and dump. */
const char *system_name(void);
const char *system_version(void);
int memdump(FILE *stream, const char *name, const void *data, size_t length, const char *prefix,
            int indent);

/* Files. */
int file_compare(const char *a, const char *b);
int safe_sync_file(const char *path);
int safe_rename(const char *from, const char *to);
int safe_unlink(const char *path);
int safe_copy(const char *from, const char *to);
void fsync_parent_dir(const char *path);
int safe_close(void *db);
void ssync(void);
int file_lock_sh(const char *path, int flags, int mode);
int file_unlock_sh(int fd);

/* Configuration state. */
int ddl_unconfirmed_commit(int *minutes);
int system_in_recover_mode(void);
int vosd_is_initial_startup(void);
void vosd_set_initial_startup(int value);
uint64_t varnel_config_address_space(void);
int varnel_vmm_sizes(const char *name, uint32_t *size1, uint32_t *size2, int use_new, int *flag);
int varnel_subs_mgmt_sizes(uint32_t *size1, uint32_t *size2);

/* Text. */
int needs_quotes(const char *text);
int escape_chars(const char *src, char *dst);
int escape_newline(const char *src, char *dst);
char *unescape_chars(char *text, const char *stops, int *count);
int ddl_parse_range(const char *text, unsigned long *low, unsigned long *high, int quiet);
int parse_time(char **cursor, char **word);
void set_db_skip_match(void);
void clear_db_skip_match(void);
int get_db_skip_match(void);
int is_type_interface(int type);
int is_undocumented(void *object, ddl_node_t *node);

/* Completion items. */
int tavs_expand(void *context, ddl_node_t *node, const char *name, const char *help,
                const char *units, const char *range, uint32_t user);
int tavs_expand_complete(void *context, ddl_node_t *parent, ddl_node_t *node, const char *name,
                         const char *help, const char *units, const char *range, uint32_t user);

/* Field-name lists of the library's structured events. */
extern const char *const *const errmsg_varnel_tags[];

#ifdef __cplusplus
}
#endif

#endif
