// Default schema-client hooks of a process that loads the configuration
// library. Lines go to one replaceable sink; the default sink sends them
// through the logging library. Capture keeps a copy for tests. State is
// process-wide and used from the library's one thread.
#include "schema_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "logging.h"

extern "C" {
// These are the definitions the headers declare; as globals they start zeroed.
tavs_client_data_t tavs_client_data;
uint32_t ddl_debug;
uint32_t ddl_debug2;
int xml_on_board;

// The storage engine, when linked, serves process memory from its arena in
// the low 4 GiB; without it ordinary heap memory is used.
void *dbm_calloc(void *db, size_t count, size_t size) __attribute__((weak));
// Being weak, dbm_calloc and dbm_free have a null address when the storage engine is not linked;
// ddl_calloc and ddl_free test exactly that.
int dbm_free(void *db, void *ptr) __attribute__((weak));
}

namespace {

// Completion items are dropped here, so they reach only the capture log or a program's sink.
void default_sink(tavs_kind kind, const char *text) {
  switch (kind) {
  case TAVS_ERROR:
    logging(LOG_ERR, "%s", text);
    break;
  case TAVS_WARNING:
    logging(LOG_WARNING, "%s", text);
    break;
  case TAVS_DEBUG:
    logging(LOG_DEBUG, "%s", text);
    break;
  case TAVS_EXPAND:
    break;
  }
}

// g_sink is never NULL, since tavs_set_sink turns NULL into default_sink.
tavs_sink_t g_sink = default_sink;
bool g_capture = false;
std::string g_captured;
// g_snapshot is a separate copy, so the pointer tavs_capture_text returns stays put while
// g_captured keeps growing.
std::string g_snapshot;

const char *kind_name(tavs_kind k) {
  switch (k) {
  case TAVS_ERROR:
    return "error";
  case TAVS_WARNING:
    return "warning";
  case TAVS_DEBUG:
    return "debug";
  case TAVS_EXPAND:
    return "expand";
  }
  // This is reached only for a value outside the enum.
  return "?";
}

int emit(tavs_kind kind, const char *fmt, va_list ap) {
  char buf[4096];
  // Lines longer than 4095 characters are truncated for capture and the sink, but n is still the
  // full formatted length.
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0)
    return n;
  if (g_capture) {
    g_captured += kind_name(kind);
    g_captured += ": ";
    g_captured += buf;
    g_captured += '\n';
  }
  g_sink(kind, buf);
  return n;
}

} // namespace

extern "C" int tavs_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emit(TAVS_ERROR, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int tavs_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emit(TAVS_WARNING, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int tavs_dbgout(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // The argument list is copied because the failed routing attempt would otherwise consume ap
  // before emit needs it. Routing is tried only with no capture and the default sink, so a
  // program's sink or a capture still sees every debug line.
  bool routed = !g_capture && g_sink == default_sink && dbgout_vprintf(fmt, copy);
  va_end(copy);
  if (routed) {
    va_end(ap);
    return 1;
  }
  int n = emit(TAVS_DEBUG, fmt, ap);
  va_end(ap);
  return n;
}

namespace {
int expand_line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emit(TAVS_EXPAND, fmt, ap);
  va_end(ap);
  return n;
}
} // namespace

extern "C" int tavs_expand_item(void *, uint32_t id, const char *name, const char *help,
                                const char *units, const char *range, const char *xml,
                                uint32_t user) {
  // NULL strings print as empty fields, such as "units=".
  expand_line("id=%u name=%s help=%s units=%s range=%s user=%u xml=%s", id, name ? name : "",
              help ? help : "", units ? units : "", range ? range : "", user, xml ? xml : "");
  return 1;
}

extern "C" void *ddl_calloc(void *db, size_t count, size_t size) {
  if (dbm_calloc)
    return dbm_calloc(db, count, size);
  // Without the engine only the process (db NULL) gets memory; a database pointer gets NULL.
  return db ? nullptr : calloc(count, size);
}

extern "C" void ddl_free(void *db, void *ptr) {
  if (dbm_free) {
    dbm_free(db, ptr);
    return;
  }
  // Without the engine, memory of a non-NULL db is never freed here.
  if (!db)
    free(ptr);
}

extern "C" int ddl_is_dbm(void *db) {
  return db != nullptr;
}

extern "C" tavs_sink_t tavs_set_sink(tavs_sink_t sink) {
  tavs_sink_t old = g_sink;
  g_sink = sink ? sink : default_sink;
  return old;
}

extern "C" void tavs_capture_begin(void) {
  g_capture = true;
  g_captured.clear();
}

extern "C" const char *tavs_capture_text(void) {
  g_snapshot = g_captured;
  return g_snapshot.c_str();
}

extern "C" void tavs_capture_end(void) {
  g_capture = false;
  g_captured.clear();
}
