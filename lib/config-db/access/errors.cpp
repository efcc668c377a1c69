// Reports of the read API: a daemon's configuration errors and warnings
// against an object, a named child or a child by attribute id (the dax_
// family, uncounted), and the access layer's attribute errors and warnings
// and configuration warnings (counted), with the path and statement texts of
// an attribute. Every report goes through the library's one error sink,
// ddl_errorv, under the reading daemon's name.
#include <stdarg.h>

#include "access_internal.h"

using namespace tavix::varnel::access;

namespace {

constexpr unsigned kWarning = 0x8;
constexpr unsigned kNoAid = 255;

void report(unsigned mode, void *obj, const char *fmt, va_list ap) {
  ddl_errorv(dax_daemon_name(), dax_get_dbmp(), mode, obj, nullptr, fmt, ap);
}

// The child named name of obj, held, or NULL.
void *child_by_name(void *obj, const char *name) {
  if (!obj || !name)
    return nullptr;
  const char *path[] = {name, nullptr};
  return varnel_object_find_by_name(obj, path, 0, nullptr, 0);
}

void *child_by_aid(void *obj, unsigned aid) {
  if (!obj || aid == kNoAid)
    return nullptr;
  return varnel_object_find_by_aid(obj, aid, 0, nullptr, 0);
}

// Reports against child when there is one, else against obj; gives the
// child back.
void report_child(unsigned mode, void *obj, void *child, const char *fmt, va_list ap) {
  report(mode, child ? child : obj, fmt, ap);
  if (child)
    varnel_release(child);
}

unsigned warning_mode() {
  return varnel_config_error_get_flags() | kWarning;
}

// The subject of an attribute report: the attribute's own object, or the
// holder together with the attribute's node. False when there is none.
bool subject(void *obj, dap_t *dap, void **out, ddl_node_t **node) {
  if (!dap || !dap->dap_attr.da_node)
    return false;
  if (dap->dap_attr.da_object) {
    *out = dap->dap_attr.da_object;
    *node = nullptr;
  } else {
    *out = obj;
    *node = dap->dap_attr.da_node;
  }
  return *out != nullptr;
}

void attribute_report(bool warning, void *obj, dap_t *dap, const char *fmt, va_list ap) {
  if (!dap || !dap->dap_attr.da_node)
    return;
  if (warning)
    g_count.attribute_warnings++;
  else
    g_count.attribute_errors++;
  void *s;
  ddl_node_t *node;
  if (!subject(obj, dap, &s, &node))
    return;
  ddl_errorv(das.das_name, das.das_dbmp, warning ? warning_mode() : 0, s, node, fmt, ap);
}

} // namespace

// ---- dax_ reports ----------------------------------------------------------------

extern "C" void dax_errorv(void *obj, const char *fmt, va_list ap) {
  report(0, obj, fmt, ap);
}

extern "C" void dax_error(void *obj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(0, obj, fmt, ap);
  va_end(ap);
}

extern "C" void dax_warning(void *obj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(0, obj, fmt, ap);
  va_end(ap);
}

extern "C" void dax_errorv_by_name(void *obj, const char *name, const char *fmt, va_list ap) {
  report_child(0, obj, child_by_name(obj, name), fmt, ap);
}

extern "C" void dax_error_by_name(void *obj, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dax_errorv_by_name(obj, name, fmt, ap);
  va_end(ap);
}

extern "C" void dax_errorv_by_aid(void *obj, unsigned aid, const char *fmt, va_list ap) {
  report_child(0, obj, child_by_aid(obj, aid), fmt, ap);
}

extern "C" void dax_error_by_aid(void *obj, unsigned aid, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dax_errorv_by_aid(obj, aid, fmt, ap);
  va_end(ap);
}

extern "C" void dax_warning_by_name(void *obj, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_child(warning_mode(), obj, child_by_name(obj, name), fmt, ap);
  va_end(ap);
}

extern "C" void dax_warning_by_aid(void *obj, unsigned aid, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_child(warning_mode(), obj, child_by_aid(obj, aid), fmt, ap);
  va_end(ap);
}

// ---- Attribute reports --------------------------------------------------------------

extern "C" void varnel_attribute_error(void *obj, dap_t *dap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  attribute_report(false, obj, dap, fmt, ap);
  va_end(ap);
}

extern "C" void varnel_attribute_warning(void *obj, dap_t *dap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  attribute_report(true, obj, dap, fmt, ap);
  va_end(ap);
}

extern "C" void varnel_config_warning(void *obj, const char *fmt, ...) {
  g_count.config_warnings++;
  va_list ap;
  va_start(ap, fmt);
  ddl_errorv(das.das_name, das.das_dbmp, warning_mode(), obj, nullptr, fmt, ap);
  va_end(ap);
}

extern "C" char *varnel_attribute_get_path(void *obj, dap_t *dap, char *buf, int size) {
  void *s;
  ddl_node_t *node;
  if (!buf || !subject(obj, dap, &s, &node))
    return nullptr;
  Access bracket;
  return db_get_path2(das.das_dbmp, s, node, nullptr, buf, size, 0);
}

extern "C" char *varnel_attribute_get_statement(void *obj, dap_t *dap, char *buf, int size) {
  void *s;
  ddl_node_t *node;
  if (!buf || !subject(obj, dap, &s, &node))
    return nullptr;
  Access bracket;
  return db_get_statement(s, node, buf, size, 0);
}
