/*
 * portiqd: the HTTP gatekeeper daemon. It keeps the embedded web server
 * "/usr/sbin/httpd" configured, running and confined to its jail.
 *
 * The process is single-threaded: every function here runs in the event loop
 * thread, except sigterm_handler, which runs in signal context and reads only
 * the web-server pid. The whole daemon reads one process-wide record,
 * portiqd_state; its settings block is the single source of what the
 * httpd.conf writer and the supervision use.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_PORTIQD_H
#define TAVIX_DAEMONS_GATEKEEPER_PORTIQD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#include "eventlib.h"
#include "logging.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Widths of the text members of the settings block (with the terminator). */
#define PQ_PATH_LEN 1024
#define PQ_NAME_LEN 256
#define PQ_MSG_LEN 2048
#define PQ_DIGEST_LEN 33 /* 32 lower-case hex digits of an MD5 digest */

/* The settings every role of the daemon reads, produced by portiqd_config_read.
 * Text members are NUL-terminated; the block is copied whole before a re-read
 * so the new one can be compared with the old. */
typedef struct portiqd_settings {
  uint16_t ps_http_port;                 /* 0: no HTTP listener */
  uint16_t ps_https_port;                /* 0: no HTTPS listener */
  uint32_t ps_idle_timeout;              /* minutes; 0 becomes 30 */
  uint32_t ps_request_timeout;           /* seconds, always 120 */
  uint32_t ps_no_appweb;                 /* 1: never run the web server */
  char ps_jail_dir[PQ_PATH_LEN];         /* jail of the web server */
  char ps_host_name[PQ_NAME_LEN];        /* host name served */
  char ps_time_zone[PQ_PATH_LEN];        /* "UTC" when not configured */
  char ps_cert_file[PQ_PATH_LEN];        /* HTTPS certificate, empty: none */
  char ps_cert_digest[PQ_DIGEST_LEN];    /* MD5 of the certificate file */
  char ps_keypair_file[PQ_PATH_LEN];     /* HTTPS key pair, empty: none */
  char ps_keypair_digest[PQ_DIGEST_LEN]; /* MD5 of the key-pair file */
  char ps_http_interfaces[PQ_PATH_LEN];  /* "a|b|", empty for all */
  char ps_https_interfaces[PQ_PATH_LEN]; /* same form */
  char ps_http_address[PQ_PATH_LEN];     /* first inet address of the first HTTP interface */
  char ps_https_address[PQ_PATH_LEN];    /* same for HTTPS */
  char ps_cp_interfaces[PQ_PATH_LEN];    /* captive-portal interfaces, "all|" for all */
  char ps_hdr_logo[PQ_PATH_LEN];         /* captive-portal custom options from here ... */
  char ps_hdr_bgcolor[PQ_NAME_LEN];
  char ps_hdr_txtcolor[PQ_NAME_LEN];
  char ps_hdr_msg[PQ_MSG_LEN];
  char ps_bnr_msg[PQ_MSG_LEN];
  char ps_frm_hdr_msg[PQ_NAME_LEN];
  char ps_frm_hdr_bgcolor[PQ_NAME_LEN];
  char ps_frm_hdr_txtcolor[PQ_NAME_LEN];
  char ps_frm_submit_lbl[PQ_NAME_LEN];
  char ps_frm_reset_lbl[PQ_NAME_LEN];
  char ps_ftr_msg[PQ_MSG_LEN];
  char ps_ftr_bgcolor[PQ_NAME_LEN];
  char ps_ftr_txtcolor[PQ_NAME_LEN];
  char ps_post_auth_url[PQ_NAME_LEN]; /* ... to here */
  uint32_t ps_secure_auth;            /* 0 or 1 */
  uint32_t ps_services_rt;            /* table id of "__veltrin_services__", 0: none */
  uint32_t ps_debug_level;            /* web-server log level, default 2 */
  uint32_t ps_keepalive_timeout;      /* minutes, default 2 */
  uint32_t ps_max_threads;            /* default 10 */
  uint32_t ps_session_limit;          /* 0: none */
  char ps_mgmt_url[PQ_PATH_LEN];      /* management URL, empty: none */
  uint32_t ps_module_mode;            /* module-mode toggle */
  uint32_t ps_provisioning;           /* 1 while [system orben] lists a server */
} portiqd_settings_t;

