// XML output helpers: the method slots and the send call (see xmlout.h).
#include "xmlout.h"

#include <cstdarg>
#include <cstdio>

#include "format_once.h"

namespace {

int stdout_send(void *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int stdout_send(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vprintf(fmt, ap);
  va_end(ap);
  return n;
}
// The default get method: no input. It has the reader's type, which is
// what every get method is called through.
int no_input(void *, int *, char **, char **) {
  return 0;
}
xml_get_method_t default_get() {
  using generic_fn = void (*)(void);
  return reinterpret_cast<xml_get_method_t>(reinterpret_cast<generic_fn>(no_input));
}
int at_eof(void *) {
  return 1;
}

xml_send_method_t g_send = stdout_send;
// NULL stands for the default: a cast is no constant, and the slot must be
// set before any initializer of another file could install a method.
xml_get_method_t g_get = nullptr;
xml_eof_method_t g_eof = at_eof;

} // namespace

extern "C" xml_send_method_t xml_set_send_method(xml_send_method_t fn) {
  xml_send_method_t old = g_send;
  g_send = fn != nullptr ? fn : stdout_send;
  return old;
}
extern "C" xml_get_method_t xml_set_get_method(xml_get_method_t fn) {
  xml_get_method_t old = g_get;
  g_get = fn;
  return old != nullptr ? old : default_get();
}
extern "C" xml_eof_method_t xml_set_eof_method(xml_eof_method_t fn) {
  xml_eof_method_t old = g_eof;
  g_eof = fn != nullptr ? fn : at_eof;
  return old;
}

extern "C" int xml_send(void *peer, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tavix::xmlout::FormattedText text(fmt, ap);
  va_end(ap);
  return text.ok() ? g_send(peer, "%s", text.c_str()) : -1;
}
