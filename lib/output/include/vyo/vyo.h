/*
 * Structured output library: one format string with named fields, rendered as
 * text, XML, JSON, HTML, syslog structured-data parameters or through an encoder.
 *
 * Every function that takes a handle accepts NULL for the process-wide default
 * handle, which is set up on first use. Functions return 0 (or a count) on
 * success and -1 on failure. Misuse is reported as a complaint, printed only
 * when the handle has VYOF_WARN; the call goes on where it can. A handle is
 * used by one thread at a time: a program that emits from several threads
 * gives each thread its own handle and sets the process-wide values before
 * the threads start. The one shared structure emits touch, the cache of
 * retained formats, is locked inside, so threads may emit retained formats
 * and clear them at once.
 * This header is C-compatible.
 */
#ifndef TAVIX_LIB_OUTPUT_VYO_VYO_H
#define TAVIX_LIB_OUTPUT_VYO_VYO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* No exception leaves the library: C++ callers see every function as
 * noexcept. */
#ifdef __cplusplus
#define VYO_NOEXCEPT noexcept
#else
#define VYO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vyo_handle_s vyo_handle_t;
typedef unsigned vyo_style_t;
typedef uint64_t vyo_flags_t;

/* Styles. */
#define VYO_STYLE_TEXT 0
#define VYO_STYLE_XML 1
#define VYO_STYLE_JSON 2
#define VYO_STYLE_HTML 3
#define VYO_STYLE_SDPARAMS 4
#define VYO_STYLE_ENCODER 5

/* Handle flags (the option word, where there is one, in the comment). */
#define VYOF_CLOSE_OUTPUT 0x1ULL       /* vyo_destroy calls the close function */
#define VYOF_PRETTY 0x2ULL             /* "pretty": indentation and newlines */
#define VYOF_LOG_SYSLOG 0x4ULL         /* "log-syslog": kept, no effect */
#define VYOF_WARN 0x10ULL              /* "warn": complaints are printed */
#define VYOF_XPATH 0x20ULL             /* "xpath": HTML data-xpath */
#define VYOF_INFO 0x40ULL              /* "info": HTML data-type, data-help */
#define VYOF_WARN_XML 0x80ULL          /* "warn-xml": warnings into the output */
#define VYOF_NO_ENV 0x100ULL           /* set-up ignores LIBVYO_OPTIONS */
#define VYOF_FIXED_ARGS 0x200ULL       /* conversions keep the argument cursor */
#define VYOF_DTRT 0x400ULL             /* "dtrt": every frame gets the dtrt mark */
#define VYOF_KEYS 0x800ULL             /* "keys": key fields are marked */
#define VYOF_IGNORE_CLOSE 0x1000ULL    /* "ignore-close" */
#define VYOF_NOT_FIRST 0x2000ULL       /* "not-first": JSON comma before next member */
#define VYOF_NO_LOCALE 0x4000ULL       /* "no-locale": literal text copied as is */
#define VYOF_NO_TOP 0x10000ULL         /* "no-top": JSON without outer braces */
#define VYOF_UNITS 0x40000ULL          /* "units": units become attributes */
#define VYOF_UNDERSCORES 0x100000ULL   /* "underscores": JSON names, "-" to "_" */
#define VYOF_COLUMNS 0x200000ULL       /* "columns": emits return columns written */
#define VYOF_FLUSH 0x400000ULL         /* "flush": write out after every emit */
#define VYOF_FLUSH_LINE 0x800000ULL    /* flush at every newline field */
#define VYOF_KEEP_OPEN 0x1000000ULL    /* vyo_finish leaves frames open */
#define VYOF_COLOR 0x2000000ULL        /* "color": colour is allowed */
#define VYOF_COLOR_ON 0x4000000ULL     /* colours are rendered */
#define VYOF_NO_HUMANIZE 0x8000000ULL  /* "no-humanize" */
#define VYOF_LOG_GETTEXT 0x10000000ULL /* "log-gettext": kept, no effect */
#define VYOF_UTF8_TEXT 0x20000000ULL   /* text output stays UTF-8 */
#define VYOF_RETAIN 0x40000000ULL      /* "retain": every emit retains its parse */
#define VYOF_NO_RETAIN 0x80000000ULL   /* "no-retain": wins over "retain" */

