// orben, the zero-touch provisioning client: the daemon object every role
// reads and writes, the server tree, the platform hook table and the trace
// pair every diagnostic goes through.
//
// Threads: the main thread ("CONFIG") starts the daemon, reads the
// configuration and takes every signal; the state machine ("SM"), the CGI
// socket ("CGI"), the management socket ("UI") and the activation poller
// ("ACT") post events. `mutex` of the daemon object guards the server tree,
// the current-server fields, the onboarding data and the texts a
// configuration read rewrites (`uri_postfix`, `ca_cert_file`); fields read
// without it are atomics.
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <libxml/tree.h>

#include "logging.h"

// ---- sizes ---------------------------------------------------------------
#define ORBEND_SERIAL_LEN 256
#define ORBEND_TEXT_LEN 1024 // versions, URLs, postfix, CA file
#define ORBEND_ACT_CODE_LEN 33
#define ORBEND_PATH_LEN 256 // platform directories and files

// ---- trace-flag bits -----------------------------------------------------
#define ORBEND_TRACE_CONFIG 0x100   // start-up, configuration, signals, searches
#define ORBEND_TRACE_FUNCTION 0x200 // entry and exit lines
#define ORBEND_TRACE_SM 0x400       // state machine, server rotation
#define ORBEND_TRACE_CGI 0x800      // CGI requests and replies
#define ORBEND_TRACE_SERVER 0x1000  // server exchanges, platform commands, failures

// ---- fixed system paths (resolved under the system root) ------------------
#define ORBEND_TRACE_PATH "/var/log/orbend"
#define ORBEND_PID_PATH "/var/run/orben.pid"
#define ORBEND_DHCPD_PID_PATH "/var/run/qdhcpd.pid"
#define ORBEND_DEFAULT_URI_POSTFIX                                                                 \
  "restconf/data/veltrin-zerotouch-bootstrap-server:devices/device="
#define ORBEND_DEFAULT_CA_CERT_FILE "/etc/orben/orbend-ca.crt"

// ---- state-machine events --------------------------------------------------
enum orbend_event {
  ORBEND_EV_GOT_URL = 0,
  ORBEND_EV_CONNECT = 1,
  ORBEND_EV_ACTIVATE = 2,
  ORBEND_EV_DOWNLOAD_CFG = 3,
  ORBEND_EV_DOWNLOAD_IMAGE = 4,
  ORBEND_EV_INSTALL = 5,
  ORBEND_EV_UPGRADED = 6,
  ORBEND_EV_ACT_CODE = 7,
  ORBEND_EV_AIU_SETUP = 8,
  ORBEND_EV_AIU = 9,
  ORBEND_EV_TERMINATE = 10,
  ORBEND_EV_NONE = 11,
};

// ---- server tree -----------------------------------------------------------
typedef struct orbend_server_entry orbend_server_entry_t;

// A list head: the first entry and the link field of the last one (the head's
// own first field while the list is empty).
typedef struct orbend_server_list {
  orbend_server_entry_t *sl_first;
  orbend_server_entry_t **sl_last;
} orbend_server_list_t;

// Entry kinds.
#define ORBEND_ENTRY_SERVER 0   // an ordinary server
#define ORBEND_ENTRY_REDIRECT 1 // answered with redirect information: children follow it

struct orbend_server_entry {
  char url[ORBEND_TEXT_LEN];
  int32_t kind;
  long port;  // 0: the scheme's default
  char *cert; // trust anchor text, owned; NULL for configured servers
  orbend_server_list_t children;
  orbend_server_entry_t *parent;
  orbend_server_entry_t *next;
};

// ---- onboarding data -------------------------------------------------------
typedef struct orbend_vnf_entry {
  char *name;    // "Local" or a guest system's name
  char *conf_op; // load operation word
  char *config;  // serialised configuration XML
  struct orbend_vnf_entry *next;
} orbend_vnf_entry_t;

typedef struct orbend_server_resp {
  char *unique_id;
  char *image_name;
  char *md5;
  char *sha1;
  char *image_path;
  char *signature;
  orbend_vnf_entry_t *cfg_entries;
  orbend_vnf_entry_t **cfg_last;
  char *pre_script;
  char *post_script;
  char *config_handling;
  double dl_total;
  double dl_now;
  double dl_time;
  int32_t same_size_count;
} orbend_server_resp_t;

