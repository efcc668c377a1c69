/*
 * File replication to the counterpart of this routing engine: the other
 * routing engine of the chassis, the peer node of a cluster or of a
 * multichassis virtual chassis, or the master of a guest network function
 * ("gnf<n>-master"). Files are copied by the remote-copy program "/bin/rcp",
 * commands run there through the remote-shell program "/usr/bin/rsh"; both
 * report success by exit status 0.
 *
 * A member of the utility library compiled into orben, which calls none of
 * it; only errmsg_tavix_replicate_file_tags is exported by name.
 *
 * Local paths resolve under the system root ($TAVIX_ROOT), remote ones are
 * passed as given ("host:path"). A file name that reaches the remote shell is
 * one single-quoted word, so no character of it is taken as shell syntax.
 *
 * Results: 0 done, or nothing to do on this routing engine; 1 failure (-1
 * when replicate_rcp cannot make its pipe); 2 no host name for the
 * counterpart; 13 the local file does not exist; 51 the other routing engine
 * is not alive. replicate_copy_*_mode report absence of the other engine as
 * 1 with errno 64.
 *
 * Arguments: wait (non-zero: wait for the copy, else start it detached and
 * return 0); time_limit (seconds, 0 none; scaled by the time seam);
 * require_alive; in_place (run the copy program in this process instead of a
 * child: it replaces the process, and returns 1 only when it cannot start);
 * mode (41 internal path, 2 control-plane path); selector (0 or 1, the
 * internal routing instance of mode 2 on a router-family multichassis
 * virtual chassis).
 *
 * Not re-entrant: the running copy, the SIGALRM action while a copy with a
 * time limit is waited for, and the other engine's host-name buffer are
 * process-wide. A time-limited wait unblocks SIGALRM in the calling thread
 * only, and restores its action and the thread's mask afterwards.
 */
#ifndef TAVIX_LIB_QVT_UTIL_REPLICATE_H
#define TAVIX_LIB_QVT_UTIL_REPLICATE_H

#include "qvt_hostname.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REPLICATE_MODE_INTERNAL 41
#define REPLICATE_MODE_CPLANE 2

/* Results besides 0 and 1. */
#define REPLICATE_NO_HOST 2
#define REPLICATE_NO_FILE 13
#define REPLICATE_ORE_DEAD 51
/* errno of an absent or dead other routing engine. */
#define REPLICATE_ERRNO_ABSENT 64

/* The three events: LIBQVT_REPLICATE_RCP_EXEC_FAILED, _RCP_ERROR,
 * _RCP_FORK_ERROR, then {NULL}. */
extern const errmsg_tag_t errmsg_tavix_replicate_file_tags[];

/* The counterpart's host name: in a cluster the other node ("node0" or
 * "node1"); on a router-family multichassis virtual chassis "sc-backup" (this
 * engine protocol master) or "sc-master" (backup); else the peer node name
 * of a node-virtualisation platform or the other engine's name. NULL when
 * none can be formed. Static storage. */
const char *replicate_peer_host(void);

/* ---- copy runners ---- */
/* Runs rcp [-l] [-r] <routing option> src dst and waits for it. "-l" is given
 * unless a time limit is given without force_l. A copy past its time limit
 * is killed (SIGKILL) and fails. rcp's output (standard output and error)
 * is read while it runs, so output of any length never stalls it; a failure
 * with log_errors logs LIBQVT_REPLICATE_RCP_ERROR with the argument line and
 * the first 1023 bytes of that output. 0, 1, or -1 without a pipe. */
int replicate_rcp(const char *src, const char *dst, int recursive, int time_limit, int force_l,
                  int in_place, int mode, int selector, int log_errors);
/* replicate_rcp with mode 41, selector 0, logging on. */
int replicate_rcp_default(const char *src, const char *dst, int recursive, int time_limit,
                          int force_l, int in_place);
/* replicate_rcp, logging on, with the selector chosen from the paths for
 * mode 2 on a router-family multichassis virtual chassis (else 0). */
int replicate_rcp_select(const char *src, const char *dst, int recursive, int time_limit,
                         int force_l, int in_place, int mode);
/* Starts rcp detached (it is not waited for); 0. */
int replicate_rcp_spawn(const char *src, const char *dst, int recursive, int use_l, int mode,
                        int selector);
/* Runs the command line (split at blanks and tabs, at most 127 words in all)
 * on host through rsh -t 30, detached; 0. */
int replicate_rsh(const char *host, const char *command, int mode);

/* ---- towards the other routing engine ---- */
int replicate_delete_ore(const char *path);
int replicate_push_ore_bg(const char *path, int mode);
int replicate_push_ore_cplane(const char *path);
/* direction 0 pushes path to remote (or path), 1 pulls path into remote (or
 * path). */
int replicate_copy_ore_mode(const char *path, const char *remote, int direction, int wait,
                            int time_limit, int require_alive, int in_place, int mode);
int replicate_copy_ore(const char *path, const char *remote, int direction, int wait,
                       int time_limit, int require_alive, int in_place);
int replicate_push_ore(const char *path, int wait, int time_limit, int require_alive, int in_place);
int replicate_pull_ore(const char *path, int wait, int time_limit, int mode);
int replicate_pull_dir_ore_ex(const char *path, int wait, int time_limit, int mode, int log_errors);
int replicate_pull_dir_ore(const char *path, int wait, int time_limit);
int replicate_pull_dir_ore_mode(const char *path, int wait, int time_limit, int mode);
int replicate_pull_dir_ore_quiet(const char *path, int wait, int time_limit);
int replicate_pull_into_dir_ore(const char *path, int wait, int time_limit, int mode);

/* ---- towards the peer ---- */
int replicate_delete_peer(const char *path);
int replicate_push_peer_bg(const char *path, int mode);
int replicate_push_protocol_peer_bg(const char *path);
int replicate_push_peer_mode(const char *path, int wait, int time_limit, int require_alive,
                             int in_place, int mode);
int replicate_push_peer(const char *path, int wait, int time_limit, int require_alive,
                        int in_place);
int replicate_push_protocol_peer(const char *path, int wait, int time_limit, int require_alive,
                                 int in_place);
int replicate_pull_peer(const char *path, int wait, int time_limit, int mode);
int replicate_pull_dir_peer(const char *path, int wait, int time_limit, int mode);
int replicate_pull_into_dir_peer(const char *path, int wait, int time_limit, int mode);
int replicate_pull_protocol_peer(const char *path, int wait, int time_limit, int mode);
int replicate_pull_dir_protocol_peer(const char *path, int wait, int time_limit, int log_errors);
int replicate_pull_into_dir_protocol_peer(const char *path, int wait, int time_limit);

/* ---- others ---- */
/* Copies path to the counterpart (60 s limit) and then runs
 * "/usr/sbin/cleanup_lease_entries <path>" there. 13 without the file; 0
 * when this engine is not the one that replicates. */
int replicate_lease_file(const char *path);
int replicate_copy_gnf_mode(const char *path, const char *remote, int direction, int wait,
                            int time_limit, int in_place, int gnf, int mode);
int replicate_copy_gnf(const char *path, const char *remote, int direction, int wait,
                       int time_limit, int in_place, int gnf);

#ifdef __cplusplus
}
#endif

#endif
