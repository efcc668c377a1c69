/*
 * The management socket of portiqd ("<prefix>/var/run/portiqd_mgmt") and the
 * web-management task runner behind it. The management daemon records web
 * logins and logouts here, refreshes sessions, runs tasks and asks for the
 * version, one command line at a time. Only root may connect: a line can
 * start tasks as any user and create sessions for anyone.
 *
 * Everything runs in the daemon's event loop; the peer table and the task
 * contexts are touched only there.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_MGMT_SOCKET_H
#define TAVIX_DAEMONS_GATEKEEPER_MGMT_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "eventlib.h"
#include "mgmt_sock.h"
#include "pxut.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One connected management-socket peer. */
typedef struct async_peer {
  mgmt_sock_t *ap_peer; /* the connection */
  uint64_t ap_taskid;   /* foreground task started here, 0 when none */
} async_peer_t;

/* Set-up, once, from main: the command tree, the peer callbacks, the XML
 * output methods and the remaining signal handlers. */
void portiqd_ui_init(evContext ctx);
int portiqd_ui_hello(mgmt_sock_t *msp, const struct sockaddr *peer);
void portiqd_ui_goodbye(mgmt_sock_t *msp);
/* The peer record of a connection, NULL when none. */
async_peer_t *portiqd_ui_peer(mgmt_sock_t *msp);
/* The command tree (root table). */
extern const ms_parse_entry_t portiqd_ui_table[];

/* The refresh a type-0 gatekeeper request asks for: text holds
 * "session-id <id>". Returns 0 when the session was found and refreshed,
 * -1 otherwise; nothing is sent anywhere. */
int portiqd_session_refresh(const char *text);

/* ---- values of command lines ---- */
/* Cuts value at its first space outside double quotes (a quote preceded by
 * three backslashes does not count). */
void terminate_value(char *value);
/* Copies the value that follows key (which ends in a space) in line: key must
 * start a word outside double quotes; the value is terminated as above and
 * cut to width - 1 characters. Returns 1 when key was found, else 0 (out
 * empty). */
int portiqd_ui_value(const char *line, const char *key, char *out, size_t width);
/* 1 when word stands as a whole word outside double quotes in line. */
int portiqd_ui_has_word(const char *line, const char *word);

/* ---- the task runner (task.cpp) ---- */
/* Output handler codes. */
#define TASK_OUTPUT_XML 1
#define TASK_OUTPUT_WRAPPED_XML 2
#define TASK_OUTPUT_TEXT 3
int task_output_handler_code(const char *name);

/* Starts a task: user, request (XML-escaped, as on the line), unreferenced
 * seconds (0: no auto-release), task id (0: a new one), and the connection
 * of a foreground task or NULL. Errors are sent to msp (reply) as XML errors.
 * Returns 0, or 1 after a failure. */
int task_start(const char *user, const char *request, int seconds, uint64_t taskid,
               mgmt_sock_t *conn, mgmt_sock_t *reply);
/* The task with id taskid when it is still the foreground task of conn,
 * else NULL (no such task, a background task, or another connection's). */
pxut_child_t *task_foreground_of(mgmt_sock_t *conn, uint64_t taskid);
void task_reply_element(int depth, int kind, const char *name, const char *attrs, void *ctx);
void pidpopen_ui_callback(pxut_child_t *child);
void task_output_emit_nodes(mgmt_sock_t *msp, pxut_child_t *child, int wrapped);
void task_output_emit_text(mgmt_sock_t *msp, pxut_child_t *child);
void task_status_listing(mgmt_sock_t *msp, pxut_child_t *child);

#ifdef __cplusplus
}
#endif

#endif
