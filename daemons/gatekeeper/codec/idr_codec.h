/*
 * Binary message codec of the 802.1X authenticator connection: frames, the
 * in-memory records of every message of the udra (types 0-7) and dot1x
 * (types 8-37) families, and the encode / decode / release dispatchers.
 *
 * Wire form: a 12-byte big-endian header {0, body length, type} and a body that
 * starts with a 12-byte base record. Members are laid out in order, each at the
 * next multiple of its wire alignment, gaps zero-filled; a body ends at the next
 * multiple of 4. Encoders never write past the room they are given and always
 * return the size the whole encoding needs, so encoding into a room of 0
 * (buffer NULL allowed) tells the caller how much to provide.
 *
 * Decoding allocates the body record and its variable parts (text lists, byte
 * blocks, nested sub-bodies) through the caller's allocation callback. Whatever
 * a decoder returns, the caller releases the message with the family's release
 * dispatcher and the matching release callback; a partly filled body is freed
 * whole. Nothing here keeps state: every call may run in any thread.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_CODEC_IDR_CODEC_H
#define TAVIX_DAEMONS_GATEKEEPER_CODEC_IDR_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IDR_HDR_SIZE 12u  /* frame header and nested-message header */
#define IDR_BASE_SIZE 12u /* base record at the start of every body */
#define IDR_TEXT_LEN 60u  /* text field: NUL-padded, no terminator at 60 */
#define IDR_MAC_LEN 6u

/* Decode results besides the positive frame length and 0 (need more input). */
#define IDR_ERR_MALFORMED (-1) /* length overflow, member past the body, size mismatch */
#define IDR_ERR_NOMEM (-2)     /* no allocation callback, or it returned NULL */
#define IDR_ERR_TYPE (-4)      /* udra: unknown type or mac_auth sub-type */

/* Message types. udra family. */
#define IDR_UDRA_BASE 0u
#define IDR_UDRA_REGISTER 1u
#define IDR_UDRA_MAC_AUTH_2 2u
#define IDR_UDRA_MAC_AUTH_3 3u
#define IDR_UDRA_MAC_AUTH_4 4u
#define IDR_UDRA_CP 5u
#define IDR_UDRA_EOD 7u
/* dot1x family (27-32: dot1x_dremd, 34-37: dot1x_dremo; 33 is unassigned). */
#define IDR_DOT1X_REG 8u
#define IDR_DOT1X_LOGIN 9u
#define IDR_DOT1X_LOGOUT 10u
#define IDR_DOT1X_AUTH_STATUS 11u
#define IDR_DOT1X_RX_IF 12u
#define IDR_DOT1X_IC_INFO 13u
#define IDR_DOT1X_PRE_LOGIN_STATUS 14u
#define IDR_DOT1X_CP_LIBALIAS_DELETE 15u
#define IDR_DOT1X_CLIENT_TYPE 16u
#define IDR_DOT1X_ADD_AUTH_TABLE 17u
#define IDR_DOT1X_IC_CONN_CHANGE 18u
#define IDR_DOT1X_RECONCILE_STATE 19u
#define IDR_DOT1X_SESSION_FORCE_ADD_ACK 20u
#define IDR_DOT1X_GET_SESSION_STATE 21u
#define IDR_DOT1X_SESSION_ADD_FAILED 22u
#define IDR_DOT1X_SESSION_FORCE_ADD 23u
#define IDR_DOT1X_SESSION_REMOVED 24u
#define IDR_DOT1X_IC_SESSION_REMOVED 25u
#define IDR_DOT1X_SESSION_STATE 26u
#define IDR_DREMD_MAC_LEARN_QUERY 27u
#define IDR_DREMD_MAC_LEARN_RESPONSE 28u
#define IDR_DREMD_MAC_IFBD_RESPONSE 29u
#define IDR_DREMD_MAC_DELETE 30u
#define IDR_DREMD_MAC_FLUSH 31u
#define IDR_DREMD_NATIVE_VLAN 32u
#define IDR_DOT1X_UNASSIGNED 33u
#define IDR_DREMO_HTTP_IP_NOTIFY 34u
#define IDR_DREMO_HTTP_IP_NOTIFY_ACK 35u
#define IDR_DREMO_CP_LIBALIAS_DELETE 36u
#define IDR_DREMO_CP_LIBALIAS_FLUSH 37u