// ---- platform hook table ---------------------------------------------------
// Platform data: flags, directories (ending in "/") and files.
typedef struct orbend_platform_data {
  uint8_t is_nrvn;
  uint8_t led_supported;
  uint8_t vistane_supported;
  uint8_t aiu_supported;
  char persistent_dir[ORBEND_PATH_LEN];
  char image_dir[ORBEND_PATH_LEN];
  char run_dir[ORBEND_PATH_LEN];
  char dhcp_server_config[ORBEND_PATH_LEN];
  char webmgmt_config[ORBEND_PATH_LEN];
} orbend_platform_data_t;

// LED states.
enum orbend_led {
  ORBEND_LED_GREEN = 0,
  ORBEND_LED_GREEN_BLINK = 1,
  ORBEND_LED_AMBER = 2,
  ORBEND_LED_AMBER_BLINK = 3,
  ORBEND_LED_AMBER_GREEN = 4,
  ORBEND_LED_CLEAR = 5,
};

// The 18 platform operations in slot order, then the platform data.
typedef struct orbend_platform_hooks {
  void (*get_device_serial_num)(char *buf, size_t size);
  void (*get_device_version)(char *buf, size_t size);
  int (*apply_config)(orbend_vnf_entry_t *entry);
  void (*install_image_cmd)(char *buf, size_t size, const char *image, int rollback);
  void (*reboot_cmd)(char *buf, size_t size);
  // Makes an entry from the node (target and load operation) and the
  // serialised configuration, stores it at **list_tail and advances the tail.
  int (*create_conf_entry)(void *config_node, const char *config, orbend_vnf_entry_t ***list_tail);
  int (*commit)(orbend_vnf_entry_t *entry);
  void (*config_cleanup)(void);
  int (*setup_user_access)(int mode);
  int (*setup_passwdless_login)(const char *guest);
  int (*phase_notify)(int phase);
  int (*post_bootstrap_check)(int phase);
  void (*set_led)(int state);
  int (*check_system_health)(const char *expected, const char *device, int version_only);
  int (*skip)(const char *root_password);
  int (*setup_op_userscript)(int install);
  int (*execute_userscript)(const char *path, int kind);
  int (*led_cleanup)(void);
  orbend_platform_data_t *p_data;
} orbend_platform_hooks_t;
#define ORBEND_HOOK_SLOTS 18
static_assert(offsetof(orbend_platform_hooks_t, p_data) == ORBEND_HOOK_SLOTS * sizeof(void *),
              "18 slots, then the platform data");

// ---- the daemon object -----------------------------------------------------
typedef struct orbend {
  char serial_num[ORBEND_SERIAL_LEN];
  char image_version[ORBEND_TEXT_LEN];
  char new_image_version[ORBEND_TEXT_LEN];
  orbend_server_list_t server_list;   // guarded by mutex
  char uri_postfix[ORBEND_TEXT_LEN];  // guarded by mutex
  char ca_cert_file[ORBEND_TEXT_LEN]; // guarded by mutex
  orbend_platform_hooks_t hooks;
  std::atomic<uint8_t> rfc_compliant;
  std::atomic<uint8_t> curr_server_gone;
  pthread_mutex_t mutex;
  orbend_server_resp_t onboarding; // guarded by mutex
  char act_code[ORBEND_ACT_CODE_LEN];
  char curr_url[ORBEND_TEXT_LEN];        // guarded by mutex
  char curr_parent_url[ORBEND_TEXT_LEN]; // guarded by mutex
  long curr_port;                        // guarded by mutex
  char *curr_cert;                       // guarded by mutex
  char *ca_temp_file;
  std::atomic<pthread_t> sm_tid, cgi_tid, ui_tid, act_tid;
  std::atomic<uint8_t> aiu_enabled;
} orbend_t;

// ---- frame -------------------------------------------------------------------
extern daemon_trace_ctx_t orbend_trace_ctx;

// The daemon object, created (with its platform set-up) on the first call.
orbend_t *orbend_init(void);
uint8_t orbend_is_terminating(void);
void orbend_set_terminating(uint8_t on);
// "SM", "CGI", "UI", "ACT", or "CONFIG" for every other thread.
const char *orbend_thread_tag(void);