/* Emit flags. */
#define VYOEF_RETAIN 0x1U

/* Writer hooks: write gets NUL-terminated text; all get the opaque argument. */
typedef int (*vyo_write_func_t)(void *opaque, const char *text);
typedef int (*vyo_close_func_t)(void *opaque);
typedef int (*vyo_flush_func_t)(void *opaque);
/* Replaces vsnprintf for every conversion; returns the length the text needs. */
typedef int (*vyo_formatter_t)(vyo_handle_t *h, char *buf, size_t size, const char *fmt,
                               va_list vap);
/* Called with 0 to save the argument cursor and 1 to restore it. */
typedef void (*vyo_checkpointer_t)(vyo_handle_t *h, va_list vap, int restore);
typedef void *(*vyo_realloc_func_t)(void *ptr, size_t size);
typedef void (*vyo_free_func_t)(void *ptr);

/* Information record for HTML data-type/data-help, sorted by name (strcmp). */
typedef struct vyo_info_s {
  const char *vi_name;
  const char *vi_type;
  const char *vi_help;
} vyo_info_t;

/* One parsed item of a format string (pointers point into the format). */
typedef struct vyo_field_info_s {
  uint32_t vfi_flags;       /* modifier bits */
  uint32_t vfi_role;        /* role letter; '+' text, '\n' newline, '{' escaped braces; 0 ends */
  const char *vfi_start;    /* first character of the item */
  const char *vfi_content;  /* content text or NULL */
  const char *vfi_format;   /* display format or NULL */
  const char *vfi_encoding; /* encoding format or NULL */
  const char *vfi_next;     /* first character after the item */
  unsigned vfi_len;         /* item length */
  unsigned vfi_clen;        /* content length */
  unsigned vfi_flen;        /* display format length */
  unsigned vfi_elen;        /* encoding format length */
  unsigned vfi_fnum;        /* field number, 0 when none */
} vyo_field_info_t;

/* Encoder operations. */
#define VYO_OP_UNKNOWN 0
#define VYO_OP_CREATE 1
#define VYO_OP_OPEN_CONTAINER 2
#define VYO_OP_CLOSE_CONTAINER 3
#define VYO_OP_OPEN_LIST 4
#define VYO_OP_CLOSE_LIST 5
#define VYO_OP_OPEN_LEAF_LIST 6
#define VYO_OP_CLOSE_LEAF_LIST 7
#define VYO_OP_OPEN_INSTANCE 8
#define VYO_OP_CLOSE_INSTANCE 9
#define VYO_OP_STRING 10
#define VYO_OP_CONTENT 11
#define VYO_OP_FINISH 12
#define VYO_OP_FLUSH 13
#define VYO_OP_DESTROY 14
#define VYO_OP_ATTR 15
#define VYO_OP_VERSION 16

typedef int (*vyo_encoder_func_t)(vyo_handle_t *h, unsigned op, const char *name, const char *value,
                                  void *private_data);
/* Passed to an encoder library's vyo_encoder_library_init. */
typedef struct vyo_encoder_init_args_s {
  uint32_t vei_version;           /* set to VYO_ENCODER_VERSION by the library */
  vyo_encoder_func_t vei_handler; /* set by the entry point */
} vyo_encoder_init_args_t;
#define VYO_ENCODER_VERSION 1
typedef int (*vyo_encoder_library_init_t)(vyo_encoder_init_args_t *args);

/* Callback of vyo_simplify_format for gettext fields. */
typedef void (*vyo_simplify_field_func_t)(const char *content, int len, int plural);

/* Exported data: version strings ("1") and the allocator pair. */
extern const char vyo_version[];
extern const char vyo_version_extra[];
extern vyo_realloc_func_t vyo_realloc;
extern vyo_free_func_t vyo_free;

/* ---- Handles ---------------------------------------------------------- */
/* New handle writing to standard output; NULL when allocation fails. A style
 * word in LIBVYO_OPTIONS never overrides the style given here. */
