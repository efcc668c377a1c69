/*
 * Login stand-ins for the lock-out PAM module: the login-capability database,
 * the login-lock store, the allowed-login-times check and the clock they share.
 *
 * Every file lives under the system root ($TAVIX_ROOT, see sysroot.h; ignored
 * in set-user-id programs, whose environment belongs to their caller):
 *   "/etc/login.conf"          login classes and their capabilities
 *   "/var/db/login-lock/"      one failure/lock record per user, replaced whole
 *   "/etc/securetty"           terminals (names under /dev) exempt from locking
 *   "/etc/login.times"         allowed login times per user
 *   "/etc/localtime"           the system's zone, for set-user-id programs
 * What is not modelled: capability inheritance between classes, encrypted
 * capability databases, and leap seconds in the zone file.
 */
#ifndef TAVIX_PLATFORM_LOGIN_H
#define TAVIX_PLATFORM_LOGIN_H

#include <stdarg.h>
#include <stdint.h>
#include <time.h>

struct passwd;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Diagnostics --------------------------------------------------------- */

/* Where the library writes its own diagnostics (a malformed rule line, an
 * unreadable file). The default is vsyslog(3) with facility auth. NULL puts
 * the default back. The function is process-wide. */
typedef void (*login_logfunc_t)(int priority, const char *fmt, va_list ap);
void login_set_logfunc(login_logfunc_t fn);

/* ---- Clock --------------------------------------------------------------- */

/* The present time for the lock store and the access-time rules: time(NULL),
 * or the decimal seconds since the epoch in $TAVIX_LOGIN_CLOCK, which tests
 * set to move time. The variable is ignored in set-user-id programs. */
time_t login_clock_now(void);

/* ---- Login-capability database -------------------------------------------
 *
 * "/etc/login.conf" holds one record per class: the class names separated by
 * '|', then capabilities separated by ':'; a backslash at the end of a line
 * continues the record; '#' starts a comment line. "name#123" is a number,
 * "name=text" a string, "name" alone a flag, "name@" cancels the name.
 *
 *   tavix-login-defaults:\
 *           :login-retries#2:\
 *           :login-lockout-period#5:
 */
typedef struct login_class login_class_t;

/* Opens the class named name. Returns a handle the caller closes with
 * login_class_close, or NULL with errno ENOENT (no file, or no such class),
 * EINVAL (name NULL or empty), EFBIG (file over 1 MiB) or the error of
 * reading the file. */
login_class_t *login_class_open(const char *name);

/* The number capability cap of the class: def when the class lacks it (or
 * cancels it), err when its value is not a decimal number in the range of
 * long long. */
long long login_class_num(const login_class_t *lc, const char *cap, long long def, long long err);

/* Releases a handle from login_class_open; NULL is ignored. */
void login_class_close(login_class_t *lc);

/* ---- Login-lock store ------------------------------------------------------
 *
 * One record per user: the count of failed attempts since the last clear,
 * the time of the last one, and the lock, if any. Updates hold an exclusive
 * flock on the user's record file and readers a shared one, so concurrent
 * logins in separate processes lose no count and a reader never sees half a
 * record. A lock ends by itself at its end time; the next failure after that
 * starts a fresh count. User names are 1 to LOGIN_LOCK_USER_MAX bytes with no
 * NUL; any byte is allowed (file names are escaped).
 *
 * The names come from unauthenticated clients, so the store is bounded: every
 * write removes a few records with no lock in force whose last failure is
 * older than the lock-out period (see login_lock_set_period), and no more than
 * LOGIN_LOCK_RECORDS_MAX records exist. Each record carries a class, local or
 * non-local (the name has no entry in the local password database: an
 * invented name, or a remote user whom an earlier module maps onto a local
 * template user once authenticated), which the caller gives when it counts
 * (login_lock_attempts_update_class). Records of non-local names hold at most
 * LOGIN_LOCK_NONLOCAL_MAX of the records, so invented names cannot push out
 * the records of real users:
 *  - a new non-local name beyond that share first gives up the non-local
 *    record with no lock in force whose last failure is the oldest;
 *  - a new name of either class in a store at its limit gives up the oldest
 *    such non-local record, and a local name then the oldest such local one;
 *    a non-local name never takes a local record's place;
 *  - a lock in force is never given up: a new name that finds no record to
 *    give up is refused with ENOSPC. It is not counted (the first refusal of
 *    each class is logged, not one per name), and the caller still refuses
 *    the login.
 */
