/*
 * Encoder of the provisioning LED message, stand-in for the generated TLV
 * encoder: the LED state record that orben publishes as a generic-
 * configuration blob, and the decoder the LED driver side uses.
 *
 * Encoding (version 0): a sequence of TLVs, each a 16-bit tag, a 16-bit
 * value length (both big-endian) and the value. The message has one TLV:
 * tag 1, length 4, the LED state as a big-endian 32-bit number; 8 bytes in
 * all. A decoder skips TLVs with other tags.
 *
 * Does not model: other messages of the generated catalogue, or versions
 * other than 0.
 */
#ifndef TAVIX_PLATFORM_RTSLIB_LED_STATE_TLV_H
#define TAVIX_PLATFORM_RTSLIB_LED_STATE_TLV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The LED message: the LED state first; the rest is reserved and zero. */
typedef struct orbend_msg_led_state {
  uint32_t led_state;   /* 0..5 */
  uint32_t reserved[3]; /* 0 */
} orbend_msg_led_state;

#define ORBEND_LED_TLV_STATE 1 /* tag of the LED state */

/* Encodes msg (flags must be 0) into buf of size bytes. With buf NULL,
 * returns the length needed; otherwise the encoded length, or -1 with errno
 * EINVAL (NULL msg, other flags) or EMSGSIZE (size too small). */
int tlv_encode_orbend_msg_led_state_0(const orbend_msg_led_state *msg, int flags, uint8_t *buf,
                                      size_t size);
/* Decodes len bytes of data into msg (zeroed first). 0, or -1 with errno
 * EINVAL (NULL argument, a cut TLV, no state TLV, a state TLV not 4 bytes
 * long). */
int tlv_decode_orbend_msg_led_state_0(const uint8_t *data, size_t len, orbend_msg_led_state *msg);

#ifdef __cplusplus
}
#endif

#endif
