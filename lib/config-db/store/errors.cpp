// Configuration error reports: one routine names the process, the edit path
// and the statement of the offending object and the message, and sends them
// to the text stream, the XML client of the loading process and the system
// log, as the output flags choose. Identifier values of secret statements
// are hidden in every sink. Settings are process-wide and unlocked.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ddl_store.h"
#include "ddl_util.h"
#include "logging.h"
#include "ppool.h"
#include "store_internal.h"

using namespace tavix::varnel;

extern "C" {
// The XML client of the loading process, when it has one.
int tavs_ddl_error(int warning, const char *path, const char *statement, const char *process,
                   const char *message) __attribute__((weak));

// Builds one configuration error report from an object's edit path, its statement and a
// printf-style message, and sends it to the sinks picked by flag bits: 0x1 the text stream, 0x2
// the XML client (only when that weak symbol is linked), 0x4 the trace log. The thin wrappers
// below fix the process name, the node and the flags before calling ddl_errorv; ddl_errorn can be
// replaced through an override. The setters store sinks, levels, flags and hooks in file-scope
// globals that each report reads, with no locking.
err_trace_func_t err_trace_func;
err_vsnprintf_func_t err_vsnprintf_func = vsnprintf;
}

namespace {

// Used only when ddl_errorv itself gets flags 0; the wrappers always pass nonzero flags.
unsigned g_flags = 0x1;
// Counts explicit flag settings; while nonzero, the environment setter does nothing unless forced.
unsigned g_flag_settings;
int g_error_level = 0x8003;
int g_warning_level = 0x8004;
trace_file_t *g_trace;
FILE *g_text;
ddl_errorn_override_t g_override;

// Nonzero low three bits also get 0x8000 set: 3 gives 0x8003, while 8 stays 8.
int level_value(int level) {
  return (level & 7) ? (level | 0x8000) : level;
}

unsigned auto_flags() {
  return xml_on_board ? 0x2 : 0x1;
}

} // namespace

extern "C" void ddl_errorv(const char *process, void *db, unsigned flags, void *o, ddl_node_t *node,
                           const char *fmt, va_list ap) {
  // Bits 0x1, 0x2, 0x4 and 0x10 choose sinks; a call with only the warning bit 0x8 set has no sink
  // and returns here.
  if (!flags)
    flags = g_flags;
  if (!(flags & 0x17))
    return;
  // Restored at the end so the writes the sinks make leave the caller's errno unchanged.
  int saved_errno = errno;
  // Nothing returns between here and the stop call, so each start is matched.
  int token = ppool_access_start();
  if (!process)
    process = ddl_daemon_name_current();
  if (flags & 0x10)
    flags |= auto_flags();
  bool warning = flags & 0x8;
  char path[1024] = "", stmt[1024] = "", msg[1024] = "";
  if (o) {
    db_get_path2(db, o, node, nullptr, path, sizeof path, 1);
    db_get_statement(o, node, stmt, sizeof stmt, 1);
    size_t pl = strlen(path), sl = strlen(stmt);
    // Drops a trailing " statement" from the path, keeping a closing bracket: "[routing route r1]"
    // with statement "route r1" becomes "[routing]", and "system host-name x" with "host-name x"
    // becomes "system".
    if (pl && sl) {
      bool bracketed = path[0] == '[' && path[pl - 1] == ']';
      size_t end = bracketed ? pl - 1 : pl;
      if (end >= sl + 1 && path[end - sl - 1] == ' ' && memcmp(path + end - sl, stmt, sl) == 0) {
        size_t cut = end - sl - 1;
        if (bracketed)
          path[cut++] = ']';
        path[cut] = '\0';
      }
    }
  }
  // With no format the message stays empty, and ap is never read.
  if (fmt)
    err_vsnprintf_func(msg, sizeof msg, fmt, ap);
  // Empty texts become null, so each sink either leaves them out or prints a placeholder.
  const char *P = path[0] ? path : nullptr;
  const char *S = stmt[0] ? stmt : nullptr;
  const char *M = msg[0] ? msg : nullptr;
  if (flags & 0x1) {
    if (!g_text)
      g_text = stderr;
    // The message is indented four spaces under both a path and a statement, two under one of
    // them, and not at all under neither.
    const char *indent = (P && S) ? "    " : (P || S) ? "  " : "";
    fprintf(g_text, "%s%s%s%s%s%s%s%s%s", P ? P : "", P ? "\n" : "", S ? "  '" : "", S ? S : "",
            S ? "'\n" : "", M ? indent : "", M && warning ? "warning: " : "", M ? M : "",
            M ? "\n" : "");
    fflush(g_text);
  }
  if ((flags & 0x2) && tavs_ddl_error)
    tavs_ddl_error(warning ? 8 : 0, P, S, process, M);
  if (flags & 0x4) {
    // The previous logging mode is restored after the trace.
    int mode = logging_set_mode(2);
    const char *pr = process ? process : "<unknown>";
    const char *pa = P ? P : "<none>";
    const char *st = S ? S : "<none>";
    const char *me = M ? M : (warning ? "<no warning>" : "<no error>");
    const char *format = warning
                             ? "UI_CONFIGURATION_WARNING: Process: %s, path: %s, statement: %s, %s"
                             : "UI_CONFIGURATION_ERROR: Process: %s, path: %s, statement: %s, %s";
    int level = warning ? g_warning_level : g_error_level;
    // A custom trace function gets only the low three level bits; trace_event gets the whole
    // value, 0x8000 included.
    if (err_trace_func)
      err_trace_func(level & 7, format, pr, pa, st, me);
    else
      trace_event(g_trace, level, warning ? "UI_CONFIGURATION_WARNING" : "UI_CONFIGURATION_ERROR",
                  errmsg_varnel_tags[warning ? 4 : 3],
                  warning ? "UI_CONFIGURATION_WARNING: Process: %s, path: %s, statement: %s, %s"
                          : "UI_CONFIGURATION_ERROR: Process: %s, path: %s, statement: %s, %s",
                  pr, pa, st, me);
    logging_set_mode(mode);
  }
  ppool_access_stop(token);
  errno = saved_errno;
}

