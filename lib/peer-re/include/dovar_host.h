/*
 * The interface libdovar binds by name in the process that loads it: the
 * management daemon's peers, XML helpers, message sinks, commit progress,
 * child-process and revision calls, and the element names of the replies.
 * The host (platform/vosd) defines these names and exports them; libdovar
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

#ifdef __cplusplus
}
#endif

#endif
