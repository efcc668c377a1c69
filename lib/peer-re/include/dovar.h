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

#include "tnp_family.h" /* TAVIX_AF_TNP */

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
#define RE_AF_TNP TAVIX_AF_TNP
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

/* ---- Command forwarding and reply relay ---------------------------------- */

/* A command is the host's parsed-command record (its first member is the
 * configuration access API's ddl_command_t); its client and text come from
 * the host. Engine names are 85-byte slots. Time limits in seconds; a
 * negative limit means 60. */
#define RE_NAME_LEN 85
typedef char re_name_t[RE_NAME_LEN];
/* At most this many engines for re_build_fwd_cmd_async; more are refused
 * before any connection is made. */
#define RE_ASYNC_MAX 32

/* Forwards text as a command RPC to the engine and relays the reply to the
 * command's client (wrapped per engine when relay is set): 0, 1 (no
 * connection, unreadable reply, abort) or 60 (time-out: the close aborts). */
int re_forward_command(void *cmd, const char *re_name, const char *text, int relay, int limit);
/* The same; the reply is consumed and not shown, a time-out is not marked. */
int re_forward_command_silent(void *cmd, const char *re_name, const char *text, int relay,
                              int limit);
/* Forwards the command's own text followed by extra (or nothing): the
 * rebuilding error, else 0 (the forward's result is not returned). */
int re_build_fwd_cmd(void *cmd, const char *re_name, int relay, const char *extra, int limit);
/* Sends the command to count engines before reading any reply, then relays
 * the replies in order. extra goes to the first engine only, or to all with
 * extra_all. 0, or the connect error (connections made are closed); 1 when
 * count is above RE_ASYNC_MAX. */
int re_build_fwd_cmd_async(void *cmd, re_name_t *names, int count, int relay, const char *extra,
                           int extra_all, int limit);
/* Runs the command on the engines its targeting arguments name: 1 when it
 * was sent to other engines, 0 when it is to run here (arguments that keep
 * it here are removed from it). */
int re_run_command(void *cmd, int relay, int default_target, int async, int self_last, int limit);

/* Member targeting arguments of a command. */
typedef struct re_member_args {
  int rma_all_members; /* "all-members" given */
  int rma_member;      /* "member" given */
  int rma_member_id;   /* its number */
} re_member_args_t;
/* Reads the targeting arguments (any out-pointer may be NULL); "sfc" is read
 * instead of "scc" on a switch-fabric chassis, and the number is -1 for
 * "scc". Returns the last value read. */
int re_get_mchassis_args(void *cmd, int *all_chassis, int *all_lcc, int *lcc, int *lcc_number,
                         int *both_res, int *scc_or_sfc, int *sfc_number, int *no_forwarding,
                         re_member_args_t *member);
/* The client's multi-engine wrapper: 1 opens it (once), 2 closes it when
 * open (the flag stays set), 0 clears the flag. */
#define RE_MULTI_OPEN 1
#define RE_MULTI_CLOSE 2
#define RE_MULTI_CLEAR 0
void re_multi_chassis_result_emit(void *client, int op);
/* Tells the guest network functions' engines that the configuration
 * changed: 0 when this is no primary chassis or no function is configured,
 * else 1. */
int re_notify_all_secondary_chassis(void);
/* Sends body as an RPC and writes the element of that name of the reply to
 * path (mode 0600): 0, 1 or 60. */
int re_store_tag_output_to_file(const char *re_name, const char *body, const char *element,
                                const char *path, int limit);
/* Clears a pending system commit on the engine: 1 when no connection, else 0. */
int re_clear_commit(void *client, const char *re_name);
int re_clear_commit_prepared(void *client, const char *re_name);

/* ---- Reboot, halt, packages, storage --------------------------------------- */

/* flags: VOSD_REBOOT_* of dovar_host.h. 0, or 1 (no client or name, no
 * connection, a failed step). */
int re_reboot_halt(void *client, const char *re_name, int halt, int power_off, const char *at,
                   const char *in, const char *message, int force, const char *media,
                   const char *slice, uint32_t flags, int no_forwarding, const char *extra);
/* request: a vosd_reboot_request_t of the host. 1 when re_reboot_halt failed. */
int vosd_reboot_other_command(void *client, const void *request);

/* The package reply record: result and package name. */
typedef struct re_package_reply {
  int rpr_result;
  char rpr_name[1024];
} re_package_reply_t;
/* Package requests; they only send (the reply is read by
 * re_package_read_reply). The send result: 0 or 1. */
int re_package_send(void *peer, const char *body);
int re_package_check_pending_install_send(void *peer);
int re_package_storage_cleanup_send(void *peer);
int re_package_rollback_send(void *peer);
int re_package_verify_send(void *peer, const char *package);
int re_package_add_send(void *peer, const char *package, int delay_restart, int no_validate);
/* The token callback of re_package_read_reply: character data inside
 * "package-name" is copied into the record's name, inside "package-result"
 * converted to its result. data: the re_package_reply_t. */
void re_package_reply_cb(int type, const char *element, const char *text, void *data);
/* Relays the package reply to the client: 1 or 60 from the relay, else the
 * package result. */
int re_package_read_reply(void *client, void *peer);
/* The available size of the file system mounted on mount: 0 found (*out
 * set), 22 no such file system (*out unchanged), 1 send failure or abort,
 * 60 time-out. */
int re_disk_usage(void *client, void *peer, const char *mount, int64_t *out);

/* ---- Script push and screened commands ------------------------------------- */

typedef struct re_script_push_opts {
  uint32_t sp_mode;         /* 0: selected records, 1: unselected ones, other: all */
  uint8_t sp_progress;      /* handed to commit_progress */
  const char *sp_base_dir;  /* the archive's names are relative to it */
  uint32_t sp_dest_is_base; /* unpack into sp_base_dir, else "/var/run/scripts" */
} re_script_push_opts_t;

/* Connects every name into the records, from the first free one on. 0. */
int connect_all_re(re_conn_t *conns, re_name_t *names, int count);
/* Connects the other engine into the first record and asks the hook
 * "get_re" for more: the hook's answer. */
int get_all_re(re_conn_t *conns);
/* Copies the archive to the engine's "/var/tmp/" and asks it to unpack it
 * (the reply is read by the caller): 0, the copy error or the send result. */
int push_and_extract_files(void *client, void *peer, const char *archive, const char *local,
                           const re_script_push_opts_t *opts);
/* Packs the scripts and pushes them to the records (conns NULL: the other
 * engine and those of the hook "get_re"). 0, or the error. */
int push_all_scripts_to_other_re(void *client, const char *dir, re_conn_t *conns, int flags,
                                 const re_script_push_opts_t *opts);
/* The user callback of the screened commands: (level, format, two texts). */
typedef void (*re_cmd_callback_t)(int level, const char *fmt, const char *a, const char *b);
/* Forward the command text and screen the output: the number of lines with
 * "warning" or "error" (master switch) or "ERROR:" (software add); -1 when
 * no connection. mode 1 shows screened lines, 2 relays everything. */
int re_request_chassis_master_switch_command(void *cmd, const char *re_name, const char *text,
                                             char *out, size_t out_size, int limit, int mode,
                                             re_cmd_callback_t cb);
int re_request_system_software_add_command(void *cmd, const char *re_name, const char *text,
                                           char *out, size_t out_size, int limit, int mode,
                                           re_cmd_callback_t cb);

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
