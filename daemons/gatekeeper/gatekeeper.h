/*
 * The gatekeeper socket and the relays behind it: the broker that answers
 * each request of the jailed web pages (jail_broker.cpp), the relay to the
 * firewall-authentication daemon (webauth.cpp) and the client of the 802.1X
 * daemon (dot1x_client.cpp). Everything runs in the daemon's one thread.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_GATEKEEPER_H
#define TAVIX_DAEMONS_GATEKEEPER_GATEKEEPER_H

#include <stdint.h>

#include "eventlib.h"
#include "gk_request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed paths (system paths, resolved under the system root). */
#define GK_SOCKET_NAME "var/run/vosd_gk" /* under the jail directory */
#define GK_VOSD_MGMT_PATH "/var/run/vosd_mgmt"
#define GK_CFG_CACHE_PATH "/jail/mfs/cfg.xml"
#define GK_CONF_GZ_PATH "/config/veltrin.conf.gz"
#define GK_SCRIPT_PROGRAM "/usr/bin/tavixscript"
/* The account of the web server: the only peer besides root. */
#define GK_WEB_ACCOUNT "nobody"

/* ---- broker (jail_broker.cpp) ---- */

/* (Re-)creates the gatekeeper listener in the jail; start-up errors exit 1.
 * Returns 0. */
int portiqd_gk_listen(void);

/* Requests on their way in from one peer account at most; a connection
 * beyond this is closed unread. */
#define GK_PEER_ARRIVALS_MAX 16

/* The accept callback: takes fd (which it owns), checks the peer, and serves
 * its one request once it has arrived whole. Bytes already sent are read at
 * once, so a request written before the call is served before it returns;
 * otherwise the descriptor is read from the event loop as bytes come, until
 * the request is whole or 5 seconds (scaled by the time seam) have passed. */
void portiqd_vosd_connect_cb(evContext ctx, void *uap, int fd, const void *la, int lalen,
                             const void *ra, int ralen);
/* Connections whose request has not arrived whole yet (tests). */
int portiqd_gk_arrivals(void);
/* Builds the cached configuration copy, or removes it when the configuration
 * file is too large. The copy is written by a background child. */
void rebuild_config_cache(void);
/* The pid of the last background cache builder, 0 when none was started. */
extern pid_t portiqd_cfg_cache_pid;
/* Writes a reply record (and an optional tail) to fd. 0 when all was sent. */
int gk_send_reply(int fd, const gk_request_t *rec, const void *tail, size_t tail_len);

/* Traces an address record at level 2: what, then fn, then the address. */
void gk_trace_addr(const char *what, const char *fn, const gk_addr_t *a);

/* ---- web-authentication relay (webauth.cpp) ---- */
#define LURIND_SOCKET_PATH "/var/run/lurind_login"
#define LURIND_PID_PATH "/var/run/lurind.pid"
#define LURIND_MSG_SIZE 7864
#define LURIND_QUEUE_MAX 128

int is_webauth_enabled(const gk_addr_t *addr, uint8_t flag, uint32_t *lsys_id, char *lsys_name,
                       size_t lsys_len);
/* Returns 0 (answer text filled), 2 (pending: gk_fd now belongs to the
 * queue) or -1. answer holds GK_TEXT_LEN bytes. */
int lurind_authenticate(int gk_fd, const char *user, const char *password, const char *t3,
                        const char *t4, const char *pfe, const char *policy,
                        const gk_addr_t *remote, const gk_addr_t *local, uint32_t secure,
                        char *answer);
int lurind_connect(int *fd);
void gk_to_lurind_check(evContext ctx, void *uap, struct timespec due, struct timespec inter);
int gk_webauth_send_result(int gk_fd, uint32_t code, const char *answer_text);
int webauth_timeout_is_set(void);
/* Pending logins now queued (tests). */
int webauth_queue_length(void);
/* Forgets the queue, the timer and the maximum time-out (tests). */
void webauth_reset(void);

/* ---- 802.1X client (dot1x_client.cpp) ---- */
#define DOT1X_PORT 33015
#define DOT1X_ADDR "128.0.0.1"
#define DOT1X_RTBL 1

int dot1x_connect(int *sock);
int dot1x_http_radius_request(const char *a, const char *b, const char *c, uint32_t v,
                              const char *d, uint32_t *value);
int dot1x_cp_ifl_request(const char *ip, uint32_t *ifl, uint8_t *mac, uint8_t *data, uint8_t *byte1,
                         uint8_t *byte2);
int dot1x_cp_ic_ip_request(const char *ip, uint32_t *addr, uint8_t *byte, uint32_t *ifl,
                           uint8_t *session_id, char *text, uint8_t *mac, char *data);
int dot1x_cp_held_state_request(const char *ip);
int dot1x_cp_libalias_delete(const char *ip);

#ifdef __cplusplus
}
#endif

#endif