/* The process-wide record of the daemon. */
typedef struct portiqd_state {
  int32_t pst_httpd_pid;        /* running web server, 0 when none is known */
  uint32_t pst_settings_read;   /* 1 once a configuration read completed */
  daemon_trace_ctx_t pst_trace; /* "/var/log/portiqd" */
  portiqd_settings_t pst_settings;
  uint8_t pst_web_mgmt;           /* [system services web-management] present */
  uint8_t pst_https;              /* [... https] present and usable */
  int32_t pst_last_httpd_pid;     /* last web server started */
  struct sockaddr_un pst_gk_addr; /* gatekeeper listener address */
  int pst_gk_listen_id;           /* gatekeeper listener id */
  evContext pst_ev;               /* the event context, created once */
} portiqd_state_t;

extern portiqd_state_t portiqd_state;

/* Levels of the daemon's trace lines. A line is written when its level is at
 * most the trace level (-d, default 5), so lower levels are the ones kept
 * when tracing is turned down. */
typedef enum portiqd_trace_level {
  PQ_TRACE_ALWAYS = 0,    /* written at every trace level */
  PQ_TRACE_BROKER = 1,    /* gatekeeper socket: listener set up, a request came in */
  PQ_TRACE_REQUEST = 2,   /* what a request or relay asked and what it was answered */
  PQ_TRACE_LIFECYCLE = 4, /* start-up, configuration commits, web-server restarts */
  PQ_TRACE_DEFAULT = 5    /* every other line (the level the daemon does not fix) */
} portiqd_trace_level_t;

/* Trace through the daemon's trace file at a portiqd_trace_level_t: every
 * line begins with the function's name, which the caller passes as the first
 * argument. */
#define PQ_TRACE(level, ...) daemon_trace(&portiqd_state.pst_trace, (level), 0, __VA_ARGS__)

/* Fixed paths of the daemon (system paths, resolved under the system root). */
#define PQ_TRACE_PATH "/var/log/portiqd"
#define PQ_PIDFILE_PATH "/var/run/portiqd.pid"
#define PQ_HTTPD_PROGRAM "/usr/sbin/httpd"
#define PQ_JAIL_DEFAULT "/jail"
#define PQ_JAIL_PROVISIONING "/var/tmp/orben/jail"
#define PQ_CONF_NORMAL "/jail/var/etc/httpd.conf"
#define PQ_CONF_PROVISIONING "/var/tmp/orben/jail/var/etc/httpd.conf"

/* ---- start-up and signals (startup.cpp, signals.cpp) ---- */

/* The daemon's main: options, one-shot modes, pid lock, first read, loop. */
int portiqd_main(int argc, char **argv);
/* First configuration read and every SIGHUP. Exits 1 when httpd.conf cannot
 * be written. */
void commit_config(void);
void sighup_handler(int sig);
void sigchild_handler(int sig);
void sigterm_handler(int sig);
/* The 3-second timer armed when the web server died. */
void restart_appweb(evContext ctx, void *uap, struct timespec due, struct timespec inter);
/* Opens the descriptor sigterm_handler writes its trace line to (the trace
 * file, appended); -1 leaves the handler silent. */
void portiqd_sigterm_trace_open(void);

/* ---- configuration reading (config_read.cpp) ---- */

/* Reads the settings. check is 1 for -C. *sock_flag and *restart_flag (both
 * optional) are only ever set to 1. Returns 0, 1 when the configuration
 * cannot be opened (nothing changes), 2 when a present object lacks a
 * required value (the settings are still complete). */
int portiqd_config_read(int check, int *sock_flag, int *restart_flag);

/* What the configuration holds, as the database half of the read delivers it.
 * Members of values hold the values read (empty or 0 when absent); the other
 * members carry what the rules of the read turn into settings. */
typedef enum portiqd_cert_choice {
  PQ_CERT_NONE = 0,  /* no certificate statement */
  PQ_CERT_LOCAL,     /* local-certificate */
  PQ_CERT_PKI,       /* pki-local-certificate NAME */
  PQ_CERT_SYSTEM,    /* system-generated-certificate set */
  PQ_CERT_SYSTEM_OFF /* system-generated-certificate present but off */
} portiqd_cert_choice_t;

typedef enum portiqd_orben_state {
  PQ_ORBEN_ABSENT = 0, /* no [system orben] */
  PQ_ORBEN_NO_SERVER,  /* [system orben] without a server */
  PQ_ORBEN_SERVER      /* [system orben] with a server */
} portiqd_orben_state_t;