/* Sub-types of the udra mac_auth nested message. */
#define IDR_MAC_AUTH_QUERY 0u
#define IDR_MAC_AUTH_REPLY 1u
#define IDR_MAC_AUTH_CAP 2u
#define IDR_MAC_FLUSH_NOTIFY 3u
#define IDR_MAC_AUTH_QUERY_4 4u
#define IDR_ACK_CP_ENTRY 5u

/* Allocation callback: memory of `size` bytes, or NULL. */
typedef void *(*idr_alloc_fn)(size_t size, void *arg);
/* Release callback: the counterpart of the allocator given to the decoder. */
typedef void (*idr_release_fn)(void *ptr, void *arg);

/* The unit the dispatchers take and fill. A decoder sets type to 0xFFFFFFFF
 * before it knows the frame's type. */
typedef struct idr_msg {
  uint32_t type;
  void *body; /* the type's record below, or NULL */
} idr_msg_t;

/* Frame header as it lies on the wire (every field big-endian). */
typedef struct idr_msg_hdr {
  uint32_t mh_reserved; /* written as 0, never read */
  uint32_t mh_length;   /* body bytes that follow */
  uint32_t mh_type;
} idr_msg_hdr_t;

/* The three words that open every body; the codec gives them no meaning. */
typedef struct idr_msg_base {
  uint32_t mb_word0;
  uint32_t mb_word1;
  uint32_t mb_word2;
} idr_msg_base_t;

/* MAC entry: wire form MAC at 0, 2 zero bytes, 32-bit at 8, 16-bit at 12, 2 zero bytes. */
typedef struct idr_mac_entry {
  uint8_t me_mac[6];
  uint32_t me_u32;
  uint16_t me_u16;
} idr_mac_entry_t;

typedef char idr_text_t[60];

/* ---- dot1x family records (members in wire order; names give the role or the
 *      member's kind and body offset on the wire) ---- */

typedef struct {
  idr_msg_base_t base;
  idr_text_t *entries;
  uint32_t count;
} idr_dot1x_msg_reg_t;
typedef struct {
  idr_msg_base_t base;
  char client_ip[60];
  char user_name[60];
  char text_132[60];
  uint32_t u32_192;
  char text_196[60];
} idr_dot1x_msg_login_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  char text_16[60];
  char text_76[60];
} idr_dot1x_msg_logout_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t status;
  uint32_t u32_16;
  char text_20[60];
} idr_dot1x_msg_auth_status_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t ifl_index;
  uint8_t mac[6];
  uint8_t bytes_22[248];
  uint8_t u8_270;
  uint8_t u8_271;
  char client_ip[60];
} idr_dot1x_msg_rx_if_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t ipv4_addr;
  uint32_t ifl_index;
  uint8_t session_id[32];
  uint8_t bytes_52[32];
  uint8_t mac[6];
  uint8_t bytes_90[255];
  uint8_t u8_345;
  char client_ip[60];
} idr_dot1x_msg_ic_info_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t status;
  char client_ip[60];
} idr_dot1x_msg_pre_login_status_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  char client_ip[60];
} idr_dot1x_msg_cp_libalias_delete_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t client_type;
} idr_dot1x_msg_client_type_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
  uint8_t bytes_28[256];
} idr_dot1x_msg_add_auth_table_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t u8_12;
  uint8_t bytes_13[16];
  uint8_t bytes_29[32];
  uint8_t bytes_61[255];
} idr_dot1x_msg_ic_conn_change_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t u8_12;
} idr_dot1x_msg_reconcile_state_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
} idr_dot1x_msg_session_force_add_ack_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
} idr_dot1x_msg_get_session_state_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
  uint8_t u8_28;
} idr_dot1x_msg_session_add_failed_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
  uint8_t u8_28;
  uint8_t u8_29;
} idr_dot1x_msg_session_force_add_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
  uint8_t u8_28;
} idr_dot1x_msg_session_removed_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t bytes_12[32];
  idr_mac_entry_t entry;
} idr_dot1x_msg_ic_session_removed_t;
typedef struct {
  idr_msg_base_t base;
  idr_mac_entry_t entry;
  uint8_t bytes_28[32];
  uint8_t u8_60;
} idr_dot1x_msg_session_state_t;

