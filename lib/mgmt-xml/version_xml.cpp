// The version display: the program's version record (sw_version.h) as an
// XML element through the send method, or as text on standard output (see
// mgmt_xml.h).
#include "mgmt_xml.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sw_version.h"
#include <tavix/base/xml_escape.h>

namespace {

// Text of a fixed-width record field, escaped for XML character data.
std::string esc(const char *field, size_t width) {
  // strnlen stops at the field's width, so a field that fills its whole width with no terminating
  // NUL still yields at most width characters.
  return tavix::base::xml_escape(std::string_view(field, strnlen(field, width)),
                                 tavix::base::kXmlRecord);
}
// The escaped string is a temporary, so its c_str pointer stays valid only to the end of the full
// expression, which here is the xml_send call that uses it.
#define ESC(v, f) esc((v)->f, sizeof((v)->f)).c_str()

} // namespace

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
  // r carries the first failure forward, so once one send fails the later sends are skipped and
  // the function returns -1.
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
    // The previous send method is saved and restored after the call, so the nullptr setting
    // applies only to this one call.
    xml_send_method_t old = xml_set_send_method(nullptr);
    xml_show_version(nullptr, nullptr, count > 1);
    xml_set_send_method(old);
  } else {
    const sw_version_t *v = sw_version_current();
    // The banner is printed bounded by its field width, with no newline added, unlike the
    // what-line.
    if (count > 1)
      std::printf("%.*s", static_cast<int>(strnlen(v->sv_banner, sizeof v->sv_banner)),
                  v->sv_banner);
    else
      std::printf("%s\n", sw_version_what(v));
  }
  std::fflush(stdout);
}
