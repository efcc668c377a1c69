/*
 * The interface libdovar binds by name in the process that loads it: the
 * management daemon's peers, XML helpers, message sinks, commit progress,
 * child-process and revision calls, and the element names of the replies.
 * The host (peers/vosd) defines these names and exports them; libdovar
 * never links them, it looks each one up with dlsym(RTLD_DEFAULT).
 *
 * Records shared by both sides are defined here once.
 */
#ifndef TAVIX_LIB_PEER_RE_DOVAR_HOST_H
#define TAVIX_LIB_PEER_RE_DOVAR_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The client record: the data name tavs_client_data, whose tcd_client is the
 * current local client as the message sinks see it. */
#include "tavs_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Type word of a management peer; the first word of the object, as the
 * management socket's connection has its type word first (0 there). */
#define MGMT_PEER_TYPE 1
/* Peer state after a forwarded command timed out: closing aborts. */
#define MGMT_PEER_STATE_ABORT 5

/* XML token types of xml_input_match (as platform/xmlout defines them). */
#ifndef XML_TOKEN_START
#define XML_TOKEN_START 3
#define XML_TOKEN_DATA 4
#define XML_TOKEN_END 5
#define XML_TOKEN_EMPTY 8
#define XML_TOKEN_ABORT 9
#endif

/* Output modes of the host's xml_send_mode. */
#ifndef XML_SEND_PLAIN
#define XML_SEND_PLAIN 0
#define XML_SEND_DATA 1
#define XML_SEND_TAG 4
#endif

/* Element names of the replies (the host's UI tag table). */
#define ODL_TAG_REPLY "rpc-reply"
#define ODL_TAG_ENGINE_ITEM "multi-routing-engine-item"
#define ODL_TAG_ENGINE_NAME "re-name"
#define ODL_TAG_ENVELOPE "routing-engine-envelope"
#define ODL_TAG_ERROR "xnm-error"
#define ODL_TAG_WARNING "xnm-warning"
#define ODL_TAG_ERROR3 "load-error"
#define ODL_TAG_ERROR4 "commit-error"
#define ODL_TAG_COMMIT_RESULTS "commit-results"
#define ODL_TAG_MESSAGE "message"
#define ODL_TAG_PLAIN "output"
#define ODL_TAG_SUCCESS1 "load-success"
#define ODL_TAG_SUCCESS2 "commit-success"
#define ODL_TAG_SUCCESS3 "ok"
#define ODL_TAG_RESET "reset-error"
#define ODL_TAG_URL "file-url"
#define ODL_TAG_REV_INFO "commit-revision-information"
#define ODL_TAG_REVISION "revision"
#define ODL_TAG_REV_FLAG "revision-flag"
#define ODL_TAG_EPHEMERAL_INFO "ephemeral-commit-information"
#define ODL_TAG_VERSION "version"
#define ODL_TAG_MULTI_RESULTS "multi-routing-engine-results"
#define ODL_TAG_STORAGE "system-storage-information"
#define ODL_TAG_STORAGE_SIZE "available-blocks"
#define ODL_TAG_STORAGE_MOUNT "mounted-on"
#define ODL_TAG_PACKAGE_RESULT "package-result"
#define ODL_TAG_PACKAGE_NAME "package-name"

/* The host's request to reboot, halt or power off the other engine (read by
 * vosd_reboot_other_command). Texts may be NULL (left out of the request). */
typedef struct vosd_reboot_request {
  const char *rr_at;      /* time to act ("at") */
  const char *rr_in;      /* delay ("in"); wins over rr_at */
  const char *rr_message; /* message shown to the other engine's users */
  const char *rr_media;   /* boot media */
  const char *rr_slice;   /* boot slice */
  int rr_sfc;             /* switch-fabric chassis number */
  uint8_t rr_halt;        /* halt instead of reboot */
  uint8_t rr_force;       /* force */
  uint8_t rr_power_off;   /* power off (wins over halt) */
  uint8_t rr_spare;
  uint32_t rr_flags; /* VOSD_REBOOT_* */
} vosd_reboot_request_t;
#define VOSD_REBOOT_HYPERVISOR 0x1u
#define VOSD_REBOOT_FAST_BOOT 0x2u

/* ---- Names the host defines (the signatures libdovar binds) ------------- */

