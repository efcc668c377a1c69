/*
 * Schema-client hooks: the settings and sinks that a process loading the
 * configuration library supplies. This stand-in gives every daemon and test a
 * working default: errors, warnings and debug lines go through the logging
 * library (LOG_ERR, LOG_WARNING, LOG_DEBUG), completion items are only
 * captured. A program replaces any sink with the setters
 * below; a test captures everything written with tavs_capture_begin().
 * It does not model the command-line or XML-API clients' own renderings.
 */
#ifndef TAVIX_PLATFORM_SCHEMA_CLIENT_H
#define TAVIX_PLATFORM_SCHEMA_CLIENT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tavs_client.h"

#ifdef __cplusplus
extern "C" {
#endif

extern tavs_client_data_t tavs_client_data;

/* Debug categories set (ddl_debug_bits names them); 0 at load. */
extern uint32_t ddl_debug;
/* The debug mask's second word (all ones while the access trace takes
 * everything); 0 at load. */
extern uint32_t ddl_debug2;
/* Output mode of configuration error reports (1 text, 2 XML, 4 syslog, 8 warning). */
extern int xml_on_board;

/* User-facing error and warning of the library; printf-style. Return the
 * number of characters produced. */
int tavs_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tavs_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A debug line (the caller has checked its ddl_debug category); it goes to
 * the trace file routed with dbgout_enable when there is one. */
int tavs_dbgout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* One completion item offered for a schema node; returns 1 (one item). */
int tavs_expand_item(void *context, uint32_t id, const char *name, const char *help,
                     const char *units, const char *range, const char *xml, uint32_t user);

/* Memory for the configuration library: db NULL is the process (the arena
 * when the storage engine is linked, so 32-bit fields can point at it),
 * otherwise the database's allocator. */
void *ddl_calloc(void *db, size_t count, size_t size);
void ddl_free(void *db, void *ptr);
/* Non-zero when db names a mapped database rather than the process. */
int ddl_is_dbm(void *db);

/* ---- Replacing and capturing ------------------------------------------- */

/* Kinds of output a sink receives. */
enum tavs_kind { TAVS_ERROR = 0, TAVS_WARNING = 1, TAVS_DEBUG = 2, TAVS_EXPAND = 3 };
/* A sink gets the formatted line (without trailing newline handling). */
typedef void (*tavs_sink_t)(enum tavs_kind kind, const char *text);
/* Installs a sink for every kind; NULL restores the default. Returns the old one. */
tavs_sink_t tavs_set_sink(tavs_sink_t sink);

/* Capture: while on, every line is appended (with "\n") to an in-memory log
 * as "<kind>: <text>" as well as going to the sink. */
void tavs_capture_begin(void);
/* The captured text so far (owned by the library, valid until the next call
 * of any capture function). */
const char *tavs_capture_text(void);
void tavs_capture_end(void);

#ifdef __cplusplus
}
#endif

#endif
