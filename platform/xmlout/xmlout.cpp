// XML output helpers: method slots and the version display (see xmlout.h).
#include "xmlout.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "format_once.h"
#include "sw_version.h"
#include <tavix/base/xml_escape.h>

namespace {

int stdout_send(void *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int stdout_send(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vprintf(fmt, ap);
  va_end(ap);
  return n;
}
const char *no_input(void *, ...) {
  return nullptr;
}
int at_eof(void *) {
  return 1;
}

xml_send_method_t g_send = stdout_send;
xml_get_method_t g_get = no_input;
xml_eof_method_t g_eof = at_eof;

// Text of a fixed-width record field, escaped for XML character data.
std::string esc(const char *field, size_t width) {
  return tavix::base::xml_escape(std::string_view(field, strnlen(field, width)),
                                 tavix::base::kXmlRecord);
}
#define ESC(v, f) esc((v)->f, sizeof((v)->f)).c_str()

} // namespace

extern "C" xml_send_method_t xml_set_send_method(xml_send_method_t fn) {
  xml_send_method_t old = g_send;
  g_send = fn != nullptr ? fn : stdout_send;
  return old;
}
extern "C" xml_get_method_t xml_set_get_method(xml_get_method_t fn) {
  xml_get_method_t old = g_get;
  g_get = fn != nullptr ? fn : no_input;
  return old;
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

extern "C" int xml_show_version(void *peer, const char *name, int detail) {
  const sw_version_t *v = sw_version_current();
  std::string who = name != nullptr ? esc(name, std::strlen(name)) : ESC(v, sv_component);
  int r =
      xml_send(peer,
               "<software-information>\n<package-information>\n<name>%s</name>\n"
               "<comment>%s</comment>\n</package-information>\n<version-information>\n"
               "<release>%s</release>\n<build-type>%s</build-type>\n<builder>%s</builder>\n"
               "<build-date>%s</build-date>\n",
               who.c_str(), esc(sw_version_what(v), sizeof v->sv_what).c_str(),
               ESC(v, sv_release_text), ESC(v, sv_build_type), ESC(v, sv_user), ESC(v, sv_date));
  if (r >= 0 && detail)
    r = xml_send(peer,
                 "<build-host>%s</build-host>\n<build-directory>%s</build-directory>\n"
                 "<banner>%s</banner>\n",
                 ESC(v, sv_host), ESC(v, sv_objdir), ESC(v, sv_banner));
  if (r >= 0)
    r = xml_send(peer, "</version-information>\n</software-information>\n");
  return r < 0 ? -1 : 0;
}

extern "C" void show_daemon_version(int count, int xml) {
  if (xml) {
    xml_send_method_t old = xml_set_send_method(nullptr);
    xml_show_version(nullptr, nullptr, count > 1);
    xml_set_send_method(old);
  } else {
    const sw_version_t *v = sw_version_current();
    if (count > 1)
      std::printf("%.*s", static_cast<int>(strnlen(v->sv_banner, sizeof v->sv_banner)),
                  v->sv_banner);
    else
      std::printf("%s\n", sw_version_what(v));
  }
  std::fflush(stdout);
}