// The trace pair: the event "ORBEND_TRACE" (priority 5) and the trace-file
// line under flag. fmt begins "%s: " and its first argument is the function.
void orbend_trace(unsigned flag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The event half alone ("ORBEND_TRACE" with the formatted text).
void orbend_trace_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A trace-file line only, for texts that must not leave the host's own
// files (answer bodies, scripts, configuration text). Same form as above.
void orbend_trace_file(unsigned flag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Copies at most size-1 bytes of src into dst and terminates it (size > 0).
void orbend_copy_text(char *dst, std::string_view src, size_t size);

// Entry ("-->") and exit ("<--") lines.
void orbend_trace_fn(const char *func, int line, const char *dir);
#define ORBEND_ENTER() orbend_trace_fn(__func__, __LINE__, "-->")
#define ORBEND_EXIT() orbend_trace_fn(__func__, __LINE__, "<--")

// A failed internal assertion: logged with the source and the expression,
// then the process aborts.
[[noreturn]] void orbend_assert_failed(const char *source, const char *expr);
#define ORBEND_ASSERT(source, expr) ((expr) ? (void)0 : orbend_assert_failed(source, #expr))

// The program (main.cpp calls it).
extern "C" int orbend_main(int argc, char **argv);
// The signal loop; returns only by exit.
void orbend_main_loop(void);

// ---- configuration reading ---------------------------------------------------
void orbend_config_read(int check);
// Registers the trace-options reader with the daemon's flag names.
void orbend_trace_options_register(void);

// ---- server list -----------------------------------------------------------------
void orbend_list_init(orbend_server_list_t *list);
void orbend_list_append(orbend_server_list_t *list, orbend_server_entry_t *e);
orbend_server_entry_t *orbend_allocate_server_entry(const char *url, size_t len, int kind,
                                                    orbend_server_entry_t *parent);
void orbend_free_server_entry(orbend_server_entry_t *e);
void orbend_delete_server_list(orbend_server_list_t *list);
int is_orbend_entry_equal_to_url(const orbend_server_entry_t *e, const char *url, long port,
                                 const char *parent_url);
int orbend_find_server_entry_in_list(orbend_server_list_t *list, const char *url, long port,
                                     const char *parent_url, orbend_server_entry_t **found);
int orbend_find_server_entry_with_name(const char *url, long port, const char *parent_url,
                                       orbend_server_entry_t **found);
void orbend_copy_to_current_entry(orbend_server_entry_t *e);
// Clears the current server (URLs, port, trust anchor). Caller holds mutex.
void orbend_clear_current(orbend_t *o);
int orbend_get_next_server(void);
int orbend_get_first_server_url(char *url, char *parent_url, long *port, size_t size);
// Copies the URI postfix (the default when none is configured) into buf.
const char *orbend_get_uri_postfix(char *buf, size_t size);
// Copies the certificate-authority file name into buf.
const char *orbend_get_ca_cert_file(char *buf, size_t size);

// ---- platform ------------------------------------------------------------------
void orbend_platform_data_alloc(void);
orbend_platform_data_t *orbend_get_platform_data(void);
// Makes the persistent directory (0700) when missing and checks that only
// the daemon's user can write it. 0, or -1 with a message in err.
int orbend_check_persistent_dir(char *err, size_t errlen);
// The software version from the command-line program's "show version" (the
// second word of its last "Tavix:" line) into buf, traced under fn. Fatal
// when the program cannot be run at all.
void orbend_platform_cli_version(const char *fn, char *buf, size_t size);
// The install command of slot 3 into buf: "/usr/sbin/cli -c \"request
// <scope> software rollback\"", or "... software add <image_dir><image>"
// followed by " <options>" when options is not NULL.
void orbend_platform_install_cmd(char *buf, size_t size, const char *scope, const char *image,
                                 int rollback, const char *options);
// 1 when the two version texts are equal, else 0; traced "Version *Match*"
// or "Version *Mismatch*" under fn.
int orbend_platform_versions_match(const char *fn, const char *expected, const char *device);
// Runs a user script (kind 1 a shell script, kind 0 an op script whose
// output is checked for "error"), traced under fn: 0 success, other failure,
// -1 when the op script cannot be run.
int orbend_platform_execute_userscript(const char *fn, const char *path, int kind);
// SARVO: starts the provisioning name server as a recorded child; 1
// started, 0 when it could not be started (the exec error is traced).
int orbend_run_named(void);
// SARVO: 1 when the line card fpc reports "Online", else 0.
int orbend_platform_SARVO_fpc_status(int fpc);

// ---- provisioning server client ---------------------------------------------
// Results of orbend_contact_orbsrv (and, 200 to 500, of the image download).
#define ORBEND_RESULT_ONBOARDING 200
#define ORBEND_RESULT_ACTIVATE 401
#define ORBEND_RESULT_NOT_FOUND 404
#define ORBEND_RESULT_SERVER_ERROR 500
#define ORBEND_RESULT_REDIRECT 1000
#define ORBEND_RESULT_UNUSABLE 2000
#define ORBEND_RESULT_TERMINATING 3000
#define ORBEND_RESULT_NO_TRANSFER (-1)

// Credentials: serial number (255) + ":" + activation code (33), terminated.
#define ORBEND_CRED_LEN 290
// A receive buffer refuses to grow past this many bytes: no answer the
// daemon reads is near it, and the 32-bit length must never wrap.
#define ORBEND_RESP_BUF_MAX (64u << 20)

// A receive buffer: always NUL-terminated, rb_len counts the terminator.
typedef struct orbend_resp_buf {
  char *rb_data;
  uint32_t rb_len;
} orbend_resp_buf_t;

// Makes a fresh buffer (one zero byte, length 1); 0, or -1 without memory.
int orbend_resp_buf_init(orbend_resp_buf_t *buf);
void orbend_resp_buf_free(orbend_resp_buf_t *buf);

// The write callback of every transfer collecting into memory: appends
// size*nmemb bytes to the orbend_resp_buf_t sink. The bytes taken, or 0 when
// the buffer cannot grow (which ends the transfer with a write error).
size_t orbend_curl_write_cb(void *data, size_t size, size_t nmemb, void *sink);

typedef size_t (*orbend_write_fn)(void *data, size_t size, size_t nmemb, void *sink);
// A transfer handle for url with basic-auth credentials ("user:password"),
// the write callback for headers and body and their sinks, TLS set up from
// the current server's trust anchor or the configured CA file. Also installs
// the stall and terminate watch (see orbend_xfer_watch_t) unless the caller
// replaces the progress callback. NULL when no handle can be made or the
// trust-anchor file cannot be written. The caller performs the transfer,
// cleans the handle up and calls orbend_remove_ca_temp_file.
CURL *orbend_setup_curl_options(const char *cred, orbend_write_fn write_cb, void *header_sink,
                                void *body_sink, const char *url);
// Removes the trust-anchor file of the last set-up and forgets its name.
void orbend_remove_ca_temp_file(void);

// Stall rule of every transfer: progress samples at least half a second
// (scaled by the time seam) apart; a sample that brings no new bytes counts
// once for each half second it covers, so a stall ends after a minute of
// silence whatever the library's call cadence; past 118 counts the transfer
// is aborted. The daemon stopping aborts at once.
typedef struct orbend_xfer_watch {
  double xw_time;  // transfer time of the last accepted sample
  double xw_now;   // bytes moved at the last accepted sample
  int32_t xw_same; // samples in a row without new bytes
} orbend_xfer_watch_t;
// Applies one sample: -1 not a sample (too early), 0 continue, 1 abort.
// Updates time, bytes and count of an accepted sample.
int orbend_xfer_sample(double t, double now, double *last_time, double *last_now,
                       int32_t *same_count);
// Seconds between samples under the time seam.
double orbend_sample_spacing(void);

// Sends the bootstrap request to url and stores the answer (result codes
// ORBEND_RESULT_*).
int orbend_contact_orbsrv(const char *url);
// Parses an answer body already received from url: the steps after the
// transfer (200, 1000 or 2000).
int orbend_parse_XML_buffer(const char *data, size_t len, const char *url);
// Releases every text and configuration entry of the record and zero-fills
// it, leaving an empty entry list. NULL is ignored.
void orbend_cleanup_server_resp_obj(orbend_server_resp_t *resp);
int orbend_has_redirect_info(xmlNode *node);
void orbend_get_meta_data(xmlNode *node, xmlDoc *doc);
xmlNode *orbend_find_configuration_node(xmlNode *node);
int orbend_extract_config(xmlNode *cfg, xmlDoc *doc, xmlNode *subtree);
// The version an image name carries ("tavix-arm-32-18.2R3.9-signed.tgz" ->
// "18.2R3.9"), into out (size bytes).
void orbend_image_version_from_name(const char *name, char *out, size_t size);
// The bootstrap request URL: url "/" postfix serial.
void orbend_bootstrap_url(const char *url, char *out, size_t size);

// ---- notifications ---------------------------------------------------------------
#define ORBEND_MSG_TRACE 0x1 // trace the code and the message
#define ORBEND_MSG_SEND 0x2  // POST it to the current server
// Sends one notification; 0 when the server answered 2xx, else -1.
int orbend_send_status_msg(int code, const char *type, const char *msg, uint32_t flags);
// The host-keys element into buf; its length.
size_t orbend_get_ssh_keys(char *buf, size_t size);
// The notification body into buf; its length.
size_t orbend_build_notification(const char *type, const char *msg, char *buf, size_t size);

// ---- image download --------------------------------------------------------------
int orbend_download_image(void);
int orbend_update_xferinfo(void *handle, curl_off_t total, curl_off_t now, curl_off_t ul_total,
                           curl_off_t ul_now);
// The image path (image directory + image name), resolved under the root.
void orbend_get_image_path(char *buf, size_t size);
int orbend_verify_sha1_image(const char *expected);
int orbend_verify_md5_image(const char *expected);
int orbend_is_safe_for_command(const char *text);

// ---- state file --------------------------------------------------------------------
#define ORBEND_STATE_FILE "orbend.state"
#define ORBEND_SM_STATE_UPGRADING 8

// What the state-file reader returns. In memory only, with a real pointer:
// 4144 bytes on a 32-bit build, natural pointer width here.
typedef struct orbend_pers_state {
  int sm_state;
  long port;
  char *cert;
  char orbsrv_url[ORBEND_TEXT_LEN];
  char orbsrv_parent_url[ORBEND_TEXT_LEN];
  char image_version[ORBEND_TEXT_LEN];
  char new_image_version[ORBEND_TEXT_LEN];
  char act_code[36];
} orbend_pers_state_t;

// Writes the state document to path (a real path: callers resolve it); the XML
// writer's last result (>= 0), or a negative value when a step or the save
// failed.
int orbend_update_state_file(const char *path, int state, const char *new_version);
// Reads the document; a new record (free cert and the record), or NULL.
orbend_pers_state_t *orbend_read_orbend_state(const char *path);
// The same, from a buffer (the fuzz target's entry).
orbend_pers_state_t *orbend_read_orbend_state_buffer(const char *data, size_t len);
// Removes the file when path is not empty; a missing file is no error.
void orbend_remove_file(const char *path);
// The state file's path (persistent directory + "orbend.state", resolved under the root).
void orbend_state_file_path(char *buf, size_t size);

// ---- configuration and script application ------------------------------------------
// Runs argv[0] (a system path, resolved under the root) with argv, without a
// shell. Its standard output goes to stdout_fd when that is >= 0, else it is
// read line by line (at most 255 characters a line) into on_line until
// on_line returns false. The exit status (128 + signal for a killed
// program), or -1 when it cannot be started (127 when exec failed).
int orbend_run_program(const std::vector<std::string> &argv,
                       const std::function<bool(const std::string &)> &on_line, int stdout_fd = -1);
// Removes every blank and space character of text in place; 0.
int orbend_strip_all_spaces_in_script_XMLtag(char *text);
// The load operation of a configuration node into out (10 bytes): its
// "config-load-operation" attribute, else the answer's configuration
// handling, else "merge"; blanks removed, at most 9 characters, empty when
// the word fails the command-safety check.
#define ORBEND_CONF_OP_LEN 10
void orbend_get_config_op(xmlNode *node, char *out);
// A new entry with copies of the three texts, or NULL when name or
// operation is missing or empty.
orbend_vnf_entry_t *orbend_create_vnf_conf_entry(const char *config, const char *name,
                                                 const char *conf_op);
// Applies the entries in order through slot 2 (the first failure stops the
// walk), then calls slot 11 with 1. 1 when all applied and slot 11 agreed.
int orbend_apply_config_entries(void);
// The device route: the entry's configuration through slot 6. Non-zero on success.
int orbend_apply_config_to_local_os(orbend_vnf_entry_t *entry);
int orbend_apply_config_precheck(orbend_vnf_entry_t *entry);
// The guest route: a load through the command-line program. 1, or 0.
int orbend_apply_config_to_vm(orbend_vnf_entry_t *entry);
// The management daemon's unattended commit of an XML file: 1 on
// "commit-success", else 0.
int orbend_config_commit_internal(const char *path);
// Decodes the Base64 text into the file at path (a system path, resolved
// under the root; made afresh, mode 0500 once decoded). 0 on success or when
// text is NULL; -1 when the temporary file cannot be made or the decoder
// fails (no target is left then).
int orbend_server_resp_script_decode(const char *text, const char *path);
// Run the decoded script through slot 16 and notify the server; true when
// there was none or it returned 0.
bool orbend_execute_pre_script(void);
bool orbend_execute_post_script(void);

// ---- auto-image-upgrade signalling and small utilities ------------------------
#define ORBEND_AIU_CONTROL_PATH "/var/run/orbend_aiu_control"
// The datagram's payload, sent without its terminating NUL.
#define ORBEND_AIU_PAYLOAD                                                                         \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>    <orben-state>AIU</orben-state>"
// Sends the payload to the auto-image-upgrade service's socket (under the
// root) through a fresh unbound datagram socket. 1 when the whole payload
// went out; 0 when the platform lacks auto image upgrade (nothing sent) or
// the send failed or fell short (traced).
int orbend_restart_aiu(void);
// Commits "/etc/orben/orbend_aiu_cleanup_cfg.xml" through the management
// daemon's unattended commit; a failure only leaves out the success trace.
void orbend_aiu_config_cleanup(void);
// Whether auto image upgrade is configured (the configuration reader's byte).
int orbend_is_aiu_enabled(void);
// The process id in the first line of the pid file at path (a system path,
// resolved under the root) when that process exists; -1 when the file is
// missing or empty, holds no number greater than 0, or the process is gone.
int orbend_read_pid_file(const char *path);
// Runs "/etc/orben/orbend_setup.sh" under "/bin/sh" with "mount" and the
// persistent directory; its result is not looked at.
void orbend_setup_mount(void);
// Ends text at its first newline (no newline: unchanged). NULL is ignored.
void orbend_cut_newline(char *text);

// ---- provisioning state machine ------------------------------------------------
// One thread ("SM") takes events from a FIFO queue one at a time, looks the
// action up in a constant table of 14 states by 11 events and posts the
// event the action returns. Every other thread only posts events, reads the
// current state (an atomic word) and reads the status message and the state
// report under the daemon object's mutex.
enum orbend_state {
  ORBEND_ST_INIT = 0,
  ORBEND_ST_WAIT_URL = 1,
  ORBEND_ST_AIU = 2,
  ORBEND_ST_CONNECTING = 3,
  ORBEND_ST_ACT_REQUIRED = 4,
  ORBEND_ST_ACTIVATED = 5,
  ORBEND_ST_DOWNLOADING = 6,
  ORBEND_ST_DOWNLOADED = 7,
  ORBEND_ST_UPGRADING = 8,
  ORBEND_ST_UPGRADE_DONE = 9,
  ORBEND_ST_UPGRADE_FAILED = 10,
  ORBEND_ST_COMPLETE = 11,
  ORBEND_ST_SKIPPED = 12,
  ORBEND_ST_TERMINATING = 13,
};
#define ORBEND_SM_STATES 14
#define ORBEND_SM_EVENTS 11 // events 0..10; ORBEND_EV_NONE is never queued
// Largest event datum (an activation code with its terminator).
#define ORBEND_EV_DATUM_MAX 33
// Rows of each status-message table; a key is a row number.
#define ORBEND_SM_MSG_COUNT 32
// Longest status message kept (characters).
#define ORBEND_SM_MSG_CHARS 511
// The buffer a state report is appended to.
#define ORBEND_STATE_INFO_LEN 1024

// An action: runs on the SM thread, returns the next event (ORBEND_EV_NONE
// for none).
typedef int (*orbend_sm_action_t)(void);
// The action table: [state][event], NULL where the event is unexpected.
extern const orbend_sm_action_t orbend_sm_action_table[ORBEND_SM_STATES][ORBEND_SM_EVENTS];

// Initialises the queue and restores the state (once per process), starts
// the SM thread and runs the user-script set-up hook (slot 15) with 1.
// 1 on success; 0 when the thread cannot be made or the hook returns 0.
int orbend_sm_module_init(void);
// The state restore alone (orbend_sm_module_init runs it); idempotent.
void orbend_sm_var_init(void);
// Queues event with a copy of datum (size 1..33 bytes; datum NULL: no
// datum). A datum of another size drops the event (traced). Any thread.
// When the current server was dropped from the configuration (and the
// event is not ORBEND_EV_TERMINATE) the state returns to ORBEND_ST_INIT
// with the first configured server current; with none configured the event
// is dropped and message 24 shown.
void orbend_sm_post_event(int event, const void *datum, size_t size);
// The SM thread's body; ends only through the terminate action.
void *orbend_sm_thread(void *arg);
// After the SM thread has ended: removes the downloaded image, LED 5, slot
// 11 with 0 and slot 15 with 0.
void orbend_sm_module_cleanup(void);

// The current state (any thread; no lock).
int orbend_sm_get_state(void);
// Sets the current state (the SM thread; tests).
void orbend_sm_set_state(int state);
// The display name of the current state (state 6 under the mutex); a
// static text.
const char *orbend_sm_state_name(void);
// The display name of state, computed as for the current state.
const char *orbend_sm_state_name_of(int state);
// Appends the state report ("key=value\n" lines) to buf, a zeroed buffer of
// size bytes (a line that does not fit is cut); returns buf.
char *orbend_sm_state_info(char *buf, size_t size = ORBEND_STATE_INFO_LEN);
// 1 and state 12 when the state is 0, 3 or 4; else 0, state unchanged.
int orbend_is_vistane_skippable(void);
// Appends "vistaneSupport=true|false\n" to buf (size bytes); strlen(buf).
int orbend_vistane_support_info(char *buf, size_t size = ORBEND_STATE_INFO_LEN);
// Appends "key=value\n" (value NULL: empty) to the NUL-terminated text in
// buf of size bytes, cut at the buffer's end; a line is at most 1023
// characters.
void orbend_kv_append(const char *key, const char *value, char *buf,
                      size_t size = ORBEND_STATE_INFO_LEN);

// Sets the status message to a copy of msg (at most 511 characters) unless
// one is already set: the first setter after a clear wins. Takes the mutex.
void orbend_sm_set_status_msg(const char *msg);
// Clears the status message. Takes the mutex.
void orbend_sm_clear_status_msg(void);
// Copies the status message into buf (size bytes); 1 when one is set, else
// 0 with buf empty. Takes the mutex.
int orbend_sm_get_status_msg(char *buf, size_t size);
// Sets row key of the status-message table (the operator edition's table
// when the platform data marks one) as the status message.
void orbend_sm_show_msg(int key);
// The text of row key of the table in use (chosen once, from the platform
// data's operator-edition flag); "" for a key outside 0..31.
const char *orbend_sm_msg_text(int key);
// The text of row key of the generic (0) or operator-edition (1) table.
const char *orbend_sm_msg_text_of(int operator_edition, int key);
// The fixed name of state; NULL for state 6 (its name follows the status
// message), "In unknown state" for a value outside 0..13.
const char *orbend_sm_fixed_state_name(int state);

// Starts the activation poller ("ACT") when the state is 4 and none runs.
void orbend_update_activation_thread(void);
// Whether the poller runs.
int orbend_activation_thread_running(void);
// Tests only, with the SM thread ended: empties the queue, clears the status
// message and lets the next orbend_sm_module_init restore the state again.
void orbend_sm_reset_for_test(void);

// ---- state-machine actions ---------------------------------------------------------
// Each runs on the SM thread and returns the next event. A retry sets state
// 3, sleeps 10 s (time seam), posts ORBEND_EV_CONNECT and returns
// ORBEND_EV_NONE.
int orbend_act_got_url(void);
int orbend_act_got_aiu(void);
int orbend_act_got_sigterm(void);
int orbend_act_wait_svr_url(void);
int orbend_act_aiu_start_orb_sm(void);
int orbend_act_init_orbsrv_session(void);
int orbend_act_aiu_setup(void);
int orbend_act_activate_device(void);
int orbend_act_got_act_code(void);
int orbend_act_download_cfg(void);
int orbend_act_download_image(void);
int orbend_act_init_upgrade(void);
int orbend_act_upgrade_complete(void);
int orbend_act_upgraded_sansreboot(void);
int orbend_act_upgrade_failed(void);
// After a 200 answer: state 5, then the configuration-first or image-first
// step; the next event.
int orbend_parse_update_orbsrv_response(orbend_t *o);
// 1 when the answer names an image whose version differs from the device's.
int orbend_is_image_upgrade_required(orbend_t *o);
// The current server is the first configured one (same URL and port, no
// parent).
bool orbend_is_current_first_server(orbend_t *o);

// ---- platform family hook sets -------------------------------------------------
void orbend_platform_tavix_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *hooks);
void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *hooks);

