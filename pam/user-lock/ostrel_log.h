// The module's way to the system log: every line and event goes through here,
// so the entry points do not depend on how the event sink is reached.
#ifndef TAVIX_PAM_USER_LOCK_OSTREL_LOG_H
#define TAVIX_PAM_USER_LOCK_OSTREL_LOG_H

namespace tavix::ostrel {

// Makes the event sink the logging function, opens it with the program's
// name and sets the logging mode; called at the start of each entry point.
void log_setup();

// One log line at priority (facility and level, as syslog takes them).
void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// One structured event tag at priority, without a field list.
void event(int priority, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace tavix::ostrel

#endif
