// pam_ostrel: the user lock-out PAM module.
//
// Authentication counts a failed attempt (the module sits after the module
// that checks the password, which leaves "pam_auth_status" behind on success)
// and locks the account once the count reaches the class's retry limit.
// Account management refuses a locked account, a user without a local
// password entry and a non-root user outside the allowed login times, and
// otherwise clears the failure count. The module keeps no state of its own:
// counts and locks live in the login-lock store, limits in the login class.
//
// A counted failure is answered PAM_AUTH_ERR, never PAM_SUCCESS: a module that
// reported success for a login it has just counted as failed would admit
// anyone when stacked as "sufficient" or alone.
//
// The lock holds in both phases. A right password for a locked account fails
// authentication with PAM_AUTH_ERR, the answer a wrong one gets, and nothing
// is counted: a program that only authenticates cannot admit a locked user,
// and a client cannot tell a right guess from a wrong one while the lock
// lasts, so the lock really slows guessing.
#include "login.h"
#include "ostrel_log.h"

#include <tavix/base/log_text.h>

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kLoginClass = "tavix-login-defaults";
constexpr long long kDefaultRetries = 3;
constexpr long long kDefaultPeriod = 0; // never lock

using tavix::base::printable;

// Module data left by an earlier module, as a string, or NULL.
const char *string_data(pam_handle_t *pamh, const char *name) {
  const void *p = nullptr;
  if (pam_get_data(pamh, name, &p) != PAM_SUCCESS || p == nullptr)
    return nullptr;
  return static_cast<const char *>(p);
}

// Reads PAM_USER into *user. An absent or empty name is PAM_USER_UNKNOWN:
// there is nobody to count, lock or admit.
int read_user(pam_handle_t *pamh, const char **user) {
  const void *item = nullptr;
  int rc = pam_get_item(pamh, PAM_USER, &item);
  if (rc == PAM_SUCCESS && (item == nullptr || *static_cast<const char *>(item) == '\0'))
    rc = PAM_USER_UNKNOWN;
  if (rc != PAM_SUCCESS) {
    tavix::ostrel::log(LOG_AUTH | LOG_ERR, "No user-name provided for lockout verification.");
    return rc;
  }
  *user = static_cast<const char *>(item);
  return PAM_SUCCESS;
}

int clamp_int(long long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The retry count and lock-out period of the login class.
struct Limits {
  bool known = false; // false: the class could not be opened
  int retries = 0;
  int period = 0;
};

Limits read_limits() {
  Limits l;
  login_class_t *lc = login_class_open(kLoginClass);
  if (lc == nullptr) {
    tavix::ostrel::log(LOG_AUTH | LOG_WARNING,
                       "login class %s unavailable (%s): failures are counted, nobody is locked",
                       kLoginClass, std::strerror(errno));
    return l;
  }
  l.known = true;
  l.retries = clamp_int(login_class_num(lc, "login-retries", kDefaultRetries, kDefaultRetries));
  l.period = clamp_int(login_class_num(lc, "login-lockout-period", kDefaultPeriod, kDefaultPeriod));
  login_class_close(lc);
  return l;
}

// The password entry of user into *pwbuf/buf. Returns the entry, or NULL with
// *known false when the lookup completed and the system has no such user, or
// NULL with *known true when the lookup itself failed (the answer is unknown).
struct passwd *password_entry(const char *user, struct passwd *pwbuf, std::vector<char> *buf,
                              bool *known) {
  struct passwd *pw = nullptr;
  int err;
  while ((err = getpwnam_r(user, pwbuf, buf->data(), buf->size(), &pw)) == ERANGE &&
         buf->size() < (1u << 20))
    buf->resize(buf->size() * 2);
  // "Not found" comes back as 0, or as ENOENT/ESRCH from some name services.
  *known = pw != nullptr || !(err == 0 || err == ENOENT || err == ESRCH);
  return pw;
}

// Locks user when the class says a count of attempts is enough.
void lock_if_due(const Limits &l, const char *user, int attempts) {
  if (l.known && l.period >= 1 && !login_lock_is_secure_tty() && attempts >= l.retries &&
      login_lock_add(l.period, user) != 0)
    tavix::ostrel::log(LOG_AUTH | LOG_ERR, "lock of user %s not recorded: %s",
                       printable(user).c_str(), std::strerror(errno));
}

// The user whose lock decides a login: the remote name of a login mapped onto
// a local template user ("pam_actual_user"), else PAM_USER.
const char *lock_subject(pam_handle_t *pamh, const char *user) {
  const char *actual = string_data(pamh, "pam_actual_user");
  return actual != nullptr && *actual != '\0' ? actual : user;
}

// True, with a log line, when subject must be refused for its lock: the lock
// is in force, or its record cannot be read (refusal when in doubt), and the
// login does not come from a secure terminal. The terminal is looked at only
// when it matters.
bool refused_by_lock(const char *subject) {
  login_lock_record rec;
  int found = login_lock_find(subject, &rec);
  if (found == 1)
    return false;
  int find_errno = errno; // the terminal check below may change errno
  if (login_lock_is_secure_tty() != 0)
    return false;
  if (found == 0)
    tavix::ostrel::log(LOG_AUTH | LOG_ERR, "Account for user %s is locked.",
                       printable(rec.lr_user).c_str());
  else
    tavix::ostrel::log(LOG_AUTH | LOG_ERR, "lock state of user %s unreadable (%s); login refused",
                       printable(subject).c_str(), std::strerror(find_errno));
  return true;
}

} // namespace