/* dot1x_dremd: layer-2 address learning */
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  uint8_t mac[6];
  uint16_t u16_22;
  uint32_t u32_24;
} idr_dot1x_dremd_msg_mac_learn_query_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  uint8_t mac[6];
  uint16_t u16_22;
  uint32_t u32_24;
  uint8_t u8_28;
} idr_dot1x_dremd_msg_mac_learn_response_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t u8_12;
  uint32_t u32_16;
  uint8_t mac[6];
  uint16_t u16_26;
  uint32_t u32_28;
  uint16_t u16_32;
  uint16_t u16_34;
} idr_dot1x_dremd_msg_mac_ifbd_response_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  uint8_t mac[6];
  uint16_t u16_22;
  uint32_t u32_24;
} idr_dot1x_dremd_msg_mac_delete_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
} idr_dot1x_dremd_msg_mac_flush_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  uint16_t u16_16;
} idr_dot1x_dremd_msg_native_vlan_t;

/* dot1x_dremo */
typedef struct {
  idr_msg_base_t base;
  uint8_t mac[6];
  uint32_t u32_20;
  uint8_t bytes_24[16];
  uint16_t u16_40;
  uint8_t bytes_42[16];
  uint16_t u16_58;
  uint8_t bytes_60[16];
  uint16_t u16_76;
  uint16_t u16_78;
  uint32_t u32_80;
  uint32_t u32_84;
} idr_dot1x_dremo_msg_http_ip_notify_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t mac[6];
  uint32_t u32_20;
  uint8_t bytes_24[16];
  uint16_t u16_40;
  uint8_t bytes_42[16];
  uint8_t bytes_58[16];
  uint16_t u16_74;
  uint16_t u16_76;
  uint16_t u16_78;
  uint32_t u32_80;
  uint32_t u32_84;
} idr_dot1x_dremo_msg_http_ip_notify_ack_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t bytes_12[16];
  uint16_t u16_28;
  uint8_t bytes_30[16];
  uint16_t u16_46;
  uint32_t u32_48;
} idr_dot1x_dremo_msg_cp_libalias_delete_t;
typedef struct {
  idr_msg_base_t base;
} idr_dot1x_dremo_msg_cp_libalias_flush_t;

/* ---- udra family records ---- */

typedef idr_msg_base_t idr_udra_msg_base_t;
typedef struct {
  idr_msg_base_t base;
  uint8_t *block_a; /* NULL when block_a_len is 0 */
  uint32_t block_a_len;
  uint32_t u32_1;
  uint32_t u32_2;
  uint32_t u32_3;
  uint8_t *block_b;
  uint32_t block_b_len;
} idr_udra_msg_register_t;
/* Types 2, 3 and 4: one nested message of sub-type 0-5. */
typedef struct {
  idr_msg_base_t base;
  uint32_t sub_type; /* 0xFFFFFFFF when a received body held no nested message */
  void *sub_body;    /* the sub-type's record below, or NULL */
} idr_udra_msg_mac_auth_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
  uint16_t u16_16;
  uint32_t u32_20;
  uint16_t u16_24;
  uint32_t u32_28;
} idr_udra_msg_cp_t;
typedef struct {
  idr_msg_base_t base;
  uint32_t u32_12;
} idr_udra_msg_eod_t;

