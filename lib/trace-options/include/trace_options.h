/*
 * Trace options from the configuration: the reader that the logging
 * library's daemon_trace_read_config calls. A daemon registers it once with
 * its table of trace-flag names; a read then takes the "traceoptions"
 * statement below the path the daemon names (file, size, files, flags) into
 * the daemon's trace context: the flag bits of the named flags ("all": every
 * bit of the table), and the trace file reopened when the statement names
 * one.
 *
 * Registration is process-wide; the table must outlive the process's reads.
 */
#ifndef TAVIX_LIB_TRACE_OPTIONS_H
#define TAVIX_LIB_TRACE_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "logging.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One trace flag of a daemon: its configuration name and its bits. A row
 * with a NULL name ends the table. */
typedef struct trace_flag_name {
  const char *tfn_name;
  unsigned tfn_bits;
} trace_flag_name_t;

#define TRACE_OPTIONS_FLAGS_MAX 64 /* flag names one statement may hold */
#define TRACE_OPTIONS_NAME_LEN 64  /* longest flag name, with the terminator */

/* A "traceoptions" statement as the configuration holds it. */
typedef struct trace_options_stmt {
  int tos_present;    /* 0: no statement (the defaults apply) */
  char tos_file[256]; /* file name below "/var/log/", "" for the daemon's own */
  uint32_t tos_size;  /* rotation size in bytes, 0: default */
  int tos_files;      /* files kept, 0: default */
  int tos_nflags;     /* names in tos_flags */
  char tos_flags[TRACE_OPTIONS_FLAGS_MAX][TRACE_OPTIONS_NAME_LEN];
} trace_options_stmt_t;

/* Registers the reader with daemon_trace_set_config_reader, taking the
 * daemon's flag table (NULL unregisters). Returns 0. */
int trace_options_register(const trace_flag_name_t *table);

/* Applies a statement to a trace context with a flag table: sets dtc_flags
 * (0 without a statement) and reopens the trace file a statement names.
 * Returns 1, or 0 when a flag name is not in the table (the flags of the
 * known names still apply) or the named file cannot be opened. */
int trace_options_apply(const trace_options_stmt_t *stmt, const trace_flag_name_t *table,
                        daemon_trace_ctx_t *ctx);

/* The database half: reads the statement below path of the configuration
 * object (NULL: the root) into *stmt. Returns 1, or 0 when the configuration
 * cannot be read. */
int trace_options_read_db(void *object, const char *const *path, trace_options_stmt_t *stmt);

#ifdef __cplusplus
}
#endif

#endif