/* Management peers over stdio streams on one socket. */
void *mgmt_peer_create(FILE *in, FILE *out, const char *name, int flags);
void mgmt_peer_close(void *peer);
const char *mgmt_peer_name(void *peer);
int mgmt_peer_get_stream_in_timeout(void *peer);
void mgmt_peer_set_stream_in_timeout(void *peer, int seconds);
int mgmt_peer_set_nonblocking(void *peer, int on);
int mgmt_peer_get_state(void *peer);
void mgmt_peer_set_state(void *peer, int state);
/* The peer's input descriptor, -1 for NULL. */
int mgmt_peer_get_fd(void *peer);
/* Bytes the peer's reader holds and has not returned. */
size_t mgmt_peer_buffered(void *peer);
int mgmt_peer_get_xml(void *peer, int *type, char **text, char **rest);
int mgmt_peer_eof(void *peer);
int mgmt_peer_send_line(void *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes bytes to the peer as they are; 0, or -1 with errno (EPIPE). */
int mgmt_peer_write(void *peer, const void *buf, size_t len);
int mgmt_peer_process_unsolicited(void *client);
int mgmt_peer_flush_output(void *client);

/* XML session helpers. */
int xml_initial_handshake(void *peer, const char *hostname, const int *version, int flags);
int xml_send_rpc(void *peer, int mode, const char *tag, int flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int xml_input_match(void *peer, const char *ns, int *type, char **text, char **rest, int flags);
int xml_send_mode(void *peer, int mode, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int is_xml_error_tag(const char *name);
const char *xml_attr_xmlns(void);
/* Opens the commit-results context of an engine for the client (the
 * failure form: 3, 512, 0, 3 and no name). */
int xml_emit_commit_results(void *client, int a, int b, int c, int d, const char *re_name);

/* Per-connection method selectors: each maps a connection to a method. */
typedef void *(*xml_rtti_selector_t)(const void *conn);
xml_rtti_selector_t xml_set_rtti_send_metod(xml_rtti_selector_t fn);
xml_rtti_selector_t xml_set_rtti_get_method(xml_rtti_selector_t fn);
xml_rtti_selector_t xml_set_rtti_eof_method(xml_rtti_selector_t fn);

/* Message sinks of the current client. */
void tavs_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tavs_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tavs_dbgout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void commit_progress(int flag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Files, children and settings. */
FILE *popen_by_ext(const char *path, const char *mode);
int pclose_by_ext(FILE *fp);
int file_lock(const char *path);
void file_unlock(int fd);
int is_qenu_controller(void);
int ui_compress_config_files(void);
int ui_compress_encrypt_config_files(void);
const char *peer_re_name(void);
int mchassis_re_set_connected_name(const char *name, char *buf);
int db_get_revision(char *buf, size_t size);
int db_set_revision(const char *revision);
void db_clear_commit_revision_data(void);
int db_ephemeral_commit_revision_parse(const void *data, char *revision, size_t size, int *version);
const char *tavix_time_isostr_nolocal(uint64_t when);

/* Parsed commands: the command record (ddl_command_t of the configuration
 * access API, first in the host's record) gives its arguments through the
 * access API's readers; the host turns it back into command text and drops
 * arguments from it. */
/* The command's text without the removed arguments, into buf: 0, or non-zero
 * when it does not fit (buf then holds an empty text). */
int ddl_build_original_command(const void *cmd, char *buf, size_t size);
/* Removes the argument name (its keyword and value) from the command's text;
 * 0, or -1 when the command has no such argument. */
int ddl_build_remove_arg(void *cmd, const char *name);
/* The connection of the client that runs the command, or NULL. */
void *vosd_command_client(const void *cmd);

/* 1 when a switching fabric is configured (its members are "Fabric member"s). */
int vosd_is_fabric_configured(void);
/* XML escaping of text (&, <, > and '"'): the size the escaped text needs
 * with its terminator, and the escaped text into buf (NULL when it does not
 * fit). */
size_t xml_escaped_size(const char *text);
char *xml_escape(char *buf, size_t size, const char *text);
/* Shows a line of text to the client as an output element (escaped). */
int xml_output(void *client, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Copies the local file to "host:path" (the path under that engine's root)
 * within the time limit (seconds). 0 on success, else an errno value. */
int rcp_wait_file(const char *local, const char *target, int flags, int seconds, int a, int b);
/* Appends to list one line per script (regular file) in dir, named relative
 * to base when dir lies under it; returns their number (0 when dir is
 * missing). */
int add_scripts(FILE *list, const char *dir, int flags, const char *base);

/* Child processes: a program with its arguments, run and waited for. */
void *child_alloc(const char *path);
int child_arg_add(void *child, const char *arg);
/* In XML mode the child's standard error is kept for the failure report. */
void child_set_xml_mode(void *child, int on);
/* Starts the child: 0, or -1 with errno. */
int child_fork(void *child);
/* Waits for the child; its exit status (0..255), or -1 when it was killed. */
int child_status(void *child);
void child_free(void *child);

#ifdef __cplusplus
}
#endif

#endif
