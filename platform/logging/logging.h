/*
 * Logging and trace library: structured events and plain messages for the
 * system log, daemon trace files and tagged trace files with size rotation,
 * and the insist logger for internal checks.
 *
 * Provides: the default sink is syslog (vsyslog); a process may register its
 * own log function (for example event_send_vsyslog). Tests install a capture
 * callback that receives every record instead of the system log, or set the
 * environment variable TAVIX_LOG_CAPTURE to a file to which every record is
 * appended as one line "<priority>\t<tag or ->\t<message>" (tab, newline and
 * backslash in the message escaped as \t, \n, \\), so a test can read what a
 * separate process logged. Does not model a remote event server.
 *
 * Priorities are syslog priorities; the facility bits (for example LOG_AUTH)
 * pass to syslog and are ignored by the level filter.
 */
#ifndef TAVIX_PLATFORM_LOGGING_H
#define TAVIX_PLATFORM_LOGGING_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logging mode bits (logging_set_mode). */
#define LOGGING_MODE_STDERR 0x1 /* also write each message to standard error */
#define LOGGING_MODE_SYSLOG 0x2 /* send to the log function (default: syslog) */

/* A log function: priority, printf format, arguments. */
typedef void (*logging_logfunc_t)(int priority, const char *fmt, va_list ap);

/* One emitted record as a capture callback sees it; valid during the call. */
typedef struct logging_record {
  int lr_priority;              /* syslog priority, facility bits included */
  const char *lr_tag;           /* event tag, NULL for a plain message */
  const char *const *lr_fields; /* field-name list of the event, or NULL */
  const char *lr_message;       /* the formatted message (%m expanded) */
} logging_record_t;

typedef void (*logging_capture_t)(void *arg, const logging_record_t *rec);