// ---- CGI socket ------------------------------------------------------------------
// Every record on the socket starts with this header; the text follows
// (cm_len - 4 bytes; unterminated in requests, terminated in replies).
// Little-endian host order, as the pages' programs write it.
typedef struct orbend_cgi_msg {
  uint8_t cm_op;   // operation (ORBEND_CGI_OP_*)
  uint8_t cm_zero; // 0
  uint16_t cm_len; // total length, this header included
} orbend_cgi_msg_t;
static_assert(sizeof(orbend_cgi_msg_t) == 4);
static_assert(offsetof(orbend_cgi_msg_t, cm_zero) == 1);
static_assert(offsetof(orbend_cgi_msg_t, cm_len) == 2);
// Operations.
#define ORBEND_CGI_OP_ACT_CODE 1        // the text is an activation code; no reply
#define ORBEND_CGI_OP_STATE 2           // state query; also the skip reply's operation
#define ORBEND_CGI_OP_NOT_IMPLEMENTED 3 // an 8-byte reply
#define ORBEND_CGI_OP_SKIP 4            // skip to the web interface; the text is a password
#define ORBEND_CGI_OP_PLATFORM 5        // platform information
// Text area of the 1028-byte replies of operations 2, 4 and 5.
#define ORBEND_CGI_TEXT_LEN 1024
// Listens on <run_dir>orben_cgi_comm and starts the "CGI" thread; 1, or 0.
int orbend_cgi_sock_module_init(void);
// Removes the user access (slot 8 with 0), closes the socket and removes its
// file; a failing hook ends the process (255).
void orbend_cgi_sock_module_cleanup(void);
// The replies of operations 4 ("skipStatus" = status) and 5
// ("vistaneSupport"), written to fd.
void orbend_send_skip_status(int fd, const char *status);
void orbend_send_platform_info(int fd);

