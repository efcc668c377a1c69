// orben, the zero-touch provisioning client: the daemon object every role
// reads and writes (with the server tree, the onboarding data and the
// platform hook table it holds) and the trace pair every diagnostic goes
// through. The roles have headers of their own: orbend_sm.h (the state
// machine), orbend_client.h (the bootstrap-server client), orbend_platform.h
// (the platform hooks), orbend_cgi.h (the CGI socket), orbend_mgmt_socket.h
// (the management socket), orbend_server_list.h, orbend_state_file.h and
// orbend_apply.h.
//
// Threads: the main thread ("CONFIG") starts the daemon, reads the
// configuration and takes every signal; the state machine ("SM"), the CGI
// socket ("CGI"), the management socket ("UI") and the activation poller
// ("ACT") post events. `mutex` of the daemon object guards the server tree,
// the current-server fields, the onboarding data and the texts a
// configuration read rewrites (`uri_postfix`, `ca_cert_file`): the fields
// marked TAVIX_GUARDED_BY below, checked by clang's thread-safety analysis.
// Fields read without it are atomics or are written only before the threads
// start.
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string_view>

#include "logging.h"
#include <tavix/base/annotated_mutex.h>
#include <tavix/base/thread_annotations.h>

namespace tavix::orben {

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
  orbend_server_list_t server_list TAVIX_GUARDED_BY(mutex);
  char uri_postfix[ORBEND_TEXT_LEN] TAVIX_GUARDED_BY(mutex);
  char ca_cert_file[ORBEND_TEXT_LEN] TAVIX_GUARDED_BY(mutex);
  orbend_platform_hooks_t hooks;
  std::atomic<uint8_t> rfc_compliant;
  std::atomic<uint8_t> curr_server_gone;
  tavix::base::Mutex mutex;
  orbend_server_resp_t onboarding TAVIX_GUARDED_BY(mutex);
  char act_code[ORBEND_ACT_CODE_LEN];
  char curr_url[ORBEND_TEXT_LEN] TAVIX_GUARDED_BY(mutex);
  char curr_parent_url[ORBEND_TEXT_LEN] TAVIX_GUARDED_BY(mutex);
  long curr_port TAVIX_GUARDED_BY(mutex);
  char *curr_cert TAVIX_GUARDED_BY(mutex);
  char *ca_temp_file;
  std::atomic<pthread_t> sm_tid, cgi_tid, ui_tid, act_tid;
  std::atomic<uint8_t> aiu_enabled;
} orbend_t;

// ---- frame -------------------------------------------------------------------
extern daemon_trace_ctx_t orbend_trace_ctx;

// The daemon object, created (with its platform set-up) on the first call.
// The creation takes no lock: main makes the first call before it starts any
// thread, so every later caller finds the object made and only reads the
// pointer.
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

// The signal loop; returns only by exit.
void orbend_main_loop(void);

// ---- configuration reading ---------------------------------------------------
void orbend_config_read(int check);
// Registers the trace-options reader with the daemon's flag names.
void orbend_trace_options_register(void);

} // namespace tavix::orben

// The program (main.cpp calls it); C linkage, outside the namespace.
extern "C" int orbend_main(int argc, char **argv);

#endif