vyo_handle_t *vyo_create(vyo_style_t style, vyo_flags_t flags) VYO_NOEXCEPT;
/* As vyo_create, writing to fp; fp is closed at destroy only with VYOF_CLOSE_OUTPUT. */
vyo_handle_t *vyo_create_to_file(FILE *fp, vyo_style_t style, vyo_flags_t flags) VYO_NOEXCEPT;
/* Flushes, closes (VYOF_CLOSE_OUTPUT), releases; NULL resets the default handle. */
void vyo_destroy(vyo_handle_t *h) VYO_NOEXCEPT;
/* Make a C stream the writer; 0, or -1 for a NULL stream. */
int vyo_set_file(FILE *fp) VYO_NOEXCEPT;
int vyo_set_file_h(vyo_handle_t *h, FILE *fp) VYO_NOEXCEPT;
void vyo_set_writer(vyo_handle_t *h, void *opaque, vyo_write_func_t write_func,
                    vyo_close_func_t close_func, vyo_flush_func_t flush_func) VYO_NOEXCEPT;
void vyo_set_allocator(vyo_realloc_func_t realloc_func, vyo_free_func_t free_func) VYO_NOEXCEPT;
/* Write out pending text and call the flush function: -1 when flush fails,
 * else the write function's result (0 when nothing was pending). */
int vyo_flush(void) VYO_NOEXCEPT;
int vyo_flush_h(vyo_handle_t *h) VYO_NOEXCEPT;
/* Close open frames (unless VYOF_KEEP_OPEN), JSON outer brace, flush. */
int vyo_finish(void) VYO_NOEXCEPT;
int vyo_finish_h(vyo_handle_t *h) VYO_NOEXCEPT;
void vyo_finish_atexit(void) VYO_NOEXCEPT;