// ---- management socket -------------------------------------------------------------
// Installs the XML methods, starts the "orben" management socket and the
// "UI" thread; 1, or 0.
int orbend_ui_mgmt_init(void);
// Stops the "UI" thread's loop and waits for the thread (its peers stay
// open); for a process that must not exit while the thread runs.
void orbend_ui_mgmt_cleanup(void);

// ---- LED state blob ------------------------------------------------------------------
// Operations of orbend_gencfg_set_led_blob.
#define ORBEND_GENCFG_ADD 1
#define ORBEND_GENCFG_CHANGE 2
#define ORBEND_GENCFG_DELETE 3
// Opens the routing socket and adds the blob with state "Clear", once per
// process (later calls do nothing). No socket: an event and exit status 1.
void orbend_gencfg_init(void);
// Encodes state and sends the request of op (other values send nothing). 1
// on success or when nothing was sent, 0 when the library reported an error.
int orbend_gencfg_set_led_blob(int state, int op);
// The LED hook of families with LEDs: the change request.
int orbend_gencfg_change_led_state(int state);
// The blob with state "Clear", deleted; its result.
int orbend_gencfg_delete_led_blob(void);
// The routing-socket library's error report: logged by level; level 4 ends
// the process with status 1.
void orbend_rtsock_error(void *arg1, void *arg2, int level, const char *text);

#endif
