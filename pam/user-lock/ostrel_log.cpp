// Logging of the lock-out module. Until the system's event sink is linked in,
// lines go straight to syslog(3) with the facility the caller gives; the login
// stand-ins' own diagnostics are routed the same way.
#include "ostrel_log.h"

#include "login.h"

#include <cerrno>
#include <cstdarg>
#include <syslog.h>

namespace {

void login_diag(int priority, const char *fmt, va_list ap) {
  vsyslog(LOG_MAKEPRI(LOG_AUTH, LOG_PRI(priority)), fmt, ap);
}

} // namespace

void ostrel::log_setup() { login_set_logfunc(login_diag); }

void ostrel::log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

void ostrel::event(int priority, const char *tag, const char *fmt, ...) {
  (void)tag; // the message text begins with the tag
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}
