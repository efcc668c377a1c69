/*
 * libdovar: the management daemon's operations on another routing engine.
 *
 * The library is loaded into the management daemon (the host) and makes it a
 * client of the management daemon of another engine: it connects by engine
 * name, passes the user's credentials, sends configuration-database requests
 * as XML RPCs and relays each reply to the local client. Every name it needs
 * from the host or from the other libraries of the process is bound at run
 * time by name (dovar_host.h lists them); a missing name fails the operation
 * that needs it with a message, never the load.
 *
 * Results: 0 success, 1 failure, 60 no reply within the time limit;
 * connecting also gives 2 (no transport connected), 3 (streams or peer object
 * could not be made) and 4 (credentials exchange failed twice).
 *
 * Threads: none. All state is process-wide and unguarded; the host talks to
 * at most one remote engine at a time. Failures are reported to the local
 * client through the host's message sinks (tavs_error, tavs_warning).
 */
#ifndef TAVIX_LIB_PEER_RE_DOVAR_H
#define TAVIX_LIB_PEER_RE_DOVAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection record. The host allocates arrays of them; an array ends at a
 * record whose rc_peer is NULL. Closing a record zeroes it whole. */
typedef struct re_conn {
  void *rc_peer;         /* management peer (the host's), NULL ends an array */
  uint32_t rc_selected;  /* 1 after a successful connect by connect_all_re */
  uint32_t rc_spare1;    /* the host's; never touched here */
  uint32_t rc_locked;    /* the remote configuration is locked: unlock before closing */
  uint32_t rc_failed;    /* a script push to this engine failed */
  uint32_t rc_spare2[3]; /* the host's; never touched here */
} re_conn_t;

/* Reply-reader flags. */
#define RE_REPLY_ERRORS_ONLY 0x1        /* relay only errors (and their parts) */
#define RE_REPLY_QUIET 0x2              /* relay nothing */
#define RE_REPLY_COMMIT_RESULTS 0x4     /* open the commit-results context before errors */
#define RE_REPLY_ERRORS_AS_WARNINGS 0x8 /* relay errors as warnings */

/* Results of the operations. */
#define RE_OK 0
#define RE_FAIL 1
#define RE_NO_TRANSPORT 2
#define RE_NO_PEER 3
#define RE_NO_CREDENTIALS 4
#define RE_TIMEOUT 60

/* Address families of the remote-command transport. */
#define RE_AF_TNP 41
#define RE_AF_INET 2

/* Commit flags (flags word) and more-flags of re_commit_send. */
#define RE_COMMIT_CONFIRMED 0x20u
#define RE_COMMIT_CHECK 0x10u
#define RE_COMMIT_FULL 0x400u
#define RE_COMMIT_SYNCHRONIZE 0x200u
#define RE_COMMIT_AT 0x1000u
#define RE_COMMIT_DETAIL 0x2000u
#define RE_COMMIT_NO_LCC 0x20000u
#define RE_COMMIT_FORCE 0x400000u
#define RE_COMMIT_ROOT_LOGIN 0x100000u
#define RE_COMMIT_NO_CHECK 0x2000000u
#define RE_COMMIT_SCRIPTS 0x80000000u
#define RE_MORE_SYNC_REVISION 0x1u
#define RE_MORE_NO_DELTA_SYNC 0x2u
#define RE_MORE_FAST_SYNC 0x8u
#define RE_MORE_NOTIFY_ROVD 0x20u
#define RE_MORE_NO_ROLLBACK_TRANSLATION 0x40u
#define RE_MORE_SYNCED_VIA_PATCH 0x80u
#define RE_MORE_PREPARE 0x800u
#define RE_MORE_ACTIVATE 0x1000u
#define RE_MORE_EPHEMERAL_SYNC 0x4000u

/* Kinds of re_send_open_config_rpc. */
#define RE_OPEN_PRIVATE 1
#define RE_OPEN_DYNAMIC 2
#define RE_OPEN_EPHEMERAL 3
#define RE_OPEN_BATCH 4

/* ---- Connection (other engine) ------------------------------------------ */

/* Connects to the management daemon of the engine named name (an internal
 * host name, optionally prefixed "iri5:" for the alternate port 33190) and
 * passes the credentials. af: family of the remote-command transport (41 TNP,
 * 2 IPv4). level: 0 no messages, 1 warnings, other values errors. On success
 * *other_re gets the peer (owned by the caller until re_close) and 0 is
 * returned; on failure *other_re is NULL and 1 (name NULL, empty or
 * "unknown"), 2, 3 or 4 is returned. A NULL other_re gives 1. */