/* Sub-bodies of mac_auth (no base record; offsets from the sub-body's start). */
typedef struct {
  uint8_t mac[6];
  uint32_t u32_8;
  uint16_t u16_12;
  uint32_t u32_16;
  uint16_t u16_20;
  uint32_t u32_24;
  uint16_t u16_28;
  uint32_t u32_32;
  uint32_t u32_36;
  uint8_t u8_40;
} idr_mac_auth_query_t; /* sub-types 0 and 4 */
typedef struct {
  uint8_t u8_0;
  uint16_t u16_2;
  uint8_t mac[6];
  uint32_t u32_12;
} idr_mac_auth_reply_t;
typedef struct {
  uint32_t u32_0;
} idr_mac_auth_cap_t;
typedef struct {
  uint8_t mac[6];
  uint16_t u16_6;
} idr_mac_flush_notify_t;
typedef struct {
  uint8_t mac[6];
  uint32_t u32_8;
  uint16_t u16_12;
  uint32_t u32_16;
  uint16_t u16_20;
  uint32_t u32_24;
  uint32_t u32_28;
} idr_udra_msg_ack_cp_entry_t;

/* In-memory sizes of the udra records this build decodes into. */
extern const uint32_t idr_rtti_sizeof_udra_msg_register;
extern const uint32_t idr_rtti_sizeof_udra_msg_mac_auth;
extern const uint32_t idr_rtti_sizeof_udra_msg_cp;
extern const uint32_t idr_rtti_sizeof_udra_msg_eod;

/* ---- dispatchers ---- */

/* Encode `msg` as a frame into out[0..room). Returns the frame size the whole
 * encoding needs (header included); when it exceeds room, only the parts that
 * fit wholly were written (nothing at all when room < 12). A type the family
 * does not define, or a NULL body, encodes as the header {0, 0, type}. */
uint32_t idr_encode_dot1x_msg(const idr_msg_t *msg, uint8_t *out, uint32_t room);
uint32_t idr_encode_udra_msg(const idr_msg_t *msg, uint8_t *out, uint32_t room);

/* Decode one frame from in[0..avail). Returns the frame length when a whole
 * frame was decoded (dot1x: or skipped, for type 33 and types outside 8..37),
 * 0 when more input is needed, or IDR_ERR_*. msg->body is allocated through
 * `alloc`; release the message with the family's free dispatcher whatever the
 * result. Frames longer than INT32_MAX bytes are refused as malformed. */
int32_t idr_decode_dot1x_msg(idr_msg_t *msg, const uint8_t *in, uint32_t avail, idr_alloc_fn alloc,
                             void *arg);
int32_t idr_decode_udra_msg(idr_msg_t *msg, const uint8_t *in, uint32_t avail, idr_alloc_fn alloc,
                            void *arg);

/* Release every block a decoder allocated for msg, and the body itself, through
 * `release`. msg->body is not reset. */
void idr_free_dot1x_msg(idr_msg_t *msg, idr_release_fn release, void *arg);
void idr_free_udra_msg(idr_msg_t *msg, idr_release_fn release, void *arg);

/* The mac_auth nested message on its own: a 12-byte header {0, sub-body length,
 * sub_type} and the sub-body. encode returns the size needed. decode reads from
 * in[0..avail): it sets *sub_type (0xFFFFFFFF first) and *sub_body, and returns
 * the bytes it took (0 when fewer than a whole nested message remain),
 * IDR_ERR_MALFORMED, IDR_ERR_NOMEM or IDR_ERR_TYPE. free releases the sub-body
 * when sub_type is 0-5 and sub_body is not NULL. */
uint32_t idr_encode_mac_auth_msg(uint32_t sub_type, const void *sub_body, uint8_t *out,
                                 uint32_t room);