extern "C" int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags, (void)argc, (void)argv;
  tavix::ostrel::log_setup();
  static constexpr const char *fn = "pam_sm_authenticate";

  const char *status = string_data(pamh, "pam_auth_status");
  if (status != nullptr)
    tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: PAM_AUTH_STATUS: %s\n", fn,
                       printable(status).c_str());
  if (const char *actual = string_data(pamh, "pam_actual_user"))
    tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: PAM_ACTUAL_USER: %s\n", fn,
                       printable(actual).c_str());
  const void *item = nullptr;
  if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr)
    tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: PAM_USER: %s\n", fn,
                       printable(static_cast<const char *>(item)).c_str());

  const char *user = nullptr;
  int rc = read_user(pamh, &user);
  if (rc != PAM_SUCCESS)
    return rc;

  // An earlier module of the stack has already authenticated the user: nothing
  // is counted, and the user passes unless locked.
  if (status != nullptr)
    return refused_by_lock(lock_subject(pamh, user)) ? PAM_AUTH_ERR : PAM_SUCCESS;

  // Every failed name is counted, with or without a local password entry: a
  // remote user whom an earlier module maps onto a local template user only
  // once authenticated has none, and must be locked all the same. The store
  // is told which names have no entry and keeps them to their share of it,
  // so invented names cannot push out the counts and locks of real users. A
  // lookup that fails is no answer: the name is counted as local, so its
  // failure is never refused for room (refusal when in doubt).
  struct passwd pwbuf;
  std::vector<char> buf(16384);
  bool local = true; // false only when the lookup completed and found no entry
  password_entry(user, &pwbuf, &buf, &local);

  // The store forgets records without a lock whose last failure is older
  // than the period; without a class it keeps them.
  Limits limits = read_limits();
  login_lock_set_period(limits.known ? std::max(limits.period, 0) : -1);
  int attempts =
      login_lock_attempts_update_class(user, local ? LOGIN_LOCK_LOCAL : LOGIN_LOCK_NONLOCAL);
  if (attempts < 0) {
    // A full store has logged that once; a line per refused name would let
    // the clients filling it flood the log instead.
    if (errno != ENOSPC)
      tavix::ostrel::log(LOG_AUTH | LOG_ERR, "lock-attempts of user %s not updated: %s",
                         printable(user).c_str(), std::strerror(errno));
    return PAM_AUTH_ERR;
  }
  tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: Updating lock-attempts of user: %s\t attempts: %d\n",
                     fn, printable(user).c_str(), attempts);
  lock_if_due(limits, user, attempts);
  return PAM_AUTH_ERR;
}

extern "C" int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags, (void)argc, (void)argv;
  tavix::ostrel::log_setup();
  static constexpr const char *fn = "pam_sm_acct_mgmt";

  const char *user = nullptr;
  int rc = read_user(pamh, &user);
  if (rc != PAM_SUCCESS)
    return rc;
  tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: PAM_USER: %s\n", fn, printable(user).c_str());
  if (const char *actual = string_data(pamh, "pam_actual_user"))
    tavix::ostrel::log(LOG_DEBUG, "(%s): DEBUG: PAM_ACTUAL_USER: %s\n", fn,
                       printable(actual).c_str());

  // A login mapped onto a local template user is locked under its own name.
  if (refused_by_lock(lock_subject(pamh, user)))
    return PAM_AUTH_ERR;

  struct passwd pwbuf;
  std::vector<char> buf(16384);
  bool known = true;
  struct passwd *pw = password_entry(user, &pwbuf, &buf, &known);
  if (pw == nullptr) {
    tavix::ostrel::log(LOG_AUTH | LOG_ERR,
                       "User %s is authenticated successfully but no logical login-id configured.",
                       printable(user).c_str());
    return PAM_USER_UNKNOWN;
  }

  if (pw->pw_uid != 0 && evaluate_access_time(pw) != 0) {
    tavix::ostrel::event(LOG_AUTH | LOG_NOTICE, "UI_AUTH_BAD_TIME",
                         "UI_AUTH_BAD_TIME: Login not allowed at this time for user '%s'",
                         printable(user).c_str());
    return PAM_AUTH_ERR;
  }

  if (login_lock_attempts_clear(user) != 0)
    tavix::ostrel::log(LOG_AUTH | LOG_ERR, "lock-attempts of user %s not cleared: %s",
                       printable(user).c_str(), std::strerror(errno));
  return PAM_SUCCESS;
}

extern "C" int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh, (void)flags, (void)argc, (void)argv;
  return PAM_SUCCESS;
}