namespace {
void report(const char *process, void *db, unsigned flags, void *o, ddl_node_t *node,
            const char *fmt, va_list ap) {
  ddl_errorv(process, db, flags, o, node, fmt, ap);
}
} // namespace

extern "C" void ddl_error(void *o, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report("vosd", nullptr, auto_flags(), o, nullptr, fmt, ap);
  va_end(ap);
}

extern "C" void ddl_warn(void *o, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report("vosd", nullptr, 0x8 | auto_flags(), o, nullptr, fmt, ap);
  va_end(ap);
}

extern "C" int ddl_errorn(void *o, ddl_node_t *node, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = 0;
  // Without an override the return value is always 0.
  if (g_override)
    rc = g_override(o, node, fmt, ap);
  else
    report("vosd", nullptr, 0x4 | auto_flags(), o, node, fmt, ap);
  va_end(ap);
  return rc;
}

extern "C" void ddl_errorf(unsigned flags, void *o, ddl_node_t *node, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // A null process makes ddl_errorv take the current daemon name; zero flags become auto_flags(),
  // not g_flags.
  report(nullptr, nullptr, flags ? flags : auto_flags(), o, node, fmt, ap);
  va_end(ap);
}

extern "C" void ddl_error_dbmp(void *db, void *o, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report("vosd", db, auto_flags(), o, nullptr, fmt, ap);
  va_end(ap);
}

extern "C" void ddl_errorn_override(ddl_errorn_override_t f) {
  g_override = f;
}
extern "C" void varnel_config_error_set_flags(unsigned flags) {
  g_flags = flags;
  g_flag_settings++;
}
extern "C" unsigned varnel_config_error_get_flags(void) {
  return g_flags;
}
extern "C" int varnel_config_error_set_level(int level) {
  return g_error_level = level_value(level);
}
extern "C" int varnel_config_warning_set_level(int level) {
  return g_warning_level = level_value(level);
}
extern "C" trace_file_t *varnel_config_error_set_trace_file(trace_file_t *t) {
  return g_trace = t;
}
extern "C" FILE *varnel_config_error_set_text_file(FILE *f) {
  return g_text = f;
}
extern "C" err_trace_func_t varnel_config_error_set_trace_func(err_trace_func_t f) {
  return err_trace_func = f;
}
extern "C" err_vsnprintf_func_t varnel_config_error_set_vsnprintf_func(err_vsnprintf_func_t f) {
  // A null function puts vsnprintf back.
  return err_vsnprintf_func = f ? f : vsnprintf;
}

extern "C" unsigned varnel_config_error_get_flags_for_environment(int check_only) {
  // Each of the substrings "log", "text" and "xml" adds its sink, so "text,log" gives 0x5; when
  // none is found, the auto sink is used and the log is added unless check_only is set.
  if (const char *e = getenv("XML_ON_BOARD")) {
    unsigned f =
        (strstr(e, "log") ? 0x4 : 0) | (strstr(e, "text") ? 0x1 : 0) | (strstr(e, "xml") ? 0x2 : 0);
    if (f)
      return f;
  }
  return auto_flags() | (check_only ? 0 : 0x4);
}

extern "C" void varnel_config_error_set_flags_for_environment(int check_only, int force) {
  if (!force && g_flag_settings)
    return;
  g_flags = varnel_config_error_get_flags_for_environment(check_only);
  g_flag_settings++;
}
