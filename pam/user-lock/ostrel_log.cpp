// Logging of the lock-out module through the system's logging library: the
// event sink is the log function, opened under the program's name with the
// auth facility, in syslog mode. The login stand-ins' own diagnostics take
// the same way.
#include "ostrel_log.h"

#include "logging.h"
#include "login.h"

#include <cerrno>
#include <cstdarg>
#include <sys/auxv.h>
#include <syslog.h>

namespace {

constexpr int kEventOption = LOG_PID;             // 1
constexpr int kEventFacility = LOG_AUTH;          // 32
constexpr int kLoggingMode = LOGGING_MODE_SYSLOG; // 2
static_assert(kEventOption == 1 && kEventFacility == 32 && kLoggingMode == 2);

void login_diag(int priority, const char *fmt, va_list ap) {
  vlogging(LOG_MAKEPRI(LOG_AUTH, LOG_PRI(priority)), fmt, ap);
}

} // namespace

void tavix::ostrel::log_setup() {
  // In a set-user-id program (su, a login helper) the environment belongs to
  // the caller: a capture file named there must not make the module append
  // to a file of the caller's choosing with the program's rights.
  if (getauxval(AT_SECURE) != 0)
    logging_capture_to_file(nullptr);
  logging_register_logfunc(event_send_vsyslog);
  event_open(program_invocation_short_name, kEventOption, kEventFacility);
  logging_set_mode(kLoggingMode);
  login_set_logfunc(login_diag);
}

void tavix::ostrel::log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging(priority, fmt, ap);
  va_end(ap);
}

void tavix::ostrel::event(int priority, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging_event(priority, tag, nullptr, fmt, ap);
  va_end(ap);
}