/* Logs a plain message at a priority; %m expands to strerror(errno). */
void logging(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* As logging, with an argument list. */
void vlogging(int priority, const char *fmt, va_list ap);
/* Sends a structured event: priority, upper-case tag, NULL-terminated list of
 * field names for the arguments (NULL for none), and a message that begins
 * with the tag and ": ". A message without that prefix is still sent. */
void logging_event(int priority, const char *tag, const char *const *fields, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* As logging_event, with an argument list. */
void vlogging_event(int priority, const char *tag, const char *const *fields, const char *fmt,
                    va_list ap);
/* Sets the mode bits (LOGGING_MODE_*); returns the previous mode. Default 2. */
int logging_set_mode(int mode);
/* Sets the highest priority value that is still logged (0..7; out of range is
 * clamped); returns the previous level. Default 7 (everything). */
int logging_set_level(int level);
/* The current level. */
int logging_get_level(void);
/* Registers the function that receives messages in syslog mode (NULL restores
 * the default vsyslog); returns the previous one. */
logging_logfunc_t logging_register_logfunc(logging_logfunc_t fn);
/* Installs a capture callback that receives every record passing the level
 * filter in place of the log function (NULL removes it). Standard-error mode
 * still applies. The callback may run in any thread that logs. Replacing or
 * removing it returns only after every call of the previous callback has
 * returned, so its argument may be freed then; a callback must not call this
 * itself. */
void logging_set_capture(logging_capture_t fn, void *arg);
/* Appends every record to the file at path (see the header comment) in place
 * of the log function; NULL stops. Returns 0, or -1 with errno. */
int logging_capture_to_file(const char *path);

/* Opens the system-event sink: ident (program name), openlog options and
 * facility. Returns 0. */
int event_open(const char *ident, int option, int facility);
/* The system-event sink as a log function: sends the message to syslog. */
void event_send_vsyslog(int priority, const char *fmt, va_list ap);

/* Internal checks: logs "%s:%d: insist '%s' failed" at priority 0 with the
 * base name of file, the line and the expression; execution continues. */
void insist_failed(const char *file, int line, const char *expr);
#define INSIST(expr) ((expr) ? (void)0 : insist_failed(__FILE__, __LINE__, #expr))

/* ---- Trace files ---------------------------------------------------------
 * A trace file is written line by line with a time stamp; when a write would
 * take it past its size limit it is rotated: path.(n-2) .. path.0 move up one,
 * path becomes path.0, and a new path is started, so at most `files` files
 * exist. Writes are serialised per handle, so threads may share one. */
typedef struct trace_file trace_file_t;

/* Opens (creates, appends to) a trace file, rotating at size bytes (0: 1 MiB)
 * and keeping files files (below 1: 3). prev, when not NULL, is closed first.
 * The path is used as given. Returns a handle, or NULL with errno (and the
 * failure logged at priority 3). */
trace_file_t *trace_file_open(trace_file_t *prev, const char *path, size_t size, int files);
/* Sets the mode of the open file and of every file rotation creates (0644
 * until set): trace files that hold what others must not read. 0, or -1 with
 * errno. */
int trace_file_set_mode(trace_file_t *tf, unsigned mode);
/* Closes a trace file; NULL does nothing. */
void trace_file_close(trace_file_t *tf);
/* Sets the trace-flag word of a trace file. NULL does nothing. */
void trace_flag_set(trace_file_t *tf, unsigned flags);
/* Non-zero when any bit of flag is set in the trace file's flag word. */
int trace_flag_is_set(const trace_file_t *tf, unsigned flag);
/* Sets a tag written after the time stamp of every line (NULL: none). */
void trace_file_set_tag(trace_file_t *tf, const char *tag);
/* Writes a line when flag is 0 or any of its bits is set. NULL does nothing. */
void trace(trace_file_t *tf, unsigned flag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* As trace, with an argument list. */
void vtrace(trace_file_t *tf, unsigned flag, const char *fmt, va_list ap);
/* Writes an unconditional trace line and sends the structured event. */
void trace_event(trace_file_t *tf, int priority, const char *tag, const char *const *fields,
                 const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/* ---- Debug printer ------------------------------------------------------
 * Debug lines of libraries (the configuration library's tavs_dbgout) go to
 * the system log by default. A program may route them into one of its trace
 * files: dbgpr_set_trace_file names the file (NULL: none) and dbgout_enable
 * switches the routing on; dbgout_straight asks for each line to be written
 * through at once (lines are always written whole, so this only records the
 * wish). Process-wide. */
void dbgpr_set_trace_file(trace_file_t *tf);
/* Each returns the previous value. */
int dbgout_enable(int on);
int dbgout_straight(int on);
/* Writes a debug line into the routed trace file: 1 when it went there, 0
 * when routing is off (the caller then logs it its own way). */
int dbgout_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

/* ---- Daemon trace files --------------------------------------------------
 * A daemon's trace context: the open file, the trace-flag word its trace
 * options set. Owned by the daemon (static storage). */
typedef struct daemon_trace_ctx {
  trace_file_t *dtc_file; /* NULL until daemon_trace_initialize succeeds */
  unsigned dtc_flags;     /* trace-flag bits in force, set by the trace options */
} daemon_trace_ctx_t;

#define DAEMON_TRACE_FILE_SIZE (1024 * 1024) /* default rotation size */
#define DAEMON_TRACE_FILES 3                 /* default number of files kept */

/* Opens the daemon's trace file; the path is a fixed system path and resolves
 * under $TAVIX_ROOT. Returns 0, or -1 with errno (logged at priority 3). */
int daemon_trace_initialize(daemon_trace_ctx_t *ctx, const char *path);
/* Writes one trace line when the file is open and either level >= 0 and at or
 * below the process's logging level (logging_set_level), or flag is non-zero
 * and shares a bit with dtc_flags (level -1: the flag alone decides). A
 * trailing newline is not doubled. */
void daemon_trace(daemon_trace_ctx_t *ctx, int level, unsigned flag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* As daemon_trace, with an argument list. */
void vdaemon_trace(daemon_trace_ctx_t *ctx, int level, unsigned flag, const char *fmt, va_list ap);
/* Closes the trace file of the context; flags stay. */
void daemon_trace_close(daemon_trace_ctx_t *ctx);

/* Reads the trace options below path (a NULL-terminated list of statement
 * names, e.g. {"system", "orben", NULL}) of the configuration object (NULL:
 * from the root) into the context. The configuration database lives outside
 * this library, so the work is done by the reader registered with
 * daemon_trace_set_config_reader; with none registered the call fails.
 * Returns non-zero on success, 0 on failure. */
typedef int (*daemon_trace_config_reader_t)(void *object, const char *const *path,
                                            daemon_trace_ctx_t *ctx);
int daemon_trace_read_config(void *object, const char *const *path, daemon_trace_ctx_t *ctx);
/* Registers the reader of trace options (NULL: none); returns the previous. */
daemon_trace_config_reader_t daemon_trace_set_config_reader(daemon_trace_config_reader_t fn);

#ifdef __cplusplus
}
#endif

#endif
