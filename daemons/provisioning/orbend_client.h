// orben's bootstrap-server client: the transfer set-up every exchange uses,
// the bootstrap request and its answer, the progress notifications and the
// image download (client.cpp, notify.cpp, download.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_CLIENT_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>
#include <libxml/tree.h>

#include "orbend.h"

namespace tavix::orben {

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
  double xw_time;         // transfer time of the last accepted sample
  double xw_now;          // bytes moved at the last accepted sample
  int32_t xw_same;        // samples in a row without new bytes
  int32_t xw_win_started; // 1 once the first byte moved
  double xw_win_time;     // start of the current low-speed window
  double xw_win_now;      // bytes moved at that start
} orbend_xfer_watch_t;
// Applies one sample: -1 not a sample (too early), 0 continue, 1 abort.
// Updates time, bytes and count of an accepted sample.
int orbend_xfer_sample(double t, double now, double *last_time, double *last_now,
                       int32_t *same_count);
// Seconds between samples under the time seam.
double orbend_sample_spacing(void);

// Bounds of every transfer besides the stall rule, in seconds scaled by the
// time seam: the transfer is left once it has run deadline seconds, and when
// a window of ORBEND_LOW_SPEED_WINDOW seconds (the first starting with the
// first byte) moved fewer than ORBEND_LOW_SPEED_BYTES bytes (a peer that trickles a byte now and
// then restarts the stall rule every time, never this one). t is the transfer's time, now its bytes
// moved. 1: abort (traced), 0: continue.
#define ORBEND_LOW_SPEED_WINDOW 120
#define ORBEND_LOW_SPEED_BYTES 1024
int orbend_xfer_bounds(double t, double now, orbend_xfer_watch_t *w, double deadline);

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
// Bounds of the image download besides those of every transfer: its deadline
// (time-seam seconds), the largest image taken when the server announces no
// size, and the space the image must leave free on its file system.
#define ORBEND_IMAGE_DEADLINE_SECONDS (4 * 3600)
#define ORBEND_IMAGE_MAX_BYTES (8ull << 30)
#define ORBEND_IMAGE_FREE_RESERVE (64ull << 20)
int orbend_download_image(void);
int orbend_update_xferinfo(void *handle, curl_off_t total, curl_off_t now, curl_off_t ul_total,
                           curl_off_t ul_now);
// The image path (image directory + image name), resolved under the root.
// Caller holds the mutex (the image name is part of the onboarding data).
void orbend_get_image_path(orbend_t *o, char *buf, size_t size) TAVIX_REQUIRES(o->mutex);
int orbend_verify_sha1_image(const char *expected);
int orbend_verify_md5_image(const char *expected);
int orbend_is_safe_for_command(const char *text);

} // namespace tavix::orben

#endif
