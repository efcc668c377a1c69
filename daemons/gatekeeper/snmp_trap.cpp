// The SNMP trap request: hands the SNMP agent's daemon the command that
// generates a named trap, and optionally captures the text it answers.
//
// The capture buffer and the installed send method are process-wide: one
// request at a time, from the thread that owns the XML output helpers. A trap
// name or bindings holding a CR or LF is refused: the command is one line,
// and a line end inside it would start a second command.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "snmp_trap.h"
#include "mgmt_xml.h"
#include "xmlout.h"

namespace {

constexpr size_t kCommandSize = 4096;
constexpr size_t kCaptureSize = 1024;
constexpr const char *kDaemon = "snmpd";

char g_capture[kCaptureSize];
size_t g_pos = 0; // write position in g_capture; kCaptureSize - 1 once full

int snmp_trap_output_append(void *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snmp_trap_output_append(void *, const char *fmt, ...) {
  if (g_pos >= kCaptureSize - 1)
    return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(g_capture + g_pos, kCaptureSize - g_pos, fmt, ap);
  va_end(ap);
  if (n > 0)
    g_pos = g_pos + static_cast<size_t>(n) >= kCaptureSize - 1 ? kCaptureSize - 1
                                                               : g_pos + static_cast<size_t>(n);
  return n;
}

bool one_line(const char *text) {
  return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

} // namespace

extern "C" char *snmp_ms_trap_api(const char *name, const char *bindings, int no_capture) {
  g_capture[0] = '\0';
  g_pos = 0;
  if (name == nullptr || !one_line(name) || !one_line(bindings))
    return nullptr;
  xml_send_method_t previous = nullptr;
  if (!no_capture)
    previous = xml_set_send_method(snmp_trap_output_append);
  char command[kCommandSize];
  int n =
      std::snprintf(command, sizeof command, "request snmp generate-trap %s variable-bindings %s\n",
                    name, bindings != nullptr ? bindings : "");
  if (n >= static_cast<int>(sizeof command))
    command[sizeof command - 2] = '\n'; // a cut command still ends its line
  int rc = mgmt_cmd_daemon(nullptr, kDaemon, command, 0, nullptr);
  if (!no_capture)
    xml_set_send_method(previous);
  return rc == 0 ? g_capture : nullptr;
}