int re_connect_af(void **other_re, const char *re_name, int af, int level);
/* re_connect_af with family 41 and level 2 (errors). */
int re_connect(void **other_re, const char *re_name);
/* re_connect_af with family 41 and level 0 when quiet, else 1. */
int re_connect_attempt(void **other_re, const char *re_name, int quiet);
/* 1 when *name begins with "iri5:" (and, with strip, advances *name past
 * it); 0 otherwise or for NULL. */
int is_iri5_target(const char **name, int strip);
/* Ends the session politely ("<abort/>" after an abort or a timed-out
 * forward) and closes the peer. 0, or 1 when the goodbye could not be sent. */
int re_close(int status, void *peer);

/* This engine's internal host name (a library buffer), "unknown" when the
 * slot or member id cannot be read, NULL when the platform hook fails. */
const char *re_get_my_full_name(void);
/* The other engine's host name (a library buffer), or NULL. */
const char *re_get_other_full_name(void);

/* The file URL the other engine reported for a pulled file (library-owned),
 * or NULL; clear_other_re_url frees it. */
const char *get_other_re_url(void);
void clear_other_re_url(void);

/* Installs a copy of user as the command privilege user; returns the
 * previous value, which the caller keeps and later hands back to
 * clear_cmd_privilege_user. */
char *set_cmd_privilege_user(const char *user);
char *get_cmd_privilege_user(void);
/* Frees the installed copy and installs previous. */
void clear_cmd_privilege_user(char *previous);

/* The authentication environment sent instead of the built one. */
void set_auth_env(const char *env);
const char *get_auth_env(void);
void clear_auth_env(void);

/* Registers the per-connection method selectors with the host. */
void register_rtti_xml_methods(void);

/* ---- Remote configuration-database operations ---------------------------- */

int re_db_lock(void *client, void *peer, uint32_t flags);
int re_db_unlock(void *client, void *peer);
int re_db_rollback(void *client, void *peer, unsigned rollback);
/* Loads the file on the other engine: it is asked to pull the file (the
 * patch file when one is given); when that fails the file is pushed as text.
 * *by_pull is set to 1 after a pull load. */
int re_load_config(void *client, void *peer, const char *config_file, const char *patch_file,
                   int progress, int send_only, void *dbp, int *by_pull);
int re_load_config_read_reply(void *client, void *peer);
int re_commit_send(void *client, void *peer, uint32_t flags, uint32_t more_flags, uint64_t when,
                   const char *log);
int re_commit_read_reply(void *client, void *peer, int quiet);
int re_commit(void *client, void *peer, uint32_t flags, uint32_t more_flags, uint64_t when,
              const char *log, int quiet);
int re_send_rpc(void *client, void *peer, const char *rpc, int wait, int reader_flags);
int re_send_load_override_rpc(void *client, void *peer, const char *url, int wait,
                              int reader_flags);
int re_send_load_xml_diff_rpc(void *client, void *peer, const char *url, int wait,
                              int reader_flags);
int re_send_open_config_rpc(void *client, void *peer, int kind, const char *instance,
                            int reader_flags);
/* *revision: a new copy (caller frees) of the other engine's commit revision;
 * *flag: 1 when the reply carried the revision flag. */
int re_db_revision_other_re(void *client, void *peer, char **revision, int *flag);
int set_login_name_other_re(void *client, void *peer, uint32_t flags);
int send_pull_config_rpc_to_other_re(void *client, void *peer, const char *file, int progress,
                                     const char *satellite);
int send_delete_file_rpc_to_other_re(void *client, void *peer, const char *path, int progress);
void re_close_unlock(void *client, re_conn_t *conn);
void re_close_unlock_all(void *client, re_conn_t *conns, int selected_only);

/* ---- Commit-synchronisation helpers ---------------------------------------- */

/* [system commit synchronize] of the database (NULL: the committed one). */
int get_system_commit_synchronize(void *dbp);
void re_set_db_revision(const char *revision, uint64_t *flags);
int re_get_ephemeral_commit_revision(void *client, void *peer, const char *instance,
                                     char **revision, char **version);
int re_can_use_ephemeral_patch_sync(const void *data, const char *revision, char **version);
void set_pending_sync_other_re(int mark);
int check_for_pending_sync_other_re(void);
int re_update_commit_status(int error);

#ifdef __cplusplus
}
#endif

#endif
