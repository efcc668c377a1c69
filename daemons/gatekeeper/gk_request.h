/*
 * The gatekeeper record: one fixed-size request per connection on the
 * gatekeeper socket inside the web server's jail, and the same record as the
 * reply. Some request types carry a fixed extension that follows the record
 * in the same message, and some replies carry a tail after it.
 *
 * Byte order is per field: gk_type is big-endian; gk_data is big-endian or
 * host order depending on the type (see the broker); an IPv4 address sits in
 * the first 4 bytes of gk_addr as a host-order number, an IPv6 address in
 * network order. Every text field is NUL-terminated at its last byte by the
 * receiver before use.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_GK_REQUEST_H
#define TAVIX_DAEMONS_GATEKEEPER_GK_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request and reply types. */
#define GK_TYPE_VOSD_FD 0       /* a connection to the management daemon */
#define GK_TYPE_WEBAUTH_IP 1    /* is this address a web-authentication client? */
#define GK_TYPE_WEBAUTH_LOGIN 2 /* a web-authentication login */
#define GK_TYPE_FD_REPLY 5      /* the reply to type 0 */
#define GK_TYPE_HTTP_RADIUS 8   /* an HTTP-RADIUS login */
#define GK_TYPE_CP_IFL 9        /* captive portal: interface of an address */
#define GK_TYPE_LOGOUT 10       /* log a web session out */
#define GK_TYPE_CFG_CACHE 11    /* rebuild the cached configuration copy */
#define GK_TYPE_CP_IC_IP 12     /* captive portal: session of an address */
#define GK_TYPE_CP_HELD 13      /* captive portal: held state of an address */
#define GK_TYPE_CP_ALIAS_DEL 14 /* captive portal: address-translation delete */

/* Widths of the text fields (with their terminator). */
#define GK_TEXT_LEN 1028
#define GK_LOGIN_TEXT_LEN 256
#define GK_CP_TEXT_LEN 60

/* Address record: also passed whole to the firewall-authentication daemon. */
typedef struct gk_addr {
  uint8_t ga_addr[16]; /* IPv6 in network order, or IPv4 as a host-order u32 */
  uint8_t ga_is_v6;    /* 0 IPv4, non-zero IPv6 */
  uint8_t ga_pad[3];
} gk_addr_t;

typedef struct gk_request {
  uint32_t gk_type;     /* big-endian */
  uint32_t gk_reserved; /* 0 */
  uint32_t gk_data;     /* value or status word; byte order per type */
  uint8_t db_modified;  /* reply type 5: the cached copy is older than the database */
  uint8_t gk_pad[3];
  gk_addr_t gk_addr; /* first 4 bytes also a 32-bit value word in some replies */
  char gk_text[GK_TEXT_LEN];
} gk_request_t;

/* Extension of type 2: six texts, then the remote and local address records. */
typedef struct gk_login_ext {
  char gl_text[6][GK_LOGIN_TEXT_LEN]; /* user, password, T3..T6 */
  gk_addr_t gl_remote;
  gk_addr_t gl_local;
} gk_login_ext_t;

/* Extension of type 8: four texts A..D and a big-endian value V. */
typedef struct gk_radius_ext {
  char gr_text[4][GK_CP_TEXT_LEN];
  uint32_t gr_value;
} gk_radius_ext_t;

/* Extension of types 9, 12, 13 and 14: the client address as text. */
typedef struct gk_ip_ext {
  char gi_ip[GK_CP_TEXT_LEN];
} gk_ip_ext_t;

/* Tail of reply type 9 (255 bytes, no padding). */
typedef struct gk_ifl_tail {
  uint8_t gt_mac[6];
  uint8_t gt_data[247];
  uint8_t gt_byte1;
  uint8_t gt_byte2;
} gk_ifl_tail_t;

/* Tail of reply type 12 (330 bytes on the wire; the struct pads to 332). */
typedef struct gk_ic_tail {
  uint32_t gt_ifl_index; /* host order */
  uint8_t gt_session_id[32];
  char gt_text[32];
  uint8_t gt_mac[6];
  char gt_data[255];
  uint8_t gt_byte;
} gk_ic_tail_t;
#define GK_IC_TAIL_WIRE (offsetof(gk_ic_tail_t, gt_byte) + 1)

/* The largest request: the record with the login extension. */
#define GK_REQUEST_MAX (sizeof(gk_request_t) + sizeof(gk_login_ext_t))

#ifdef __cplusplus
}

static_assert(sizeof(gk_addr_t) == 20);
static_assert(offsetof(gk_addr_t, ga_is_v6) == 16);
static_assert(sizeof(gk_request_t) == 1064);
static_assert(offsetof(gk_request_t, gk_type) == 0);
static_assert(offsetof(gk_request_t, gk_reserved) == 4);
static_assert(offsetof(gk_request_t, gk_data) == 8);
static_assert(offsetof(gk_request_t, db_modified) == 12);
static_assert(offsetof(gk_request_t, gk_addr) == 16);
static_assert(offsetof(gk_request_t, gk_addr) + offsetof(gk_addr_t, ga_is_v6) == 32);
static_assert(offsetof(gk_request_t, gk_text) == 36);
static_assert(sizeof(gk_login_ext_t) == 1576);
static_assert(offsetof(gk_login_ext_t, gl_remote) == 1536);
static_assert(offsetof(gk_login_ext_t, gl_local) == 1556);
static_assert(sizeof(gk_radius_ext_t) == 244);
static_assert(offsetof(gk_radius_ext_t, gr_value) == 240);
static_assert(sizeof(gk_ip_ext_t) == 60);
static_assert(sizeof(gk_ifl_tail_t) == 255);
static_assert(offsetof(gk_ifl_tail_t, gt_data) == 6);
static_assert(offsetof(gk_ifl_tail_t, gt_byte1) == 253);
static_assert(offsetof(gk_ic_tail_t, gt_session_id) == 4);
static_assert(offsetof(gk_ic_tail_t, gt_text) == 36);
static_assert(offsetof(gk_ic_tail_t, gt_mac) == 68);
static_assert(offsetof(gk_ic_tail_t, gt_data) == 74);
static_assert(GK_IC_TAIL_WIRE == 330);
#endif

#endif
