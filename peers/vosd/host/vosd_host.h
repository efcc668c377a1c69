/*
 * The management daemon's interface to libdovar, as far as this system uses
 * it: management peers over stdio streams on a socket, the message sinks and
 * the client record, commit progress and results, child-process, file-lock
 * and revision calls, the UI settings, and the named hooks "iri_socket" and
 * "re_address". The names libdovar binds are declared in dovar_host.h; this
 * header adds what a program (vosd) or a test uses to drive the host.
 *
 * The sinks write to standard error and are also kept in memory, so a test
 * reads what the user would have seen: vosd_host_messages ("error: ...",
 * "warning: ..." lines), vosd_host_progress, vosd_host_output (the text the
 * host's default send method received: the relayed replies for a client that
 * has no connection of its own) and vosd_host_results (commit-results calls).
 *
 * Peers: the descriptor is put in non-blocking mode, and waits are done with
 * poll(2) under the peer's input time-out (seconds, scaled by the time seam;
 * 60 at first, 0 waits for ever). Writes wait for room the same way. The reader is the
 * line buffer's XML tokenizer (platform/fbuf).
 *
 * Single-threaded, as the management daemon is. Does not model: the real
 * daemon's sessions, its UI tag table beyond the names libdovar reads, or
 * encrypted configuration files.
 */
#ifndef TAVIX_PEERS_VOSD_HOST_VOSD_HOST_H
#define TAVIX_PEERS_VOSD_HOST_VOSD_HOST_H

#include "ddl_access.h"
#include "dovar_host.h"
#include "xml_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the hooks, installs the capturing send method and forgets what
 * was captured. 0, or -1 when a hook could not be registered. */
int vosd_host_init(void);
/* Loads libdovar by name (the loader's search path) into the process.
 * Returns the handle, or NULL after reporting the loader's error. */
void *vosd_host_load_dovar(void);
/* Forgets the captured text and resets the client record and settings. */
void vosd_host_reset(void);

const char *vosd_host_messages(void);
const char *vosd_host_progress(void);
const char *vosd_host_output(void);
const char *vosd_host_results(void);

/* The current client in the record tavs_client_data (fields may be changed). */
tavs_client_t *vosd_host_client(void);

/* Settings: compressed configuration files, compressed and encrypted ones,
 * this system is a satellite-device controller. */
void vosd_host_set_settings(int compress, int encrypt, int qenu_controller);
/* The other engine's name on cluster platforms (NULL: none). */
void vosd_host_set_peer_re_name(const char *name);
/* The local database revision (db_get_revision / db_set_revision). */
void vosd_host_set_revision(const char *revision);
const char *vosd_host_revision(void);

/* ---- Parsed commands -------------------------------------------------------
 * A command being run: the access API's record first (objects built by the
 * object store under the command schema root, and their schema node), then
 * the client's connection and the text the user typed. The readers of the
 * access API take &vc_cmd (or the record itself). */
typedef struct vosd_command {
  ddl_command_t vc_cmd;
  void *vc_client;
  char vc_text[4096];
} vosd_command_t;
/* A new record (free with vosd_command_free); NULL when text does not fit. */
vosd_command_t *vosd_command_new(void *object, void *object2, ddl_node_t *node, void *client,
                                 const char *text);
void vosd_command_free(vosd_command_t *cmd);

/* A switching fabric is configured (vosd_is_fabric_configured). */
void vosd_host_set_fabric(int configured);
/* The system root of the engine named host: rcp_wait_file copies a file
 * "host:path" to root + path. NULL root forgets the engine. */
void vosd_host_set_engine_root(const char *host, const char *root);
/* Engines the hook "get_re" connects into the records' free slots. */
void vosd_host_set_get_re_names(const char *const *names, int count);

#ifdef __cplusplus
}
#endif

#endif