typedef struct portiqd_config_input {
  portiqd_settings_t pci_values;  /* values read; the rules fill the rest */
  uint8_t pci_web_mgmt;           /* [system services web-management] present */
  uint8_t pci_https;              /* [... https] present */
  uint8_t pci_custom_options;     /* [services captive-portal custom-options] present */
  uint8_t pci_missing_value;      /* a present object lacked a required value */
  portiqd_cert_choice_t pci_cert; /* the https certificate choice */
  char pci_pki_name[PQ_NAME_LEN]; /* NAME of pki-local-certificate */
  portiqd_orben_state_t pci_orben;
  /* Interface lists as read ("a|b|"), before the "all" rules. The addresses
   * of pci_values are those of the first interface of each list. */
  char pci_http_list[PQ_PATH_LEN];
  char pci_https_list[PQ_PATH_LEN];
  char pci_cp_list[PQ_PATH_LEN];
} portiqd_config_input_t;

/* Clears *in and sets the defaults the read starts from (maximum threads 10,
 * debug level 2, keep-alive timeout 2, module mode 0). */
void portiqd_config_input_init(portiqd_config_input_t *in);

/* The database half of the read: opens the configuration for "portiqd"
 * (check mode reads the pending data), reads the trace options and every
 * statement into *in, and closes it. Returns 0, or -1 with a message in err
 * (errlen bytes) when the configuration cannot be opened. */
typedef int (*portiqd_db_reader_t)(int check, portiqd_config_input_t *in, char *err, size_t errlen);
/* The reader portiqd_config_read calls; portiqd_config_read_db by default. */
extern portiqd_db_reader_t portiqd_db_reader;
int portiqd_config_read_db(int check, portiqd_config_input_t *in, char *err, size_t errlen);

/* The rules of the read applied to what the database delivered: fills *s
 * (cleared first) from *in. old is the previous block on a re-read, NULL on a
 * first read. Returns the read status (0 or 2). */
int portiqd_settings_build(int check, const portiqd_config_input_t *in,
                           const portiqd_settings_t *old, portiqd_settings_t *s);
/* Compares a re-read block with the previous one and sets the flags. */
void portiqd_settings_compare(const portiqd_settings_t *old, const portiqd_settings_t *s,
                              int *sock_flag, int *restart_flag);
/* Waits for the certificate file, checks the key-pair file and computes both
 * digests, or disables HTTPS in *s. */
void check_certificate_files(portiqd_settings_t *s);
void set_system_generated_cert_paths(portiqd_settings_t *s);
uint32_t get_services_routing_table(void);
/* The provisioning-ended flag: set by a read that sees provisioning end,
 * consumed by the next httpd.conf write. */
extern uint8_t portiqd_provisioning_ended;

/* ---- platform switches (platform_switches.cpp) ---- */
int model_not_excluded(void);
int need_restart_on_timezone_change(void);
int need_alias_path_attrib(void);
/* 1 when the platform belongs to the switch upload model set. */
int portiqd_switch_upload_model(void);
/* Reads a platform variable as the system's readers do: "no entry" sets errno
 * to ENOENT, "not present" is logged at debug priority, other failures at
 * critical priority. Returns the pvidb_get_value result. */
int portiqd_pvidb_read(const char *key, void *buf, size_t size);
/* The model id of the current product row, 0 when none is known. */
int portiqd_model(void);

/* ---- header logo (logo.cpp) ---- */
int is_valid_path(const char *path);
/* Copies a regular file source to dest (written under dest + "+" and renamed).
 * 1 on success, 0 on any failure. */
int copy_logo(const char *source, const char *dest);
/* The header-logo handling of the read: may replace logo (PQ_PATH_LEN bytes)
 * by the name the web server serves it under. */
void portiqd_header_logo(char *logo, int check);

/* ---- httpd.conf (httpd_conf.cpp) ---- */
/* Writes httpd.conf from the settings; 0 when the whole file was written, 1 on
 * any failure (the old file stays as it was). */
int write_httpd_conf(void);
/* The system path of the file the last successful write_httpd_conf wrote, ""
 * before the first. */
const char *portiqd_conf_written(void);

/* ---- web-server supervision (httpd_supervision.cpp) ---- */
void start_appweb(void);
void kill_appweb(void);
pid_t grep_httpd(void);
void force_kill_appweb(void);
void run_appweb(void);

/* The management socket (mgmt_socket.h), the web sessions (vistane_db.h) and
 * the gatekeeper socket (gatekeeper.h) declare their own names. */

#ifdef __cplusplus
}
#endif

#endif
