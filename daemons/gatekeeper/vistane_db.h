/*
 * The web-session file "/jail/var/sess/vistane-users.xml": one
 * "web-management-user" element per web-management login, read by the web
 * pages inside the jail. A login adds an element, page activity refreshes its
 * last update, a logout or an idle time-out removes it together with the
 * page's own session file "/jail/var/sess/sess_<session id>".
 *
 * On the branch security-gateway family the document is held in memory and
 * written back at most 10 seconds after a change (SIGALRM); everywhere else
 * each operation reads the file and writes it back whole.
 *
 * The web server's account shares "var/sess" with us, so the file is never
 * written in place: a new file is created beside it (O_EXCL|O_NOFOLLOW) and
 * renamed over it, and page session files are removed or changed without
 * following symbolic links. The daemon, -x and -L serialise on one flock of a
 * lock file outside the jail. Everything runs in the daemon's one thread (or
 * in the one-shot -x / -L process).
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_VISTANE_DB_H
#define TAVIX_DAEMONS_GATEKEEPER_VISTANE_DB_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed paths (system paths, resolved under the system root). */
#define VISTANE_JAIL "/jail/"
#define VISTANE_SESS_DIR "var/sess/"
#define VISTANE_USERS_FILE "/jail/var/sess/vistane-users.xml"
/* Lock shared by the daemon, -x and -L; outside the jail, so the web
 * server's account cannot take it. */
#define VISTANE_LOCK_FILE "/var/run/vistane-users.lock"

/* Widths of the text members (with the terminator). */
#define VISTANE_USER_LEN 256
#define VISTANE_SID_LEN 41
#define VISTANE_FROM_LEN 256

/* One session, as an operation reads or writes it. vs_id 0: not found. */
typedef struct vistane_session {
  uint32_t vs_id;
  int64_t vs_login_time;  /* seconds since the epoch */
  int64_t vs_last_update; /* seconds since the epoch */
  char vs_user[VISTANE_USER_LEN];
  char vs_session_id[VISTANE_SID_LEN];
  char vs_from[VISTANE_FROM_LEN];
  uint32_t vs_timeout; /* idle time-out, seconds */
} vistane_session_t;

/* Operation codes of vistane_db_user_op. */
#define VISTANE_OP_FIND_USER 0 /* (const char *user, vistane_session_t *out) */
#define VISTANE_OP_FIND_SID 1  /* (const char *session_id, vistane_session_t *out) */
#define VISTANE_OP_ADD 2       /* (const vistane_session_t *rec) */
#define VISTANE_OP_DELETE 3    /* (const char *session_id) */
#define VISTANE_OP_EXPIRE 4    /* () */

/* Runs one operation on the session table. The finds clear *out and fill it
 * from the first match (vs_id stays 0 when nothing matched). Returns 0, or -1
 * when the operation was refused (a name with an apostrophe, a session id
 * with an apostrophe or "/", a bad code or argument) or its query failed;
 * nothing changed then. The daemon's own code calls the typed functions
 * below; this variadic form is the exported name and dispatches to them. */
int vistane_db_user_op(int op, ...);

/* The present time of the session table: login_clock_now(), which tests move
 * with $TAVIX_LOGIN_CLOCK. */
time_t vistane_db_now(void);

/* -x: the session listing on standard output, after an idle-expiry pass. */
void vistane_db_print_users(void);
/* The listing of the file at path (resolved already) written to out, with
 * now as the present time; for -x and its tests. */
void vistane_db_print_file(const char *path, FILE *out, time_t now);
/* The same listing of a document held in memory (len bytes); a malformed or
 * foreign document lists as the empty table. */
void vistane_db_print_buffer(const char *buf, size_t len, FILE *out, time_t now);

/* -L and the gatekeeper's type 10: words ("user NAME", "tty TERM" or both)
 * are logged out here, or forward is sent to the running daemon as a type-10
 * request. Returns 0 when at least one session was removed (or the request
 * was sent), else 1. */
int ui_logout_user(const char *words, const char *forward);

/* Branch security-gateway family: start-up load of the file into memory, the
 * SIGALRM flush (registered by portiqd_ui_init), and the write at exit. */
void init_vistane_users_read(void);
void vistane_users_alarm(int sig);
void vistane_users_flush(void);

/* Forgets the in-memory table without writing it (tests). */
void vistane_db_reset(void);

#ifdef __cplusplus
}

namespace tavix::portiqd::vistane {

// The operations of vistane_db_user_op with argument types the compiler
// checks; results as documented there.
// VISTANE_OP_FIND_USER and VISTANE_OP_FIND_SID: *out cleared, then filled from
// the first session of that user or with that session id.
int find_user(const char *user, vistane_session_t *out);
int find_session(const char *session_id, vistane_session_t *out);
// VISTANE_OP_ADD: adds rec, or refreshes the session with its session id.
int add(const vistane_session_t &rec);
// VISTANE_OP_DELETE: removes every session with the session id.
int remove(const char *session_id);
// VISTANE_OP_EXPIRE: the idle-expiry pass at vistane_db_now().
int expire();

} // namespace tavix::portiqd::vistane
#endif

#endif