int32_t idr_decode_mac_auth_msg(uint32_t *sub_type, void **sub_body, const uint8_t *in,
                                uint32_t avail, idr_alloc_fn alloc, void *arg);
void idr_free_mac_auth_msg(uint32_t sub_type, void *sub_body, idr_release_fn release, void *arg);

/* ---- per-message body encoders: (record, output, room) -> body size needed ---- */

uint32_t idr_encode_udra_msg_base(const idr_msg_base_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_udra_msg_register(const idr_udra_msg_register_t *rec, uint8_t *out,
                                      uint32_t room);
uint32_t idr_encode_udra_msg_mac_auth(const idr_udra_msg_mac_auth_t *rec, uint8_t *out,
                                      uint32_t room);
uint32_t idr_encode_udra_msg_cp(const idr_udra_msg_cp_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_udra_msg_eod(const idr_udra_msg_eod_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_mac_auth_query(const idr_mac_auth_query_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_mac_auth_reply(const idr_mac_auth_reply_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_mac_auth_cap(const idr_mac_auth_cap_t *rec, uint8_t *out, uint32_t room);
uint32_t idr_encode_mac_flush_notify(const idr_mac_flush_notify_t *rec, uint8_t *out,
                                     uint32_t room);
uint32_t idr_encode_udra_msg_ack_cp_entry(const idr_udra_msg_ack_cp_entry_t *rec, uint8_t *out,
                                          uint32_t room);

#define IDR_DECLARE_ENCODER(fam, name)                                                             \
  uint32_t idr_encode_##fam##_msg_##name(const idr_##fam##_msg_##name##_t *rec, uint8_t *out,      \
                                         uint32_t room);
IDR_DECLARE_ENCODER(dot1x, reg)
IDR_DECLARE_ENCODER(dot1x, login)
IDR_DECLARE_ENCODER(dot1x, logout)
IDR_DECLARE_ENCODER(dot1x, auth_status)
IDR_DECLARE_ENCODER(dot1x, rx_if)
IDR_DECLARE_ENCODER(dot1x, ic_info)
IDR_DECLARE_ENCODER(dot1x, pre_login_status)
IDR_DECLARE_ENCODER(dot1x, cp_libalias_delete)
IDR_DECLARE_ENCODER(dot1x, client_type)
IDR_DECLARE_ENCODER(dot1x, add_auth_table)
IDR_DECLARE_ENCODER(dot1x, ic_conn_change)
IDR_DECLARE_ENCODER(dot1x, reconcile_state)
IDR_DECLARE_ENCODER(dot1x, session_force_add_ack)
IDR_DECLARE_ENCODER(dot1x, get_session_state)
IDR_DECLARE_ENCODER(dot1x, session_add_failed)
IDR_DECLARE_ENCODER(dot1x, session_force_add)
IDR_DECLARE_ENCODER(dot1x, session_removed)
IDR_DECLARE_ENCODER(dot1x, ic_session_removed)
IDR_DECLARE_ENCODER(dot1x, session_state)
IDR_DECLARE_ENCODER(dot1x_dremd, mac_learn_query)
IDR_DECLARE_ENCODER(dot1x_dremd, mac_learn_response)
IDR_DECLARE_ENCODER(dot1x_dremd, mac_ifbd_response)
IDR_DECLARE_ENCODER(dot1x_dremd, mac_delete)
IDR_DECLARE_ENCODER(dot1x_dremd, mac_flush)
IDR_DECLARE_ENCODER(dot1x_dremd, native_vlan)
IDR_DECLARE_ENCODER(dot1x_dremo, http_ip_notify)
IDR_DECLARE_ENCODER(dot1x_dremo, http_ip_notify_ack)
IDR_DECLARE_ENCODER(dot1x_dremo, cp_libalias_delete)
IDR_DECLARE_ENCODER(dot1x_dremo, cp_libalias_flush)
#undef IDR_DECLARE_ENCODER

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_DAEMONS_GATEKEEPER_CODEC_IDR_CODEC_H */