#define LOGIN_LOCK_USER_MAX 80
/* 512 users failing within one lock-out period is far beyond honest use, and
 * 512 records of 128 bytes keep the store small and quick to list. */
#define LOGIN_LOCK_RECORDS_MAX 512
/* Records of non-local names: half the store, so local users always keep the
 * other half. */
#define LOGIN_LOCK_NONLOCAL_MAX (LOGIN_LOCK_RECORDS_MAX / 2)

/* The class of a record (login_lock_attempts_update_class). Records written
 * before classes existed read as local. */
#define LOGIN_LOCK_LOCAL 0    /* the name has a local password entry */
#define LOGIN_LOCK_NONLOCAL 1 /* the name has none */

/* What login_lock_find reports about a user. Starts with the user name. */
struct login_lock_record {
  char lr_user[LOGIN_LOCK_USER_MAX + 1]; /* NUL-terminated */
  uint32_t lr_attempts;                  /* failed attempts counted */
  int64_t lr_lock_start;                 /* seconds since the epoch; 0: never locked */
  int64_t lr_lock_end;                   /* lock in force while now < lr_lock_end */
};

/* The lock-out period, in minutes, by which later writes of this process prune
 * the store: records with no lock in force and no failure for longer than
 * period minutes are removed. Negative (the default): records are never
 * removed by age. Process-wide. */
void login_lock_set_period(int period);

/* Counts one failed attempt for user. Returns the new count (>= 1), or -1
 * with errno: EINVAL (bad name), EBADMSG (the stored record is corrupt; it is
 * left as it is), ENOSPC (no record yet, and no record may be given up for
 * one: see above), or the error of the file system. A new record is local;
 * an existing one keeps its class. */
int login_lock_attempts_update(const char *user);

/* Counts one failed attempt for user as login_lock_attempts_update does, and
 * records user_class (LOGIN_LOCK_LOCAL or LOGIN_LOCK_NONLOCAL) as the class of
 * its record, new or existing; a new non-local record is held to its share of
 * the store. Returns the new count, or -1 with the errors above (EINVAL also
 * for another class). */
int login_lock_attempts_update_class(const char *user, int user_class);

/* Locks user for period minutes from now, keeping the count. Returns 0, or -1
 * with errno EINVAL (bad name, period < 1 or too large), EBADMSG, or the error
 * of the file system. */
int login_lock_add(int period, const char *user);

/* Looks user up. Returns 0 when the user is locked now, 1 when not (no record,
 * or the lock has ended), -1 with errno EINVAL, EBADMSG (corrupt record) or
 * the error of the file system. With 0 or 1 and a record on file, *rec is
 * filled; without a record it holds the name and zeros. rec may be NULL. */
int login_lock_find(const char *user, struct login_lock_record *rec);

/* Resets the failure count of user to 0. A lock in force stays; a corrupt
 * record is replaced by a fresh one. Returns 0, or -1 with errno. */
int login_lock_attempts_clear(const char *user);

/* Non-zero when standard input is a terminal listed in "/etc/securetty"
 * (names relative to /dev, one per line, '#' comments). Always 0 in a
 * set-user-id or set-group-id program, whose standard input is its caller's. */
int login_lock_is_secure_tty(void);

/* ---- Allowed login times ---------------------------------------------------
 *
 * "/etc/login.times", one rule per line, '#' comments:
 *   <user or *>  <days>  <HH:MM>-<HH:MM>
 * days: "any", or a comma list of day names (Mon..Sun) and day ranges
 * ("Mon-Fri"). The end minute is excluded ("24:00" ends the day); an end
 * before the start crosses midnight and belongs to the start day; an end
 * equal to the start means the whole day. A user with rules of their own is
 * held to those; otherwise the "*" rules apply; with neither, any time is
 * allowed. Local time of the process; in a set-user-id or set-group-id
 * program, whose $TZ belongs to its caller, local time of the system's zone
 * file "/etc/localtime" (UTC when there is none).
 */

/* Non-zero when now (login_clock_now) lies outside the allowed times of the
 * user pw names. Also non-zero, with a log line, when pw is NULL or the rule
 * file is unreadable or holds a malformed line: a broken rule never admits.
 * A missing rule file allows any time. */
int evaluate_access_time(const struct passwd *pw);

#ifdef __cplusplus
}
#endif

#endif