/* ---- Style, flags and options ------------------------------------------ */
void vyo_set_style(vyo_handle_t *h, vyo_style_t style) VYO_NOEXCEPT;
vyo_style_t vyo_get_style(vyo_handle_t *h) VYO_NOEXCEPT;
/* "text", "xml", "json", "html", "sdparams", "encoder": 0; else -1. */
int vyo_set_style_name(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
void vyo_set_flags(vyo_handle_t *h, vyo_flags_t flags) VYO_NOEXCEPT;
void vyo_clear_flags(vyo_handle_t *h, vyo_flags_t flags) VYO_NOEXCEPT;
vyo_flags_t vyo_get_flags(vyo_handle_t *h) VYO_NOEXCEPT;
/* Apply an option text (":letters" or comma-separated words); 0, or -1 when a
 * word was not recognised or an encoder failed to load. */
int vyo_set_options(vyo_handle_t *h, const char *text) VYO_NOEXCEPT;
/* Take "--libvyo" options out of argv; returns the new count, or -1. */
int vyo_parse_args(int argc, char **argv) VYO_NOEXCEPT;
/* Program name for warnings; the pointer is kept, not copied. */
void vyo_set_program(const char *name) VYO_NOEXCEPT;
void vyo_set_version(const char *version) VYO_NOEXCEPT;
void vyo_set_version_h(vyo_handle_t *h, const char *version) VYO_NOEXCEPT;
/* Caller-owned table sorted by name; count < 0 counts up to a NULL name. */
void vyo_set_info(vyo_handle_t *h, vyo_info_t *info, int count) VYO_NOEXCEPT;
void vyo_set_leading_xpath(vyo_handle_t *h, const char *path) VYO_NOEXCEPT;
void vyo_set_formatter(vyo_handle_t *h, vyo_formatter_t func,
                       vyo_checkpointer_t checkpoint) VYO_NOEXCEPT;
/* Start output as if depth frames were open. */
void vyo_set_depth(vyo_handle_t *h, int depth) VYO_NOEXCEPT;
void vyo_set_private(vyo_handle_t *h, void *data) VYO_NOEXCEPT;
void *vyo_get_private(vyo_handle_t *h) VYO_NOEXCEPT;
void vyo_set_encoder(vyo_handle_t *h, vyo_encoder_func_t func) VYO_NOEXCEPT;
vyo_encoder_func_t vyo_get_encoder(vyo_handle_t *h) VYO_NOEXCEPT;
/* Handle set-up no longer calls setlocale. */
void vyo_no_setlocale(void) VYO_NOEXCEPT;

/* ---- Emitting ------------------------------------------------------------
 * Results: the column count with VYOF_COLUMNS, else 0; -1 when the format does
 * not parse or writing failed. A NULL format does nothing and returns 0.
 * A retained format must stay valid and unchanged until its entry is cleared.
 * Without "retain" (and without "no-retain") a handle keeps the parse of the
 * last formats it was given (up to 128 of up to 1024 bytes), found by the
 * format's address and used only while the text there is unchanged, so a
 * format may live in a buffer that is reused; the kept parses are released
 * by vyo_destroy. */
int vyo_emit(const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_h(vyo_handle_t *h, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_hv(vyo_handle_t *h, const char *fmt, va_list vap) VYO_NOEXCEPT;
int vyo_emit_f(unsigned flags, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_hf(vyo_handle_t *h, unsigned flags, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_hvf(vyo_handle_t *h, unsigned flags, const char *fmt, va_list vap) VYO_NOEXCEPT;
/* One field given by parts; descriptor NULL means "V"; -1 for a bad descriptor. */
int vyo_emit_field(const char *rolmod, const char *contents, const char *fmt, const char *efmt,
                   ...) VYO_NOEXCEPT;
int vyo_emit_field_h(vyo_handle_t *h, const char *rolmod, const char *contents, const char *fmt,
                     const char *efmt, ...) VYO_NOEXCEPT;
int vyo_emit_field_hv(vyo_handle_t *h, const char *rolmod, const char *contents, const char *fmt,
                      const char *efmt, va_list vap) VYO_NOEXCEPT;
void vyo_retain_clear(const char *fmt) VYO_NOEXCEPT;
void vyo_retain_clear_all(void) VYO_NOEXCEPT;
/* Format with modifiers and formats dropped (numbered when with_numbers);
 * owned by the caller (release with vyo_free); NULL when it does not parse. */
char *vyo_simplify_format(vyo_handle_t *h, const char *fmt, int with_numbers,
                          vyo_simplify_field_func_t field_cb) VYO_NOEXCEPT;
/* Print parsed records to standard output; returns the terminating record. */
vyo_field_info_t *vyo_dump_fields(vyo_field_info_t *fields) VYO_NOEXCEPT;

/* ---- Attributes (XML; encoder "attr") ----------------------------------- */
int vyo_attr(const char *name, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_attr_h(vyo_handle_t *h, const char *name, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_attr_hv(vyo_handle_t *h, const char *name, const char *fmt, va_list vap) VYO_NOEXCEPT;

/* ---- Containers, lists, instances, markers ------------------------------
 * Non-negative on success, -1 on a write failure or a marker in the way.
 * The "d" forms: opens give the frame the dtrt mark; closes take no name. */
int vyo_open_container_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_container(const char *name) VYO_NOEXCEPT;
int vyo_open_container_hd(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_container_d(const char *name) VYO_NOEXCEPT;
int vyo_close_container_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_close_container(const char *name) VYO_NOEXCEPT;
int vyo_close_container_hd(vyo_handle_t *h) VYO_NOEXCEPT;
int vyo_close_container_d(void) VYO_NOEXCEPT;
int vyo_open_list_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_list(const char *name) VYO_NOEXCEPT;
int vyo_open_list_hd(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_list_d(const char *name) VYO_NOEXCEPT;
int vyo_close_list_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_close_list(const char *name) VYO_NOEXCEPT;
int vyo_close_list_hd(vyo_handle_t *h) VYO_NOEXCEPT;
int vyo_close_list_d(void) VYO_NOEXCEPT;
int vyo_open_instance_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_instance(const char *name) VYO_NOEXCEPT;
int vyo_open_instance_hd(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_instance_d(const char *name) VYO_NOEXCEPT;
int vyo_close_instance_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_close_instance(const char *name) VYO_NOEXCEPT;
int vyo_close_instance_hd(vyo_handle_t *h) VYO_NOEXCEPT;
int vyo_close_instance_d(void) VYO_NOEXCEPT;
int vyo_open_marker_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_open_marker(const char *name) VYO_NOEXCEPT;
int vyo_close_marker_h(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
int vyo_close_marker(const char *name) VYO_NOEXCEPT;
/* "Stack dump:" and one line per frame to standard error. */
void vyo_dump_stack(vyo_handle_t *h) VYO_NOEXCEPT;

/* ---- Warnings, messages, errors ----------------------------------------- */
void vyo_warn_hc(vyo_handle_t *h, int code, const char *fmt, ...) VYO_NOEXCEPT;
void vyo_warn_c(int code, const char *fmt, ...) VYO_NOEXCEPT;
void vyo_warn(const char *fmt, ...) VYO_NOEXCEPT;
void vyo_warnx(const char *fmt, ...) VYO_NOEXCEPT;
void vyo_err(int eval, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));
void vyo_errx(int eval, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));
void vyo_errc(int eval, int code, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));
void vyo_message_hcv(vyo_handle_t *h, int code, const char *fmt, va_list vap) VYO_NOEXCEPT;
void vyo_message_hc(vyo_handle_t *h, int code, const char *fmt, ...) VYO_NOEXCEPT;
void vyo_message_c(int code, const char *fmt, ...) VYO_NOEXCEPT;
void vyo_message_e(const char *fmt, ...) VYO_NOEXCEPT;
void vyo_message(const char *fmt, ...) VYO_NOEXCEPT;
void vyo_error_hv(vyo_handle_t *h, const char *fmt, va_list vap) VYO_NOEXCEPT;
void vyo_error_h(vyo_handle_t *h, const char *fmt, ...) VYO_NOEXCEPT;
void vyo_error(const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_warn_hcv(vyo_handle_t *h, int as_warning, int code, const char *fmt,
                      va_list vap) VYO_NOEXCEPT;
int vyo_emit_warn_hc(vyo_handle_t *h, int code, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_warn_c(int code, const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_warn(const char *fmt, ...) VYO_NOEXCEPT;
int vyo_emit_warnx(const char *fmt, ...) VYO_NOEXCEPT;
void vyo_emit_err_v(int eval, int code, const char *fmt, va_list vap) VYO_NOEXCEPT
    __attribute__((noreturn));
void vyo_emit_err(int eval, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));
void vyo_emit_errx(int eval, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));
void vyo_emit_errc(int eval, int code, const char *fmt, ...) VYO_NOEXCEPT __attribute__((noreturn));

/* ---- Humanized numbers ----------------------------------------------------
 * Writes number (divided scale times by 1024, or 1000 with VYO_HN_DIVISOR_1000)
 * with a prefix and suffix into buf; returns the length, or -1 when it does
 * not fit in len bytes or the arguments are invalid. */
#define VYO_HN_DECIMAL 0x01
#define VYO_HN_NOSPACE 0x02
#define VYO_HN_DIVISOR_1000 0x08
int vyo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix, int scale,
                        int flags) VYO_NOEXCEPT;

/* ---- Encoders ------------------------------------------------------------ */
void vyo_encoder_path_add(const char *dir) VYO_NOEXCEPT;
void vyo_encoder_register(const char *name, vyo_encoder_func_t func) VYO_NOEXCEPT;
void vyo_encoder_unregister(const char *name) VYO_NOEXCEPT;
void vyo_encoders_clean(void) VYO_NOEXCEPT;
/* Find or load "<dir>/<name>.enc", attach, send "create": its result, or -1. */
int vyo_encoder_init(vyo_handle_t *h, const char *name) VYO_NOEXCEPT;
vyo_handle_t *vyo_encoder_create(const char *name, vyo_flags_t flags) VYO_NOEXCEPT;
int vyo_encoder_handle(vyo_handle_t *h, unsigned op, const char *name,
                       const char *value) VYO_NOEXCEPT;
const char *vyo_encoder_op_name(unsigned op) VYO_NOEXCEPT;
/* Entry point an encoder library defines: 0 and the function set in args. */
int vyo_encoder_library_init(vyo_encoder_init_args_t *args);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_LIB_OUTPUT_VYO_VYO_H */
